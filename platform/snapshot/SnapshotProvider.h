// Snapshots of volumes behind one interface, so that the shadow-copy agent
// does not care how a frozen view is made. The live backend reads the live
// file system: it can snapshot no volume, and a set it is asked for anyway
// says that no snapshot was taken and points at the live folders. The btrfs
// backend (BtrfsSnapshot.h) and the LVM backend (LvmSnapshot.h) freeze
// what they can. `provider` of the section [snapshot] of platform.ini picks
// one: "auto" (the default: btrfs, else LVM, for each file system), "live",
// "btrfs" or "lvm". A process-wide current provider, swapped by tests as the
// file layer's Env is; providers must be thread-safe.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One set of snapshots taken at one instant; destroying it releases them.
class SnapshotSet {
 public:
  virtual ~SnapshotSet() = default;
  // False: no snapshot was taken and every root is the live volume.
  virtual bool Taken() const = 0;
  // The Linux folder where volume `index` (in the order given to Take) is
  // seen as it was at the instant of the set.
  virtual std::string Root(std::size_t index) const = 0;
};

class SnapshotProvider {
 public:
  virtual ~SnapshotProvider() = default;
  virtual const char* Name() const = 0;
  // Whether a snapshot of the volume mounted at `mountPoint` can be taken.
  virtual bool CanSnapshot(const std::string& mountPoint) = 0;
  // Takes a set for the volumes mounted at `mountPoints`; 0 or an errno.
  virtual int Take(const std::vector<std::string>& mountPoints, std::unique_ptr<SnapshotSet>* set) = 0;
};

// The backend that reads the live file system.
class LiveFileSystemProvider : public SnapshotProvider {
 public:
  const char* Name() const override { return "live"; }
  bool CanSnapshot(const std::string& mountPoint) override { return false; }
  int Take(const std::vector<std::string>& mountPoints, std::unique_ptr<SnapshotSet>* set) override;
};

// Each file system by the first backend that can take it (btrfs, then LVM);
// a set with one that none can take reads that one live and is not Taken().
class AutoSnapshotProvider : public SnapshotProvider {
 public:
  const char* Name() const override { return "auto"; }
  bool CanSnapshot(const std::string& mountPoint) override;
  int Take(const std::vector<std::string>& mountPoints, std::unique_ptr<SnapshotSet>* set) override;
};

// The provider installed by SetCurrentSnapshotProvider, else the one the
// setting names (read at each call; an unknown name counts as "auto").
SnapshotProvider& CurrentSnapshotProvider();
// The backend of that name ("auto", "live", "btrfs", "lvm"), or nullptr.
SnapshotProvider* SnapshotProviderNamed(const std::string& name);
// Installs `provider` (nullptr: none, the setting chooses again) and answers
// the one installed before (nullptr when there was none).
SnapshotProvider* SetCurrentSnapshotProvider(SnapshotProvider* provider);

class ScopedSnapshotProvider {
 public:
  explicit ScopedSnapshotProvider(SnapshotProvider& p) : m_previous(SetCurrentSnapshotProvider(&p)) {}
  ~ScopedSnapshotProvider() { SetCurrentSnapshotProvider(m_previous); }
  ScopedSnapshotProvider(const ScopedSnapshotProvider&) = delete;
  ScopedSnapshotProvider& operator=(const ScopedSnapshotProvider&) = delete;

 private:
  SnapshotProvider* m_previous;
};

// The mount point of the file system that holds `linuxPath` (links
// followed; the nearest existing folder on the way when the path does not
// exist), from the process's kept mount table (MountTable.h, read again only
// after a mount came or went); nullopt when it cannot be told.
std::optional<std::string> MountPointOf(const std::string& linuxPath);

// GetVolumePathNameW: the leading part of `fileName`, in the form it was
// given ("C:\", "\\?\C:\", "\\host\share\", "C:\mnt\data\" for a volume
// mounted in a folder), that names the root of its volume, with a trailing
// backslash. FALSE with the last error set (3, 123, or 206 when the buffer
// of `bufferLength` characters is too small).
BOOL GetVolumePathNameW(const char16_t* fileName, char16_t* volumePathName, DWORD bufferLength);

}  // namespace platform
