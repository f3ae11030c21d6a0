// The utilities page without its window: the tool table, where each tool's
// control and each group title lie, the horizontal scroll range, which
// outside programs are installed, the caption's wrapping, and the dispatch
// of a clicked tool to its action.
#pragma once

#include "platform/core/String.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vaultdesk::tools {

inline constexpr int kUtilitiesFormId = 5947;
inline constexpr int kPageTitleId = 1;
inline constexpr int kPageTitleText = 820;

// Tool ids (control ids of the tool controls).
enum ToolId : int {
  kToolSystemInfo = 5953,
  kToolDriveInfo = 5954,
  kToolBootDisc = 1442,
  kToolCoverPrinting = 1443,
  kToolDriveTest = 1444,
  kToolDriveCapabilities = 5956,
  kToolMediumInfo = 5957,
  kToolEraseMedia = 5958,
  kToolFolderCompare = 6021,
  kToolAdapters = 5959,
  kToolConnections = 5960,
  kToolFtpTest = 5962,
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

struct ToolNode {
  int group = 0;      // 1..3
  int toolId = 0;
  UINT captionId = 0;
  int icon = 0;       // index into the tool image list
  Rect rect;          // in page pixels
};

struct GroupTitle {
  int group = 0;
  UINT titleId = 0;
  Rect rect;
};

// The eleven tool controls in creation order, with their rectangles.
const std::vector<ToolNode>& ToolNodes();
// The three group titles.
const std::vector<GroupTitle>& GroupTitles();
// The same laid out for tool controls `extra` pixels taller than the
// skin's (larger letters need a third caption line): each control that much
// taller, and each group with its title moved down by the extra of the
// groups above it. Zero or less leaves the skin's places.
ToolNode GrownToolNode(const ToolNode& node, int extra);
GroupTitle GrownGroupTitle(const GroupTitle& title, int extra);
// The caption box for letters `letterHeight` high: kCaptionRect, made tall
// enough for three of WrapCaption's lines (the letters and 2 pixels each).
Rect CaptionBoxFor(int letterHeight);
// The widest right edge of any tool control: 685.
int WidestRightEdge();
// The scroll range to set when the client is narrower than the widest
// right edge; nullopt when it is wide enough (the bar is left as it was).
std::optional<int> ScrollRangeFor(int clientWidth);

// The outside programs a tool starts, under the program folder: the drive
// test "<folder>/Spinprobe/Spin Probe" and the cover printing program
// "<parent of folder>/Covr/Coverforge32".
std::string DriveTestProgram(const std::string& programFolder);
std::string CoverPrintingProgram(const std::string& programFolder);
// Whether a tool can run: every tool but the two outside programs always;
// those only when their program file is there and executable.
bool ToolAvailable(int toolId, const std::string& programFolder);

// Text widths as the control's font draws them.
class ITextMeasurer {
 public:
  virtual ~ITextMeasurer() = default;
  virtual int Width(const CString& text) = 0;
  virtual int Height(const CString& text) = 0;
};

struct WrappedLine {
  CString text;
  Rect rect;
};

// Lays a caption out in `box`: one line when it fits, else whole words per
// line, at most as many lines as fit (the last shown one ends in "..."
// when more follow), a first word wider than the box cut and ended in
// "..."; the lines centred vertically as a block.
std::vector<WrappedLine> WrapCaption(const CString& text, const Rect& box, ITextMeasurer& measurer);

// The caption rectangle inside a tool control.
inline constexpr Rect kCaptionRect{20, 50, 170, 110};
inline constexpr Rect kIconRect{20, 0, 68, 48};

// What a clicked tool does; the page's window supplies each action.
struct ToolActions {
  std::function<void()> systemInfo, driveInfo, bootDisc, coverPrinting, driveTest, driveCapabilities, mediumInfo,
      eraseMedia, folderCompare, adapters, connections, ftpTest;
  // Whether a job document exists (the FTP test needs its settings).
  std::function<bool()> hasDocument;
};

// Runs the tool's action; unknown ids and missing actions do nothing. An
// outside program whose file is missing does not start.
void DispatchTool(int toolId, const ToolActions& actions, const std::string& programFolder);

}  // namespace vaultdesk::tools
