// The restore wizard's image target pages without a GUI toolkit:
// - CImageTargetPartitionPage: one partition map per hard disk of this
//   computer (and one of the removable drives); the user ticks the
//   partition that receives a partition image;
// - CImageTargetDiskPage: one whole-disk map of the disks that may receive
//   a whole-disk set (not the disk holding the image, not the system disk).
// Both rebuild on every refresh from a disk source (the real one scans the
// disk table) and lay their maps out in columns from x = 20. The wx views
// create a native list per map and forward clicks. Main thread only.
#pragma once

#include "jobdef/document/PageViews.h"
#include "platform/paths/PathMap.h"
#include "vaultdesk/backup/image/DiskDriveList.h"
#include "vaultdesk/restore/RestorePages.h"
#include "vaultdesk/restore/image/DiskMaps.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class CLocationNode;

namespace vaultdesk::restore {

inline constexpr int kImageTargetCaptionId = 808;
inline constexpr int kHardDisksLabelId = 348;
inline constexpr int kRemovableLabelId = 349;
inline constexpr UINT kCmdImageTargetRefresh = 32786;
// The wizard's refusal of a target it must not write (the system partition,
// and a partition whose file system is mounted).
inline constexpr UINT kMsgTargetIsSystemPartition = 9025;

// What the pages read of this computer's disks.
class IImageTargetDisks {
 public:
  virtual ~IImageTargetDisks() = default;
  // Hard disks with their volumes (kind 0) or alone (kind 1), in disk order.
  virtual std::vector<backup::DiskRecord> HardDisks(int kind) = 0;
  // The removable drives' record, none when the list gives none.
  virtual std::optional<backup::DiskRecord> RemovableDrives() = 0;
  // The number of the disk holding the drive of a path ("D:\x"), -1 when none.
  virtual int FindDiskOfDrive(const CString& path) = 0;
  // The drive root that maps "/" ("C:\"), empty when none does.
  virtual CString SystemDrive() = 0;
  // Where the file system on the partition of a drive path is mounted;
  // empty when it is not.
  virtual CString MountPointOfDrive(const CString& drivePath) = 0;
  // The number of the disk that holds the system (the one whose device, or
  // a partition of it, is mounted at "/"); -1 when none of the listed is.
  virtual int SystemDiskNumber() { return FindDiskOfDrive(SystemDrive()); }
};

// The number of the disk-table entry that is `device` or the disk `device`
// is a partition of (by the block devices' sysfs folders under
// `sysfsBlock`); -1 when none is.
int DiskNumberOfDevice(const std::string& device, const std::vector<platform::DiskEntry>& disks,
                       const std::string& sysfsBlock = "/sys/class/block");
// The disk table's disks (CDiskDriveList) and this machine's mounts.
std::unique_ptr<IImageTargetDisks> MakeSystemImageTargetDisks();

// A label line of a page.
struct SectionLabel {
  UINT stringId = 0;
  LayoutRect rect;
};

// What both pages share: their columns, labels, layout and scroll state.
class CImageTargetLayout {
 public:
  int contentWidth = 0;
  int contentHeight = 0;
  int clientWidth = 0;
  int clientHeight = 0;
  int scrollX = 0;
  int scrollY = 0;
  DiskMapScrollBars bars;
  std::vector<SectionLabel> labels;

  // Content height from the maps' reported heights, then the scroll rule.
  void UpdateScrollBars();
};

class CImageTargetPartitionPage : public CRestoreImageTargetView, public CImageTargetLayout {
 public:
  CImageTargetPartitionPage(const RestoreStepContext& context, IImageTargetDisks& disks,
                            const ITextMeasurer* measurer = nullptr);
  ~CImageTargetPartitionPage() override;

  void Refresh();
  void GetTargetPartition(CString& out) override;
  // The mount point of the chosen target's file system, empty when the
  // target is not mounted (or none is chosen): the wizard refuses such a
  // target, since writing under a mounted file system destroys it.
  CString GetTargetMountPoint() override;
  // Whether the chosen target is the drive that maps "/".
  bool IsTargetSystemPartition() override;

  const std::vector<std::unique_ptr<CPartitionMapCtrl>>& Maps() const { return m_maps; }
  const std::vector<CLocationNode*>& Selection() const { return m_selection; }
  // The view's size changed: the maps' reported heights and the scroll bars follow.
  void OnSize(int clientWidth, int clientHeight);
  // A map's tick changed (the typed form of the maps' first message).
  void OnMapSelectionChanged(CDiskMapBase& map);
  // A map resized itself (the second message).
  void OnMapHeightChanged(CDiskMapBase& map);
  std::function<void()> onLayoutChanged;  // columns rebuilt: the view makes its windows again

 private:
  void Clear();
  void AddColumn(const backup::DiskRecord& record, int& x, bool removableColumn);

  RestoreStepContext m_context;
  IImageTargetDisks& m_disks;
  const ITextMeasurer* m_measurer;
  std::vector<std::unique_ptr<CLocationNode>> m_nodes;
  std::vector<std::unique_ptr<CPartitionMapCtrl>> m_maps;
  std::vector<CLocationNode*> m_selection;
  bool m_unticking = false;
  bool m_building = false;
};

class CImageTargetDiskPage : public CRestoreImageTargetHDView, public CImageTargetLayout {
 public:
  // `imagePath` answers the path of the image being restored (the source
  // page's selected image).
  CImageTargetDiskPage(const RestoreStepContext& context, IImageTargetDisks& disks,
                       std::function<CString()> imagePath, const ITextMeasurer* measurer = nullptr);
  ~CImageTargetDiskPage() override;

  void Refresh();
  int GetTargetDiskNumber() override;
  ULONGLONG GetTargetDiskSize() override;

  CDiskMapCtrl* Map() const { return m_map.get(); }
  const std::vector<CLocationNode*>& Selection() const { return m_selection; }
  void OnSize(int clientWidth, int clientHeight);
  void OnMapSelectionChanged(CDiskMapBase& map);
  void OnMapHeightChanged(CDiskMapBase& map);
  std::function<void()> onLayoutChanged;

 private:
  RestoreStepContext m_context;
  IImageTargetDisks& m_disks;
  std::function<CString()> m_imagePath;
  const ITextMeasurer* m_measurer;
  std::unique_ptr<CLocationNode> m_rootNode;
  std::vector<std::unique_ptr<CLocationNode>> m_nodes;
  std::vector<std::pair<CLocationNode*, ULONGLONG>> m_sizes;
  std::unique_ptr<CDiskMapCtrl> m_map;
  std::vector<CLocationNode*> m_selection;
  bool m_building = false;
};

}  // namespace vaultdesk::restore
