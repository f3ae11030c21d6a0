/*
 * Makes LVM snapshots by running the lvm2 and mount tools, and mounts them read-only under the
 * runtime folder. Take clears leftovers once, then for each distinct mount point finds the logical
 * volume, reserves a locked name, creates the snapshot volume and mounts it. That one name serves
 * as the volume's name and as its mount folder, which is how a leftover can be traced back to its
 * volume. The returned set undoes it all when destroyed.
 */
#include "platform/snapshot/LvmSnapshot.h"

#include "platform/core/Errors.h"
#include "platform/files/MountTable.h"
#include "platform/identity/UserAccount.h"
#include "platform/identity/UserProcess.h"
#include "platform/paths/PathMap.h"
#include "platform/snapshot/SnapshotStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>

namespace platform {
namespace {

constexpr DWORD kToolWaitMs = 120 * 1000;

// Runs a tool of lvm2 or util-linux as the service with an argument vector;
// its output (first line) in *out when asked for.
int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  // The tool runs under the account of the effective user id; without such an account nothing is
  // started.
  auto self = LookUpUser(::geteuid());
  if (!self) return EPERM;
  int pipeFds[2] = {-1, -1};
  if (out && ::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  ProcessStart start;
  start.argv = argv;
  start.workingFolder = "/";
  start.stdoutFd = out ? pipeFds[1] : -1;
  const pid_t pid = StartProcessAsUser(*self, start);
  // The parent must drop its copy of the write end, or the read below would never see the end of
  // the output.
  if (out) ::close(pipeFds[1]);
  if (pid < 0) {
    if (out) ::close(pipeFds[0]);
    return ENOENT;
  }
  if (out) {
    char buffer[512];
    ssize_t n;
    // Gathers output until the tool closes it or 4096 bytes are reached. The size is tested before
    // each append, so an empty string can grow to 4095 + 512 = 4607 bytes at most.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 && out->size() < 4096)
      out->append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
  }
  DWORD code = 0;
  if (WaitForProcess(pid, kToolWaitMs, &code) != WAIT_OBJECT_0) {
    TerminateProcess(pid);
    return ETIMEDOUT;
  }
  // Any exit code but 0 becomes EIO; the tool's own code is not passed on.
  return code == 0 ? 0 : EIO;
}

// lvs indents its lines and ends them with a line feed, which would otherwise become part of a
// volume name.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// "vg/lv" of a device that is a logical volume (and no snapshot itself).
std::optional<std::string> LogicalVolumeOf(const std::string& device) {
  std::string out;
  // With "/" as separator a line looks like "  vg0/root/-wi-ao----" and splits into group, volume
  // and attributes.
  if (RunTool({"/sbin/lvs", "--noheadings", "--separator", "/", "-o", "vg_name,lv_name,lv_attr", device}, &out) != 0)
    return std::nullopt;
  std::istringstream fields(Trim(out));
  std::string vg, lv, attr;
  if (!std::getline(fields, vg, '/') || !std::getline(fields, lv, '/') || !std::getline(fields, attr)) return std::nullopt;
  // The first attribute letter is the volume type; s and S mark snapshots, which are turned down.
  if (attr.empty() || attr[0] == 's' || attr[0] == 'S') return std::nullopt;
  return vg + "/" + lv;
}

std::string StoreFolder() {
  const std::string parent = RuntimeFolder() + "/snapshots";
  return parent;
}

// The order matters: a mounted volume is in use and cannot be removed. Results are ignored, so
// each step is tried even when an earlier one had nothing to do. With an empty vg only the mount
// and its folder are removed.
void RemoveSnapshot(const std::string& folder, const std::string& vg, const std::string& name) {
  const std::string mountPoint = folder + "/" + name;
  RunTool({"/bin/umount", mountPoint});
  ::rmdir(mountPoint.c_str());
  if (!vg.empty()) RunTool({"/sbin/lvremove", "-f", vg + "/" + name});
}

struct Held {
  std::string folder, name, vg;
  int lockFd = -1;
};

class LvmSet : public SnapshotSet {
 public:
  // The volume is removed before its name and lock are given up.
  ~LvmSet() override {
    for (Held& h : m_held) {
      RemoveSnapshot(h.folder, h.vg, h.name);
      SnapshotStore::Forget(h.folder, h.name, h.lockFd);
    }
  }
  bool Taken() const override { return true; }
  std::string Root(std::size_t index) const override { return index < m_roots.size() ? m_roots[index] : std::string(); }
  std::vector<Held> m_held;
  std::vector<std::string> m_roots;
};

}  // namespace

bool DeviceMapperPresent() {
  // The node can be there while the kernel has no driver behind it: only
  // an open tells (ENODEV then).
  const int fd = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::pair<std::string, std::string>> MountSourceOf(const std::string& mountPoint) {
  // The shared pointer keeps the table alive while the entry is read; the strings are copied into
  // the result.
  const std::shared_ptr<const MountTable> table = CurrentMountTable();
  const MountEntry* mount = table->At(mountPoint);  // the last of those stacked there
  if (!mount) return std::nullopt;
  return std::make_pair(mount->source, mount->type);
}

bool LvmSnapshotProvider::CanSnapshot(const std::string& mountPoint) {
  if (!DeviceMapperPresent()) return false;
  auto source = MountSourceOf(mountPoint);
  // The prefix test comes first, so lvs is not run for sources such as "tmpfs" or "proc".
  return source && source->first.rfind("/dev/", 0) == 0 && LogicalVolumeOf(source->first).has_value();
}

int LvmSnapshotProvider::Take(const std::vector<std::string>& mountPoints, std::unique_ptr<SnapshotSet>* set) {
  if (!DeviceMapperPresent()) return EOPNOTSUPP;
  ::mkdir(RuntimeFolder().c_str(), 0755);
  SnapshotStore store(StoreFolder());
  if (int e = store.Open()) return e;
  // A leftover's volume group is not known from its name alone: lvs finds it.
  store.RemoveLeftovers([&](const std::string& name) {
    // Stays empty when lvs finds no volume of that name, and RemoveSnapshot then skips lvremove.
    std::string vg;
    RunTool({"/sbin/lvs", "--noheadings", "-o", "vg_name", "-S", "lv_name=" + name}, &vg);
    RemoveSnapshot(store.Folder(), Trim(vg), name);
  });
  auto taken = std::make_unique<LvmSet>();
  for (const std::string& mount : mountPoints) {
    std::size_t same = 0;
    while (same < taken->m_roots.size() && mountPoints[same] != mount) ++same;
    // A mount point named twice shares the first one's root but adds no Held, so its volume is
    // removed once.
    if (same < taken->m_roots.size()) {
      taken->m_roots.push_back(taken->m_roots[same]);
      continue;
    }
    auto source = MountSourceOf(mount);
    std::optional<std::string> lv = source ? LogicalVolumeOf(source->first) : std::nullopt;
    if (!lv) return EOPNOTSUPP;
    Held held;
    held.folder = store.Folder();
    // "vg0/root" gives "vg0"; a snapshot always lies in its origin's group.
    held.vg = lv->substr(0, lv->find('/'));
    if (int e = store.NewName(&held.name, &held.lockFd)) return e;
    // A 10 GiB origin gets about 2 GiB for changes. Until the Held is in the set, its destructor
    // knows nothing of it, so each failure from here on must give the name back itself.
    if (int e = RunTool({"/sbin/lvcreate", "-s", "-l", "20%ORIGIN", "-n", held.name, *lv})) {
      SnapshotStore::Forget(held.folder, held.name, held.lockFd);
      return e;
    }
    const std::string point = held.folder + "/" + held.name;
    // XFS refuses a second mount of the same file-system id without nouuid.
    const std::string options = source->second == "xfs" ? "ro,nouuid" : "ro";
    // mkdir is tried first and mount only if it worked. The volume exists by now, so either
    // failure has to remove it as well as the name.
    if (::mkdir(point.c_str(), 0700) != 0 ||
        RunTool({"/bin/mount", "-o", options, "/dev/" + held.vg + "/" + held.name, point}) != 0) {
      RemoveSnapshot(held.folder, held.vg, held.name);
      SnapshotStore::Forget(held.folder, held.name, held.lockFd);
      return EIO;
    }
    taken->m_roots.push_back(point);
    taken->m_held.push_back(std::move(held));
  }
  *set = std::move(taken);
  return 0;
}

}  // namespace platform
