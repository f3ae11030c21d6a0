// The bodies of the image engine's job entry points, run on the caller's
// thread with the call's job document. Each reads its job definition file,
// names and creates its report folder and reports every volume it was asked
// for. Whole disks are imaged into folders and network places; the volume
// pipelines and the optical whole-disk road are not part of this build yet:
// each such report ends with "KPL107; Initialize failed!" (or with "KPL121"
// when the job was cancelled before it started), and the job answers -1.
#pragma once

#include "common/JobContext.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

class CFerrow32Doc;

namespace imgcore {

// "<data>\jobs\<id>.bjf".
CString JobFilePath(DWORD jobId);

// StartBackup and StartBackupToCD: volume image backup.
int RunImageBackupJob(CFerrow32Doc& doc, DWORD jobId);
// StartRestore: volume image restore.
int RunImageRestoreJob(CFerrow32Doc& doc, DWORD jobId);
// StartBackupHD: reads the job file before it attaches the job context, as
// its log opens only for a job file that loaded; runs the pre- and post-job
// scripts around the whole-disk job. 0, or -1 when the job file does not
// load; the runner's own result into *runnerResult when given.
int RunDiskBackupJob(CFerrow32Doc& doc, const JobRunControl* context, DWORD jobId, int* runnerResult = nullptr);
// StartRestoreHD: whole-disk restore.
int RunWholeDiskRestoreJob(CFerrow32Doc& doc, DWORD jobId);

}  // namespace imgcore
