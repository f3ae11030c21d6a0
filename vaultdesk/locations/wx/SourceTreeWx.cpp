/*
 * Connects the source location tree to a native wxDataViewCtrl. The data model's hooks pass
 * opening and toggling on to the source, and mark changes return through OnCheckStateChanged,
 * which redraws only rows the control can show. The constructor opens the root; deeper items are
 * opened by the expanding event.
 */
#include "vaultdesk/locations/wx/SourceTreeWx.h"

#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/TreeKeysWx.h"

CSourceTreeView::CSourceTreeView(wxWindow* parent, CSourceLocationTree& source, const wxString& title)
    : wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_NO_HEADER | wxDV_SINGLE),
      m_source(source) {
  CLocationDataModel::Hooks hooks;
  hooks.hasChildren = [&source](CLocationNode* n) { return source.HasChildren(n); };
  hooks.expand = [&source](CLocationNode* n) { source.Open(n); };
  // kNoCheckBox means the click changed nothing, which the hook reports as false.
  hooks.toggle = [&source](CLocationNode* n) { return source.Toggle(n) != CCheckTreeModel::kNoCheckBox; };
  // The computers are the top items.
  hooks.rootHidden = true;
  m_model = new CLocationDataModel(source.Model().GetRoot(), std::move(hooks));
  SetName(title);
  skinform::SetAccessibleName(this, title);
  AssociateModel(m_model.get());
  skinform::UseLazyDeepExpand(this);
  AppendColumn(new wxDataViewColumn(title, new CLocationCellRenderer, 0, FromDIP(320), wxALIGN_LEFT));
  source.Model().SetObserver(this);
  Bind(wxEVT_DATAVIEW_ITEM_EXPANDING, [this](wxDataViewEvent& event) {
    if (!m_model->IsStandIn(event.GetItem())) m_model->Open(CLocationDataModel::NodeOf(event.GetItem()));
    event.Skip();
  });
  m_model->Open(source.Model().GetRoot());
}

// Stops the check model from calling a destroyed view. The source is used here, so it must outlive
// this control.
CSourceTreeView::~CSourceTreeView() { m_source.Model().SetObserver(nullptr); }

// Walks up to the root and fails at the first ancestor not opened. The hidden root has no parent
// and therefore never counts as shown.
bool CSourceTreeView::Shown(const CLocationNode* node) const {
  if (!node || node->GetKind() == CLocationNode::kKindFile) return false;
  for (const CLocationNode* p = node->GetParent(); p; p = p->GetParent())
    if (!m_model->IsOpened(p)) return false;
  return node->GetParent() != nullptr;
}

void CSourceTreeView::OnCheckStateChanged(CLocationNode* node, int) {
  // A mark below an item not opened yet (or on a file) shows when it does.
  if (Shown(node)) m_model->ItemChanged(CLocationDataModel::ItemOf(node));
}

void CSourceTreeView::ExpandNode(CLocationNode* node) {
  if (!Shown(node)) return;
  ExpandAncestors(CLocationDataModel::ItemOf(node));
  Expand(CLocationDataModel::ItemOf(node));
}

wxRect CSourceTreeView::NodeScreenRect(CLocationNode* node) {
  // The rectangle is taken in the coordinates of the main window (the row area), hence that
  // window's ClientToScreen and not the control's.
  const wxRect inWindow = GetItemRect(CLocationDataModel::ItemOf(node), GetColumn(0));
  const wxPoint origin = GetMainWindow()->ClientToScreen(inWindow.GetTopLeft());
  return wxRect(origin, inWindow.GetSize());
}
