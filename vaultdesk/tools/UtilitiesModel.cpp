/*
 * Works out the utilities page's layout from a fixed table of tools and turns a clicked tool id
 * into a call of its action. MakeNodes derives the rectangles from the order of the table, and
 * ToolNodes keeps them for the life of the program. The scroll range is computed from those
 * rectangles, while the grown layouts are changed copies that leave them untouched. Captions are
 * measured through the given ITextMeasurer, so no window is needed. DispatchTool checks for an
 * outside program at the moment of the click.
 */
#include "vaultdesk/tools/UtilitiesModel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vaultdesk::tools {
namespace {

// Rows of one group must stand together, because MakeNodes starts again at the left whenever the
// group changes. The group must be 1 to 3, as group - 1 indexes kGroupTop.
struct ToolRow {
  int group;
  int toolId;
  UINT captionId;
  int icon;
};

constexpr ToolRow kToolRows[] = {
    {1, kToolSystemInfo, 78, 1},          {1, kToolDriveInfo, 80, 2},       {1, kToolBootDisc, 32794, 4},
    {1, kToolCoverPrinting, 1439, 13},    {1, kToolDriveTest, 1438, 14},    {2, kToolDriveCapabilities, 88, 2},
    {2, kToolMediumInfo, 89, 3},          {2, kToolEraseMedia, 90, 4},      {2, kToolFolderCompare, 114, 5},
    {3, kToolAdapters, 92, 6},            {3, kToolConnections, 94, 7},
};

constexpr int kGroupTop[] = {78, 216, 354};
constexpr int kNodeWidth = 135;
constexpr int kNodeHeight = 105;
// Right edge of the first control in a group; its left edge is 145 - 135 = 10.
constexpr int kFirstRight = 145;

std::vector<ToolNode> MakeNodes() {
  std::vector<ToolNode> nodes;
  int index = 0, group = 0;
  for (const ToolRow& row : kToolRows) {
    if (row.group != group) {
      group = row.group;
      index = 0;
    }
    // x is the right edge, and index is raised after use. The fifth tool of group 1 has index 4:
    // 145 + 135 * 4 = 685, so it spans 550 to 685 across and 78 to 183 down.
    const int x = kFirstRight + kNodeWidth * index++;
    const int top = kGroupTop[row.group - 1];
    nodes.push_back({row.group, row.toolId, row.captionId, row.icon, {x - kNodeWidth, top, x, top + kNodeHeight}});
  }
  return nodes;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Final slashes go first, so "/opt/app/" and "/opt/app" both give "/opt". A name without a slash
// gives ".", and "/" stays "/".
std::string ParentOf(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  const size_t slash = f.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : f.substr(0, slash);
}

std::string Join(const std::string& folder, const std::string& rest) {
  if (!folder.empty() && folder.back() == '/') return folder + rest;
  return folder + "/" + rest;
}

}  // namespace

const std::vector<ToolNode>& ToolNodes() {
  static const std::vector<ToolNode> nodes = MakeNodes();
  return nodes;
}

const std::vector<GroupTitle>& GroupTitles() {
  static const std::vector<GroupTitle> titles = {
      {1, 77, {10, 45, 420, 78}}, {2, 84, {10, 183, 420, 216}}, {3, 91, {10, 321, 420, 354}}};
  return titles;
}

// The bottom moves one extra more than the top, which makes the control taller. With extra 10, a
// group 2 control goes from 216..321 to 226..341.
ToolNode GrownToolNode(const ToolNode& node, int extra) {
  ToolNode grown = node;
  if (extra <= 0) return grown;
  grown.rect.top += (node.group - 1) * extra;
  grown.rect.bottom += node.group * extra;
  return grown;
}

// Both edges move alike, so a title keeps its height and stays directly above its grown controls.
GroupTitle GrownGroupTitle(const GroupTitle& title, int extra) {
  GroupTitle grown = title;
  if (extra <= 0) return grown;
  grown.rect.top += (title.group - 1) * extra;
  grown.rect.bottom += (title.group - 1) * extra;
  return grown;
}

Rect CaptionBoxFor(int letterHeight) {
  Rect box = kCaptionRect;
  // Letters up to 18 high keep the normal height of 60, as 3 * (18 + 2) = 60; letters 20 high need
  // 66. The 2 must match the line spacing in WrapCaption.
  box.bottom = box.top + std::max(kCaptionRect.Height(), 3 * (letterHeight + 2));
  return box;
}

int WidestRightEdge() {
  int widest = 0;
  for (const ToolNode& node : ToolNodes()) widest = std::max(widest, node.rect.right);
  return widest;
}

std::optional<int> ScrollRangeFor(int clientWidth) {
  const int widest = WidestRightEdge();
  // An equal width needs no scrolling: 685 gives nullopt, 684 gives 685.
  if (clientWidth < widest) return widest;
  return std::nullopt;
}

std::string DriveTestProgram(const std::string& programFolder) { return Join(programFolder, "Spinprobe/Spin Probe"); }

std::string CoverPrintingProgram(const std::string& programFolder) {
  return Join(ParentOf(programFolder), "Covr/Coverforge32");
}

bool ToolAvailable(int toolId, const std::string& programFolder) {
  if (toolId == kToolDriveTest) return IsExecutableFile(DriveTestProgram(programFolder));
  if (toolId == kToolCoverPrinting) return IsExecutableFile(CoverPrintingProgram(programFolder));
  return true;
}

std::vector<WrappedLine> WrapCaption(const CString& text, const Rect& box, ITextMeasurer& measurer) {
  std::vector<WrappedLine> lines;
  const int width = box.Width();
  // A caption that fits keeps the whole box as its rectangle, unlike the wrapped lines below,
  // which each get a strip one line high.
  if (measurer.Width(text) <= width) {
    lines.push_back({text, box});
    return lines;
  }
  const int lineHeight = measurer.Height(CString(u"X")) + 2;
  const std::u16string& s = text.str();
  std::vector<std::u16string> words;
  // Runs of blanks add no empty words. Setting start past the end after the last word is what ends
  // the loop.
  for (size_t start = 0; start <= s.size();) {
    size_t space = s.find(u' ', start);
    if (space == std::u16string::npos) space = s.size();
    if (space > start) words.push_back(s.substr(start, space - start));
    start = space + 1;
  }
  std::vector<std::u16string> texts;
  std::u16string current;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::u16string candidate = current.empty() ? words[i] : current + u" " + words[i];
    if (measurer.Width(CString(candidate)) <= width) {
      current = candidate;
      continue;
    }
    // current is empty just for the first word; from then on it holds at least one word, so a
    // later word that is too wide gets a line of its own.
    if (current.empty()) {
      // A first word wider than the box: cut it and stop wrapping.
      const int xWidth = std::max(1, measurer.Width(CString(u"X")));
      // The 4 letters taken off leave room for the dots. A width of 150 with an X of 10 keeps 15 -
      // 4 = 11 letters.
      const int keep = std::max(0, width / xWidth - 4);
      texts.push_back(words[i].substr(0, static_cast<size_t>(keep)) + u"...");
      break;
    }
    texts.push_back(current);
    current = words[i];
  }
  if (!current.empty()) texts.push_back(current);

  // A box 60 high with lines of 20 holds 3. A box lower than one line holds none, and the result
  // is then empty.
  const size_t fit = lineHeight > 0 ? static_cast<size_t>(std::max(0, box.Height() / lineHeight)) : 0;
  if (texts.size() > fit) {
    texts.resize(fit);
    if (!texts.empty()) {
      std::u16string& last = texts.back();
      // The dots replace the last three characters, so "Drive Test" becomes "Drive T...". A line
      // of three or fewer becomes just the dots.
      last = (last.size() > 3 ? last.substr(0, last.size() - 3) : std::u16string()) + u"...";
    }
  }
  const int block = lineHeight * static_cast<int>(texts.size());
  // Two lines of 20 in a box from 50 to 110 start at 50 + (60 - 40) / 2 = 60.
  int top = box.top + (box.Height() - block) / 2;
  for (const std::u16string& line : texts) {
    lines.push_back({CString(line), {box.left, top, box.right, top + lineHeight}});
    top += lineHeight;
  }
  return lines;
}

void DispatchTool(int toolId, const ToolActions& actions, const std::string& programFolder) {
  // Calling an empty std::function throws, so an action that was not supplied is skipped here.
  auto run = [](const std::function<void()>& action) {
    if (action) action();
  };
  switch (toolId) {
    case kToolSystemInfo: run(actions.systemInfo); break;
    case kToolDriveInfo: run(actions.driveInfo); break;
    case kToolBootDisc: run(actions.bootDisc); break;
    case kToolCoverPrinting:
      if (ToolAvailable(toolId, programFolder)) run(actions.coverPrinting);
      break;
    case kToolDriveTest:
      if (ToolAvailable(toolId, programFolder)) run(actions.driveTest);
      break;
    case kToolDriveCapabilities: run(actions.driveCapabilities); break;
    case kToolMediumInfo: run(actions.mediumInfo); break;
    case kToolEraseMedia: run(actions.eraseMedia); break;
    case kToolFolderCompare: run(actions.folderCompare); break;
    case kToolAdapters: run(actions.adapters); break;
    case kToolConnections: run(actions.connections); break;
    case kToolFtpTest:
      if (actions.hasDocument && actions.hasDocument()) run(actions.ftpTest);
      break;
    default: break;
  }
}

}  // namespace vaultdesk::tools
