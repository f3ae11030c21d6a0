#include "vaultdesk/locations/wx/LiveBrowseWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/controls/panes/PaneSplitter.h"
#include "vaultdesk/jobs/AgentMachineList.h"
#include "skinform/wx/RowMenuWx.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/TreeKeysWx.h"
#include "vaultdesk/locations/wx/BrowseMenuWx.h"

#include <wx/artprov.h>
#include <wx/dc.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/utils.h>

namespace {

wxString WxText(const CString& s) { return wxString::FromUTF8(platform::ToUtf8(s.str())); }

// A node without a check box (computers, the network root, domains and
// servers) travels to the renderer as this value, out of the box states.
constexpr auto kNoBox = static_cast<wxCheckBoxState>(3);

wxCheckBoxState LiveBoxOf(const CLocationNode* node) {
  switch (StateImageOf(node)) {
    case 1: return kNoBox;
    case 3: return wxCHK_CHECKED;
    case 4: return wxCHK_UNDETERMINED;
    default: return wxCHK_UNCHECKED;
  }
}

// The check-icon-text cell that draws no box for an item without one and
// takes no click there.
class CLiveCheckRenderer : public wxDataViewCheckIconTextRenderer {
 public:
  CLiveCheckRenderer() : wxDataViewCheckIconTextRenderer(wxDATAVIEW_CELL_ACTIVATABLE) { Allow3rdStateForUser(false); }
  bool SetValue(const wxVariant& value) override {
    wxDataViewCheckIconText cell;
    cell << value;
    m_noBox = cell.GetCheckedState() == kNoBox;
    m_icon = cell.GetIcon();
    m_text = cell.GetText();
    if (m_noBox) cell.SetCheckedState(wxCHK_UNCHECKED);
    wxVariant plain;
    plain << cell;
    return wxDataViewCheckIconTextRenderer::SetValue(plain);
  }
  bool Render(wxRect cell, wxDC* dc, int state) override {
    if (!m_noBox) return wxDataViewCheckIconTextRenderer::Render(cell, dc, state);
    int x = 0;
    if (m_icon.IsOk()) {
      dc->DrawIcon(m_icon, cell.x, cell.y + (cell.height - m_icon.GetHeight()) / 2);
      x = m_icon.GetWidth() + 4;
    }
    RenderText(m_text, x, cell, dc, state);
    return true;
  }
  bool ActivateCell(const wxRect& cell, wxDataViewModel* model, const wxDataViewItem& item, unsigned int col,
                    const wxMouseEvent* mouseEvent) override {
    if (m_noBox) return false;
    return wxDataViewCheckIconTextRenderer::ActivateCell(cell, model, item, col, mouseEvent);
  }

 private:
  bool m_noBox = false;
  wxIcon m_icon;
  wxString m_text;
};

wxIcon LiveIconOf(const std::string& name) { return wxArtProvider::GetIcon(name, wxART_OTHER, wxSize(16, 16)); }

CLocationNode* LiveNodeOf(const wxDataViewItem& item) { return static_cast<CLocationNode*>(item.GetID()); }
wxDataViewItem LiveItemOf(const CLocationNode* node) { return wxDataViewItem(const_cast<CLocationNode*>(node)); }

}  // namespace

// The tree model: the computers are the top items; a node not listed yet
// answers one empty stand-in row, so the control draws its expander without
// anything being asked of the machine.
class CLiveTreeDataModel : public wxDataViewModel {
 public:
  explicit CLiveTreeDataModel(CLiveFolderTree& tree) : m_tree(tree) {}

  unsigned int GetColumnCount() const override { return 1; }
  wxString GetColumnType(unsigned int) const override { return "wxDataViewCheckIconText"; }
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int) const override {
    if (IsStandIn(item)) {
      value << wxDataViewCheckIconText(wxString(), wxNullIcon, wxCHK_UNCHECKED);
      return;
    }
    const CLocationNode* node = LiveNodeOf(item);
    if (!node) return;
    value << wxDataViewCheckIconText(WxText(node->Name()), LiveIconOf(KindIconName(node->GetKind())), LiveBoxOf(node));
  }
  bool SetValue(const wxVariant&, const wxDataViewItem& item, unsigned int) override {
    // A click on the box: the controller decides the next mark.
    if (!IsStandIn(item) && LiveNodeOf(item)) m_tree.OnStateImageClick(LiveNodeOf(item));
    return false;
  }
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    if (auto it = m_standInParent.find(item.GetID()); it != m_standInParent.end()) return LiveItemOf(it->second);
    // An agent machine's item is among this computer's network places.
    return LiveItemOf(m_tree.ShownParent(LiveNodeOf(item)));
  }
  bool IsContainer(const wxDataViewItem& item) const override {
    if (IsStandIn(item)) return false;
    CLocationNode* node = LiveNodeOf(item);
    return !node || m_tree.HasTreeChildren(node);
  }
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    if (IsStandIn(item)) return 0;
    CLocationNode* node = LiveNodeOf(item);
    if (node && !m_tree.WasExpanded(node)) {
      children.Add(StandInOf(node));
      m_holding.insert(node);
      return 1;
    }
    if (node) m_given.insert(node);
    for (CLocationNode* child : m_tree.TreeChildren(node)) children.Add(LiveItemOf(child));
    return static_cast<unsigned int>(children.size());
  }

  bool IsStandIn(const wxDataViewItem& item) const { return m_standInParent.count(item.GetID()) != 0; }
  // The node was listed: its stand-in gives way to its children, or, when
  // the control had its children already, the tree is built anew. A node
  // the control has not asked about since it was last built (under an item
  // never opened since) holds nothing there: the control asks for its
  // children when it shows them, and hears of nothing now.
  bool Listed(CLocationNode* node) {
    if (!node || m_given.count(node)) {
      m_given.clear();
      m_holding.clear();
      Cleared();
      return true;
    }
    if (!m_holding.erase(node)) return false;
    ItemDeleted(LiveItemOf(node), StandInOf(node));
    wxDataViewItemArray children;
    for (CLocationNode* child : m_tree.TreeChildren(node)) children.Add(LiveItemOf(child));
    m_given.insert(node);
    if (!children.empty()) ItemsAdded(LiveItemOf(node), children);
    return false;
  }
  // Computers added after what `parent` shows (null: the top level): the
  // control hears of them where it holds that item's children; where it
  // held none, the tree is built anew (true), as an item that had no
  // children has no place of its own in the control to add them to.
  bool Added(CLocationNode* parent, const std::vector<CLocationNode*>& nodes) {
    if (parent && !m_given.count(parent)) return false;
    if (parent && m_tree.TreeChildren(parent).size() == nodes.size()) return Listed(parent);
    wxDataViewItemArray items;
    for (CLocationNode* node : nodes) items.Add(LiveItemOf(node));
    ItemsAdded(LiveItemOf(parent), items);
    return false;
  }

 private:
  wxDataViewItem StandInOf(const CLocationNode* node) const {
    auto& standIn = m_standIns[node];
    if (!standIn) {
      standIn = std::make_unique<char>();
      m_standInParent[standIn.get()] = node;
    }
    return wxDataViewItem(standIn.get());
  }

  CLiveFolderTree& m_tree;
  // Stand-ins stay allocated: the control may still hold their addresses.
  mutable std::map<const CLocationNode*, std::unique_ptr<char>> m_standIns;
  mutable std::map<const void*, const CLocationNode*> m_standInParent;
  mutable std::set<const CLocationNode*> m_given;
  // The nodes whose stand-in the control holds: asked for since the tree
  // was last built and not listed since. A stand-in handed out before a
  // rebuild is not among them, nor one kept for a node since freed whose
  // address a new node got.
  mutable std::set<const CLocationNode*> m_holding;
};

// The list model: as many rows as the controller says, each asked of it.
class CLiveListDataModel : public wxDataViewVirtualListModel {
 public:
  explicit CLiveListDataModel(CLiveFileList& list) : wxDataViewVirtualListModel(0), m_list(list) {}
  unsigned int GetColumnCount() const override { return 4; }
  wxString GetColumnType(unsigned int column) const override { return column == 0 ? "wxDataViewCheckIconText" : "string"; }
  void GetValueByRow(wxVariant& value, unsigned int row, unsigned int column) const override {
    if (column == 0) {
      const CLocationNode* node = m_list.RowNode(row);
      value << wxDataViewCheckIconText(WxText(m_list.CellText(row, 0)), LiveIconOf(m_list.RowIcon(row)), LiveBoxOf(node));
      return;
    }
    value = WxText(m_list.CellText(row, static_cast<int>(column)));
  }
  bool SetValueByRow(const wxVariant&, unsigned int row, unsigned int column) override {
    if (column == 0) m_list.OnStateImageClick(row);
    return false;
  }
  bool GetAttrByRow(unsigned int row, unsigned int, wxDataViewItemAttr& attr) const override {
    if (!m_list.RowIsCut(row)) return false;
    // Hidden and system entries are drawn faded, as cut items are.
    attr.SetColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    return true;
  }

 private:
  CLiveFileList& m_list;
};

// --- The folder tree.

CExplrDirViewWx::CExplrDirViewWx(wxWindow* parent, CLiveFolderTree& tree)
    : wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, wxSize(200, 80), wxDV_NO_HEADER | wxDV_SINGLE),
      m_tree(tree),
      m_model(new CLiveTreeDataModel(tree)) {
  SetName("Folders");
  skinform::SetAccessibleName(this, "Folders");
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  AssociateModel(m_model.get());
  // A link a stored source had listed is not walked through, nor an agent
  // machine among the network places: opening one asks for its logon.
  skinform::UseLazyDeepExpand(this, [this](const wxDataViewItem& item) {
    return !m_model->IsStandIn(item) &&
           (CLocationTree::IsLink(LiveNodeOf(item)) || CLiveFolderTree::IsRemoteComputer(LiveNodeOf(item)));
  });
  AppendColumn(new wxDataViewColumn("Folders", new CLiveCheckRenderer, 0, FromDIP(360), wxALIGN_LEFT));
  m_tree.SetView(this);
  // The document's view finders find the pane.
  tree.Document().AddView(this);
  Bind(wxEVT_DATAVIEW_ITEM_EXPANDING, [this](wxDataViewEvent& event) {
    CLocationNode* node = LiveNodeOf(event.GetItem());
    if (m_model->IsStandIn(event.GetItem()) || !node) return;
    const bool firstTime = !m_tree.WasExpanded(node);
    if (!m_tree.OnItemExpanding(node)) {
      event.Veto();
      return;
    }
    (void)firstTime;
    event.Skip();
  });
  Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& event) {
    if (event.GetItem().IsOk() && !m_model->IsStandIn(event.GetItem())) m_tree.OnSelChanged(LiveNodeOf(event.GetItem()));
  });
  Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent& event) {
    if (event.GetItem().IsOk() && !m_model->IsStandIn(event.GetItem())) m_tree.OnRightClick(LiveNodeOf(event.GetItem()));
  });
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_tree.OnLogon(); }, kCmdLogon);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_tree.OnLogoff(); }, kCmdLogoff);
  // The agents' answers to a host search left running come in here.
  m_searchTimer.SetOwner(this);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    if (!m_tree.PollAgentSearch()) m_searchTimer.Stop();
  }, m_searchTimer.GetId());
}

CExplrDirViewWx::~CExplrDirViewWx() {
  m_searchTimer.Stop();
  m_tree.SetView(nullptr);
  if (GetDocument()) GetDocument()->RemoveView(this);
}

void CExplrDirViewWx::SetRedraw(bool on) {
  if (!on && !IsFrozen()) Freeze();
  if (on && IsFrozen()) Thaw();
}

void CExplrDirViewWx::ChildrenChanged(CLocationNode* parent) {
  CLocationNode* selected = m_tree.Selected();
  if (m_model->Listed(parent) && selected) {
    // Built anew: the selected item is shown again where it was.
    ExpandAncestors(LiveItemOf(selected));
  }
}

void CExplrDirViewWx::ComputersAdded(CLocationNode* under, const std::vector<CLocationNode*>& nodes) {
  CLocationNode* selected = m_tree.Selected();
  if (m_model->Added(under, nodes) && selected) ExpandAncestors(LiveItemOf(selected));
}

void CExplrDirViewWx::AgentSearchBegun() {
  if (!m_searchTimer.IsRunning()) m_searchTimer.Start(50);
}

void CExplrDirViewWx::ExpandItem(CLocationNode* node) {
  if (!node) return;
  ExpandAncestors(LiveItemOf(node));
  Expand(LiveItemOf(node));
}

void CExplrDirViewWx::SelectItem(CLocationNode* node) {
  if (!node) return;
  ExpandAncestors(LiveItemOf(node));
  Select(LiveItemOf(node));
  EnsureVisible(LiveItemOf(node));
}

void CExplrDirViewWx::SetWaitCursor(bool on) {
  if (on)
    wxBeginBusyCursor();
  else if (wxIsBusy())
    wxEndBusyCursor();
}

void CExplrDirViewWx::ShowHostMenu() {
  wxMenu menu;
  menu.Append(kCmdLogon, "Log on...");
  menu.Append(kCmdLogoff, "Log off");
  skinform::PopupRowMenu(this, menu);
}

void CExplrDirViewWx::NodeChanged(CLocationNode* node) {
  // Files have no tree item; a folder's thousands of files cost nothing here.
  if (node && node->GetParent() && node->GetKind() != CLocationNode::kKindFile) m_model->ItemChanged(LiveItemOf(node));
}

wxRect CExplrDirViewWx::NodeScreenRect(CLocationNode* node) {
  const wxRect inWindow = GetItemRect(LiveItemOf(node), GetColumn(0));
  const wxPoint origin = GetMainWindow()->ClientToScreen(inWindow.GetTopLeft());
  return wxRect(origin, inWindow.GetSize());
}

// --- The file list.

CExplrFileViewWx::CExplrFileViewWx(wxWindow* parent, CLiveFileList& list)
    : wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, wxSize(0, 0), wxDV_MULTIPLE | wxDV_ROW_LINES),
      m_list(list),
      m_model(new CLiveListDataModel(list)) {
  SetName("Files");
  skinform::SetAccessibleName(this, "Files");
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  AssociateModel(m_model.get());
  AppendColumn(new wxDataViewColumn(WxText(SourceText(137)), new CLiveCheckRenderer, 0, FromDIP(200), wxALIGN_LEFT));
  AppendTextColumn(WxText(SourceText(138)), 1, wxDATAVIEW_CELL_INERT, FromDIP(80));
  AppendTextColumn(WxText(SourceText(139)), 2, wxDATAVIEW_CELL_INERT, FromDIP(100));
  AppendTextColumn(WxText(SourceText(140)), 3, wxDATAVIEW_CELL_INERT, FromDIP(150));
  m_fit = std::make_unique<skinform::CColumnFitter>(
      *this, std::vector<int>{FromDIP(200), FromDIP(80), FromDIP(100), FromDIP(150)});
  m_list.SetView(this);
  list.Tree().Document().AddView(this);
  Bind(wxEVT_DATAVIEW_COLUMN_HEADER_CLICK, [this](wxDataViewEvent& event) { m_list.OnColumnClick(event.GetColumn()); });
  Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent& event) {
    if (event.GetItem().IsOk()) m_list.OnDoubleClick(m_model->GetRow(event.GetItem()), false);
  });
  // A right click anywhere in the list, the Menu key or Shift+F10.
  Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent&) {
    if (const UINT chosen = vaultdesk::ChooseFromBrowseMenu(this, CLiveFileList::ContextMenu())) m_list.OnMenuCommand(chosen);
  });
}

CExplrFileViewWx::~CExplrFileViewWx() {
  m_list.SetView(nullptr);
  if (GetDocument()) GetDocument()->RemoveView(this);
}

void CExplrFileViewWx::SetRowCount(size_t rows) {
  m_model->Reset(static_cast<unsigned>(rows));
  m_fit->RowsReplaced();
}

void CExplrFileViewWx::RefreshRows() { GetMainWindow()->Refresh(); }

void CExplrFileViewWx::SetSortMark(int column, bool descending) {
  for (unsigned i = 0; i < GetColumnCount(); ++i) {
    wxString title = WxText(SourceText(137 + i));
    if (static_cast<int>(i) == column) title << (descending ? wxString::FromUTF8(" \xE2\x96\xBC") : wxString::FromUTF8(" \xE2\x96\xB2"));
    GetColumn(i)->SetTitle(title);
  }
}

// --- The page.

CBackupSourceViewWx::CBackupSourceViewWx(wxWindow* parent, CTarvik32Doc& doc,
                                         std::function<std::unique_ptr<CLocationTree>()> makeTree,
                                         std::unique_ptr<CAgentMachineList> machines, IProfileMirror* profile,
                                         IBackupPageSwitch* pages)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "template821") {
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  m_tree = std::make_unique<CLiveFolderTree>(doc, std::move(makeTree), std::move(machines));
  m_list = std::make_unique<CLiveFileList>(*m_tree);
  m_tree->SetFileList(m_list.get());
  m_tree->SetProfileMirror(profile);
  m_list->SetProfileMirror(profile);
  m_page.SetTree(m_tree.get());
  m_page.SetProfile(profile);
  m_page.SetSwitch(pages);
  m_list->SetRefreshHandler([this] { m_page.OnRefresh(); });
  // The frame's refresh while this page is on show.
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_page.OnRefresh(); }, static_cast<int>(kCmdRefreshSources));

  m_caption = new wxStaticText(this, 1, WxText(SourceText(803)), wxPoint(15, 0));
  wxFont title = m_caption->GetFont();
  title.SetPointSize(title.GetPointSize() + 4);
  title.MakeBold();
  m_caption->SetFont(title);
  m_caption->SetSize(m_caption->GetTextExtent(m_caption->GetLabel()).x + 8, 30);
  m_tabs = new wxNotebook(this, 1218, wxPoint(15, 35), wxSize(-1, 25));
  m_tabs->SetName("Source tabs");
  for (int tab = 0; tab < 2; ++tab) {
    // The tabs switch pages of the backup page: their own pages are empty
    // and take no keyboard focus, so Tab goes on from the tabs to the trees.
    auto* empty = new wxPanel(m_tabs, wxID_ANY, wxDefaultPosition, wxSize(0, 0));
    empty->SetCanFocus(false);
    m_tabs->AddPage(empty, WxText(CSourcePageController::TabText(tab)));
  }
  m_tabs->SetSelection(0);
  m_page.SetTabSelector([this](int tab) {
    m_switching = true;
    if (m_tabs->GetSelection() != tab) m_tabs->ChangeSelection(static_cast<size_t>(tab));
    m_switching = false;
  });
  m_tabs->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& event) {
    if (!m_switching) CallAfter([this, tab = event.GetSelection()] { m_page.OnTabChange(tab); });
  });

  m_splitter = new vaultdesk::CPaneSplitter(this, 2, 1, 40, 4, wxID_ANY, wxPoint(0, 55), wxSize(400, 300));
  m_treeView = new CExplrDirViewWx(m_splitter, *m_tree);
  m_listView = new CExplrFileViewWx(m_splitter, *m_list);
  m_splitter->SetPane(0, m_treeView);
  m_splitter->SetPane(1, m_listView);
  m_splitter->SetProportions({35, 65});
  Bind(wxEVT_SIZE, &CBackupSourceViewWx::OnSize, this);
  doc.AddView(this);
  // The page is drawn with this computer; the agent machines follow when
  // the search answers.
  m_tree->SetSearchInBackground(true);
  m_tree->OnInitialUpdate();
}

CBackupSourceViewWx::~CBackupSourceViewWx() {
  // The tree and list views hold the tree and list models owned here: they
  // go first, before the members they point at are freed.
  DestroyChildren();
  if (GetDocument()) GetDocument()->RemoveView(this);
}

void CBackupSourceViewWx::OnSize(wxSizeEvent& event) {
  event.Skip();
  const wxSize client = GetClientSize();
  // The strip is as high as the theme's tabs need, at least 25.
  const int tabHeight = m_tabs ? std::max(25, m_tabs->GetBestSize().y) : 25;
  if (m_tabs) m_tabs->SetSize(15, 35, std::max(client.x - 15, 10), tabHeight);
  if (!m_splitter) return;
  const int tabBottom = 35 + tabHeight;
  const PageRect r = CSourcePageController::SplitterRect({0, 0, client.x, client.y}, tabBottom > 55 ? tabBottom - 7 : -1);
  m_splitter->SetSize(r.left, r.top, r.right - r.left, r.bottom - r.top);
}
