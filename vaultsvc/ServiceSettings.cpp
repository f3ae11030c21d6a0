#include "vaultsvc/ServiceSettings.h"

#include "platform/files/FileSystem.h"
#include "platform/ini/Profile.h"
#include "vaultsvc/PeerRule.h"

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

BOOL WriteServiceSetting(const std::string& iniPath, const char16_t* key, const char16_t* value) {
  return platform::WritePrivateProfileStringW(kVaultsvcSection, key, value, iniPath);
}
