/*
 * Shows a folder tree beside a file list, both with three-state boxes, over one check model that
 * holds the marks and the current folder. The two toolkit models only translate: they turn view
 * nodes and rows into that model's items when the controls ask, and pass clicks on boxes to it.
 * The check model answers through the pane's observer methods, which update the controls. Tree
 * nodes are made level by level as folders open. At the end, a text request hook describes the
 * pane, refreshes it or finds a box on the screen.
 */
#include "vaultdesk/controls/tristate/TriStatePane.h"

#include "platform/paths/PathMap.h"
#include "skinform/core/SkinFiles.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinResources.h"
#include "skinform/wx/TreeKeysWx.h"

#include <wx/cursor.h>
#include <wx/dc.h>
#include <wx/image.h>
#include <wx/renderer.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <algorithm>
#include <deque>
#include <unordered_map>

#ifndef KEEPLINE_INSTALL_PREFIX
// Used when the build does not set a prefix; it is one of the inputs to the skin folder search for
// the hand cursor.
#define KEEPLINE_INSTALL_PREFIX "/usr"
#endif

using namespace vaultdesk;

namespace {

// The strip of small icons from the skin, in the strip's order.
enum IconIndex { kIconDesktop, kIconComputer, kIconNetwork, kIconServer, kIconDrive, kIconFolder, kIconOpen, kIconFile, kIconShare, kIconCount };

// A link's icon carries a small arrow in its lower left corner, as the
// shell's link overlay.
wxImage WithLinkArrow(wxImage icon) {
  // This turns the white mask into an alpha channel. The icon's surround stays transparent, while
  // the arrow's own white ground can be made opaque, which a white mask would not allow.
  icon.InitAlpha();
  const int h = icon.GetHeight();
  auto put = [&](int x, int y, unsigned char v) {
    // Points outside the icon are dropped, so an icon smaller than the arrow is not written past
    // its edges.
    if (x < 0 || y < 0 || x >= icon.GetWidth() || y >= h) return;
    icon.SetRGB(x, y, v, v, v);
    icon.SetAlpha(x, y, 255);
  };
  for (int y = h - 7; y < h; ++y)
    for (int x = 0; x < 7; ++x) put(x, y, 255);
  // In a 16-pixel icon the shaft runs from (1, 14) up to (5, 10). The head's arms meet there: row
  // 10 from x 2, and column 5 down to y 13.
  for (int i = 1; i < 6; ++i) put(i, h - 1 - i, 0);       // the shaft
  for (int i = 2; i < 6; ++i) put(i, h - 6, 0), put(5, h - 1 - i, 0);  // the head
  return icon;
}

// Three sets of the same icons, cut once from one strip of 16-pixel squares. If the strip cannot
// be used the bitmaps stay invalid, and IconBundle hands out an empty bundle instead.
struct ShellIcons {
  wxBitmap normal[kIconCount];
  wxBitmap dimmed[kIconCount];
  wxBitmap linked[kIconCount];
  ShellIcons() {
    RgbImage strip;
    // Nine icons need a strip at least 144 wide and 16 high; a smaller one is refused whole, since
    // the cuts below would fall outside it.
    if (!skinform::LoadSkinImage("SHELLICONS", strip) || strip.height < 16 || strip.width < 16 * kIconCount) return;
    wxImage image(strip.width, strip.height);
    std::copy(strip.rgb.begin(), strip.rgb.end(), image.GetData());
    // The mask is set on the whole strip before cutting, and each piece inherits it.
    image.SetMaskColour(255, 255, 255);
    for (int i = 0; i < kIconCount; ++i) {
      const wxImage one = image.GetSubImage(wxRect(i * 16, 0, 16, 16));
      normal[i] = wxBitmap(one);
      dimmed[i] = wxBitmap(one.ConvertToDisabled());
      linked[i] = wxBitmap(WithLinkArrow(one));
    }
  }
};

const ShellIcons& Icons() {
  // Built at the first call and not at program start, because bitmaps need a running toolkit.
  static const ShellIcons icons;
  return icons;
}

int IconOf(const CShellTreeNode* item) {
  // The kind is the target's, so a link gets the icon of what it leads to. The share mark in the
  // default case is read from the item itself.
  switch (item->Target()->ShellKind()) {
    case kShellDesktop: return kIconDesktop;
    case kShellMyComputer: return kIconComputer;
    case kShellNetwork: case kShellEntireNetwork: case kShellWindowsNetwork: case kShellDomain: return kIconNetwork;
    case kShellServer: return kIconServer;
    case kShellDrive: return kIconDrive;
    case kShellFile: return kIconFile;
    default: return (item->Attributes() & kShellAttrShare) ? kIconShare : kIconFolder;
  }
}

wxBitmapBundle IconBundle(const CShellTreeNode* item) {
  const int i = IconOf(item);
  // Ghosted is tested first: a ghosted link shows the dimmed icon without its arrow.
  const wxBitmap& b = (item->Attributes() & kShellAttrGhosted) ? Icons().dimmed[i]
                      : item->IsLink()                           ? Icons().linked[i]
                                                                 : Icons().normal[i];
  return b.IsOk() ? wxBitmapBundle(b) : wxBitmapBundle();
}

wxCheckBoxState BoxState(const CLocationNode* node) {
  switch (CCheckTreeModel::ShellState(node)) {
    case CLocationNode::kChecked: return wxCHK_CHECKED;
    case CLocationNode::kPartlyChecked: return wxCHK_UNDETERMINED;
    // An item without a box also lands here. It does not show as unchecked, because the models
    // report its cell as disabled and the renderer then draws nothing.
    default: return wxCHK_UNCHECKED;
  }
}

const char* StateWord(const CLocationNode* node) {
  switch (CCheckTreeModel::ShellState(node)) {
    case CLocationNode::kChecked: return "checked";
    case CLocationNode::kPartlyChecked: return "partly";
    case CLocationNode::kUnchecked: return "unchecked";
    default: return "nobox";
  }
}

// The hand over a check box: cursor 5897 of the skin, its tip at (6, 1).
const wxCursor& HandCursor() {
  static const wxCursor cursor = [] {
    // The skin's picture is read at the first use only; if it is missing or does not load, the
    // stock hand serves for the rest of the run.
    const auto file = skinform::FindSkinFile("CURSOR5897", skinform::SkinFolders(skinform::ExecutablePath(), KEEPLINE_INSTALL_PREFIX));
    wxImage image;
    if (file && image.LoadFile(wxString::FromUTF8(file->c_str()), wxBITMAP_TYPE_PNG)) {
      image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_X, 6);
      image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_Y, 1);
      return wxCursor(image);
    }
    return wxCursor(wxCURSOR_HAND);
  }();
  return cursor;
}

// The three-state box of a row, in a column of its own: the name beside it
// is a native text cell that a screen reader reads, and the box reads as
// "Marked" with its state. An item without a box (Desktop, My Computer, a
// server) shows none.
class CTriStateRenderer : public wxDataViewCheckIconTextRenderer, public skinform::IReadableCell {
 public:
  bool Render(wxRect cell, wxDC* dc, int state) override {
    // A disabled cell means the item has no box. True is returned without drawing, so the cell
    // stays blank and the toolkit sees no failure.
    return GetEnabled() ? wxDataViewCheckIconTextRenderer::Render(cell, dc, state) : true;
  }
  wxString CellReading() const override { return "Marked"; }
};

wxVariant BoxValue(const CLocationNode* node) {
  wxVariant variant;
  variant << wxDataViewCheckIconText(wxString(), wxBitmapBundle(), BoxState(node));
  return variant;
}

wxVariant NameValue(const CShellTreeNode* item) {
  wxVariant variant;
  variant << wxDataViewIconText(WxText(item->Name()), IconBundle(item));
  return variant;
}

// The accessible name of a control's tree view, set through the toolkit
// found in the process (wx gives no name to the view inside the control).
void NameTreeView(wxDataViewCtrl* control, const wxString& name) {
  skinform::SetDataViewAccessibleName(control, name);
}

}  // namespace

// The tree: one view node per place an item is shown (a link's target can
// show twice), made when its parent opens.
class CTriStateTreeModelWx : public wxDataViewModel {
 public:
  // The toolkit's items hold the bare address of such a node. Children are therefore owned through
  // pointers, so that a node stays at its address when the vector around it grows.
  struct ViewNode {
    CShellTreeNode* item = nullptr;
    ViewNode* parent = nullptr;
    std::vector<std::unique_ptr<ViewNode>> children;
    bool filled = false;
  };

  explicit CTriStateTreeModelWx(CCheckTreeModel& model) : m_model(model) {}

  // Frees every view node, so items the control still holds become stale. The caller must follow
  // with Cleared before the control uses them again.
  void Drop() {
    m_where.clear();
    m_top.reset();
  }
  ViewNode* Top() {
    // Made when first asked for; the result stays null as long as the check model has no desktop
    // item.
    if (!m_top && m_model.GetDesktop()) {
      m_top = std::make_unique<ViewNode>();
      m_top->item = m_model.GetDesktop();
      m_where.emplace(m_top->item, m_top.get());
    }
    return m_top.get();
  }
  static ViewNode* Node(const wxDataViewItem& item) { return static_cast<ViewNode*>(item.GetID()); }
  static wxDataViewItem Item(ViewNode* node) { return wxDataViewItem(node); }
  // A change to one item has to reach each place where it is shown, so callers get all its view
  // nodes; the list is empty if no opened folder shows it.
  std::vector<ViewNode*> Where(CLocationNode* item) const {
    std::vector<ViewNode*> out;
    auto range = m_where.equal_range(item);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }
  void Fill(ViewNode* node) {
    if (node->filled) return;
    // Set before the children are read, so an empty folder is not read again and later calls
    // return at once.
    node->filled = true;
    for (CShellTreeNode* child : m_model.TreeChildren(node->item)) {
      auto view = std::make_unique<ViewNode>();
      view->item = child;
      view->parent = node;
      m_where.emplace(child, view.get());
      node->children.push_back(std::move(view));
    }
  }
  // Every filled node, top down.
  std::vector<ViewNode*> Filled() {
    // Each node made so far is listed, including children that have not been filled themselves.
    // The walk goes level by level, so a search by name meets the match nearest the top first.
    std::vector<ViewNode*> out;
    if (!m_top) return out;
    std::deque<ViewNode*> queue{m_top.get()};
    while (!queue.empty()) {
      ViewNode* at = queue.front();
      queue.pop_front();
      out.push_back(at);
      for (auto& c : at->children) queue.push_back(c.get());
    }
    return out;
  }

  unsigned int GetColumnCount() const override { return 2; }
  wxString GetColumnType(unsigned int column) const override {
    return column == 0 ? "wxDataViewCheckIconText" : "wxDataViewIconText";
  }
  void GetValue(wxVariant& variant, const wxDataViewItem& item, unsigned int column) const override {
    ViewNode* node = Node(item);
    if (!node) return;
    variant = column == 0 ? BoxValue(node->item) : NameValue(node->item);
  }
  bool SetValue(const wxVariant&, const wxDataViewItem& item, unsigned int column) override {
    // The value offered by the toolkit is ignored: the check model works out the next state
    // itself, and the new marks come back through OnCheckStateChanged and OnRowsChanged.
    if (ViewNode* node = Node(item); node && column == 0) m_model.Toggle(node->item);
    return true;
  }
  bool IsEnabled(const wxDataViewItem& item, unsigned int column) const override {
    ViewNode* node = Node(item);
    // Column 0 is disabled for an item without a box, which is what CTriStateRenderer tests before
    // it draws. The name column stays enabled.
    return node && (column != 0 || CCheckTreeModel::ShellState(node->item) != CCheckTreeModel::kNoCheckBox);
  }
  // A folder shows its box and its name like any other node.
  bool HasContainerColumns(const wxDataViewItem&) const override { return true; }
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    ViewNode* node = Node(item);
    return node && node->parent ? Item(node->parent) : wxDataViewItem();
  }
  bool IsContainer(const wxDataViewItem& item) const override {
    ViewNode* node = Node(item);
    if (!node) return true;
    // Once the folder has been read, its real children decide. Before that the target's attributes
    // must do, so that drawing an expander does not read each folder; one that proves empty loses
    // its expander after filling.
    if (node->filled) return !node->children.empty();
    const DWORD attributes = node->item->Target()->Attributes();
    return (attributes & kShellAttrFolder) && (attributes & kShellAttrHasSubfolder) &&
           node->item->Target()->ShellKind() != kShellFile;
  }
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    // The toolkit asks through a const method, yet the first question about a folder has to create
    // its nodes.
    auto* self = const_cast<CTriStateTreeModelWx*>(this);
    ViewNode* node = Node(item);
    // The invalid item stands for the control's hidden root, whose one child is the desktop node.
    if (!node) {
      if (ViewNode* top = self->Top()) children.Add(Item(top));
      return children.size();
    }
    self->Fill(node);
    for (auto& c : node->children) children.Add(Item(c.get()));
    return children.size();
  }

 private:
  CCheckTreeModel& m_model;
  std::unique_ptr<ViewNode> m_top;
  // A multimap, because an item reached both directly and through a link has more than one view
  // node.
  std::unordered_multimap<CLocationNode*, ViewNode*> m_where;
};

// The list: a virtual list of the current folder's children; texts and
// marks are asked when a row is drawn.
class CTriStateListModelWx : public wxDataViewVirtualListModel {
 public:
  // Starts with no rows; OnCurrentFolderChanged gives the count with Reset each time another
  // folder is shown.
  explicit CTriStateListModelWx(CCheckTreeModel& model) : wxDataViewVirtualListModel(0), m_model(model) {}
  unsigned int GetColumnCount() const override { return 5; }
  wxString GetColumnType(unsigned int column) const override {
    return column == 0 ? "wxDataViewCheckIconText" : column == 1 ? "wxDataViewIconText" : "string";
  }
  void GetValueByRow(wxVariant& variant, unsigned int row, unsigned int column) const override {
    CShellTreeNode* item = m_model.Row(row);
    if (!item) return;
    switch (column) {
      case 0: variant = BoxValue(item); break;
      case 1: variant = NameValue(item); break;
      case 2: variant = WxText(m_model.SizeText(item)); break;
      case 3: variant = WxText(m_model.TypeText(item)); break;
      default: variant = WxText(m_model.DateText(item)); break;
    }
  }
  bool SetValueByRow(const wxVariant&, unsigned int row, unsigned int column) override {
    if (column == 0) m_model.ToggleRow(row);
    return true;
  }
  bool IsEnabledByRow(unsigned int row, unsigned int column) const override {
    return column != 0 || CCheckTreeModel::ShellState(m_model.Row(row)) != CCheckTreeModel::kNoCheckBox;
  }

 private:
  CCheckTreeModel& m_model;
};

CTriStatePane::CTriStatePane(wxWindow* parent, std::unique_ptr<IShellNamespace> shell, std::unique_ptr<ITypeDescriber> types)
    : wxPanel(parent, wxID_ANY), m_shell(std::move(shell)), m_types(std::move(types)) {
  // The models come first; the observer after the controls.
  m_model.AttachShell(m_shell.get(), m_types.get());
  m_tree = new wxDataViewCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_NO_HEADER | wxDV_SINGLE);
  m_tree->SetName("Folders");
  m_treeModel = new CTriStateTreeModelWx(m_model);
  m_tree->AssociateModel(m_treeModel.get());
  skinform::UseLazyDeepExpand(m_tree);
  const int boxWidth = wxRendererNative::Get().GetCheckBoxSize(this).x + 10;
  m_tree->AppendColumn(new wxDataViewColumn("Marked", new CTriStateRenderer, 0, boxWidth, wxALIGN_LEFT));
  auto* names = new wxDataViewColumn("Folder", new wxDataViewIconTextRenderer, 1, 240, wxALIGN_LEFT);
  m_tree->AppendColumn(names);
  // Without this the expanders would stand in the first column, among the boxes.
  m_tree->SetExpanderColumn(names);
  m_list = new wxDataViewCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_MULTIPLE | wxDV_ROW_LINES);
  m_list->SetName("Files");
  m_listModel = new CTriStateListModelWx(m_model);
  m_list->AssociateModel(m_listModel.get());
  m_list->AppendColumn(new wxDataViewColumn("", new CTriStateRenderer, 0, boxWidth, wxALIGN_LEFT));
  m_list->AppendColumn(new wxDataViewColumn("Name", new wxDataViewIconTextRenderer, 1, 180, wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE));
  const char* headings[] = {"Size", "Type", "Date Modified"};
  const int widths[] = {90, 120, 140};
  // Model columns 2 to 4 take entries 0 to 2 of the two arrays, so column 3 is "Type" with width
  // 120.
  for (unsigned int c = 2; c < 5; ++c)
    m_list->AppendColumn(new wxDataViewColumn(headings[c - 2], new wxDataViewTextRenderer("string"), c, widths[c - 2],
                                              wxALIGN_CENTER, wxDATAVIEW_COL_RESIZABLE));
  NameTreeView(m_tree, "Folders");
  NameTreeView(m_list, "Files");
  skinform::SetColumnHeaderAccessibleName(m_list, 0, "Marked");
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  sizer->Add(m_tree, 2, wxEXPAND | wxRIGHT, 4);
  sizer->Add(m_list, 5, wxEXPAND);
  SetSizer(sizer);

  m_tree->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &CTriStatePane::OnTreeSelection, this);
  m_tree->Bind(wxEVT_DATAVIEW_ITEM_EXPANDING, &CTriStatePane::OnTreeExpanding, this);
  m_list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &CTriStatePane::OnListActivated, this);
  m_tree->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) { OnKey(e, false); });
  m_list->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) { OnKey(e, true); });
  for (wxDataViewCtrl* control : {m_tree, m_list})
    control->Bind(wxEVT_MOTION, [this, control](wxMouseEvent& e) { OnMotion(e, control); });
  // From here on the check model can call back into the pane. Its callbacks use both controls and
  // both toolkit models, so this must wait until they exist.
  m_model.SetObserver(this);
  if (auto* top = m_treeModel->Top()) m_tree->Expand(CTriStateTreeModelWx::Item(top));
}

CTriStatePane::~CTriStatePane() {
  // The controls go first: their models point into the selection, which
  // goes with this object's members.
  m_model.SetObserver(nullptr);
  DestroyChildren();
}

void CTriStatePane::OnTreeSelection(wxDataViewEvent& event) {
  if (auto* node = CTriStateTreeModelWx::Node(event.GetItem())) m_model.ShowFolder(node->item, false);
}

void CTriStatePane::OnTreeExpanding(wxDataViewEvent& event) {
  wxBusyCursor wait;
  // Reading the folder here puts the wait under the busy cursor; when the control then asks for
  // the children, Fill finds them ready.
  if (auto* node = CTriStateTreeModelWx::Node(event.GetItem())) m_treeModel->Fill(node);
  event.Skip();
}

void CTriStatePane::OnListActivated(wxDataViewEvent& event) {
  const unsigned int row = m_listModel->GetRow(event.GetItem());
  if (CShellTreeNode* item = m_model.Row(row)) m_model.ShowFolder(item, true);
}

void CTriStatePane::OnKey(wxKeyEvent& event, bool inList) {
  if (event.GetKeyCode() != WXK_SPACE) {
    // Other keys go on to the control. Space is kept back, so the control does not act on it a
    // second time.
    event.Skip();
    return;
  }
  if (!inList) {
    if (auto* node = CTriStateTreeModelWx::Node(m_tree->GetSelection())) m_model.Toggle(node->item);
    return;
  }
  wxDataViewItemArray selected;
  m_list->GetSelections(selected);
  std::vector<size_t> rows;
  for (const wxDataViewItem& item : selected) rows.push_back(m_listModel->GetRow(item));
  // The selection need not come in row order, so the rows are sorted and the check model gets them
  // ascending.
  std::sort(rows.begin(), rows.end());
  m_model.ToggleRows(rows);
}

CShellTreeNode* CTriStatePane::BoxAt(wxDataViewCtrl* control, const wxPoint& point, wxDataViewItem* hit) const {
  wxDataViewItem item;
  wxDataViewColumn* column = nullptr;
  control->HitTest(point, item, column);
  // Only column 0 holds boxes; a hit on the name, the header or empty space gives null.
  if (!item.IsOk() || !column || column->GetModelColumn() != 0) return nullptr;
  CShellTreeNode* node = control == m_list ? m_model.Row(m_listModel->GetRow(item)) : CTriStateTreeModelWx::Node(item)->item;
  if (CCheckTreeModel::ShellState(node) == CCheckTreeModel::kNoCheckBox) return nullptr;
  if (hit) *hit = item;
  return node;
}

void CTriStatePane::OnMotion(wxMouseEvent& event, wxDataViewCtrl* control) {
  event.Skip();
  const bool onBox = BoxAt(control, event.GetPosition(), nullptr) != nullptr;
  // The cursor is set only when the pointer crosses the edge of a box cell, not at each move.
  if (onBox != m_handShown) {
    control->SetCursor(onBox ? HandCursor() : wxNullCursor);
    m_handShown = onBox;
  }
}

void CTriStatePane::OnCheckStateChanged(CLocationNode* node, int) {
  // Changes are only gathered here, and OnRowsChanged reports them together. A node marked several
  // times in between is redrawn once.
  for (auto* view : m_treeModel->Where(node)) m_changedNodes.insert(view);
}

void CTriStatePane::OnCurrentFolderChanged(CLocationNode*, size_t rows) { m_listModel->Reset(static_cast<unsigned int>(rows)); }

void CTriStatePane::OnRowsChanged() {
  // The tree's nodes whose marks changed, and the list's rows in view (the
  // others are asked when they scroll into view).
  for (auto* view : m_changedNodes) m_treeModel->ItemChanged(wxDataViewItem(view));
  m_changedNodes.clear();
  const unsigned int rows = static_cast<unsigned int>(m_model.RowCount());
  if (rows == 0) return;
  const wxDataViewItem top = m_list->GetTopItem();
  const unsigned int first = top.IsOk() ? m_listModel->GetRow(top) : 0;
  const int perPage = m_list->GetCountPerPage();
  // Two rows are added for those partly in view: with row 40 on top and 20 per page, rows 40 to 61
  // are refreshed. If the control cannot tell its page size, 64 rows are taken.
  const unsigned int page = static_cast<unsigned int>(perPage > 0 ? perPage + 2 : 64);
  for (unsigned int row = first; row < rows && row < first + page; ++row) m_listModel->RowChanged(row);
}

void CTriStatePane::OnExpandRequested(CLocationNode* node) {
  for (auto* view : m_treeModel->Where(node)) {
    // Filled before expanding, so the children are there when the control opens the node; this is
    // done at each place the folder is shown.
    m_treeModel->Fill(view);
    m_tree->Expand(CTriStateTreeModelWx::Item(view));
  }
}

void CTriStatePane::OnSelectRequested(CLocationNode* node) {
  auto* selected = CTriStateTreeModelWx::Node(m_tree->GetSelection());
  if (!selected) return;
  m_treeModel->Fill(selected);
  m_tree->Expand(CTriStateTreeModelWx::Item(selected));
  // The item is looked for only below the node now selected, which must be its parent folder. A
  // child with the same target matches too, so a link and the thing it leads to count as one. The
  // first match wins.
  for (auto& child : selected->children)
    if (child->item == node || child->item->Target() == static_cast<CShellTreeNode*>(node)->Target()) {
      m_tree->Select(CTriStateTreeModelWx::Item(child.get()));
      m_tree->EnsureVisible(CTriStateTreeModelWx::Item(child.get()));
      break;
    }
  m_tree->SetFocus();
}

void CTriStatePane::OnTreeReset() {
  // These point at view nodes that Drop is about to free, so they must be forgotten first.
  m_changedNodes.clear();
  m_treeModel->Drop();
  // The control lets go of the old nodes now, while the items are there.
  m_treeModel->Cleared();
  m_listModel->Reset(0);
}

void CTriStatePane::OnChildrenAdded(CLocationNode* folder) {
  // Only additions to the root rebuild the tree from its top; additions to another folder are left
  // alone here.
  if (folder != m_model.GetRoot()) return;
  m_treeModel->Cleared();
  if (auto* top = m_treeModel->Top()) m_tree->Expand(CTriStateTreeModelWx::Item(top));
}

void CTriStatePane::RefreshSelection(bool discard) {
  // Both controls are held still while the refresh empties and refills them, so the steps in
  // between are not painted. Each Freeze needs its Thaw.
  m_tree->Freeze();
  m_list->Freeze();
  m_model.Refresh(discard);
  m_list->Thaw();
  m_tree->Thaw();
}

// Opens the tree down to a path and shows that folder in the list, reading only the folders on the
// way. Case is ignored. If a step is missing it returns false; the folders opened so far stay open
// and the selection is not changed.
bool CTriStatePane::ShowPath(const CString& path) {
  CTriStateTreeModelWx::ViewNode* at = m_treeModel->Top();
  if (!at) return false;
  // Down from My Computer: each step is the child whose path holds the rest.
  CString want = path;
  // "C:\Data\" loses its last backslash to match the items' paths, while the three characters of
  // "C:\" are kept as they are.
  if (want.GetLength() > 3 && want[want.GetLength() - 1] == u'\\') want = want.Left(want.GetLength() - 1);
  m_treeModel->Fill(at);
  CTriStateTreeModelWx::ViewNode* next = nullptr;
  // Without a My Computer node the loop below does not run, and the desktop's own path decides the
  // result.
  for (auto& c : at->children)
    if (c->item->ShellKind() == kShellMyComputer) next = c.get();
  while (next) {
    at = next;
    // Stays null when no child fits, which ends the walk at the last folder that did.
    next = nullptr;
    m_tree->Expand(CTriStateTreeModelWx::Item(at));
    m_treeModel->Fill(at);
    if (at->item->GetPath().CompareNoCase(want) == 0) break;
    for (auto& c : at->children) {
      CString p = c->item->GetPath();
      if (p.CompareNoCase(want) == 0) {
        next = c.get();
        break;
      }
      // The added backslash makes the prefix end at a whole name. On the way to "C:\Data\Old" the
      // child "C:\Data" becomes "C:\Data\" and fits, while "C:\Dat" becomes "C:\Dat\" and does
      // not.
      if (!p.IsEmpty() && p[p.GetLength() - 1] != u'\\') p += u'\\';
      if (!p.IsEmpty() && want.GetLength() > p.GetLength() && want.Left(p.GetLength()).CompareNoCase(p) == 0) {
        next = c.get();
        break;
      }
    }
  }
  if (at->item->GetPath().CompareNoCase(want) != 0) return false;
  const wxDataViewItem item = CTriStateTreeModelWx::Item(at);
  m_tree->Select(item);
  m_tree->EnsureVisible(item);
  // The list is filled by this direct call and does not depend on a selection event from the tree.
  m_model.ShowFolder(at->item, false);
  return true;
}

// Gives the pane's state as text, one fact per line: the folder, the list's rows with mark and
// size, the tree's selection, the hand cursor and the tree's nodes. Items without a path go by
// name. It does not open folders, so the node lines cover just what has been made so far.
std::string CTriStatePane::Describe() {
  std::string out;
  auto text = [](const CString& s) { return platform::ToUtf8(s.str()); };
  CShellTreeNode* folder = m_model.CurrentFolder();
  out += "folder " + (folder ? text(folder->GetPath()) : std::string()) + "\n";
  for (size_t i = 0; i < m_model.RowCount(); ++i) {
    CShellTreeNode* row = m_model.Row(i);
    out += "row " + text(row->Name()) + "\t" + StateWord(row) + "\t" + text(m_model.SizeText(row)) + "\n";
  }
  if (auto* selected = CTriStateTreeModelWx::Node(m_tree->GetSelection()))
    out += "selected " + text(selected->item->GetPath().IsEmpty() ? selected->item->Name() : selected->item->GetPath()) + "\n";
  out += std::string("hand ") + (m_handShown ? "1" : "0") + "\n";
  for (auto* node : m_treeModel->Filled()) {
    const CString& path = node->item->GetPath();
    out += "node " + text(path.IsEmpty() ? node->item->Name() : path) + "\t" + StateWord(node->item) + "\n";
  }
  return out;
}

// Finds the first item with this name and gives the screen position of the middle of its box. The
// tree is searched only among nodes already made, so the parent folder must have been opened
// before. The output point is written only on success.
bool CTriStatePane::BoxPoint(bool inList, const CString& name, wxPoint* screen) const {
  wxDataViewCtrl* control = inList ? m_list : m_tree;
  wxDataViewItem item;
  if (inList) {
    for (size_t i = 0; i < m_model.RowCount() && !item.IsOk(); ++i)
      if (m_model.Row(i)->Name() == name) item = m_listModel->GetItem(static_cast<unsigned int>(i));
  } else {
    for (auto* node : m_treeModel->Filled())
      if (node->item->Name() == name) {
        item = CTriStateTreeModelWx::Item(node);
        break;
      }
  }
  if (!item.IsOk()) return false;
  // An item out of view has no rectangle, so it is scrolled into view before being measured.
  control->EnsureVisible(item);
  const wxRect cell = control->GetItemRect(item, control->GetColumn(0));
  if (cell.IsEmpty()) return false;
  // With a box of 16 and a cell at (0, 40) that is 24 high, the point is (9, 52): half the box
  // plus one across, half the cell down.
  const wxSize box = wxRendererNative::Get().GetCheckBoxSize(control);
  // Item rectangles are in the control's client area, below its header.
  wxPoint inClient(cell.x + box.x / 2 + 1, cell.y + cell.height / 2);
  // The rectangle belongs to the inner window that draws the rows, if the control has one, so that
  // window converts it to the screen.
  wxWindow* main = control->GetMainWindow();
  *screen = (main ? main : control)->ClientToScreen(inClient);
  return true;
}

wxWindow* CreateTriStateGalleryPane(wxWindow* parent, const std::filesystem::path& root) {
  auto* pane = new CTriStatePane(parent, MakeMachineShellNamespace(), MakeContentTypeDescriber());
  // A root that has no Windows form is passed over, and the pane stays at its opened desktop.
  if (auto path = platform::ToWindowsPath(root.string())) pane->ShowPath(*path);
  return pane;
}

std::string TriStateGalleryHook(wxWindow* window, const std::string& request) {
  auto* pane = dynamic_cast<CTriStatePane*>(window);
  // An empty answer means the request is not for this pane. One that has the prefix but fits no
  // command gets "unknown" at the end.
  if (!pane || request.rfind("TRISTATE", 0) != 0) return {};
  if (request == "TRISTATE") return pane->Describe();
  if (request == "TRISTATE REFRESH" || request == "TRISTATE DISCARD") {
    pane->RefreshSelection(request == "TRISTATE DISCARD");
    return "ok\n";
  }
  if (request == "TRISTATE PATHS") {
    std::string out;
    for (const CString& p : pane->Model().CollectCheckedPaths()) out += "path " + platform::ToUtf8(p.str()) + "\n";
    // "none" tells an empty selection from the empty answer above.
    return out.empty() ? "none\n" : out;
  }
  for (const char* where : {"LIST", "TREE"}) {
    const std::string prefix = std::string("TRISTATE BOX ") + where + " ";
    if (request.rfind(prefix, 0) != 0) continue;
    wxPoint point;
    // All text after the prefix is the name, spaces included: "TRISTATE BOX LIST My file.txt"
    // looks for "My file.txt" in the list.
    if (!pane->BoxPoint(std::string(where) == "LIST", CString(request.substr(prefix.size()).c_str()), &point)) return "none\n";
    return "box " + std::to_string(point.x) + " " + std::to_string(point.y) + "\n";
  }
  return "unknown\n";
}
