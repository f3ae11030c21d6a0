// The exported functions of the image engine library libImgcore.so, which
// the backup service and the desktop application load by name and look up
// by these names. Each runs one job or query synchronously on the caller's
// thread and answers 0 or -1 (GetFilePassword: a character count); nothing
// of a call outlives it. Safe to call from several threads at once.
#pragma once

#include "common/JobContext.h"
#include "platform/core/Win32Types.h"

struct DiskSetInfo;

extern "C" {

// Volume image backup; StartBackupToCD is the same function under a second
// name. The job's outcome is in its report and log only.
int StartBackup(JobRunControl* context, DWORD jobId);
int StartBackupToCD(JobRunControl* context, DWORD jobId);
// Volume image restore.
int StartRestore(JobRunControl* context, DWORD jobId);
// Whole-disk backup; -1 when the job file cannot be loaded.
int StartBackupHD(JobRunControl* context, DWORD jobId);
// Whole-disk restore.
int StartRestoreHD(JobRunControl* context, DWORD jobId);

// The 107-byte information record of an image into `buffer` (filled also
// when the read failed); -1 when the buffer is missing.
int GetInfo(const char16_t* imagePath, BYTE* buffer);
// The record of a whole-disk set, allocated by the engine, deleted by the caller.
int GetQpsInfo(const char16_t* path, DiskSetInfo** record);
// The stored password of an image into `buffer` of *size characters (at
// least 50): the number of characters copied, 0 for an image without a
// password, -1 on failure.
int GetFilePassword(const char16_t* imagePath, char16_t* buffer, DWORD* size);
// 0 when the image can be restored onto the drive (1 = A), else -1.
int VerifyRestoreFormat(int drive, const char16_t* imagePath);
// Replaces the path in `path` (261 characters) by its set's first segment:
// 0 when found, else -1.
int FindRestoreFile(char16_t* path);

}  // extern "C"

// The names as the service looks them up, and their types.
using ImgcoreJobEntry = int (*)(JobRunControl*, DWORD);
