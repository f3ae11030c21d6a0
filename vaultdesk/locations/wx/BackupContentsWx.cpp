/*
 * Shows a backup's folder tree and file list in two wxDataViewCtrl windows whose models keep no
 * copy of the data: each value is read from the nodes and controllers when the control asks for
 * it. A tree item carries a node's pointer, a list row only its index. A click on a box goes to
 * the controller and the model refuses the new value itself; the changed box appears when the
 * controller calls back through RefreshItem or RefreshRows. Each constructor hands its view to the
 * controller once model and columns stand, and each destructor takes it back, so a controller must
 * outlive its view.
 */
#include "vaultdesk/locations/wx/BackupContentsWx.h"

#include "skinform/wx/RowMenuWx.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/TreeKeysWx.h"
#include "vaultdesk/locations/wx/BrowseMenuWx.h"

#include <algorithm>

#include <wx/artprov.h>
#include <wx/menu.h>

namespace {

wxString ContentsWx(const CString& s) { return wxString::FromUTF8(platform::ToUtf8(s.str())); }

// State images 2, 3, 4 (unchecked, checked, partly checked) as the native
// box shows them; 1 (no box) draws as an empty box that does nothing.
wxCheckBoxState BoxOfImage(int image) {
  switch (image) {
    case 3: return wxCHK_CHECKED;
    case 4: return wxCHK_UNDETERMINED;
    default: return wxCHK_UNCHECKED;
  }
}

wxIcon IconOf(const CKindIconMap& icons, const CLocationNode* node) {
  return wxArtProvider::GetIcon(icons.Name(node->GetKind()), wxART_OTHER, wxSize(16, 16));
}

// Only a catalogue node that is not a computer has a display name to show; a computer, or a node
// of another class, falls back to Name().
CString ShownName(const CLocationNode* node) {
  const auto* catalog = dynamic_cast<const CCatalogNode*>(node);
  return catalog && node->GetKind() != CLocationNode::kKindComputer ? catalog->GetDisplayName() : node->Name();
}

// The context menu of both views: check, uncheck, refresh. The commands
// are above the toolkit's highest menu id: the browse menu maps them.
template <typename View>
void PopUpCommands(wxWindow* window, View& view) {
  // The entry with command 0 becomes the separator before refresh. Enabled states are asked anew
  // at each opening, so they fit the selection of that moment.
  const std::vector<vaultdesk::BrowseMenuItem> items = {
      {CBakDirView::kCommandCheck, view.IsCommandEnabled(CBakDirView::kCommandCheck)},
      {CBakDirView::kCommandUncheck, view.IsCommandEnabled(CBakDirView::kCommandUncheck)},
      {0, false},
      {CBakDirView::kCommandRefresh, view.IsCommandEnabled(CBakDirView::kCommandRefresh)}};
  // A menu closed without a choice gives 0, and the view then gets no command.
  if (const UINT chosen = vaultdesk::ChooseFromBrowseMenu(window, items)) view.OnCommand(chosen);
}

}  // namespace

// --- The folder tree ---

class CBakDirViewWx::Model : public wxDataViewModel {
 public:
  explicit Model(CBakDirView& tree) : m_tree(tree) {}

  // The item's id is the node's address, so an item is good only as long as its node lives. The
  // null item, the control's invisible root, gives a null node.
  static CLocationNode* NodeOf(const wxDataViewItem& item) { return static_cast<CLocationNode*>(item.GetID()); }
  static wxDataViewItem ItemOf(const CLocationNode* node) { return wxDataViewItem(const_cast<CLocationNode*>(node)); }

  unsigned int GetColumnCount() const override { return 1; }
  wxString GetColumnType(unsigned int) const override { return "wxDataViewCheckIconText"; }
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int) const override {
    const CLocationNode* node = NodeOf(item);
    if (!node) return;
    value << wxDataViewCheckIconText(ContentsWx(ShownName(node)), IconOf(m_icons, node),
                                     BoxOfImage(CBakDirView::ShownBoxOf(node)));
  }
  // Returning false keeps wx from announcing the value it proposed, which may differ from the
  // state the controller chose.
  bool SetValue(const wxVariant&, const wxDataViewItem& item, unsigned int) override {
    // The controller decides the next state; the view hears of every mark.
    if (CLocationNode* node = NodeOf(item)) m_tree.ToggleItem(node);
    return false;
  }
  // The check model's root is never shown, so its children must report the null item as parent.
  // With root > computer > folder, the folder's parent is the computer's item and the computer's
  // parent is the null item.
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    const CLocationNode* node = NodeOf(item);
    if (!node || !node->GetParent()) return wxDataViewItem(nullptr);
    CCheckTreeModel* model = m_tree.GetCheckModel();
    if (model && node->GetParent() == model->GetRoot()) return wxDataViewItem(nullptr);
    return ItemOf(node->GetParent());
  }
  bool IsContainer(const wxDataViewItem& item) const override {
    const CLocationNode* node = NodeOf(item);
    // The null item counts as a container because it holds the top level.
    return !node || m_tree.HasTreeChildren(node);
  }
  // For the top level the item is null, and TreeChildren is then asked with a null node.
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    // Asked when the control needs the level: the controller sorts a
    // folder's folders once and keeps them.
    for (CLocationNode* child : m_tree.TreeChildren(NodeOf(item))) children.Add(ItemOf(child));
    return static_cast<unsigned int>(children.size());
  }

 private:
  CBakDirView& m_tree;
  CKindIconMap m_icons;
};

CBakDirViewWx::CBakDirViewWx(wxWindow* parent, CBakDirView& tree, const wxString& title)
    : wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(240, 90)), wxDV_NO_HEADER | wxDV_SINGLE),
      m_tree(tree),
      m_model(new Model(tree)) {
  SetName(title);
  // Screen readers read the tree by its title.
  skinform::SetDataViewAccessibleName(this, title);
  // The control takes its own reference to the model; m_model keeps the one that new made, so both
  // may let go in either order.
  AssociateModel(m_model.get());
  skinform::UseLazyDeepExpand(this);
  auto* renderer = new wxDataViewCheckIconTextRenderer(wxDATAVIEW_CELL_ACTIVATABLE);
  // A click only switches between checked and unchecked; the partly checked box can come from the
  // model alone.
  renderer->Allow3rdStateForUser(false);
  AppendColumn(new wxDataViewColumn(title, renderer, 0, FromDIP(320), wxALIGN_LEFT));
  // From here the controller can call back into this control, so the model and the column are in
  // place first.
  m_tree.SetControl(this);
  Bind(wxEVT_DATAVIEW_ITEM_EXPANDING, [this](wxDataViewEvent& event) {
    m_tree.OnItemExpanding(Model::NodeOf(event.GetItem()));
    event.Skip();
  });
  Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& event) {
    // When the selection is cleared the event has no valid item, and the controller hears null.
    m_tree.OnSelectionChanged(event.GetItem().IsOk() ? Model::NodeOf(event.GetItem()) : nullptr);
    event.Skip();
  });
  Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent&) { ShowMenu(); });
}

// Without this the controller would keep calling a destroyed window.
CBakDirViewWx::~CBakDirViewWx() { m_tree.SetControl(nullptr); }

void CBakDirViewWx::ShowMenu() { PopUpCommands(this, m_tree); }

void CBakDirViewWx::DeleteAllItems() {
  // Nodes waiting for a redraw may be about to go away. A callback already queued by RefreshItem
  // still runs, but finds the list empty and touches none of them.
  m_changed.clear();
  m_model->Cleared();
}

void CBakDirViewWx::InsertRootItems(const std::vector<CLocationNode*>&) {
  // The control asks the model for the new level.
  m_changed.clear();
  m_model->Cleared();
}

void CBakDirViewWx::InsertChildItems(CLocationNode*, const std::vector<CLocationNode*>&) {
  // The control asks for an item's children itself when it opens it.
}

void CBakDirViewWx::ExpandItem(CLocationNode* node) {
  if (!node) return;
  const wxDataViewItem item = Model::ItemOf(node);
  // The parents are opened first so that the control knows the item's row before it acts on it.
  ExpandAncestors(item);
  Expand(item);
}

// Moves the selection in the control but does not itself call OnSelectionChanged; the gallery's
// SELECT makes that call right after this one.
void CBakDirViewWx::SelectItem(CLocationNode* node) {
  if (!node) return;
  const wxDataViewItem item = Model::ItemOf(node);
  ExpandAncestors(item);
  Select(item);
  EnsureVisible(item);
}

void CBakDirViewWx::RefreshItem(CLocationNode* node) {
  // A mark may change thousands of nodes at once: the control hears of the
  // changed items once the change is done. A redraw alone would not do:
  // the control draws the boxes it holds until it is told of a change.
  m_changed.push_back(node);
  // Only the first call queues the callback, later ones just add their node. Marking a folder with
  // three children may give four calls, but one callback and one ItemsChanged with four items.
  if (m_redrawQueued) return;
  m_redrawQueued = true;
  CallAfter([this] {
    // Reset before the model is told, so that a RefreshItem arriving during ItemsChanged queues a
    // new callback instead of being left in the list.
    m_redrawQueued = false;
    wxDataViewItemArray items;
    for (CLocationNode* changed : m_changed) items.Add(Model::ItemOf(changed));
    m_changed.clear();
    if (!items.empty()) m_model->ItemsChanged(items);
  });
}

wxRect CBakDirViewWx::NodeScreenRect(CLocationNode* node) {
  const wxRect inWindow = GetItemRect(Model::ItemOf(node), GetColumn(0));
  const wxPoint origin = GetMainWindow()->ClientToScreen(inWindow.GetTopLeft());
  return wxRect(origin, inWindow.GetSize());
}

// --- The file list ---

class CBakFileViewWx::Model : public wxDataViewVirtualListModel {
 public:
  explicit Model(CBakFileView& list) : wxDataViewVirtualListModel(0), m_list(list) {}
  unsigned int GetColumnCount() const override { return CBakFileView::kColumnCount; }
  wxString GetColumnType(unsigned int column) const override {
    // The type must match the column's renderer. The constructor picks that renderer by
    // HasCheckBoxes() once, so the answer must not change during the view's life.
    if (column != 0) return "string";
    return m_list.HasCheckBoxes() ? "wxDataViewCheckIconText" : "wxDataViewIconText";
  }
  void GetValueByRow(wxVariant& value, unsigned int row, unsigned int column) const override {
    const CLocationNode* node = m_list.RowNode(row);
    // A row without a node leaves the value unset.
    if (!node) return;
    if (column == 0) {
      const wxString name = ContentsWx(m_list.RowText(row, 0));
      // The list's state images are one higher than the tree's: 3, 4 and 5 here become 2, 3 and 4,
      // that is unchecked, checked and partly checked.
      if (m_list.HasCheckBoxes())
        value << wxDataViewCheckIconText(name, IconOf(m_icons, node), BoxOfImage(m_list.RowStateImage(row) - 1));
      else
        value << wxDataViewIconText(name, IconOf(m_icons, node));
      return;
    }
    value = ContentsWx(m_list.RowText(row, static_cast<int>(column)));
  }
  // As in the tree, the proposed value is dropped and the controller decides; only the first
  // column has a box.
  bool SetValueByRow(const wxVariant&, unsigned int row, unsigned int column) override {
    if (column == 0) m_list.OnStateImageClick(row);
    return false;
  }

 private:
  CBakFileView& m_list;
  CKindIconMap m_icons;
};

CBakFileViewWx::CBakFileViewWx(wxWindow* parent, CBakFileView& list, const wxString& title)
    : wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_MULTIPLE | wxDV_ROW_LINES),
      m_list(list),
      m_model(new Model(list)) {
  SetName(title);
  skinform::SetDataViewAccessibleName(this, title);
  AssociateModel(m_model.get());
  if (m_list.HasCheckBoxes()) {
    auto* renderer = new wxDataViewCheckIconTextRenderer(wxDATAVIEW_CELL_ACTIVATABLE);
    renderer->Allow3rdStateForUser(false);
    AppendColumn(new wxDataViewColumn(ContentsWx(CBakFileView::ColumnTitle(0)), renderer, 0,
                                      FromDIP(CBakFileView::ColumnWidth(0)), wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE));
  } else {
    AppendIconTextColumn(ContentsWx(CBakFileView::ColumnTitle(0)), 0, wxDATAVIEW_CELL_INERT, FromDIP(CBakFileView::ColumnWidth(0)));
  }
  for (int column = 1; column < CBakFileView::kColumnCount; ++column)
    AppendTextColumn(ContentsWx(CBakFileView::ColumnTitle(column)), static_cast<unsigned>(column), wxDATAVIEW_CELL_INERT,
                     FromDIP(CBakFileView::ColumnWidth(column)));
  std::vector<int> widths;
  for (int column = 0; column < CBakFileView::kColumnCount; ++column) widths.push_back(FromDIP(CBakFileView::ColumnWidth(column)));
  // The fitter needs the columns to exist, and SetRowCount uses the fitter, so it is made after
  // the columns and before the controller gets this control.
  m_fit = std::make_unique<skinform::CColumnFitter>(*this, widths);
  m_list.SetControl(this);
  // Not sortable: a header click changes nothing.
  Bind(wxEVT_DATAVIEW_COLUMN_HEADER_CLICK, [this](wxDataViewEvent& event) {
    m_list.OnColumnClick(event.GetColumn());
  });
  Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent&) { m_list.OnDblClk(); });
  Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent&) { ShowMenu(); });
  // Bound on the main window, which is where the rows take their key presses. Space is not
  // skipped, so the control does not also act on it by itself.
  GetMainWindow()->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() != WXK_SPACE) {
      event.Skip();
      return;
    }
    wxDataViewItemArray items;
    GetSelections(items);
    std::vector<std::size_t> rows;
    for (const wxDataViewItem& item : items) rows.push_back(m_model->GetRow(item));
    // With rows 2 and 5 selected the controller gets both; with none selected it gets the row in
    // focus, say 7, and with no focus either an empty list.
    if (rows.empty() && GetCurrentItem().IsOk()) rows.push_back(m_model->GetRow(GetCurrentItem()));
    m_list.OnSpaceKey(rows);
  });
}

CBakFileViewWx::~CBakFileViewWx() { m_list.SetControl(nullptr); }

void CBakFileViewWx::ShowMenu() { PopUpCommands(this, m_list); }

void CBakFileViewWx::SetRowCount(std::size_t rows) {
  // Reset makes the control forget its old rows and ask for the new ones; the fitter is told only
  // after that.
  m_model->Reset(static_cast<unsigned>(rows));
  m_fit->RowsReplaced();
}

void CBakFileViewWx::RefreshRows() {
  // As the tree: each shown row is told, or its box is drawn as it was (a
  // row scrolled into view later is drawn afresh). A folder may hold
  // thousands of files: only the page on show, when the toolkit tells it.
  const unsigned count = m_model->GetCount();
  // The whole list is the fallback when the toolkit gives no top row or page size.
  unsigned first = 0, last = count;
  const wxDataViewItem top = GetTopItem();
  const int perPage = GetCountPerPage();
  if (top.IsOk() && perPage > 0) {
    first = m_model->GetRow(top);
    // The extra row covers one cut off at the bottom edge. With row 40 on top and 20 to a page,
    // rows 40 to 60 are told; in a list of 50 rows it stops at 49.
    last = std::min(count, first + static_cast<unsigned>(perPage) + 1);
  }
  for (unsigned row = first; row < last; ++row) m_model->RowChanged(row);
  Refresh();
}

// Changes this one row and leaves the selection of the others, so the caller must unselect rows it
// no longer wants.
void CBakFileViewWx::SetRowSelected(std::size_t row, bool selected, bool focused) {
  const wxDataViewItem item = m_model->GetItem(static_cast<unsigned>(row));
  if (selected) Select(item);
  else Unselect(item);
  if (focused) SetCurrentItem(item);
}

void CBakFileViewWx::FocusList() { SetFocus(); }

wxRect CBakFileViewWx::RowScreenRect(std::size_t row) {
  const wxRect inWindow = GetItemRect(m_model->GetItem(static_cast<unsigned>(row)), GetColumn(0));
  const wxPoint origin = GetMainWindow()->ClientToScreen(inWindow.GetTopLeft());
  return wxRect(origin, inWindow.GetSize());
}
