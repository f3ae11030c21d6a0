// The schedule files of the older versions ("SCHDLR.DAT": one fixed-size
// record per job, with the old job file's path and its schedule), found
// through each version's machine key or the user's home, and the upgrade
// of all their jobs. A schedule file is removed only when every job it
// names was converted or is gone already.
#include "jobconv/JobConverter.h"

#include "platform/registry/Registry.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// Turns old schedule files into calls of the job readers and the converter. RunUpgradeAll takes
// the versions in turn, resolves each one's file and passes existing files to ProcessScheduleFile.
// That cuts the content into records, copies each schedule into m_job, lets a reader add the
// settings from the job file, and has ConvertAndSave write the new job. The member
// m_olderProductJob selects the reader, so it must agree with the record size passed in.
constexpr size_t kRecordBytes = 2172;
// The fields lie at the same offsets in both record forms; the four extra bytes only widen the
// step to the next record.
constexpr size_t kFwRecordBytes = 2176;
constexpr size_t kPathOffset = 532;
// Far more records than any old scheduler kept; a larger file is not read.
constexpr size_t kMaxScheduleBytes = size_t{16} << 20;
constexpr char16_t kOlderProductKey[] = u"SoftWare\\Morvane Holdwerks\\Qvr Ferrowell 4";

// Reads four bytes, lowest first: 2C 01 00 00 gives 300. Going byte by byte means the record needs
// no alignment. The caller must keep offset + 4 within the record; the highest offset used, 2168,
// ends exactly at 2172.
LONG Field(const unsigned char* record, size_t offset) {
  return static_cast<LONG>(static_cast<DWORD>(record[offset]) | static_cast<DWORD>(record[offset + 1]) << 8 |
                           static_cast<DWORD>(record[offset + 2]) << 16 | static_cast<DWORD>(record[offset + 3]) << 24);
}

const char16_t* VersionKey(JobConverter::Version version) {
  switch (version) {
    case JobConverter::Version::V20: return u"SoftWare\\Morvane Holdwerks\\Qvr Keepline";
    case JobConverter::Version::V30: return u"SoftWare\\Morvane Holdwerks\\Qvr Keepline 3";
    case JobConverter::Version::V40: return u"SoftWare\\Morvane Holdwerks\\Qvr Keepline 4";
    case JobConverter::Version::V45: return u"SoftWare\\Morvane Holdwerks\\Qvr Scheduler";
    // No key: the null pointer makes GetScheduleFilePath use the user's home folder.
    case JobConverter::Version::V47: return nullptr;
  }
  return nullptr;
}

// False for an empty path too, so a version without a folder is simply logged as having no
// schedule file. Links are followed.
bool IsRegularFile(const std::string& path) {
  const std::string linux = jobconv::LinuxPathOf(path);
  struct stat st {};
  return !linux.empty() && ::stat(linux.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace jobconv {

// Read access is enough: a user without administrative rights finds the
// older versions too.
std::string ReadRegistryDirectory(const CString& keyPath) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine, keyPath, key) != ERROR_SUCCESS) return std::string();
  CString value;
  if (key.QueryString(u"Directory", value) != ERROR_SUCCESS) return std::string();
  std::string text = Ansi(value);
  // The limit counts bytes of the code page, so it is applied after the conversion from UTF-16.
  if (text.size() > 259) text.resize(259);
  return text;
}

}  // namespace jobconv

std::string JobConverter::GetScheduleFilePath(Version version) {
  std::string folder;
  if (const char16_t* key = VersionKey(version)) {
    folder = jobconv::ReadRegistryDirectory(key);
  } else if (!jobconv::GetUserProfileFolder(folder)) {
    folder.clear();
  }
  // A version without a folder has no schedule file: never one in the
  // root of some drive.
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/') && folder.size() > 1) folder.pop_back();
  if (folder.empty() || folder == "\\" || folder == "/") return std::string();
  // The folder's first character decides the separator: "/home/u/" gives "/home/u/SCHDLR.DAT", and
  // "C:\Qvr\" gives "C:\Qvr\SCHDLR.DAT".
  return folder + (folder[0] == '/' ? "/" : "\\") + "SCHDLR.DAT";
}

void JobConverter::ProcessScheduleFile(const std::string& path, bool fwRecords) {
  std::string bytes;
  // Kept apart from m_lastRead, which the readers overwrite for each job; the deletion at the end
  // needs the identity of the schedule file itself.
  ReadFileIdentity scheduleIdentity;
  if (!jobconv::ReadRegularFile(path, kMaxScheduleBytes, bytes, scheduleIdentity)) {
    WriteLog("Unable to open the schedule file: '" + path + "'", true);
    return;
  }

  const size_t recordSize = fwRecords ? kFwRecordBytes : kRecordBytes;
  // An incomplete record at the end is ignored: 5000 bytes hold two records of 2172, and the last
  // 656 bytes are not looked at.
  const size_t count = bytes.size() / recordSize;
  bool anyFailed = false;
  for (size_t r = 0; r < count; ++r) {
    const auto* record = reinterpret_cast<const unsigned char*>(bytes.data() + r * recordSize);
    // The path ends at its first zero byte, at the latest at the record's end.
    const char* text = reinterpret_cast<const char*>(record + kPathOffset);
    const std::string jobPath = jobconv::Trimmed(std::string(text, ::strnlen(text, kRecordBytes - kPathOffset)));
    // A job file that is gone is no failure, so it does not keep the schedule file from being
    // removed.
    if (jobPath.empty() || !IsRegularFile(jobPath)) continue;
    // Has to come before the schedule is filled in and the archive is read, since the readers set
    // only the fields their format stores. The reset itself leaves the schedule alone, so the
    // start and repeat times are written anew for each record.
    ResetLegacyJob();
    m_job.startYear = Field(record, 2092);
    m_job.startMonth = Field(record, 2096);
    m_job.startDay = Field(record, 2100);
    m_job.startWeekday = Field(record, 2104);
    m_job.startHour = Field(record, 2108);
    m_job.startMinute = Field(record, 2112);
    m_job.startSecond = 0;
    m_job.repeatYear = Field(record, 2148);
    m_job.repeatMonth = Field(record, 2152);
    m_job.repeatDay = Field(record, 2156);
    m_job.repeatHour = Field(record, 2160);
    m_job.repeatMinute = Field(record, 2164);
    m_job.repeatSecond = Field(record, 2168);
    // The old schedule type becomes the new category: 0, 1, 2 and 3 map to 2, 4, 5 and 6.
    switch (Field(record, 0)) {
      case 0: m_job.scheduleCategory = 2; break;
      case 1:
        m_job.scheduleCategory = 4;
        // Seven consecutive values, from offset 2120 up to 2144, directly before the repeat
        // fields.
        for (int i = 0; i < 7; ++i) m_job.dayFlags[i] = Field(record, 2120 + 4 * static_cast<size_t>(i));
        break;
      case 2:
        m_job.scheduleCategory = 5;
        for (LONG& flag : m_job.dayFlags) flag = 0;
        // This type names a single weekday, counted from 1, so weekday 3 sets dayFlags[2]. A value
        // outside 1 to 7 sets no flag, and the check keeps the index inside the array.
        if (m_job.startWeekday >= 1 && m_job.startWeekday <= 7) m_job.dayFlags[m_job.startWeekday - 1] = 1;
        break;
      case 3: m_job.scheduleCategory = 6; break;
      default: break;
    }
    // The reader follows the member, not fwRecords, which affects only the record size. Both
    // readers leave the schedule fields set above untouched.
    const bool read = m_olderProductJob != 0 ? ReadFwJobArchive(jobPath) : ReadLegacyJobArchive(jobPath);
    if (!read) {
      WriteLog("Read old Job file: " + jobPath + " failed.", true);
      Fail("the old job file '" + jobPath + "' of '" + path + "' cannot be read or is damaged");
      anyFailed = true;
      continue;
    }
    std::string newName;
    // As with a failed read, the job is counted and the loop goes on, so one bad job does not stop
    // the others. The old file is left in place.
    if (!ConvertAndSave(newName)) {
      WriteLog("Can not trasform the old job file: " + jobPath, true);
      Fail("the old job file '" + jobPath + "' was not converted; it stays");
      anyFailed = true;
      continue;
    }
    WriteLog("Trasformed the old job file: " + jobPath + " to the new job file: " + newName, true);
    // Comes only after the new job was made. At this point m_lastRead still describes the job file
    // just read, so a different file now found under that path is not deleted.
    DeleteConvertedFile(jobPath, m_lastRead);
  }
  // The schedules of jobs not converted stay for another run.
  if (anyFailed) {
    WriteLog("The schedule file '" + path + "' is kept: not all of its jobs were converted.", true);
    return;
  }
  DeleteConvertedFile(path, scheduleIdentity);
}

void JobConverter::RunUpgradeAll() {
  WriteLog("\r\nStart upgrading the job files in the old version...\r\n" + std::string(74, '='), false);
  struct Named {
    Version version;
    const char* label;
  };
  for (const Named& v : {Named{Version::V20, "2.0"}, Named{Version::V30, "3.0"}, Named{Version::V40, "4.0"}}) {
    const std::string path = GetScheduleFilePath(v.version);
    if (!IsRegularFile(path))
      WriteLog(std::string("The schedule file of the version ") + v.label + ": '" + path + "' doesn't exist.", true);
    else
      ProcessScheduleFile(path, false);
  }
  platform::RegistryKey key;
  // Only the key's existence matters. It switches the label, the record size and the reader
  // together for the next file, which is looked up under the same key in both cases.
  m_olderProductJob =
      platform::RegistryKey::Open(platform::Hive::LocalMachine, kOlderProductKey, key) == ERROR_SUCCESS ? 1 : 0;
  const std::string scheduler = GetScheduleFilePath(Version::V45);
  const char* label = m_olderProductJob ? "FW" : "4.5";
  if (!IsRegularFile(scheduler))
    WriteLog(std::string("The schedule file of the version ") + label + ": '" + scheduler + "' doesn't exist.", true);
  else
    ProcessScheduleFile(scheduler, m_olderProductJob != 0);
  // The file in the home folder has plain records and version 30 or 40 archives; left at 1, the
  // member would send its jobs to the FW reader.
  m_olderProductJob = 0;
  const std::string home = GetScheduleFilePath(Version::V47);
  if (!IsRegularFile(home))
    WriteLog("The schedule file of the version 4.7: '" + home + "' doesn't exist.", true);
  else
    ProcessScheduleFile(home, false);
}
