#include "vaultdesk/locations/wx/LocationViewsWx.h"

#include "vaultdesk/locations/LocationTree.h"

#include <wx/artprov.h>

namespace {

wxString Wx(const CString& s) { return wxString::FromUTF8(platform::ToUtf8(s.str())); }

wxCheckBoxState BoxOf(const CLocationNode* node) {
  switch (node->GetCheckState()) {
    case CLocationNode::kChecked: return wxCHK_CHECKED;
    case CLocationNode::kPartlyChecked: return wxCHK_UNDETERMINED;
    default: return wxCHK_UNCHECKED;
  }
}

}  // namespace

void CLocationDataModel::GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int) const {
  if (IsStandIn(item)) {
    value << wxDataViewCheckIconText(wxString(), wxNullIcon, wxCHK_UNCHECKED);
    return;
  }
  const CLocationNode* node = NodeOf(item);
  if (!node) return;
  const CString text = m_hooks.text ? m_hooks.text(node) : node->Name();
  wxDataViewCheckIconText cell(Wx(text), wxArtProvider::GetIcon(m_icons.Name(node->GetKind()), wxART_OTHER, wxSize(16, 16)),
                               BoxOf(node));
  value << cell;
}

bool CLocationDataModel::SetValue(const wxVariant&, const wxDataViewItem& item, unsigned int) {
  // The renderer's own idea of the next state does not count: the model
  // decides, and the view hears of every mark that changed.
  if (IsStandIn(item)) return false;
  CLocationNode* node = NodeOf(item);
  if (node && m_hooks.toggle) m_hooks.toggle(node);
  return false;
}

wxDataViewItem CLocationDataModel::GetParent(const wxDataViewItem& item) const {
  if (auto it = m_standInParent.find(item.GetID()); it != m_standInParent.end()) return ItemOf(it->second);
  const CLocationNode* node = NodeOf(item);
  if (!node || node == m_root) return wxDataViewItem(nullptr);
  return ItemOf(node->GetParent());
}

bool CLocationDataModel::IsContainer(const wxDataViewItem& item) const {
  if (IsStandIn(item)) return false;
  CLocationNode* node = NodeOf(item);
  if (!node) return true;
  return m_hooks.hasChildren ? m_hooks.hasChildren(node) : node->GetChildCount() > 0;
}

unsigned int CLocationDataModel::GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const {
  if (IsStandIn(item)) return 0;
  CLocationNode* node = NodeOf(item);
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
  if (!node || IsOpened(node)) return;
  m_opened.insert(node);
  if (m_hooks.expand) m_hooks.expand(node);
  const wxDataViewItem parent = ItemOf(node);
  // The stand-in stays allocated: the control may still hold its address.
  if (auto it = m_standIns.find(node); it != m_standIns.end()) ItemDeleted(parent, wxDataViewItem(it->second.get()));
  wxDataViewItemArray children;
  AddShownChildren(node, children);
  if (!children.empty()) ItemsAdded(parent, children);
}

CLocationTreeView::CLocationTreeView(wxWindow* parent, CDestSelection& selection, CLocationDataModel::Hooks hooks,
                                     const wxString& title)
    : wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_NO_HEADER | wxDV_SINGLE),
      m_selection(selection),
      m_model(new CLocationDataModel(selection.GetRoot(), std::move(hooks))) {
  SetName(title);
  AssociateModel(m_model.get());
  auto* renderer = new wxDataViewCheckIconTextRenderer(wxDATAVIEW_CELL_ACTIVATABLE);
  renderer->Allow3rdStateForUser(false);
  AppendColumn(new wxDataViewColumn(title, renderer, 0, FromDIP(320), wxALIGN_LEFT));
  m_selection.SetObserver(this);
  // Programmatic and user expansions alike come here first.
  Bind(wxEVT_DATAVIEW_ITEM_EXPANDING, [this](wxDataViewEvent& event) {
    if (!m_model->IsStandIn(event.GetItem())) m_model->Open(CLocationDataModel::NodeOf(event.GetItem()));
    event.Skip();
  });
  m_model->Open(selection.GetRoot());
  Expand(CLocationDataModel::ItemOf(selection.GetRoot()));
}

CLocationTreeView::~CLocationTreeView() { m_selection.SetObserver(nullptr); }

void CLocationTreeView::OnCheckStateChanged(CLocationNode* node, int) {
  m_model->ItemChanged(CLocationDataModel::ItemOf(node));
}

void CLocationTreeView::NodeAdded(CLocationNode* node) {
  if (!node || !node->GetParent()) return;
  // Under an item not opened yet it shows once the item is opened.
  if (!m_model->IsOpened(node->GetParent())) return;
  if (node->GetParent()->GetChildCount() > 1) {
    m_model->ItemAdded(CLocationDataModel::ItemOf(node->GetParent()), CLocationDataModel::ItemOf(node));
    return;
  }
  // An item that held nothing was no container to the control: built anew.
  m_model->Cleared();
  ExpandNode(node->GetParent());
}

void CLocationTreeView::ExpandNode(CLocationNode* node) {
  if (!node) return;
  ExpandAncestors(CLocationDataModel::ItemOf(node));
  Expand(CLocationDataModel::ItemOf(node));
}

wxRect CLocationTreeView::NodeScreenRect(CLocationNode* node) {
  const wxRect inWindow = GetItemRect(CLocationDataModel::ItemOf(node), GetColumn(0));
  const wxPoint origin = GetMainWindow()->ClientToScreen(inWindow.GetTopLeft());
  return wxRect(origin, inWindow.GetSize());
}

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
  AssociateModel(m_model.get());
  AppendTextColumn("ID", 0, wxDATAVIEW_CELL_INERT, FromDIP(100));
  AppendTextColumn(Wx(LocationText(926)), 1, wxDATAVIEW_CELL_INERT, FromDIP(400));
  m_selection.SetListChanged([this] { m_model->Reset(static_cast<unsigned>(m_selection.GetChosen().size())); });
}

int CSelListCtrl::MoveSelectedUp() {
  const wxDataViewItem item = GetSelection();
  const int row = item.IsOk() ? static_cast<int>(m_model->GetRow(item)) : -1;
  if (row < 0 || m_selection.MoveUp(row) != 0) return -1;
  Select(m_model->GetItem(static_cast<unsigned>(row - 1)));
  return 0;
}

int CSelListCtrl::MoveSelectedDown() {
  const wxDataViewItem item = GetSelection();
  const int row = item.IsOk() ? static_cast<int>(m_model->GetRow(item)) : -1;
  if (row < 0 || m_selection.MoveDown(row) != 0) return -1;
  Select(m_model->GetItem(static_cast<unsigned>(row + 1)));
  return 0;
}

CLocationDataModel::Hooks DestTreeHooks(CDestTreeModel& model) {
  CLocationDataModel::Hooks hooks;
  hooks.hasChildren = [&model](CLocationNode* n) { return model.HasChildren(n); };
  hooks.expand = [&model](CLocationNode* n) {
    if (!model.IsExpanded(n)) model.Expand(n);
  };
  hooks.toggle = [&model](CLocationNode* n) { return model.ToggleItem(n); };
  return hooks;
}

CLocationDataModel::Hooks FtpTreeHooks(CFtpTreeModel& model, FtpDestinationFields& chosen) {
  CLocationDataModel::Hooks hooks;
  hooks.hasChildren = [&model](CLocationNode* n) {
    // Unlisted sites and folders may hold folders; listed ones show what
    // they hold.
    return n->GetChildCount() > 0 || !model.IsListed(n);
  };
  hooks.expand = [&model](CLocationNode* n) {
    if (model.IsListed(n)) return;
    if (n->GetKind() == CLocationNode::kKindFtpSite) model.OpenSite(static_cast<CFtpSiteNode*>(n));
    else model.ListFolder(n);
  };
  hooks.toggle = [&model, &chosen](CLocationNode* n) { return model.ToggleNodeCheck(n, &chosen); };
  hooks.text = [](const CLocationNode* n) { return CFtpTreeModel::DisplayText(n); };
  return hooks;
}
