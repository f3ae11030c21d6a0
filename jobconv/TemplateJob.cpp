// The customer template job: a daily file backup at 16:00 of a fixed list
// of folders and files into the template folder on C:. The two path lists
// and the choice between them are configuration ("<config>/jobconv.ini").
#include "jobconv/JobConverter.h"

#include "platform/files/Env.h"
#include "platform/files/FileSystem.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Prepares a daily template job and saves it through ConvertAndSave. CreateTemplateJob reads the
// configured path list twice: first as a check, before anything on disk changes, and again after
// ResetLegacyJob to fill the source host. Between the two it makes the template folder and moves
// the older desktop folder's files there, so the folder has to exist first. Results reach the log
// through WriteLog and Fail rather than the return value.
constexpr char kTemplateFolder[] = "C:\\Brightvale Backup Template";

std::string ConfigPath(const JobConverterOptions& options) {
  return options.templateConfig.empty() ? platform::ConfigFolder() + "/jobconv.ini" : options.templateConfig;
}

bool IsFolder(const std::string& linux) {
  struct stat st {};
  return !linux.empty() && ::stat(linux.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace jobconv {

// The paths of the configured list, "%s" replaced by the user's name.
std::vector<std::string> BuildTemplateSourceList(const std::string& configFile, const std::string& userName) {
  const CString system = platform::ReadProfileString(u"template", u"system", u"", configFile);
  // Any value but "vista", compared without regard to case, selects "earlier"; so does a missing
  // one, read as the empty default.
  const char16_t* section = system.CompareNoCase(u"vista") == 0 ? u"vista" : u"earlier";
  std::vector<std::string> paths;
  for (int i = 1;; ++i) {
    const std::u16string key = platform::FromUtf8(std::to_string(i));
    // The default "\x01" marks a missing key and ends the list, so the numbering must have no
    // gaps: with keys 1, 2 and 4 the loop stops at 3.
    const CString value = platform::ReadProfileString(section, key.c_str(), u"\x01", configFile);
    if (value == u"\x01") break;
    std::string path = Ansi(value);
    // The search goes on behind the inserted name, so a name that itself holds "%s" cannot keep
    // the loop running.
    for (size_t at = 0; (at = path.find("%s", at)) != std::string::npos; at += userName.size())
      path.replace(at, 2, userName);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace jobconv

namespace {

void MigrateDesktopBackupFolder(JobConverter& converter, const std::string& templateFolderLinux) {
  std::string home;
  if (!jobconv::GetUserProfileFolder(home)) return;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  const std::string desktop = home + "/Desktop/Brightvale Backup";
  if (!IsFolder(desktop)) return;
  platform::Env& env = platform::CurrentEnv();
  const CString jobs = jobconv::DataSubfolder(u"Jobs");
  const std::optional<std::string> jobsLinux = jobs.IsEmpty() ? std::nullopt : platform::ToLinuxPath(jobs.str());
  std::vector<std::string> names;
  if (jobsLinux && env.ReadDir(*jobsLinux, &names) == 0) {
    for (const std::string& name : names) {
      if (!platform::MatchPattern(u"*.bjf", platform::FileNameFromBytes(name))) continue;
      const std::string file = *jobsLinux + "/" + name;
      const std::string jobName = jobconv::ReadJobName(file);
      // ReadJobName answers an empty text for a file that does not load or is not a standard job,
      // so an image job of this name stays. The break after the deletion limits it to one job per
      // call.
      if (jobconv::Wide(jobName).CompareNoCase(u"TemplateJob") != 0) continue;
      platform::DeleteFileLinux(file);
      break;
    }
  }
  names.clear();
  if (env.ReadDir(desktop, &names) != 0) return;
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    const std::string from = desktop + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is moved as a link. Real sub-folders
    // stay, and then the rmdir below fails and leaves the desktop folder.
    if (::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    platform::MoveFileLinux(from, templateFolderLinux + "/" + name, MOVEFILE_COPY_ALLOWED);
  }
  ::rmdir(desktop.c_str());
}

}  // namespace

int JobConverter::CreateTemplateJob() {
  // Without its configuration the job would back up nothing every day.
  const std::string config = ConfigPath(m_options);
  const bool readable = ::access(config.c_str(), R_OK) == 0;
  if (!readable || jobconv::BuildTemplateSourceList(config, jobconv::GetCurrentUserName()).empty()) {
    // If access failed, the || above skipped the list, so errno still holds its reason.
    const std::string why = readable ? "lists no source paths" : "cannot be read: " + std::string(std::strerror(errno));
    WriteLog("The template configuration '" + config + "' " + why + ": no template job made.", true);
    Fail("the template configuration '" + config + "' " + why + "; no template job made");
    return 1;
  }
  // The template folder first, so that the older desktop folder's files
  // have a place to go.
  const CString folder = jobconv::Wide(kTemplateFolder);
  platform::CreateDirectoryTree(folder.GetString());
  const std::optional<std::string> folderLinux = platform::ToLinuxPath(folder.str());
  MigrateDesktopBackupFolder(*this, folderLinux ? *folderLinux : std::string());
  // Clears the previous job and selection, so it must come before the fields below are filled.
  ResetLegacyJob();

  std::tm local{};
  const bool known = jobconv::LocalNow(local);
  m_job.scheduleCategory = 4;
  // tm counts years from 1900 and months from 0: 131 and 4 become 2031 and 5. Without a known time
  // the date is all zeros.
  m_job.startYear = m_job.repeatYear = known ? local.tm_year + 1900 : 0;
  m_job.startMonth = m_job.repeatMonth = known ? local.tm_mon + 1 : 0;
  m_job.startDay = m_job.repeatDay = known ? local.tm_mday : 0;
  m_job.startHour = m_job.repeatHour = 16;
  m_job.startMinute = m_job.repeatMinute = 0;
  m_job.startSecond = m_job.repeatSecond = 0;
  for (LONG& flag : m_job.dayFlags) flag = 1;
  m_job.compareFlag = 0;

  for (const std::string& path :
       jobconv::BuildTemplateSourceList(ConfigPath(m_options), jobconv::GetCurrentUserName()))
    m_sourceHost->AddSelected(std::make_unique<CFileSystemNode>(jobconv::Wide(jobconv::Trimmed(path))));
  m_job.destinationPath = std::string(kTemplateFolder) + "\\TemplateJob.QBS";
  std::string newName;
  if (ConvertAndSave(newName)) WriteLog("Success to create the template job file: " + newName, true);
  else Fail("the template job was not made");
  return 1;
}
