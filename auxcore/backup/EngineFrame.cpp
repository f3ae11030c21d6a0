#include "auxcore/backup/EngineFrame.h"

#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/JobStateClient.h"
#include "platform/streams/BackupRights.h"
#include "resources/auxcore/AuxcoreStrings.h"

void LoadSatelliteResources() { RegisterAuxcoreStrings(); }

bool IsSupportedWindows() { return IsWindowsNT(); }

bool CheckStartupConditions() {
  (void)IsSupportedWindows();
  // The restore right is wanted for restores but does not decide the check.
  platform::EnableBackupRights(false);
  return platform::EnableBackupRights(true);
}

int ForwardJobCommand(UINT jobId, UINT code) { return SendMessageDLL(jobId, code); }

int ForwardJobQuery(UINT jobId) { return GetJobState(jobId); }
