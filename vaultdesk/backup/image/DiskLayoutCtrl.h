// One disk column of the image pages without a GUI toolkit: a disk entry
// with its partition entries below it, their check states, the whole-disk
// choice, the column's height and scroll extent, where each piece is drawn
// (over an injected text measurer) and which check icon a click hits. The
// wx view draws the pieces and shows the same entries in a native list;
// the image restore pages derive their disk maps from it and replace the
// drawing and selection steps. One thread.
#pragma once

#include "platform/core/String.h"

#include <functional>
#include <memory>
#include <vector>

class CLocationNode;

namespace vaultdesk::backup {

struct LayoutRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const LayoutRect&) const = default;
};

// Text extents in the column's two fonts (1: bold 13 px, 2: bold 14 px).
class ITextMeasurer {
 public:
  virtual ~ITextMeasurer() = default;
  virtual int TextWidth(const CString& text, int font) const = 0;
  virtual int TextHeight(int font) const = 0;
};

inline constexpr int kItemKindPartition = 1;
inline constexpr int kItemKindDisk = 2;
inline constexpr int kStateUnchecked = 1;
inline constexpr int kStateChecked = 2;
inline constexpr int kStatePartly = 3;

class CDiskLayoutItem {
 public:
  CDiskLayoutItem* parent = nullptr;
  std::vector<std::unique_ptr<CDiskLayoutItem>> children;
  CString text1, text2;
  CLocationNode* node = nullptr;  // not owned
  LayoutRect checkRect, expandRect;
  bool expanded = false;
  int kind = kItemKindDisk;
  int state = kStateUnchecked;
  int connectorX = 0, connectorY = 0;

  bool HasChildren() const { return !children.empty(); }
  CDiskLayoutItem* LastChild() const { return children.empty() ? nullptr : children.back().get(); }
};

// One piece of the drawn column.
struct DrawPiece {
  enum Kind { ExpandBox, Line, SmallIcon, LargeIcon, Text } kind = Line;
  LayoutRect rect;   // a line: (left, top) to (right, bottom)
  int image = 0;     // expand box: bitmap 5808/5809; small icon: index 2 or 3
  int font = 1;
  std::vector<CString> lines;  // text: the kept lines, each centred in its line box
  int lineHeight = 0;
};

// Geometry of the column.
inline constexpr int kLayoutTop = 20;
inline constexpr int kDiskRowHeight = 88;
inline constexpr int kPartitionRowHeight = 118;
inline constexpr int kColumnWidth = 310;
inline constexpr int kBitmapExpanded = 5809;
inline constexpr int kBitmapCollapsed = 5808;
inline constexpr int kIconUnchecked = 2;
inline constexpr int kIconChecked = 3;

class CDiskLayoutCtrl {
 public:
  explicit CDiskLayoutCtrl(const ITextMeasurer* measurer = nullptr);
  virtual ~CDiskLayoutCtrl();
  CDiskLayoutCtrl(const CDiskLayoutCtrl&) = delete;
  CDiskLayoutCtrl& operator=(const CDiskLayoutCtrl&) = delete;

  void SetMeasurer(const ITextMeasurer* measurer) { m_measurer = measurer; }
  CDiskLayoutItem& Root() { return *m_root; }
  const CDiskLayoutItem& Root() const { return *m_root; }

  // A disk (kind 2: its name, then its info text; expanded) or partition
  // (kind 1: its info text, then its name) entry for the node under
  // `parent` (null: the root).
  CDiskLayoutItem* InsertItem(CDiskLayoutItem* parent, CLocationNode* node, int kind, bool redraw);
  // Checks or unchecks the partition entry of `node`; false when there is none.
  bool SelectNode(CLocationNode* node, bool checked);
  // Every partition checked (or not) and the whole-disk choice set to `checked`.
  void SelectAll(bool checked);
  // The checked partitions' nodes appended; answers their count.
  int GetSelectedNodes(std::vector<CLocationNode*>& out);
  // Deletes the entry with its children (the root: every entry).
  void DeleteItem(CDiskLayoutItem* item, bool redraw);
  // What a click on the entry's check icon does: a disk clears the column,
  // a partition of an expanded disk toggles.
  void ClickItem(CDiskLayoutItem* item);
  // A left click at client (x, y): true when it hit a check icon drawn by
  // the last Layout.
  bool OnLButtonUp(int x, int y);

  // 20 + 88 per disk + 118 per partition of an expanded disk.
  int MeasureHeight() const;
  // Moves to the current place with the measured height and recomputes the
  // scroll extent (at least the parent's client height + 1).
  void Relayout();
  void MoveTo(int left, int top) {
    m_left = left;
    m_top = top;
  }
  void SetParentClientHeight(int height) { m_parentClientHeight = height; }
  int Left() const { return m_left; }
  int Top() const { return m_top; }
  int Height() const { return m_height; }
  int ScrollExtent() const { return m_scrollExtent; }

  // Places every piece for a client width, records the check and expand
  // rectangles, answers the pieces in drawing order.
  std::vector<DrawPiece> Layout(int clientWidth);
  // The lines a text is drawn in within a rectangle of that size.
  std::vector<CString> WrapText(const CString& text, int width, int height, int font) const;
  int CharWidth() const;   // "X" in font 1
  int LineHeight(int font) const;

  bool greyText = false;
  bool wholeDisk = false;
  bool removable = false;
  int diskNumber = -1;

  // The owner's slots (a column's selection and height changed, a redraw asked).
  std::function<void(CDiskLayoutCtrl&)> onSelectionChanged;
  std::function<void(CDiskLayoutCtrl&)> onHeightChanged;
  std::function<void()> onInvalidate;

 protected:
  virtual void DrawDiskItem(CDiskLayoutItem& item, int& y, int clientWidth, std::vector<DrawPiece>& out);
  virtual void DrawPartitionItem(CDiskLayoutItem& item, int& y, int clientWidth, std::vector<DrawPiece>& out);
  virtual void CollectSelection();
  void UpdateDiskState(CDiskLayoutItem& disk);
  void Invalidate() {
    if (onInvalidate) onInvalidate();
  }
  DrawPiece TextPiece(const CString& text, const LayoutRect& rect, int font) const;

  std::unique_ptr<CDiskLayoutItem> m_root;
  std::vector<CLocationNode*> m_selected;

 private:
  CString TruncateToWidth(const CString& text, int width) const;
  const ITextMeasurer* m_measurer;
  int m_left = 0, m_top = 0, m_height = 0, m_scrollExtent = 0;
  int m_homeLeft = 0, m_homeTop = 0;
  bool m_placed = false;
  int m_parentClientHeight = 0;
};

}  // namespace vaultdesk::backup
