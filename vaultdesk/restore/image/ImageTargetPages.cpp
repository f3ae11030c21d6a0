/*
 * Builds the two pages on which the user picks where an image is restored: one partition, or one
 * whole disk. Both get their disks through IImageTargetDisks, whose system version reads the
 * drive, disk and mount tables and sysfs. A page's Refresh clears the old rows, builds nodes and
 * maps, ticks the target of a loaded job, then measures heights and tells the view. Ticks reach
 * m_selection through map callbacks, and the target getters answer from its first entry, so they
 * are meaningful only after Refresh and a tick.
 */
#include "vaultdesk/restore/image/ImageTargetPages.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "platform/files/MountTable.h"
#include "platform/paths/PathMap.h"
#include "platform/snapshot/LvmSnapshot.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/locations/LocationNode.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace vaultdesk::restore {

namespace {

constexpr int kColumnX = 20;
// Columns follow each other without a gap: the first starts at 20, the next partition columns at
// 350 and 680.
constexpr int kPartitionColumnWidth = 330;
constexpr int kDiskColumnWidth = 310;
constexpr int kMapTopInView = 66;

// Resolves symbolic links so that two names of one device compare equal as text. A path that
// cannot be resolved comes back unchanged and can still match literally.
std::string RealPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Where a file system whose source (resolved) is one of `devices` is
// mounted: the first such mount of the kept table; empty when none is.
std::string MountPointOfSource(const std::vector<std::string>& devices) {
  // The shared pointer keeps this table alive during the loop. Sources that do not begin with a
  // slash, such as tmpfs, are no devices and are passed over.
  const std::shared_ptr<const platform::MountTable> table = platform::CurrentMountTable();
  for (const platform::MountEntry& mount : table->Entries())
    if (!mount.source.empty() && mount.source[0] == '/' &&
        std::find(devices.begin(), devices.end(), RealPathOf(mount.source)) != devices.end())
      return mount.point;
  return std::string();
}

// The block devices that carry a disk image file (loop devices backed by it).
std::vector<std::string> LoopDevicesOf(const std::string& file) {
  std::vector<std::string> devices;
  const std::string target = RealPathOf(file);
  for (int n = 0; n < 256; ++n) {
    // The kernel offers this file for a loop device that has a backing file; other numbers fail to
    // open and are skipped. Devices numbered 256 and up are not looked at.
    std::ifstream backing("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
    std::string path;
    if (backing && std::getline(backing, path) && RealPathOf(path) == target)
      devices.push_back("/dev/loop" + std::to_string(n));
  }
  return devices;
}

// Follows the Linux naming rule: a disk name ending in a digit gets a "p" before the number.
// /dev/sda with 1 gives /dev/sda1, /dev/nvme0n1 with 2 gives /dev/nvme0n1p2.
std::string PartitionDevice(const std::string& disk, int partition) {
  const bool digitEnd = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  return disk + (digitEnd ? "p" : "") + std::to_string(partition);
}

// Answers from the running system. The disk methods build a fresh drive list per call, so no list
// is kept between calls and a Refresh asks again.
class SystemImageTargetDisks : public IImageTargetDisks {
 public:
  std::vector<backup::DiskRecord> HardDisks(int kind) override {
    backup::CDiskDriveList list;
    list.ListRestoreTargets(true);
    std::vector<backup::DiskRecord*> records;
    list.Fill(records, kind);
    // The records are copied out because the list they were obtained from ends with this call.
    std::vector<backup::DiskRecord> out;
    for (const auto* r : records) out.push_back(*r);
    return out;
  }
  std::optional<backup::DiskRecord> RemovableDrives() override {
    backup::CDiskDriveList list;
    const backup::DiskRecord* record = list.AddRemovableDrives();
    if (!record) return std::nullopt;
    return *record;
  }
  int FindDiskOfDrive(const CString& path) override {
    backup::CDiskDriveList list;
    std::vector<backup::DiskRecord*> records;
    list.Fill(records, backup::kFillDisksWithVolumes);
    return list.FindDiskOfDrive(path);
  }
  // The drive whose folder is the root directory, as text like "C:\"; empty when no drive letter
  // stands for it.
  CString SystemDrive() override {
    for (const auto& drive : platform::DriveTable())
      if (drive.folder == "/") {
        CString root;
        root.Format(u"%c:\\", drive.letter);
        return root;
      }
    return CString();
  }
  // Tries the device mounted at the root directory first. If that is no /dev path or belongs to no
  // listed disk, the system drive's letter is used instead; -1 means neither way gave a disk.
  int SystemDiskNumber() override {
    if (const auto source = platform::MountSourceOf("/"); source && source->first.rfind("/dev/", 0) == 0) {
      const int number = DiskNumberOfDevice(source->first, platform::DiskTable());
      if (number >= 0) return number;
    }
    const CString system = SystemDrive();
    return system.IsEmpty() ? -1 : FindDiskOfDrive(system);
  }
  CString MountPointOfDrive(const CString& drivePath) override {
    if (drivePath.IsEmpty()) return CString();
    // Only the first character counts, so "d:\" and "D:\images" both ask for drive D.
    const char16_t letter = static_cast<char16_t>(std::towupper(drivePath[0]));
    const auto drive = platform::FindDrive(letter);
    if (!drive) return CString();
    // Its folder is itself where a file system is mounted.
    if (!drive->folder.empty()) {
      const auto mountPoint = platform::MountPointOf(drive->folder);
      // The folder must itself be the mount point. A drive at /mnt/data/photos on a file system
      // mounted at /mnt/data does not qualify and goes on to the device search.
      if (mountPoint && RealPathOf(*mountPoint) == RealPathOf(drive->folder))
        return CString(platform::FromUtf8(*mountPoint).c_str());
    }
    // Its device (or a loop device of its image, or the partition's device
    // of its disk) is the source of a mount.
    std::vector<std::string> devices;
    // Resolved here because MountPointOfSource compares these texts with resolved mount sources.
    if (!drive->device.empty()) devices.push_back(RealPathOf(drive->device));
    if (!drive->image.empty())
      for (const auto& loop : LoopDevicesOf(drive->image)) devices.push_back(loop);
    // A disk entry may be a block device, which carries its own partitions, or an image file,
    // whose partitions appear under the loop devices attached to it. An image attached as loop0
    // with partition 2 gives /dev/loop0p2.
    if (drive->disk >= 0) {
      if (const auto disk = platform::FindDisk(drive->disk)) {
        struct stat st {};
        std::vector<std::string> carriers;
        if (::stat(disk->path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
          carriers.push_back(RealPathOf(disk->path));
        else
          carriers = LoopDevicesOf(disk->path);
        for (const auto& carrier : carriers) devices.push_back(PartitionDevice(carrier, drive->partition));
      }
    }
    if (devices.empty()) return CString();
    return CString(platform::FromUtf8(MountPointOfSource(devices)).c_str());
  }
};

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ConnectMap(CDiskMapBase& map, std::function<void(CDiskMapBase&)> selection,
                std::function<void(CDiskMapBase&)> height) {
  map.onSelectionChanged = std::move(selection);
  map.onHeightChanged = std::move(height);
}

}  // namespace

// Finds the listed disk a device is or lies on. For /dev/sda2 the sysfs entry has a "partition"
// file and its parent folder is sda, so the disk /dev/sda matches.
int DiskNumberOfDevice(const std::string& device, const std::vector<platform::DiskEntry>& disks,
                       const std::string& sysfsBlock) {
  const std::string resolved = RealPathOf(device);
  const std::string name = BaseName(resolved);
  // A partition's sysfs folder lies inside its disk's.
  std::string parent;
  // A whole disk has no "partition" file; parent then stays empty and the device can match by its
  // own path alone.
  struct stat st {};
  if (!name.empty() && ::stat((sysfsBlock + "/" + name + "/partition").c_str(), &st) == 0)
    parent = "/dev/" + BaseName(RealPathOf(sysfsBlock + "/" + name + "/.."));
  for (const auto& disk : disks) {
    const std::string path = RealPathOf(disk.path);
    if (path == resolved || (!parent.empty() && path == parent)) return disk.number;
  }
  return -1;
}

std::unique_ptr<IImageTargetDisks> MakeSystemImageTargetDisks() { return std::make_unique<SystemImageTargetDisks>(); }

// Takes the positions back from the computed bars, so the next placement uses the same values the
// bars show.
void CImageTargetLayout::UpdateScrollBars() {
  bars = UpdateDiskMapScrollBars(contentWidth, contentHeight, clientWidth, clientHeight, scrollY, scrollX);
  scrollY = bars.verticalPos;
  scrollX = bars.horizontalPos;
}

// ---- the partition page ----

CImageTargetPartitionPage::CImageTargetPartitionPage(const RestoreStepContext& context, IImageTargetDisks& disks,
                                                     const ITextMeasurer* measurer)
    : m_context(context), m_disks(disks), m_measurer(measurer) {}

CImageTargetPartitionPage::~CImageTargetPartitionPage() { Clear(); }

// Destroys the maps before the nodes their rows point at. The scroll offsets scrollX and scrollY
// stay, and Refresh places the new columns from them.
void CImageTargetPartitionPage::Clear() {
  bars.verticalShown = false;
  bars.verticalPos = 0;
  labels.clear();
  m_maps.clear();
  m_nodes.clear();
  m_selection.clear();
}

// Adds one disk as a column, with its volumes as rows, and moves x on to the next column. The map
// and its nodes become the page's.
void CImageTargetPartitionPage::AddColumn(const backup::DiskRecord& record, int& x, bool removableColumn) {
  auto diskNode = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, record.name, record.path);
  diskNode->SetInfoText(record.info);
  auto map = std::make_unique<CPartitionMapCtrl>(m_measurer);
  map->MoveTo(x - scrollX, kMapTopInView - scrollY, kPartitionColumnWidth);
  map->SetParentClientHeight(clientHeight);
  // The disk row cannot be ticked, because the target here is a partition.
  map->rootTickable = false;
  map->iconIndex = 8;
  map->removable = removableColumn;
  // Connected before the first row goes in, so height changes during the build already arrive;
  // m_building makes the page ignore them.
  ConnectMap(*map, [this](CDiskMapBase& m) { OnMapSelectionChanged(m); },
             [this](CDiskMapBase& m) { OnMapHeightChanged(m); });
  CDiskLayoutItem* root = map->InsertItem(nullptr, diskNode.get(), kMapRowRoot, false);
  x += kPartitionColumnWidth;
  m_nodes.push_back(std::move(diskNode));
  for (const auto& volume : record.volumes) {
    auto node = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, volume.name, volume.path);
    node->SetInfoText(volume.info);
    map->InsertItem(root, node.get(), kMapRowChild, false);
    m_nodes.push_back(std::move(node));
  }
  // A removable column without volumes has nothing to choose and is greyed.
  if (removableColumn && record.volumes.empty()) map->greyed = true;
  m_maps.push_back(std::move(map));
}

void CImageTargetPartitionPage::Refresh() {
  Clear();
  // A height change during the build would otherwise recompute the bars and could change scrollX
  // or scrollY between two columns, leaving them misaligned.
  m_building = true;
  int x = kColumnX;
  labels.push_back({kHardDisksLabelId, {x - scrollX, 40 - scrollY, x - scrollX + 280, 65 - scrollY}});
  for (const auto& disk : m_disks.HardDisks(backup::kFillDisksWithVolumes)) AddColumn(disk, x, false);
  if (const auto removable = m_disks.RemovableDrives()) {
    labels.push_back({kRemovableLabelId, {x - scrollX, 40 - scrollY, x - scrollX + 280, 65 - scrollY}});
    AddColumn(*removable, x, true);
  }
  // x now stands at the right edge of the last column: two hard disks and a removable column give
  // 20 + 3 * 330 = 1010.
  contentWidth = x;
  m_building = false;
  CTarvik32Doc* document = m_context.document;
  // Ticks the loaded job's target if it is still among the rows. jobLoaded is left as it is here;
  // the disk page's Refresh sets it to 0.
  if (m_context.host && m_context.host->jobLoaded && document && document->HasLoadedJobItems()) {
    const CString target = document->GetLoadedJobItems()->m_restoreTargetPath;
    // A restore has one target: the first map that shows it takes the tick.
    for (const auto& map : m_maps) {
      const auto& roots = map->Roots();
      if (roots.empty()) continue;
      const auto& children = roots.front()->children;
      const auto at = std::find_if(children.begin(), children.end(),
                                   [&](const auto& c) { return c->node && c->node->GetPath() == target; });
      if (at != children.end()) {
        map->SelectNode((*at)->node, true);
        break;
      }
    }
  }
  contentHeight = 0;
  for (const auto& map : m_maps) contentHeight = std::max(contentHeight, map->ReportedHeight());
  UpdateScrollBars();
  if (onLayoutChanged) onLayoutChanged();
}

void CImageTargetPartitionPage::OnMapSelectionChanged(CDiskMapBase& changed) {
  // Unticking the other maps below can raise this callback again; the flag stops those nested
  // calls, and the outer call collects the final state once.
  if (m_unticking) return;
  // A restore has one target: a tick on one map clears the others'.
  if (!changed.Ticked().empty()) {
    m_unticking = true;
    for (const auto& map : m_maps) {
      if (map.get() == &changed) continue;
      // A copy, since unticking changes the ticks while the loop runs.
      const std::vector<CLocationNode*> ticked = map->Ticked();
      for (CLocationNode* node : ticked) map->SelectNode(node, false);
    }
    m_unticking = false;
  }
  // Rebuilt from all maps, also when the change was an untick, so no stale pointer to an unticked
  // row remains.
  m_selection.clear();
  for (const auto& map : m_maps) {
    std::vector<CLocationNode*> nodes;
    map->GetTickedNodes(nodes);
    m_selection.insert(m_selection.end(), nodes.begin(), nodes.end());
  }
}

void CImageTargetPartitionPage::OnMapHeightChanged(CDiskMapBase&) {
  // While the columns are built the positions they were placed from stay.
  if (m_building) return;
  contentHeight = 0;
  for (const auto& map : m_maps) contentHeight = std::max(contentHeight, map->ReportedHeight());
  UpdateScrollBars();
}

void CImageTargetPartitionPage::OnSize(int width, int height) {
  clientWidth = width;
  clientHeight = height;
  for (const auto& map : m_maps) {
    map->SetParentClientHeight(height);
    map->Resize();
  }
  UpdateScrollBars();
}

// Empty when nothing is ticked; the functions below rely on that to mean no target.
void CImageTargetPartitionPage::GetTargetPartition(CString& out) {
  out = m_selection.empty() ? CString() : m_selection.front()->GetPath();
}

CString CImageTargetPartitionPage::GetTargetMountPoint() {
  CString target;
  GetTargetPartition(target);
  return target.IsEmpty() ? CString() : m_disks.MountPointOfDrive(target);
}

// Compares just the letter and colon, ignoring case, so "c:\" matches "C:\". Without a target or a
// known system drive the answer is false.
bool CImageTargetPartitionPage::IsTargetSystemPartition() {
  CString target;
  GetTargetPartition(target);
  const CString system = m_disks.SystemDrive();
  return !target.IsEmpty() && !system.IsEmpty() && target.Left(2).CompareNoCase(system.Left(2)) == 0;
}

// ---- the disk page ----

CImageTargetDiskPage::CImageTargetDiskPage(const RestoreStepContext& context, IImageTargetDisks& disks,
                                           std::function<CString()> imagePath, const ITextMeasurer* measurer)
    : m_context(context), m_disks(disks), m_imagePath(std::move(imagePath)), m_measurer(measurer) {}

CImageTargetDiskPage::~CImageTargetDiskPage() = default;

void CImageTargetDiskPage::Refresh() {
  int x = kColumnX;
  m_building = true;
  // The map goes first because its rows point at the nodes cleared next.
  m_map.reset();
  m_nodes.clear();
  m_sizes.clear();
  m_selection.clear();
  labels.clear();
  bars.verticalShown = false;
  bars.verticalPos = 0;
  labels.push_back({kHardDisksLabelId, {x - scrollX, 40 - scrollY, x - scrollX + 260, 65 - scrollY}});
  m_rootNode = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, CString(), CString());
  m_rootNode->SetInfoText(u"All Hard Discs");
  m_map = std::make_unique<CDiskMapCtrl>(m_measurer);
  m_map->MoveTo(x - scrollX, kMapTopInView - scrollY, kDiskColumnWidth);
  m_map->SetParentClientHeight(clientHeight);
  m_map->rootTickable = false;
  ConnectMap(*m_map, [this](CDiskMapBase& m) { OnMapSelectionChanged(m); },
             [this](CDiskMapBase& m) { OnMapHeightChanged(m); });
  x += kDiskColumnWidth;
  CDiskLayoutItem* root = m_map->InsertItem(nullptr, m_rootNode.get(), kMapRowRoot, false);
  const std::vector<backup::DiskRecord> disks = m_disks.HardDisks(backup::kFillDisksOnly);
  // The disk holding the image must not be offered as its own target. With no image path the
  // number is -1, which matches no index.
  const CString image = m_imagePath ? m_imagePath() : CString();
  const int imageDisk = image.IsEmpty() ? -1 : m_disks.FindDiskOfDrive(image);
  const int systemDisk = m_disks.SystemDiskNumber();
  for (int index = 0; index < static_cast<int>(disks.size()); ++index) {
    // The position in the list is compared with disk numbers, so the list must not be sorted or
    // filtered before this loop. With three disks, the system on 0 and the image on 2, only disk 1
    // gets a row.
    if (index == imageDisk || index == systemDisk) continue;
    const auto& record = disks[static_cast<std::size_t>(index)];
    auto node = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, record.name, record.path);
    node->SetInfoText(record.info);
    m_map->InsertItem(root, node.get(), kMapRowChild, false);
    // Keyed by the node's address, which GetTargetDiskSize looks up again, so sizes and nodes must
    // be cleared together.
    m_sizes.emplace_back(node.get(), record.size);
    m_nodes.push_back(std::move(node));
  }
  contentWidth = x;
  m_building = false;
  CTarvik32Doc* document = m_context.document;
  if (m_context.host && m_context.host->jobLoaded) {
    if (document && document->HasLoadedJobItems()) {
      const int number = document->GetLoadedJobItems()->m_targetDiskNumber;
      // A negative number means the job names no disk. Otherwise it is turned into text, because a
      // disk row's path is compared as the decimal number.
      if (number >= 0) {
        CString text;
        text.Format(u"%d", number);
        for (const auto& node : m_nodes)
          if (node->GetPath() == text) {
            m_map->SelectNode(node.get(), true);
            break;
          }
      }
    }
    // Cleared even if no row matched, so a later Refresh does not tick the job's disk again over
    // the user's choice.
    m_context.host->jobLoaded = 0;
  }
  contentHeight = m_map->ReportedHeight();
  UpdateScrollBars();
  if (onLayoutChanged) onLayoutChanged();
}

void CImageTargetDiskPage::OnMapSelectionChanged(CDiskMapBase& map) { map.GetTickedNodes(m_selection); }

void CImageTargetDiskPage::OnMapHeightChanged(CDiskMapBase& map) {
  if (m_building) return;
  contentHeight = map.ReportedHeight();
  UpdateScrollBars();
}

void CImageTargetDiskPage::OnSize(int width, int height) {
  clientWidth = width;
  clientHeight = height;
  // There is no map before the first Refresh; the size is kept and used when one is built.
  if (m_map) {
    m_map->SetParentClientHeight(height);
    m_map->Resize();
  }
  UpdateScrollBars();
}

// Turns the ticked row's path into a disk number: "12" goes 1, then 1 * 10 + 2 = 12. No tick, an
// empty path or any character other than 0 to 9 gives -1.
int CImageTargetDiskPage::GetTargetDiskNumber() {
  if (m_selection.empty()) return -1;
  const CString& path = m_selection.front()->GetPath();
  const std::u16string text = path.GetString();
  if (text.empty()) return -1;
  long value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
    // Tested after each digit, so a long run of digits stops here before the sum can grow far past
    // the int range.
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(value);
}

// Zero means no ticked disk or no recorded size for it.
ULONGLONG CImageTargetDiskPage::GetTargetDiskSize() {
  if (m_selection.empty()) return 0;
  for (const auto& [node, size] : m_sizes)
    if (node == m_selection.front()) return size;
  return 0;
}

}  // namespace vaultdesk::restore
