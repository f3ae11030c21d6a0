// The value types of the job document: the schedule record, the backup
// options (everything the option file keeps, edited on a copy by the
// options sheet), the disc options of each job kind, the restore and
// migration settings, the My Profile item and the entry of the
// application's optical drive list. Plain values; copy freely.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <array>
#include <vector>

namespace platform {
class CDrive;
}

// Job kinds (`major_type` as the document keeps it).
inline constexpr DWORD kJobKindFileBackup = 1;
inline constexpr DWORD kJobKindContinuous = 2;
inline constexpr DWORD kJobKindImage = 3;
inline constexpr DWORD kJobKindMigration = 4;

// Backup types: a full or an incremental backup.
inline constexpr DWORD kBackupTypeFull = 1;
inline constexpr DWORD kBackupTypeIncremental = 3;

// Schedule categories.
inline constexpr DWORD kScheduleNow = 1;
inline constexpr DWORD kScheduleOnce = 2;
inline constexpr DWORD kScheduleHourly = 3;
inline constexpr DWORD kScheduleDaily = 4;
inline constexpr DWORD kScheduleWeekly = 5;
inline constexpr DWORD kScheduleMonthly = 6;
inline constexpr DWORD kScheduleContinuous = 7;

// One schedule of a job. The record stays in the process; its layout is
// not stored anywhere.
struct JobSchedule {
  DWORD category = 0;
  DWORD kind1 = 0;
  DWORD kind2 = 0;
  DWORD year = 0;        // in full
  DWORD month = 0;       // 1 to 12
  DWORD day = 0;
  DWORD dayOfWeek = 0;   // 1 Sunday to 7
  DWORD hour = 0;
  DWORD minute = 0;
  DWORD second = 0;
  std::array<DWORD, 7> weekdays{};  // Sunday first; nonzero runs that day
  DWORD monthlyYear = 0;
  DWORD monthlyMonth = 0;
  DWORD monthlyDay = 0;  // the day of the month of a monthly schedule
  DWORD everyHour = 0;
  DWORD everyMinute = 0;
  DWORD intervalSecond = 0;

  bool operator==(const JobSchedule&) const = default;
};

// Contain-data choices of a disc that already holds data.
inline constexpr BYTE kContainDataAppend = 'e';
inline constexpr BYTE kContainDataOverwrite = 'f';
inline constexpr BYTE kContainDataAsk = 'g';

// The disc options of one job kind.
struct DiscOptions {
  BYTE method = 0;              // nonzero: packet writing, else track-at-once
  DWORD maxWriteSpeed = 0;
  BYTE containData = kContainDataAppend;
  BYTE eject = 0;
  BYTE deviceInterface = 'h';   // 'h' IDE, else SCSI
  CString writeSpeedText;       // up to 49 characters
  CString discName;             // up to 255 characters

  bool operator==(const DiscOptions&) const = default;
};

// One item of the My Profile list: a display name and a path.
struct MyProfileItem {
  CString displayName;  // up to 261 characters
  CString path;         // up to 259 characters

  bool operator==(const MyProfileItem&) const = default;
};

// Script slots, in the order the option file keeps them.
enum ScriptSlot : int {
  kScriptPreContinuous = 0,
  kScriptPreFile = 1,
  kScriptPreImage = 2,
  kScriptPostContinuous = 3,
  kScriptPostFile = 4,
  kScriptPostImage = 5,
};

// Every backup option, with the defaults of a reset (the eject options
// then take the application's eject setting).
struct BackupOptions {
  BYTE compare = 0;
  BYTE tone = 0;
  DWORD compression = 3;
  DWORD optionWord1 = 1;
  DWORD optionWord2 = 0;
  DWORD optionWord3 = 0;
  DWORD outlook = 0;              // shut the mail store down first
  DWORD optionWord4 = 0;
  DWORD imageCompression = 1;
  DWORD imageVerification = 0;
  DWORD spanSize = 0;             // file jobs
  DWORD imageSpanSize = 0;
  DiscOptions fileDisc{0, 0, kContainDataAppend, 0, 'h', CString(u"2x"), CString()};
  DiscOptions imageDisc{0, 0, kContainDataAsk, 0, 'h', CString(), CString()};
  DiscOptions migrationDisc{0, 0, kContainDataAppend, 0, 'h', CString(), CString()};
  DWORD migrationAction = 1;      // nonzero copies the backup sets, 0 moves them
  DWORD opticalDestination = 1;
  DWORD ftpDestination = 0;
  CString backupFileName;
  CString destinationPath;
  CString ftpServer;
  DWORD ftpPort = 21;
  CString ftpUser;
  CString ftpPassword;
  DWORD usePassword = 0;
  BYTE encrypt = 0;
  DWORD keySizeCode = 0;          // 0, 1, 2 for 128, 192, 256 bits
  CString password;               // up to 49 characters
  CString secondPassword;         // up to 49 characters
  DWORD imagePasswordFlag = 0;
  DWORD imageEncrypt = 0;
  DWORD imageKeySizeCode = 0;
  CString imagePassword;
  DWORD filterAction = 1;         // nonzero keeps only the listed types
  DWORD filterAudio = 0;
  DWORD filterPictures = 0;
  DWORD filterVideo = 0;
  DWORD filterDocuments = 0;
  DWORD filterCustom = 0;
  CString customTypes;
  CString filterTypes;            // built from the groups
  DWORD notificationWord = 1;
  CString notificationText;       // up to 49 characters
  CString notificationShort = CString(u"JDT");  // up to 3 characters
  CString sender;                 // `from`
  CString recipients1;            // `email`, joined by ";" when both are set
  CString recipients2;
  DWORD optionWord6 = 1;
  DWORD openFiles = 1;
  DWORD coverPrinting = 0;
  // Threads of a file backup or restore (job_def `workers`); 0: as many as
  // the cores the job may run on.
  DWORD workers = 0;
  DWORD virusScan = 0;
  DWORD virusScanAction = 0;      // 0 skip, 1 repair, 2 stop
  std::array<DWORD, 6> scriptSwitch{};      // by ScriptSlot
  std::array<CString, 6> scriptText{};      // up to 259 characters each
  std::vector<CString> pathList1;
  std::vector<CString> pathList2;
  std::vector<CString> snapshotGroup;
  std::vector<CString> extraList;
  DWORD pathCount1 = 0;           // the counts last written to or read from the option file
  DWORD pathCount2 = 0;
  DWORD retainFullPath = 1;       // continuous jobs
  DWORD syncDeletion = 0;         // continuous jobs
  DWORD optionWord9 = 0;
  CString optionText1;            // up to 49 characters
  CString optionText2;            // up to 49 characters
  std::vector<MyProfileItem> myProfileItems;

  bool operator==(const BackupOptions&) const = default;
};

// Restore replace modes as the restore engine reads them.
struct RestoreSettings {
  DWORD replace = 1;
  DWORD restoreOption2 = 2;
  DWORD restoreOption3 = 0;
  std::array<DWORD, 3> pageWords{};   // the first survives a new document
  CString ftpServer;
  CString ftpUser;
  CString ftpPassword;
  CString ftpFolder;
  DWORD ftpPort = 21;
  CString sourceText;

  bool operator==(const RestoreSettings&) const = default;
};

struct MigrationSettings {
  DWORD mode = 0;         // 0 standard, 1 low priority
  DWORD idleTime = 10;    // minutes
  DWORD retryTime = 60;   // minutes
  DWORD priority = 0;

  bool operator==(const MigrationSettings&) const = default;
};

// What the restore options sheet shows and answers.
struct RestoreOptionChoice {
  DWORD replace = 1;
  DWORD restoreOption2 = 2;
  DWORD restoreOption3 = 0;

  bool operator==(const RestoreOptionChoice&) const = default;
};

// What the migration options sheet edits.
struct MigrationOptionChoice {
  MigrationSettings settings;
  DiscOptions disc;
  DWORD action = 1;   // nonzero copies the backup sets, 0 moves them
};

// One entry of the application's optical drive list, copied by value.
struct COpticalDriveEntry {
  CString drivePath;     // "E:\"
  CString mediaWord;     // "CDRW", "DVDRW", ...; may be empty
  std::array<CString, 6> descriptions{};
  DWORD number = 0;
  ULONGLONG capacity = 0;  // bytes; 0 when unknown
  platform::CDrive* drive = nullptr;  // the drive library's object, not owned
};
