// The drive information dialog without its window: the drives of the drive
// table that have a readable volume, each one's list text, its sizes, the
// legend's texts and the pie's geometry.
#pragma once

#include "platform/core/String.h"
#include "vaultdesk/shell/DriveNames.h"
#include "vaultdesk/tools/UtilitiesModel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vaultdesk::tools {

struct DriveItem {
  char16_t letter = 0;
  CString root;         // "X:\"
  std::string folder;   // the Linux folder the letter maps to
  CString label;        // the volume label; empty when it has none
  CString fileSystem;   // "ext4", "tmpfs", ...
  CString text;         // the list's text
};

struct DriveSizes {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t used = 0;
};

// The drives of the table, A to Z, whose volume can be read; a letter whose
// folder is missing, or a drive of raw access only, is left out.
std::vector<DriveItem> ListDrives();
// "label (fs)" with a label, else the drive's display name: the name of the
// folder the drive table maps it to, or for the network share the drive's
// folder lies on that share's name ("share (\\server) (X:)").
CString DriveListText(const CString& label, const CString& root, const CString& fileSystem,
                      const std::optional<NetworkShare>& share = std::nullopt);
// statvfs of the folder: total and available bytes, used = total - free.
std::optional<DriveSizes> ReadDriveSizes(const std::string& folder);
// The file-system type mounted at the drive's folder, from the mount table.
std::optional<std::string> MountedFileSystem(const std::string& folder);

// The legend's three lines: the text in GB above 2^30 bytes, in MB above
// 2^20, else in KB (952/953/954 with the root, 956-958, 959-961).
enum class LegendLine { kTotal, kUsed, kFree };
CString LegendText(LegendLine line, std::uint64_t bytes, const CString& root);

// The pie's circle and the two slices' end angles (radians from 0), drawn
// in a client rectangle; nullopt when nothing is drawn (total 0).
struct PieGeometry {
  int centreX = 0, centreY = 0, radius = 0;
  double usedEnd = 0;   // used runs 0 .. usedEnd
  double freeEnd = 0;   // free runs usedEnd .. freeEnd (2 pi)
};
std::optional<PieGeometry> PieFor(const Rect& client, const DriveSizes& sizes);

inline constexpr unsigned kDriveListId = 1336;
inline constexpr unsigned kDrivePieId = 1337;
inline constexpr unsigned long kUsedColour = 0xFF4242;   // COLORREF (0x00BBGGRR)
inline constexpr unsigned long kFreeColour = 0xFF14FF;

}  // namespace vaultdesk::tools
