// The desktop application's settings: the current user's values under
// "SOFTWARE\Morvane Holdwerks\Qvr Keepline 5" (written with their defaults
// when missing or of another type) and the branding of "Vaultdesk.ini" in
// the program folder; the window placement and "Status" written at exit.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>

namespace vaultdesk {

inline constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Morvane Holdwerks\\Qvr Keepline 5";
inline constexpr UINT kMsgNoSettingsKey = 316;
inline constexpr UINT kMsgNotAdministrator = 264;
inline constexpr UINT kStrAppTitle = 57344;

struct AppSettings {
  // Window placement: 16-bit halves of "WindowPosition", "WindowSize" and
  // "TopWindowSize" (kept and written back unchanged).
  int x = 0, y = 0, width = 0, height = 0, topLow = 0, topHigh = 0;
  CString tempDir;
  DWORD noPowerWarning = 0;
  BYTE ejectMedia = 1;
  // Vaultdesk.ini.
  CString version, softwareTitle, appTitle, aboutTitle;
  int showLogo = 1;
  CString homePage = u"https://www.morvane-holdwerks.example/";
  CString productHomePage = u"https://www.morvane-holdwerks.example/keepline/";
  CString techSupportPage = u"https://www.morvane-holdwerks.example/support/";
  CString downloadPage = u"https://www.morvane-holdwerks.example/download/";
  CString faqPage = u"https://www.morvane-holdwerks.example/faq/";
};

// Reads the settings; false when the key can be neither opened nor created
// (the caller shows message 316 and ends). `programFolder` is the Linux
// folder of the program; `builtVersion` the version the build embedded.
bool LoadSettings(AppSettings& settings, const std::string& programFolder, const CString& builtVersion);

// At exit: the placement (a negative x or y as 0), then "Status" = "0".
// Nothing is written when the key cannot be opened.
void SaveWindowSettings(const AppSettings& settings);
void WriteStatusValue();

// The maker's update program as the user's settings name it (value "Path"
// of the updater's key, at most 260 characters; a drive-letter path is
// mapped); empty when there is none.
std::string UpdateProgramPath();

}  // namespace vaultdesk
