/*
 * Loads the settings from two places: per-user registry values, which are written back with a
 * default when absent or unfit, and an ini file in the program folder, which is only read.
 * LoadSettings creates the registry key; the functions that write later only open it and return
 * quietly if that fails. The updater's path comes from a separate key.
 */
#include "vaultdesk/shell/AppSettings.h"

#include "jobdef/document/DeskStrings.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"

#include <cstdlib>

namespace vaultdesk {

namespace {

using platform::RegistryKey;
using platform::RegistryValue;

// Stores two signed 16-bit numbers in one DWORD, and Low and High restore their signs: Pack(-8,
// 300) gives 0x012CFFF8, which reads back as -8 and 300. Anything outside -32768 to 32767 loses
// its upper bits.
DWORD Pack(int low, int high) {
  return (static_cast<DWORD>(high & 0xFFFF) << 16) | static_cast<DWORD>(low & 0xFFFF);
}
int Low(DWORD v) { return static_cast<short>(v & 0xFFFF); }
int High(DWORD v) { return static_cast<short>(v >> 16); }

DWORD DwordOrDefault(RegistryKey& key, const char16_t* name) {
  DWORD value = 0;
  if (key.QueryDword(name, value) == 0) return value;
  key.SetDword(name, 0);
  return 0;
}

// A stored value counts only if it is binary and exactly as long as the fallback, so callers may
// index the result up to the fallback's length.
std::vector<BYTE> BinaryOrDefault(RegistryKey& key, const char16_t* name, std::vector<BYTE> fallback) {
  RegistryValue value;
  if (key.QueryValue(name, value) == 0 && value.type == platform::REG_BINARY && value.bytes.size() == fallback.size())
    return value.bytes;
  key.SetBinary(name, fallback);
  return fallback;
}

// A relative or empty TMPDIR is passed over for /tmp. A folder without a Windows form is returned
// as its Linux path.
CString DefaultTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string linux = tmp && *tmp == '/' ? tmp : "/tmp";
  const std::optional<CString> windows = platform::ToWindowsPath(linux);
  return windows ? *windows : CString(linux.c_str());
}

// An entry that is present but empty counts as absent.
CString IniText(const char16_t* section, const char16_t* key, const CString& fallback, const std::string& ini) {
  const CString text = platform::ReadProfileString(section, key, u"", ini);
  return text.IsEmpty() ? fallback : text;
}

}  // namespace

bool LoadSettings(AppSettings& s, const std::string& programFolder, const CString& builtVersion) {
  RegistryKey key;
  if (RegistryKey::Create(platform::Hive::CurrentUser, kSettingsKey, key) != 0) return false;
  // Also proves that the key can be written; if not, loading stops before any setting is filled
  // in.
  if (key.SetString(u"SKU", u"1") != 0) return false;
  const DWORD position = DwordOrDefault(key, u"WindowPosition");
  const DWORD size = DwordOrDefault(key, u"WindowSize");
  const DWORD top = DwordOrDefault(key, u"TopWindowSize");
  s.x = Low(position);
  s.y = High(position);
  s.width = Low(size);
  s.height = High(size);
  s.topLow = Low(top);
  s.topHigh = High(top);
  CString temp;
  if (key.QueryString(u"TempDir", temp) != 0 || temp.GetLength() > 260) {
    temp = DefaultTempFolder();
    key.SetString(u"TempDir", temp);
  }
  s.tempDir = temp;
  // The four bytes are joined lowest first, so {1, 0, 0, 0} becomes 1.
  const std::vector<BYTE> warning = BinaryOrDefault(key, u"DoNotDspPowerMgtWarning", {0, 0, 0, 0});
  s.noPowerWarning = static_cast<DWORD>(warning[0]) | static_cast<DWORD>(warning[1]) << 8 |
                     static_cast<DWORD>(warning[2]) << 16 | static_cast<DWORD>(warning[3]) << 24;
  s.ejectMedia = BinaryOrDefault(key, u"EjectMedia", {1})[0];

  const std::string ini = programFolder + "/Vaultdesk.ini";
  s.version = IniText(u"SOFTWARE", u"Version", builtVersion, ini);
  s.softwareTitle = IniText(u"SOFTWARE", u"SoftwareTitle", CString(), ini);
  s.appTitle = IniText(u"APP", u"AppTitle", LoadDeskString(kStrAppTitle), ini);
  s.aboutTitle = IniText(u"App", u"AboutTitle", CString(), ini);
  // Read as text first, because an empty entry has to mean 1, just like an absent one.
  const CString logo = platform::ReadProfileString(u"App", u"ShowLogo", u"", ini);
  s.showLogo = logo.IsEmpty() ? 1 : static_cast<int>(platform::GetPrivateProfileIntW(u"App", u"ShowLogo", 1, ini));
  s.homePage = IniText(u"URL", u"Homepage", s.homePage, ini);
  s.productHomePage = IniText(u"URL", u"KPLHomePage", s.productHomePage, ini);
  s.techSupportPage = IniText(u"URL", u"TechSupportPage", s.techSupportPage, ini);
  s.downloadPage = IniText(u"URL", u"DownloadPage", s.downloadPage, ini);
  s.faqPage = IniText(u"URL", u"FAQPage", s.faqPage, ini);
  return true;
}

void SaveWindowSettings(const AppSettings& s) {
  RegistryKey key;
  if (RegistryKey::Open(platform::Hive::CurrentUser, kSettingsKey, key) != 0) return;
  key.SetDword(u"WindowPosition", Pack(s.x < 0 ? 0 : s.x, s.y < 0 ? 0 : s.y));
  key.SetDword(u"WindowSize", Pack(s.width, s.height));
  key.SetDword(u"TopWindowSize", Pack(s.topLow, s.topHigh));
}

void WriteStatusValue() {
  RegistryKey key;
  if (RegistryKey::Open(platform::Hive::CurrentUser, kSettingsKey, key) != 0) return;
  key.SetString(u"Status", u"0");
}

std::string UpdateProgramPath() {
  RegistryKey key;
  if (RegistryKey::Open(platform::Hive::CurrentUser, u"SOFTWARE\\Morvane Holdwerks\\Qvr Freshpatch", key) != 0) return {};
  CString path;
  if (key.QueryString(u"Path", path) != 0 || path.IsEmpty() || path.GetLength() > 260) return {};
  // A drive-letter path must map to a Linux path; any other must already be absolute, so
  // "update.exe" gives an empty result.
  if (path.GetLength() >= 2 && path[1] == u':') {
    const std::optional<std::string> mapped = platform::ToLinuxPath(path.str());
    return mapped ? *mapped : std::string();
  }
  const std::string linux = platform::ToUtf8(path.str());
  return linux[0] == '/' ? linux : std::string();
}

}  // namespace vaultdesk
