/*
 * Makes read-only btrfs snapshots of mounted subvolumes and ties their life to a set object. Take
 * walks the mount points and has TakeOne reserve a locked name in the store and create the
 * snapshot there. The set then keeps one root per requested mount point, in the same order, and
 * one Held per snapshot really made; its destructor works through the latter.
 */
#include "platform/snapshot/BtrfsSnapshot.h"

#include "platform/snapshot/SnapshotStore.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The inode number of every subvolume's root folder.
constexpr ino_t kSubvolumeRootInode = 256;

// The root mount is turned into an empty prefix, so "/" gives "/.keepline-snapshots" and not a
// path with two slashes.
std::string StoreOf(const std::string& mountPoint) {
  return (mountPoint == "/" ? std::string() : mountPoint) + "/" + kBtrfsSnapshotFolder;
}

// Returns 0 or an errno value. The ioctl takes a name relative to the opened folder, and
// O_NOFOLLOW refuses a symbolic link in the folder's place.
int Destroy(const std::string& folder, const std::string& name) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return errno;
  btrfs_ioctl_vol_args args{};
  std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
  const int rc = ::ioctl(dir, BTRFS_IOC_SNAP_DESTROY, &args);
  // Saved at once, because close may overwrite errno.
  const int e = rc == 0 ? 0 : errno;
  ::close(dir);
  return e;
}

struct Held {
  std::string folder;
  std::string name;
  int lockFd = -1;
};

class BtrfsSet : public SnapshotSet {
 public:
  ~BtrfsSet() override {
    for (Held& h : m_held) {
      // The snapshot goes before its name and lock are given up.
      Destroy(h.folder, h.name);
      SnapshotStore::Forget(h.folder, h.name, h.lockFd);
    }
  }
  bool Taken() const override { return true; }
  std::string Root(std::size_t index) const override {
    return index < m_roots.size() ? m_roots[index] : std::string();
  }
  std::vector<Held> m_held;
  std::vector<std::string> m_roots;
};

// Returns 0 or an errno value; *held is written only on success, so a failed call leaves the
// caller nothing to release.
int TakeOne(const std::string& mountPoint, Held* held) {
  SnapshotStore store(StoreOf(mountPoint));
  if (int e = store.Open()) return e;
  store.RemoveLeftovers([&](const std::string& name) { Destroy(store.Folder(), name); });
  std::string name;
  int lockFd = -1;
  if (int e = store.NewName(&name, &lockFd)) return e;
  const int source = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int target = ::open(store.Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  int e = source < 0 || target < 0 ? errno : 0;
  if (e == 0) {
    btrfs_ioctl_vol_args_v2 args{};
    args.fd = source;
    args.flags = BTRFS_SUBVOL_RDONLY;
    std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
    if (::ioctl(target, BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) e = errno;
  }
  if (source >= 0) ::close(source);
  if (target >= 0) ::close(target);
  if (e != 0) {
    // The name was reserved before the snapshot was tried, so a failure has to give it back here.
    SnapshotStore::Forget(store.Folder(), name, lockFd);
    return e;
  }
  *held = {store.Folder(), name, lockFd};
  return 0;
}

}  // namespace

// Being on btrfs is not enough: a mount of a plain folder inside a subvolume has another inode
// number and is refused.
bool BtrfsSnapshotProvider::CanSnapshot(const std::string& mountPoint) {
  struct statfs fs {};
  struct stat st {};
  return ::statfs(mountPoint.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC &&
         ::stat(mountPoint.c_str(), &st) == 0 && st.st_ino == kSubvolumeRootInode;
}

int BtrfsSnapshotProvider::Take(const std::vector<std::string>& mountPoints, std::unique_ptr<SnapshotSet>* set) {
  auto taken = std::make_unique<BtrfsSet>();
  for (const std::string& mount : mountPoints) {
    // One snapshot for a file system named twice.
    std::size_t same = 0;
    while (same < taken->m_roots.size() && mountPoints[same] != mount) ++same;
    // For {"/a", "/b", "/a"} the third entry stops at same = 0 and reuses that root: three roots,
    // two held snapshots, so nothing is destroyed twice.
    if (same < taken->m_roots.size()) {
      taken->m_roots.push_back(taken->m_roots[same]);
      continue;
    }
    if (!CanSnapshot(mount)) return EOPNOTSUPP;
    Held held;
    if (int e = TakeOne(mount, &held)) return e;  // the set made so far is released
    taken->m_roots.push_back(held.folder + "/" + held.name);
    taken->m_held.push_back(std::move(held));
  }
  *set = std::move(taken);
  return 0;
}

}  // namespace platform
