// CBackupSetEngine is the file engine's per-call object: every export that
// reads a set or runs a job makes one (the local and disc backup jobs embed
// one in their run state) and deletes it before it returns, except the one
// that ExportGetCatalog hands out with its entry list until DelCatalog. It
// holds what the set readers, writers and jobs share. One thread per engine.
#pragma once

#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetFile.h"
#include "common/JobContext.h"
#include "common/JobLog.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <list>
#include <vector>

struct RemoteStartRecord;

// The callback of a compare run: total files, total bytes, done files and
// done bytes (each u64 as low and high word), the event (0 end, 1 progress,
// 2 a file differs or cannot be opened, 3 failure), its detail, its text and
// the caller's context. A non-zero answer to events 1 and 2 stops the run.
using CompareCallback = int (*)(DWORD totalFilesLow, DWORD totalFilesHigh, DWORD totalBytesLow,
                                DWORD totalBytesHigh, DWORD doneFilesLow, DWORD doneFilesHigh, DWORD doneBytesLow,
                                DWORD doneBytesHigh, DWORD event, DWORD detail, const char16_t* text,
                                void* context);

enum : DWORD {
  kCompareEventEnd = 0,
  kCompareEventProgress = 1,
  kCompareEventDiffers = 2,
  kCompareEventFailure = 3,
};

// The longest stored password GetFilePassword hands out: the caller's
// buffer, which holds the 96-character stored form and its terminator.
inline constexpr size_t kFilePasswordBufferBytes = 202;

inline constexpr int kEngineGeneralFailure = -1;

class CBackupSetEngine {
 public:
  CBackupSetEngine();
  // Closes the volume and the job log; the entries stay (DeleteAll frees them).
  virtual ~CBackupSetEngine();
  CBackupSetEngine(const CBackupSetEngine&) = delete;
  CBackupSetEngine& operator=(const CBackupSetEngine&) = delete;

  // ---- Catalog questions about existing sets ----

  // Loads the catalog of a set into the entry list: every volume that a
  // descriptor (".QBS") lists (the chain of an incremental one, which also
  // sets the accumulate flag), or one volume. A volume of a format below 5
  // gives no entries. 0; 1130 when a descriptor does not open, -1 when it
  // cannot be read; 1132 when a volume's version cannot be read; else the
  // code of the first volume that fails.
  int ReadCatalog(const CString& setPath);

  // The volumes of a set: a path that is no descriptor itself, else every
  // name its list gives, resolved against its folder. 0, or the system error
  // code of a failed read (also left as the thread's last error).
  static DWORD ListSetVolumes(const CString& setPath, std::list<CString>& names);

  // The volume whose trailer answers password and time questions: for a
  // descriptor its first own volume, else the path itself. False (last
  // error set) when the descriptor cannot be read or lists no volume.
  static bool PasswordVolumeOf(const CString& setPath, CString* volume);

  // Reads the given volume and every "<base>.<n>.QBF" beside it from n = 1
  // on while they exist; 0 or the first reader failure.
  int ReadNumberedVolumes(const CString& volumePath);

  // ---- Jobs: each is built in its own source; see EngineJobs.h ----

  // The local restore job: 0 when every selected entry was restored, else a
  // string id of the engine's texts or the legacy restore's result.
  DWORD RunLocalRestore(void* owner, int jobId);
  // Restores a set of a format below 5 for the job: 0 or a string id.
  int RunLegacyRestore(int jobId);
  // One connection of a remote backup run: 0 or a string id.
  int RunRemoteBackup(void* mainWindow, void* connection, RemoteStartRecord* startRecord, JobRunControl* control);
  // A remote restore over the connection: 0 or a string id.
  DWORD RunRemoteRestore(void* owner, void* connection, RemoteStartRecord* request, JobRunControl* context);
  // Compares the set's files with the files on disk; the run's status code.
  int Compare(const CString& setFile, int wholeChain, const CString& backupFolder, const CString& diskFolder,
              const CString& computer, CompareCallback callback, void* context);

  // ---- Hand-out registry of ExportGetCatalog ----

  // Records an engine handed to a caller; DelCatalog and
  // ExportGetAccumulateRestore accept only such engines, so a stale or
  // foreign pointer is refused rather than used.
  static void HandOut(CBackupSetEngine* engine);
  static bool IsHandedOut(const void* engine);
  // Forgets the engine; false when it was not handed out.
  static bool TakeBack(const void* engine);

  // ---- Shared state ----

  CSetBlockArea& Blocks() { return m_blocks; }
  CCatalogEntryList& Entries() { return m_entries; }
  CCatalogEntryList& SecondEntries() { return m_secondEntries; }
  std::vector<CString>& VolumeNames() { return m_volumeNames; }

  void SetCommandWord(JobCommandWord* word) { m_commandWord = word; }
  JobCommandWord* CommandWord() const { return m_commandWord; }
  bool IsCancelled() const { return IsJobCancelled(m_commandWord); }
  CJobLog& JobLog() { return m_jobLog; }

  BOOL Accumulate() const { return m_accumulate; }
  void SetAccumulate(BOOL value) { m_accumulate = value; }

  CString m_jobName = u"Untitled JOB";
  CString m_mediaName = u"Untitled Media";
  CString m_password;
  BOOL m_hasPassword = FALSE;
  WORD m_compression = kCompressionNone;
  WORD m_encryptionKind = kEncryptionNone;
  // Optical media: 'e' append, 'f' overwrite, 'g' ask the user.
  char16_t m_writeMode = u'e';
  bool m_spanning = false;

  DWORD m_fileCounter = 0;
  QWORD m_totalBytes = 0;
  QWORD m_doneBytes = 0;

  platform::FileHandle m_statusFile;
  platform::FileHandle m_reportFile;
  CSetFile m_volume;

 private:
  CSetBlockArea m_blocks;
  CCatalogEntryList m_entries;
  CCatalogEntryList m_secondEntries;
  std::vector<CString> m_volumeNames;
  JobCommandWord* m_commandWord = nullptr;
  CJobLog m_jobLog;
  BOOL m_accumulate = FALSE;
};

// True when the path names a catalog descriptor (".QBS", any case).
bool IsDescriptorPath(const CString& path);
