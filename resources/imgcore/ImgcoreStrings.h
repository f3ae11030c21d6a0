// The image engine's texts by string id (module "Imgcore"): report lines,
// the texts shown in them and the result codes, which are the ids of their
// texts. The English table is built in; language files may override it
// (platform/resources/StringResources.h). Thread-safe.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

inline constexpr char kImgcoreModule[] = "Imgcore";

enum : UINT {
  kImgIdsVersion = 2,
  kImgIdsCaption = 103,
  kImgIdsYes = 200,
  kImgIdsNo = 201,
  kImgIdsDisk = 210,
  kImgIdsImageBackup = 222,

  kImgIdsStartJobReport = 1001,
  kImgIdsProductLine = 1002,
  kImgIdsBackupFormat = 1003,
  kImgIdsBackupType = 1004,
  kImgIdsJobName = 1005,
  kImgIdsJobStarted = 1006,
  kImgIdsBackupToDisk = 1007,
  kImgIdsCompression = 1008,
  kImgIdsEncryption = 1009,
  kImgIdsFileCount = 1010,
  kImgIdsSizeCount = 1011,
  kImgIdsPercent = 1024,
  kImgIdsTotalBytes = 1030,
  kImgIdsMultiFiles = 1031,
  kImgIdsJobEnded = 1040,
  kImgIdsEndJobReport = 1050,
  kImgIdsErrorEnd = 1100,
  kImgIdsNotEnoughSpace = 1101,
  kImgIdsMemoryFailed = 1102,
  kImgIdsInitializeFailed = 1107,
  kImgIdsUserCancelled = 1121,
  kImgIdsNoSource = 1124,
  kImgIdsWrongImageFile = 1125,
  kImgIdsCannotLockVolume = 1126,
  kImgIdsCannotOpenFile = 1130,
  kImgIdsCannotCreateFile = 1131,
  kImgIdsCannotReadFile = 1132,
  kImgIdsCannotWriteFile = 1133,
  kImgIdsSomeNotBackedUp = 1142,
  kImgIdsSomeNotRestored = 1143,
  kImgIdsInsertBlankDisc = 1150,
  kImgIdsImageOnTarget = 338,
  kImgIdsPartitionNumber = 1115,
  kImgIdsPartitionImage = 1116,
  kImgIdsPartitionDrive = 1117,
  kImgIdsTargetFormatted = 1226,
};

// Registers the built-in table with the resource layer; later calls do
// nothing. LoadImgcoreString calls it.
void RegisterImgcoreStrings();

// The text of `id` in the configured language (English when no language
// file has it); empty for an id without text.
CString LoadImgcoreString(UINT id);
