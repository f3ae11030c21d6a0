// The compare of a backup set with the files on disk, for sets of either
// format: version-5 sets are decoded by the restore data path (own LZ and
// AES, outside components) behind a comparing sink, version-4 sets by the
// version-4 data path; each selected file's data is compared byte for byte
// with the file on disk and every difference reported through the caller's
// callback. Writes no file. Runs on the caller's thread.
#pragma once

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/SetReader.h"

// The run's status code: 0; 3 when the last file handled could not be
// opened or a volume could not be; a system error code; 1121 or 1130 from
// asking for a volume. `locator` null: volumes that are missing are not asked for.
int RunSetCompare(CBackupSetEngine& engine, const CString& setFile, int wholeChain, const CString& backupFolder,
                  const CString& diskFolder, const CString& computer, CompareCallback callback, void* context,
                  IVolumeLocator* locator);
