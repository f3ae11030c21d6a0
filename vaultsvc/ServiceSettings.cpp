#include "vaultsvc/ServiceSettings.h"

#include "platform/files/FileSystem.h"
#include "platform/ini/Profile.h"
#include "vaultsvc/PeerRule.h"

#include <filesystem>

std::string ProgramFolder() {
  std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash == 0 ? 1 : slash);
}

std::string ServiceIniPath() { return ProgramFolder() + "/Vaultsvc.ini"; }

CServiceSettings CServiceSettings::Read(const std::string& iniPath) {
  CServiceSettings settings;
  settings.port = platform::GetPrivateProfileIntW(kVaultsvcSection, u"port", kDefaultCommandPort, iniPath);
  settings.logSize = platform::GetPrivateProfileIntW(kVaultsvcSection, u"LogSize", 1048576, iniPath);
  settings.peers.remoteAgents =
      ParseAddressList(platform::ReadProfileString(kVaultsvcSection, u"RemoteAgents", u"", iniPath).str());
  settings.peers.jobPeers = ParseAddressList(platform::ReadProfileString(kVaultsvcSection, u"JobPeers", u"", iniPath).str());
  settings.operatorGroup = platform::ReadProfileString(kVaultsvcSection, u"OperatorGroup", u"", iniPath);
  settings.operatorGroup.Trim();
  const UINT joinWait = platform::GetPrivateProfileIntW(kVaultsvcSection, u"RemoteJoinWaitSeconds", 300, iniPath);
  if (joinWait > 0) settings.remoteJoinWaitSeconds = joinWait;
  return settings;
}

std::string SettingsFileBehind(const std::string& iniPath) {
  namespace fs = std::filesystem;
  fs::path path(iniPath);
  // A few links at most: the package's one, and one an administrator added.
  for (int hops = 0; hops < 8; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path.lexically_normal().string();
}

BOOL WriteServiceSetting(const std::string& iniPath, const char16_t* key, const char16_t* value) {
  // The file is replaced by a rename: through a link (the package links the
  // name beside the program to /etc/keepline), so that the link stays and
  // the setting lands where it is read and kept.
  return platform::WritePrivateProfileStringW(kVaultsvcSection, key, value, SettingsFileBehind(iniPath));
}
