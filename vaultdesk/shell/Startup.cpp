#include "vaultdesk/shell/Startup.h"

#include "jobdef/RegularFileRead.h"
#include "jobdef/document/DeskStrings.h"
#include "platform/core/MessageBoxCodes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vaultdesk {

std::string JobFileArgumentProblem(const std::string& file) {
  struct stat st {};
  // stat, not open: it never waits on a FIFO.
  if (file.empty() || ::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return file + " is " + jobdef::FileKindWords(st.st_mode) +
         ", not a job file; it was not opened (give the path of a job file)";
}

std::string FileArgumentUnreadable(const std::string& file) {
  if (file.empty() || ::access(file.c_str(), R_OK) == 0) return {};
  const int error = errno;
  // Short lines: the message box is as wide as its longest line.
  return file + " cannot be opened: " + std::strerror(error) +
         ".\nNothing was opened. Check the path and that you may read the file,\nor open it from File > Open job.";
}

int HeadlessUiServices::MessageBox(const CString& text, UINT style, UINT) {
  std::string line = platform::ToUtf8(text.str());
  for (char& c : line)
    if (c == '\n') c = ' ';
  if (m_log) m_log(line);
  switch (style & 0x0F) {
    case msgbox::kOk: return kIdOk;
    case msgbox::kYesNo: return kIdNo;
    default: return kIdCancel;
  }
}

bool MakeWritable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::chmod(file.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

CString NotAdministratorText(const CString& group) {
  CString text = LoadDeskString(kMsgNotAdministrator);
  text.Replace(u"%s", group.GetString());
  return text;
}

std::string ServiceUnit(const std::string& name) {
  // The package's units are the registrations' keys: the service names in
  // lower case, the continuous service's by its program's name.
  if (name == kContinuousBusName) return "twinsvc";
  std::string unit = name;
  for (char& c : unit)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return unit;
}

std::string MissingServicesNotice(const std::vector<std::string>& missing) {
  if (missing.empty()) return {};
  std::string text = "Not running: ";
  std::string units;
  for (size_t i = 0; i < missing.size(); ++i) {
    text += (i ? ", " : "") + missing[i];
    units += " " + ServiceUnit(missing[i]);
  }
  // On a line of its own: the frame's notice line is too narrow for both.
  return text + " (jobs wait for them)\nStart with: sudo systemctl start" + units;
}

StartupResult RunStartup(const std::vector<std::string>& argv, const std::string& programFolder,
                         const CString& builtVersion, IStartupSeams& seams) {
  StartupResult r;
  r.exitCode = 1;
  if (!LoadSettings(r.settings, programFolder, builtVersion)) {
    seams.Log("the settings key cannot be opened or created");
    seams.ShowMessageId(kMsgNoSettingsKey);
    return r;
  }
  r.line = ParseCommandLine(argv);
  if (r.line.import && !r.line.file.empty() && !MakeWritable(r.line.file))
    seams.Log("import: " + r.line.file + " keeps its mode (missing or not the user's)");
  if (!seams.IsAdministrator()) {
    seams.ShowMessageId(kMsgNotAdministrator);
    return r;
  }
  if (const std::string problem = JobFileArgumentProblem(r.line.file); !problem.empty()) {
    seams.Log(problem);
    seams.ShowMessage(CString(platform::FromUtf8(problem)));
    return r;
  }
  seams.BuildDriveLists();
  if (r.line.import) {
    const bool opened = !r.line.file.empty() && seams.OpenThroughDocument(r.line.file);
    if (!opened) seams.Log("import: " + r.line.file + " could not be opened");
    r.exitCode = opened ? 0 : 1;
    return r;
  }
  // The file is opened into the frame's own document once the frame is up;
  // one that cannot be read at all is told about here, before any window.
  if (const std::string problem = FileArgumentUnreadable(r.line.file); !problem.empty()) {
    seams.Log(problem);
    seams.ShowMessage(CString(platform::FromUtf8(problem)));
    return r;
  }
  for (const char16_t* service : {kSchedulerService, kBackupService})
    if (!seams.IsServiceRunning(service)) r.missingServices.push_back(platform::ToUtf8(service));
  if (!seams.BusNameHasOwner(kContinuousBusName)) r.missingServices.push_back(kContinuousBusName);
  for (const std::string& name : r.missingServices) seams.Log("service not running: " + name);
  r.notice = MissingServicesNotice(r.missingServices);
  r.probe = seams.ProbeOutsideComponent();
  r.showFrame = true;
  r.exitCode = 0;
  return r;
}

}  // namespace vaultdesk
