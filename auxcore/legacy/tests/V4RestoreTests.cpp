// The restore of version-4 sets end to end in a private machine root: sets
// from the test writer (stored and DCL data, one and three volumes, plain and
// backup-stream data, part counts), selection and the target rule, replace
// modes, report lines, and damaged sets that must fail with 1132, a report
// line and no file. As root the job runs as a throw-away console user that a
// logind fixture puts at the seat.
#include "auxcore/legacy/V4Restore.h"

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/legacy/V4Components.h"
#include "auxcore/legacy/V4Records.h"
#include "auxcore/legacy/tests/V4TestSet.h"
#include "auxcore/restore/tests/RestoreTestSets.h"
#include "common/DataFolder.h"
#include "common/DclCodec.h"
#include "platform/core/FileTime.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunningAsRoot;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;
using restore_test::TestRestoreJob;
using v4test::Bytes;

// The fixed seed makes the bytes the same on each run, so a failure can be repeated. Random bytes
// hardly compress, which makes them the counterpart to Text() for the DCL tests.
Bytes Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<BYTE>(gen());
  return b;
}

// Builds compressible data from a fixed seed, so a shorter text is the beginning of a longer one.
// The loop may overshoot by part of a word; the final resize cuts to exactly n bytes.
Bytes Text(size_t n) {
  static const char* const kWords[] = {"older ", "set ", "restore ", "volume ", "\r\n", "data "};
  std::mt19937 gen(5);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[gen() % 6];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

// Compresses through the library's callbacks, with Io carrying the read position and the collected
// output between calls. mode and dict are taken by value because implode wants their addresses.
Bytes Implode(const Bytes& data, unsigned mode = dcl::kBinary, unsigned dict = 4096) {
  struct Io {
    const Bytes* in;
    size_t pos;
    Bytes out;
  } io{&data, 0, {}};
  auto read = [](char* b, unsigned* size, void* p) -> unsigned {
    auto* s = static_cast<Io*>(p);
    // At the end of the input n becomes 0, and that return value tells implode that there is no
    // more data.
    const size_t n = std::min<size_t>(*size, s->in->size() - s->pos);
    std::memcpy(b, s->in->data() + s->pos, n);
    s->pos += n;
    return static_cast<unsigned>(n);
  };
  auto write = [](char* b, unsigned* size, void* p) {
    auto* s = static_cast<Io*>(p);
    s->out.insert(s->out.end(), b, b + *size);
  };
  dcl::implode(read, write, &io, &mode, &dict);
  return io.out;
}

// A backup stream of one data record (stream id 1) holding `data`.
Bytes BackupStreamOf(const Bytes& data) {
  // The header is 20 bytes: the stream id at 0, the data size as eight little-endian bytes at 8,
  // and zeros elsewhere, so the record has no name. For 9,000 bytes (0x2328), b[8] is 0x28 and
  // b[9] is 0x23.
  Bytes b(20, 0);
  b[0] = 1;
  const QWORD n = data.size();
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<BYTE>(n >> (8 * i));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Makes a record whose file size equals the stored size, which holds only for plain data kept
// whole in one volume. Callers that pass imploded, wrapped or split data must set fileSize
// afterwards. The three times differ, so a mix-up between them can be seen.
v4test::File StoredFile(const std::string& name, const Bytes& data) {
  v4test::File f;
  f.name = name;
  f.stored = data;
  f.fileSize = data.size();
  v4test::Time6(2009, 3, 4, 5, 6, 7, f.lastWrite);
  v4test::Time6(2008, 1, 2, 3, 4, 5, f.creation);
  v4test::Time6(2009, 3, 4, 5, 6, 8, f.lastAccess);
  return f;
}

// Fixture for whole restore runs: a test writes volumes with WriteVolume(), runs the job with
// Run(), then looks at the files with Out() and at the report with Status().
class V4Restore : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // C: becomes the folder c of the private root, and the identity lookups read the fixture
    // folders in place of the machine's real session data.
    Root().WritePlatformIni(
        "[drives]\nC=c\nV=var/lib\n[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n");
    for (const char* d : {"c/sets", "c/out", "fixture/logind/sessions", "fixture/logind/seats", "fixture/proc"})
      std::filesystem::create_directories(Root().Under(d));
    // The job may run as another user, who must be able to pass through these folders to reach the
    // sets and the target.
    chmod(Root().Path().c_str(), 0755);
    chmod(Root().Under("c").c_str(), 0755);
    // Without root no account can be added, so m_user stays empty and the restore runs under the
    // account that started the tests.
    if (RunningAsRoot()) {
      // The process id keeps the account names of test processes running at the same time apart.
      m_user = "klv" + std::to_string(getpid());
      ASSERT_EQ(RunProgram({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", m_user}).exitCode, 0);
      const auto account = platform::LookUpUser(m_user);
      ASSERT_TRUE(account.has_value());
      // The seat file names session c1 as active, and the session file ties c1 to the new
      // account's uid. The two must agree for the account to count as the console user.
      WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=c1\n");
      WriteWholeFile(Root().Under("fixture/logind/sessions/c1"),
                     "UID=" + std::to_string(account->uid) + "\nUSER=" + m_user +
                         "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
      // The restore creates its files as the console user, so the output folder has to belong to
      // that user.
      RunProgram({"/bin/chown", "-R", m_user + ":" + m_user, Root().OnC("out")});
    }
  }
  void TearDown() override {
    // Impersonation has to end first, because userdel needs the test process's own root rights.
    platform::RevertToSelf();
    if (!m_user.empty()) RunProgram({"/usr/sbin/userdel", m_user});
    MachineRootTest::TearDown();
  }

  // Stores the volume below c/sets and returns the Windows path of the same file, ready for
  // setPath or a volume list.
  std::string WriteVolume(const std::string& name, const v4test::Volume& v) {
    const Bytes b = v.Build();
    WriteWholeFile(Root().OnC("sets/" + name), std::string(b.begin(), b.end()));
    return "C:\\sets\\" + name;
  }

  // Runs one restore and returns its result code. The job file must be written first, since the
  // restore is handed just the job's id.
  int Run(const TestRestoreJob& job) {
    restore_test::WriteRestoreJobFile(job);
    std::filesystem::create_directories(*platform::ToLinuxPath(GetAppDataFolder().str()) + "/Logs");
    CBackupSetEngine engine;
    engine.SetCommandWord(&m_command);
    const int rc = RestoreVersion4Set(engine, job.id, nullptr);
    // Ends any impersonation the restore left on the thread, so that the checks and file writes
    // that follow run with the test's own rights.
    platform::RevertToSelf();
    return rc;
  }

  // Reads the job's report as UTF-8. The file name is made of job name and id, so tests that run
  // several jobs give each its own id to keep the reports apart.
  std::string Status(const TestRestoreJob& job, const char* suffix = "") {
    const std::string path = *platform::ToLinuxPath(GetAppDataFolder().str()) + "/Reports/Restore/Standard/" +
                             job.name + "_" + std::to_string(job.id) + suffix + ".txt";
    const std::string bytes = ReadWholeFile(path);
    // The two bytes before the UTF-16 text are skipped. A report too short to hold them gives an
    // empty string, which makes the checks for expected lines fail instead of reading past the
    // end.
    if (bytes.size() < 2) return {};
    return platform::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2));
  }

  std::string Out(const std::string& relative) { return ReadWholeFile(Root().OnC("out/" + relative)); }
  bool OutExists(const std::string& relative) { return std::filesystem::exists(Root().OnC("out/" + relative)); }
  // Every file below the machine root's C: folder other than the sets.
  std::vector<std::string> FilesOutsideOut() {
    // Paths below c/out are skipped as well as the sets. Whatever remains was written to a place
    // on C: where a restore has no business.
    std::vector<std::string> found;
    for (const auto& item : std::filesystem::recursive_directory_iterator(Root().OnC())) {
      const std::string p = item.path().string();
      if (p.find("/c/sets") != std::string::npos || p.find("/c/out") != std::string::npos) continue;
      if (item.is_regular_file() && p.find("/var/") == std::string::npos) found.push_back(p);
    }
    return found;
  }

  // The engine keeps working with this word by address, so it lives in the fixture and outlasts
  // each engine made in Run().
  JobCommandWord m_command{};
  // Empty when no account was made; TearDown and the ownership changes depend on that.
  std::string m_user;
};

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs the same three files through both storage forms: compression 1 keeps the bytes as they are,
// 0 holds DCL data.
TEST_F(V4Restore, StoredAndImplodedFilesComeBackWithTimesAndAttributes) {
  const Bytes plain = Text(40000), bin = Random(30000, 1), small = {'h', 'i', '\n'};
  for (WORD compression : {WORD(1), WORD(0)}) {
    SCOPED_TRACE(compression);
    v4test::Volume v;
    v.compression = compression;
    v4test::Folder d;
    d.name = "E:\\Data";
    v4test::Time6(2007, 7, 7, 7, 7, 7, d.lastWrite);
    v.folders = {d};
    auto store = [&](const std::string& name, const Bytes& data) {
      // Names ending in t are imploded in ASCII mode and the others in binary mode, so one set
      // exercises both kinds of DCL stream.
      v4test::File f = StoredFile(name, compression == 1 ? data : Implode(data, name.back() == 't' ? dcl::kAscii : dcl::kBinary));
      // StoredFile() took the size of the imploded bytes; the record needs the size after
      // exploding.
      f.fileSize = data.size();
      return f;
    };
    v.files = {store("E:\\Data\\a.txt", plain), store("E:\\Data\\sub\\b.bin", bin), store("E:\\Data\\c.txt", small)};
    // 0x21 is the archive bit 0x20 plus the read-only bit 0x01.
    v.files[2].attributes = 0x21;  // read-only
    TestRestoreJob job;
    job.name = "V4Job" + std::to_string(compression);
    job.setPath = WriteVolume("a" + std::to_string(compression) + ".qbf", v);
    // Each round has its own target, so the second cannot pass on files left by the first.
    job.target = "C:\\out\\r" + std::to_string(compression) + "\\";
    job.nodes = {"E:\\Data\\"};
    ASSERT_EQ(0, Run(job)) << Status(job);
    // The drive is dropped and the selected folder's own name is kept: E:\Data\a.txt arrives as
    // r1/Data/a.txt.
    const std::string base = "r" + std::to_string(compression) + "/Data/";
    EXPECT_EQ(Out(base + "a.txt"), AsString(plain));
    EXPECT_EQ(Out(base + "sub/b.bin"), AsString(bin));
    EXPECT_EQ(Out(base + "c.txt"), AsString(small));
    struct stat st {};
    ASSERT_EQ(0, stat(Root().OnC("out/" + base + "c.txt").c_str(), &st));
    // Read-only has to show as no write permission for owner, group and others alike.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_EQ(0, stat(Root().OnC("out/" + base + "a.txt").c_str(), &st));
    // The expected time takes the same way through the packed six bytes and V4Time() as the stored
    // one, so both sides share its conversion.
    const FILETIME want = []() {
      BYTE t[6];
      v4test::Time6(2009, 3, 4, 5, 6, 7, t);
      return V4Time(t);
    }();
    // A FILETIME counts 100-nanosecond steps from 1601. Dividing by 10,000,000 gives seconds, and
    // 11,644,473,600 is the number of seconds from 1601 to 1970.
    EXPECT_EQ(static_cast<long long>(st.st_mtime), static_cast<long long>((platform::FileTimeToU64(want) / 10000000ull) - 11644473600ull));
    const std::string status = Status(job);
    // The set also has a folder record, which is not part of the count of three.
    EXPECT_NE(status.find("KPL010; Processed File Count: 3"), std::string::npos) << status;
    EXPECT_NE(status.find("KPL040; Backup Job Ended: "), std::string::npos) << status;
    EXPECT_NE(status.find("KPL021; The File name: E:\\Data\\c.txt"), std::string::npos);
  }
}

TEST_F(V4Restore, BackupStreamPartCountsAndEmptyFiles) {
  const Bytes one = Text(9000), two = Random(7000, 3);
  v4test::Volume v;
  v.compression = 0;
  // With stream kind 3 the exploded bytes are a backup stream, whose 20-byte header must not reach
  // the restored file.
  v.streamKind = 3;
  // Part count 1: a DCL part padded to the 2,048-byte reads, then stored bytes.
  Bytes first = Implode(BackupStreamOf(one));
  v4test::File a = StoredFile("E:\\S\\one.txt", first);
  // The size is that of the content, 9,000 bytes, not of the 9,020 bytes that were imploded.
  a.fileSize = one.size();
  v4test::File b = StoredFile("E:\\S\\two.bin", Implode(BackupStreamOf(two)));
  b.fileSize = two.size();
  // An empty file has neither DCL data nor a stream header, even in a set of this kind, and must
  // still be created.
  v4test::File e = StoredFile("E:\\S\\empty", {});
  e.fileSize = 0;
  v.files = {a, b, e};
  TestRestoreJob job;
  job.setPath = WriteVolume("s.qbf", v);
  job.target = "C:\\out\\";
  job.nodes = {"E:\\S\\"};
  ASSERT_EQ(0, Run(job)) << Status(job);
  EXPECT_EQ(Out("S/one.txt"), AsString(one));
  EXPECT_EQ(Out("S/two.bin"), AsString(two));
  EXPECT_TRUE(OutExists("S/empty"));
  EXPECT_EQ(Out("S/empty"), "");
}

// Each engine run goes on where the previous one stopped reading: the
// first stream is padded to the 2,048-byte reads of the explode engine.
TEST_F(V4Restore, ExplodeThenStoredRestForPartCountOneAndTwoStreamsForPartCountTwo) {
  const Bytes head = Text(5000), rest = Random(4000, 8);
  for (DWORD parts : {DWORD(1), DWORD(2)}) {
    SCOPED_TRACE(parts);
    Bytes stored = Implode(head);
    // Rounds up to whole reads: 2,049 bytes grow to 4,096, while 2,048 stay as they are. Without
    // the padding the second part would begin inside the read that ends the first.
    stored.resize((stored.size() + 2047) / 2048 * 2048, 0);
    // With part count 1 the rest follows as plain bytes; with 2 it is a DCL stream of its own.
    // Both must give the same file.
    const Bytes second = parts == 1 ? rest : Implode(rest);
    stored.insert(stored.end(), second.begin(), second.end());
    v4test::Volume v;
    v.compression = 0;
    v4test::File f = StoredFile("E:\\P\\mixed.bin", stored);
    f.partCount = parts;
    f.fileSize = head.size() + rest.size();
    v.files = {f};
    TestRestoreJob job;
    job.id = 40 + static_cast<int>(parts);
    job.setPath = WriteVolume("p" + std::to_string(parts) + ".qbf", v);
    job.target = "C:\\out\\p" + std::to_string(parts) + "\\";
    // A node without a trailing backslash selects a single file, which still arrives below its
    // folder P.
    job.nodes = {"E:\\P\\mixed.bin"};
    ASSERT_EQ(0, Run(job)) << Status(job);
    Bytes want = head;
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(Out("p" + std::to_string(parts) + "/P/mixed.bin"), AsString(want));
  }
}

// A 50,000-byte file is split into pieces of 20,000, 15,000 and 15,000 bytes, and the job names
// the last volume. The restore has to find the other two through the volume list.
TEST_F(V4Restore, FileSpannedOverThreeVolumes) {
  const Bytes data = Random(50000, 4), small = Text(100);
  const Bytes p1(data.begin(), data.begin() + 20000), p2(data.begin() + 20000, data.begin() + 35000),
      p3(data.begin() + 35000, data.end());
  const std::vector<std::string> names = {"C:\\sets\\m1.qbf", "C:\\sets\\m2.qbf", "C:\\sets\\m3.qbf"};
  auto volume = [&](WORD number, const Bytes& piece) {
    v4test::Volume v;
    v.volumeNumber = number;
    v.lastVolume = number == 3 ? 1 : 0;
    v.hasList = true;
    v.volumeNames = names;
    v4test::File f = StoredFile("E:\\Big\\span.bin", piece);
    // Each piece's record carries the size of the whole file; the length of the piece itself comes
    // from its stored bytes.
    f.fileSize = data.size();
    f.dataOffset = data.size();
    f.volume = static_cast<BYTE>(number);
    f.spanCount = static_cast<BYTE>(number);
    v.files = {f};
    return v;
  };
  v4test::Volume v1 = volume(1, p1);
  v4test::File s = StoredFile("E:\\Big\\small.txt", small);
  // Going in first, the small file takes bytes 0 to 99 of the data area, so the first piece of
  // span.bin starts at position 100.
  v1.files.insert(v1.files.begin(), s);
  WriteVolume("m1.qbf", v1);
  WriteVolume("m2.qbf", volume(2, p2));
  v4test::Volume v3 = volume(3, p3);
  // The last volume's catalog names every file of the set.
  v4test::File s3 = s;
  // The record in volume 3 has no bytes there. Size 100, position 0 and volume number 1 point back
  // to the first volume; reading them from volume 3 would give the start of the third piece.
  s3.stored.clear();
  s3.storedSizeOverride = static_cast<long long>(small.size());
  s3.positionOverride = 0;
  v3.files.insert(v3.files.begin(), s3);
  TestRestoreJob job;
  job.setPath = WriteVolume("m3.qbf", v3);
  job.target = "C:\\out\\";
  job.nodes = {"E:\\Big\\"};
  ASSERT_EQ(0, Run(job)) << Status(job);
  EXPECT_EQ(Out("Big/span.bin"), AsString(data));
  EXPECT_EQ(Out("Big/small.txt"), AsString(small));
}

TEST_F(V4Restore, SelectionTargetRuleAndReplaceModes) {
  v4test::Volume v;
  v.files = {StoredFile("E:\\Data\\a.txt", {'a'}), StoredFile("E:\\Data\\b.txt", {'b'}),
             StoredFile("E:\\Other\\d.txt", {'d'}), StoredFile("E:\\x.txt", {'x'})};
  TestRestoreJob job;
  job.setPath = WriteVolume("sel.qbf", v);
  job.target = "C:\\out\\t";  // no trailing backslash: one is added
  // One node is a folder and takes what is below it. The other names a file in different case and
  // must still match, with the catalog's spelling used for the restored name.
  job.nodes = {"E:\\Data\\", "e:\\X.TXT"};
  ASSERT_EQ(0, Run(job)) << Status(job);
  EXPECT_EQ(Out("t/Data/a.txt"), "a");
  EXPECT_EQ(Out("t/Data/b.txt"), "b");
  EXPECT_EQ(Out("t/x.txt"), "x");
  EXPECT_FALSE(OutExists("t/Other"));
  // This is the name that would come out if target and path were joined without the added
  // backslash.
  EXPECT_FALSE(OutExists("tData"));

  // Replace mode 1 keeps what is there and does not count it; mode 0
  // writes over it, a longer old file losing its tail.
  WriteWholeFile(Root().OnC("out/t/Data/a.txt"), "old and longer");
  job.replace = 1;
  // A new id gives this run a report of its own, so the search below does not find the first run's
  // lines.
  job.id = 8;
  ASSERT_EQ(0, Run(job));
  EXPECT_EQ(Out("t/Data/a.txt"), "old and longer");
  // A file that was kept must not be named in the report at all.
  EXPECT_EQ(Status(job).find("E:\\Data\\a.txt"), std::string::npos);
  job.replace = 0;
  job.id = 9;
  ASSERT_EQ(0, Run(job));
  EXPECT_EQ(Out("t/Data/a.txt"), "a");
}

// Each case starts from the same sound one-file set, spoils one thing and states the expected
// result. The damage is done before Build(), so fields without an override still agree with the
// bytes.
TEST_F(V4Restore, DamagedSetsFailWithoutWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(v4test::Volume&)> damage;
    int result;
  };
  const std::vector<Case> cases = {
      {"name length 0", [](v4test::Volume& v) { v.files[0].nameBytesOverride = 0; }, 1132},
      {"name length 300", [](v4test::Volume& v) { v.files[0].nameBytesOverride = 300; }, 1132},
      {"next record backwards", [](v4test::Volume& v) { v.files[0].nextOverride = 3; }, 1132},
      {"SSET past the end", [](v4test::Volume& v) { v.ssetPositionOverride = 1ll << 40; }, 1132},
      {"volume list without NUL", [](v4test::Volume& v) {
         v.hasList = true;
         v.volumeNames = {"a.qbf"};
         v.listWithoutNul = true;
       }, 1132},
      {"data past the SSET", [](v4test::Volume& v) { v.files[0].positionOverride = 1 << 20; }, 1132},
      {"stored size 2^63", [](v4test::Volume& v) { v.files[0].storedSizeOverride = 1ll << 62; }, 1132},
      {"span beyond the list", [](v4test::Volume& v) {
         // The record claims three pieces, but the set has no volume list to find the others in.
         v.files[0].volume = 1;
         v.files[0].spanCount = 3;
       }, 1132},
      {"dot-dot name", [](v4test::Volume& v) { v.files[0].name = "E:\\D\\..\\..\\..\\escape.txt"; }, 1141},
      {"imploded data cut short", [](v4test::Volume& v) {
         // The bytes are halved before the volume is built, so the stored size in the record
         // matches them. The catalog looks sound and the fault shows up only while exploding.
         v.compression = 0;
         v.files[0].stored = Implode(Text(3000));
         v.files[0].stored.resize(v.files[0].stored.size() / 2);
       }, 1132},
  };
  int id = 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    v4test::Volume v;
    v.files = {StoredFile("E:\\D\\f.txt", Text(3000))};
    k.damage(v);
    TestRestoreJob job;
    job.id = ++id;
    job.name = "Damaged";
    job.setPath = WriteVolume("bad" + std::to_string(id) + ".qbf", v);
    job.target = "C:\\out\\d" + std::to_string(id) + "\\";
    job.nodes = {"E:\\"};
    EXPECT_EQ(k.result, Run(job)) << Status(job);
    EXPECT_FALSE(OutExists("d" + std::to_string(id) + "/D/f.txt"));
    // The dot-dot name would land here: from c/out/d29/D three steps up lead to c, giving
    // c/escape.txt.
    EXPECT_TRUE(FilesOutsideOut().empty());
    // Covers a climb one level further, out of the C: folder into the machine root.
    EXPECT_FALSE(std::filesystem::exists(Root().Under("escape.txt")));
    const std::string status = Status(job);
    // The report must be brought to its closing line even when the job fails.
    EXPECT_NE(status.find("End Job Report"), std::string::npos) << status;
  }
}

// The next volume holds no record of the file: its data is never taken
// from another file's record.
TEST_F(V4Restore, NameMissingInTheNextVolume) {
  const std::vector<std::string> names = {"C:\\sets\\n1.qbf", "C:\\sets\\n2.qbf"};
  v4test::Volume v1;
  v1.hasList = true;
  v1.volumeNames = names;
  v1.lastVolume = 0;
  v4test::File f = StoredFile("E:\\N\\f.bin", Random(1000, 9));
  f.fileSize = 1500;
  f.dataOffset = 1500;
  v1.files = {f};
  // The copy keeps the volume list and flags, so the second volume differs just in its number, its
  // last-volume mark and its files.
  v4test::Volume v2 = v1;
  v2.volumeNumber = 2;
  v2.lastVolume = 1;
  // The other file has exactly the 500 bytes that f.bin lacks (1,500 less 1,000). A restore that
  // went by size or position instead of name would appear to succeed.
  v2.files = {StoredFile("E:\\N\\other.bin", Random(500, 10))};
  WriteVolume("n2.qbf", v2);
  TestRestoreJob job;
  job.setPath = WriteVolume("n1.qbf", v1);
  job.target = "C:\\out\\";
  job.nodes = {"E:\\N\\f.bin"};
  EXPECT_EQ(1132, Run(job));
  // The first 1,000 bytes were readable, yet no partial file may stay behind.
  EXPECT_FALSE(OutExists("N/f.bin"));
  EXPECT_NE(Status(job).find("KPL022; Status: "), std::string::npos) << Status(job);
}

// Chunk mode and compression 3 need outside components. The run must end with its own code and say
// which one is lacking, not write the raw bytes as if they were the file.
TEST_F(V4Restore, ChunkModeWithoutComponentsEndsWith1122) {
  v4test::Volume v;
  v.chunkMode = 1;
  v.compression = 3;
  v.files = {StoredFile("E:\\C\\c.bin", Random(100, 6))};
  TestRestoreJob job;
  job.setPath = WriteVolume("chunk.qbf", v);
  job.target = "C:\\out\\";
  job.nodes = {"E:\\"};
  EXPECT_EQ(1122, Run(job));
  const std::string status = Status(job);
  EXPECT_NE(status.find("Component not available: encryption processor"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL122; Fatal Error!"), std::string::npos) << status;
  EXPECT_FALSE(OutExists("C/c.bin"));
}

// A file with the encrypted attribute: its data is restored without the raw
// encrypted stream stored behind it, and the raw import, which has no
// counterpart here, makes the run's result "function unavailable".
TEST_F(V4Restore, EncryptedAttributeFileKeepsItsDataAndEndsWithFunctionUnavailable) {
  const Bytes data = Text(6000), raw = Random(700, 12);
  // The data area holds 6,700 bytes for this file, 6,000 of data and then 700 of raw stream;
  // fileSize and rawEncryptedLength tell the two apart.
  Bytes stored = data;
  stored.insert(stored.end(), raw.begin(), raw.end());
  v4test::Volume v;
  v4test::File f = StoredFile("E:\\Enc\\secret.txt", stored);
  // 0x4000 is the encrypted attribute, 0x20 the archive bit.
  f.attributes = 0x4020;
  f.fileSize = data.size();
  f.rawEncryptedLength = static_cast<DWORD>(raw.size());
  v.files = {StoredFile("E:\\Enc\\plain.txt", {'p'}), f};
  TestRestoreJob job;
  job.setPath = WriteVolume("enc.qbf", v);
  job.target = "C:\\out\\";
  job.nodes = {"E:\\Enc\\"};
  // The result is 416 although both files arrive complete, so this code does not mean that nothing
  // was restored.
  EXPECT_EQ(416, Run(job)) << Status(job);
  EXPECT_EQ(Out("Enc/secret.txt"), AsString(data));
  EXPECT_EQ(Out("Enc/plain.txt"), "p");
  EXPECT_NE(Status(job).find("KPL100; Error end: "), std::string::npos) << Status(job);
}

// A target that cannot be created (its folder's name is taken by a file)
// counts as not restorable: the others are restored and the run ends 1141.
TEST_F(V4Restore, TargetThatCannotBeCreatedIsCountedAndTheOthersAreRestored) {
  v4test::Volume v;
  v.files = {StoredFile("E:\\Data\\a.txt", {'a'}), StoredFile("E:\\y.txt", {'y'})};
  std::filesystem::create_directories(Root().OnC("out/u"));
  WriteWholeFile(Root().OnC("out/u/Data"), "a file where the folder would be");
  // SetUp changed the owner before out/u existed. Without a second pass the console user could not
  // create y.txt there, and the test would fail for the wrong reason.
  if (!m_user.empty()) RunProgram({"/bin/chown", "-R", m_user + ":" + m_user, Root().OnC("out")});
  TestRestoreJob job;
  job.setPath = WriteVolume("d3.qbf", v);
  job.target = "C:\\out\\u\\";
  job.nodes = {"E:\\"};
  EXPECT_EQ(1141, Run(job)) << Status(job);
  EXPECT_EQ(Out("u/y.txt"), "y");
  EXPECT_EQ(Out("u/Data"), "a file where the folder would be");
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL141; Work completed with files that cannot be backuped or restored!"), std::string::npos)
      << status;
  EXPECT_NE(status.find("Data\\a.txt"), std::string::npos) << status;
  // The failed file is named in the report, but not on the line that lists processed files.
  EXPECT_EQ(status.find("KPL021; The File name: E:\\Data\\a.txt"), std::string::npos) << status;
}

// A volume cut short at any boundary between its parts (file data, SSET,
// strings, each record, the ESET) is refused with a code and a report line,
// and nothing is restored.
TEST_F(V4Restore, VolumeCutAtEveryRecordBoundaryIsRefused) {
  v4test::Volume v;
  // The password adds a third string between the SSET and the records.
  v.hasPassword = true;
  v.password = "pw";
  v4test::Folder d1, d2;
  d1.name = "E:\\T";
  d2.name = "E:\\T\\s";
  v.folders = {d1, d2};
  v.files = {StoredFile("E:\\T\\one.txt", Text(300)), StoredFile("E:\\T\\s\\two.txt", Text(200))};
  const Bytes whole = v.Build();
  // The data area is 300 + 200 bytes, so the SSET starts at 500. The text lengths of the two files
  // and this number must be changed together.
  const size_t sset = 500, strings = sset + sizeof(SsetBlock);
  // The + 1 after each string is its closing NUL.
  const size_t records = strings + v.string1.size() + 1 + v.string2.size() + 1 + v.password.size() + 1;
  std::vector<size_t> cuts = {0, 300, sset, strings, records};
  size_t at = records;
  // at moves to the end of the record before it is stored, so each cut keeps that record whole and
  // drops what follows. The last one falls right before the ESET.
  for (const v4test::Folder& d : v.folders) cuts.push_back(at += kV4FolderRecordSize + d.name.size() + 1);
  for (const v4test::File& f : v.files) cuts.push_back(at += kV4FileRecordSize + f.name.size() + 1);
  // Checks the sums above against the real volume. If the layout changes, the test stops here
  // instead of cutting at places that are no longer boundaries.
  ASSERT_EQ(at + sizeof(EsetBlock), whole.size());
  cuts.push_back(at + sizeof(EsetBlock) / 2);
  int id = 60;
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    TestRestoreJob job;
    job.id = ++id;
    job.name = "Cut";
    const std::string name = "cut" + std::to_string(cut) + ".qbf";
    WriteWholeFile(Root().OnC("sets/" + name), std::string(whole.begin(), whole.begin() + static_cast<long>(cut)));
    job.setPath = "C:\\sets\\" + name;
    job.target = "C:\\out\\c" + std::to_string(cut) + "\\";
    job.nodes = {"E:\\"};
    const int rc = Run(job);
    EXPECT_TRUE(rc == 1132 || rc == 8106) << rc;
    // Not even the target folder may have been created.
    EXPECT_FALSE(OutExists("c" + std::to_string(cut)));
    EXPECT_TRUE(FilesOutsideOut().empty());
    const std::string status = Status(job);
    EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << status;
    EXPECT_NE(status.find("End Job Report"), std::string::npos) << status;
  }
}

}  // namespace
