/*
 * Draws location trees with check boxes, the properties of a selected destination and the list of
 * chosen destinations in wx data view controls. Items carry node addresses. Opening an item
 * reaches CLocationDataModel::Open through the expanding event, runs the expand hook and swaps the
 * placeholder row for the children. A click on a box goes from the renderer to the model's
 * SetValue and on to the toggle hook; changed marks come back through the selection's observer as
 * ItemChanged. The hook builders at the end tie one generic model to destination or FTP trees.
 * When nodes come and go, the control has to be told through NodeAdded or Rebuild.
 */
#include "vaultdesk/locations/wx/LocationViewsWx.h"

#include "vaultdesk/locations/LocationTree.h"

#include "skinform/wx/RowMenuWx.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/TreeKeysWx.h"

#include <wx/artprov.h>
#include <wx/dc.h>
#include <wx/sizer.h>

#include <algorithm>

namespace {

wxString Wx(const CString& s) { return wxString::FromUTF8(platform::ToUtf8(s.str())); }

// Any state other than checked or partly checked is shown as an empty box.
wxCheckBoxState BoxOf(const CLocationNode* node) {
  switch (node->GetCheckState()) {
    case CLocationNode::kChecked: return wxCHK_CHECKED;
    case CLocationNode::kPartlyChecked: return wxCHK_UNDETERMINED;
    default: return wxCHK_UNCHECKED;
  }
}

}  // namespace

CLocationCellRenderer::CLocationCellRenderer() : wxDataViewCheckIconTextRenderer(wxDATAVIEW_CELL_ACTIVATABLE) {
  // A user's click may not put a box into the third state; the partly checked mark comes from the
  // node's own state.
  Allow3rdStateForUser(false);
}

// The column declares the type with a box, yet the model answers with wxDataViewIconText for items
// without one. Both must be accepted, or wx would refuse the values of the boxless rows.
bool CLocationCellRenderer::IsCompatibleVariantType(const wxString& type) const {
  return type == "wxDataViewIconText" || wxDataViewCheckIconTextRenderer::IsCompatibleVariantType(type);
}

// One renderer serves all rows of the column, so m_boxless is set anew with each value. Measuring,
// drawing and the accessible text then follow the value set last.
bool CLocationCellRenderer::SetValue(const wxVariant& value) {
  m_boxless = value.GetType() == "wxDataViewIconText";
  if (!m_boxless) return wxDataViewCheckIconTextRenderer::SetValue(value);
  // With the variant on the right this operator reads out of it; GetValue uses the same operator
  // the other way round to store.
  m_plain << value;
  return true;
}

bool CLocationCellRenderer::GetValue(wxVariant& value) const {
  if (!m_boxless) return wxDataViewCheckIconTextRenderer::GetValue(value);
  value << m_plain;
  return true;
}

namespace {

// The room between an item's icon and its text.
int IconGap(const wxDataViewCtrl* view) { return view ? view->FromDIP(4) : 4; }

}  // namespace

// A boxless item is as wide as its text plus, with an icon, the icon and the gap. At a scale where
// 4 DIP are 4 pixels, a text of 50 and an icon of 16 give 70.
wxSize CLocationCellRenderer::GetSize() const {
  if (!m_boxless) return wxDataViewCheckIconTextRenderer::GetSize();
  wxSize size = GetTextExtent(m_plain.GetText());
  if (m_plain.GetIcon().IsOk()) size.x += m_plain.GetIcon().GetWidth() + IconGap(GetView());
  return size;
}

bool CLocationCellRenderer::Render(wxRect cell, wxDC* dc, int state) {
  if (!m_boxless) return wxDataViewCheckIconTextRenderer::Render(cell, dc, state);
  int x = 0;
  const wxIcon& icon = m_plain.GetIcon();
  if (icon.IsOk()) {
    // Centres the icon vertically: in a cell 20 high an icon of 16 starts 2 below the top.
    dc->DrawIcon(icon, cell.x, cell.y + (cell.height - icon.GetHeight()) / 2);
    x = icon.GetWidth() + IconGap(GetView());
  }
  RenderText(m_plain.GetText(), x, cell, dc, state);
  return true;
}

bool CLocationCellRenderer::ActivateCell(const wxRect& cell, wxDataViewModel* model, const wxDataViewItem& item,
                                         unsigned int column, const wxMouseEvent* mouseEvent) {
  // Asked of the item itself: the last value set may be another row's.
  const CLocationNode* node = CLocationDataModel::NodeOf(item);
  auto* locations = dynamic_cast<CLocationDataModel*>(model);
  if (!node || !locations || locations->IsStandIn(item) || !node->HasCheckBox()) return false;
  // The base class works out a next state and hands it to the model, where
  // CLocationDataModel::SetValue drops that state and runs the toggle hook.
  return wxDataViewCheckIconTextRenderer::ActivateCell(cell, model, item, column, mouseEvent);
}

#if wxUSE_ACCESSIBILITY
wxString CLocationCellRenderer::GetAccessibleDescription() const {
  return m_boxless ? m_plain.GetText() : wxDataViewCheckIconTextRenderer::GetAccessibleDescription();
}
#endif

void CLocationDataModel::GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int) const {
  if (IsStandIn(item)) {
    value << wxDataViewIconText(wxString(), wxNullIcon);
    return;
  }
  const CLocationNode* node = NodeOf(item);
  if (!node) return;
  const CString text = m_hooks.text ? m_hooks.text(node) : node->Name();
  const wxIcon icon = wxArtProvider::GetIcon(m_icons.Name(node->GetKind()), wxART_OTHER, wxSize(16, 16));
  // The type of the variant tells the renderer whether to draw a box, so the choice is made here,
  // row by row.
  if (!node->HasCheckBox()) {
    value << wxDataViewIconText(Wx(text), icon);
    return;
  }
  value << wxDataViewCheckIconText(Wx(text), icon, BoxOf(node));
}

bool CLocationDataModel::SetValue(const wxVariant&, const wxDataViewItem& item, unsigned int) {
  // The renderer's own idea of the next state does not count: the model
  // decides, and the view hears of every mark that changed.
  if (IsStandIn(item)) return false;
  CLocationNode* node = NodeOf(item);
  if (node && node->HasCheckBox() && m_hooks.toggle) m_hooks.toggle(node);
  // False tells wx that no value was stored, so it announces no change itself. Rows are redrawn
  // through CLocationTreeView::OnCheckStateChanged instead, which also covers other nodes whose
  // marks changed with this one.
  return false;
}

wxDataViewItem CLocationDataModel::GetParent(const wxDataViewItem& item) const {
  if (auto it = m_standInParent.find(item.GetID()); it != m_standInParent.end()) return ItemOf(it->second);
  const CLocationNode* node = NodeOf(item);
  // The root, shown or hidden, has the invisible top as its parent, which wx writes as a null
  // item.
  if (!node || node == m_root) return wxDataViewItem(nullptr);
  // Children of a hidden root must name the invisible top as parent, since the control has no item
  // for that root.
  return ShownItemOf(node->GetParent());
}

bool CLocationDataModel::IsContainer(const wxDataViewItem& item) const {
  if (IsStandIn(item)) return false;
  CLocationNode* node = NodeOf(item);
  // The null item is the control's invisible top and has to be a container, or nothing would be
  // shown.
  if (!node) return true;
  return m_hooks.hasChildren ? m_hooks.hasChildren(node) : node->GetChildCount() > 0;
}

unsigned int CLocationDataModel::GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const {
  if (IsStandIn(item)) return 0;
  CLocationNode* node = NodeOf(item);
  if (!node && m_hooks.rootHidden) node = m_root;
  if (!node) {
    children.Add(ItemOf(m_root));
    return 1;
  }
  if (!IsOpened(node)) {
    // Not opened yet: the stand-in row gives the item its expander.
    children.Add(StandInOf(node));
    return 1;
  }
  AddShownChildren(node, children);
  return static_cast<unsigned int>(children.size());
}

// GetChildren and Open both collect through this method, so the rows Open announces are the ones
// the control gets when it asks again.
void CLocationDataModel::AddShownChildren(CLocationNode* node, wxDataViewItemArray& children) const {
  for (const auto& child : node->Children())
    if (child->GetKind() != CLocationNode::kKindFile) children.Add(ItemOf(child.get()));
}

wxDataViewItem CLocationDataModel::StandInOf(const CLocationNode* node) const {
  auto& standIn = m_standIns[node];
  if (!standIn) {
    standIn = std::make_unique<char>();
    m_standInParent[standIn.get()] = node;
  }
  return wxDataViewItem(standIn.get());
}

void CLocationDataModel::Open(CLocationNode* node) {
  // A node already opened is left alone, so the expand hook does not run again on repeated
  // expansions until Reset forgets the node.
  if (!node || IsOpened(node)) return;
  m_opened.insert(node);
  if (m_hooks.expand) m_hooks.expand(node);
  if (m_hooks.rootHidden && node == m_root) {
    // Top items added one by one were taken for leaves (no expander): the
    // control reads the whole tree again instead.
    Cleared();
    return;
  }
  const wxDataViewItem parent = ShownItemOf(node);
  // The stand-in stays allocated: the control may still hold its address.
  if (auto it = m_standIns.find(node); it != m_standIns.end()) ItemDeleted(parent, wxDataViewItem(it->second.get()));
  wxDataViewItemArray children;
  AddShownChildren(node, children);
  if (!children.empty()) ItemsAdded(parent, children);
}

// Runs the expand hook for the root on every call, unlike Open. The hooks built below skip a node
// that is listed already, so a rebuild does not list it twice.
void CLocationDataModel::Reset() {
  // Stand-ins stay allocated: the control may still hold their addresses.
  // The root counts as opened before the control reads the tree again, so
  // it reads the root's children as they are now, with no stand-in to take
  // away afterwards.
  m_opened.clear();
  if (m_hooks.expand) m_hooks.expand(m_root);
  m_opened.insert(m_root);
  Cleared();
}

// The model, the column, the observer and the expanding handler are in place before the root is
// opened, so the first expansion takes the same path as later ones. The selection is kept by
// reference and must outlive the view.
CLocationTreeView::CLocationTreeView(wxWindow* parent, CDestSelection& selection, CLocationDataModel::Hooks hooks,
                                     const wxString& title)
    : wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_NO_HEADER | wxDV_SINGLE),
      m_selection(selection),
      m_model(new CLocationDataModel(selection.GetRoot(), std::move(hooks))) {
  SetName(title);
  skinform::SetAccessibleName(this, title);
  AssociateModel(m_model.get());
  skinform::UseLazyDeepExpand(this);
  AppendColumn(new wxDataViewColumn(title, new CLocationCellRenderer, 0, FromDIP(320), wxALIGN_LEFT));
  m_selection.SetObserver(this);
  // Programmatic and user expansions alike come here first.
  Bind(wxEVT_DATAVIEW_ITEM_EXPANDING, [this](wxDataViewEvent& event) {
    if (!m_model->IsStandIn(event.GetItem())) m_model->Open(CLocationDataModel::NodeOf(event.GetItem()));
    // Skip lets the event go on to other handlers.
    event.Skip();
  });
  m_model->Open(selection.GetRoot());
  if (!m_model->RootHidden()) Expand(CLocationDataModel::ItemOf(selection.GetRoot()));
}

// Detaches the view, as the selection would otherwise keep calling a destroyed observer.
CLocationTreeView::~CLocationTreeView() { m_selection.SetObserver(nullptr); }

// The state passed in is not needed: ItemChanged makes the control ask GetValue, which reads the
// node's current state.
void CLocationTreeView::OnCheckStateChanged(CLocationNode* node, int) {
  m_model->ItemChanged(CLocationDataModel::ItemOf(node));
}

void CLocationTreeView::NodeAdded(CLocationNode* node) {
  // A node without a parent is a root, and the tree has its root from the start.
  if (!node || !node->GetParent()) return;
  // Under an item not opened yet it shows once the item is opened.
  if (!m_model->IsOpened(node->GetParent())) return;
  // The count already includes the new node. With 2 or more the parent had a child before, and one
  // added row will do; with 1 this is its first child.
  if (node->GetParent()->GetChildCount() > 1) {
    m_model->ItemAdded(m_model->ShownItemOf(node->GetParent()), CLocationDataModel::ItemOf(node));
    return;
  }
  // An item that held nothing was no container to the control: built anew.
  m_model->Cleared();
  // Cleared also closes what was open, so the way down to the new node is expanded again.
  ExpandNode(node->GetParent());
}

void CLocationTreeView::ExpandNode(CLocationNode* node) {
  // A hidden root has no item to expand, and its children are visible anyway.
  if (!node || !m_model->ShownItemOf(node).IsOk()) return;
  ExpandAncestors(CLocationDataModel::ItemOf(node));
  Expand(CLocationDataModel::ItemOf(node));
}

CLocationNode* CLocationTreeView::NodeOfItem(const wxDataViewItem& item) const {
  if (!item.IsOk() || m_model->IsStandIn(item)) return nullptr;
  return CLocationDataModel::NodeOf(item);
}

void CLocationTreeView::Rebuild(CLocationNode* selected) {
  m_model->Reset();
  if (!m_model->RootHidden()) Expand(CLocationDataModel::ItemOf(m_selection.GetRoot()));
  if (!selected) return;
  // The parents have to be open before the item can be selected and scrolled to. For the root the
  // parent is null and ExpandNode does nothing.
  ExpandNode(selected->GetParent());
  const wxDataViewItem item = CLocationDataModel::ItemOf(selected);
  Select(item);
  SetCurrentItem(item);
  EnsureVisible(item);
}

wxRect CLocationTreeView::NodeScreenRect(CLocationNode* node) {
  const wxRect inWindow = GetItemRect(CLocationDataModel::ItemOf(node), GetColumn(0));
  const wxPoint origin = GetMainWindow()->ClientToScreen(inWindow.GetTopLeft());
  return wxRect(origin, inWindow.GetSize());
}

CDestTreePanel::CDestTreePanel(wxWindow* parent, CDestTreeModel& model, const wxString& title)
    : wxPanel(parent), m_model(model) {
  m_tree = new CLocationTreeView(this, model.GetSelection(), DestTreeHooks(model), title);
  m_properties = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_NO_HEADER | wxDV_SINGLE);
  m_properties->SetName(title + " properties");
  skinform::SetAccessibleName(m_properties, title + " properties");
  m_properties->AppendTextColumn(wxString(), wxDATAVIEW_CELL_INERT, FromDIP(140));
  m_properties->AppendTextColumn(wxString(), wxDATAVIEW_CELL_INERT, FromDIP(160));
  // The range of 100 matches the clamp in ShowProperties.
  m_usage = new wxGauge(this, wxID_ANY, 100);
  m_usage->SetName(title + " usage");
  // Stays hidden until ShowProperties meets a node whose properties ask for the usage.
  m_usage->Hide();
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(m_tree, 3, wxEXPAND | wxBOTTOM, 2);
  column->Add(m_properties, 2, wxEXPAND | wxBOTTOM, 2);
  column->Add(m_usage, 0, wxEXPAND);
  SetSizer(column);
  m_tree->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& event) {
    // When the selection is merely cleared, the item is invalid and the last properties stay in
    // view.
    if (event.GetItem().IsOk()) ShowProperties(CLocationDataModel::NodeOf(event.GetItem()));
    event.Skip();
  });
}

void CDestTreePanel::SelectNode(CLocationNode* node) {
  if (!node) return;
  m_tree->ExpandAncestors(CLocationDataModel::ItemOf(node));
  m_tree->Select(CLocationDataModel::ItemOf(node));
  // Shown directly, so the properties do not depend on a selection event following the call to
  // Select.
  ShowProperties(node);
}

void CDestTreePanel::ShowProperties(CLocationNode* node) {
  const DriveProperties p = m_model.GetProperties(node);
  if (!p.known) return;  // the panel keeps what it shows
  m_properties->DeleteAllItems();
  for (std::size_t i = 0; i < p.captions.size(); ++i) {
    // A row is left out when both parts are empty; a caption without a value still gets one. Both
    // arrays are read with the same index, so there must be a value for every caption.
    if (p.captions[i].IsEmpty() && p.values[i].IsEmpty()) continue;
    wxVector<wxVariant> row;
    row.push_back(wxVariant(Wx(p.captions[i])));
    row.push_back(wxVariant(Wx(p.values[i])));
    m_properties->AppendItem(row);
  }
  // Keeps the gauge within its range: 130 becomes 100 and -5 becomes 0.
  m_usage->SetValue(std::clamp(p.usage, 0, 100));
  m_usage->Show(p.showUsage);
  // Showing or hiding the gauge changes the room left for the tree and the list, so the sizer has
  // to run again.
  Layout();
}

// Reads back from the controls rather than from the model, so skipped rows are missing and the
// usage is the clamped one.
wxString CDestTreePanel::PropertiesText() const {
  wxString text;
  for (int row = 0; row < m_properties->GetItemCount(); ++row)
    text << m_properties->GetTextValue(static_cast<unsigned>(row), 0) << "=" << m_properties->GetTextValue(static_cast<unsigned>(row), 1)
         << "\n";
  if (m_usage->IsShown()) text << "usage=" << m_usage->GetValue() << "\n";
  return text;
}

// Holds no texts, just the row count in its base class; each cell is asked of the selection when
// the control needs it. The count must therefore follow the chosen list.
class CSelListCtrl::Model : public wxDataViewVirtualListModel {
 public:
  explicit Model(CDestSelection& selection)
      : wxDataViewVirtualListModel(static_cast<unsigned>(selection.GetChosen().size())), m_selection(selection) {}
  unsigned int GetColumnCount() const override { return 2; }
  wxString GetColumnType(unsigned int) const override { return "string"; }
  void GetValueByRow(wxVariant& value, unsigned int row, unsigned int column) const override {
    value = Wx(m_selection.RowText(static_cast<int>(row), static_cast<int>(column)));
  }
  bool SetValueByRow(const wxVariant&, unsigned int, unsigned int) override { return false; }

 private:
  CDestSelection& m_selection;
};

CSelListCtrl::CSelListCtrl(wxWindow* parent, CDestSelection& selection)
    : wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_SINGLE | wxDV_ROW_LINES),
      m_selection(selection),
      m_model(new Model(selection)) {
  SetName("Chosen destinations");
  skinform::SetAccessibleName(this, "Chosen destinations");
  AssociateModel(m_model.get());
  AppendTextColumn("ID", 0, wxDATAVIEW_CELL_INERT, FromDIP(100));
  AppendTextColumn(Wx(LocationText(926)), 1, wxDATAVIEW_CELL_INERT, FromDIP(400));
  // Gives the model the new count after a change, so that the control does not ask for rows that
  // are gone or miss added ones.
  m_selection.SetListChanged([this] { m_model->Reset(static_cast<unsigned>(m_selection.GetChosen().size())); });
}

int CSelListCtrl::MoveSelectedUp() {
  const wxDataViewItem item = GetSelection();
  const int row = item.IsOk() ? static_cast<int>(m_model->GetRow(item)) : -1;
  // With no selection, row is -1 and MoveUp is not called. MoveUp has to refuse row 0, since row -
  // 1 would turn into a huge unsigned number below.
  if (row < 0 || m_selection.MoveUp(row) != 0) return -1;
  // The selection follows the moved entry: from row 3 it goes to row 2, so repeated calls keep
  // moving the same one.
  Select(m_model->GetItem(static_cast<unsigned>(row - 1)));
  return 0;
}

int CSelListCtrl::MoveSelectedDown() {
  const wxDataViewItem item = GetSelection();
  const int row = item.IsOk() ? static_cast<int>(m_model->GetRow(item)) : -1;
  // MoveDown has to refuse the last row, as row + 1 is selected without a further check.
  if (row < 0 || m_selection.MoveDown(row) != 0) return -1;
  Select(m_model->GetItem(static_cast<unsigned>(row + 1)));
  return 0;
}

// The hooks keep a reference to the model, which must outlive any view using them. No text hook is
// set, so items show the node's name.
CLocationDataModel::Hooks DestTreeHooks(CDestTreeModel& model) {
  CLocationDataModel::Hooks hooks;
  hooks.hasChildren = [&model](CLocationNode* n) { return model.HasChildren(n); };
  hooks.expand = [&model](CLocationNode* n) {
    // Guards against a second listing, because Reset runs this hook for the root each time.
    if (!model.IsExpanded(n)) model.Expand(n);
  };
  hooks.toggle = [&model](CLocationNode* n) { return model.ToggleItem(n); };
  // The network drives are the top items.
  hooks.rootHidden = model.GetKind() == CDestTreeModel::Kind::kNetwork;
  return hooks;
}

// Both the model and `chosen` are captured by reference and have to outlive the tree that uses the
// hooks.
CLocationDataModel::Hooks FtpTreeHooks(CFtpTreeModel& model, FtpDestinationFields& chosen) {
  CLocationDataModel::Hooks hooks;
  hooks.hasChildren = [&model](CLocationNode* n) {
    // Unlisted sites and folders may hold folders; listed ones show what
    // they hold.
    return n->GetChildCount() > 0 || !model.IsListed(n);
  };
  hooks.expand = [&model](CLocationNode* n) {
    if (model.IsListed(n)) return;
    // The kind is checked first because OpenSite needs a CFtpSiteNode; other nodes are listed as
    // folders.
    if (n->GetKind() == CLocationNode::kKindFtpSite) model.OpenSite(static_cast<CFtpSiteNode*>(n));
    else model.ListFolder(n);
  };
  hooks.toggle = [&model, &chosen](CLocationNode* n) { return model.ToggleNodeCheck(n, &chosen); };
  hooks.text = [](const CLocationNode* n) { return CFtpTreeModel::DisplayText(n); };
  return hooks;
}

void AttachFtpSiteMenu(CLocationTreeView* tree, CFtpTreeModel& model, std::function<void(CLocationNode*)> changed) {
  tree->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [tree, &model, changed](wxDataViewEvent& event) {
    const wxDataViewItem item = event.GetItem();
    // Only an item's menu: not the empty space below them, nor a stand-in.
    CLocationNode* node = tree->NodeOfItem(item);
    if (!node || !tree->Selection().GetRoot()) return;
    // The row is selected before the menu opens, so the user sees which item the command will act
    // on.
    tree->Select(item);
    tree->SetCurrentItem(item);
    wxMenu menu;
    for (const FtpTreeMenuItem& entry : CFtpTreeModel::MenuOf(node)) {
      menu.Append(entry.command, Wx(entry.text));
      menu.Enable(entry.command, entry.enabled);
    }
    const int chosen = skinform::RowMenuSelection(tree, menu);
    if (chosen == wxID_NONE) return;
    // Looked up before the command runs, because a delete may remove the node the search starts
    // from.
    CLocationNode* site = CFtpTreeModel::FindSite(node);
    const bool deleting = chosen == kFtpMenuDeleteSite;
    // The count before the command tells later whether a site was added: 2 before and 3 after
    // means a new one, 2 and 2 a cancelled one.
    const int before = tree->Selection().GetRoot()->GetChildCount();
    model.RunMenuCommand(chosen, node);
    // The item to show selected: a new site (the last one), the changed
    // site, or the root after a delete.
    CLocationNode* root = tree->Selection().GetRoot();
    // A new site the editor cancelled changed nothing: the tree stays as opened.
    if (chosen == kFtpMenuNewSite && root->GetChildCount() == before) return;
    CLocationNode* selected = root;
    // Relies on a new site being appended last. After a delete `site` is not touched, as it may no
    // longer exist, and the root stays selected.
    if (chosen == kFtpMenuNewSite && root->GetChildCount() > before) selected = root->Children().back().get();
    else if (!deleting && site) selected = site;
    // Rebuild comes before the callback, so `changed` finds the tree already showing the new
    // selection.
    tree->Rebuild(selected);
    if (changed) changed(selected);
  });
}
