// The vocabulary of job definition files (root `job_def`): element and
// attribute names, the fixed words, the word tables and their numbers, and
// the reading rules every reader follows. Constant data and stateless
// helpers; safe from any thread.
//
// A job file is UTF-8 XML with the declaration version="1.0"; all data is in
// attributes, names are lower case and case-sensitive, table words compare
// without regard to case when read. Each child of the root occurs once:
//
//   job_def  id name description major_type minor_type state span_size
//            verification compression tone compare outlook password key_size
//            device_interface image_type avscan open_file cover_forge
//            pre_job_script post_job_script replace accumulative_restore workers
//     schedule        category year month day hour minute second
//                     every_hour every_minute weekday
//     source          host* (name ip) > filesystem > node* (path hd_number share_path)
//     destination     host ip media cdmapfile; path* (value [hd_number])
//     optical_disk    eject contain_data method name speed
//     filter          types action
//     ftp             host user password port
//     notification    email from
//     snapshot_group  path* (value)
//     backup_file     path host ip
//     migration       action mode idle_time retry_time priority
#pragma once

#include "jobdef/JobXmlElement.h"

// Elements.
inline constexpr char16_t kTagJobDef[] = u"job_def";
inline constexpr char16_t kTagSchedule[] = u"schedule";
inline constexpr char16_t kTagSource[] = u"source";
inline constexpr char16_t kTagHost[] = u"host";
inline constexpr char16_t kTagFilesystem[] = u"filesystem";
inline constexpr char16_t kTagNode[] = u"node";
inline constexpr char16_t kTagDestination[] = u"destination";
inline constexpr char16_t kTagPath[] = u"path";
inline constexpr char16_t kTagOpticalDisk[] = u"optical_disk";
inline constexpr char16_t kTagFilter[] = u"filter";
inline constexpr char16_t kTagFtp[] = u"ftp";
inline constexpr char16_t kTagNotification[] = u"notification";
inline constexpr char16_t kTagSnapshotGroup[] = u"snapshot_group";
inline constexpr char16_t kTagBackupFile[] = u"backup_file";
inline constexpr char16_t kTagMigration[] = u"migration";

// Attributes of `job_def`.
inline constexpr char16_t kAttrId[] = u"id";
inline constexpr char16_t kAttrName[] = u"name";
inline constexpr char16_t kAttrDescription[] = u"description";
inline constexpr char16_t kAttrMajorType[] = u"major_type";
inline constexpr char16_t kAttrMinorType[] = u"minor_type";
inline constexpr char16_t kAttrState[] = u"state";
inline constexpr char16_t kAttrSpanSize[] = u"span_size";
inline constexpr char16_t kAttrVerification[] = u"verification";
inline constexpr char16_t kAttrCompression[] = u"compression";
inline constexpr char16_t kAttrTone[] = u"tone";
inline constexpr char16_t kAttrCompare[] = u"compare";
inline constexpr char16_t kAttrOutlook[] = u"outlook";
inline constexpr char16_t kAttrPassword[] = u"password";
inline constexpr char16_t kAttrKeySize[] = u"key_size";
inline constexpr char16_t kAttrDeviceInterface[] = u"device_interface";
inline constexpr char16_t kAttrImageType[] = u"image_type";
inline constexpr char16_t kAttrAvScan[] = u"avscan";
inline constexpr char16_t kAttrOpenFile[] = u"open_file";
inline constexpr char16_t kAttrCoverForge[] = u"cover_forge";
inline constexpr char16_t kAttrPreJobScript[] = u"pre_job_script";
inline constexpr char16_t kAttrPostJobScript[] = u"post_job_script";
inline constexpr char16_t kAttrReplace[] = u"replace";
inline constexpr char16_t kAttrAccumulativeRestore[] = u"accumulative_restore";
// Threads of a file backup or restore; absent or 0: automatic.
inline constexpr char16_t kAttrWorkers[] = u"workers";

// Attributes of `schedule`.
inline constexpr char16_t kAttrCategory[] = u"category";
inline constexpr char16_t kAttrYear[] = u"year";
inline constexpr char16_t kAttrMonth[] = u"month";
inline constexpr char16_t kAttrDay[] = u"day";
inline constexpr char16_t kAttrHour[] = u"hour";
inline constexpr char16_t kAttrMinute[] = u"minute";
inline constexpr char16_t kAttrSecond[] = u"second";
inline constexpr char16_t kAttrEveryHour[] = u"every_hour";
inline constexpr char16_t kAttrEveryMinute[] = u"every_minute";
inline constexpr char16_t kAttrWeekday[] = u"weekday";

// Attributes of `host`, `node`, `destination`, `path` and `backup_file`
// (`name` and `host` as above where they recur).
inline constexpr char16_t kAttrIp[] = u"ip";
inline constexpr char16_t kAttrPath[] = u"path";
inline constexpr char16_t kAttrHdNumber[] = u"hd_number";
inline constexpr char16_t kAttrSharePath[] = u"share_path";
inline constexpr char16_t kAttrHost[] = u"host";
inline constexpr char16_t kAttrMedia[] = u"media";
inline constexpr char16_t kAttrCdMapFile[] = u"cdmapfile";
inline constexpr char16_t kAttrValue[] = u"value";

// Attributes of `optical_disk`, `filter`, `ftp`, `notification`, `migration`.
inline constexpr char16_t kAttrEject[] = u"eject";
inline constexpr char16_t kAttrContainData[] = u"contain_data";
inline constexpr char16_t kAttrMethod[] = u"method";
inline constexpr char16_t kAttrSpeed[] = u"speed";
inline constexpr char16_t kAttrTypes[] = u"types";
inline constexpr char16_t kAttrAction[] = u"action";
inline constexpr char16_t kAttrUser[] = u"user";
inline constexpr char16_t kAttrPort[] = u"port";
inline constexpr char16_t kAttrEmail[] = u"email";
inline constexpr char16_t kAttrFrom[] = u"from";
inline constexpr char16_t kAttrMode[] = u"mode";
inline constexpr char16_t kAttrIdleTime[] = u"idle_time";
inline constexpr char16_t kAttrRetryTime[] = u"retry_time";
inline constexpr char16_t kAttrPriority[] = u"priority";

// Fixed words outside the tables; compared as written unless a reader says otherwise.
inline constexpr char16_t kDeviceInterfaceIde[] = u"ide";
inline constexpr char16_t kDeviceInterfaceScsi[] = u"scsi";
inline constexpr char16_t kImageTypeDrive[] = u"drive";
inline constexpr char16_t kImageTypeEmergency[] = u"emergency";
inline constexpr char16_t kContainDataWordAppend[] = u"append";
inline constexpr char16_t kContainDataWordOverwrite[] = u"overwrite";
inline constexpr char16_t kContainDataWordPrompt[] = u"prompt";
inline constexpr char16_t kMethodPacketWriting[] = u"packet-Writing";
inline constexpr char16_t kMethodTrackAtOnce[] = u"track-at-once";
inline constexpr char16_t kMediaCdrw[] = u"CDRW";
inline constexpr char16_t kMediaDvdrw[] = u"DVDRW";
inline constexpr char16_t kLocalHostIp[] = u"127.0.0.1";

// Table numbers.
enum : LONG {
  kCategoryNow = 1,
  kCategoryOnce = 2,
  kCategoryHourly = 3,
  kCategoryDaily = 4,
  kCategoryWeekly = 5,
  kCategoryMonthly = 6,
  kCategoryContinuous = 7,
};
enum : LONG { kMajorTypeStandard = 1, kMajorTypeContinuous = 2, kMajorTypeImage = 3, kMajorTypeMigrate = 4 };
enum : LONG { kMinorTypeCompletedBackup = 1, kMinorTypeIncrementalBackup = 2, kMinorTypeRestore = 3 };
enum : LONG { kMigrationActionMove = 1, kMigrationActionCopy = 2 };
enum : LONG { kMigrationModeStandard = 1, kMigrationModeLow = 2 };
enum : LONG { kAvScanSkip = 1, kAvScanRepair = 2, kAvScanStop = 3 };
enum : LONG { kKeySize128 = 128, kKeySize192 = 192, kKeySize256 = 256 };

// The word tables, each ended by {nullptr, 0}. Category 7 is written
// "continous"; the major type 2 is "continuous".
extern const JobEnumEntry JobCategory[];
extern const JobEnumEntry JobMajorType[];
extern const JobEnumEntry JobMinorType[];
extern const JobEnumEntry MigrationAction[];
extern const JobEnumEntry MigrationMode[];
extern const JobEnumEntry AvScanAction[];

// A flag: S_OK sets `out` to (value != 0); a missing attribute leaves it.
HRESULT GetAttributeFlag(const CJobXmlElement& element, const char16_t* name, bool& out);
HRESULT SetAttributeFlag(const CJobXmlElement& element, const char16_t* name, bool value);

// The seven weekday flags of a `weekday` mask: bit 0 Sunday ... bit 6
// Saturday; higher bits are ignored.
void WeekdayFlagsFromMask(LONG mask, bool weekdays[7]);
BYTE WeekdayMaskFromFlags(const bool weekdays[7]);

// The `schedule` element as a record. Read into a fresh record: all zeros,
// then each attribute present; `day` gives both the date's day and the
// monthly day.
struct JobScheduleValues {
  LONG category = 0;
  LONG year = 0;
  LONG month = 0;
  LONG day = 0;
  LONG hour = 0;
  LONG minute = 0;
  LONG second = 0;
  LONG everyHour = 0;
  LONG everyMinute = 0;
  bool weekdays[7] = {};
  LONG monthlyDay = 0;
};
JobScheduleValues ReadJobSchedule(const CJobXmlElement& schedule);

// Which attributes a writer puts on `schedule`: restores write only the
// category, date and time; image restores add the interval and weekdays;
// the backup and migration writers add the monthly day, which takes the
// place of `day` for category "monthly".
enum : unsigned {
  kScheduleDateTime = 1,
  kScheduleInterval = 2,
  kScheduleMonthlyDay = 4,
  kScheduleRestore = kScheduleDateTime,
  kScheduleImageRestore = kScheduleDateTime | kScheduleInterval,
  kScheduleBackup = kScheduleDateTime | kScheduleInterval | kScheduleMonthlyDay,
};
// The first failing attribute write, or S_OK; every attribute is tried.
HRESULT WriteJobSchedule(const CJobXmlElement& schedule, const JobScheduleValues& values, unsigned parts);

// `key_size` as the engines read it: 192 and 256 as they are, anything else
// (missing included) a 128-bit key.
LONG ReadEngineKeySize(const CJobXmlElement& root);
// `key_size` as the desktop application reads it: true with the bits for
// 128, 192 or 256; false (not encrypted) for a missing or other value.
bool ReadDesktopKeySize(const CJobXmlElement& root, LONG& bits);
