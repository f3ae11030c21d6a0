// The restore side of the agent: the records and backup streams that the
// backup service sends are written back into folders and files, under a
// target folder or at their recorded paths, by the job's replace mode.
// Everything the service sends is checked before it is used: record and
// cipher lengths against the payload and the buffers, file names as single
// components, folder paths in the backup's own form and, with a target,
// every path kept below it; nothing is written through a symbolic link. A
// file is written under a temporary name beside its place and takes its
// name only when its last piece has arrived. One object per restore; the
// runner's thread.
#pragma once

#include "vaultcmd/TransferContext.h"

// What ended the restore transfer.
enum class RestoreEnd {
  kEndOfData,         // 501 came
  kConnectionFailed,  // a receive failed: the peer went or stayed silent
  kRefused,           // the peer sent what cannot be a record of a restore
};

// Reads until the end of the data. `password` keys the own cipher stream;
// *failures counts the entries that could not be written or were refused.
RestoreEnd RunRestoreWriter(TransferContext& context, const CString& targetFolder, const CString& password,
                            DWORD* failures);

// True for a file record's name that is one plain component: not empty,
// not "." or "..", without separators, drive colons or control characters.
bool IsSingleComponentName(const CString& name);
