/*
 * Keeps a tree of disk and partition entries and turns it into a column height, a scroll extent
 * and a list of pieces to draw. Layout stores each entry's icon rectangle in the entry, and
 * OnLButtonUp tests clicks against those rectangles, so no click hits before the first Layout.
 * Check states live in the entries; m_selected is only a copy that CollectSelection rebuilds from
 * them, so state changes come first. The owner hears of changes through optional callbacks, which
 * run synchronously.
 */
#include "vaultdesk/backup/image/DiskLayoutCtrl.h"

#include "vaultdesk/locations/LocationNode.h"

#include <algorithm>

namespace vaultdesk::backup {
namespace {

// Without a measurer every character is 8 x 13 pixels.
class FixedMeasurer : public ITextMeasurer {
 public:
  int TextWidth(const CString& text, int) const override { return 8 * text.GetLength(); }
  int TextHeight(int font) const override { return font == 2 ? 14 : 13; }
};
const FixedMeasurer kFixedMeasurer;

DrawPiece Piece(DrawPiece::Kind kind, const LayoutRect& rect, int image = 0) {
  DrawPiece piece;
  piece.kind = kind;
  piece.rect = rect;
  piece.image = image;
  return piece;
}

}  // namespace

CDiskLayoutCtrl::CDiskLayoutCtrl(const ITextMeasurer* measurer)
    : m_root(std::make_unique<CDiskLayoutItem>()), m_measurer(measurer) {}

// Passing false keeps onInvalidate from being called while the column is being destroyed.
CDiskLayoutCtrl::~CDiskLayoutCtrl() { DeleteItem(m_root.get(), false); }

// The returned pointer stays valid when further entries are added, since the vector holds
// unique_ptrs and only those move; it dies with DeleteItem. The node's texts are read once, here.
// The first insertion also runs the first Relayout, which fixes the home position.
CDiskLayoutItem* CDiskLayoutCtrl::InsertItem(CDiskLayoutItem* parent, CLocationNode* node, int kind, bool redraw) {
  if (!parent) parent = m_root.get();
  auto item = std::make_unique<CDiskLayoutItem>();
  item->parent = parent;
  item->node = node;
  item->kind = kind;
  if (node) {
    if (kind == kItemKindDisk) {
      item->text1 = node->Name();
      item->text2 = node->GetInfoText();
      item->expanded = true;
    } else {
      item->text1 = node->GetInfoText();
      item->text2 = node->Name();
    }
  } else if (kind == kItemKindDisk) {
    item->expanded = true;
  }
  CDiskLayoutItem* added = item.get();
  parent->children.push_back(std::move(item));
  Relayout();
  if (redraw) Invalidate();
  return added;
}

// A disk is never set to kStateChecked here, even with all its partitions checked. The call also
// ends the whole-disk choice, so a caller that wants that choice must set it afterwards.
void CDiskLayoutCtrl::UpdateDiskState(CDiskLayoutItem& disk) {
  const bool any = std::any_of(disk.children.begin(), disk.children.end(),
                               [](const auto& c) { return c->state == kStateChecked; });
  disk.state = any ? kStatePartly : kStateUnchecked;
  wholeDisk = false;
}

void CDiskLayoutCtrl::CollectSelection() {
  m_selected.clear();
  for (const auto& disk : m_root->children) {
    // An unchecked disk hides its partitions' check marks from the selection; SelectAll relies on
    // this.
    if (disk->state == kStateUnchecked) continue;
    for (const auto& part : disk->children)
      if (part->state == kStateChecked) m_selected.push_back(part->node);
  }
}

bool CDiskLayoutCtrl::SelectNode(CLocationNode* node, bool checked) {
  for (const auto& disk : m_root->children) {
    for (const auto& part : disk->children) {
      if (part->node != node) continue;
      part->state = checked ? kStateChecked : kStateUnchecked;
      UpdateDiskState(*disk);
      CollectSelection();
      Relayout();
      if (onSelectionChanged) onSelectionChanged(*this);
      Invalidate();
      return true;
    }
  }
  return false;
}

void CDiskLayoutCtrl::SelectAll(bool checked) {
  for (const auto& disk : m_root->children) {
    if (!disk->HasChildren()) continue;
    for (const auto& part : disk->children) part->state = checked ? kStateChecked : kStateUnchecked;
    UpdateDiskState(*disk);
    CollectSelection();
  }
  // The whole disk: every partition icon checked, no partition chosen.
  wholeDisk = checked;
  // Hides the checked partitions from CollectSelection. With three partitions, SelectAll(true)
  // leaves three checked icons and an empty selection; unchecking one then makes the disk partly
  // checked, and the other two become selected.
  for (const auto& disk : m_root->children) disk->state = kStateUnchecked;
  CollectSelection();
  Invalidate();
}

// Collects afresh, so states changed directly in the entries count too. The result is the number
// appended, not the size of `out`, which may have held nodes before.
int CDiskLayoutCtrl::GetSelectedNodes(std::vector<CLocationNode*>& out) {
  CollectSelection();
  out.insert(out.end(), m_selected.begin(), m_selected.end());
  return static_cast<int>(m_selected.size());
}

void CDiskLayoutCtrl::DeleteItem(CDiskLayoutItem* item, bool redraw) {
  if (!item) return;
  if (item == m_root.get()) {
    m_root->children.clear();
  } else if (item->parent) {
    auto& siblings = item->parent->children;
    std::erase_if(siblings, [item](const auto& c) { return c.get() == item; });
  }
  // Entries are gone: so are the nodes they chose.
  m_selected.clear();
  if (redraw) Invalidate();
}

void CDiskLayoutCtrl::ClickItem(CDiskLayoutItem* item) {
  if (!item) return;
  if (item->kind == kItemKindDisk) {
    wholeDisk = false;
    item->state = kStateUnchecked;
    for (const auto& part : item->children) part->state = kStateUnchecked;
    CollectSelection();
  } else {
    // Partitions of a collapsed disk are not drawn, so they must not toggle either.
    if (!item->parent || !item->parent->expanded) return;
    item->state = item->state == kStateChecked ? kStateUnchecked : kStateChecked;
    UpdateDiskState(*item->parent);
    CollectSelection();
  }
  Relayout();
  Invalidate();
  if (onSelectionChanged) onSelectionChanged(*this);
}

bool CDiskLayoutCtrl::OnLButtonUp(int x, int y) {
  for (const auto& disk : m_root->children) {
    if (!disk->HasChildren()) break;
    if (disk->checkRect.Contains(x, y)) {
      ClickItem(disk.get());
      return true;
    }
    // Partitions of a collapsed disk still hold the rectangles of an earlier Layout, which could
    // otherwise take the click.
    if (!disk->expanded) continue;
    for (const auto& part : disk->children) {
      if (part->checkRect.Contains(x, y)) {
        ClickItem(part.get());
        return true;
      }
    }
  }
  return false;
}

// Must advance by the same row heights as the drawing steps: a disk with two partitions gives 20 +
// 88 + 2 * 118 = 344, where Layout's y also ends.
int CDiskLayoutCtrl::MeasureHeight() const {
  int height = kLayoutTop;
  for (const auto& disk : m_root->children) {
    height += kDiskRowHeight;
    if (disk->expanded) height += kPartitionRowHeight * static_cast<int>(disk->children.size());
  }
  return height;
}

// Only the first call records the home position; a later MoveTo leaves the scroll extent's base
// alone. With height 344 and home top 0, a parent 300 high gives 344 and one 400 high gives 401.
// onHeightChanged fires even when the height is unchanged, so a handler that calls Relayout
// unconditionally would recurse without end.
void CDiskLayoutCtrl::Relayout() {
  if (!m_placed) {
    m_homeLeft = m_left;
    m_homeTop = m_top;
    m_placed = true;
  }
  m_height = MeasureHeight();
  m_scrollExtent = std::max(m_height + m_homeTop, m_parentClientHeight + 1);
  if (onHeightChanged) onHeightChanged(*this);
}

int CDiskLayoutCtrl::CharWidth() const {
  const ITextMeasurer& m = m_measurer ? *m_measurer : kFixedMeasurer;
  // At least 1, because TruncateToWidth divides by it.
  return std::max(1, m.TextWidth(u"X", 1));
}

int CDiskLayoutCtrl::LineHeight(int font) const {
  const ITextMeasurer& m = m_measurer ? *m_measurer : kFixedMeasurer;
  return m.TextHeight(font) + 2;
}

CString CDiskLayoutCtrl::TruncateToWidth(const CString& text, int width) const {
  // Three of the four characters given up make room for the dots: width 80 at 8 pixels a character
  // keeps 6 and draws 9, or 72 pixels. A very narrow width leaves the dots alone.
  const int keep = std::max(0, width / CharWidth() - 4);
  return text.Left(keep) + u"...";
}

std::vector<CString> CDiskLayoutCtrl::WrapText(const CString& text, int width, int height, int font) const {
  const ITextMeasurer& m = m_measurer ? *m_measurer : kFixedMeasurer;
  if (m.TextWidth(text, font) <= width) return {text};
  std::vector<CString> lines;
  const std::u16string s = text.GetString();
  std::size_t at = 0;
  while (at < s.size()) {
    while (at < s.size() && s[at] == u' ') ++at;
    if (at >= s.size()) break;
    // The longest prefix that ends before a blank (or at the end) and fits.
    std::size_t best = std::u16string::npos;
    for (std::size_t end = at; end <= s.size(); ++end) {
      if (end != s.size() && s[end] != u' ') continue;
      // An end that follows a blank would only add trailing blanks to the line.
      if (end == at || s[end - 1] == u' ') continue;
      if (m.TextWidth(CString(s.substr(at, end - at).c_str()), font) > width) break;
      best = end;
    }
    if (best == std::u16string::npos) {
      // Its first word does not fit: cut, and no further lines.
      std::size_t wordEnd = s.find(u' ', at);
      if (wordEnd == std::u16string::npos) wordEnd = s.size();
      lines.push_back(TruncateToWidth(CString(s.substr(at, wordEnd - at).c_str()), width));
      break;
    }
    lines.emplace_back(s.substr(at, best - at).c_str());
    at = best;
  }
  const int lineHeight = LineHeight(font);
  // One line is kept even when the rectangle is lower than a line. With the fixed measurer, a
  // partition's 40-pixel text box holds two font 1 lines of 15.
  const std::size_t fit = static_cast<std::size_t>(std::max(1, height / lineHeight));
  if (lines.size() > fit) {
    lines.resize(fit);
    CString& last = lines.back();
    // The dots replace the last three characters only when they would not fit after the full line.
    if ((last.GetLength() + 3) * CharWidth() > width) last = last.Left(std::max(0, last.GetLength() - 3));
    last += u"...";
  }
  return lines;
}

DrawPiece CDiskLayoutCtrl::TextPiece(const CString& text, const LayoutRect& rect, int font) const {
  DrawPiece piece;
  piece.kind = DrawPiece::Text;
  piece.rect = rect;
  piece.font = font;
  piece.lineHeight = LineHeight(font);
  piece.lines = WrapText(text, rect.Width(), rect.Height(), font);
  return piece;
}

void CDiskLayoutCtrl::DrawDiskItem(CDiskLayoutItem& item, int& y, int clientWidth, std::vector<DrawPiece>& out) {
  const bool collapsed = item.HasChildren() && !item.expanded;
  item.expandRect = {20, y + 19, 29, y + 28};
  out.push_back(Piece(DrawPiece::ExpandBox, item.expandRect, collapsed ? kBitmapCollapsed : kBitmapExpanded));
  out.push_back(Piece(DrawPiece::Line, {29, y + 24, 39, y + 24}));
  item.checkRect = {39, y + 17, 52, y + 30};
  out.push_back(Piece(DrawPiece::SmallIcon, item.checkRect, kIconUnchecked));
  // The middle of the check icon's lower edge, from which the partitions' connecting lines start.
  item.connectorX = 45;
  item.connectorY = y + 30;
  out.push_back(Piece(DrawPiece::LargeIcon, {62, y, 110, y + 48}));
  out.push_back(TextPiece(item.text1, {120, y, clientWidth - 20, y + 48}, 1));
  out.push_back(TextPiece(item.text2, {62, y + 48, clientWidth, y + 78}, 2));
  y += kDiskRowHeight;
}

// Needs its disk drawn first in the same pass, since the vertical line runs from the disk's
// connector down to this row. An override must likewise advance y by the row height, or the
// following rows and MeasureHeight disagree.
void CDiskLayoutCtrl::DrawPartitionItem(CDiskLayoutItem& item, int& y, int clientWidth, std::vector<DrawPiece>& out) {
  const CDiskLayoutItem* disk = item.parent;
  const int cx = disk ? disk->connectorX : 45;
  const int cy = disk ? disk->connectorY : y;
  out.push_back(Piece(DrawPiece::Line, {cx, cy, cx, y + 24}));
  out.push_back(Piece(DrawPiece::Line, {cx, y + 24, 75, y + 24}));
  item.checkRect = {75, y + 17, 88, y + 30};
  out.push_back(Piece(DrawPiece::SmallIcon, item.checkRect, item.state == kStateChecked ? kIconChecked : kIconUnchecked));
  out.push_back(Piece(DrawPiece::LargeIcon, {98, y, 146, y + 48}));
  out.push_back(TextPiece(item.text1, {62, y + 48, clientWidth, y + 88}, 1));
  out.push_back(TextPiece(item.text2, {62, y + 88, clientWidth, y + 108}, 1));
  y += kPartitionRowHeight;
}

std::vector<DrawPiece> CDiskLayoutCtrl::Layout(int clientWidth) {
  std::vector<DrawPiece> out;
  int y = kLayoutTop;
  for (const auto& disk : m_root->children) {
    DrawDiskItem(*disk, y, clientWidth, out);
    if (disk->expanded)
      for (const auto& part : disk->children) DrawPartitionItem(*part, y, clientWidth, out);
  }
  return out;
}

}  // namespace vaultdesk::backup
