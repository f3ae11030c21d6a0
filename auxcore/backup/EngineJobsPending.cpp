// The answers of the jobs that this build does not carry yet: each says the
// job cannot run or the set cannot be handled, and none reports success. A
// job's own source replaces its function here.
#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/EngineJobs.h"
#include "auxcore/backup/PromptVolumeLocator.h"
#include "auxcore/restore/LocalRestoreJob.h"

#include "common/DataFolder.h"
#include "jobdef/JobDefXml.h"
#include "platform/core/Errors.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <unistd.h>

int RunDiscBackupJob(int jobId, JobRunControl* context) {
  platform::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return -1;
}

DWORD CBackupSetEngine::RunLocalRestore(void* owner, int jobId) {
  CPromptVolumeLocator locator;
  CLocalRestoreJob job(JobLog(), CommandWord(), [this](int id) { return RunLegacyRestore(id); }, &locator);
  return job.Run(owner, jobId);
}

int CBackupSetEngine::RunLegacyRestore(int jobId) {
  CString jobFile;
  jobFile.Format(u"%s\\Jobs\\%d.bjf", GetAppDataFolder().GetString(), jobId);
  CJobDefXml job;
  if (!job.Load(jobFile)) return kIdsInitializeFailed;
  // Sets of a format below 5 cannot be read by this build.
  return kIdsNotBackupVolume;
}

int CBackupSetEngine::RunRemoteBackup(void* mainWindow, void* connection, RemoteStartRecord* startRecord,
                                      JobRunControl* control) {
  platform::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return kIdsInitializeFailed;
}

DWORD CBackupSetEngine::RunRemoteRestore(void* owner, void* connection, RemoteStartRecord* request,
                                         JobRunControl* context) {
  platform::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return kIdsInitializeFailed;
}

int CBackupSetEngine::Compare(const CString& setFile, int wholeChain, const CString& backupFolder,
                              const CString& diskFolder, const CString& computer, CompareCallback callback,
                              void* context) {
  // The run fails before any volume is read: a failure event naming the
  // set, then the end event, and the system code as the run's status.
  callback(0, 0, 0, 0, 0, 0, 0, 0, kCompareEventFailure, ERROR_NOT_SUPPORTED, setFile.GetString(), context);
  callback(0, 0, 0, 0, 0, 0, 0, 0, kCompareEventEnd, 0, nullptr, context);
  return ERROR_NOT_SUPPORTED;
}

int BuildVersion4Catalog(CCatalogEntryList& list, const CString& setFile) {
  // Only the computer entry, which every version-4 list starts with.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  CString name(host);
  if (name.GetLength() > 15) name = name.Left(15);
  auto* computer = new CCatalogEntry();
  computer->SetKind(CCatalogEntry::kKindComputer);
  computer->SetName(name);
  list.AddEntry(computer, true);
  return -1;
}

int VerifyVersion4Password(const CString& storedText, const CString& typedPassword) {
  // The digest component of version-4 sets is not available: no password
  // can be confirmed.
  return -1;
}
