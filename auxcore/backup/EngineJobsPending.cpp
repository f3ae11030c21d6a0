// The answers of the jobs that this build does not carry yet: each says the
// job cannot run or the set cannot be handled, and none reports success. A
// job's own source replaces its function here.
#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/EngineJobs.h"
#include "auxcore/backup/PromptVolumeLocator.h"
#include "auxcore/legacy/SetCompare.h"
#include "auxcore/legacy/V4Restore.h"
#include "auxcore/restore/LocalRestoreJob.h"

#include "common/DataFolder.h"
#include "jobdef/JobDefXml.h"
#include "platform/core/Errors.h"
#include "resources/auxcore/AuxcoreStrings.h"

DWORD CBackupSetEngine::RunLocalRestore(void* owner, int jobId) {
  CPromptVolumeLocator locator;
  CLocalRestoreJob job(JobLog(), CommandWord(), [this](int id) { return RunLegacyRestore(id); }, &locator);
  return job.Run(owner, jobId);
}

int CBackupSetEngine::RunLegacyRestore(int jobId) {
  CPromptVolumeLocator locator;
  return RestoreVersion4Set(*this, jobId, &locator);
}

int CBackupSetEngine::Compare(const CString& setFile, int wholeChain, const CString& backupFolder,
                              const CString& diskFolder, const CString& computer, CompareCallback callback,
                              void* context) {
  CPromptVolumeLocator locator;
  return RunSetCompare(*this, setFile, wholeChain, backupFolder, diskFolder, computer, callback, context, &locator);
}
