/*
 * Checks files on disk against the contents a backup set holds for them and reports differences,
 * progress and failures through a callback. The entry point turns the set name into a list of
 * volumes and picks one of two compare paths by format version. Both paths choose the files under
 * the backup folder, decode their stored data, and push it piece by piece into a disk reader that
 * reads the same stretch of the disk file and remembers the first failure. The counters and the
 * status live in one run object shared by the paths and their output sinks. For each file the disk
 * side must be opened and the stream parser be fresh before data flows, and the verdict is taken
 * after the last piece, when the length compared can be checked too.
 */
#include "auxcore/legacy/SetCompare.h"

#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SnapshotSession.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "auxcore/legacy/V4DataPath.h"
#include "auxcore/restore/RestoreDataPath.h"
#include "common/DclCodec.h"
#include "platform/core/Errors.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileHandle.h"
#include "platform/paths/PathMap.h"
#include "platform/streams/BackupStreamFormat.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <optional>
#include <string>
#include <memory>
#include <vector>

namespace {

// Flag bit put on the catalog entries chosen for the compare; the version-5 loop passes over
// entries without it.
constexpr DWORD kSelected = 0x1000;
// Size of the disk read buffer, and so the upper limit for a single read in Compare and SkipHole.
constexpr DWORD kPiece = 65536;
// Serves both as the run's status when a volume or a disk file does not open and as the detail of
// the event that reports it.
constexpr DWORD kStatusUnopened = 3;

// The callback takes 64-bit counts as two halves: 0x100000002 goes out as low 2 and high 1.
DWORD Lo(QWORD v) { return static_cast<DWORD>(v); }
DWORD Hi(QWORD v) { return static_cast<DWORD>(v >> 32); }

struct CompareRun {
  CompareCallback callback;
  void* context;
  // Totals grow while entries are selected, done counts while data is compared. The version-5 path
  // selects volume by volume, so its totals can still rise after progress has been reported.
  QWORD totalFiles = 0, totalBytes = 0, doneFiles = 0, doneBytes = 0;
  // Becomes the return value of RunSetCompare. It tells of trouble with the run; a file that
  // merely differs is reported by an event and leaves 0 here.
  DWORD status = 0;

  // A nonzero answer from the callback means stop, here and for the difference events; the callers
  // must test it and unwind.
  int Progress() const {
    return callback(Lo(totalFiles), Hi(totalFiles), Lo(totalBytes), Hi(totalBytes), Lo(doneFiles), Hi(doneFiles),
                    Lo(doneBytes), Hi(doneBytes), kCompareEventProgress, 0, nullptr, context);
  }
  int Event(DWORD event, DWORD detail, const char16_t* text) const {
    return callback(0, 0, 0, 0, 0, 0, 0, 0, event, detail, text, context);
  }
};

bool EndsWithNoCase(const CString& text, const char16_t* suffix) {
  const CString tail(suffix);
  // The length test comes first, so a text shorter than the suffix is simply no match.
  return text.GetLength() >= tail.GetLength() && text.Right(tail.GetLength()).CompareNoCase(tail) == 0;
}

// The file on disk, compared piece by piece with the decoded data.
class CDiskSide {
 public:
  DWORD Open(const CString& path) {
    m_file = platform::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS);
    // Count and verdict start anew with each open, so one object serves file after file. Close
    // leaves both untouched, which lets a caller still ask for them afterwards.
    m_compared = 0;
    m_result = 0;
    return m_file.IsValid() ? 0 : platform::GetLastError();
  }
  bool IsOpen() const { return m_file.IsValid(); }
  void Close() { m_file.Close(); }
  bool Size(QWORD* size) {
    LARGE_INTEGER s{};
    if (!platform::GetFileSizeEx(m_file, &s)) return false;
    *size = static_cast<QWORD>(s.QuadPart);
    return true;
  }
  // 0, 1132 (the disk file does not read), 1135 (the bytes differ or the
  // disk file ends first). Once failed, nothing more is compared.
  DWORD Compare(const BYTE* data, size_t n) {
    // The stored data may come in any length, while the buffer holds 65536 bytes: 150000 bytes are
    // compared as 65536, 65536 and 18928. Reads go on from the current file position, so calls
    // must follow the order of the data.
    while (m_result == 0 && n > 0) {
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(n, kPiece));
      DWORD got = 0;
      if (!platform::ReadFile(m_file, m_buffer.data(), piece, &got)) m_result = kIdsCannotReadFile;
      else if (got != piece || std::memcmp(m_buffer.data(), data, piece) != 0) m_result = kIdsFileCheckFailed;
      // Counts the failed piece as well. That does no harm as long as Compared() is used together
      // with a result of 0, as the callers do.
      m_compared += piece;
      data += piece;
      n -= piece;
    }
    return m_result;
  }
  // The bytes up to `to` are a hole of the stored file: on disk they read
  // as zeros (holes are passed over without reading them).
  void SkipHole(QWORD to) {
    while (m_result == 0 && m_compared < to) {
      // Asks where the next data on disk begins. With 0 compared, a hole up to 200000 and disk
      // data from 131072, the first round jumps to 131072, and the next two read 65536 and 3392
      // bytes that must be zeros. A negative answer, as when no data follows, takes the whole rest
      // as a hole.
      const off_t data = ::lseek(m_file.Fd(), static_cast<off_t>(m_compared), SEEK_DATA);
      const QWORD next = data < 0 ? to : std::min<QWORD>(static_cast<QWORD>(data), to);
      if (next > m_compared) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(next);
        // SEEK_DATA may have moved the file position past `to`; setting it to `next` keeps it
        // equal to m_compared, where the next read has to start.
        if (!platform::SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN)) m_result = kIdsCannotReadFile;
        m_compared = next;
        continue;
      }
      // Reached when the disk has data right at m_compared. Allocated blocks full of zeros are
      // equal to a hole, so the bytes are read and tested instead of being taken as a difference.
      const DWORD piece = static_cast<DWORD>(std::min<QWORD>(to - m_compared, kPiece));
      DWORD got = 0;
      if (!platform::ReadFile(m_file, m_buffer.data(), piece, &got)) m_result = kIdsCannotReadFile;
      else if (got != piece || std::any_of(m_buffer.begin(), m_buffer.begin() + piece, [](BYTE b) { return b != 0; }))
        m_result = kIdsFileCheckFailed;
      m_compared += piece;
    }
  }
  QWORD Compared() const { return m_compared; }
  DWORD Result() const { return m_result; }
  // The first failure stays: a later code, such as a checksum error after a mismatch, does not
  // replace it.
  void Fail(DWORD code) {
    if (m_result == 0) m_result = code;
  }

 private:
  platform::FileHandle m_file;
  std::vector<BYTE> m_buffer = std::vector<BYTE>(kPiece);
  QWORD m_compared = 0;
  DWORD m_result = 0;
};

// The data of the first record with stream id 1 in a backup stream that
// arrives in pieces, or of its sparse blocks (each announcing its offset);
// the small records that say what an entry is (a link's text, the entry a
// later name names, a special file) are kept; every other record is
// skipped by its stored size, also across pieces.
class CStreamData {
 public:
  template <typename F>
  void Feed(const BYTE* p, size_t n, F&& onData) {
    Feed(p, n, onData, [](QWORD) {});
  }
  template <typename F, typename G>
  void Feed(const BYTE* p, size_t n, F&& onData, G&& onHole) {
    // Works as a state machine: header, name, block offset for sparse blocks, then body. How far
    // each part has come is kept in members, so a piece may end at any byte and the next call goes
    // on from there.
    while (n > 0) {
      if (m_header < platform::kStreamHeaderSize) {
        const size_t take = std::min(n, platform::kStreamHeaderSize - m_header);
        std::memcpy(m_headerBytes + m_header, p, take);
        m_header += take;
        p += take;
        n -= take;
        if (m_header == platform::kStreamHeaderSize) {
          // The header holds the id at byte 0, the body size at 8 and the name length at 16, all
          // little-endian. It is decoded once all its bytes are in, as they may arrive in several
          // pieces.
          m_id = platform::GetLe32(m_headerBytes);
          m_skipName = platform::GetLe32(m_headerBytes + 16);
          m_left = platform::GetLe64(m_headerBytes + 8);
          m_offsetFill = 0;
          if (m_id > 15) m_id = 15;  // no record of ours: skipped
        }
        continue;
      }
      if (m_skipName > 0) {
        const size_t take = static_cast<size_t>(std::min<QWORD>(n, m_skipName));
        m_skipName -= take;
        p += take;
        n -= take;
        continue;
      }
      // The first 8 bytes of a sparse block's body are its offset in the file, and they count
      // toward the record's size: a block of size 4104 carries 4096 data bytes. The offset can be
      // split between pieces too, hence the fill count.
      if (m_id == BACKUP_SPARSE_BLOCK && m_offsetFill < 8 && m_left > 0) {
        const size_t take = static_cast<size_t>(std::min<QWORD>({n, m_left, 8 - m_offsetFill}));
        std::memcpy(m_offsetBytes + m_offsetFill, p, take);
        m_offsetFill += take;
        m_left -= take;
        p += take;
        n -= take;
        // The hole is reported before the block's data, so the disk side has moved up to the
        // block's offset when the bytes arrive.
        if (m_offsetFill == 8) onHole(platform::GetLe64(m_offsetBytes));
        // A block of exactly 8 bytes has no data but still announces a hole, for instance one at
        // the end of a file. Its record ends here.
        if (m_left == 0) m_header = 0;
        continue;
      }
      // A record of size 0 takes nothing here and is closed at once, so the byte at hand becomes
      // the start of the next header.
      const size_t take = static_cast<size_t>(std::min<QWORD>(n, m_left));
      // Of the records with id 1 the first alone counts as file data, while sparse blocks are
      // passed on one after another.
      if ((m_id == 1 && !m_dataDone) || m_id == BACKUP_SPARSE_BLOCK) onData(p, take);
      if ((m_id == BACKUP_REPARSE_DATA || m_id == BACKUP_LINK || m_id == BACKUP_PROPERTY_DATA) &&
          m_small[m_id].size() + take <= platform::kMaxLinkNameBody)
        m_small[m_id].append(reinterpret_cast<const char*>(p), take);
      m_left -= take;
      p += take;
      n -= take;
      if (m_left == 0) {
        if (m_id == 1) m_dataDone = true;
        m_header = 0;
      }
    }
  }
  // The body of the record of that id (a link's text, a later name's first
  // entry, a special-file record), empty when the stream has none.
  const std::string& Small(DWORD id) const { return m_small[id & 15]; }

 private:
  BYTE m_headerBytes[platform::kStreamHeaderSize] = {};
  size_t m_header = 0;
  DWORD m_id = 0;
  QWORD m_skipName = 0;
  QWORD m_left = 0;
  bool m_dataDone = false;
  BYTE m_offsetBytes[8] = {};
  size_t m_offsetFill = 0;
  std::string m_small[16];
};

// The version-5 data path writes into this in place of a target file.
class CCompareSink : public CSnapshotSession {
 public:
  CCompareSink(CDiskSide& disk, CompareRun& run) : m_disk(disk), m_run(run) {}
  int WriteStream(const BYTE* buffer, DWORD n) override {
    // Data records and holes go to the disk side in stream order. A mismatch is not returned here;
    // it stays in the disk side until the caller asks for the result.
    m_stream.Feed(
        buffer, n, [&](const BYTE* p, size_t k) { if (!m_kindOnly) m_disk.Compare(p, k); },
        [&](QWORD offset) { if (!m_kindOnly) m_disk.SkipHole(offset); });
    m_run.doneBytes += n;
    // Once cancelled the callback gets no further progress calls from here. The return value stays
    // 0, so the caller has to ask Cancelled() after pumping.
    if (!m_cancelled && m_run.Progress() != 0) m_cancelled = true;
    return 0;
  }
  bool Cancelled() const { return m_cancelled; }
  // kindOnly: the entry is no file with data on disk (a link, a FIFO, a
  // device): its stream is only read for what it says.
  void NewFile(bool kindOnly = false) {
    // Drops a half-read record and the kept small records of the file before. Must be called ahead
    // of a file's first part, but not between the parts of a file that goes on in another volume,
    // since a record may run across them.
    m_stream = CStreamData();
    m_kindOnly = kindOnly;
  }
  const CStreamData& Stream() const { return m_stream; }

 private:
  CDiskSide& m_disk;
  CompareRun& m_run;
  CStreamData m_stream;
  bool m_cancelled = false;
  bool m_kindOnly = false;
};

// The version-4 data path's output during a compare.
class CV4CompareOutput : public IV4Output {
 public:
  CV4CompareOutput(CDiskSide& disk, CompareRun& run, BYTE streamKind) : m_disk(disk), m_run(run), m_kind(streamKind) {}
  DWORD Put(const BYTE* data, DWORD length) override {
    // Kind 3 wraps the file's bytes in backup stream records, which must be taken off first; for
    // other kinds the decoded bytes are the file itself. The parser begins empty because an output
    // is made for each file.
    if (m_kind == 3)
      m_stream.Feed(data, length, [&](const BYTE* p, size_t k) { m_disk.Compare(p, k); });
    else
      m_disk.Compare(data, length);
    m_run.doneBytes += length;
    // This code comes back as the result of the transfer, where the version-4 loop recognizes it
    // and ends the run without a verdict on the file.
    if (m_run.Progress() != 0) return kIdsUserCancelled;
    return 0;
  }

 private:
  CDiskSide& m_disk;
  CompareRun& m_run;
  BYTE m_kind;
  CStreamData m_stream;
};

CString DiskPathOf(const CString& path, const CString& backupFolder, const CString& diskFolder) {
  // Without a disk folder the files are compared at the paths they were saved from. Otherwise the
  // front is exchanged: with backup folder C:\Data and disk folder D:\Check, C:\Data\a\b.txt
  // becomes D:\Check\a\b.txt. As just the length of the backup folder is cut off, the path must
  // already be known to lie under it.
  if (diskFolder.IsEmpty()) return path;
  return diskFolder + path.Mid(backupFolder.GetLength());
}

// A link, FIFO or device on disk is what the entry's stream says it is.
bool SameKind(const CStreamData& stream, const std::string& path, const struct stat& st) {
  const std::string& text = stream.Small(BACKUP_REPARSE_DATA);
  if (!text.empty()) {
    if (!S_ISLNK(st.st_mode)) return false;
    // One byte more than the stored text, because readlink cuts silently at the buffer's end. With
    // a stored target of 3 bytes and one of 4 on disk, n is 4 and the links differ; a buffer of 3
    // would hide the extra byte.
    std::string target(text.size() + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    return n == static_cast<ssize_t>(text.size()) && target.compare(0, text.size(), text) == 0;
  }
  const std::string& special = stream.Small(BACKUP_PROPERTY_DATA);
  // A stream with neither a link text nor a complete special-file record describes something else
  // than a link, FIFO or device, so it cannot match one on disk.
  if (special.size() != sizeof(platform::SpecialFileRecord)) return false;
  const BYTE* b = reinterpret_cast<const BYTE*>(special.data());
  using R = platform::SpecialFileRecord;
  const DWORD kind = platform::GetLe32(b + offsetof(R, kind));
  // The stored kind is held against the file type bits of st_mode, the stored mode against the
  // permission bits alone.
  if (platform::GetLe32(b + offsetof(R, magic)) != platform::kSpecialRecordMagic || (st.st_mode & S_IFMT) != kind ||
      (st.st_mode & 07777) != platform::GetLe32(b + offsetof(R, mode)))
    return false;
  // A FIFO has no device numbers to compare; for the other kinds major and minor must agree as
  // well.
  return kind == S_IFIFO || (major(st.st_rdev) == platform::GetLe32(b + offsetof(R, major)) &&
                             minor(st.st_rdev) == platform::GetLe32(b + offsetof(R, minor)));
}

// Marks the entries under the backup folder of the given computer: the
// walk stops at another computer's entry or at the first folder outside
// the backup folder once inside it.
void SelectCompareEntries(CCatalogEntryList& entries, const CString& backupFolder, const CString& diskFolder,
                          const CString& computer, CompareRun& run) {
  CString folder;
  bool inside = false;
  // File entries carry a bare name, so the walk remembers the last folder seen and puts its name
  // in front. The list must therefore have each folder ahead of its files.
  for (CCatalogEntry* e : entries) {
    switch (e->GetKind()) {
      case CCatalogEntry::kKindComputer:
        if (e->GetName().CompareNoCase(computer) != 0) return;
        break;
      case CCatalogEntry::kKindFolder:
        folder = e->GetName();
        if (ComparePathPrefix(backupFolder, folder) == 0) {
          inside = true;
          e->SetLocation(DiskPathOf(folder, backupFolder, diskFolder));
        } else if (inside) {
          return;
        }
        break;
      case CCatalogEntry::kKindFile:
        if (inside) {
          const CString path = folder + u"\\" + e->GetName();
          // Flag and disk path are kept in the entry itself, where the compare loop picks them up
          // later without repeating the path work.
          e->SetFlags(e->GetFlags() | kSelected);
          e->SetLocation(DiskPathOf(path, backupFolder, diskFolder));
          run.totalFiles += 1;
          run.totalBytes += e->GetStoredSize();
        }
        break;
    }
  }
}

int ReadDescriptorVolumes(const CString& setFile, int wholeChain, std::vector<CString>* names) {
  // Any other name is taken as a volume, and the set then consists of that one file.
  if (!EndsWithNoCase(setFile, u".QBS")) {
    names->push_back(setFile);
    return 0;
  }
  // Existing only: a missing descriptor is an error, never a new empty file.
  CSetFile file;
  if (!file.Open(setFile, CSetFile::Mode::kRead)) return static_cast<int>(platform::GetLastError());
  const QWORD size = file.Size();
  // Tested before the buffer is allocated, so a huge file under this name costs no memory.
  if (size > kMaxDescriptorBytes) return ERROR_INVALID_DATA;
  std::vector<BYTE> bytes(static_cast<size_t>(size));
  SetDescriptor d;
  if ((size != 0 && !file.ReadAt(0, bytes.data(), bytes.size())) || ParseSetDescriptor(bytes.data(), bytes.size(), &d) != 0)
    return ERROR_INVALID_DATA;
  // The whole chain is used if it was asked for and the descriptor lists one; otherwise the set's
  // own volumes are.
  for (const CString& n : wholeChain != 0 && !d.chainNames.empty() ? d.chainNames : d.ownNames)
    names->push_back(ResolveDescriptorVolume(setFile, n));
  return 0;
}

// ------------------------------------------------------------ version 5

// The file entry of the volume's list whose set path is `path`; `paths`
// is filled on the first call (file entries by their set paths).
const CCatalogEntry* EntryOfPath(const std::vector<CCatalogEntry*>& list, const CString& path,
                                 std::map<std::u16string, const CCatalogEntry*>* paths) {
  // emplace keeps the first entry of a path, so for a file spread over several entries the one
  // found is its first part. The same list must be passed with the same map, as the map is not
  // rebuilt once it has content.
  if (paths->empty()) {
    CString folder;
    for (const CCatalogEntry* e : list) {
      if (e->GetKind() == CCatalogEntry::kKindFolder) folder = e->GetName();
      else if (e->GetKind() == CCatalogEntry::kKindFile) paths->emplace((folder + u"\\" + e->GetName()).str(), e);
    }
  }
  auto found = paths->find(path.str());
  return found == paths->end() ? nullptr : found->second;
}

void CompareVersion5(CBackupSetEngine& engine, const std::vector<CString>& volumes, const CString& backupFolder,
                     const CString& diskFolder, const CString& computer, CompareRun& run, IVolumeLocator* locator) {
  for (const CString& volumePath : volumes) {
    // The entries are replaced for each volume, so pointers to them must not outlive one round of
    // this loop.
    engine.Entries().DeleteAll();
    CSetCatalogReader reader(engine.Entries(), locator);
    reader.LoadVolumeEntries(volumePath, locator != nullptr, true);
    SelectCompareEntries(engine.Entries(), backupFolder, diskFolder, computer, run);
    // No file chosen so far, so there is nothing the volume would have to be opened for.
    if (run.totalFiles == 0) continue;

    CSetFile volume;
    CString located;
    int rc = OpenVolumeOrAsk(volumePath, &located, &volume, locator);
    if (rc != 0) {
      run.Event(kCompareEventFailure, kStatusUnopened, volumePath.GetString());
      run.status = kStatusUnopened;
      return;
    }
    VolumeTrailer trailer;
    if (ReadVolumeTrailer(volume, &trailer, false) != 0) {
      run.status = platform::GetLastError() != 0 ? platform::GetLastError() : ERROR_READ_FAULT;
      run.Event(kCompareEventFailure, run.status, nullptr);
      return;
    }
    // The list names the volumes before the last one, which is this file.
    const std::vector<CString> names = trailer.eset.spansVolumes == 1 ? trailer.volumeNames : std::vector<CString>();
    // Kept apart because `located` is overwritten by each later open, while sibling volumes are
    // resolved from the path of the last one.
    const CString lastPath = located;
    // Exchanges the open volume for the one with this number, counted from 1. With two names, 1
    // and 2 come from the list and 3 is the last volume itself. Returns 0, a positive error code,
    // or -1 for a number outside the set, which callers turn into kStatusUnopened.
    auto openNumber = [&](unsigned number) -> int {
      volume.Close();
      if (number == 0 || number > names.size() + 1) return -1;
      CString path = lastPath;
      if (number <= names.size()) ResolveSiblingPath(lastPath, names[number - 1], path);
      const int r = OpenVolumeOrAsk(path, &located, &volume, locator);
      if (r != 0) return r;
      VolumeTrailer t;
      if (ReadVolumeTrailer(volume, &t, false) != 0) return ERROR_READ_FAULT;
      // Only this block is renewed, so that its volume number tells which volume is open; the
      // password, encryption and name list stay those read from the last volume.
      trailer.eset = t.eset;
      return 0;
    };
    if (!names.empty() && trailer.eset.volumeNumber != 1) {
      if ((rc = openNumber(1)) != 0) {
        run.Event(kCompareEventFailure, kStatusUnopened, names.front().GetString());
        run.status = rc > 0 ? static_cast<DWORD>(rc) : kStatusUnopened;
        return;
      }
    }
    CRestoreDataPath data(&engine.JobLog(), nullptr);
    data.SetUpSet(trailer.sset.encryptionKind, trailer.eset.compression, trailer.Password());

    CDiskSide disk;
    CCompareSink sink(disk, run);
    // A copy of the pointers with index access, needed to look ahead at the following entry.
    std::vector<CCatalogEntry*> list(engine.Entries().begin(), engine.Entries().end());
    std::map<std::u16string, const CCatalogEntry*> paths;  // made when a later name first needs it
    for (size_t i = 0; i < list.size(); ++i) {
      CCatalogEntry& e = *list[i];
      if ((e.GetFlags() & kSelected) == 0 || e.GetStoredSize() == 0) continue;
      // The entry's position counts within its own volume, so that volume has to be open before
      // the data is pumped.
      if (e.GetVolumeNumber() != trailer.eset.volumeNumber) {
        const int r = openNumber(e.GetVolumeNumber());
        if (r != 0) {
          run.status = r > 0 ? static_cast<DWORD>(r) : kStatusUnopened;
          return;
        }
      }
      const CString diskPath = e.GetLocation();
      // Paths that finish or give up a file close it, so a disk file still open here means the
      // previous entry was an earlier part of the same file. Opening and size check are then left
      // out, and the parser goes on where it stopped.
      const bool continuation = disk.IsOpen();
      // A link, a FIFO or a device, in the set or on disk, is compared by
      // what it is, never opened or followed.
      struct stat own {};
      const std::optional<std::string> linuxPath = platform::ToLinuxPath(diskPath.str());
      // lstat looks at a link itself, where stat would describe its target.
      const bool ownKind = linuxPath && ::lstat(linuxPath->c_str(), &own) == 0 && !S_ISREG(own.st_mode) &&
                           !S_ISDIR(own.st_mode);
      if (!continuation && (ownKind || (e.GetAttributes() & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
        data.BeginFile();
        // With kindOnly set nothing reaches the disk side; the stream is read for its link text or
        // special-file record, which SameKind then uses.
        sink.NewFile(true);
        data.PumpStream(volume, nullptr, e.GetVolumePosition(), e.GetStoredSize(), sink);
        data.EndFile(sink);
        if (sink.Cancelled()) return;
        const bool same = data.Context().errorCode == 0 && SameKind(sink.Stream(), *linuxPath, own);
        run.status = 0;
        run.doneFiles += 1;
        if (same) {
          if (run.Progress() != 0) return;
        } else if (run.Event(kCompareEventDiffers, 0, diskPath.GetString()) != 0) {
          return;
        }
        continue;
      }
      if (!continuation) {
        if (disk.Open(diskPath) != 0) {
          run.status = kStatusUnopened;
          if (run.Event(kCompareEventDiffers, kStatusUnopened, diskPath.GetString()) != 0) return;
          continue;
        }
        QWORD size = 0;
        // A different size settles the matter without decoding any data.
        if (!disk.Size(&size) || size != e.GetFileSize()) {
          disk.Close();
          if (run.Event(kCompareEventDiffers, run.status, diskPath.GetString()) != 0) return;
          continue;
        }
        data.BeginFile();
        sink.NewFile();
      }
      data.PumpStream(volume, nullptr, e.GetVolumePosition(), e.GetStoredSize(), sink);
      const RestoreStreamContext& c = data.Context();
      // An error in decoding fails the file too, though a mismatch found earlier keeps its code.
      if (c.errorCode != 0) disk.Fail(c.errorCode == 1133 ? kIdsFileCheckFailed : static_cast<DWORD>(c.errorCode));
      else if (c.transformStatus != 0) disk.Fail(1);
      if (e.GetChecksumFlag() == 1 && c.errorCode == 0 && c.crc != e.GetChecksum()) disk.Fail(kIdsFileCheckFailed);
      // A file whose data goes on in the next entry stays open for it.
      const bool more = i + 1 < list.size() && list[i + 1]->GetLocation() == diskPath &&
                        list[i + 1]->GetVolumeNumber() != e.GetVolumeNumber() &&
                        (list[i + 1]->GetFlags() & kSelected) != 0;
      if (sink.Cancelled()) return;
      // The disk file and the parser state are left as they are for the next entry, which holds
      // the following part.
      if (more) continue;
      if (!data.EndFile(sink)) disk.Fail(kIdsFileCheckFailed);
      QWORD size = 0;
      const std::string& first = sink.Stream().Small(BACKUP_LINK);
      if (!first.empty()) {
        // A later name of a file: the same file on disk as the entry named.
        std::u16string name;
        // The name is stored as little-endian UTF-16, two bytes to a unit: 41 00 gives A. An odd
        // byte at the end is ignored. The copy is needed because `first` refers to the parser that
        // NewFile replaces below.
        for (size_t k = 0; k + 1 < first.size(); k += 2)
          name += static_cast<char16_t>(platform::GetLe16(reinterpret_cast<const BYTE*>(first.data()) + k));
        if (ComparePathPrefix(backupFolder, CString(name)) != 0) {
          // The entry named lies outside what is compared (a restore of this
          // folder alone gave the later name that entry's data): the disk
          // file is compared with that data.
          const CCatalogEntry* holder = EntryOfPath(list, CString(name), &paths);
          bool same = false;
          QWORD holderSize = 0;
          // The holder must be another entry in the volume open now, and its size must fit the
          // disk file; otherwise the name is reported as different without reading data.
          if (holder && holder != &e && holder->GetVolumeNumber() == e.GetVolumeNumber() && disk.Size(&holderSize) &&
              holderSize == holder->GetFileSize()) {
            data.BeginFile();
            sink.NewFile();
            data.PumpStream(volume, nullptr, holder->GetVolumePosition(), holder->GetStoredSize(), sink);
            const bool whole = data.EndFile(sink) && data.Context().errorCode == 0 && data.Context().transformStatus == 0;
            // Success takes a fully decoded stream, equal bytes over the whole length, and a
            // holder that has data of its own rather than being a further name, a link or a
            // special file.
            same = whole && disk.Result() == 0 && disk.Compared() == holderSize &&
                   sink.Stream().Small(BACKUP_LINK).empty() && sink.Stream().Small(BACKUP_REPARSE_DATA).empty() &&
                   sink.Stream().Small(BACKUP_PROPERTY_DATA).empty();
          }
          disk.Close();
          if (sink.Cancelled()) return;
          run.status = 0;
          run.doneFiles += 1;
          if (same) {
            if (run.Progress() != 0) return;
          } else if (run.Event(kCompareEventDiffers, 0, diskPath.GetString()) != 0) {
            return;
          }
          continue;
        }
        const std::optional<std::string> other =
            platform::ToLinuxPath(DiskPathOf(CString(name), backupFolder, diskFolder).str());
        struct stat a {}, b {};
        // Equal device and inode numbers mean two names of one file, so there is no content to
        // compare. The stored stream holds a reference to the other name in this case.
        const bool sameFile = linuxPath && other && ::stat(linuxPath->c_str(), &a) == 0 &&
                              ::stat(other->c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        disk.Close();
        run.status = 0;
        run.doneFiles += 1;
        if (sameFile && c.errorCode == 0) {
          if (run.Progress() != 0) return;
        } else if (run.Event(kCompareEventDiffers, 0, diskPath.GetString()) != 0) {
          return;
        }
        continue;
      }
      // Finds a disk file that goes on after the stored data ends: 4096 bytes compared of 5000 is
      // a failure although those bytes were equal.
      if (disk.Result() == 0 && (!disk.Size(&size) || disk.Compared() != size)) disk.Fail(kIdsFileCheckFailed);
      // The set holds a link, a FIFO or a device where the disk has a file.
      if (!sink.Stream().Small(BACKUP_REPARSE_DATA).empty() || !sink.Stream().Small(BACKUP_PROPERTY_DATA).empty())
        disk.Fail(kIdsFileCheckFailed);
      const DWORD result = disk.Result();
      disk.Close();
      // A file that was compared to its end sets the status back to 0 whether it matched or not,
      // also after an earlier file that did not open; the difference itself goes out by the event.
      run.status = 0;
      run.doneFiles += 1;
      if (result == 0) {
        if (run.Progress() != 0) return;
      } else if (run.Event(kCompareEventDiffers, 0, diskPath.GetString()) != 0) {
        return;
      }
    }
  }
}

// ------------------------------------------------------------ version 4

void CompareVersion4(const CString& setFile, const CString& backupFolder, const CString& diskFolder,
                     CompareRun& run, IVolumeLocator* locator, const JobCommandWord* commandWord) {
  CV4SetReader reader(locator);
  std::vector<V4Entry> folders, files;
  const int rc = reader.LoadCatalog(setFile, &folders, &files);
  if (rc != 0) {
    run.status = rc == kSetResultReadError ? static_cast<DWORD>(ERROR_READ_FAULT) : kStatusUnopened;
    run.Event(kCompareEventFailure, run.status, setFile.GetString());
    return;
  }
  std::vector<V4Entry*> chosen;
  // Files are taken from the last catalog entry to the first. The chosen pointers lead into
  // `files`, which must not change its size from here on.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (ComparePathPrefix(backupFolder, it->name) != 0) continue;
    chosen.push_back(&*it);
    run.totalFiles += 1;
    run.totalBytes += it->storedSize;
  }
  const EsetBlock eset = reader.Eset();
  const SsetBlock sset = reader.Sset();
  CV4Transforms transforms;
  bool componentsMissing = false;
  if (eset.endMark == 1 && (sset.encryptionKind != 0 || eset.compression == 3)) {
    std::u16string missing;
    // A failed setup does not end the run. Files with content are then reported as different,
    // while empty ones can still be found equal.
    componentsMissing = FAILED(transforms.SetUp(sset.encryptionKind != 0, eset.compression, sset.encryptionCopy,
                                                reader.Password(), &missing));
  }
  // One buffer for all files, large enough for the explode work area and at least 32768 bytes.
  std::vector<BYTE> work(std::max<size_t>(32768, dcl::kExplodeWorkSize));
  CDiskSide disk;
  for (V4Entry* e : chosen) {
    const CString diskPath = DiskPathOf(e->name, backupFolder, diskFolder);
    if (disk.Open(diskPath) != 0) {
      run.status = kStatusUnopened;
      if (run.Event(kCompareEventDiffers, kStatusUnopened, diskPath.GetString()) != 0) return;
      continue;
    }
    QWORD size = 0;
    if (!disk.Size(&size) || size != e->fileSize) {
      disk.Close();
      if (run.Event(kCompareEventDiffers, run.status, diskPath.GetString()) != 0) return;
      continue;
    }
    DWORD result = 0;
    if (e->fileSize == 0) {
      // An empty file, whatever its stored form (no bytes, or the imploded
      // stream of nothing): equal to the empty file on disk, as the restore
      // writes it.
    } else if (componentsMissing) {
      result = 1;
    } else {
      // A spanned file's entry names the volume where it ends, so the start is counted back:
      // volume 3 with a span count of 2 starts in 3 + 1 - 2 = 2.
      const unsigned start = e->spanCount != 0 ? e->volume + 1u - e->spanCount : e->volume;
      QWORD position = e->volumePosition, stored = e->storedSize;
      // A span count above the volume number would wrap the unsigned start value, so it is turned
      // into a read error before a volume is asked for.
      int r = e->spanCount > e->volume ? kSetResultReadError : reader.EnsureVolume(start);
      // A read error costs this one file; any other failure to get the volume ends the whole run.
      if (r != 0 && r != kSetResultReadError) {
        disk.Close();
        run.status = static_cast<DWORD>(r);
        return;
      }
      // For a spanned file, position and stored size are looked up by name in its starting volume.
      // For others the entry's own values are used, after a check that they fit.
      if (r == 0 && e->spanCount != 0) r = reader.FindFileData(e->ansiName, &position, &stored);
      else if (r == 0 && !reader.DataFits(position, stored)) r = kSetResultReadError;
      if (r != 0) {
        result = kIdsCannotReadFile;
      } else {
        CV4CompareOutput output(disk, run, sset.version);
        CV4Transfer transfer(reader, commandWord, output, transforms.Active(), nullptr);
        result = transfer.Run(*e, position, stored, work.data());
        if (result == kIdsUserCancelled) {
          disk.Close();
          return;
        }
        // An error of the transfer goes before the disk side's verdict; the length is checked when
        // neither has complained.
        if (result == 0) result = disk.Result();
        if (result == 0 && disk.Compared() != size) result = kIdsFileCheckFailed;
      }
    }
    disk.Close();
    run.status = 0;
    run.doneFiles += 1;
    if (result == 0) {
      if (run.Progress() != 0) return;
    } else if (run.Event(kCompareEventDiffers, 0, diskPath.GetString()) != 0) {
      return;
    }
  }
}

}  // namespace

int RunSetCompare(CBackupSetEngine& engine, const CString& setFile, int wholeChain, const CString& backupFolder,
                  const CString& diskFolder, const CString& computer, CompareCallback callback, void* context,
                  IVolumeLocator* locator) {
  // The one return without an end event, as there is nobody to send it to.
  if (!callback) return -1;
  CompareRun run{callback, context};
  std::vector<CString> volumes;
  const int rc = ReadDescriptorVolumes(setFile, wholeChain, &volumes);
  if (rc != 0) {
    run.status = static_cast<DWORD>(rc);
    run.Event(kCompareEventFailure, run.status, nullptr);
  } else if (!volumes.empty()) {
    // The first volume's version decides for the whole list. Versions 1 to 4 take the older path,
    // which starts from that volume alone; any other value goes to the version-5 path.
    const int version = ReadSetFormatVersion(volumes.front());
    // Older sets are read with their own records, never as version-5 ones.
    if (version >= 1 && version < 5)
      CompareVersion4(volumes.front(), backupFolder, diskFolder, run, locator, engine.CommandWord());
    else
      CompareVersion5(engine, volumes, backupFolder, diskFolder, computer, run, locator);
  }
  // Releases the entries loaded for the compare, so the engine's list is empty by the time the end
  // event goes out. Both steps are also reached after a failure or a cancel, because the compare
  // functions simply return.
  engine.Entries().DeleteAll();
  run.Event(kCompareEventEnd, 0, nullptr);
  return static_cast<int>(run.status);
}
