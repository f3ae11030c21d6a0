/*
 * Keeps root rows with child rows, ticks them by click or by node, and turns them into pieces to
 * draw. Layout walks the rows downwards and stores each tick rectangle in its row; OnLButtonUp
 * tests those stored rectangles, so a layout has to come before a hit test. A click changes row
 * states, then Clicked collects the nodes, resizes, repaints and tells the owner. The derived maps
 * supply the pieces of a row and the rule for ticking a root.
 */
#include "vaultdesk/restore/image/DiskMaps.h"

#include "vaultdesk/locations/LocationNode.h"

#include <algorithm>

namespace vaultdesk::restore {

namespace {

// Filled by position in the order of Geometry's fields, so reordering those shifts the values
// silently. In both maps the anchor is the tick's x + 6 (39 and 45, 34 and 40), the middle of the
// 13 wide box.
constexpr CDiskMapBase::Geometry kPartitionGeometry{88, 108, 39, 39, 45, 62, 75, 75, 98};
constexpr CDiskMapBase::Geometry kDiskGeometry{58, 58, 34, 34, 40, 57, 55, 55, 78};
constexpr int kExpandBoxCollapsed = 5808;
constexpr int kExpandBoxOther = 5809;

}  // namespace

CDiskMapBase::CDiskMapBase(const Geometry& geometry, const ITextMeasurer* measurer)
    : m_geometry(geometry), m_text(measurer) {}

CDiskMapBase::~CDiskMapBase() = default;

// The row is held by unique_ptr, so the returned pointer survives later inserts and ends with
// DeleteItem or DeleteAll. Resize may call onHeightChanged before the caller has received the
// pointer.
CDiskLayoutItem* CDiskMapBase::InsertItem(CDiskLayoutItem* parent, CLocationNode* node, int kind, bool redraw) {
  auto row = std::make_unique<CDiskLayoutItem>();
  row->parent = parent;
  row->node = node;
  row->kind = kind;
  if (kind == kMapRowRoot) row->expanded = true;
  if (node) {
    const bool root = parent == nullptr;
    row->text1 = root ? node->Name() : node->GetInfoText();
    row->text2 = root ? node->GetInfoText() : node->Name();
  }
  CDiskLayoutItem* added = row.get();
  if (parent)
    parent->children.push_back(std::move(row));
  else
    m_roots.push_back(std::move(row));
  Resize();
  if (redraw) Invalidate();
  return added;
}

void CDiskMapBase::DeleteItem(CDiskLayoutItem* row, bool redraw) {
  if (!row) return;
  auto& siblings = row->parent ? row->parent->children : m_roots;
  const auto at = std::find_if(siblings.begin(), siblings.end(), [row](const auto& r) { return r.get() == row; });
  if (at == siblings.end()) return;
  // A ticked row's node leaves the selection with it.
  std::vector<CLocationNode*> gone;
  gone.push_back(row->node);
  for (const auto& child : row->children) gone.push_back(child->node);
  std::erase_if(m_ticked, [&](CLocationNode* n) { return std::find(gone.begin(), gone.end(), n) != gone.end(); });
  // Frees the row and its children, which is why their nodes were gathered first.
  siblings.erase(at);
  if (redraw) Invalidate();
}

// Ends every row pointer handed out by InsertItem; none of the owner's slots is called.
void CDiskMapBase::DeleteAll() {
  m_roots.clear();
  m_ticked.clear();
  rootFullyTicked = false;
}

void CDiskMapBase::UpdateRootState() {
  if (m_roots.empty()) return;
  CDiskLayoutItem& root = *m_roots.front();
  // Without this return, an empty root would count as fully ticked, since 0 ticked equals 0
  // children.
  if (!root.HasChildren()) return;
  const auto ticked = std::count_if(root.children.begin(), root.children.end(),
                                    [](const auto& c) { return c->state == kTickOn; });
  rootFullyTicked = ticked == static_cast<long>(root.children.size());
  // With two of three children ticked, rootFullyTicked is false and the root becomes kTickPartly.
  root.state = ticked == 0 ? kTickOff : rootFullyTicked ? kTickOn : kTickPartly;
}

// Gathers child nodes only, in row order; a ticked root is represented by its children.
void CDiskMapBase::Collect() {
  m_ticked.clear();
  for (const auto& root : m_roots)
    for (const auto& child : root->children)
      if (child->state == kTickOn) m_ticked.push_back(child->node);
}

// Leaves the sibling ticks alone, unlike a click, so repeated calls can tick several children.
void CDiskMapBase::SelectNode(CLocationNode* node, bool ticked) {
  for (const auto& root : m_roots)
    for (const auto& child : root->children) {
      if (child->node != node) continue;
      child->state = ticked ? kTickOn : kTickOff;
      UpdateRootState();
      Collect();
      if (rootTickable) Resize();
      if (onSelectionChanged) onSelectionChanged(*this);
      Invalidate();
      // Leaving at once also keeps the loops from running on over rows that the owner's callback
      // may have changed.
      return;
    }
}

int CDiskMapBase::GetTickedNodes(std::vector<CLocationNode*>& out) {
  Collect();
  out = m_ticked;
  return static_cast<int>(out.size());
}

bool CDiskMapBase::ApplyRootClick(CDiskLayoutItem& root) {
  if (!MayTickRoot()) return false;
  // A partly ticked root goes to off, as a ticked one does; only an unticked root ticks all its
  // children.
  const int state = root.state == kTickOff ? kTickOn : kTickOff;
  root.state = state;
  rootFullyTicked = state == kTickOn;
  for (const auto& child : root.children) child->state = state;
  return true;
}

// At most one child stays ticked after a child click. With A ticked, a click on B clears A and
// ticks B; a second click on B leaves none. The new state is computed before the loop clears the
// old one.
void CDiskMapBase::ApplyChildClick(CDiskLayoutItem& root, CDiskLayoutItem& child) {
  const int state = child.state == kTickOn ? kTickOff : kTickOn;
  for (const auto& other : root.children) other->state = kTickOff;
  child.state = state;
  if (rootTickable) {
    // From a fully ticked root, a click narrows the choice to the clicked child: of three ticked
    // children that one stays on and the root turns partly. An only child therefore stays ticked,
    // and so does its root.
    if (root.state == kTickOn) child.state = kTickOn;
    UpdateRootState();
  }
}

// Collect comes first so that Ticked() is already current when the owner's callbacks run.
void CDiskMapBase::Clicked() {
  Collect();
  Resize();
  Invalidate();
  if (onSelectionChanged) onSelectionChanged(*this);
}

bool CDiskMapBase::OnLButtonUp(int x, int y) {
  if (m_roots.empty()) return false;
  for (const auto& rootPtr : m_roots) {
    CDiskLayoutItem& root = *rootPtr;
    if (!root.HasChildren()) break;
    if (root.checkRect.Contains(x, y) && ApplyRootClick(root)) {
      Clicked();
      return true;
    }
    // Children of a collapsed root keep the rectangles of an earlier layout; without this skip a
    // click could hit rows that are not drawn.
    if (!root.expanded) continue;
    for (const auto& child : root.children)
      if (child->checkRect.Contains(x, y)) {
        ApplyChildClick(root, *child);
        Clicked();
        return true;
      }
  }
  return false;
}

// Needs no coordinates and so no earlier Layout. A child of a collapsed root is refused, as in the
// hit test.
bool CDiskMapBase::ClickRow(CDiskLayoutItem* row) {
  if (!row) return false;
  for (const auto& rootPtr : m_roots) {
    CDiskLayoutItem& root = *rootPtr;
    if (!root.HasChildren()) break;
    if (row == &root) {
      if (!ApplyRootClick(root)) return false;
      Clicked();
      return true;
    }
    if (row->parent == &root && root.expanded) {
      ApplyChildClick(root, *row);
      Clicked();
      return true;
    }
  }
  return false;
}

// One expanded root with three children gives 20 + 88 + 3 * 108 = 432 in the partition map and 20
// + 58 + 3 * 58 = 252 in the disk map.
int CDiskMapBase::ContentHeight() const {
  int height = kMapTop;
  for (const auto& root : m_roots) {
    height += m_geometry.rootHeight;
    if (root->expanded) height += m_geometry.childHeight * static_cast<int>(root->children.size());
  }
  return height;
}

void CDiskMapBase::Resize() {
  m_height = ContentHeight();
  // Only the top known at the first Resize counts, and InsertItem already resizes: a MoveTo after
  // the first insert no longer affects the reported height.
  if (!m_placed) {
    m_firstTop = m_top;
    m_placed = true;
  }
  const int needed = m_height + m_firstTop;
  // With content 432 and first top 10, needed is 442: a parent 400 high gets 442 reported, one 600
  // high gets 601.
  m_reportedHeight = m_parentClientHeight < needed ? needed : m_parentClientHeight + 1;
  if (onHeightChanged) onHeightChanged(*this);
}

DrawPiece CDiskMapBase::Piece(DrawPiece::Kind kind, const LayoutRect& rect, int image) const {
  DrawPiece piece;
  piece.kind = kind;
  piece.rect = rect;
  piece.image = image;
  return piece;
}

DrawPiece CDiskMapBase::WrappedText(const CString& text, const LayoutRect& rect, int font) const {
  DrawPiece piece = Piece(DrawPiece::Text, rect);
  piece.font = font;
  piece.lineHeight = m_text.LineHeight(font);
  piece.lines = m_text.WrapText(text, rect.Width(), rect.Height(), font);
  return piece;
}

DrawPiece CDiskMapBase::SingleLineText(const CString& text, const LayoutRect& rect, int font) const {
  DrawPiece piece = Piece(DrawPiece::Text, rect);
  piece.font = font;
  // The line takes the full height of the rectangle, and the text is neither measured nor wrapped.
  piece.lineHeight = rect.Height();
  piece.lines = {text};
  return piece;
}

// Advances y by the same heights that ContentHeight adds up, so the two must change together. In
// the partition map the first root lies at 20 and its children at 108 and 216.
std::vector<DrawPiece> CDiskMapBase::Layout(int clientWidth) {
  std::vector<DrawPiece> out;
  int y = kMapTop;
  for (const auto& root : m_roots) {
    DrawRoot(*root, y, clientWidth, out);
    y += m_geometry.rootHeight;
    if (!root->expanded) continue;
    for (const auto& child : root->children) {
      DrawChild(*child, y, clientWidth, out);
      y += m_geometry.childHeight;
    }
  }
  return out;
}

// ---- the partition map ----

CPartitionMapCtrl::CPartitionMapCtrl(const ITextMeasurer* measurer) : CDiskMapBase(kPartitionGeometry, measurer) {}

namespace {

// The parts both kinds draw alike, at their own x positions.
void DrawRootFrame(const CDiskMapBase::Geometry& g, CDiskLayoutItem& row, int y, std::vector<DrawPiece>& out,
                   int tickImage, const std::function<DrawPiece(DrawPiece::Kind, const LayoutRect&, int)>& piece) {
  const bool collapsed = row.HasChildren() && !row.expanded;
  row.expandRect = {20, y + 19, 29, y + 28};
  out.push_back(piece(DrawPiece::ExpandBox, row.expandRect, collapsed ? kExpandBoxCollapsed : kExpandBoxOther));
  out.push_back(piece(DrawPiece::Line, {29, y + 24, g.connectorEnd, y + 24}, 0));
  // The click area is 13 by 13 while the icon below is drawn 16 by 16, so its right and bottom
  // edges do not react.
  row.checkRect = {g.rootTickX, y + 17, g.rootTickX + 13, y + 30};
  out.push_back(piece(DrawPiece::SmallIcon, {g.rootTickX, y + 17, g.rootTickX + 16, y + 33}, tickImage));
  // DrawChildFrame starts its lines from this point, so a root must be drawn before its children.
  row.connectorX = g.rootAnchorX;
  row.connectorY = y + 30;
  out.push_back(piece(DrawPiece::LargeIcon, {g.rootIconX, y, g.rootIconX + 48, y + 48}, 0));
}

void DrawChildFrame(const CDiskMapBase::Geometry& g, CDiskLayoutItem& row, int y, std::vector<DrawPiece>& out,
                    const std::function<DrawPiece(DrawPiece::Kind, const LayoutRect&, int)>& piece) {
  const int ax = row.parent ? row.parent->connectorX : g.rootAnchorX;
  const int ay = row.parent ? row.parent->connectorY : y;
  // Each child draws the vertical line all the way from the root's anchor: in the partition map,
  // with the root at 20, the child at 108 draws from 50 to 132 and the next from 50 to 240.
  out.push_back(piece(DrawPiece::Line, {ax, ay, ax, y + 24}, 0));
  out.push_back(piece(DrawPiece::Line, {ax, y + 24, g.childLineEnd, y + 24}, 0));
  row.checkRect = {g.childTickX, y + 17, g.childTickX + 13, y + 30};
  out.push_back(piece(DrawPiece::SmallIcon, {g.childTickX, y + 17, g.childTickX + 16, y + 33},
                      row.state == kTickOn ? kTickImageOn : kTickImageOff));
  out.push_back(piece(DrawPiece::LargeIcon, {g.childIconX, y, g.childIconX + 48, y + 48}, 0));
}

}  // namespace

void CPartitionMapCtrl::DrawRoot(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) {
  const int image = row.state == kTickOn ? kTickImageOn : row.state == kTickPartly ? kTickImagePartly : kTickImageOff;
  DrawRootFrame(GetGeometry(), row, y, out, image,
                [this](DrawPiece::Kind k, const LayoutRect& r, int i) { return Piece(k, r, i); });
  out.push_back(WrappedText(row.text1, {120, y, right - 20, y + 48}, 1));
  out.push_back(WrappedText(row.text2, {62, y + 48, right, y + 78}, 2));
}

void CPartitionMapCtrl::DrawChild(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) {
  DrawChildFrame(GetGeometry(), row, y, out,
                 [this](DrawPiece::Kind k, const LayoutRect& r, int i) { return Piece(k, r, i); });
  // The two text bands are 30 high each and end at y + 103, inside the 108 high row.
  out.push_back(WrappedText(row.text1, {62, y + 43, right, y + 73}, 1));
  out.push_back(WrappedText(row.text2, {62, y + 73, right, y + 103}, 1));
}

// ---- the whole-disk map ----

CDiskMapCtrl::CDiskMapCtrl(const ITextMeasurer* measurer) : CDiskMapBase(kDiskGeometry, measurer) {}

void CDiskMapCtrl::DrawRoot(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) {
  DrawRootFrame(GetGeometry(), row, y, out, kTickImageOff,
                [this](DrawPiece::Kind k, const LayoutRect& r, int i) { return Piece(k, r, i); });
  out.push_back(SingleLineText(row.text1, {115, y, right - 20, y + 48}, 2));
}

void CDiskMapCtrl::DrawChild(CDiskLayoutItem& row, int y, int right, std::vector<DrawPiece>& out) {
  DrawChildFrame(GetGeometry(), row, y, out,
                 [this](DrawPiece::Kind k, const LayoutRect& r, int i) { return Piece(k, r, i); });
  CString line;
  // For a child, text2 is the node's name and text1 its info text, so the line reads name first.
  line.Format(u"%s  %s", row.text2.GetString(), row.text1.GetString());
  out.push_back(SingleLineText(line, {131, y, right, y + 48}, 2));
}

// ---- the scroll rule ----

DiskMapScrollBars UpdateDiskMapScrollBars(int contentWidth, int contentHeight, int clientWidth, int clientHeight,
                                          int verticalPos, int horizontalPos) {
  DiskMapScrollBars bars;
  // Content 432 in a client 400 high gives a maximum of 498 and positions 0 to 98, so 150 becomes
  // 98. At client height 498 the bar is still shown, with 0 as its only position; at 499 it is
  // hidden.
  if (contentHeight + 66 >= clientHeight) {
    bars.verticalShown = true;
    bars.verticalMax = contentHeight + 66;
    bars.verticalPage = clientHeight;
    bars.verticalPos = std::clamp(verticalPos, 0, std::max(0, bars.verticalMax - bars.verticalPage));
  }
  if (contentWidth > clientWidth) {
    bars.horizontalShown = true;
    bars.horizontalMax = contentWidth;
    bars.horizontalPage = clientWidth;
    bars.horizontalPos = std::clamp(horizontalPos, 0, std::max(0, contentWidth - clientWidth));
  }
  return bars;
}

}  // namespace vaultdesk::restore
