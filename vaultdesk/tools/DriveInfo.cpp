/*
 * Lists the mapped drives with the text shown for each, reads the sizes of a volume and turns
 * sizes into legend texts and pie angles. ListDrives joins three sources: the drive table for
 * letters and folders, the volume call for the label, and the mount table for the file system's
 * name. ReadDriveSizes gives the DriveSizes that PieFor divides into angles, and LegendText
 * formats one byte count at a time. Nothing is kept between calls, so each call reads the current
 * state again.
 */
#include "vaultdesk/tools/DriveInfo.h"

#include "platform/paths/ShownPaths.h"

#include "platform/files/Volume.h"
#include "platform/paths/PathMap.h"
#include "platform/files/MountTable.h"
#include "vaultdesk/tools/ToolStrings.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>

namespace vaultdesk::tools {
namespace {

constexpr double kKiB = 1024.0;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

}  // namespace

CString DriveListText(const CString& label, const CString& root, const CString& fileSystem,
                      const std::optional<NetworkShare>& share) {
  // Without a label the name is made from the drive letter and the share, and the file system is
  // not shown. With one, the text is like "Data (ext4)" and the share plays no part.
  if (label.IsEmpty()) return DriveDisplayName(root.Left(1), share);
  CString text;
  text.Format(u"%s (%s)", label.GetString(), fileSystem.GetString());
  return text;
}

std::optional<std::string> MountedFileSystem(const std::string& folder) {
  // The table stays in a local variable so that the entry found in it is still alive while its
  // type is copied out.
  const auto table = platform::CurrentMountTable();
  if (const platform::MountEntry* mount = table->At(folder)) return mount->type;
  return std::nullopt;
}

std::vector<DriveItem> ListDrives() {
  std::vector<DriveItem> items;
  std::vector<platform::DriveEntry> table = platform::DriveTable();
  // The list is in letter order, whatever order the table has.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.letter < b.letter; });
  for (const platform::DriveEntry& entry : table) {
    if (entry.letter < u'A' || entry.letter > u'Z' || entry.folder.empty()) continue;
    DriveItem item;
    item.letter = entry.letter;
    item.root = CString(std::u16string{entry.letter, u':', u'\\'});
    item.folder = entry.folder;
    // 261 is MAX_PATH + 1, the label size the Windows call is documented with. Both sizes passed
    // below count characters, not bytes.
    char16_t label[261] = {};
    char16_t fileSystem[64] = {};
    if (!platform::GetVolumeInformationW(item.root.GetString(), label, 261, nullptr, nullptr, nullptr, fileSystem, 64))
      continue;  // no medium, a missing folder or raw access only
    item.label = CString(label);
    const std::optional<std::string> mounted = MountedFileSystem(entry.folder);
    // The mount table's type goes first; the volume call's name is used only when no mount is
    // found for the folder.
    item.fileSystem = mounted ? CString(platform::FromUtf8(*mounted)) : CString(fileSystem);
    item.text = DriveListText(item.label, item.root, item.fileSystem, NetworkShareOfFolder(entry.folder));
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<DriveSizes> ReadDriveSizes(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  DriveSizes sizes;
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  sizes.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
  // f_bavail leaves out blocks reserved for the superuser, so these count as used. With 1000
  // blocks of 4096 bytes and 400 available, 600 blocks are shown as used.
  sizes.free = static_cast<std::uint64_t>(st.f_bavail) * unit;
  // The values are unsigned, so the comparison keeps the difference from wrapping to a huge
  // number.
  sizes.used = sizes.total >= sizes.free ? sizes.total - sizes.free : 0;
  return sizes;
}

CString LegendText(LegendLine line, std::uint64_t bytes, const CString& root) {
  // Each line has three texts in a row: GB at the base, then MB, then KB. Used space of 1.5 GB
  // takes 956 with 1.5. The limits are strict, so exactly 1 GB is still shown as 1024 in the MB
  // text.
  const UINT base = line == LegendLine::kTotal ? 952 : line == LegendLine::kUsed ? 956 : 959;
  UINT id = base + 2;
  double value = static_cast<double>(bytes) / kKiB;
  if (bytes > kGiB) {
    id = base;
    value = static_cast<double>(bytes) / static_cast<double>(kGiB);
  } else if (bytes > kMiB) {
    id = base + 1;
    value = static_cast<double>(bytes) / static_cast<double>(kMiB);
  }
  CString text;
  // Only the total's texts take the path as a second argument. The placeholders in the string
  // table must match these arguments in type and order.
  if (line == LegendLine::kTotal)
    text.Format(ToolString(id).GetString(), value, platform::ShownPath(root.str()).GetString());
  else
    text.Format(ToolString(id).GetString(), value);
  return text;
}

std::optional<PieGeometry> PieFor(const Rect& client, const DriveSizes& sizes) {
  // An empty volume has no pie, and the divisions below need a total above 0.
  if (sizes.total == 0) return std::nullopt;
  const int left = client.left + 5, right = client.right - 5;
  // The pie keeps to the lower three fifths, with a margin of 5. In a client of 200 by 200 it gets
  // 5 to 195 across and 85 to 195 down: centre (100, 140), radius 55.
  const int top = client.top + 2 * client.Height() / 5 + 5, bottom = client.bottom - 5;
  PieGeometry pie;
  pie.centreX = (left + right) / 2;
  pie.centreY = (top + bottom) / 2;
  // A client smaller than the margins would give a negative radius; it becomes 0.
  pie.radius = std::max(0, std::min(right - left, bottom - top) / 2);
  const double usedFraction = static_cast<double>(sizes.used) / static_cast<double>(sizes.total);
  const double freeFraction = static_cast<double>(sizes.free) / static_cast<double>(sizes.total);
  pie.usedEnd = usedFraction * 2 * M_PI;
  // Angles are in radians and add up: three quarters used ends at 1.5 pi, and the free part runs
  // on from there to 2 pi.
  pie.freeEnd = pie.usedEnd + freeFraction * 2 * M_PI;
  return pie;
}

}  // namespace vaultdesk::tools
