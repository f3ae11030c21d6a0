// The LVM backend of the folder snapshot provider: for a volume whose file
// system lies on a logical volume, a snapshot volume ("lvcreate -s", a
// fifth of the origin's size for the changes made while it lives) mounted
// read-only under "<run>/keepline/snapshots/<name>", unmounted and removed
// when the set is released; a killed run's snapshot goes at the next take
// (SnapshotStore.h). It needs the kernel's device mapper
// ("/dev/mapper/control") and the lvm2 tools; without them it takes
// nothing. Needs the rights of root. Thread-safe.
#pragma once

#include "platform/snapshot/SnapshotProvider.h"

#include <optional>

namespace platform {

class LvmSnapshotProvider : public SnapshotProvider {
 public:
  const char* Name() const override { return "lvm"; }
  bool CanSnapshot(const std::string& mountPoint) override;
  int Take(const std::vector<std::string>& mountPoints, std::unique_ptr<SnapshotSet>* set) override;
};

// Whether the kernel offers the device mapper that LVM snapshots need
// ("/dev/mapper/control" opens).
bool DeviceMapperPresent();
// The device and file-system type mounted at exactly `mountPoint` (the
// last of the mounts stacked there), from the kept mount table.
std::optional<std::pair<std::string, std::string>> MountSourceOf(const std::string& mountPoint);

}  // namespace platform
