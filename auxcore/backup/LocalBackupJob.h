// The local file backup job: the runner reads Jobs\<id>.bjf, prepares the
// run (report folder, mail program shut-down, pre-job script, FTP
// connection, open-file component), divides the selected paths into source
// groups (one per drive letter or server) and runs one group thread per
// group; each group writes a set of its own. Groups to a folder run at the
// same time, groups to an FTP server one after another over the one
// connection. The runner owns the group records and the shared free-space
// budget; it runs on the caller's thread and returns when all groups ended.
#pragma once

#include "auxcore/backup/BackupJobContext.h"
#include "common/JobContext.h"
#include "platform/core/String.h"

#include <vector>

// The group key of a source path: its first character, or for a path that
// begins with backslashes the text up to the next backslash ("\\server").
CString SourceGroupKey(const CString& path);

// The distinct group keys of the paths in the order they first appear; a
// key that comes back joins its first group rather than opening another
// with the same report and volume names.
std::vector<CString> SourceGroupKeys(const std::vector<CString>& paths);

// Runs one group (the thread procedure's body); its outcome is params->result.
// Whatever goes wrong inside, the group ends its set (completed, or its
// volumes removed) and its status file with the end lines; nothing is thrown.
void BackupGroupThread(BackupGroupParams* params);

// Points of a run where a test makes the system fail: before each group's
// thread is started, before each entry a group books, and before each block
// goes through the codecs (on whichever thread encodes it). The hook may
// throw what a failing system throws there (std::system_error when no
// thread can be made, std::bad_alloc). No hook is set outside tests.
enum class BackupFaultPoint { kStartGroupThread, kBookEntry, kEncodeBlock };
using BackupFaultHook = void (*)(BackupFaultPoint point);
void SetBackupFaultHook(BackupFaultHook hook);
// Calls the hook, when one is set, for the point.
void BackupFaultPointReached(BackupFaultPoint point);

// The job (also declared in EngineJobs.h): 0 when the job file could be
// loaded, whatever the backup gave; -1 when it could not.
int RunLocalBackupJob(int jobId, JobRunControl* context);
