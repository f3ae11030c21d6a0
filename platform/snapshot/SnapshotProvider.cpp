/*
 * Picks the backend that freezes mounted file systems, joins the btrfs and LVM backends into one
 * automatic choice, and finds the volume root in a Windows path. A caller takes a provider from
 * CurrentSnapshotProvider, hands Take a list of mount points and asks the set for each root by its
 * position in that list. The backends are function-local statics shared by the whole process, and
 * an atomic pointer holds an installed provider that goes ahead of the ini setting.
 * GetVolumePathNameW gets the mount from MountPointOf, then lengthens the Windows path until it
 * resolves to a folder under that mount.
 */
#include "platform/snapshot/SnapshotProvider.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/files/MountTable.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"
#include "platform/snapshot/BtrfsSnapshot.h"
#include "platform/snapshot/LvmSnapshot.h"

#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

namespace platform {
namespace {

class LiveSet : public SnapshotSet {
 public:
  explicit LiveSet(std::vector<std::string> roots) : m_roots(std::move(roots)) {}
  bool Taken() const override { return false; }
  std::string Root(std::size_t index) const override { return index < m_roots.size() ? m_roots[index] : ""; }

 private:
  std::vector<std::string> m_roots;
};

LiveFileSystemProvider& TheLiveProvider() {
  static LiveFileSystemProvider provider;
  return provider;
}

// Not owned: whoever installs a provider keeps it alive until it is swapped out again. Null means
// that none is installed.
std::atomic<SnapshotProvider*> g_current{nullptr};

BtrfsSnapshotProvider& TheBtrfsProvider() {
  static BtrfsSnapshotProvider provider;
  return provider;
}

LvmSnapshotProvider& TheLvmProvider() {
  static LvmSnapshotProvider provider;
  return provider;
}

AutoSnapshotProvider& TheAutoProvider() {
  static AutoSnapshotProvider provider;
  return provider;
}

// The sets of the backends that took a part of an automatic set.
class AutoSet : public SnapshotSet {
 public:
  bool Taken() const override { return m_taken; }
  std::string Root(std::size_t index) const override { return index < m_roots.size() ? m_roots[index] : ""; }
  // Keeps the backends' sets alive as long as this one, since destroying a part releases the
  // snapshot that a root points into.
  std::vector<std::unique_ptr<SnapshotSet>> m_parts;
  // One root for each mount asked for, in the same order, with repeats and live ones included.
  // m_parts holds only the sets newly taken, so its positions do not match these.
  std::vector<std::string> m_roots;
  bool m_taken = true;
};

// Matches whole path components: "/mnt/data" holds "/mnt/data/x" but not "/mnt/database", because
// a slash must follow the folder. "/" needs its own case, as the character after it already
// belongs to a name.
bool Under(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The drive or share root at the start of a Windows path ("C:\", "\\?\C:\",
// "\\host\share\", "\\?\UNC\host\share\") with a trailing backslash, and
// how many characters of the path it took; nullopt when there is none.
std::optional<std::pair<std::u16string, std::size_t>> RootOf(std::u16string_view p) {
  std::size_t at = 0;
  bool share = false;
  if (p.size() >= 4 && p.substr(0, 4) == u"\\\\?\\") {
    at = 4;
    if (p.size() >= 8 && EqualsNoCase(p.substr(4, 4), u"UNC\\")) {
      at = 8;
      share = true;
    }
  } else if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    at = 2;
    share = true;
  }
  if (!share) {
    if (p.size() < at + 3 || p[at + 1] != u':' || !IsSeparator(p[at + 2])) return std::nullopt;
    return std::make_pair(std::u16string(p.substr(0, at + 3)), at + 3);
  }
  for (int part = 0; part < 2; ++part) {
    std::size_t end = at;
    while (end < p.size() && !IsSeparator(p[end])) ++end;
    // The host must be followed by a separator, while the share may end the path; an empty host or
    // share is refused.
    if (end == at || (part == 0 && end >= p.size())) return std::nullopt;
    at = end < p.size() ? end + 1 : end;
  }
  std::u16string root(p.substr(0, at));
  // The count returned is of characters taken from the path, not the root's length: "\\host\share"
  // gives a count of 12 and, with the backslash added, a root of 13.
  if (!IsSeparator(root.back())) root += u'\\';
  return std::make_pair(root, at);
}

}  // namespace

int LiveFileSystemProvider::Take(const std::vector<std::string>& mountPoints, std::unique_ptr<SnapshotSet>* set) {
  *set = std::make_unique<LiveSet>(mountPoints);
  return 0;
}

bool AutoSnapshotProvider::CanSnapshot(const std::string& mountPoint) {
  return TheBtrfsProvider().CanSnapshot(mountPoint) || TheLvmProvider().CanSnapshot(mountPoint);
}

int AutoSnapshotProvider::Take(const std::vector<std::string>& mountPoints, std::unique_ptr<SnapshotSet>* set) {
  auto taken = std::make_unique<AutoSet>();
  for (const std::string& mount : mountPoints) {
    // Each pass adds exactly one root, so m_roots and mountPoints share their positions. For "/a",
    // "/b", "/a" the third pass stops at 0 and reuses that root instead of freezing "/a" twice.
    std::size_t same = 0;
    while (same < taken->m_roots.size() && mountPoints[same] != mount) ++same;
    if (same < taken->m_roots.size()) {
      taken->m_roots.push_back(taken->m_roots[same]);
      continue;
    }
    SnapshotProvider* backend = TheBtrfsProvider().CanSnapshot(mount)  ? static_cast<SnapshotProvider*>(&TheBtrfsProvider())
                                : TheLvmProvider().CanSnapshot(mount) ? &TheLvmProvider()
                                                                      : nullptr;
    if (!backend) {
      taken->m_roots.push_back(mount);
      taken->m_taken = false;
      continue;
    }
    std::unique_ptr<SnapshotSet> part;
    // An early return destroys `taken` and so releases the parts already frozen; *set is left as
    // it was.
    if (int e = backend->Take({mount}, &part)) return e;
    taken->m_roots.push_back(part->Root(0));
    taken->m_parts.push_back(std::move(part));
  }
  *set = std::move(taken);
  return 0;
}

SnapshotProvider* SnapshotProviderNamed(const std::string& name) {
  if (name == "auto") return &TheAutoProvider();
  if (name == "live") return &TheLiveProvider();
  if (name == "btrfs") return &TheBtrfsProvider();
  if (name == "lvm") return &TheLvmProvider();
  return nullptr;
}

SnapshotProvider& CurrentSnapshotProvider() {
  if (SnapshotProvider* p = g_current.load()) return *p;
  CString name = ReadProfileString(u"snapshot", u"provider", u"auto", PlatformIniPath());
  // Makes a setting such as " Btrfs " match, as SnapshotProviderNamed compares exactly.
  name.Trim();
  name.MakeLower();
  SnapshotProvider* configured = SnapshotProviderNamed(ToUtf8(name.str()));
  return configured ? *configured : TheAutoProvider();
}

// Swapping and reading the old pointer are one atomic step, so ScopedSnapshotProvider puts back
// exactly what it replaced.
SnapshotProvider* SetCurrentSnapshotProvider(SnapshotProvider* provider) {
  // Putting back "none" restores the setting's choice.
  SnapshotProvider* old = g_current.exchange(provider);
  return old;
}

std::optional<std::string> MountPointOf(const std::string& linuxPath) {
  // The kept table: read again only after a mount came or went.
  const std::shared_ptr<const MountTable> table = CurrentMountTable();
  const MountEntry* mount = table->Holding(linuxPath);
  if (!mount) return std::nullopt;
  return mount->point;
}

BOOL GetVolumePathNameW(const char16_t* fileName, char16_t* volumePathName, DWORD bufferLength) {
  if (!fileName || !volumePathName || bufferLength == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string_view path(fileName);
  auto root = RootOf(path);
  if (!root) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  auto linuxPath = ToLinuxPath(path);
  if (!linuxPath) return FALSE;
  auto mount = MountPointOf(*linuxPath);
  if (!mount) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // The shortest leading part of the path whose folder lies on the volume.
  std::u16string volume = root->first;
  std::size_t at = root->second;
  for (;;) {
    // For "C:\mnt\data\file" with a volume mounted at C:\mnt\data, this tries "C:\", "C:\mnt\" and
    // then "C:\mnt\data\", where it stops. If C: maps to /srv/c and the mount is "/", "C:\"
    // already fits.
    auto folder = ToLinuxPath(volume);
    char resolved[PATH_MAX];
    // Links are resolved first because the mount point is a real path. A part that does not map or
    // does not exist is passed over and the next one added.
    if (folder && realpath(folder->c_str(), resolved) && Under(resolved, *mount)) break;
    std::size_t end = path.find_first_of(u"\\/", at);
    // After the last part `at` can be one past the end, where substr would throw, so this check
    // has to come before it.
    if (at >= path.size()) break;
    if (end == std::u16string_view::npos) end = path.size();
    volume += std::u16string(path.substr(at, end - at)) + u'\\';
    at = end + 1;
  }
  // The extra one is the terminating null: "C:\" needs a buffer of 4.
  if (volume.size() + 1 > bufferLength) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  CopyString16(volumePathName, bufferLength, volume);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform
