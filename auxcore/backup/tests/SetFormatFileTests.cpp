// File-level tests of the set format: a spanned set written by the volume
// writer and checked by the production reader and by the independent Python
// reader, volume switching, descriptors, previous-set lookup and versions.
#include "auxcore/backup/SetDescriptorWriter.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/backup/SetVolumeWriter.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FaultEnv.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Passing by value copies the packed field first; the gtest macros take their arguments by
// reference, which must not bind to a packed member.
template <class T>
T V(T value) {
  return value;
}

using Fields = std::map<std::string, std::string>;

// A private machine root without a drive table: C: is the Linux root.
class SetFormatFileTest : public keepline::testing::MachineRootTest {
 protected:
  SetFormatFileTest() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  // The base class sets up first, because the root's path is read right after it.
  void SetUp() override {
    MachineRootTest::SetUp();
    m_dir = Root().Path();
  }

  // The Windows form of a file in the test folder (drive C: is the root).
  CString Win(const std::string& name) const {
    // The name may hold subfolders: with the test folder /tmp/x, "a/b" becomes C:\tmp\x\a\b. The
    // result names the same file as Path does, so a test can hand one form to the code under test
    // and look at the disk with the other.
    std::string p = "C:" + m_dir + "/" + name;
    for (char& ch : p) {
      if (ch == '/') ch = '\\';
    }
    return CString(p.c_str());
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  void Touch(const std::string& name, const std::vector<BYTE>& bytes = {}) const {
    // Opening the stream truncates an existing file, so a second call replaces the content. The
    // stream is a temporary and closes at the end of the statement, so the bytes are in the file
    // when Touch returns.
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<BYTE> Bytes(const std::string& name) const {
    // A file that cannot be opened gives an empty vector, which looks the same as an empty file.
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
  }

  std::string m_dir;
};

SYSTEMTIME SetClockTime() {
  SYSTEMTIME st{};
  st.wYear = 2010;
  st.wMonth = 3;
  st.wDayOfWeek = 3;
  st.wDay = 31;
  st.wHour = 18;
  st.wMinute = 3;
  st.wSecond = 32;
  return st;
}

// A fixed time and bias make the trailer bytes predictable; ExpectedFields counts on exactly these
// values, including the -60.
void FixedClock(SYSTEMTIME* utc, LONG* bias) {
  *utc = SetClockTime();
  *bias = -60;
}

// Runs the independent reader and answers its fields, or the message of a
// rejection under the key "bad".
Fields Parse(const char* kind, const std::string& file) {
  // Standard error is joined to the output so that a rejection message can be captured. The path
  // stands in single quotes for the shell, so it may hold spaces but no single quote.
  const std::string command =
      std::string("/usr/bin/python3 ") + SETFORMAT_PARSER + " " + kind + " '" + file + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  Fields fields;
  if (pipe == nullptr) return fields;
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  // A non-zero exit status means a rejection: the whole output goes under "bad" and no other key
  // is set. Tests therefore ask for the presence of that key and need not know the message.
  if (status != 0) {
    fields["bad"] = output;
    return fields;
  }
  size_t start = 0;
  // The output is cut into lines and each is split at its first equals sign, so a value may hold
  // such signs itself, as the password in the three-volume test does at its end. A last line
  // without a newline still counts, and lines without an equals sign are skipped.
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return fields;
}

// The packed 6-byte value, computed here from the layout rule.
std::string Raw6(const SYSTEMTIME& st) {
  // The shifts are written out here instead of calling PackSetTime, so an error in the packer
  // cannot hide in the expected value. The fixed clock gives 0xFB46FF20E0, printed with leading
  // zeros as 00fb46ff20e0.
  const unsigned long long v = (static_cast<unsigned long long>(st.wYear) << 29) |
                               (static_cast<unsigned long long>(st.wMonth) << 25) |
                               (static_cast<unsigned long long>(st.wDayOfWeek) << 22) |
                               (static_cast<unsigned long long>(st.wDay) << 17) |
                               (static_cast<unsigned long long>(st.wHour) << 12) |
                               (static_cast<unsigned long long>(st.wMinute) << 6) | st.wSecond;
  // Twelve hex digits for six bytes, and the terminator.
  char text[13];
  std::snprintf(text, sizeof text, "%012llx", v);
  return text;
}

void PutTime(Fields* f, const std::string& key, const SYSTEMTIME& st) {
  (*f)[key + ".year"] = std::to_string(st.wYear);
  (*f)[key + ".month"] = std::to_string(st.wMonth);
  (*f)[key + ".dow"] = std::to_string(st.wDayOfWeek);
  (*f)[key + ".day"] = std::to_string(st.wDay);
  (*f)[key + ".hour"] = std::to_string(st.wHour);
  (*f)[key + ".minute"] = std::to_string(st.wMinute);
  (*f)[key + ".second"] = std::to_string(st.wSecond);
  (*f)[key + ".raw"] = Raw6(st);
}

SYSTEMTIME LocalOf(const FILETIME& utc) {
  // Records keep their file times in local time, so the expected fields need the same conversion
  // from the UTC times of the entry. It also works out the day of the week, which Ft leaves unset.
  FILETIME local{};
  SYSTEMTIME st{};
  platform::FileTimeToLocalFileTime(&utc, &local);
  platform::FileTimeToSystemTime(&local, &st);
  return st;
}

// Strings in a trailer count with their terminator at two bytes a character, so an empty one still
// takes two bytes.
size_t Bytes16(const CString& s) { return static_cast<size_t>(s.GetLength() + 1) * 2; }

// What the reader must find in one volume, built from what the test wrote.
struct ExpectedVolume {
  QWORD ssetPosition = 0;
  WORD number = 0;
  bool last = false;
  CString path;
  // A closed volume's list includes the volume itself, while the last volume lists just the closed
  // ones before it.
  std::vector<CString> names;
  // Entries of earlier volumes are repeated in each later trailer, so this list grows from volume
  // to volume.
  std::vector<TrailerEntry> records;
  // The counter and the total below stay 0 in closed volumes; the last trailer carries the real
  // values.
  DWORD fileCounter = 0;
  QWORD totalStored = 0;
};

// The result is compared as a whole map, so a field that the independent reader leaves out or adds
// fails the test just as a wrong value does. A new field in that reader therefore needs its line
// here.
Fields ExpectedFields(const ExpectedVolume& v, const CString& label, const CString& password) {
  Fields f;
  const std::string u8path = platform::ToUtf8(v.path.str());
  f["path"] = u8path;
  f["label"] = platform::ToUtf8(label.str());
  f["password"] = password.IsEmpty() ? "none" : platform::ToUtf8(password.str());
  size_t listBytes = 0;
  if (v.names.empty()) {
    f["volume_names"] = "none";
  } else {
    f["volume_names.count"] = std::to_string(v.names.size());
    for (size_t i = 0; i < v.names.size(); ++i) {
      f["volume_names." + std::to_string(i)] = platform::ToUtf8(v.names[i].str());
      listBytes += Bytes16(v.names[i]);
    }
    // One more terminator closes the list. Without names there is no list at all, so the length
    // then stays 0 and not 2.
    listBytes += 2;
  }
  // The strings stand in the order path, label, password, list, and each distance below is the sum
  // of the lengths before it. An absent password or list gets distance 0.
  const size_t p1 = Bytes16(v.path), p2 = Bytes16(label), pw = password.IsEmpty() ? 0 : Bytes16(password);
  f["sset.position"] = std::to_string(v.ssetPosition);
  f["sset.compression"] = std::to_string(kCompressionLz);
  f["sset.encryption"] = std::to_string(kEncryptionAes256);
  f["sset.encryption_copy"] = std::to_string(kEncryptionAes256);
  f["sset.volume"] = std::to_string(v.number);
  f["sset.path_bytes"] = std::to_string(p1);
  f["sset.label_bytes"] = std::to_string(p2);
  f["sset.password_bytes"] = std::to_string(pw);
  f["sset.password_distance"] = std::to_string(pw ? p1 + p2 : 0);
  f["sset.list_bytes"] = std::to_string(listBytes);
  f["sset.list_distance"] = std::to_string(listBytes ? p1 + p2 + pw : 0);
  f["sset.version"] = "5";
  f["sset.bias"] = "-60";
  f["sset.last"] = v.last ? "1" : "0";
  PutTime(&f, "sset.time", SetClockTime());
  f["eset.compression"] = std::to_string(kCompressionLz);
  f["eset.file_counter"] = std::to_string(v.fileCounter);
  f["eset.total_stored"] = std::to_string(v.totalStored);
  f["eset.sset_position"] = std::to_string(v.ssetPosition);
  f["eset.volume"] = std::to_string(v.number);
  f["eset.last"] = v.last ? "1" : "0";
  f["eset.last2"] = v.last ? "1" : "0";
  f["eset.has_password"] = pw ? "1" : "0";
  f["eset.spans"] = v.names.empty() ? "0" : "1";
  f["eset.mark"] = "1";
  PutTime(&f, "eset.time", SetClockTime());
  f["records.count"] = std::to_string(v.records.size());
  // Records begin behind the SSET block of 158 bytes and the strings. The block sizes are written
  // as numbers, so a change of the format's structs shows up as a difference here.
  QWORD position = v.ssetPosition + 158 + p1 + p2 + pw + listBytes;
  for (size_t i = 0; i < v.records.size(); ++i) {
    const TrailerEntry& e = v.records[i];
    const std::string k = "records." + std::to_string(i) + ".";
    // The position moves on before it is stored, because a record's next position is its own end:
    // 130 bytes of block and the path. For "a.txt" that is 130 + 12 = 142 bytes.
    position += 130 + Bytes16(e.path);
    f[k + "type"] = "FILE";
    f[k + "next"] = std::to_string(position);
    f[k + "file_size"] = std::to_string(e.fileSize);
    f[k + "volume_position"] = std::to_string(e.volumePosition);
    f[k + "stored_size"] = std::to_string(e.storedSize);
    f[k + "data_offset"] = std::to_string(e.dataOffset);
    f[k + "volume"] = std::to_string(e.fields.volumeNumber);
    f[k + "pieces"] = std::to_string(e.fields.pieceCount);
    f[k + "block_offset"] = std::to_string(e.fields.blockOffset);
    f[k + "attributes"] = std::to_string(e.fields.attributes);
    PutTime(&f, k + "write_time", LocalOf(e.fields.lastWriteTime));
    PutTime(&f, k + "creation_time", LocalOf(e.fields.creationTime));
    PutTime(&f, k + "access_time", LocalOf(e.fields.lastAccessTime));
    f[k + "kind"] = std::to_string(e.fields.kind);
    // The file kind has a meaning for file entries alone; for others the record must hold 0,
    // whatever the entry says.
    f[k + "file_kind"] = std::to_string(e.fields.kind == kEntryKindFile ? e.fields.fileKind : 0);
    f[k + "path"] = platform::ToUtf8(e.path.str());
    f[k + "checksum"] = std::to_string(e.fields.checksum);
    f[k + "flags"] = std::to_string(e.fields.flags);
    f[k + "checksum_flag"] = std::to_string(e.fields.checksumFlag);
  }
  return f;
}

// Whole seconds let these times survive the packed form unchanged. Different days tell the entries
// apart.
FILETIME Ft(int day, int hour) {
  SYSTEMTIME st{};
  st.wYear = 2009;
  st.wMonth = 7;
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = 17;
  st.wSecond = 9;
  FILETIME ft{};
  platform::SystemTimeToFileTime(&st, &ft);
  return ft;
}

// The three times differ in their hour, so two of them swapped in a record would show. Stored
// size, data offset and the flags beyond kEntryHasData are left for the caller to fill in once the
// data is written.
TrailerEntry Entry(const char16_t* path, DWORD kind, BYTE volume, QWORD position, QWORD fileSize, int day) {
  TrailerEntry e;
  e.path = path;
  e.fields.kind = kind;
  e.fields.flags = kEntryHasData;
  e.fields.volumeNumber = volume;
  e.fields.attributes = kind == kEntryKindFolder ? 0x10 : 0x20;
  e.fields.creationTime = Ft(day, 1);
  e.fields.lastAccessTime = Ft(day, 2);
  e.fields.lastWriteTime = Ft(day, 3);
  e.volumePosition = position;
  e.fileSize = fileSize;
  return e;
}

// Small writes gathered in the buffer land where they were written, among
// larger ones that go straight through, reads and seeks in between; a disk
// that fills while they wait fails the sync that writes them, not silently.
TEST_F(SetFormatFileTest, GatheredWritesLandInOrderAndTheirFailureShowsAtTheSync) {
  std::vector<BYTE> expected;
  {
    CSetFile file;
    ASSERT_TRUE(file.Open(Win("gather.QBF"), CSetFile::Mode::kCreateAlways));
    file.GatherSmallWrites(4096);
    // The sizes include an empty write, two around 1024 and one larger than the 4096-byte buffer,
    // so gathered and direct writes alternate.
    const size_t sizes[] = {10, 0, 300, 1023, 1024, 5000, 1, 700, 700, 700, 2000, 3};
    BYTE next = 1;
    for (size_t n : sizes) {
      std::vector<BYTE> bytes(n);
      // The byte values run on from one write to the next and wrap after 255, so a piece that
      // lands in the wrong order or place differs from the expected bytes.
      for (BYTE& b : bytes) b = next++;
      ASSERT_TRUE(file.Write(bytes.data(), bytes.size())) << n;
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      // Position and size count the bytes still waiting in the buffer, not just those already in
      // the file.
      EXPECT_EQ(file.Position(), expected.size());
    }
    EXPECT_EQ(file.Size(), expected.size());
    // A read sees what waits in the buffer.
    BYTE tail[3] = {};
    ASSERT_TRUE(file.ReadAt(expected.size() - 3, tail, 3));
    EXPECT_EQ(0, std::memcmp(tail, expected.data() + expected.size() - 3, 3));
    // A seek back and a small write over the start, then on at the end.
    ASSERT_TRUE(file.Seek(4));
    const BYTE over[2] = {0xEE, 0xEF};
    ASSERT_TRUE(file.Write(over, 2));
    expected[4] = 0xEE;
    expected[5] = 0xEF;
    // The seek back must not drag along what was still waiting, and the two bytes just written
    // must stay at 4 and 5 when the position returns to the end.
    ASSERT_TRUE(file.Seek(expected.size()));
    const BYTE last = 0x77;
    ASSERT_TRUE(file.Write(&last, 1));
    expected.push_back(last);
    ASSERT_TRUE(file.Sync());
  }
  EXPECT_EQ(Bytes("gather.QBF"), expected);

  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  // The disk takes 1000 bytes of this file. Two writes of 800 stay below the buffer size and both
  // succeed, so the shortage of 600 bytes shows first when the sync writes them out.
  faults.DiskFullAfter(1000, Path("full.QBF"));
  CSetFile file;
  ASSERT_TRUE(file.Open(Win("full.QBF"), CSetFile::Mode::kCreateAlways));
  file.GatherSmallWrites(4096);
  const std::vector<BYTE> small(800, 0x42);
  ASSERT_TRUE(file.Write(small.data(), small.size()));
  ASSERT_TRUE(file.Write(small.data(), small.size()));  // gathered: the disk has not said no yet
  EXPECT_FALSE(file.Sync());
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
}


// A second opening of an open volume reads the same file at its own
// position beside the first, also once another file has taken its name,
// and is an opening of its own; a closed file has none to give.
TEST_F(SetFormatFileTest, ASecondOpeningReadsTheSameFileBesideTheFirst) {
  Touch("vol.QBF", {1, 2, 3, 4, 5, 6, 7, 8});
  CSetFile first;
  ASSERT_TRUE(first.Open(Win("vol.QBF"), CSetFile::Mode::kRead));
  // Another file takes the name: the openings stay on the first one.
  Touch("other.QBF", {9, 9, 9});
  // The rename replaces the name with a file of three bytes, while the open handle stays on the
  // eight-byte one. An opening by name would now find size 3, so the size check below shows that
  // the second opening goes by the handle.
  fs::rename(Path("other.QBF"), Path("vol.QBF"));
  CSetFile second;
  ASSERT_TRUE(second.OpenSameFile(first));
  // Two openings of one file need different identities, and 0 is not a valid one.
  EXPECT_NE(second.Identity(), first.Identity());
  EXPECT_NE(second.Identity(), 0u);
  EXPECT_EQ(second.Size(), 8u);
  BYTE a[3] = {}, b[3] = {};
  ASSERT_TRUE(first.ReadAt(0, a, 3));
  ASSERT_TRUE(second.ReadAt(5, b, 3));
  ASSERT_TRUE(first.ReadAt(3, a, 3));  // each keeps its own place
  EXPECT_EQ(std::vector<BYTE>(a, a + 3), (std::vector<BYTE>{4, 5, 6}));
  EXPECT_EQ(std::vector<BYTE>(b, b + 3), (std::vector<BYTE>{6, 7, 8}));
  // One byte is left at position 7 and three are asked for: a short read counts as a failure, not
  // as a partial success.
  EXPECT_FALSE(second.ReadAt(7, b, 3)) << "past its end";
  first.Close();
  ASSERT_TRUE(second.ReadAt(0, b, 2)) << "open on its own";
  EXPECT_EQ(b[1], 2);
  CSetFile third;
  EXPECT_FALSE(third.OpenSameFile(first));
  EXPECT_FALSE(third.IsOpen());
}

}  // namespace

// The engine's part is played here: it books entries, writes their data,
// records the interrupted piece before each switch and starts the
// continuation after it.
TEST_F(SetFormatFileTest, ThreeVolumeSetReadsBackRecordByRecordAndThroughTheIndependentReader) {
  SetWriterOptions options;
  options.label = u"C:\\dest on 3/31/2010 at 6:03:32 PM";
  options.password = u"U2CiAB8kuTSnOQUxc2dlpfL=";
  options.compression = kCompressionLz;
  options.encryptionKind = options.encryptionCopy = kEncryptionAes256;
  // The free-space function reports a terabyte, so space plays no part and the volumes switch just
  // when the test says so.
  CSetVolumeWriter writer(
      options, [](const CString&, QWORD* free) { *free = 1ull << 40; return true; }, FixedClock);
  // The volume being written bears the final name of the set. A switch renames it to a numbered
  // one, so that the last volume ends up with the plain name.
  const CString lastName = Win("Daily_PC_C.QBF");
  ASSERT_EQ(0, writer.Create(lastName));

  std::vector<TrailerEntry> entries;
  std::vector<BYTE> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);

  entries.push_back(Entry(u"C:\\src", kEntryKindFolder, 1, 0, 0, 1));
  entries.back().fields.flags |= kEntryPieceComplete;
  // The position is taken before the data is written, since a record points to the start of its
  // piece.
  entries.push_back(Entry(u"small.txt", kEntryKindFile, 1, writer.Position(), 1200, 2));
  ASSERT_EQ(0, writer.Write(data.data(), 1000));
  // 1000 stored bytes stand for 1200 of the file because the entry counts as compressed. The file
  // is whole in this volume, so its data offset equals its stored size.
  entries.back().storedSize = entries.back().dataOffset = 1000;
  entries.back().fields.flags |= kEntryPieceComplete | kEntryChecksum | kEntryCompressed;
  entries.back().fields.checksum = 0x12345678;
  entries.back().fields.checksumFlag = 1;
  entries.push_back(Entry(u"unread.txt", kEntryKindFile, 1, writer.Position(), 50, 3));
  entries.back().fields.flags = 0;  // booked but never written: no record

  // A big file crosses both switches.
  entries.push_back(Entry(u"big.bin", kEntryKindFile, 1, writer.Position(), 9000, 4));
  ASSERT_EQ(0, writer.Write(data.data(), 2000));
  // Counts the big file's stored bytes over all volumes, 2000, then 4500, then 7000, and becomes
  // the data offset of each piece.
  QWORD written = 2000;
  for (int volume = 1; volume <= 2; ++volume) {
    TrailerEntry& piece = entries.back();
    piece.storedSize = volume == 1 ? 2000 : 2500;
    piece.dataOffset = written;
    piece.fields.blockOffset = written;
    piece.fields.flags |= kEntryPieceComplete | kEntryEnciphered;
    // The piece count is read before the switch for the piece that ends and again after it for the
    // continuation, since the switch changes it.
    piece.fields.pieceCount = writer.PieceCount();
    ASSERT_EQ(0, writer.SwitchVolume(entries));
    // The copy is made before push_back, which may move the vector's elements and leave the
    // reference to the old piece dangling.
    TrailerEntry next = piece;
    next.fields.volumeNumber = static_cast<BYTE>(writer.VolumeNumber());
    next.fields.pieceCount = writer.PieceCount();
    next.fields.flags = kEntryHasData;
    next.fields.blockOffset = 0;
    next.storedSize = 0;
    next.volumePosition = 0;
    entries.push_back(next);
    // The continuation needs a record of its own in the trailer, so room for it is set aside
    // before more data goes into the volume.
    writer.AddRecordReserve(next.path.GetLength());
    ASSERT_EQ(0, writer.Write(data.data(), 2500));
    written += 2500;
  }
  entries.back().storedSize = 2500;
  entries.back().dataOffset = written;
  entries.back().fields.flags |= kEntryPieceComplete | kEntryEnciphered;
  // Three files count, although one has no record and another has three pieces. The total is the
  // big file's 7000 bytes and the 1000 of the small one.
  ASSERT_EQ(0, writer.Complete(entries, 3, written + 1000));

  EXPECT_EQ(3, writer.VolumeNumber());
  EXPECT_TRUE(writer.Spanning());
  EXPECT_EQ(lastName, writer.VolumePath());
  const CString name1 = Win("Daily_PC_C_001.QBF"), name2 = Win("Daily_PC_C_002.QBF");
  ASSERT_EQ((std::vector<CString>{name1, name2}), writer.VolumeNames());
  // Nothing but the three volumes may be left in the folder, so a temporary file left behind would
  // fail here.
  EXPECT_EQ(3u, static_cast<size_t>(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator())));

  // Entries of closed volumes do not change after their switch, so the lists can be drawn up at
  // the end. Leaving out the entry without flags gives 3, 4 and 5 records for the three volumes.
  auto recorded = [&](int upTo) {
    std::vector<TrailerEntry> out;
    for (const TrailerEntry& e : entries) {
      if (e.fields.flags != 0 && e.fields.volumeNumber <= upTo) out.push_back(e);
    }
    return out;
  };
  // The pieces as they stood when each trailer was written.
  std::vector<TrailerEntry> atFirst = recorded(1);
  std::vector<TrailerEntry> atSecond = recorded(2);
  ExpectedVolume volumes[3];
  // The SSET stands right behind the data: 1000 + 2000 bytes in the first volume and 2500 in each
  // of the others.
  volumes[0] = {3000, 1, false, name1, {name1}, atFirst, 0, 0};
  volumes[1] = {2500, 2, false, name2, {name1, name2}, atSecond, 0, 0};
  volumes[2] = {2500, 3, true, lastName, {name1, name2}, recorded(3), 3, written + 1000};
  const std::string files[3] = {"Daily_PC_C_001.QBF", "Daily_PC_C_002.QBF", "Daily_PC_C.QBF"};
  ASSERT_EQ(3u, volumes[0].records.size());
  ASSERT_EQ(4u, volumes[1].records.size());
  ASSERT_EQ(5u, volumes[2].records.size());

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i]);
    const ExpectedVolume& ev = volumes[i];
    // The independent reader goes first; the production reader is then held against the same
    // expectation, so an error shared by writer and production reader would still show.
    EXPECT_EQ(ExpectedFields(ev, options.label, options.password), Parse("volume", Path(files[i])));

    CSetFile file;
    ASSERT_TRUE(file.Open(Win(files[i]), CSetFile::Mode::kRead));
    VolumeTrailer t;
    ASSERT_EQ(0, ReadVolumeTrailer(file, &t));
    EXPECT_EQ(ev.ssetPosition, V(t.eset.ssetPosition));
    EXPECT_EQ(ev.number, V(t.sset.volumeNumber));
    EXPECT_EQ(ev.last, t.IsLastVolume());
    EXPECT_EQ(ev.path, t.volumePath);
    EXPECT_EQ(options.label, t.label);
    EXPECT_EQ(options.password, t.Password());
    EXPECT_EQ(ev.names, t.volumeNames);
    ASSERT_EQ(ev.records.size(), t.records.size());
    for (size_t r = 0; r < t.records.size(); ++r) {
      const TrailerEntry& e = ev.records[r];
      const FileBlock& b = t.records[r].block;
      EXPECT_EQ(e.path, t.records[r].path);
      EXPECT_EQ(e.fileSize, V(b.header.fileSize));
      EXPECT_EQ(e.storedSize, V(b.header.storedSize));
      EXPECT_EQ(e.dataOffset, V(b.header.dataOffset));
      EXPECT_EQ(e.volumePosition, V(b.header.volumePosition));
      EXPECT_EQ(e.fields.volumeNumber, V(b.header.volumeNumber));
      EXPECT_EQ(e.fields.pieceCount, V(b.header.pieceCount));
      EXPECT_EQ(e.fields.blockOffset, V(b.header.blockOffset));
      EXPECT_EQ(e.fields.flags, V(b.flags));
      EXPECT_EQ(e.fields.kind, V(b.kind));
      FILETIME write{};
      BYTE packed[6];
      // The packed time is copied to a plain array before unpacking. The argument 1 undoes the
      // conversion to local time, so the entry's UTC time must come back.
      std::copy(b.lastWriteTime, b.lastWriteTime + 6, packed);
      ASSERT_TRUE(UnpackSetTime(packed, &write, 1));
      EXPECT_EQ(platform::FileTimeToU64(e.fields.lastWriteTime), platform::FileTimeToU64(write));
    }
    if (!ev.last) {
      // From a closed volume, the first name in its list leads to the set's last volume once the
      // number is taken off.
      EXPECT_EQ(lastName, LastVolumeFromListName(t.volumeNames.front()));
    }
  }

  // The data area is untouched by the trailers.
  const std::vector<BYTE> first = Bytes(files[0]);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1000, first.begin()));
  FILETIME end{};
  ASSERT_TRUE(ReadSetEndTime(lastName, &end));
  SYSTEMTIME clock = SetClockTime();
  FILETIME expected{};
  // The set time is stored in UTC, unlike the times in the records, so the clock's value is
  // compared without a zone conversion.
  platform::SystemTimeToFileTime(&clock, &expected);
  EXPECT_EQ(platform::FileTimeToU64(expected), platform::FileTimeToU64(end));
  EXPECT_EQ(5, ReadSetFormatVersion(lastName));
}

TEST_F(SetFormatFileTest, DamagedVolumeFilesAreRejectedByBothReaders) {
  CSetVolumeWriter writer({}, nullptr, FixedClock);
  ASSERT_EQ(0, writer.Create(Win("v.QBF")));
  std::vector<TrailerEntry> entries = {Entry(u"a.txt", kEntryKindFile, 1, 0, 10, 5)};
  // Ten bytes of data put the SSET at offset 10, which the damaged copies below rely on.
  ASSERT_EQ(0, writer.Write("0123456789", 10));
  ASSERT_EQ(0, writer.Complete(entries, 1, 10));
  const std::vector<BYTE> good = Bytes("v.QBF");
  EXPECT_EQ(0u, Parse("volume", Path("v.QBF")).count("bad"));

  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    int expected;
    int version;  // the version reader looks at the ESET and the SSET only
  };
  std::vector<BYTE> truncated(good.begin(), good.end() - 1);
  std::vector<BYTE> flipped = good;
  flipped[good.size() - kEsetBlockSize] ^= 0x01;
  std::vector<BYTE> overlongPath = good;
  // Offset 88 of the SSET is the path length, whose low bytes become 0xFFF0, far more than the
  // trailer holds.
  overlongPath[10 + 88] = 0xF0;
  overlongPath[10 + 89] = 0xFF;
  std::vector<BYTE> overlongRecord = good;
  // The last record starts before the ESET by its block and the 12 bytes of "a.txt" with its
  // terminator. Setting the second byte of its path length at 114 turns 12 into 0x7F0C, which runs
  // past the ESET.
  overlongRecord[good.size() - kEsetBlockSize - 12 - kFileBlockSize + 114 + 1] = 0x7F;
  const Case cases[] = {
      {"empty", {}, kSetResultNotVolume, 0},
      {"truncated by one byte", truncated, kSetResultNotVolume, 0},
      {"ESET type bit flipped", flipped, kSetResultNotVolume, 0},
      {"string length over the trailer", overlongPath, kSetResultNotVolume, 5},
      {"FILE path length over the ESET", overlongRecord, kSetResultNotVolume, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Touch("bad.QBF", k.bytes);
    CSetFile file;
    ASSERT_TRUE(file.Open(Win("bad.QBF"), CSetFile::Mode::kRead));
    VolumeTrailer t;
    EXPECT_EQ(k.expected, ReadVolumeTrailer(file, &t));
    EXPECT_EQ(1u, Parse("volume", Path("bad.QBF")).count("bad"));
    EXPECT_EQ(k.version, ReadSetFormatVersion(Win("bad.QBF")));
  }
}

TEST_F(SetFormatFileTest, VolumeSwitchFindsRoomOrEndsTheSet) {
  // Without a span size a folder needs more than 52428800 free bytes, and exactly that many send
  // the switch on to the next folder. With a span size the minimum does not apply, and the room is
  // the smaller of span and free space: 100 MiB in one case and 10 bytes in the other.
  struct Case {
    const char* name;
    DWORD spanMiB;
    std::vector<QWORD> freeByFolder;  // first the job's folder, then the further ones
    int expected;
    int folderUsed;                   // index of the folder of the next volume
    LONGLONG room;
  } cases[] = {
      {"plenty of space", 0, {1ull << 33}, 0, 0, 1ll << 33},
      {"just over the minimum", 0, {52428801}, 0, 0, 52428801},
      {"at the minimum moves to the next folder", 0, {52428800, 1ull << 30}, 0, 1, 1ll << 30},
      {"skips a full second folder", 0, {10, 20, 1ull << 30}, 0, 2, 1ll << 30},
      {"no folder left", 0, {10, 20}, kSetResultNoSpace, -1, 0},
      {"span size caps the room", 100, {1ull << 33}, 0, 0, 100ll * 1048576},
      {"span size creates the volume whatever the space", 100, {10}, 0, 0, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> folders;
    for (size_t i = 0; i < k.freeByFolder.size(); ++i) {
      folders.push_back("f" + std::to_string(i));
      fs::create_directories(Path(folders.back()));
    }
    SetWriterOptions options;
    options.label = u"label";
    options.spanSizeMiB = k.spanMiB;
    // The first folder is left out, because the writer knows it from the path given to Create.
    for (size_t i = 1; i < folders.size(); ++i) options.destinationFolders.push_back(Win(folders[i]));
    std::map<std::string, QWORD> space;
    for (size_t i = 0; i < folders.size(); ++i) {
      // The writer asks with a trailing backslash, so the keys need one as well; an unknown folder
      // is answered as a failed query.
      space[platform::ToUtf8(Win(folders[i]).str()) + "\\"] = k.freeByFolder[i];
    }
    CSetVolumeWriter writer(
        options,
        [&](const CString& folder, QWORD* free) {
          auto it = space.find(platform::ToUtf8(folder.str()));
          if (it == space.end()) return false;
          *free = it->second;
          return true;
        },
        FixedClock);
    ASSERT_EQ(0, writer.Create(Win(folders[0] + "/job.QBF")));
    ASSERT_EQ(0, writer.Write("data", 4));
    EXPECT_EQ(k.expected, writer.SwitchVolume({}));
    // The full volume is closed and renamed even when no folder has room for a next one, so this
    // holds for the failing case too.
    EXPECT_TRUE(fs::exists(Path(folders[0] + "/job_001.QBF")));
    if (k.expected == 0) {
      EXPECT_EQ(Win(folders[static_cast<size_t>(k.folderUsed)] + "/job.QBF"), writer.VolumePath());
      EXPECT_TRUE(fs::exists(Path(folders[static_cast<size_t>(k.folderUsed)] + "/job.QBF")));
      EXPECT_EQ(2, writer.VolumeNumber());
      EXPECT_EQ(1, writer.PieceCount());
      EXPECT_EQ(k.room, writer.Room());
      EXPECT_EQ(0u, writer.Position());
      // The label has 5 characters and the new volume holds nothing yet. In the case with 10 free
      // bytes both sides are clamped to 0.
      EXPECT_EQ(ComputeVolumeBudget(k.room, 5, 0, 0), writer.Budget());
    }
    // The cases reuse the same folder names, so volumes of one must not be there for the next.
    for (const std::string& f : folders) fs::remove_all(Path(f));
  }
}

// The path a descriptor has open now, or empty.
std::string PathOfDescriptor(int fd) {
  char buffer[4096];
  // The link shows the file's current name, also after a rename while it is open. readlink adds no
  // terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Holds the sync of one file (that path exactly) until the sync of
// another begins, and then refuses it or lets it through; every other sync
// goes to the disk. A held sync that nothing lets go of gives up after a
// while, marked, rather than hang the test.
class HeldSyncEnv : public platform::EnvWrapper {
 public:
  HeldSyncEnv(std::string held, std::string releasing, bool refuse)
      : EnvWrapper(nullptr), m_held(std::move(held)), m_releasing(std::move(releasing)), m_refuse(refuse) {}
  int Sync(int fd) override {
    const std::string path = PathOfDescriptor(fd);
    std::unique_lock<std::mutex> lock(m_mutex);
    // This comes before the check for the held file, and the releasing sync then goes on to the
    // disk like any other.
    if (path == m_releasing) {
      m_released = true;
      m_changed.notify_all();
    }
    if (path != m_held) {
      // The lock is given up before the real sync, so a slow disk does not block other syncs or
      // the test's questions.
      lock.unlock();
      return EnvWrapper::Sync(fd);
    }
    m_reached = true;
    m_changed.notify_all();
    // Waiting gives up the lock, which lets the releasing sync or Release get in. After 30 seconds
    // without either, the sync goes on and GaveUp makes the test fail.
    if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_released; })) m_gaveUp = true;
    m_returned = true;
    // A refusal answers EIO without touching the disk. It comes after the wait, so the error
    // arrives late, as from a slow disk.
    if (m_refuse) return EIO;
    lock.unlock();
    return EnvWrapper::Sync(fd);
  }
  // Returns false when the held sync did not begin within 30 seconds; tests assert on it before
  // they look at Returned.
  bool WaitUntilReached() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_reached; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  bool Returned() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_returned;
  }
  bool GaveUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gaveUp;
  }

 private:
  std::string m_held, m_releasing;
  bool m_refuse;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // These flags are shared between the test's thread and the one that syncs, so each use takes
  // m_mutex.
  bool m_reached = false, m_released = false, m_returned = false, m_gaveUp = false;
};

// A closed volume goes to the disk beside the next one: the switch answers
// while its sync still waits and the next volume takes data meanwhile. The
// set is not complete before that sync is through, and a sync the disk
// refuses fails the next switch or the completion with its error.
TEST_F(SetFormatFileTest, AClosedVolumeIsSyncedWhileTheNextIsWrittenAndItsFailureEndsTheSet) {
  struct Case {
    const char* name;
    bool refuse;
    bool switchAgain;  // the failure meets a second switch rather than the completion
  } cases[] = {
      {"a slow sync", false, false},
      {"a refused sync, then the completion", true, false},
      {"a refused sync, then another switch", true, true},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string folder = "held" + std::to_string(index++);
    fs::create_directories(Path(folder));
    // The path is made canonical because the one read from the descriptor has its symbolic links
    // resolved; otherwise the comparison in Sync might not match.
    const std::string real = fs::canonical(Path(folder)).string();
    // The held sync is let go by the sync of the last volume, the
    // completion's own, or before the second switch.
    HeldSyncEnv env(real + "/job_001.QBF", real + "/job.QBF", k.refuse);
    platform::ScopedEnv scope(env);
    SetWriterOptions options;
    options.label = u"label";
    options.spanSizeMiB = 1;
    CSetVolumeWriter writer(options, nullptr, FixedClock);
    ASSERT_EQ(0, writer.Create(Win(folder + "/job.QBF")));
    ASSERT_EQ(0, writer.Write("first", 5));
    ASSERT_EQ(0, writer.SwitchVolume({}));
    // Shows that the closed volume's sync really began. Without this, Returned could be false just
    // because the sync had not started yet.
    ASSERT_TRUE(env.WaitUntilReached());
    EXPECT_FALSE(env.Returned()) << "the switch waited for the closed volume's sync";
    EXPECT_TRUE(fs::exists(Path(folder + "/job_001.QBF")));
    ASSERT_EQ(0, writer.Write("second", 6));
    int rc = 0;
    if (k.switchAgain) {
      // A second switch has to learn how the first sync ended, so the test lets it go beforehand.
      // In the other cases the completion syncs job.QBF, and that releases the held sync.
      env.Release();
      rc = writer.SwitchVolume({});
    } else {
      // Eleven is the sum of the two writes, "first" with 5 bytes and "second" with 6.
      rc = writer.Complete({}, 2, 11);
    }
    EXPECT_FALSE(env.GaveUp());
    EXPECT_TRUE(env.Returned());
    if (k.refuse) {
      EXPECT_EQ(kSetResultWriteError, rc);
      // The refusal happened beside the writing, but its error must be the last error where the
      // failing call returns.
      EXPECT_EQ(platform::Win32FromErrno(EIO), platform::GetLastError());
    } else {
      EXPECT_EQ(0, rc);
      EXPECT_GT(Bytes(folder + "/job_001.QBF").size(), 5u);
    }
    if (k.switchAgain) {
      // The failed switch stops before the rename, so the second volume gets no numbered name.
      EXPECT_FALSE(fs::exists(Path(folder + "/job_002.QBF")));
    }
  }
}

// Counts the syncs of one file and refuses the first of them when asked.
class CountedSyncEnv : public platform::EnvWrapper {
 public:
  CountedSyncEnv(std::string path, bool refuseFirst)
      : EnvWrapper(nullptr), m_path(std::move(path)), m_refuse(refuseFirst) {}
  int Sync(int fd) override {
    if (PathOfDescriptor(fd) == m_path) {
      // The lock covers the counting and the one refusal; it is gone when the real sync runs.
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_count;
      if (m_refuse) {
        // Clearing the flag lets later syncs through, so a writer that just tried again would
        // succeed and lose the error. The tests expect the first refusal to be kept.
        m_refuse = false;
        return EIO;
      }
    }
    return EnvWrapper::Sync(fd);
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }

 private:
  std::string m_path;
  std::mutex m_mutex;
  bool m_refuse;
  int m_count = 0;
};

// A writer of 64 MiB volumes that syncs behind its writes every 64 KiB.
std::unique_ptr<CSetVolumeWriter> SyncingBehindEvery64KiB() {
  SetWriterOptions options;
  options.label = u"label";
  options.spanSizeMiB = 64;
  auto writer = std::make_unique<CSetVolumeWriter>(options, nullptr, FixedClock);
  // 65536 is also the size of the pieces that the tests write, so a single write is enough to
  // start a sync behind.
  writer->SetSyncBehindBytes(65536);
  return writer;
}

// The open volume is synced behind the writes, every so many bytes, so
// that its closing sync finds little left; a refused one fails the
// completion or the next switch, with its error.
TEST_F(SetFormatFileTest, TheOpenVolumeIsSyncedBehindItsWritesAndARefusedSyncEndsTheSet) {
  struct Case {
    const char* name;
    bool refuse;
    bool switchNext;
  } cases[] = {
      {"synced behind", false, false},
      {"refused, then the completion", true, false},
      {"refused, then a switch", true, true},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string folder = "behind" + std::to_string(index++);
    fs::create_directories(Path(folder));
    CountedSyncEnv env(fs::canonical(Path(folder)).string() + "/job.QBF", k.refuse);
    platform::ScopedEnv scope(env);
    auto made = SyncingBehindEvery64KiB();
    CSetVolumeWriter& writer = *made;
    ASSERT_EQ(0, writer.Create(Win(folder + "/job.QBF")));
    const std::vector<BYTE> piece(65536, 0x5A);
    // Sixteen pieces make 1 MiB, well inside the 64 MiB span, so that no switch is due during
    // these writes.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(0, writer.Write(piece.data(), piece.size()));
    // A sync behind still under way at a switch answers later (below).
    if (k.switchNext) {
      // The refusal must be known before the switch here; otherwise the switch could succeed and
      // the error would come up at the next one.
      ASSERT_TRUE(keepline::testing::WaitUntil([&] { return !writer.SyncBehindUnderWay(); }, 30));
    }
    const int rc = k.switchNext ? writer.SwitchVolume({}) : writer.Complete({}, 1, piece.size() * 16);
    if (k.refuse) {
      EXPECT_EQ(kSetResultWriteError, rc);
      EXPECT_EQ(platform::Win32FromErrno(EIO), platform::GetLastError());
      if (k.switchNext) {
        EXPECT_FALSE(fs::exists(Path(folder + "/job_001.QBF")));
      }
    } else {
      EXPECT_EQ(0, rc);
      // At least one sync behind the writes, then the closing one.
      EXPECT_GE(env.Count(), 2);
      // The closed file must be larger than its data, which shows that the trailer followed it.
      EXPECT_GT(Bytes(folder + "/job.QBF").size(), piece.size() * 16);
    }
  }
}

// A sync behind the writes still under way when the volume closes does
// not hold up the switch: it goes on beside the next volume's writes, and
// its refusal fails the next switch as the closed volume's own sync would.
TEST_F(SetFormatFileTest, ASyncBehindUnderWayAtASwitchGoesOnAndItsRefusalEndsTheSetLater) {
  fs::create_directories(Path("underway"));
  const std::string real = fs::canonical(Path("underway")).string();
  // Held is the name the volume has while open, since the sync behind starts before the rename. No
  // releasing file is named, so the test lets the sync go with Release.
  HeldSyncEnv env(real + "/job.QBF", "", true);
  platform::ScopedEnv scope(env);
  auto made = SyncingBehindEvery64KiB();
  CSetVolumeWriter& writer = *made;
  ASSERT_EQ(0, writer.Create(Win("underway/job.QBF")));
  const std::vector<BYTE> piece(65536, 0x5A);
  ASSERT_EQ(0, writer.Write(piece.data(), piece.size()));
  ASSERT_TRUE(env.WaitUntilReached());
  ASSERT_EQ(0, writer.SwitchVolume({}));
  EXPECT_FALSE(env.Returned()) << "the switch waited for the sync behind";
  EXPECT_TRUE(fs::exists(Path("underway/job_001.QBF")));
  ASSERT_EQ(0, writer.Write("second", 6));
  env.Release();
  // The first switch succeeded with the sync still held. This one is the first call that can
  // report the refusal, and it must not number a second volume.
  EXPECT_EQ(kSetResultWriteError, writer.SwitchVolume({}));
  EXPECT_EQ(platform::Win32FromErrno(EIO), platform::GetLastError());
  EXPECT_FALSE(fs::exists(Path("underway/job_002.QBF")));
  EXPECT_FALSE(env.GaveUp());
}

TEST_F(SetFormatFileTest, AVolumeThatCannotBeCreatedGivesCreateError) {
  CSetVolumeWriter writer({}, nullptr, FixedClock);
  // The parent folders do not exist, and the writer reports that instead of making them.
  EXPECT_EQ(kSetResultCreateError, writer.Create(Win("missing/folder/v.QBF")));
}

TEST_F(SetFormatFileTest, DescriptorsChainIncrementalSets) {
  const CString base = Win("Daily");
  // The arguments after the base are the run number, the major type and the minor type. Run 0
  // gives Daily.QBS and run 2 gives Daily.2.QBS.
  ASSERT_EQ(0, WriteSetDescriptor({Win("Daily_001.QBF"), Win("Daily.QBF")}, base, 0, 1, kMinorTypeFull));
  ASSERT_EQ(0, WriteSetDescriptor({Win("Daily.1.QBF")}, base, 1, 1, kMinorTypeIncremental));
  ASSERT_EQ(0, WriteSetDescriptor({Win("Daily.2_001.QBF"), Win("Daily.2.QBF")}, base, 2, 1, kMinorTypeIncremental));
  auto u8 = [&](const std::string& n) { return platform::ToUtf8(Win(n).str()); };

  Fields full = Parse("descriptor", Path("Daily.QBS"));
  // The signature ends with a zero character that counts as part of it. It is appended separately,
  // because a literal alone would end there.
  EXPECT_EQ((Fields{{"signature", std::string("KPLV500") + '\0'}, {"major", "1"}, {"minor", "1"},
                    {"own.count", "2"}, {"own.0", u8("Daily_001.QBF")}, {"own.1", u8("Daily.QBF")},
                    {"chain", "none"}}),
            full);
  Fields second = Parse("descriptor", Path("Daily.2.QBS"));
  // The chain takes over what the previous descriptor keeps and adds the run's own names: two from
  // the full set, one from run 1 and two from run 2 make five.
  EXPECT_EQ((Fields{{"signature", std::string("KPLV500") + '\0'}, {"major", "1"}, {"minor", "2"},
                    {"own.count", "2"}, {"own.0", u8("Daily.2_001.QBF")}, {"own.1", u8("Daily.2.QBF")},
                    {"chain.count", "5"}, {"chain.0", u8("Daily_001.QBF")}, {"chain.1", u8("Daily.QBF")},
                    {"chain.2", u8("Daily.1.QBF")}, {"chain.3", u8("Daily.2_001.QBF")},
                    {"chain.4", u8("Daily.2.QBF")}}),
            second);
  EXPECT_FALSE(fs::exists(Path("Daily.2.QBS.tmp")));

  // An incremental run chains from the newest earlier descriptor that there
  // is and that parses (a failed run leaves none, and the run after it took
  // its files since that one); with none at all the run took every file and
  // the chain starts with it.
  ASSERT_EQ(0, WriteSetDescriptor({Win("Daily.4.QBF")}, base, 4, 1, kMinorTypeIncremental));
  Fields fourth = Parse("descriptor", Path("Daily.4.QBS"));
  // There is no run 3, so run 4 takes the five names of run 2 and adds its own.
  EXPECT_EQ(fourth["chain.count"], "6");
  EXPECT_EQ(fourth["chain.4"], u8("Daily.2.QBF"));
  EXPECT_EQ(fourth["chain.5"], u8("Daily.4.QBF"));
  ASSERT_EQ(0, WriteSetDescriptor({Win("Other.1.QBF")}, Win("Other"), 1, 1, kMinorTypeIncremental));
  Fields other = Parse("descriptor", Path("Other.1.QBS"));
  EXPECT_EQ(other["chain.count"], "1");
  EXPECT_EQ(other["chain.0"], u8("Other.1.QBF"));
  std::vector<BYTE> damaged = Bytes("Daily.2.QBS");
  // The own count at offset 24 becomes 0x7F0000FF, far more names than the file can hold, so the
  // descriptor no longer parses.
  damaged[24] = 0xFF;
  damaged[27] = 0x7F;
  // This is a plain copy, so its names still say Daily, and these are what the chain below must
  // begin with.
  Touch("Broken.QBS", Bytes("Daily.QBS"));
  Touch("Broken.2.QBS", damaged);
  EXPECT_EQ(1u, Parse("descriptor", Path("Broken.2.QBS")).count("bad"));
  ASSERT_EQ(0, WriteSetDescriptor({Win("Broken.3.QBF")}, Win("Broken"), 3, 1, kMinorTypeIncremental));
  Fields broken = Parse("descriptor", Path("Broken.3.QBS"));
  // Run 2 is damaged and passed over, so the chain goes back to run 0: its two names and the new
  // one make three.
  EXPECT_EQ(broken["chain.count"], "3");
  EXPECT_EQ(broken["chain.0"], u8("Daily_001.QBF"));
  EXPECT_EQ(broken["chain.2"], u8("Broken.3.QBF"));

  // One that is there but cannot be read may be the set the run's files
  // were chosen against: the descriptor is not written without it.
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  // An open refused with EACCES differs from a damaged or absent descriptor: it may be a good one,
  // so the lookup must stop instead of going back to run 2.
  faults.Fail(platform::FaultOp::Open, Path("Daily.4.QBS"), EACCES);
  EXPECT_EQ(-1, WriteSetDescriptor({Win("Daily.5.QBF")}, base, 5, 1, kMinorTypeIncremental));
  EXPECT_FALSE(fs::exists(Path("Daily.5.QBS")));
}

TEST_F(SetFormatFileTest, RemoteDescriptorsGoThroughTheStore) {
  // Keeps the files in a map by path, so the test can take the written descriptor out and parse
  // it. Setting refuse affects writing alone; reading still works.
  class CStore : public ISetRemoteStore {
   public:
    bool ReadFile(const CString& path, size_t, std::vector<BYTE>* out) override {
      auto it = files.find(path);
      if (it == files.end()) return false;
      *out = it->second;
      return true;
    }
    bool WriteFile(const CString& path, const std::vector<BYTE>& bytes, bool* failed) override {
      if (refuse) return false;
      files[path] = bytes;
      *failed = false;
      return true;
    }
    std::map<CString, std::vector<BYTE>> files;
    bool refuse = false;
  } store;
  ASSERT_EQ(0, WriteSetDescriptor({u"/up/J.QBF"}, u"/up/J", 0, 1, kMinorTypeFull, &store));
  ASSERT_EQ(0, WriteSetDescriptor({u"/up/J.1.QBF"}, u"/up/J", 1, 1, kMinorTypeIncremental, &store));
  SetDescriptor d;
  const std::vector<BYTE>& bytes = store.files[CString(u"/up/J.1.QBS")];
  ASSERT_EQ(0, ParseSetDescriptor(bytes.data(), bytes.size(), &d));
  // The incremental run read the full set's descriptor back through the store, since nothing of it
  // lies on the disk.
  EXPECT_EQ((std::vector<CString>{u"/up/J.QBF", u"/up/J.1.QBF"}), d.chainNames);
  store.refuse = true;
  // The set is full and needs no earlier descriptor, so the error comes from the refused write.
  EXPECT_EQ(kDescriptorFtpError, WriteSetDescriptor({u"/up/J.2.QBF"}, u"/up/J", 2, 1, kMinorTypeFull, &store));
}

TEST_F(SetFormatFileTest, LatestDescriptorIsTheHighestRunNumber) {
  // The given descriptor must exist itself, even when later runs do. Runs compare as numbers, so
  // 10 comes after 9, and x.4.qbs is found but answered with the extension in capitals. Map
  // descriptors and set descriptors form separate rows, each looked up from a name of its own
  // kind.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string given;
    bool found;
    std::string expected;
  } cases[] = {
      {"x.1 and x.3", {"x.QBS", "x.1.QBS", "x.3.QBS"}, "x.QBS", true, "x.3.QBS"},
      {"none beside it", {"x.QBS"}, "x.QBS", true, "x.QBS"},
      {"given one missing", {"x.1.QBS"}, "x.QBS", false, ""},
      {"numbers compare as numbers", {"x.QBS", "x.9.QBS", "x.10.QBS"}, "x.QBS", true, "x.10.QBS"},
      {"case of the extension", {"x.QBS", "x.4.qbs"}, "x.QBS", true, "x.4.QBS"},
      {"map descriptors", {"x_map.QBS", "x.2_map.QBS", "x.5.QBS"}, "x_map.QBS", true, "x.2_map.QBS"},
      {"map names are no runs of the set", {"x.QBS", "x.7_map.QBS", "x.2.QBS"}, "x.QBS", true, "x.2.QBS"},
      {"other names are ignored", {"x.QBS", "x.old.QBS", "xy.3.QBS", "x.1.2.QBS"}, "x.QBS", true, "x.QBS"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const std::string& f : k.files) Touch(f);
    CString latest;
    EXPECT_EQ(k.found ? TRUE : FALSE, FindLatestDescriptor(Win(k.given), &latest));
    if (k.found) {
      EXPECT_EQ(Win(k.expected), latest);
    }
    // Removed after each case, or a higher run left from an earlier one would be found.
    for (const std::string& f : k.files) fs::remove(Path(f));
  }
}

// Volume numbers are one byte in the records: the 255th volume is the last
// a set may have, and the switch beyond it changes nothing.
TEST_F(SetFormatFileTest, ASetStopsAtItsTwoHundredAndFiftyFifthVolume) {
  SetWriterOptions options;
  options.spanSizeMiB = 1;
  CSetVolumeWriter writer(options, nullptr, FixedClock);
  ASSERT_EQ(0, writer.Create(Win("many.QBF")));
  int switches = 0;
  int rc = 0;
  // The bound of 300 ends the loop if the writer should set no limit.
  while (switches < 300) {
    ASSERT_EQ(0, writer.Write("data", 4));
    rc = writer.SwitchVolume({});
    if (rc != 0) break;
    ++switches;
  }
  EXPECT_EQ(kSetResultTooManyVolumes, rc);
  // The first volume needs no switch, so 254 switches lead to volume 255: 254 numbered files and
  // the open one.
  EXPECT_EQ(254, switches);
  EXPECT_EQ(255, writer.VolumeNumber());
  EXPECT_EQ(254u, writer.VolumeNames().size());
  EXPECT_TRUE(fs::exists(Path("many_254.QBF")));
  EXPECT_FALSE(fs::exists(Path("many_255.QBF")));
  // The open volume is still the 255th and takes the set's end.
  EXPECT_EQ(Win("many.QBF"), writer.VolumePath());
  EXPECT_EQ(0, writer.Complete({}, 0, 0));
  Fields last = Parse("volume", Path("many.QBF"));
  EXPECT_EQ(0u, last.count("bad")) << last["bad"];
  EXPECT_EQ("255", last["eset.volume"]);
}

TEST_F(SetFormatFileTest, PreviousSetTimeComesFromTheNewestDescriptorsVolumes) {
  // Writes an empty volume whose set time falls on the given day, so the day alone tells which
  // volume a time came from. The lambda returns nothing, as ASSERT_EQ inside it requires.
  auto volume = [&](const std::string& name, WORD day) {
    CSetVolumeWriter writer({}, nullptr, [day](SYSTEMTIME* utc, LONG* bias) {
      FixedClock(utc, bias);
      utc->wDay = day;
    });
    ASSERT_EQ(0, writer.Create(Win(name)));
    ASSERT_EQ(0, writer.Complete({}, 0, 0));
  };
  volume("J.QBF", 10);
  volume("J.1_001.QBF", 11);
  volume("J.1.QBF", 12);
  ASSERT_EQ(0, WriteSetDescriptor({Win("J.QBF")}, Win("J"), 0, 1, kMinorTypeFull));
  ASSERT_EQ(0, WriteSetDescriptor({Win("J.1_001.QBF"), Win("J.1.QBF")}, Win("J"), 1, 1, kMinorTypeIncremental));

  auto day = [](const FILETIME& ft) {
    SYSTEMTIME st{};
    platform::FileTimeToSystemTime(&ft, &st);
    return st.wDay;
  };
  FILETIME t{};
  ASSERT_TRUE(ReadDescriptorSetTime(Win("J.QBS"), &t));
  EXPECT_EQ(10, day(t));
  ASSERT_TRUE(ReadDescriptorSetTime(Win("J.1.QBS"), &t));
  // Run 1 has two volumes, of day 11 and day 12: the time comes from the last one, not from the
  // first closed one.
  EXPECT_EQ(12, day(t));
  ASSERT_TRUE(FindPreviousSetTime(Win("J.QBS"), &t));
  // Starting from the full set's descriptor, the lookup goes on to run 1 as the newest, so day 12
  // is found and not 10.
  EXPECT_EQ(12, day(t));
  EXPECT_FALSE(FindPreviousSetTime(Win("K.QBS"), &t));

  // A volume whose time is no valid date gives 0.
  std::vector<BYTE> bytes = Bytes("J.QBF");
  // The set time stands in the ESET at bytes 104 to 109. Zeroing it leaves the rest of the trailer
  // valid.
  std::fill(bytes.end() - kEsetBlockSize + 104, bytes.end() - kEsetBlockSize + 110, 0);
  Touch("Z.QBF", bytes);
  // The call still succeeds with time 0, so callers can tell a volume without a valid date from a
  // file that is no volume, for which it returns false.
  ASSERT_TRUE(ReadSetEndTime(Win("Z.QBF"), &t));
  EXPECT_EQ(0u, platform::FileTimeToU64(t));
  Touch("N.QBF", std::vector<BYTE>(500, 1));
  EXPECT_FALSE(ReadSetEndTime(Win("N.QBF"), &t));
}

TEST_F(SetFormatFileTest, FormatVersionOfDescriptorsAndVolumes) {
  ASSERT_EQ(0, WriteSetDescriptor({Win("a.QBF")}, Win("a"), 0, 1, kMinorTypeFull));
  std::vector<BYTE> other = Bytes("a.QBS");
  // Byte 2 lies in the signature, and one wrong character there is enough for version 0.
  other[2] = 'X';
  Touch("b.QBS", other);

  CSetVolumeWriter writer({}, nullptr, FixedClock);
  ASSERT_EQ(0, writer.Create(Win("v5.QBF")));
  ASSERT_EQ(0, writer.Complete({Entry(u"host;10.0.0.1", kEntryKindComputer, 1, 0, 0, 1)}, 0, 0));
  std::vector<BYTE> v4 = Bytes("v5.QBF");
  // No data was written, so the SSET starts at byte 0 and its version is byte 118.
  v4[118] = 4;
  Touch("v4computer.QBF", v4);
  // Skips the SSET, the path and the two bytes of the empty label to reach the first record, whose
  // kind is at 110. A volume marked 4 counts as version 5 while it holds a computer entry; with
  // another kind it is version 4.
  v4[kSsetBlockSize + 2 * (CString(Win("v5.QBF")).GetLength() + 1) + 2 + 110] = 100;
  Touch("v4.QBF", v4);

  struct Case {
    const char* file;
    int expected;
  } cases[] = {
      {"a.QBS", 5}, {"b.QBS", 0}, {"v5.QBF", 5}, {"v4computer.QBF", 5}, {"v4.QBF", 4}, {"missing.QBF", 0},
  };
  // Two bytes hold no more than the first character of the signature, so the reader must answer 0
  // for a file shorter than a header.
  Touch("short.QBS", {0x4B, 0});
  for (const Case& k : cases) EXPECT_EQ(k.expected, ReadSetFormatVersion(Win(k.file))) << k.file;
  EXPECT_EQ(0, ReadSetFormatVersion(Win("short.QBS")));
}

TEST_F(SetFormatFileTest, DescriptorNamesResolveBesideTheDescriptor) {
  Touch("vol.QBF");
  const CString descriptor = Win("d.QBS");
  // The network path cannot be found, so the file of the same name beside the descriptor is taken.
  EXPECT_EQ(Win("vol.QBF"), ResolveDescriptorVolume(descriptor, u"\\\\gone\\share\\vol.QBF"));
  // A path on a drive is answered as it stands, although vol.QBF lies beside the descriptor. The
  // same goes for the bare name below.
  EXPECT_EQ(CString(u"C:\\elsewhere\\vol.QBF"), ResolveDescriptorVolume(descriptor, u"C:\\elsewhere\\vol.QBF"));
  EXPECT_EQ(CString(u"vol.QBF"), ResolveDescriptorVolume(descriptor, u"vol.QBF"));
}
