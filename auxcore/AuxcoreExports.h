// The C exports of libAuxcore.so as callers find them: the library is loaded
// by absolute path and each export looked up by its name, then called
// through the matching type below. Lists and engines that the catalog
// exports hand out go back through DelCatalog; every other buffer belongs
// to the caller. Each export runs on the caller's thread.
#pragma once

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/CatalogEntry.h"
#include "common/JobContext.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <list>

struct RemoteStartRecord;

using StartLocalBackupFn = int (*)(int jobId, JobRunControl* context);
using StartBackupToCDFn = int (*)(int jobId, JobRunControl* context);
using StartLocalRestoreFn = int (*)(int jobId, JobRunControl* context);
using StartRemoteBackupFn = int (*)(void* connection, RemoteStartRecord* startRecord, JobRunControl* control);
using StartRemoteRestoreFn = int (*)(void* connection, RemoteStartRecord* request, JobRunControl* context);
using SendMessageDLLFn = int (*)(UINT jobId, UINT code);
using GetJobStateFn = int (*)(UINT jobId);
using ExportGetCatalogFn = int (*)(CCatalogEntryList** list, const char16_t* setPath, CBackupSetEngine** engine);
using ExportGetCatalogExFn = int (*)(std::list<CString>* names, const char16_t* setPath);
using ExportGetCatalogV4Fn = int (*)(CCatalogEntryList** list, const char16_t* setPath, CBackupSetEngine** engine);
using DelCatalogFn = int (*)(CCatalogEntryList** list, CBackupSetEngine** engine);
using ExportGetAccumulateRestoreFn = int (*)(CBackupSetEngine** engine);
// The buffer takes kFilePasswordBufferBytes; the length is in bytes.
using GetFilePasswordFn = int (*)(const char16_t* setPath, char16_t* buffer, DWORD* length);
using GetBackupDateAndTimeFn = int (*)(const char16_t* setPath, FILETIME* time);
using GetBackupFileVersionFn = int (*)(const char16_t* setPath);
using CompareFileFn = int (*)(const char16_t* setFile, int wholeChain, const char16_t* backupFolder,
                              const char16_t* diskFolder, const char16_t* computer, CompareCallback callback,
                              void* context);
using VirifyV4PasswordFn = int (*)(const char16_t* storedText, const char16_t* typedPassword);
using MakeFileListFn = int (*)(void* ignored, const char16_t* volumePath);
using GetFileListFn = int (*)();
