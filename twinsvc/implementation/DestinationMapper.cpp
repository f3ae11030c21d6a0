/*
 * Works out where a job's copies and their older revisions belong, and makes room for a new
 * revision. A mapper turns the watched folder and the relative name into a path under the
 * destination root. For a revision, the name is split at its extension, the revisions already in
 * the folder are listed, pruned and renumbered, and the next free number completes the path.
 * move_to_revision drives this sequence and then moves the present copy there. With a confining
 * destination the file steps go through that destination's open folders, otherwise through plain
 * paths.
 */
#include "twinsvc/implementation/DestinationMapper.h"

#include "platform/core/Errors.h"
#include "platform/files/Env.h"
#include "platform/files/FileSystem.h"
#include "platform/host/HostName.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace twinsvc {

namespace {

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// The second character is read only after the first has matched, so an empty string is not read
// past its end.
bool IsUnc(const char16_t* p) { return p && p[0] == u'\\' && p[1] == u'\\'; }
bool IsDrivePath(const char16_t* p) { return p && IsLetter(p[0]) && p[1] == u':'; }

// Lets a caller set the last error and return false in one statement.
bool Fail(DWORD error) {
  platform::SetLastError(error);
  return false;
}

// The name split at the last full stop of its last component.
void SplitName(const char16_t* name, CString& base, CString& extension) {
  // Subfolders stay in the base: "sub\a.tar.gz" gives "sub\a.tar" and ".gz". In "v1.2\readme" the
  // full stop lies before the last backslash, so the whole name is the base and the extension is
  // empty.
  std::u16string_view n(name ? name : u"");
  size_t slash = n.rfind(u'\\');
  size_t dot = n.rfind(u'.');
  if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash)) {
    base = CString(n);
    extension = CString();
    return;
  }
  base = CString(n.substr(0, dot));
  extension = CString(n.substr(dot));
}

CString Numbered(const CString& base, DWORD n, const CString& extension) {
  CString out;
  out.Format(u"%s(%u)%s", base.GetString(), static_cast<unsigned>(n), extension.GetString());
  return out;
}

// Renumbers first and names second, since the number depends on what is left in the folder. `name`
// may hold subfolders, so the folder really listed is the parent of the joined path. `out` is set
// only on success.
bool FinishRevision(const CString& folder, const char16_t* name, DWORD count, CString& out,
                    const Destination_Root* confine = nullptr) {
  CString base, extension;
  SplitName(name, base, extension);
  CString full = join_path(folder, base);
  int number = renumber_revisions(full, extension, count, confine);
  if (number < 0) return false;
  out = Numbered(full, static_cast<DWORD>(number), extension);
  return true;
}

struct Revision {
  DWORD number;
  std::string linuxName;
};

}  // namespace

Full_Path_Mapper::Full_Path_Mapper() {
  // At most 15 characters of the name are kept, so computers whose names agree that far get the
  // same folder.
  CString name;
  if (platform::GetComputerNameString(name) && !name.IsEmpty()) m_computer = name.Left(15);
  else m_computer = u"default";
}

// Builds the path from the root, a folder for the source and the name. "C:\Data" on computer PC
// gives the folder "PC_C" followed by "\Data"; for a UNC path the two leading backslashes are
// dropped, so server and share become folders. Other forms of watched path fail with
// ERROR_INVALID_PARAMETER.
bool Full_Path_Mapper::map(const char16_t* watched, const char16_t* name, const char16_t* root, CString& out) const {
  if (!root || !*root) return Fail(ERROR_INVALID_PARAMETER);
  if (IsUnc(watched)) {
    out = join_path(join_path(root, watched + 2), name);
    return true;
  }
  if (IsDrivePath(watched)) {
    CString folder = m_computer + u"_" + CString(watched, 1);
    out = join_path(join_path(join_path(root, folder), watched + 2), name);
    return true;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

// The "revision" folder sits directly under the root for a UNC source, but below the computer and
// drive folder for a drive path. Code that looks for revisions has to go by this method rather
// than insert the folder itself.
bool Full_Path_Mapper::revision_folder(const char16_t* watched, const char16_t* root, CString& out) const {
  if (!root || !*root) return Fail(ERROR_INVALID_PARAMETER);
  if (IsUnc(watched)) {
    out = join_path(join_path(root, u"revision"), watched + 2);
    return true;
  }
  if (IsDrivePath(watched)) {
    CString folder = m_computer + u"_" + CString(watched, 1);
    out = join_path(join_path(join_path(root, folder), u"revision"), watched + 2);
    return true;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

// Changes the disk although it only answers a path: old revisions are deleted and renamed on the
// way. It passes no confining destination, so it works by path.
bool Full_Path_Mapper::revision_path(const char16_t* watched, const char16_t* name, const char16_t* root, DWORD count,
                                     CString& out) const {
  CString folder;
  if (!revision_folder(watched, root, folder)) return false;
  return FinishRevision(folder, name, count, out);
}

// "C:\" gives "C" and "C:\Work\Docs" gives "Docs". Watched folders with the same last component
// therefore share one folder under a root.
CString Short_Path_Mapper::component(const char16_t* watched) {
  if (is_drive_root(watched)) return CString(watched, 1);
  return last_component(watched);
}

bool Short_Path_Mapper::map(const char16_t* watched, const char16_t* name, const char16_t* root, CString& out) const {
  if (!watched || !*watched || !root || !*root) return Fail(ERROR_INVALID_PARAMETER);
  out = join_path(join_path(root, component(watched)), name);
  return true;
}

bool Short_Path_Mapper::revision_folder(const char16_t* watched, const char16_t* root, CString& out) const {
  if (!watched || !*watched || !root || !*root) return Fail(ERROR_INVALID_PARAMETER);
  out = join_path(join_path(root, u"revision"), component(watched));
  return true;
}

bool Short_Path_Mapper::revision_path(const char16_t* watched, const char16_t* name, const char16_t* root, DWORD count,
                                      CString& out) const {
  CString folder;
  if (!revision_folder(watched, root, folder)) return false;
  return FinishRevision(folder, name, count, out);
}

std::unique_ptr<Destination_Mapper> make_mapper(bool retainFullPath) {
  if (retainFullPath) return std::make_unique<Full_Path_Mapper>();
  return std::make_unique<Short_Path_Mapper>();
}

// Lists the folder, keeps the names that are revisions of this file, sorts them by number, deletes
// the oldest beyond the limit and closes the gaps. With a `count` of 0 nothing is deleted.
int renumber_revisions(const CString& base, const CString& extension, DWORD count, const Destination_Root* confine) {
  CString folder = parent_folder(base);
  CString stem = last_component(base);
  auto linuxFolder = confine ? confine->map(folder) : platform::ToLinuxPath(folder.str());
  if (!linuxFolder) return -1;
  platform::Env& env = platform::CurrentEnv();
  std::vector<std::string> names;
  // Inside a job's destination the folder is held open and every step
  // goes from it; otherwise by path.
  int folderFd = -1;
  // Holds a reference, so it sees the descriptor opened later and closes it on each return below.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{folderFd};
  int e = 0;
  if (confine) {
    e = confine->open_folder(*linuxFolder, false, &folderFd);
    if (e == 0) {
      // open_folder answers an O_PATH descriptor, which cannot be listed. A second, readable one
      // is opened for the listing; closedir closes that one, while folderFd stays open for the
      // unlinks and renames.
      int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
      if (!dir) {
        e = errno;
        if (listFd >= 0) ::close(listFd);
      } else {
        while (dirent* d = ::readdir(dir))
          if (std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, "..")) names.emplace_back(d->d_name);
        ::closedir(dir);
      }
    }
  } else {
    e = env.ReadDir(*linuxFolder, &names);
  }
  if (e) {
    // No folder yet means no revisions, so the new one is number 1.
    if (e == ENOENT || e == ENOTDIR) return 1;
    platform::SetLastError(static_cast<DWORD>(destination_error(e)));
    return -1;
  }
  auto unlink = [&](const std::string& name) {
    return confine ? env.UnlinkAt(folderFd, *linuxFolder, name, false)
                   : env.Unlink(*linuxFolder + (linuxFolder->back() == '/' ? "" : "/") + name);
  };
  auto rename = [&](const std::string& from, const std::string& to) {
    // The separator is left out when the folder already ends in one, as "/" does.
    const std::string prefix = *linuxFolder + (linuxFolder->back() == '/' ? "" : "/");
    return confine ? env.RenameAt(folderFd, *linuxFolder, from, folderFd, *linuxFolder, to, false)
                   : env.Rename(prefix + from, prefix + to, false);
  };
  const std::u16string_view s = stem.str(), x = extension.str();
  std::vector<Revision> found;
  for (const std::string& raw : names) {
    // Matching is done on the converted name, while the raw bytes are kept so that the rename and
    // the unlink address the very entry that was listed.
    std::u16string n = platform::FileNameFromBytes(raw);
    // "<stem>(N)<extension>" exactly, N a decimal number above 0.
    if (n.size() < s.size() + x.size() + 3) continue;
    // Inside a job's destination the names are its sources' exactly: the
    // revisions of "x.h" are not those of "X.h".
    auto same = [&](std::u16string_view a, std::u16string_view b) {
      return confine ? a == b : platform::EqualsNoCase(a, b);
    };
    if (!same(std::u16string_view(n).substr(0, s.size()), s)) continue;
    if (!same(std::u16string_view(n).substr(n.size() - x.size()), x)) continue;
    std::u16string_view mid = std::u16string_view(n).substr(s.size(), n.size() - s.size() - x.size());
    if (mid.size() < 3 || mid.front() != u'(' || mid.back() != u')') continue;
    std::u16string_view digits = mid.substr(1, mid.size() - 2);
    // Nine digits stay below the DWORD limit, so the sum below cannot overflow.
    if (digits.size() > 9) continue;
    DWORD value = 0;
    bool ok = !digits.empty();
    for (char16_t c : digits) {
      if (c < u'0' || c > u'9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<DWORD>(c - u'0');
    }
    if (!ok || value == 0) continue;
    found.push_back(Revision{value, raw});
  }
  // Names such as "a(01)" and "a(1)" carry the same number; the second key gives them a fixed
  // order whatever the listing's.
  std::sort(found.begin(), found.end(), [](const Revision& a, const Revision& b) {
    return a.number != b.number ? a.number < b.number : a.linuxName < b.linuxName;
  });
  auto linuxNameOf = [&](DWORD k) {
    return platform::FileNameToBytes(Numbered(stem, k, extension).str());
  };
  size_t first = 0;
  DWORD next = static_cast<DWORD>(found.size()) + 1;
  // With `count` 3 and revisions 1, 2 and 3, `first` is 1: number 1 is deleted, 2 and 3 become 1
  // and 2, and the new one takes 3. With only 2 and 5 present nothing is deleted, they become 1
  // and 2, and the new one is again 3.
  if (count > 0 && found.size() + 1 > count) {
    // The oldest go, so that the new one is number `count`.
    first = found.size() + 1 - count;
    for (size_t i = 0; i < first; ++i) {
      unlink(found[i].linuxName);
      platform::NoteNameRemoved(*linuxFolder, found[i].linuxName);
    }
    next = count;
  }
  DWORD k = 1;
  // Runs upwards, so each rename frees a number before a later revision needs it.
  for (size_t i = first; i < found.size(); ++i, ++k) {
    // The number alone is not enough: "a(01)" counts as 1 but still has to become "a(1)".
    if (found[i].number == k && (confine ? found[i].linuxName == linuxNameOf(k)
                                         : platform::EqualsNoCase(platform::FileNameFromBytes(found[i].linuxName),
                                                                  Numbered(stem, k, extension).str())))
      continue;
    std::string to = linuxNameOf(k);
    // A name already taken is left alone rather than overwritten.
    if (rename(found[i].linuxName, to) == 0) {
      platform::NoteNameRemoved(*linuxFolder, found[i].linuxName);
      platform::NoteNameAdded(*linuxFolder, to);
    }
  }
  return static_cast<int>(next);
}

// Finds the next revision path, which also prunes and renumbers, then moves the copy there, making
// the revision folder when it is missing.
int move_to_revision(const Destination_Mapper& mapper, const char16_t* copy, const char16_t* watched,
                     const char16_t* name, const char16_t* root, DWORD count, DWORD jobId,
                     const Destination_Root* confine) {
  if (count == 0) return 0;
  // A new file has no copy to keep: no listing, no folder.
  auto linuxCopy = confine ? confine->map(CString(copy ? copy : u"")) : platform::ToLinuxPath(copy ? copy : u"");
  struct stat st {};
  // lstat looks at the entry itself, so a link counts as a copy to keep. A directory does not.
  if (!linuxCopy || ::lstat(linuxCopy->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  CString rev, folder;
  // The mapper's revision_path has no parameter for the destination, so the confined case takes
  // its two steps one by one.
  bool named = confine ? mapper.revision_folder(watched, root, folder) && FinishRevision(folder, name, count, rev, confine)
                       : mapper.revision_path(watched, name, root, count, rev);
  if (!named) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to rename '%s' to '%s'. Job id=%u, err=%u, %m\n", copy, u"",
                jobId, platform::GetLastError());
    return -1;
  }
  if (confine) {
    auto linuxRev = confine->map(rev);
    int e = linuxRev ? confine->rename(*linuxCopy, *linuxRev, true, true) : EINVAL;
    // ENOENT means the copy went away since the check above, which leaves nothing to keep.
    if (e == 0 || e == ENOENT) return 0;
    const DWORD error = static_cast<DWORD>(destination_error(e));
    platform::SetLastError(error);
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to rename '%s' to '%s'. Job id=%u, err=%u, %m\n", copy,
                rev.GetString(), jobId, error);
    return -1;
  }
  // A first "not found" may mean that the revision folder is missing, so it is made and the move
  // tried once more. A second one is taken to mean that the copy is gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (platform::MoveFileExW(copy, rev, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return 0;
    DWORD e = platform::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      if (attempt == 1) return 0;
      if (make_directory_chain(parent_folder(rev)) == ERROR_SUCCESS) continue;
      e = platform::GetLastError();
    }
    platform::SetLastError(e);
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to rename '%s' to '%s'. Job id=%u, err=%u, %m\n", copy,
                rev.GetString(), jobId, e);
    return -1;
  }
  return 0;
}

}  // namespace twinsvc
