// The per-file pipeline of a backup: reads one item's backup stream (data,
// extended attributes, security) through a snapshot session, cuts it into
// blocks of up to 256 KiB, compresses and enciphers each block as the job
// asks, keeps the CRC-32 of the stored bytes and hands every stored block
// to the data sink. Runs on the group's thread with the group's buffers.
#pragma once

#include "auxcore/backup/BackupJobContext.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

// The flags every block of the walk state's codes carries (0x21, 0x61,
// 0xA1 or 0xE1).
DWORD PipelineBaseFlags(const BackupWalkState& walk);

// Stores the item at `path`: 0 (also when the item could not be opened or
// read: it is reported and counted, and its entry marked), else the sink's
// code that stops the group's walk (1121, 1102, 1133, 1101, 1131, 1107,
// or 1103/1104 when a codec refuses a block).
int BackupFileData(const CString& path, BackupWalkState* walk);

// Stores a later name of a file already stored in this set under `first`
// (a hard link): its stream is one BACKUP_LINK record naming that entry.
// Answers as BackupFileData.
int BackupHardLinkData(const CString& first, BackupWalkState* walk);

// The two failure lines of an item in both report files of the group, with
// the system message of `error` (or "Cannot read file!" for 0).
void WriteItemFailure(CBackupJobContext* job, const CString& path, DWORD error);
