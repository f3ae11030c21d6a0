/*
 * Names snapshots and tells live ones from leftovers by flock locks on files in one folder. Open
 * makes and checks the folder and waits for its lock, which the object holds until it is
 * destroyed; RemoveLeftovers and NewName do not check for that lock, so Open must have succeeded
 * first. NewName hands the snapshot's own lock descriptor to the caller, who keeps it open while
 * the snapshot lives and then gives it to Forget.
 */
#include "platform/snapshot/SnapshotStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <set>
#include <vector>

namespace platform {
namespace {

constexpr char kLockSuffix[] = ".lock";
constexpr char kPrefix[] = "snap-";

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::atomic<unsigned> g_counter{0};

}  // namespace

SnapshotStore::~SnapshotStore() {
  if (m_lockFd >= 0) ::close(m_lockFd);
}

int SnapshotStore::Open() {
  if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  // lstat sees a link as a link, which then fails the directory test. Any group or other bit is
  // refused: 0750 leaves 0050 after the mask.
  if (::lstat(m_folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return EPERM;
  m_lockFd = ::open((m_folder + "/" + kLockSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_lockFd < 0) return errno;
  while (::flock(m_lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void SnapshotStore::RemoveLeftovers(const std::function<void(const std::string& name)>& remove) {
  DIR* dir = ::opendir(m_folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) names.push_back(e->d_name);
  ::closedir(dir);
  std::set<std::string> locked;
  for (const std::string& n : names) {
    if (!EndsWith(n, kLockSuffix) || n.rfind(kPrefix, 0) != 0) continue;
    const std::string base = n.substr(0, n.size() - (sizeof kLockSuffix - 1));
    const std::string path = m_folder + "/" + n;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // The lock is refused even for a snapshot held by this same process, since flock treats
    // separate opens as separate holders.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove(base);
      ::unlink(path.c_str());
    } else {
      locked.insert(base);
    }
    ::close(fd);
  }
  // A snapshot without a lock file lost its run between the two.
  for (const std::string& n : names) {
    if (n.rfind(kPrefix, 0) != 0 || EndsWith(n, kLockSuffix) || locked.count(n)) continue;
    struct stat st {};
    // Spares an entry whose lock file is there but could not be opened above. A leftover removed
    // in the first loop can reach `remove` again here, so the callback has to accept a name
    // already gone.
    if (::lstat((m_folder + "/" + n + kLockSuffix).c_str(), &st) == 0) continue;
    remove(n);
  }
}

int SnapshotStore::NewName(std::string* name, int* lockFd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    *name = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(now.tv_sec) + "-" +
            std::to_string(g_counter.fetch_add(1));
    const std::string path = m_folder + "/" + *name + kLockSuffix;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The counter has moved on, so the next attempt tries a different name.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return e;
    }
    *lockFd = fd;
    return 0;
  }
  return EEXIST;
}

// The file goes before the lock does, so no other run finds it unlocked in between.
void SnapshotStore::Forget(const std::string& folder, const std::string& name, int lockFd) {
  ::unlink((folder + "/" + name + kLockSuffix).c_str());
  if (lockFd >= 0) ::close(lockFd);
}

}  // namespace platform
