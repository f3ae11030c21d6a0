// The engine-wide backup settings of stream I/O: the backup semantics flag
// that the start-up check sets, and the switch that turns on the backup or
// restore rights (Linux capabilities, see platform/streams/BackupRights.h)
// for the calling thread. Any thread.
#pragma once

#include "platform/core/Win32Types.h"

// 1 when the backup (backup true) or restore right is in force afterwards, else 0.
int EnableBackupPrivilege(BOOL backup);

// Files and folders are opened with FILE_FLAG_BACKUP_SEMANTICS while set
// (the default: this platform behaves as the NT family).
void SetBackupSemanticsFlag(bool set);
bool BackupSemanticsFlag();
