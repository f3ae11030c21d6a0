/*
 * Builds the profile items page from native controls and connects it to its controller in both
 * directions. InitPage creates the tree and list and only then starts the controller, whose calls
 * come back by control id through ControlsById and reach the list through FillList. Button clicks
 * and list selection changes go the other way, to the controller's OnCommand, and the controller
 * can ask for the chosen folder through SelectedFolder. Tree and list share one icon cache keyed
 * by icon index. Until InitPage has run both view pointers are null, and the code that uses them
 * checks for that.
 */
#include "vaultdesk/backup/options/wx/PageBkOptMyProfileWx.h"

#include "jobdef/document/DeskStrings.h"
#include "skinform/wx/GrowSizer.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/TreeKeysWx.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/stattext.h>

namespace vaultdesk::options {

namespace {

// An empty string resource falls back to the English title, so the page's tab has a caption either
// way.
CString ProfilePageCaption() {
  CString caption = LoadDeskString(kMyProfilePageCaption);
  return caption.IsEmpty() ? CString(u"My Profile") : caption;
}

// Each index has a list of art names, tried in order until the art provider knows one. An index
// outside the table, such as -1, or a list with no known name gets the folder icon. That fallback
// is cached too, so the names are looked up once per index.
wxBitmapBundle ProfileThemeIcon(CShellHelper& helper, int index, std::map<int, wxBitmapBundle>& cache) {
  if (auto it = cache.find(index); it != cache.end()) return it->second;
  wxBitmapBundle found;
  const auto& icons = helper.Icons().Icons();
  if (index >= 0 && static_cast<size_t>(index) < icons.size())
    for (const std::string& name : icons[static_cast<size_t>(index)]) {
      found = wxArtProvider::GetBitmapBundle(wxString::FromUTF8(name.c_str()), wxART_LIST, wxSize(16, 16));
      if (found.IsOk()) break;
    }
  if (!found.IsOk()) found = wxArtProvider::GetBitmapBundle(wxART_FOLDER, wxART_LIST, wxSize(16, 16));
  cache.emplace(index, found);
  return found;
}

// The rows live in a tree view inside the control: the screen reader reads
// the view's name.
void NameProfileView(wxDataViewCtrl* control, const wxString& name) {
  skinform::SetDataViewAccessibleName(control, name);
}

}  // namespace

// The folder tree: one view item per model node; a folder is listed when
// GTK first asks for its children (it reads one level ahead to draw
// expanders), once.
class CFolderTreeModelWx : public wxDataViewModel {
 public:
  // Only references are kept: the folder model, the helper and the icon cache must stay valid as
  // long as the view can still query this model.
  CFolderTreeModelWx(CFolderTreeModel& model, CShellHelper& helper, std::map<int, wxBitmapBundle>& icons)
      : m_model(model), m_helper(helper), m_icons(icons) {}
  // The item's id is the node's address, so a node must neither move nor be freed while the view
  // holds an item for it. The view's invisible root has a null id and gives a null node.
  static CFolderTreeModel::Node* Node(const wxDataViewItem& item) { return static_cast<CFolderTreeModel::Node*>(item.GetID()); }
  static wxDataViewItem Item(CFolderTreeModel::Node* n) { return wxDataViewItem(n); }

  unsigned int GetColumnCount() const override { return 1; }
  wxString GetColumnType(unsigned int) const override { return "wxDataViewIconText"; }
  void GetValue(wxVariant& variant, const wxDataViewItem& item, unsigned int) const override {
    CFolderTreeModel::Node* n = Node(item);
    if (!n) return;
    wxVariant v;
    v << wxDataViewIconText(WxText(n->record.name), ProfileThemeIcon(m_helper, n->record.icon, m_icons));
    variant = v;
  }
  bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned int) override { return false; }
  // The top folder has no parent node and answers with an invalid item, which the view takes as
  // its invisible root.
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    CFolderTreeModel::Node* n = Node(item);
    return n && n->parent ? Item(n->parent) : wxDataViewItem();
  }
  // The invisible root has to be a container or nothing would be drawn. A folder not yet listed
  // goes by its record's hint; once listed, by its real children, so one that promised subfolders
  // but had none loses its expander.
  bool IsContainer(const wxDataViewItem& item) const override {
    CFolderTreeModel::Node* n = Node(item);
    if (!n) return true;
    return n->expandedOnce ? !n->children.empty() : n->record.hasSubfolders;
  }
  // The invisible root has one child, the model's root, or none while there is no root. For a real
  // folder Expand must come before the loop, which reads the children it fills in.
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    CFolderTreeModel::Node* n = Node(item);
    if (!n) {
      if (m_model.Root()) children.Add(Item(m_model.Root()));
      return children.size();
    }
    m_model.Expand(n);
    for (auto& c : n->children) children.Add(Item(c.get()));
    return children.size();
  }

 private:
  CFolderTreeModel& m_model;
  CShellHelper& m_helper;
  std::map<int, wxBitmapBundle>& m_icons;
};

// Positions are in dialog units. The tree and list entries are placeholders without WS_VISIBLE;
// InitPage takes their rectangles for the real views. The list ends at 20 + 132 = 152, six units
// above the buttons at 158, while the tree ends at 20 + 152 = 172, level with the buttons' lower
// edge (158 + 14).
const DialogTemplate& CPageBkOptMyProfileWx::PageLayout() {
  static const OwnedDialogTemplate layout(
      kMyProfilePageTemplate, u"My Profile", 290, 180,
      {
          {kIdProfileHeading1, DialogControlKind::Static, u"Folders", 7, 7, 130, 10, WS_CHILD | WS_VISIBLE, 0},
          {kIdProfileHeading2, DialogControlKind::Static, u"Profile items", 150, 7, 133, 10, WS_CHILD | WS_VISIBLE, 0},
          {kIdProfileFolderTree, DialogControlKind::Static, u"", 7, 20, 136, 152, WS_CHILD, 0},
          {kIdProfileItemList, DialogControlKind::Static, u"", 150, 20, 133, 132, WS_CHILD, 0},
          {kIdProfileAdd, DialogControlKind::Button, u"&Add", 150, 158, 42, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
          {kIdProfileRemove, DialogControlKind::Button, u"&Remove", 195, 158, 42, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
          {kIdProfileStandard, DialogControlKind::Button, u"&Standard", 240, 158, 43, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
      });
  return layout.dialog;
}

// The page's controls by id over the native ones.
class CPageBkOptMyProfileWx::ControlsById : public IOptionPageControls {
 public:
  explicit ControlsById(CPageBkOptMyProfileWx& page) : m_page(page) {}
  CString GetText(int id) const override {
    wxWindow* w = m_page.Find(id);
    return w ? CString(w->GetLabel().utf8_str().data()) : CString();
  }
  void SetText(int id, const CString& text) override {
    if (wxWindow* w = m_page.Find(id)) w->SetLabel(WxText(text));
  }
  // The page has no check boxes, so the interface's check calls have nothing to act on.
  int GetCheck(int) const override { return kUnchecked; }
  void SetCheck(int, int) override {}
  void Enable(int id, bool enabled) override {
    if (wxWindow* w = m_page.Find(id)) w->Enable(enabled);
  }
  bool IsEnabled(int id) const override {
    wxWindow* w = m_page.Find(id);
    return w && w->IsEnabled();
  }
  void Show(int id, bool shown) override {
    if (wxWindow* w = m_page.Find(id)) w->Show(shown);
  }
  void SetItems(int id, const std::vector<CString>& items) override {
    if (id == kIdProfileItemList) m_page.FillList(items);
  }
  // Names come from the controller's rows, not from the native list, so they can be read before
  // the list exists.
  std::vector<CString> GetItems(int id) const override {
    std::vector<CString> out;
    if (id != kIdProfileItemList) return out;
    for (const ProfileItemRecord& r : m_page.m_page.List().Rows()) out.push_back(r.displayName);
    return out;
  }
  int GetSelection(int id) const override {
    if (id != kIdProfileItemList || !m_page.m_list) return -1;
    return m_page.m_list->GetSelectedRow();
  }
  // An index outside the list clears the selection: with three rows, 2 selects the last one, while
  // 3 and -1 select nothing.
  void SetSelection(int id, int index) override {
    wxDataViewListCtrl* list = m_page.m_list;
    if (id != kIdProfileItemList || !list) return;
    if (index < 0 || index >= list->GetItemCount()) list->UnselectAll();
    else list->SelectRow(static_cast<unsigned int>(index));
  }
  void Focus(int id) override {
    if (wxWindow* w = m_page.Find(id)) w->SetFocus();
  }
  void SetLimitText(int, int) override {}

 private:
  CPageBkOptMyProfileWx& m_page;
};

CPageBkOptMyProfileWx::CPageBkOptMyProfileWx(CPageBkOptMyProfile& page, CShellHelper& helper)
    : CBasePropertyPage(PageLayout(), ProfilePageCaption()), m_page(page), m_helper(helper), m_controls(std::make_unique<ControlsById>(*this)) {
  // The controller holds a plain pointer to this window from here until the destructor takes it
  // back.
  m_page.SetFolderSelection(this);
  Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
    if (e.IsShown()) InitPage();
    e.Skip();
  });
}

// The controller is not owned and may outlive the window, so its pointer back is cleared. It must
// still exist at this point, which means windows are destroyed before their controllers.
CPageBkOptMyProfileWx::~CPageBkOptMyProfileWx() { m_page.SetFolderSelection(nullptr); }

// The hidden placeholders still carry the tree and list ids, so these two are answered first; a
// plain lookup would return the placeholder instead of the view.
wxWindow* CPageBkOptMyProfileWx::Find(int id) const {
  if (id == kIdProfileFolderTree) return m_tree;
  if (id == kIdProfileItemList) return m_list;
  return Control<wxWindow>(id);
}

void CPageBkOptMyProfileWx::InitPage() {
  // A call before the native window exists returns without setting the flag, so a later one can
  // still do the work. The flag is set before anything is built, so a show event arriving
  // meanwhile cannot build the views twice.
  if (m_initialised || !GetHandle()) return;
  m_initialised = true;
  ColourStatics();
  // Arial, bold, 16 pixels high.
  wxFont heading = CreateBoldFont();
  heading.SetPixelSize(wxSize(0, 16));
  for (int id : {kIdProfileHeading1, kIdProfileHeading2})
    if (auto* s = Control<wxStaticText>(id)) s->SetFont(heading);
  // The tree and the list take their places in the layout.
  auto place = [this](int id) {
    wxRect r(ConvertDialogToPixels(wxPoint(7, 20)), ConvertDialogToPixels(wxSize(130, 130)));
    if (wxWindow* w = Control<wxWindow>(id)) {
      r = w->GetRect();
      w->Hide();
    }
    return r;
  };
  const wxRect treeAt = place(kIdProfileFolderTree), listAt = place(kIdProfileItemList);
  m_tree = new wxDataViewCtrl(this, wxID_ANY, treeAt.GetPosition(), treeAt.GetSize(), wxDV_NO_HEADER | wxDV_SINGLE);
  m_tree->SetName(kProfileTreeName);
  NameProfileView(m_tree, kProfileTreeName);
  // The smart pointer takes over the new model's first reference and AssociateModel adds the
  // control's own, so no explicit DecRef is needed here.
  m_treeModel = new CFolderTreeModelWx(m_page.FolderTree(), m_helper, m_icons);
  m_tree->AssociateModel(m_treeModel.get());
  skinform::UseLazyDeepExpand(m_tree);
  m_tree->AppendIconTextColumn("Folder", 0, wxDATAVIEW_CELL_INERT, treeAt.width - 8);
  m_list = new wxDataViewListCtrl(this, wxID_ANY, listAt.GetPosition(), listAt.GetSize(), wxDV_SINGLE | wxDV_NO_HEADER);
  m_list->SetName(kProfileListName);
  NameProfileView(m_list, kProfileListName);
  m_list->AppendIconTextColumn("Item", wxDATAVIEW_CELL_INERT, listAt.width - 8);
  for (int id : {kIdProfileAdd, kIdProfileRemove, kIdProfileStandard})
    if (auto* b = Control<wxButton>(id))
      b->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { m_page.OnCommand(*m_controls, id, kNotifyClicked); });
  // A changed selection is reported as a click on the list's id; the controller can then read the
  // row through GetSelection.
  m_list->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED,
               [this](wxDataViewEvent&) { m_page.OnCommand(*m_controls, kIdProfileItemList, kNotifyClicked); });
  // The views and buttons take the room of a sheet made larger, now or later.
  skinform::GrowChildren(*this, ProfilePageGrowth(), RoomAtLayout());
  Layout();
  m_page.MarkCreated();
  // Runs after both views exist: items set while m_list is null would be dropped by FillList and
  // the list would stay empty.
  m_page.OnInitDialog(*m_controls);
  // The model was attached before the controller's setup ran, so the view is told to read it again
  // from the top. Only then is the root expanded, to show its first level.
  m_treeModel->Cleared();
  if (CFolderTreeModel::Node* root = m_page.FolderTree().Root()) m_tree->Expand(CFolderTreeModelWx::Item(root));
}

// The result points into the tree node's own record, so it is valid only as long as that node. It
// is null before InitPage and when nothing is selected.
const ShellItemRecord* CPageBkOptMyProfileWx::SelectedFolder() {
  if (!m_tree) return nullptr;
  CFolderTreeModel::Node* n = CFolderTreeModelWx::Node(m_tree->GetSelection());
  return n ? &n->record : nullptr;
}

// Rebuilds the whole list, so the old selection is lost with its rows. Icons are matched by
// position, so `items` must follow the order of the controller's rows; with four rows and five
// items, the fifth takes icon index 0.
void CPageBkOptMyProfileWx::FillList(const std::vector<CString>& items) {
  if (!m_list) return;
  m_list->DeleteAllItems();
  const auto& rows = m_page.List().Rows();
  for (size_t i = 0; i < items.size(); ++i) {
    wxVector<wxVariant> values;
    wxVariant v;
    const int icon = i < rows.size() ? rows[i].icon : 0;
    v << wxDataViewIconText(WxText(items[i]), ProfileThemeIcon(m_helper, icon, m_icons));
    values.push_back(v);
    m_list->AppendItem(values);
  }
}

}  // namespace vaultdesk::options
