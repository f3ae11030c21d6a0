// The folder where a snapshot backend keeps its snapshots, one lock file
// "<name>.lock" beside each. The run that made a snapshot holds an flock on
// its lock file for as long as the snapshot lives; the kernel drops the
// lock when that run ends, also when it was killed, so an unlocked lock file
// marks a leftover, which the next take removes. The folder's own ".lock"
// keeps one take or clean-up at a time across processes. The folder belongs
// to the service alone (mode 0700): what lies there is the frozen content of
// whole volumes. Any thread; one object per take.
#pragma once

#include <functional>
#include <string>

namespace platform {

class SnapshotStore {
 public:
  // Takes the folder's lock; Open() answers 0 or an errno.
  explicit SnapshotStore(std::string folder) : m_folder(std::move(folder)) {}
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // Makes the folder (root-only) when it is missing, refuses one that others
  // may write or that is a link, and takes the folder's lock.
  int Open();
  // Removes every snapshot whose run is gone: `remove(name)` is called for
  // each name whose lock file is not held (and for each entry with no lock
  // file at all), the lock file then deleted.
  void RemoveLeftovers(const std::function<void(const std::string& name)>& remove);
  // A new snapshot name with its lock file made and held: 0 or an errno.
  int NewName(std::string* name, int* lockFd);

  const std::string& Folder() const { return m_folder; }

  // Gives up a snapshot's lock file once the snapshot itself is gone.
  static void Forget(const std::string& folder, const std::string& name, int lockFd);

 private:
  std::string m_folder;
  int m_lockFd = -1;
};

}  // namespace platform
