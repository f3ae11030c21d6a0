// Snapshots of whole raw volumes (the image file or block device that the
// drive table names for a drive), for the image engine, which reads a volume
// cluster by cluster. A volume snapshot's device path names a frozen copy
// that reads as the volume did when it was taken. Backends: the live volume
// (no snapshot; the caller must say so), a reflink copy of an image-file
// volume where its file system shares blocks (FICLONE), and an LVM snapshot
// of a logical volume. A process-wide current provider, swapped by tests;
// providers are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

class VolumeSnapshot {
 public:
  virtual ~VolumeSnapshot() = default;
  // False: nothing was frozen and the device path is the live volume.
  virtual bool Taken() const = 0;
  virtual const std::string& DevicePath() const = 0;
};

class VolumeSnapshotProvider {
 public:
  virtual ~VolumeSnapshotProvider() = default;
  virtual const char* Name() const = 0;
  // Takes a snapshot of the raw volume at `volumePath`: 0 or an errno.
  virtual int TakeVolume(const std::string& volumePath, std::unique_ptr<VolumeSnapshot>* snapshot) = 0;
};

// The live volume itself: Taken() is false.
class LiveVolumeProvider : public VolumeSnapshotProvider {
 public:
  const char* Name() const override { return "live"; }
  int TakeVolume(const std::string& volumePath, std::unique_ptr<VolumeSnapshot>* snapshot) override;
};

// A reflink copy beside an image file: EOPNOTSUPP (or EXDEV, EINVAL) where
// the file system cannot share blocks, ENOTSUP for a volume that is no
// regular file. The copy is removed when the snapshot is released.
class ReflinkVolumeProvider : public VolumeSnapshotProvider {
 public:
  const char* Name() const override { return "reflink"; }
  int TakeVolume(const std::string& volumePath, std::unique_ptr<VolumeSnapshot>* snapshot) override;
};

// "lvcreate --snapshot" of a logical volume, "lvremove" at release; ENOTSUP
// for a volume that is no logical volume.
class LvmVolumeProvider : public VolumeSnapshotProvider {
 public:
  const char* Name() const override { return "lvm"; }
  int TakeVolume(const std::string& volumePath, std::unique_ptr<VolumeSnapshot>* snapshot) override;
};

// The default: reflink, then LVM, then the live volume.
class AutoVolumeProvider : public VolumeSnapshotProvider {
 public:
  const char* Name() const override { return "auto"; }
  int TakeVolume(const std::string& volumePath, std::unique_ptr<VolumeSnapshot>* snapshot) override;
};

// The raw volume (image file or block device) that the drive table names
// for a drive, or nullopt when it names none.
std::optional<std::string> RawVolumeOfDrive(char16_t letter);

VolumeSnapshotProvider& CurrentVolumeSnapshotProvider();
// Installs `provider` (nullptr: the default) and answers the previous one.
VolumeSnapshotProvider* SetCurrentVolumeSnapshotProvider(VolumeSnapshotProvider* provider);

// Removes the reflink copies and LVM snapshots this system left behind (a
// service that died holding one); called at service start.
void RemoveStaleVolumeSnapshots(const std::string& volumePath);
// The same for the raw volume of every drive of the drive table.
void RemoveStaleVolumeSnapshotsOfDrives();

}  // namespace platform
