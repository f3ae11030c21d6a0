// The records that a local backup job and its source groups share: the
// parameters the runner hands to each group thread (BackupGroupParams), the
// walk state that the counting pass, the backup walk and the per-file
// pipeline share (BackupWalkState), and the group's job-run state with its
// embedded engine (CBackupJobContext). The runner owns the group records and
// the shared free-space budget; each group thread owns its walk state and
// job-run state and uses them alone. Only the shared budget, under the
// runner's lock, crosses threads.
#pragma once

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/CatalogBooking.h"
#include "auxcore/backup/SetVolumeWriter.h"
#include "common/AesStream.h"
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

class CFtpConnection;
class CFtpFile;
struct LocalSinkState;

inline constexpr size_t kGroupVolumePathChars = 1024;
inline constexpr size_t kReadBufferSize = 262144;
inline constexpr size_t kCipherOutSize = 524288;
inline constexpr size_t kLzOutSize = 262144 + 400;
inline constexpr size_t kLzWorkSize = 32784;

// A buffer that starts `place` bytes past a page. The kernel copies a
// file's cached pages several times slower into memory that lies 1 to 31
// bytes past the data's place in its page; a read buffer starts
// kReadBufferPlace past one, so that the file's data, behind the 20-byte
// header of its stream, lies 64 bytes past its place and every read of it
// (the first, with the header, and each block after) goes at full speed.
// Null when the memory cannot be had.
inline constexpr size_t kReadBufferPlace = 44;
struct PageBufferDelete {
  size_t place = 0;
  void operator()(BYTE* p) const { ::operator delete[](p - place, std::align_val_t{4096}); }
};
using PageBuffer = std::unique_ptr<BYTE[], PageBufferDelete>;
inline PageBuffer NewPageBuffer(size_t bytes, size_t place = 0) {
  BYTE* p = new (std::align_val_t{4096}, std::nothrow) BYTE[bytes + place];
  return p ? PageBuffer(p + place, PageBufferDelete{place}) : PageBuffer();
}

// Key codes of the walk state: the key length in bits plus one.
inline constexpr DWORD kKeyCodeNone = 0;
inline constexpr DWORD kKeyCode128 = 0x81;
inline constexpr DWORD kKeyCode192 = 0xC1;
inline constexpr DWORD kKeyCode256 = 0x101;

inline constexpr DWORD kRunModeFull = 1;
inline constexpr DWORD kRunModeIncremental = 2;

// Kept free on a local destination below what the groups may fill.
inline constexpr LONGLONG kFreeSpaceReserve = 10485760;

// What the runner hands to one group thread; zero-filled, runner-owned.
struct BackupGroupParams {
  WORD reserved = 0;
  const CString* jobFilePath = nullptr;
  const CString* reportFolder = nullptr;
  DWORD reportNumber = 0;
  // The job slot's command word, or a word of the runner that stays 0.
  JobCommandWord* commandWord = nullptr;
  // The destination's free-space budget of all groups, never below 0.
  LONGLONG* sharedFreeSpace = nullptr;
  DWORD* sharedFreeSpaceSet = nullptr;
  std::mutex* sharedLock = nullptr;
  CFtpConnection* ftpConnection = nullptr;
  CLogLock* logLock = nullptr;
  // 0 success, else a report string id or -1; written by the group thread.
  int result = 0;
  // The group's current data volume, kept up to date while the set is written.
  char16_t volumePath[kGroupVolumePathChars] = {};
  CString groupKey;  // "C", or a server prefix such as "\\server"
  const FILETIME* previousSetTime = nullptr;
};

class CBackupJobContext;

// The group thread's state for the counting pass, the walk and the pipeline.
struct BackupWalkState {
  DWORD fileCount = 0;
  DWORD folderCount = 0;
  QWORD byteTotal = 0;
  std::vector<CString> pathList;
  std::vector<CString> includeTypes;
  std::vector<CString> excludeTypes;
  DWORD keyCode = kKeyCodeNone;
  DWORD compressionCode = 0;  // 0 or 0xC10A
  DWORD openFile = 0;
  BYTE* readBuffer = nullptr;
  DWORD readBufferSize = kReadBufferSize;
  CBackupJobContext* job = nullptr;
  LocalSinkState* sink = nullptr;
  const FILETIME* previousSetTime = nullptr;  // incremental runs only
  CAesStream* cipher = nullptr;
  BYTE* cipherOut = nullptr;
  BYTE* lzOut = nullptr;
  BYTE* lzWork = nullptr;
  // Where the stored blocks go when the set is not a local one (a disc
  // set's sink); empty: the local data sink.
  std::function<int(const BYTE* data, DWORD length, DWORD flags)> blockSink;
};

// The group's job-run state: job fields, the embedded engine (entry list,
// report files, job log), the set writer of a folder destination and the
// remote volume of an FTP destination.
class CBackupJobContext {
 public:
  CBackupJobContext();
  ~CBackupJobContext();
  CBackupJobContext(const CBackupJobContext&) = delete;
  CBackupJobContext& operator=(const CBackupJobContext&) = delete;

  platform::FileHandle& StatusFile() { return engine.m_statusFile; }
  platform::FileHandle& ReportFile() { return engine.m_reportFile; }
  CJobLog& Log() { return engine.JobLog(); }
  bool IsFtp() const { return !ftpHost.IsEmpty(); }
  bool IsCancelled() const { return IsJobCancelled(commandWord); }

  int result = 0;
  DWORD errorCount = 0;
  DWORD jobId = 0;
  DWORD volumeNumber = 1;
  DWORD crc = 0;
  QWORD bytesWritten = 0;
  QWORD bytesDone = 0;
  LONGLONG volumeLimit = 0;
  QWORD entryStart = 0;
  QWORD entryTotal = 0;
  QWORD byteTotal = 0;
  QWORD wholeFileBytes = 0;  // what the set stores at least (SourceWalkCounts)
  LONGLONG* freeSpace = nullptr;
  DWORD* freeSpaceSet = nullptr;
  std::mutex* lock = nullptr;
  // bytesWritten when this group last asked the file system for its space
  // (all ones: never) and when it last counted its writes against it.
  QWORD freeSpaceAskedAt = ~QWORD{0};
  QWORD freeSpaceCountedAt = 0;
  CString freeSpaceAskedFor;  // the volume path it asked for
  DWORD reportNumber = 0;
  char16_t* volumePath = nullptr;
  const CString* reportFolder = nullptr;
  CString computerName;
  CString computerIp;
  std::int64_t startTime = 0;
  CString description;
  CFtpConnection* ftpConnection = nullptr;
  std::unique_ptr<CFtpFile> ftpFile;
  CString ftpHost;
  CString groupName;
  WORD keyCode = 0;
  DWORD compressionCode = 0;
  bool verify = false;
  DWORD mode = kRunModeFull;
  CString jobName;
  CString password;
  std::vector<CString> destinationList;
  QWORD spanSizeMiB = 0;
  CString volumeName;
  QWORD bytesRead = 0;
  int lastFilePercent = 0;
  // When the job's progress lines last went out (steady clock, ms; 0:
  // never), and whether a file has ended since.
  std::int64_t progressShownAt = 0;
  bool progressPending = false;
  JobCommandWord* commandWord = nullptr;
  CLogLock* logLock = nullptr;
  CString mailTo;
  CString mailFrom;
  bool hasMail = false;
  // The flags of the block being written, for the sink.
  DWORD blockFlags = 0;

  // Booking's view of this state (entry list, command word, status file,
  // file counter, shared budget); set up with the set.
  BookingJobState booking;
  // The volumes of a folder destination; null for FTP.
  std::unique_ptr<CSetVolumeWriter> writer;
  // The volume's own count of stored bytes for an FTP destination.
  QWORD ftpVolumeBytes = 0;
  // The volume's absolute name on the server once it was put in place: a
  // set that fails later (its descriptor) is removed under that name.
  CString ftpPlacedPath;
  // The reason of the job's FTP failure, for the report's closing line.
  CString ftpFailureText;
  // The file and the system's reason of the system call that ended the
  // job ("<path>: <reason>"), for its failure lines; empty for none.
  CString failureText;

  CBackupSetEngine engine;
};
