/*
 * Builds scheduled job objects from job definition files and fills the job table with them at
 * start-up. Both public loads go through Load, which checks the schedule, creates the object for
 * its category, then adds hosts, destination and words, and hands the object out only when nothing
 * was refused. ScanJobFolder supplies the ids that LoadJobFolder loads one by one and appends
 * under the table's lock. ReadJobFileWords is a lighter path that reads only the name and the type
 * and kind words.
 */
#include "agendasvc/JobDefinitionLoader.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "platform/files/Files.h"

#include <algorithm>
#include <limits>

namespace {

CString Lower(CString text) {
  text.MakeLower();
  return text;
}

// Accepts plain digits only, without sign or blanks. Ten digits at most keep the sum far inside 64
// bits, so the one check against the DWORD limit is enough: "4294967295" passes, "4294967296" is
// refused. `id` is written only on success.
bool ParseDecimalId(const CString& text, DWORD& id) {
  if (text.IsEmpty() || text.GetLength() > 10) return false;
  unsigned long long value = 0;
  for (char16_t c : text.str()) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  if (value > std::numeric_limits<DWORD>::max()) return false;
  id = static_cast<DWORD>(value);
  return true;
}

// The type and kind words of a job's major and minor types; a migration is a
// backup whatever its minor type says.
CString TypeWordOf(LONG major) {
  switch (major) {
    case kMajorTypeStandard: return u"standard";
    case kMajorTypeContinuous: return u"continuous";
    case kMajorTypeImage: return u"image";
    case kMajorTypeMigrate: return u"migrate";
    default: return u"undefined";
  }
}

// "undefined" is an ordinary answer here: Load refuses such a file, while ReadJobFileWords passes
// the word on to its caller.
CString KindWordOf(LONG major, LONG minor) {
  if (major == kMajorTypeMigrate) return u"backup";
  if (minor == kMinorTypeRestore) return u"restore";
  if (minor == kMinorTypeCompletedBackup || minor == kMinorTypeIncrementalBackup) return u"backup";
  return u"undefined";
}

}  // namespace

CString CJobDefinitionLoader::JobFilePath(DWORD jobId) const {
  CString path;
  path.Format(u"%sJobs\\%u.bjf", m_dataFolder.GetString(), static_cast<unsigned>(jobId));
  return path;
}

int CJobDefinitionLoader::LoadJobDefinition(DWORD jobId, std::shared_ptr<CScheduledJob>& job) {
  return Load(jobId, false, job);
}

int CJobDefinitionLoader::LoadRestartJob(DWORD jobId, std::shared_ptr<CScheduledJob>& job) {
  return Load(jobId, true, job);
}

// `out` is emptied first and set only at the very end, so a failure on the way leaves the caller
// with no half-filled job. `restart` changes only how the object is created and one message;
// hosts, destination and state are read the same way for both.
int CJobDefinitionLoader::Load(DWORD fileId, bool restart, std::shared_ptr<CScheduledJob>& out) {
  out.reset();
  const CString path = JobFilePath(fileId);
  CString message;

  CJobDefXml document;
  if (!document.Load(path)) {
    message.Format(restart ? u" serious error !\nload job file %s  fail.\nfile format invalid! or not exist!\n"
                           : u" serious error !\nload job file %s  fail.\nfile format invalid or not exist!\n",
                   path.GetString());
    m_log.WriteBoth(message, 2);
    return -1;
  }
  CJobXmlElement root = document.GetRoot();
  CString name;
  GetAttributeString(root, kAttrName, name);
  LONG id = 0;
  GetAttributeInt(root, kAttrId, id);
  const JobScheduleValues schedule = ReadJobSchedule(document.GetSchedule());

  auto reject = [&](const CString& text, int importance) {
    m_log.WriteBoth(text, importance);
    return -1;
  };
  // Day and month are checked before DaysInMonth is asked, so that it gets a month from 1 to 12.
  if (schedule.day < 1 || schedule.day > 31) {
    message.Format(u"invalid day %d in the schedule of job %d", schedule.day, id);
    return reject(message, 1);
  }
  if (schedule.month < 1 || schedule.month > 12) {
    message.Format(u"invalid month %d in the schedule of job %d", schedule.month, id);
    return reject(message, 1);
  }
  if (schedule.year < 1900) {
    message.Format(u"invalid year %d in the schedule of job %d", schedule.year, id);
    return reject(message, 1);
  }
  // A monthly job's `day` is its day of the month: the 31st is kept for the
  // months that have one, so the start date itself takes the last day of a
  // shorter month. For the other categories a day the month lacks, or a time
  // of day outside the clock, is an impossible date.
  const int monthDays = DaysInMonth(schedule.year, schedule.month);
  const bool monthly = schedule.category == kCategoryMonthly;
  if (!monthly && schedule.day > monthDays) {
    message.Format(u"invalid day %d of month %d in the schedule of job %d", schedule.day, schedule.month, id);
    return reject(message, 1);
  }
  if (schedule.hour < 0 || schedule.hour > 23 || schedule.minute < 0 || schedule.minute > 59 || schedule.second < 0 ||
      schedule.second > 59) {
    message.Format(u"invalid time %d:%d:%d in the schedule of job %d", schedule.hour, schedule.minute,
                   schedule.second, id);
    return reject(message, 1);
  }
  // Example: day 31 in month 4 has monthDays 30. A daily job was refused above; a monthly one
  // starts on the 30th, and SetMonthlyDay below still gets 31.
  const auto start = FromLocalDateTime(schedule.year, schedule.month, std::min(schedule.day, monthDays),
                                       schedule.hour, schedule.minute, schedule.second);
  // Day, month and time have passed their checks by now, so the message blames the year.
  if (!start) {
    message.Format(u"invalid year %d in the schedule of job %d", schedule.year, id);
    return reject(message, 1);
  }
  // The engines open the job by its id, so a file whose id attribute names
  // another job could never run as the job it claims to be.
  if (id <= 0 || static_cast<DWORD>(id) != fileId) {
    message.Format(u"%s===>job id %d differs from the file name! Skip it!", path.GetString(), id);
    return reject(message, 1);
  }

  std::shared_ptr<CScheduledJob> job;
  if (restart) {
    // The file's category must be checked here, because CreateScheduledJob is handed kCategoryNow
    // and would not notice a bad one.
    if (schedule.category < kCategoryNow || schedule.category > kCategoryMonthly) {
      message.Format(u"UNDEFINED  Category! error!  in %s", path.GetString());
      m_log.WriteSchedulerLog(message);
      return -1;
    }
    job = CreateScheduledJob(kCategoryNow, static_cast<DWORD>(id), name, *start, 0);
  } else {
    // The interval is in seconds: 1 hour 30 minutes gives (60 + 30) * 60 = 5400. It is computed in
    // 64 bits so that the range check sees the true value before the cast to LONG. Only an hourly
    // job is refused for its interval.
    const long long interval = (static_cast<long long>(schedule.everyHour) * 60 + schedule.everyMinute) * 60;
    if (schedule.category == kCategoryHourly && (interval <= 0 || interval > std::numeric_limits<LONG>::max())) {
      message.Format(u"invalid interval %d:%d in the schedule of job %d", schedule.everyHour, schedule.everyMinute,
                     id);
      return reject(message, 1);
    }
    job = CreateScheduledJob(schedule.category, static_cast<DWORD>(id), name, *start, static_cast<LONG>(interval));
    // No object back is treated as a category outside the known ones.
    if (!job) {
      message.Format(u"UNDEFINED  Category! error!  in %s", path.GetString());
      m_log.WriteSchedulerLog(message);
      return -1;
    }
    // Weekdays are passed on for daily and weekly jobs alone; for other categories the file's
    // value is dropped.
    if (schedule.category == kCategoryDaily || schedule.category == kCategoryWeekly)
      job->SetWeekdays(schedule.weekdays);
    if (monthly) job->SetMonthlyDay(schedule.day);
  }
  job->SetTimeOfDay(schedule.hour, schedule.minute, schedule.second);

  LONG minor = 0;
  LONG major = 0;
  GetAttributeEnum(JobMinorType, root, kAttrMinorType, minor);
  GetAttributeEnum(JobMajorType, root, kAttrMajorType, major);
  CJobXmlElement destination = document.GetDestination();
  CString destinationIp;
  CString destinationHost;
  GetAttributeString(destination, kAttrIp, destinationIp);
  GetAttributeString(destination, kAttrHost, destinationHost);
  // An empty address is only a warning; the load goes on.
  if (destinationIp.IsEmpty()) m_log.WriteSchedulerLog(u"warning! " + path + u"===>destination ip is empty!");

  CJobXmlElement source = document.GetSource();
  CJobXmlNodeList hosts = source.GetHostList();
  const LONG hostCount = hosts.GetCount();
  // A file without source hosts is not refused: the local machine stands in, and the loop below
  // does not run. The host list is therefore filled before lastHostName is taken from it.
  if (hostCount <= 0) {
    message.Format(u"error ! Source Node is empty in %s, set to local host:%s", path.GetString(),
                   m_identity.name.GetString());
    m_log.WriteSchedulerLog(message);
    job->AddSourceHost(SourceHost{m_identity.name, CString(kLocalHostIp)});
  }
  for (LONG i = 0; i < hostCount; ++i) {
    CJobXmlElement hostElement = hosts.GetItem(i);
    SourceHost host;
    GetAttributeString(hostElement, kAttrName, host.name);
    host.name.MakeLower();
    GetAttributeString(hostElement, kAttrIp, host.address);
    job->AddSourceHost(host);
    CJobXmlNodeList nodes = hostElement.GetFilesystem().GetNodeList();
    const LONG nodeCount = nodes.GetCount();
    for (LONG n = 0; n < nodeCount; ++n) {
      CJobXmlElement node = nodes.GetItem(n);
      const LONG disk = node.GetHdNumber();
      // -1 stands for no disk number, so disk 0 is a real entry. A node with both a disk number
      // and a path gives two entries, the disk first.
      if (disk != -1) {
        CString value;
        value.Format(u"%d", disk);
        job->AddSourceNode(SourceNodeEntry{host, u"hd_number", value});
      }
      CString nodePath;
      GetAttributeString(node, kAttrPath, nodePath);
      if (!nodePath.IsEmpty()) job->AddSourceNode(SourceNodeEntry{host, u"path", nodePath});
    }
  }

  CString media;
  GetAttributeString(destination, kAttrMedia, media);
  media.MakeLower();
  if (media == u"dvdrw" || media == u"cdrw") job->SetMediaKind(u"optical_disk");

  // With several source hosts the last one in the file gives the name: hosts "a" and "b" give "b".
  const CString lastHostName = job->GetSourceHosts().empty() ? m_identity.name : job->GetSourceHosts().back().name;
  job->SetKindWord(KindWordOf(major, minor));
  job->SetTypeWord(TypeWordOf(major));
  // The test is on the minor type, not the kind word. A migration has the kind word "backup", yet
  // one whose minor type is restore still gets its destination filled in here.
  if (minor == kMinorTypeRestore) {
    job->SetDestinationAddress(destinationIp);
    CJobDestination target;
    target.address = destinationIp;
    target.host = Lower(destinationHost);
    CJobXmlNodeList paths = destination.GetPathList();
    const LONG pathCount = paths.GetCount();
    for (LONG i = 0; i < pathCount; ++i) {
      CJobXmlElement pathElement = paths.GetItem(i);
      CString value;
      GetAttributeString(pathElement, kAttrValue, value);
      if (!value.IsEmpty()) target.paths.push_back(value);
      const LONG disk = pathElement.GetHdNumber();
      // The job holds one disk number, so when several path elements carry one, the last wins,
      // while the paths add up.
      if (disk != -1) target.diskNumber = disk;
    }
    job->SetDestination(target);
  } else if (minor == kMinorTypeCompletedBackup || minor == kMinorTypeIncrementalBackup) {
    job->SetSourceHostName(lastHostName);
  }

  switch (major) {
    case kMajorTypeMigrate: {
      // Set again for a migration because its minor type need not be one of the two backup types
      // that set it above.
      job->SetSourceHostName(lastHostName);
      CJobXmlElement migration = document.GetMigration();
      LONG mode = 0;
      GetAttributeEnum(MigrationMode, migration, kAttrMode, mode);
      if (mode == kMigrationModeStandard) {
        job->SetModeWord(u"standard");
      } else if (mode == kMigrationModeLow) {
        job->SetModeWord(u"low");
        LONG idle = 0;
        LONG retry = 0;
        GetAttributeInt(migration, kAttrIdleTime, idle);
        GetAttributeInt(migration, kAttrRetryTime, retry);
        job->SetIdleTime(idle);
        // A retry time of zero or less becomes 1, so the job does not carry a zero or negative
        // wait.
        job->SetRetryTime(retry > 0 ? retry : 1);
      } else {
        job->SetModeWord(u"undefined_mode_type");
      }
      LONG priority = 0;
      GetAttributeInt(migration, kAttrPriority, priority);
      job->SetThreadPriority(priority == 0 ? -2 : priority == 1 ? -1 : 0);
      break;
    }
    default: break;
  }

  // The two words are checked only after the object is filled. A refused job exists just in the
  // local pointer and goes away on return. The type is tested first, so a file with both words
  // undefined is logged for its major type.
  if (job->GetTypeWord() == u"undefined") {
    m_log.WriteSchedulerLog(path + u"===>UNDEFINED MajorType error! Skip it!");
    return -1;
  }
  if (job->GetKindWord() == u"undefined") {
    m_log.WriteSchedulerLog(path + u"===>UNDEFINED MinorType error! Skip it!");
    return -1;
  }

  LONG state = 0;
  GetAttributeInt(root, kAttrState, state);
  // Any state other than 0 counts as enabled. The enabled mark and the flag are set from the same
  // value and must agree.
  job->SetEnabled(state != 0 ? 1 : 0);
  job->SetFlag(state != 0 ? kJobFlagActive : kJobFlagDisabled);
  out = std::move(job);
  return 0;
}

// No schedule, id or host check is made, so a file that Load refuses can still give its words.
// True means only that the document loaded; type and kind may be "undefined".
bool CJobDefinitionLoader::ReadJobFileWords(DWORD jobId, JobFileWords& words) {
  CJobDefXml document;
  if (!document.Load(JobFilePath(jobId))) return false;
  CJobXmlElement root = document.GetRoot();
  LONG major = 0;
  LONG minor = 0;
  GetAttributeString(root, kAttrName, words.name);
  GetAttributeEnum(JobMinorType, root, kAttrMinorType, minor);
  GetAttributeEnum(JobMajorType, root, kAttrMajorType, major);
  words.type = TypeWordOf(major);
  words.kind = KindWordOf(major, minor);
  return true;
}

// Looks at names only and opens no file, so an id listed here may still be refused by Load. A
// folder that cannot be listed, or has no match, gives an empty list.
std::vector<DWORD> CJobDefinitionLoader::ScanJobFolder() {
  std::vector<DWORD> ids;
  const CString folder = JobsFolder();
  WIN32_FIND_DATAW data{};
  platform::FindHandle find = platform::FindFirstFileW(folder + u"*.bjf", &data);
  if (!find) return ids;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const CString file(data.cFileName);
    // The stem ends at the last dot: "5.old.bjf" gives "5.old", which ParseDecimalId refuses, so
    // the file is skipped.
    const int dot = file.ReverseFind(u'.');
    if (dot < 0) continue;
    const CString stem = file.Left(dot);
    DWORD id = 0;
    if (!ParseDecimalId(stem, id)) continue;
    ids.push_back(id);
    CString message;
    message.Format(u"the job bjf file %s%s%s was readed", folder.GetString(), stem.GetString(), u".bjf");
    m_log.WriteSchedulerLog(message);
  } while (platform::FindNextFileW(find, &data));
  return ids;
}

size_t LoadJobFolder(CJobScheduler& table, CJobDefinitionLoader& loader, const std::vector<JobLogRecord>& records,
                     ScheduleTime now) {
  size_t added = 0;
  for (DWORD id : loader.ScanJobFolder()) {
    std::shared_ptr<CScheduledJob> job;
    // The file is read before the lock is taken, so slow disk work does not hold up other users of
    // the table. A file that fails is skipped and the rest still load.
    if (loader.LoadJobDefinition(id, job) != 0) continue;
    auto lock = table.Lock();
    // The lock lives for one round of the loop; leaving by `continue` releases it too.
    if (table.Find(job->GetJobId())) continue;
    table.Append(job);
    ++added;
    // The status is set after Append but under the same lock, so a thread that takes the lock sees
    // the job with its final status. A record found here outranks the start time: a once job with
    // a past start keeps its recorded status.
    auto record = std::find_if(records.begin(), records.end(),
                               [&](const JobLogRecord& r) { return r.jobId == static_cast<LONG>(job->GetJobId()); });
    if (record != records.end())
      job->SetStatus(record->status);
    else if ((job->GetCategory() == kCategoryNow || job->GetCategory() == kCategoryOnce) && job->GetStartTime() <= now)
      job->SetStatus(kJobStatusDoneAtStartup);
  }
  return added;
}
