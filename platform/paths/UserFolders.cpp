/*
 * Turns folder numbers and profile items into Linux paths by building each answer on a few
 * environment lookups. `SpecialFolderPath` and `ProfileFolderPath` pick the case, the XDG
 * functions supply the base folders, and `MozillaDefaultProfile` reads a `profiles.ini` below the
 * home folder. An empty string means "not known" at each level, so callers test for it before
 * appending a subfolder; otherwise a missing base would yield a path at the file system root.
 */
#include "platform/paths/UserFolders.h"

#include "platform/core/String.h"
#include "platform/ini/IniFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace platform {

namespace {

// A lone "/" survives, so "/home/ann//" becomes "/home/ann" while "//" becomes "/". Code that
// appends "/..." to a result therefore has to treat "/" separately.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An environment variable that holds an absolute path, else empty (the
// base directory rules ignore relative values).
std::string AbsoluteEnvPath(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string fails here too, because its first character is the
  // terminator.
  if (!value || value[0] != '/') return std::string();
  return WithoutTrailingSlashes(value);
}

// `stat` follows symbolic links, so a link to a directory counts as one; a failed call counts as
// no directory.
bool IsSpecialFolderDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A value of user-dirs.dirs: a double-quoted shell word, "$HOME/..." or
// absolute, with backslash escapes.
std::string UserDirValue(const std::string& raw, const std::string& home) {
  std::string v = raw;
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
  // The length test rejects a lone quote, which would otherwise pass as both the opening and the
  // closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string();
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // The bound keeps the closing quote out of reach: a backslash directly before it stays as a
    // literal character, while any earlier one is dropped and the character after it copied.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  // The check on the sixth character keeps "$HOMER/x" from matching. With home "/home/ann",
  // "$HOME/Docs" leaves "/Docs" after the first five characters and gives "/home/ann/Docs".
  if (out.rfind("$HOME", 0) == 0 && (out.size() == 5 || out[5] == '/')) {
    if (home.empty()) return std::string();
    out = home + out.substr(5);
  } else if (out.empty() || out[0] != '/') {
    return std::string();
  }
  return WithoutTrailingSlashes(out);
}

// Compares whole components, so "a/../b" is caught but "a/..b" is not.
bool HasDotDotOrEmpty(const std::string& path) {
  if (path.empty()) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The emptiness check comes first, which is what lets `p[0]` be read below. A missing IsRelative
// counts as 1, and the flag must agree with the leading slash or the path is refused.
std::string ProfilePathOf(const IniFile& ini, const CString& section, const std::string& baseFolder) {
  const auto path = ini.GetValue(section.str(), u"Path");
  if (!path) return std::string();
  std::string p = ToUtf8(path->str());
  if (HasDotDotOrEmpty(p) || p.find('\0') != std::string::npos) return std::string();
  const bool relative = ini.GetInt(section.str(), u"IsRelative", 1) != 0;
  if (relative) {
    if (p[0] == '/') return std::string();
    return WithoutTrailingSlashes(baseFolder + "/" + p);
  }
  if (p[0] != '/') return std::string();
  return WithoutTrailingSlashes(p);
}

bool SectionStartsWith(const CString& text, const char16_t* prefix) {
  CString head = text.Left(static_cast<int>(std::char_traits<char16_t>::length(prefix)));
  return head.CompareNoCase(prefix) == 0;
}

}  // namespace

std::string UserHomeFolder() { return AbsoluteEnvPath("HOME"); }

std::string XdgConfigHome() {
  std::string v = AbsoluteEnvPath("XDG_CONFIG_HOME");
  if (!v.empty()) return v;
  const std::string home = UserHomeFolder();
  // A home of "/" is replaced by nothing, giving "/.config" rather than "//.config".
  return home.empty() ? std::string() : (home == "/" ? std::string() : home) + "/.config";
}

std::string XdgDataHome() {
  std::string v = AbsoluteEnvPath("XDG_DATA_HOME");
  if (!v.empty()) return v;
  const std::string home = UserHomeFolder();
  return home.empty() ? std::string() : (home == "/" ? std::string() : home) + "/.local/share";
}

std::string XdgUserDir(const std::string& name) {
  const std::string key = "XDG_" + name + "_DIR";
  if (std::string env = AbsoluteEnvPath(key.c_str()); !env.empty()) return env;
  const std::string config = XdgConfigHome();
  if (config.empty()) return std::string();
  // A file that cannot be opened yields no lines, so the result is simply empty.
  std::ifstream in(config + "/user-dirs.dirs");
  const std::string home = UserHomeFolder();
  std::string line, found;
  // The last assignment wins, as when the file is sourced.
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    // The compared length includes the "=", so the key must be followed by it directly.
    if (line.compare(i, key.size() + 1, key + "=") != 0) continue;
    // An unusable later value also replaces an earlier good one, leaving the result empty.
    found = UserDirValue(line.substr(i + key.size() + 1), home);
  }
  return found;
}

std::string SpecialFolderPath(int csidl) {
  switch (csidl) {
    case kCsidlDesktop:
    case kCsidlDesktopDirectory: {
      std::string dir = XdgUserDir("DESKTOP");
      if (!dir.empty()) return dir;
      const std::string home = UserHomeFolder();
      return home.empty() ? std::string() : (home == "/" ? std::string() : home) + "/Desktop";
    }
    case kCsidlPersonal: return XdgUserDir("DOCUMENTS");
    case kCsidlAppData: return XdgConfigHome();
    case kCsidlLocalAppData: return XdgDataHome();
    case kCsidlFonts: {
      const std::string data = XdgDataHome();
      return data.empty() ? std::string() : data + "/fonts";
    }
    case kCsidlProfile:
    case kCsidlProfiles: return UserHomeFolder();
    default: return std::string();
  }
}

std::string MozillaDefaultProfile(const std::string& baseFolder) {
  IniFile ini;
  if (baseFolder.empty() || ini.Load(baseFolder + "/profiles.ini") != 0) return std::string();
  const std::vector<CString> sections = ini.SectionNames();
  // Newer programs name the default of each installation.
  for (const CString& s : sections) {
    if (!SectionStartsWith(s, u"Install")) continue;
    const auto def = ini.GetValue(s.str(), u"Default");
    if (!def || def->IsEmpty()) continue;
    std::string p = ToUtf8(def->str());
    // A refused Default moves on to the next Install section, and after the last to the Profile
    // sections.
    if (HasDotDotOrEmpty(p)) continue;
    // No IsRelative is consulted here; the leading slash alone decides. "Profiles/ab" lands under
    // `baseFolder`.
    return WithoutTrailingSlashes(p[0] == '/' ? p : baseFolder + "/" + p);
  }
  for (const CString& s : sections) {
    if (!SectionStartsWith(s, u"Profile")) continue;
    // In a Profile section Default is a flag, not a path as in an Install section.
    if (ini.GetInt(s.str(), u"Default", 0) != 1) continue;
    std::string p = ProfilePathOf(ini, s, baseFolder);
    if (!p.empty()) return p;
  }
  return std::string();
}

std::string ProfileFolderPath(ProfileFolder item) {
  const std::string home = UserHomeFolder();
  // Empty both for an unset home and for "/", so the cases below test `home`, not this, to tell
  // whether there is one.
  const std::string homeBase = home == "/" ? std::string() : home;
  switch (item) {
    case ProfileFolder::Outlook: {
      const std::string data = XdgDataHome();
      return data.empty() ? std::string() : data + "/evolution/mail";
    }
    case ProfileFolder::AddressBook: {
      const std::string data = XdgDataHome();
      return data.empty() ? std::string() : data + "/evolution/addressbook";
    }
    case ProfileFolder::MailStore: {
      if (home.empty()) return std::string();
      const std::string profile = MozillaDefaultProfile(homeBase + "/.thunderbird");
      return profile.empty() ? std::string() : profile + "/Mail/Local Folders";
    }
    case ProfileFolder::Favorites: {
      std::string firefox;
      if (!home.empty()) firefox = MozillaDefaultProfile(homeBase + "/.mozilla/firefox");
      // An empty `firefox` fails this test as well, so a missing home or profile falls through to
      // the Chromium folder.
      if (IsSpecialFolderDir(firefox)) return firefox;
      const std::string config = XdgConfigHome();
      return config.empty() ? std::string() : config + "/chromium/Default";
    }
    case ProfileFolder::Fonts: {
      const std::string fonts = SpecialFolderPath(kCsidlFonts);
      // Without a home there is no second candidate, so the first is returned even if it does not
      // exist.
      if (IsSpecialFolderDir(fonts) || home.empty()) return fonts;
      return homeBase + "/.fonts";
    }
    case ProfileFolder::ProfileFolder: return home;
    case ProfileFolder::MyDocuments: return SpecialFolderPath(kCsidlPersonal);
    case ProfileFolder::Desktop: return SpecialFolderPath(kCsidlDesktopDirectory);
    case ProfileFolder::NetHood: return std::string();
  }
  return std::string();
}

}  // namespace platform
