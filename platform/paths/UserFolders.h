// The user's special folders on this system, by the numbers the job
// document and the desktop keep (CSIDL), and the folders of the My Profile
// items. Every answer is read afresh from the environment ($HOME and the
// XDG variables) and the user's own files (user-dirs.dirs, the mail and
// browser profiles.ini); nothing is created. Linux paths; empty when the
// folder cannot be told (no home, no default profile). Whether the folder
// exists is the caller's question.
//
// Special folders:
//   desktop (0, 16)          XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop
//   documents (5)            XDG_DOCUMENTS_DIR of user-dirs.dirs, else none
//   application data (26)    $XDG_CONFIG_HOME, else ~/.config
//   local application data (28)  $XDG_DATA_HOME, else ~/.local/share
//   fonts (20)               <local application data>/fonts
//   profile (40), profiles (62)  the home folder
//
// My Profile items:
//   Outlook data             Evolution's mail store, <data>/evolution/mail
//   mail store               "Mail/Local Folders" of Thunderbird's default
//                            profile (~/.thunderbird/profiles.ini)
//   address book             Evolution's address books, <data>/evolution/addressbook
//   favourites               Firefox's default profile (~/.mozilla/firefox/
//                            profiles.ini), else <config>/chromium/Default
//   fonts                    <data>/fonts, else ~/.fonts
//   profile folder           the home folder
//   documents, desktop       as above
//   Internet settings        never found
#pragma once

#include <string>

namespace platform {

// Numbers of the special folders answered here.
inline constexpr int kCsidlDesktop = 0;
inline constexpr int kCsidlPersonal = 5;
inline constexpr int kCsidlFavorites = 6;
inline constexpr int kCsidlDesktopDirectory = 16;
inline constexpr int kCsidlNetHood = 18;
inline constexpr int kCsidlFonts = 20;
inline constexpr int kCsidlAppData = 26;
inline constexpr int kCsidlLocalAppData = 28;
inline constexpr int kCsidlProfile = 40;
inline constexpr int kCsidlProfiles = 62;

// The home folder ($HOME, without a trailing "/"); empty when unset or not absolute.
std::string UserHomeFolder();
// $XDG_CONFIG_HOME and $XDG_DATA_HOME when absolute, else their defaults under the home.
std::string XdgConfigHome();
std::string XdgDataHome();
// XDG_<name>_DIR ("DESKTOP", "DOCUMENTS") from the environment, else from
// user-dirs.dirs ("$HOME/..." or an absolute path); empty when not set.
std::string XdgUserDir(const std::string& name);

// The Linux folder of a special folder number; empty for a number without
// a folder here (favourites and Internet settings among them).
std::string SpecialFolderPath(int csidl);

// The default profile folder named by a Mozilla-style profiles.ini in
// `baseFolder`: the [Install...] section's Default, else the [Profile...]
// section with Default=1. A relative path (IsRelative=1, the usual) lies
// under `baseFolder`; a path with a ".." component or an empty one is
// refused. Empty when there is no default profile.
std::string MozillaDefaultProfile(const std::string& baseFolder);

enum class ProfileFolder {
  Outlook,
  MyDocuments,
  ProfileFolder,
  MailStore,
  Favorites,
  Fonts,
  NetHood,
  AddressBook,
  Desktop,
};

// The folder of a My Profile item; empty when it cannot be told. The
// favourites and fonts answer the first candidate that exists (the last
// one when none does).
std::string ProfileFolderPath(ProfileFolder item);

}  // namespace platform
