/*
 * Maps between Windows-form paths and Linux folders, and builds from them the records a folder
 * tree shows. Listing and existence checks convert the path first, then ask the file system, so a
 * path with no Linux counterpart simply fails. CShellHelper keeps one list of records with a read
 * position: AddDesktopRoot or EnumChildren refills it, then NextRecord walks it. Each refill
 * destroys the earlier records, so pointers handed out before it must not be used afterwards. The
 * locators at the end reuse the helper for icons and display names and fill records of their own.
 */
#include "vaultdesk/locations/ShellHelper.h"

#include "platform/files/MountTable.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/UserFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace vaultdesk {

namespace {

// Counts constructed minus destroyed helpers. It is atomic, so helpers on different threads would
// still be counted correctly.
std::atomic<int> g_liveHelpers{0};

// A drive root ("C:" or "C:\") of the drive table.
bool IsDriveRootPath(const CString& path) {
  // The length is tested first so that the indexes stay in range: "C:" has 2 characters and "C:\"
  // has 3, and path[2] is read only for the latter. "C:\Data" has 7 and is rejected at once.
  const int n = path.GetLength();
  if (n < 2 || n > 3 || path[1] != u':' || (n == 3 && path[2] != u'\\')) return false;
  const char16_t letter = path[0];
  return (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
}

// Makes a prefix to which a name can be appended: "C:\" stays as it is, "C:\Data" becomes
// "C:\Data\". Without the test a drive root would yield "C:\\Data".
CString WithBackslash(const CString& path) {
  if (!path.IsEmpty() && path[path.GetLength() - 1] == u'\\') return path;
  return path + u"\\";
}

// lstat reports on the link itself, so a symbolic link to a directory gives false here.
bool IsDirectoryNoFollow(const std::string& linuxPath) {
  struct stat st {};
  return ::lstat(linuxPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A drive counts as fixed when it has a folder behind it, no optical entry and no removable mark.
bool FixedDrive(const platform::DriveEntry& d) {
  return !d.folder.empty() && d.optical.empty() && !d.removable;
}

}  // namespace

// Returns an empty string both for an empty input and for a path that has no Windows form; callers
// test IsEmpty() for either.
CString WindowsPathOf(const std::string& linuxPath) {
  if (linuxPath.empty()) return CString();
  const auto w = platform::ToWindowsPath(linuxPath);
  return w ? *w : CString();
}

bool IsExistingFolder(const CString& windowsPath) {
  if (windowsPath.IsEmpty()) return false;
  // A failed conversion counts as "not there", the same as a failed stat below.
  const auto linux = platform::ToLinuxPath(windowsPath.str());
  if (!linux) return false;
  struct stat st {};
  // A drive root may be a mount point or a link; the rest is taken as itself.
  if (IsDriveRootPath(windowsPath)) return ::stat(linux->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return IsDirectoryNoFollow(*linux);
}

bool ListFolderEntries(const CString& windowsPath, std::vector<FolderEntry>* out) {
  return ListFolderEntries(windowsPath, out, nullptr);
}

// Returns true with an empty list for a pseudo file system, so callers can tell "nothing to show"
// from "could not be listed". `out` is cleared before anything can fail and never holds entries of
// an earlier call.
bool ListFolderEntries(const CString& windowsPath, std::vector<FolderEntry>* out, std::string* linuxFolder) {
  out->clear();
  const auto linux = platform::ToLinuxPath(windowsPath.str());
  if (!linux) return false;
  // Set before the folder is opened, so the caller has the Linux path even when opendir then
  // fails.
  if (linuxFolder) *linuxFolder = *linux;
  // The kernel's pseudo file systems hold no files to choose, and links
  // that loop: listed as empty.
  if (platform::LiesOnPseudoFileSystem(*linux)) return true;
  DIR* dir = ::opendir(linux->c_str());
  if (!dir) return false;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    // A backslash is legal in a Linux name but would read as a separator in Windows form: "a\b"
    // would look like b inside a.
    if (name == "." || name == ".." || name.find('\\') != std::string::npos) continue;
    struct stat st {};
    // An entry that can't be examined, such as one deleted since readdir returned it, is skipped
    // and the listing goes on. The flag makes a link report its own type, so a link to a folder
    // has `directory` false.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FolderEntry e;
    e.name = CString(name.c_str());
    e.directory = S_ISDIR(st.st_mode);
    e.size = e.directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.modified = st.st_mtime;
    out->push_back(std::move(e));
  }
  ::closedir(dir);
  return true;
}

bool HasSubfolders(const CString& windowsPath) {
  const auto linux = platform::ToLinuxPath(windowsPath.str());
  return linux && HasSubfoldersAt(*linux);
}

// Stops at the first real subfolder, so the cost stays low in most folders. A folder that can't be
// opened counts as having none.
bool HasSubfoldersAt(const std::string& linuxPath) {
  if (platform::LiesOnPseudoFileSystem(linuxPath)) return false;
  DIR* dir = ::opendir(linuxPath.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == ".." || name.find('\\') != std::string::npos) continue;
    // The type readdir delivers saves a stat call per entry.
    if (d->d_type == DT_DIR) {
      found = true;
      break;
    }
    // Some file systems leave the type unknown, and only then is the entry examined with fstatat.
    // Links have a known type of their own and are passed over here.
    if (d->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The type of an existing folder is the folder type, whatever its name
// says; anything else goes by name.
class CShellHelper::FolderAwareTypes : public IShellTypes {
 public:
  explicit FolderAwareTypes(IShellTypes& inner) : m_inner(inner) {}
  std::string TypeOfName(const std::string& name) override {
    // Only text with a colon in second place, such as "C:\Data.eml", is checked on disk. A bare
    // name or an extension such as ".eml" goes straight to the wrapped types.
    if (name.size() >= 2 && name[1] == ':') {
      if (IsExistingFolder(CString(name.c_str()))) return "inode/directory";
    }
    return m_inner.TypeOfName(name);
  }
  std::vector<std::string> IconNames(const std::string& type) override {
    std::vector<std::string> names = m_inner.IconNames(type);
    // The general folder icon goes last, so more specific names keep precedence, and it is added
    // only when absent.
    if (type == "inode/directory" && std::find(names.begin(), names.end(), kFolderIcon) == names.end())
      names.push_back(kFolderIcon);
    return names;
  }

 private:
  IShellTypes& m_inner;
};

// m_icons is built on *m_types, so m_types has to be declared first in the class: members are
// constructed in that order and destroyed in reverse. `types` is held by reference and must
// outlive the helper.
CShellHelper::CShellHelper(IShellTypes& types)
    : m_types(std::make_unique<FolderAwareTypes>(types)), m_icons(std::make_unique<ShellIconList>(*m_types)) {
  ++g_liveHelpers;
}

CShellHelper::~CShellHelper() { --g_liveHelpers; }

int CShellHelper::LiveCount() { return g_liveHelpers.load(); }

int CShellHelper::GetFileIconIndex(const CString& nameOrPath) { return m_icons->SmallIconIndex(nameOrPath); }

// The first folder's icon index is kept and returned for later calls, whatever path they pass. A
// negative m_folderIcon means none has been looked up yet.
int CShellHelper::FolderIconIndex(const CString& anExistingFolder) {
  if (m_folderIcon < 0) m_folderIcon = GetFileIconIndex(anExistingFolder);
  return m_folderIcon;
}

int CShellHelper::GetSpecialFolderIcon(int csidl) {
  const CString path = WindowsPathOf(platform::SpecialFolderPath(csidl));
  if (path.IsEmpty() || !IsExistingFolder(path)) return 0;
  return GetFileIconIndex(path);
}

// On failure `path` is emptied but `icon` keeps the caller's value.
bool CShellHelper::GetSpecialFolderWithIcon(int csidl, CString& path, int& icon) {
  path = WindowsPathOf(platform::SpecialFolderPath(csidl));
  if (path.IsEmpty() || !IsExistingFolder(path)) {
    path.Empty();
    return false;
  }
  icon = GetFileIconIndex(path);
  return true;
}

// Strips trailing backslashes, then takes what follows the last one: "C:\Data\Mail\" becomes
// "C:\Data\Mail", whose last backslash is at index 7, giving "Mail". Stripping stops at 3
// characters, so "C:\" survives to be recognised as a root and gives "C:".
CString CShellHelper::GetDisplayNameOfPath(const CString& windowsPath) const {
  CString p = windowsPath;
  while (p.GetLength() > 3 && p[p.GetLength() - 1] == u'\\') p = p.Left(p.GetLength() - 1);
  if (IsDriveRootPath(p)) return p.Left(2);
  const int slash = p.ReverseFind(u'\\');
  return slash < 0 ? p : p.Mid(slash + 1);
}

const ShellItemRecord* CShellHelper::AddDesktopRoot() {
  m_records.clear();
  ShellItemRecord root;
  root.kind = ShellItemRecord::kDesktop;
  root.path = WindowsPathOf(platform::UserHomeFolder());
  root.name = root.path.IsEmpty() ? CString(u"Desktop") : GetDisplayNameOfPath(root.path);
  // True without looking, because EnumChildren puts the computer under the desktop even when the
  // home has no folders.
  root.hasSubfolders = true;
  root.icon = root.path.IsEmpty() ? 0 : GetFileIconIndex(root.path);
  m_records.push_back(std::move(root));
  // The first NextRecord after this returns the root itself.
  m_position = 0;
  return &m_records.front();
}

// Fills the list by the parent's kind: drives for the computer, the computer plus home folders for
// the desktop, plain subfolders otherwise. The read position goes back to 0, so NextRecord starts
// with the first child.
int CShellHelper::EnumChildren(const ShellItemRecord& parentRecord) {
  // The parent may be one of the records about to go.
  const ShellItemRecord parent = parentRecord;
  m_records.clear();
  m_position = 0;
  if (parent.kind == ShellItemRecord::kComputer) {
    for (const platform::DriveEntry& d : platform::DriveTable()) {
      if (!FixedDrive(d)) continue;
      ShellItemRecord r;
      r.kind = ShellItemRecord::kDrive;
      r.path = CString(u"") + d.letter + u":\\";
      // Drives in the table whose root isn't a reachable directory at this moment get no record.
      if (!IsExistingFolder(r.path)) continue;
      r.name = r.path.Left(2);
      r.hasSubfolders = HasSubfolders(r.path);
      r.icon = GetFileIconIndex(r.path);
      m_records.push_back(std::move(r));
    }
    return 0;
  }
  if (parent.kind == ShellItemRecord::kDesktop) {
    ShellItemRecord computer;
    computer.kind = ShellItemRecord::kComputer;
    computer.name = u"Computer";
    computer.hasSubfolders = true;
    computer.icon = m_icons->SmallIconIndex(CString(u".desktop"));
    m_records.push_back(std::move(computer));
  }
  // A desktop without a home path ends here with the computer as its only child, which is not an
  // error.
  if (parent.path.IsEmpty()) return 0;
  std::vector<FolderEntry> entries;
  std::string linuxFolder;
  if (!ListFolderEntries(parent.path, &entries, &linuxFolder)) {
    // The fallback keeps a failure from being returned as 0, which means success.
    const int error = errno ? errno : ENOENT;
    // The desktop keeps its computer record, so the drives stay reachable when the home can't be
    // listed.
    if (parent.kind != ShellItemRecord::kDesktop) m_records.clear();
    return error;
  }
  // Directory order is arbitrary, so names are sorted without regard to case. The computer was
  // added earlier and stays first.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name.CompareNoCase(b.name) < 0; });
  const CString base = WithBackslash(parent.path);
  for (const FolderEntry& e : entries) {
    if (!e.directory) continue;
    ShellItemRecord r;
    r.kind = ShellItemRecord::kFolder;
    r.name = e.name;
    r.path = base + e.name;
    // Joins the Linux path directly, which spares a path conversion for each child.
    r.hasSubfolders = HasSubfoldersAt(linuxFolder + "/" + platform::ToUtf8(e.name.str()));
    r.icon = FolderIconIndex(r.path);
    m_records.push_back(std::move(r));
  }
  return 0;
}

// The pointer refers into m_records and stays valid until the list is next refilled.
const ShellItemRecord* CShellHelper::NextRecord() {
  if (m_position >= m_records.size()) return nullptr;
  return &m_records[m_position++];
}

// ---- locators ----

namespace {

// Fills the record from a Linux folder with the given icon (a type such as
// ".eml", or empty for the folder's own icon).
bool LocateFolder(CShellHelper& helper, const std::string& linuxFolder, const char16_t* iconType,
                  ProfileItemRecord& out) {
  // Clearing first means a false return leaves an empty record, never the values of a previous
  // item.
  out = ProfileItemRecord{};
  const CString path = WindowsPathOf(linuxFolder);
  if (path.IsEmpty() || !IsExistingFolder(path)) return false;
  out.icon = iconType ? helper.GetFileIconIndex(CString(iconType)) : helper.GetFileIconIndex(path);
  out.displayName = helper.GetDisplayNameOfPath(path);
  out.path = path;
  return true;
}

}  // namespace

bool LocateOutlookItem(CShellHelper& h, ProfileItemRecord& out) {
  return LocateFolder(h, platform::ProfileFolderPath(platform::ProfileFolder::Outlook), u".eml", out);
}
bool LocateMyDocumentsItem(CShellHelper& h, ProfileItemRecord& out) {
  return LocateFolder(h, platform::ProfileFolderPath(platform::ProfileFolder::MyDocuments), nullptr, out);
}
bool LocateProfileFolderItem(CShellHelper& h, ProfileItemRecord& out) {
  return LocateFolder(h, platform::ProfileFolderPath(platform::ProfileFolder::ProfileFolder), nullptr, out);
}
bool LocateMailStoreItem(CShellHelper& h, ProfileItemRecord& out) {
  return LocateFolder(h, platform::ProfileFolderPath(platform::ProfileFolder::MailStore), u".eml", out);
}
bool LocateFavoritesItem(CShellHelper& h, ProfileItemRecord& out) {
  return LocateFolder(h, platform::ProfileFolderPath(platform::ProfileFolder::Favorites), nullptr, out);
}
bool LocateFontsItem(CShellHelper& h, ProfileItemRecord& out) {
  return LocateFolder(h, platform::ProfileFolderPath(platform::ProfileFolder::Fonts), u".ttf", out);
}
bool LocateNetHoodItem(CShellHelper& h, ProfileItemRecord& out) {
  return LocateFolder(h, platform::ProfileFolderPath(platform::ProfileFolder::NetHood), u".htm", out);
}
bool LocateAddressBookItem(CShellHelper& h, ProfileItemRecord& out) {
  return LocateFolder(h, platform::ProfileFolderPath(platform::ProfileFolder::AddressBook), u".vcf", out);
}
bool LocateDesktopItem(CShellHelper& h, ProfileItemRecord& out) {
  return LocateFolder(h, platform::ProfileFolderPath(platform::ProfileFolder::Desktop), nullptr, out);
}

// A value outside the enumeration falls through the switch and gives empty text.
const char16_t* ProfileKeyText(ProfileKey key) {
  switch (key) {
    case ProfileKey::Outlook: return u"Microsoft Outlook";
    case ProfileKey::MyDocuments: return u"My Documents";
    case ProfileKey::ProfileFolder: return u"Documents And Setting";
    case ProfileKey::MailStore: return u"Windows Mail";
    case ProfileKey::Favorites: return u"Windows Favorites";
    case ProfileKey::Fonts: return u"Windows Fonts";
    case ProfileKey::NetHood: return u"Internet Setting";
    case ProfileKey::AddressBook: return u"Windows Address Book (WAB)";
    case ProfileKey::Desktop: return u"Windows Desktop";
  }
  return u"";
}

bool LocateProfileItem(ProfileKey key, CShellHelper& h, ProfileItemRecord& out) {
  switch (key) {
    case ProfileKey::Outlook: return LocateOutlookItem(h, out);
    case ProfileKey::MyDocuments: return LocateMyDocumentsItem(h, out);
    case ProfileKey::ProfileFolder: return LocateProfileFolderItem(h, out);
    case ProfileKey::MailStore: return LocateMailStoreItem(h, out);
    case ProfileKey::Favorites: return LocateFavoritesItem(h, out);
    case ProfileKey::Fonts: return LocateFontsItem(h, out);
    case ProfileKey::NetHood: return LocateNetHoodItem(h, out);
    case ProfileKey::AddressBook: return LocateAddressBookItem(h, out);
    case ProfileKey::Desktop: return LocateDesktopItem(h, out);
  }
  // Reached only for a value outside the enumeration; `out` is emptied as the locators do on
  // failure.
  out = ProfileItemRecord{};
  return false;
}

}  // namespace vaultdesk
