// The btrfs backend of the folder snapshot provider: a read-only snapshot
// (BTRFS_IOC_SNAP_CREATE_V2) of the subvolume mounted at a volume's mount
// point, kept in the root-only folder ".keepline-snapshots" at the top of
// that same file system and destroyed when the set is released. A run that
// was killed leaves its snapshot behind; the next take on that file system
// removes it (SnapshotStore.h). Only a mount point that is the root of a
// subvolume can be taken (files of subvolumes nested below it are not in
// its snapshot). Needs the rights of root. Thread-safe.
#pragma once

#include "platform/snapshot/SnapshotProvider.h"

namespace platform {

inline constexpr char kBtrfsSnapshotFolder[] = ".keepline-snapshots";
inline constexpr char16_t kBtrfsSnapshotFolderW[] = u".keepline-snapshots";

class BtrfsSnapshotProvider : public SnapshotProvider {
 public:
  const char* Name() const override { return "btrfs"; }
  bool CanSnapshot(const std::string& mountPoint) override;
  int Take(const std::vector<std::string>& mountPoints, std::unique_ptr<SnapshotSet>* set) override;
};

}  // namespace platform
