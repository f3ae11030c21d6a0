#include "vaultdesk/shell/Startup.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vaultdesk {

bool MakeWritable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::chmod(file.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

std::string MissingServicesNotice(const std::vector<std::string>& missing) {
  if (missing.empty()) return {};
  std::string text = "Not running: ";
  for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
  return text + " (jobs wait for them)";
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
  seams.BuildDriveLists();
  if (r.line.import) {
    const bool opened = !r.line.file.empty() && seams.OpenThroughDocument(r.line.file);
    if (!opened) seams.Log("import: " + r.line.file + " could not be opened");
    r.exitCode = opened ? 0 : 1;
    return r;
  }
  if (!r.line.file.empty() && !seams.OpenThroughDocument(r.line.file)) {
    seams.Log(r.line.file + " could not be opened");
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
