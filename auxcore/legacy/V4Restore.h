// The restore job of a version-4 set: reads the job file, writes the status
// and report files, loads the catalog of the set's volume, selects the
// job's folders and files, recreates the folders and restores each selected
// file through the version-4 data path (stored blocks or DCL explode, the
// outside components in chunk mode, plain or backup-stream targets), volume
// changes included. Runs on the caller's thread as the job's console user.
#pragma once

#include "auxcore/backup/SetReader.h"
#include "auxcore/legacy/V4SetReader.h"
#include "common/JobContext.h"
#include "common/JobLog.h"

#include <list>
#include <vector>

class CBackupSetEngine;

// 0 when every selected entry was handled, else a string id of the engine's
// texts or a platform code (the status file ends with its text).
int RestoreVersion4Set(CBackupSetEngine& engine, int jobId, IVolumeLocator* locator);

// The selection of a version-4 restore over the catalog's lists: marks the
// folders and files named by the job and gives the selected files in volume
// order. 0, or 1121 when the command word asks to cancel.
int SelectVersion4Entries(const std::vector<CString>& folderSelection, const std::vector<CString>& fileSelection,
                          std::vector<V4Entry>& folders, std::vector<V4Entry>& files, std::list<V4Entry*>* restoreList,
                          QWORD* count, QWORD* bytes, const JobCommandWord* commandWord);

// The target of a version-4 entry: without a restore target the stored
// name (refused unless it has the backup's form); with one, the target, a
// backslash when it lacks one, and the name after its first backslash ("/"
// read as "\"). False when the name would leave the target or is too long.
bool Version4Target(const CString& restoreTarget, const V4Entry& entry, CString* target);
