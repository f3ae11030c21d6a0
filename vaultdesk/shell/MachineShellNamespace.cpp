// The real provider: drives and shares from the machine's path tables,
// folders read through FindFirstFileW with links answered as themselves
// (so a link is a file here and never descended), hidden from a leading
// "." or the stored hidden attribute.
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
#include "platform/files/MountTable.h"
#include "platform/paths/PathMap.h"
#include "vaultdesk/shell/ShellNamespaceBase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace vaultdesk {

namespace {

// Joins the two halves into a count of 100-nanosecond ticks since 1601 and shifts it to seconds
// since 1970. One second after kEpoch, 10000000 ticks more, gives 1. Earlier times, an unset
// FILETIME among them, give 0, since the unsigned subtraction would otherwise wrap.
std::time_t FromFileTime(const FILETIME& ft) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t kEpoch = 116444736000000000ULL;
  if (ticks < kEpoch) return 0;
  return static_cast<std::time_t>((ticks - kEpoch) / 10000000ULL);
}

// The host part of "\\host\share".
CString HostOf(const CString& share) {
  if (share.GetLength() < 3) return CString();
  const int slash = share.Find(u'\\', 2);
  return slash < 0 ? share.Mid(2) : share.Mid(2, slash - 2);
}

std::string XdgDesktop(const std::string& home) {
  // user-dirs.dirs holds XDG_DESKTOP_DIR="$HOME/Desktop"; the variable
  // wins, then the file, then "$HOME/Desktop".
  if (const char* env = std::getenv("XDG_DESKTOP_DIR"); env && *env) return env;
  std::string config = home + "/.config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) config = xdg;
  if (FILE* f = std::fopen((config + "/user-dirs.dirs").c_str(), "r")) {
    char line[4096];
    std::string found;
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      const std::string key = "XDG_DESKTOP_DIR=\"";
      // Only a line that begins with the key and its opening quote counts, so commented lines are
      // passed over. The loop reads on to the end, so the last valid line wins.
      if (l.rfind(key, 0) != 0) continue;
      const size_t end = l.find('"', key.size());
      if (end == std::string::npos) continue;
      found = l.substr(key.size(), end - key.size());
      // Five is the length of "$HOME": with the home "/home/u", "$HOME/Desktop" becomes
      // "/home/u/Desktop".
      if (found.rfind("$HOME", 0) == 0) found = home + found.substr(5);
    }
    std::fclose(f);
    // A relative value is not accepted and falls back to the default below.
    if (!found.empty() && found[0] == '/') return found;
  }
  return home + "/Desktop";
}

// Supplies the machine's side of the item-id namespace. Enumerate looks at the kind of a list's
// last id: the virtual places are answered from the drive and share tables, and the rest is turned
// into a path and read from disk. The tables are asked anew on each call, while the home and
// desktop folders are fixed at construction.
class CMachineShellNamespace : public CIdShellNamespace {
 public:
  CMachineShellNamespace(std::string home, std::string desktop) : m_home(std::move(home)), m_desktop(std::move(desktop)) {
    // Empty arguments mean the user's own folders. HOME may be unset, and a std::string must not
    // be built from null. If no home is known and no desktop was given, m_desktop stays empty and
    // ListDesktop shows just the virtual places.
    if (m_home.empty()) {
      const char* h = std::getenv("HOME");
      m_home = h ? h : "";
    }
    if (m_desktop.empty() && !m_home.empty()) m_desktop = XdgDesktop(m_home);
  }

  bool Enumerate(const ItemIdList& folder, std::vector<ShellChild>* children) override {
    ++m_enumerations;
    // Cleared before the list is checked, so a failed call leaves no children from an earlier one.
    children->clear();
    const auto parts = SplitItemIdList(folder);
    if (!parts) return false;
    if (parts->empty()) return ListDesktop(children);
    // The hidden flag shares the byte with the kind and is masked off, so that hidden items
    // compare by their kind alone.
    const std::uint8_t last = static_cast<std::uint8_t>(parts->back().kind & ~kIdHiddenFlag);
    if (last == kIdMyComputer) {
      for (const platform::DriveEntry& d : platform::DriveTable())
        if (!d.folder.empty()) children->push_back({MakeItemId(kIdDrive, CString(d.letter)), {}});
      return true;
    }
    if (last == kIdNetwork) {
      std::vector<CString> hosts;
      for (const platform::UncEntry& u : platform::UncTable()) {
        const CString host = HostOf(u.share);
        if (host.IsEmpty()) continue;
        // Several shares of one host give one server entry. Names are compared without case, so
        // "NAS" and "nas" are one host, listed in the spelling met first.
        if (std::none_of(hosts.begin(), hosts.end(), [&](const CString& h) { return h.CompareNoCase(host) == 0; }))
          hosts.push_back(host);
      }
      for (const CString& h : hosts) children->push_back({MakeItemId(kIdServer, h), {}});
      return true;
    }
    if (last == kIdServer) {
      for (const platform::UncEntry& u : platform::UncTable()) {
        if (HostOf(u.share).CompareNoCase(parts->back().name) != 0) continue;
        const int slash = u.share.Find(u'\\', 2);
        // The child holds just the part after the host: "data" for "\\nas\data". An entry without
        // that backslash gives no share, and a server with no matching entry is an empty list, not
        // a failure.
        if (slash > 0) children->push_back({MakeItemId(kIdShare, u.share.Mid(slash + 1)), {}});
      }
      return true;
    }
    return ListFolder(GetPath(folder), children);
  }

  ShellFileFacts Facts(const CString& path) override {
    const auto linux = platform::ToLinuxPath(path.str());
    struct stat st {};
    // lstat describes a link itself rather than its target, in keeping with ListFolder. A path
    // that cannot be mapped or read returns facts with `known` left false.
    if (!linux || ::lstat(linux->c_str(), &st) != 0) return {};
    ShellFileFacts facts;
    facts.known = true;
    facts.directory = S_ISDIR(st.st_mode);
    facts.size = facts.directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    facts.modified = st.st_mtime;
    return facts;
  }

  // The name comes back in the table's spelling, not the caller's. When no host matches, both
  // outputs are left untouched.
  bool LookupServer(const CString& server, CString* computer, CString* group) override {
    for (const platform::UncEntry& u : platform::UncTable()) {
      const CString host = HostOf(u.share);
      if (host.CompareNoCase(server) != 0) continue;
      *computer = host;
      *group = u"WORKGROUP";
      return true;
    }
    return false;
  }

  UINT DriveType(const CString& root) override { return platform::GetDriveTypeW(root.GetString()); }

 protected:
  // Expects the bare letter, without a colon. A drive with no folder assigned has no share, and
  // the folder behind the letter decides for the others.
  std::optional<NetworkShare> DriveShare(const CString& letter) override {
    if (letter.GetLength() != 1) return std::nullopt;
    const auto drive = platform::FindDrive(letter.str()[0]);
    if (!drive || drive->folder.empty()) return std::nullopt;
    return NetworkShareOfFolder(drive->folder);
  }

 private:
  bool ListDesktop(std::vector<ShellChild>* children) {
    children->push_back({MakeItemId(kIdMyComputer, CString()), {}});
    children->push_back({MakeItemId(kIdNetwork, CString()), {}});
    if (!m_home.empty())
      if (auto home = platform::ToWindowsPath(m_home)) children->push_back({MakeItemId(kIdDocuments, *home), {}});
    DIR* dir = m_desktop.empty() ? nullptr : ::opendir(m_desktop.c_str());
    // A missing or unreadable desktop folder is no failure: the places added above still make a
    // valid list.
    if (!dir) return true;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // The lookup goes by the open directory and does not follow links, so a link to a folder is
      // entered as a file. An entry that vanished since readdir is skipped.
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.emplace_back(name, S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    // readdir gives no useful order; the pairs sort by name, byte by byte, so upper-case ASCII
    // letters come before lower-case ones.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, directory] : entries) {
      auto path = platform::ToWindowsPath(m_desktop + "/" + name);
      if (!path) continue;
      children->push_back({MakeItemId(directory ? kIdDesktopEntry : kIdDocumentsFile, *path), {}});
    }
    return true;
  }

  bool ListFolder(const CString& path, std::vector<ShellChild>* children) {
    if (path.IsEmpty()) return false;
    // The kernel's pseudo file systems hold no files to choose, and links
    // that loop: listed as empty.
    {
      std::u16string folder = path.str();
      // A bare "C:" needs its backslash to name the drive's root before it is mapped.
      if (folder.back() == u':') folder += u'\\';
      if (const auto linux = platform::ToLinuxPath(folder); linux && platform::LiesOnPseudoFileSystem(*linux)) return true;
    }
    CString pattern = path;
    if (pattern[pattern.GetLength() - 1] != u'\\') pattern += u'\\';
    pattern += u"*";
    WIN32_FIND_DATAW data{};
    platform::FindHandle find = platform::FindFirstFileW(pattern.GetString(), &data);
    // A search that finds nothing means an empty folder and succeeds with no children; any other
    // error means the folder could not be read.
    if (!find) return platform::GetLastError() == ERROR_FILE_NOT_FOUND;
    find.AnswerLinksAsThemselves();
    // The first entry was answered before links were taken as themselves:
    // look at it again as itself.
    bool first = true;
    do {
      const std::u16string name(data.cFileName);
      if (name == u"." || name == u"..") {
        // When a dot entry comes first, the entries after it are already answered as themselves,
        // so the extra look is not needed.
        first = false;
        continue;
      }
      DWORD attributes = data.dwFileAttributes;
      if (first) {
        first = false;
        // A root such as "C:\" already ends in a backslash; other paths need one before the name.
        const CString full = path[path.GetLength() - 1] == u'\\' ? path + CString(name) : path + u"\\" + CString(name);
        if (auto linux = platform::ToLinuxPath(full.str())) {
          struct stat st {};
          if (::lstat(linux->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // Replaces all attributes, so a directory bit taken from the link's target is gone,
            // and the size becomes the link's own. Without this a link to a folder would be listed
            // as a folder if it happened to come first.
            attributes = FILE_ATTRIBUTE_REPARSE_POINT;
            data.nFileSizeHigh = 0;
            data.nFileSizeLow = static_cast<DWORD>(st.st_size);
          }
        }
      }
      const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      // The link test overrides the directory bit, which keeps a tree walk from running in circles
      // through links.
      const bool directory = !link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const bool hidden = name[0] == u'.' || (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
      ShellChild child{FileSystemChildId(CString(name), directory, hidden), {}};
      child.facts.known = true;
      child.facts.directory = directory;
      // The size comes in two 32-bit halves; the high one is widened before the shift, so high 1
      // and low 0 give 4294967296.
      child.facts.size = directory ? 0 : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      child.facts.modified = FromFileTime(data.ftLastWriteTime);
      children->push_back(std::move(child));
    } while (platform::FindNextFileW(find, &data));
    return true;
  }

  std::string m_home, m_desktop;
};

}  // namespace

// Either argument may be empty to take the folder from the environment; a caller that passes both
// gets a namespace independent of HOME and the XDG settings.
std::unique_ptr<IShellNamespace> MakeMachineShellNamespace(std::string home, std::string desktop) {
  return std::make_unique<CMachineShellNamespace>(std::move(home), std::move(desktop));
}

}  // namespace vaultdesk
