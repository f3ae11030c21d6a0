// The file backup engine's texts by string id (module "Auxcore"): report
// lines, prompts and the result codes, which are the ids of their texts.
// The English table is built in; language files may override it (see
// platform/resources/StringResources.h). Thread-safe.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

inline constexpr char kAuxcoreModule[] = "Auxcore";

enum : UINT {
  kIdsVersion = 2,
  kIdsInsertNextDisc = 6,
  kIdsCaption = 103,
  kIdsYes = 200,
  kIdsNo = 201,
  kIdsDisk = 210,
  kIdsStandard = 220,
  kIdsMediaBusy = 293,
  kIdsNoWriterDrive = 308,
  kIdsFormattingDisc = 633,

  kIdsStartJobReport = 1001,
  kIdsProductLine = 1002,
  kIdsBackupFormat = 1003,
  kIdsBackupType = 1004,
  kIdsJobName = 1005,
  kIdsJobStarted = 1006,
  kIdsBackupToDisk = 1007,
  kIdsCompression = 1008,
  kIdsEncryption = 1009,
  kIdsFileCount = 1010,
  kIdsSizeCount = 1011,
  kIdsFileNumber = 1020,
  kIdsFileName = 1021,
  kIdsStatus = 1022,
  kIdsRequest = 1023,
  kIdsPercent = 1024,
  kIdsSpeed = 1025,
  kIdsRemaining = 1026,
  kIdsTotalBytes = 1030,
  kIdsMultiFiles = 1031,
  kIdsStartingVerify = 1032,
  kIdsVerifyCompleted = 1033,
  kIdsNetworkDrivesFailed = 1034,
  kIdsLinksKept = 1035,
  kIdsLaterNamesKept = 1036,
  kIdsSparseFilesKept = 1037,
  kIdsSpecialFilesKept = 1038,
  kIdsJobEnded = 1040,
  kIdsEndJobReport = 1050,
  kIdsErrorEnd = 1100,
  kIdsNotEnoughSpace = 1101,
  kIdsMemoryFailed = 1102,
  kIdsCompressFailed = 1103,
  kIdsEncryptFailed = 1104,
  kIdsUncompressFailed = 1105,
  kIdsDecryptFailed = 1106,
  kIdsInitializeFailed = 1107,
  kIdsRetrieveFailed = 1108,
  kIdsSendFailed = 1109,
  kIdsConnectionFailed = 1110,
  kIdsPasswordError = 1111,
  kIdsPromptNewFileFailed = 1112,
  kIdsLoadJobFileFailed = 1113,
  kIdsFileRestoreFailed = 1114,
  kIdsUnknownError = 1120,
  kIdsUserCancelled = 1121,
  kIdsFatalError = 1122,
  kIdsConnectionReset = 1123,
  kIdsCannotOpenFile = 1130,
  kIdsCannotCreateFile = 1131,
  kIdsCannotReadFile = 1132,
  kIdsCannotWriteFile = 1133,
  kIdsCannotCopyFile = 1134,
  kIdsFileCheckFailed = 1135,
  kIdsNameTooLong = 1136,
  kIdsFormatDiscFailed = 1137,
  kIdsRestoreFailed = 1138,
  kIdsFtpError = 1140,
  kIdsCompletedWithSkipped = 1141,
  kIdsCompletedNotBackedUp = 1142,
  kIdsCompletedNotRestored = 1143,
  kIdsOwnershipKept = 1144,
  kIdsInsertBlankDisc = 1150,
  kIdsPasswordWord = 1151,
  kIdsMailSubject = 1152,
  kIdsMailBody = 1153,
  kIdsNotLastVolume = 1154,

  kIdsLocateFile = 8101,
  kIdsMailClientCountdown = 8103,
  kIdsVerifying = 8104,
  kIdsDiscFull = 8105,
  kIdsNotBackupVolume = 8106,
  kIdsFtpStorageFull = 8107,
  kIdsFtpNoAnswer = 8108,
  kIdsFtpStalled = 8109,
};

// Registers the built-in table with the resource layer; later calls do
// nothing. LoadAuxcoreString calls it, so code that only looks texts up
// never needs to.
void RegisterAuxcoreStrings();

// The text of `id` in the configured language (English when no language
// file has it); empty for an id without text.
CString LoadAuxcoreString(UINT id);
