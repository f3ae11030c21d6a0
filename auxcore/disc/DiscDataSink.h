// The disc path of the source walk: catalog entries booked with the disc's
// room in mind (AddDiscCatalogEntry), and the data sink that takes every
// stored block of the per-file pipeline and writes it through the disc
// volume writer (WriteDiscDataBlock). The walk and the pipeline are those
// of the local job, with these two in place of its booking and sink. The
// job's thread alone calls them.
#pragma once

#include "auxcore/backup/CatalogBooking.h"
#include "auxcore/disc/DiscJobContext.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FindFile.h"

class CSourceWalker;

// Books one entry: 0, 1107 (missing argument), 1121 (cancelled), 1102, or
// 1133 when the finished entries cannot go to the spill file.
int AddDiscCatalogEntry(DiscSinkState* state, CDiscJobContext* job, const WIN32_FIND_DATAW* findData,
                        const CString& path, DWORD kind);
// The same from an attribute record: 0, or -1 (a missing record writes line 1107).
int AddDiscCatalogEntryFromAttributes(DiscSinkState* state, CDiscJobContext* job, const FileAttributeRecord* record,
                                      const CString& name, DWORD kind);
// Writes one stored block of the current entry: 0 or the code that stops the walk.
int WriteDiscDataBlock(DiscSinkState* state, CDiscJobContext* job, const BYTE* buffer, DWORD length, DWORD flags);

// The walk of one selected path with the disc's booking and sink: 0 or the
// code that stops the job.
int BackupDiscSourceTree(const CString& path, BackupWalkState* walk, int backupKind, CDiscJobContext* job);
