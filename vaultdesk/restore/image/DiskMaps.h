// The two disk maps of the image restore pages and the image set panel,
// without a GUI toolkit: rows of CDiskLayoutItem (a root row with its
// partitions or disks below it), their ticks, heights, where each piece is
// drawn (over an injected text measurer) and which tick a click hits.
// - CPartitionMapCtrl: two text lines per row, wrapped with "...";
// - CDiskMapCtrl: one text line per row, smaller rows.
// Rows show nodes the owner keeps. The owner learns of a changed selection
// and of a changed height through two typed slots. One thread.
#pragma once

#include "vaultdesk/backup/image/DiskLayoutCtrl.h"

#include <functional>
#include <memory>
#include <vector>

class CLocationNode;

namespace vaultdesk::restore {

using backup::CDiskLayoutItem;
using backup::DrawPiece;
using backup::ITextMeasurer;
using backup::LayoutRect;

inline constexpr int kMapRowRoot = backup::kItemKindDisk;       // 2
inline constexpr int kMapRowChild = backup::kItemKindPartition;  // 1
inline constexpr int kTickOff = backup::kStateUnchecked;         // 1
inline constexpr int kTickOn = backup::kStateChecked;            // 2
inline constexpr int kTickPartly = backup::kStatePartly;         // 3
// Tick images.
inline constexpr int kTickImageOff = 2;
inline constexpr int kTickImageOn = 3;
inline constexpr int kTickImagePartly = 4;
inline constexpr int kMapTop = 20;
inline constexpr unsigned kMapBackground = 0xFBFBFB;
inline constexpr unsigned kMapLineColour = 0x808080;

class CDiskMapBase {
 public:
  struct Geometry {
    int rootHeight, childHeight;
    int connectorEnd;   // x where the box's connector ends (root tick left)
    int rootTickX, rootAnchorX, rootIconX;
    int childLineEnd, childTickX, childIconX;
  };

  CDiskMapBase(const Geometry& geometry, const ITextMeasurer* measurer);
  virtual ~CDiskMapBase();
  CDiskMapBase(const CDiskMapBase&) = delete;
  CDiskMapBase& operator=(const CDiskMapBase&) = delete;

  // A root row (parent null; starts expanded) or a child row of `parent`
  // showing the node: a root shows its name then its info text, a child
  // its info text then its name. Resizes; answers the row.
  CDiskLayoutItem* InsertItem(CDiskLayoutItem* parent, CLocationNode* node, int kind, bool redraw);
  // Deletes a root row with its children, or a single child row.
  void DeleteItem(CDiskLayoutItem* row, bool redraw);
  void DeleteAll();
  // Ticks or unticks the child row that shows the node; nothing when no
  // row shows it.
  void SelectNode(CLocationNode* node, bool ticked);
  // The ticked child rows' nodes, collected again; answers their count.
  int GetTickedNodes(std::vector<CLocationNode*>& out);
  const std::vector<CLocationNode*>& Ticked() const { return m_ticked; }
  // A left click at client (x, y): true when it hit a tick (the map then
  // resized and told its owner).
  bool OnLButtonUp(int x, int y);
  // What a click on the row's tick does (the native list's toggle and
  // Space): true when it changed anything.
  bool ClickRow(CDiskLayoutItem* row);

  // 20 + each root's height + each child's height of an expanded root.
  int ContentHeight() const;
  // Takes the content height, remembers the first top in the parent and
  // reports the height the parent scrolls over (content + first top when
  // the parent is lower than that, else the parent's client height + 1).
  void Resize();
  void MoveTo(int left, int top, int width) {
    m_left = left;
    m_top = top;
    m_width = width;
  }
  void SetParentClientHeight(int height) { m_parentClientHeight = height; }
  int Left() const { return m_left; }
  int Top() const { return m_top; }
  int Width() const { return m_width; }
  int Height() const { return m_height; }
  int ReportedHeight() const { return m_reportedHeight; }

  // Places every piece for a client width (recording the tick and expand
  // rectangles the hit test uses); pieces in drawing order.
  std::vector<DrawPiece> Layout(int clientWidth);

  const std::vector<std::unique_ptr<CDiskLayoutItem>>& Roots() const { return m_roots; }
  const Geometry& GetGeometry() const { return m_geometry; }

  bool rootTickable = false;
  bool greyed = false;
  bool rootFullyTicked = false;
  bool removable = false;
  int iconIndex = 8;

  // The selection changed (a click or SelectNode), the height changed, a
  // repaint is due.
  std::function<void(CDiskMapBase&)> onSelectionChanged;
  std::function<void(CDiskMapBase&)> onHeightChanged;
  std::function<void()> onInvalidate;

 protected:
  virtual void DrawRoot(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) = 0;
  virtual void DrawChild(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) = 0;
  virtual bool MayTickRoot() { return rootTickable; }
  void UpdateRootState();
  void Collect();
  bool ApplyRootClick(CDiskLayoutItem& root);
  void ApplyChildClick(CDiskLayoutItem& root, CDiskLayoutItem& child);
  void Clicked();
  void Invalidate() {
    if (onInvalidate) onInvalidate();
  }
  DrawPiece Piece(DrawPiece::Kind kind, const LayoutRect& rect, int image = 0) const;
  // A text wrapped at blanks into the lines that fit, the last one ending
  // with "..." when more remain; a word wider than the rectangle is cut.
  DrawPiece WrappedText(const CString& text, const LayoutRect& rect, int font) const;
  DrawPiece SingleLineText(const CString& text, const LayoutRect& rect, int font) const;

  std::vector<std::unique_ptr<CDiskLayoutItem>> m_roots;
  std::vector<CLocationNode*> m_ticked;

 private:
  Geometry m_geometry;
  backup::CDiskLayoutCtrl m_text;  // its wrapping rules and measurer
  int m_left = 0, m_top = 0, m_width = 0, m_height = 0, m_reportedHeight = 0;
  int m_firstTop = 0;
  bool m_placed = false;
  int m_parentClientHeight = 0;
};

class CPartitionMapCtrl : public CDiskMapBase {
 public:
  explicit CPartitionMapCtrl(const ITextMeasurer* measurer = nullptr);

 protected:
  void DrawRoot(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) override;
  void DrawChild(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) override;
};

class CDiskMapCtrl : public CDiskMapBase {
 public:
  explicit CDiskMapCtrl(const ITextMeasurer* measurer = nullptr);

 protected:
  void DrawRoot(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) override;
  void DrawChild(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) override;
  // Its root is never ticked by a click: the flag is cleared on every hit test.
  bool MayTickRoot() override {
    rootTickable = false;
    return false;
  }
};

// The image set panel's whole-disk map: drawn as the disk page's, but its
// root, when the owner allows it, ticks every partition of the set at once.
// That is the one way a person chooses a whole-disk set for a disk restore
// (the disk page's rule, that its root never ticks, would leave the whole
// set to loaded jobs alone).
class CImageSetMapCtrl : public CDiskMapCtrl {
 public:
  using CDiskMapCtrl::CDiskMapCtrl;

 protected:
  bool MayTickRoot() override { return rootTickable; }
};

// The scroll bars of a page or panel that holds disk maps, one rule for
// all: the vertical bar is hidden (at 0) when the content height + 66 is
// below the client height, else it spans 0 .. content height + 66 with the
// client height as its page; the horizontal bar is shown only when the
// content is wider than the client, spanning 0 .. content width.
struct DiskMapScrollBars {
  bool verticalShown = false;
  int verticalMax = 0, verticalPage = 0, verticalPos = 0;
  bool horizontalShown = false;
  int horizontalMax = 0, horizontalPage = 0, horizontalPos = 0;
  bool operator==(const DiskMapScrollBars&) const = default;
};
DiskMapScrollBars UpdateDiskMapScrollBars(int contentWidth, int contentHeight, int clientWidth, int clientHeight,
                                          int verticalPos, int horizontalPos);

}  // namespace vaultdesk::restore
