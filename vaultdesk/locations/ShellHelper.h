// The shell helper over the file system: the folder records of the profile
// folder tree (the desktop root is the user's home; its first child is the
// computer, whose children are the fixed drives of the drive table), the
// icons of paths and types through the shell's icon list (by MIME type),
// display names, and the nine profile item locators, whose folders come
// from platform/paths/UserFolders.h. Paths are in Windows form; a folder
// on no drive of the drive table is not found. Toolkit-free; one helper
// belongs to the user-interface thread.
#pragma once

#include "platform/core/String.h"
#include "vaultdesk/shell/ShellIcons.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace vaultdesk {

// One profile item: icon index, display name (at most 259 characters kept)
// and the folder in Windows form.
struct ProfileItemRecord {
  int icon = 0;
  CString displayName;
  CString path;

  bool operator==(const ProfileItemRecord&) const = default;
};

// A folder of the folder tree.
struct ShellItemRecord {
  enum Kind { kDesktop, kComputer, kFolder, kDrive };
  Kind kind = kFolder;
  CString name;
  CString path;             // Windows form; empty for the computer
  bool hasSubfolders = false;
  int icon = 0;
};

// An entry of a folder as the profile views list it.
struct FolderEntry {
  CString name;
  bool directory = false;
  std::uint64_t size = 0;
  std::time_t modified = 0;
};

// The entries of a folder (Windows form) other than "." and "..", in
// directory order; links are entries, never followed. Names that cannot be
// written in Windows form (holding "\") are left out. False when the
// folder cannot be listed.
bool ListFolderEntries(const CString& windowsPath, std::vector<FolderEntry>* out);
// The same; `linuxFolder` receives the folder's Linux path.
bool ListFolderEntries(const CString& windowsPath, std::vector<FolderEntry>* out, std::string* linuxFolder);
// The path is an existing folder, or a drive root of the drive table.
bool IsExistingFolder(const CString& windowsPath);
// The folder has a subfolder (not a link).
bool HasSubfolders(const CString& windowsPath);
bool HasSubfoldersAt(const std::string& linuxPath);
// Windows form of a Linux path, empty when no drive of the table covers it.
CString WindowsPathOf(const std::string& linuxPath);

class CShellHelper {
 public:
  // `types` answers the MIME types and icon names (not owned).
  explicit CShellHelper(IShellTypes& types);
  ~CShellHelper();
  CShellHelper(const CShellHelper&) = delete;
  CShellHelper& operator=(const CShellHelper&) = delete;

  // Live helpers in this process.
  static int LiveCount();

  // The icon list the indexes below point into.
  ShellIconList& Icons() { return *m_icons; }

  // The icon of a special folder (0 when it has none).
  int GetSpecialFolderIcon(int csidl);
  // An existing folder's icon, else the icon of the name's type; a text
  // that starts with "." is an extension.
  int GetFileIconIndex(const CString& nameOrPath);
  // The icon every existing folder has (folders are of one type).
  int FolderIconIndex(const CString& anExistingFolder);
  // The special folder's path and icon; false when it has none or it is missing.
  bool GetSpecialFolderWithIcon(int csidl, CString& path, int& icon);
  // The name a folder shows: its base name, the letter and colon for a drive root.
  CString GetDisplayNameOfPath(const CString& windowsPath) const;
  // The folder's path; empty for the computer.
  static CString GetPathFromRecord(const ShellItemRecord& record) { return record.path; }

  // Empties the records, adds the desktop root's record and sets the read position to it.
  const ShellItemRecord* AddDesktopRoot();
  // Replaces the records by the subfolders of `parent` (the desktop: the
  // computer, then the home's folders; the computer: the fixed drives).
  // 0, or the errno of a folder that cannot be listed (no records).
  int EnumChildren(const ShellItemRecord& parent);
  // The record at the read position, which then advances; null at the end.
  const ShellItemRecord* NextRecord();

 private:
  class FolderAwareTypes;
  std::unique_ptr<FolderAwareTypes> m_types;
  std::unique_ptr<ShellIconList> m_icons;
  std::vector<ShellItemRecord> m_records;
  size_t m_position = 0;
  int m_folderIcon = -1;
};

// The profile item locators. Each empties the record, then fills icon,
// display name and path when its folder exists; false otherwise.
bool LocateOutlookItem(CShellHelper& helper, ProfileItemRecord& out);
bool LocateMyDocumentsItem(CShellHelper& helper, ProfileItemRecord& out);
bool LocateProfileFolderItem(CShellHelper& helper, ProfileItemRecord& out);
bool LocateMailStoreItem(CShellHelper& helper, ProfileItemRecord& out);
bool LocateFavoritesItem(CShellHelper& helper, ProfileItemRecord& out);
bool LocateFontsItem(CShellHelper& helper, ProfileItemRecord& out);
bool LocateNetHoodItem(CShellHelper& helper, ProfileItemRecord& out);
bool LocateAddressBookItem(CShellHelper& helper, ProfileItemRecord& out);
bool LocateDesktopItem(CShellHelper& helper, ProfileItemRecord& out);

// The standard items' keys in the tree's matching order: Outlook,
// documents, profiles folder, mail store, favourites, fonts, Internet
// settings, address book, desktop.
enum class ProfileKey { Outlook, MyDocuments, ProfileFolder, MailStore, Favorites, Fonts, NetHood, AddressBook, Desktop };
inline constexpr ProfileKey kProfileMatchOrder[] = {
    ProfileKey::Outlook,  ProfileKey::MyDocuments, ProfileKey::ProfileFolder, ProfileKey::MailStore, ProfileKey::Favorites,
    ProfileKey::Fonts,    ProfileKey::NetHood,     ProfileKey::AddressBook,   ProfileKey::Desktop};
// The key's text ("Windows Desktop", "Microsoft Outlook", "Windows Mail", ...).
const char16_t* ProfileKeyText(ProfileKey key);
bool LocateProfileItem(ProfileKey key, CShellHelper& helper, ProfileItemRecord& out);

}  // namespace vaultdesk
