/*
 * Freezes raw volumes, either as a reflink copy of an image file or as an LVM snapshot of a
 * logical volume, and falls back to the live volume. Each provider's TakeVolume hands out a Frozen
 * object, whose destructor undoes what was made. The current provider is an atomic pointer, with
 * the automatic one used when it is null. The names given to copies and snapshots are built again
 * by the stale clean-up, so both sides must change together.
 */
#include "platform/snapshot/VolumeSnapshot.h"

#include "platform/paths/PathMap.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <vector>

namespace platform {
namespace {

// The copies this system makes carry this mark in their names.
constexpr char kMark[] = ".keepline-snapshot-";

// Release depends on two fields: not taken does nothing, taken with an empty command unlinks the
// file at m_path, and otherwise the command is run. The destructor waits for that command to end.
class Frozen : public VolumeSnapshot {
 public:
  Frozen(std::string path, bool taken, std::vector<std::string> release)
      : m_path(std::move(path)), m_taken(taken), m_release(std::move(release)) {}
  ~Frozen() override {
    if (!m_taken) return;
    if (m_release.empty()) {
      unlink(m_path.c_str());
      return;
    }
    RunQuiet(m_release);
  }
  bool Taken() const override { return m_taken; }
  const std::string& DevicePath() const override { return m_path; }

  // Answers the command's exit code, 127 when it could not be started, or -1 when fork or waitpid
  // failed or a signal ended it. argv[0] must be a path, as execv does not search PATH.
  static int RunQuiet(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      // _exit skips the exit handlers and stdio buffers that the child inherited from the parent.
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string m_path;
  bool m_taken;
  std::vector<std::string> m_release;
};

std::atomic<VolumeSnapshotProvider*> g_current{nullptr};

// "/srv/c.img" gives "/srv", "/c.img" gives "/", and a bare name gives ".".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> RawVolumeOfDrive(char16_t letter) {
  auto entry = FindDrive(letter);
  if (!entry) return std::nullopt;
  // An image goes ahead of a device when the entry has both; a relative path is taken under the
  // machine root.
  const std::string& raw = !entry->image.empty() ? entry->image : entry->device;
  if (raw.empty()) return std::nullopt;
  return raw.front() == '/' ? raw : UnderMachineRoot(raw);
}

int LiveVolumeProvider::TakeVolume(const std::string& volumePath, std::unique_ptr<VolumeSnapshot>* snapshot) {
  *snapshot = std::make_unique<Frozen>(volumePath, false, std::vector<std::string>{});
  return 0;
}

int ReflinkVolumeProvider::TakeVolume(const std::string& volumePath, std::unique_ptr<VolumeSnapshot>* snapshot) {
  struct stat st {};
  if (stat(volumePath.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return ENOTSUP;
  int from = open(volumePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return errno;
  // The copy lies beside the volume because FICLONE shares blocks only within one file system.
  // mkostemp writes over the six X's in place, so it needs the string's own buffer.
  std::string copy = FolderOf(volumePath) + "/" + kMark + BaseOf(volumePath) + "-XXXXXX";
  int to = mkostemp(copy.data(), O_CLOEXEC);
  if (to < 0) {
    int e = errno;
    close(from);
    return e;
  }
  fchmod(to, 0600);
  // The error is kept before close and unlink can change errno.
  int e = ioctl(to, FICLONE, from) == 0 ? 0 : errno;
  close(from);
  close(to);
  if (e != 0) {
    unlink(copy.c_str());
    return e;
  }
  *snapshot = std::make_unique<Frozen>(copy, true, std::vector<std::string>{});
  return 0;
}

int LvmVolumeProvider::TakeVolume(const std::string& volumePath, std::unique_ptr<VolumeSnapshot>* snapshot) {
  struct stat st {};
  if (stat(volumePath.c_str(), &st) != 0) return errno;
  if (!S_ISBLK(st.st_mode) || access("/sbin/lvcreate", X_OK) != 0) return ENOTSUP;
  // "/dev/<vg>/<lv>": the logical volume's own name.
  char resolved[4096];
  if (realpath(volumePath.c_str(), resolved) == nullptr) return errno;
  std::string path = volumePath;
  if (path.rfind("/dev/", 0) != 0 || std::count(path.begin(), path.end(), '/') != 3) return ENOTSUP;
  // For "/dev/vg0/data" the next slash is at 8, so three characters from 5 give "vg0".
  const std::string group = path.substr(5, path.find('/', 5) - 5);
  // The name is fixed for each volume, so while one snapshot of it exists a second lvcreate fails
  // and ends in EIO.
  const std::string name = std::string("keepline-snapshot-") + BaseOf(path);
  if (Frozen::RunQuiet({"/sbin/lvcreate", "--snapshot", "--extents", "10%ORIGIN", "--name", name, path}) != 0) {
    return EIO;
  }
  const std::string device = "/dev/" + group + "/" + name;
  *snapshot = std::make_unique<Frozen>(device, true, std::vector<std::string>{"/sbin/lvremove", "-f", device});
  return 0;
}

// Whatever error a backend gives, the next one is tried, and the live one answers 0. Success
// therefore does not mean frozen: the caller must ask Taken().
int AutoVolumeProvider::TakeVolume(const std::string& volumePath, std::unique_ptr<VolumeSnapshot>* snapshot) {
  ReflinkVolumeProvider reflink;
  if (reflink.TakeVolume(volumePath, snapshot) == 0) return 0;
  LvmVolumeProvider lvm;
  if (lvm.TakeVolume(volumePath, snapshot) == 0) return 0;
  LiveVolumeProvider live;
  return live.TakeVolume(volumePath, snapshot);
}

VolumeSnapshotProvider& CurrentVolumeSnapshotProvider() {
  static AutoVolumeProvider automatic;
  VolumeSnapshotProvider* p = g_current.load();
  return p ? *p : automatic;
}

VolumeSnapshotProvider* SetCurrentVolumeSnapshotProvider(VolumeSnapshotProvider* provider) {
  return g_current.exchange(provider);
}

// Matches by name alone and does not ask whether a snapshot is in use, so it must run before any
// is taken for this volume.
void RemoveStaleVolumeSnapshots(const std::string& volumePath) {
  const std::string folder = FolderOf(volumePath);
  // The closing hyphen keeps copies of "c.img2" from matching "c.img".
  const std::string prefix = std::string(kMark) + BaseOf(volumePath) + "-";
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlink((folder + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  std::string path = volumePath;
  if (path.rfind("/dev/", 0) == 0 && std::count(path.begin(), path.end(), '/') == 3 &&
      access("/sbin/lvremove", X_OK) == 0) {
    const std::string group = path.substr(5, path.find('/', 5) - 5);
    const std::string stale = "/dev/" + group + "/keepline-snapshot-" + BaseOf(path);
    struct stat st {};
    if (stat(stale.c_str(), &st) == 0) Frozen::RunQuiet({"/sbin/lvremove", "-f", stale});
  }
}

void RemoveStaleVolumeSnapshotsOfDrives() {
  for (const DriveEntry& drive : DriveTable()) {
    // The same choice as in RawVolumeOfDrive, so the search runs where snapshots of that drive's
    // volume were made.
    const std::string& raw = !drive.image.empty() ? drive.image : drive.device;
    if (raw.empty()) continue;
    RemoveStaleVolumeSnapshots(raw.front() == '/' ? raw : UnderMachineRoot(raw));
  }
}

}  // namespace platform
