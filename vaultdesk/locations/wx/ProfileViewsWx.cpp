/*
 * Shows the user's profile folders as a check-marked tree and the files beside it as a
 * check-marked list, each a wxDataViewCtrl in its own panel. The nodes, marks and commands live in
 * the CProfileTree and CProfileList objects; the wx models here only translate them into rows and
 * values. Clicks, keys and menu choices go from the control to those objects, and changes come
 * back through the On... callbacks that SetView hooks up. CMyProfileViews owns both objects with
 * the helpers they share. Its Create must run before there are windows, and it fills the tree only
 * once both views are listening.
 */
#include "vaultdesk/locations/wx/ProfileViewsWx.h"

#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/TreeKeysWx.h"
#include "vaultdesk/locations/wx/BrowseMenuWx.h"

#include <wx/artprov.h>
#include <wx/renderer.h>
#include <wx/sizer.h>

#include <algorithm>
#include <set>

namespace vaultdesk {

namespace {

// The root item has no node: this one stands for it in the view.
CProfileNode g_profileRootItem;

// A value other than checked or partly falls to the default and shows as an empty box.
wxCheckBoxState ProfileBoxOf(int state) {
  switch (state) {
    case kProfileChecked: return wxCHK_CHECKED;
    case kProfilePartly: return wxCHK_UNDETERMINED;
    default: return wxCHK_UNCHECKED;
  }
}

// Boxes only where the item has one.
class CProfileBoxRenderer : public wxDataViewCheckIconTextRenderer {
 public:
  // The enabled flag comes from the model's IsEnabled for the row. Returning true for a disabled
  // cell reports it as drawn though nothing was painted, so the root row shows no box at all, not
  // a greyed one.
  bool Render(wxRect cell, wxDC* dc, int state) override {
    return GetEnabled() ? wxDataViewCheckIconTextRenderer::Render(cell, dc, state) : true;
  }
};

// The check renderer accepts only this variant type, so the mark travels in it with an empty text
// and no icon.
wxVariant ProfileBoxValue(int state) {
  wxVariant v;
  v << wxDataViewCheckIconText(wxString(), wxBitmapBundle(), ProfileBoxOf(state));
  return v;
}

// The native box width plus 10 pixels of room: a 16 pixel box gives a column of 26.
int ProfileBoxWidth(wxWindow* w) { return wxRendererNative::Get().GetCheckBoxSize(w).x + 10; }

}  // namespace

// Tries the names listed for the index in order and keeps the first one the art provider knows. An
// index out of range, or a list with no known name, gives the ordinary file icon. That fallback is
// remembered too, so each index is looked up once.
wxBitmapBundle CProfileIconsWx::Icon(int index) {
  if (auto it = m_loaded.find(index); it != m_loaded.end()) return it->second;
  wxBitmapBundle found;
  const auto& icons = m_helper.Icons().Icons();
  // The sign is tested before the cast, as a negative index would turn into a huge size_t.
  if (index >= 0 && static_cast<size_t>(index) < icons.size())
    for (const std::string& name : icons[static_cast<size_t>(index)]) {
      found = wxArtProvider::GetBitmapBundle(wxString::FromUTF8(name.c_str()), wxART_LIST, wxSize(16, 16));
      if (found.IsOk()) break;
    }
  if (!found.IsOk()) found = wxArtProvider::GetBitmapBundle(wxART_NORMAL_FILE, wxART_LIST, wxSize(16, 16));
  m_loaded.emplace(index, found);
  return found;
}

// ---------------------------------------------------------------- tree

class CProfileTreeModelWx : public wxDataViewModel {
 public:
  CProfileTreeModelWx(CProfileTree& tree, CProfileIconsWx& icons) : m_tree(tree), m_icons(icons) {}

  // An item's ID is the node's own address, so a node must stay where it is for as long as the
  // control holds items for it.
  static CProfileNode* Node(const wxDataViewItem& item) { return static_cast<CProfileNode*>(item.GetID()); }
  static wxDataViewItem Item(CProfileNode* node) { return wxDataViewItem(node ? node : &g_profileRootItem); }
  static bool IsRoot(const CProfileNode* n) { return n == &g_profileRootItem; }

  unsigned int GetColumnCount() const override { return 2; }
  wxString GetColumnType(unsigned int column) const override {
    return column == 0 ? "wxDataViewCheckIconText" : "wxDataViewIconText";
  }
  void GetValue(wxVariant& variant, const wxDataViewItem& item, unsigned int column) const override {
    CProfileNode* n = Node(item);
    if (!n) return;
    if (column == 0) {
      variant = ProfileBoxValue(IsRoot(n) ? kProfileUnchecked : n->state);
      return;
    }
    wxVariant v;
    // Every row has an icon: GTK sizes the icon cell from the rows it measures first.
    if (IsRoot(n)) v << wxDataViewIconText(WxText(m_tree.RootText()), m_icons.Icon(m_tree.RootIcon()));
    else v << wxDataViewIconText(WxText(n->name), m_icons.Icon(n->icon));
    variant = v;
  }
  // The value offered by the control is ignored: ClickState decides the next mark, and the control
  // reads it back through GetValue.
  bool SetValue(const wxVariant&, const wxDataViewItem& item, unsigned int column) override {
    CProfileNode* n = Node(item);
    if (n && !IsRoot(n) && column == 0) m_tree.ClickState(n);
    return true;
  }
  // Only the root's mark cell is disabled; its name stays enabled like those of the other rows.
  bool IsEnabled(const wxDataViewItem& item, unsigned int column) const override {
    CProfileNode* n = Node(item);
    return n && (column != 0 || !IsRoot(n));
  }
  // By default wx leaves the further columns of a container empty, which would leave folders with
  // a mark but no name.
  bool HasContainerColumns(const wxDataViewItem&) const override { return true; }
  // The chain upwards must mirror GetChildren: a node without a parent answers the root item, and
  // the root item answers the invalid item that ends the chain.
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    CProfileNode* n = Node(item);
    if (!n || IsRoot(n)) return wxDataViewItem();
    return Item(n->parent);
  }
  bool IsContainer(const wxDataViewItem& item) const override {
    CProfileNode* n = Node(item);
    if (!n || IsRoot(n)) return true;
    // Until the folder has been read, hasSubfolders decides whether an expander is drawn;
    // afterwards the children really found do, so a folder that proved empty loses it.
    return n->expandedOnce ? !n->TreeChildren().empty() : n->hasSubfolders;
  }
  // Answers for three levels: the invisible root has the root item as its one child, the root item
  // has the tree's top items, and any other node has its subfolders. Although const, it can read a
  // folder through the tree.
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    CProfileNode* n = Node(item);
    if (!n) {
      children.Add(Item(nullptr));
      return 1;
    }
    if (IsRoot(n)) {
      for (CProfileNode* top : m_tree.TopItems()) children.Add(Item(top));
      return children.size();
    }
    // GTK asks one level ahead to draw expanders; the folder is read then.
    if (!n->expandedOnce) m_tree.Expand(n);
    for (CProfileNode* c : n->TreeChildren()) children.Add(Item(c));
    return children.size();
  }

 private:
  CProfileTree& m_tree;
  CProfileIconsWx& m_icons;
};

CProfileTreeViewWx::CProfileTreeViewWx(wxWindow* parent, CProfileTree& tree, CProfileIconsWx& icons)
    : wxPanel(parent, wxID_ANY), m_tree(tree) {
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  m_control = new wxDataViewCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_NO_HEADER | wxDV_SINGLE);
  m_control->SetName("My Profile folders");
  m_model = new CProfileTreeModelWx(tree, icons);
  m_control->AssociateModel(m_model.get());
  skinform::UseLazyDeepExpand(m_control);
  m_control->AppendColumn(new wxDataViewColumn("Marked", new CProfileBoxRenderer, 0, ProfileBoxWidth(this), wxALIGN_LEFT));
  auto* names = new wxDataViewColumn("Item", new wxDataViewIconTextRenderer, 1, 220, wxALIGN_LEFT);
  m_control->AppendColumn(names);
  // The expander would otherwise sit in the first column, which holds the boxes.
  m_control->SetExpanderColumn(names);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(m_control, 1, wxEXPAND);
  SetSizer(sizer);
  m_control->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& e) {
    // A selection made by OnSelectRequested came from the tree itself and must not be handed back
    // to it as a user's choice.
    if (m_selecting) return;
    CProfileNode* n = CProfileTreeModelWx::Node(e.GetItem());
    // Choosing the root item counts as no selection, since the tree has no node for it.
    m_tree.Select(n && !CProfileTreeModelWx::IsRoot(n) ? n : nullptr);
  });
  m_control->Bind(wxEVT_DATAVIEW_ITEM_EXPANDING, [this](wxDataViewEvent& e) {
    CProfileNode* n = CProfileTreeModelWx::Node(e.GetItem());
    if (n && !CProfileTreeModelWx::IsRoot(n)) m_tree.Expand(n);
    e.Skip();
  });
  m_control->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() != WXK_SPACE) {
      e.Skip();
      return;
    }
    // Space is used up here even with nothing selected, so the control does not act on the key as
    // well.
    if (CProfileNode* n = m_tree.Selected()) m_tree.ClickState(n);
  });
  // A right click, the Menu key or Shift+F10: the commands act on the
  // selected item.
  m_control->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent&) {
    // Zero means the menu was closed without a choice.
    if (const UINT chosen = ChooseFromBrowseMenu(m_control, m_tree.ContextMenu())) m_tree.OnMenuCommand(chosen);
  });
  // Hooked up last, because the callbacks use both m_model and m_control.
  m_tree.SetView(this);
}

CProfileTreeViewWx::~CProfileTreeViewWx() { m_tree.SetView(nullptr); }

// Clearing makes the control forget its rows and ask the model anew, which also closes the root
// item, so it is opened again to show the top items.
void CProfileTreeViewWx::OnTreeReset() {
  m_model->Cleared();
  m_control->Expand(CProfileTreeModelWx::Item(nullptr));
}

void CProfileTreeViewWx::OnChildrenAdded(CProfileNode* node) {
  // The view reads a node's children only through GetChildren, which lists
  // the folder first; a folder listed any other way (a look-up by path) is
  // one whose children the view has not read yet, and reads when it needs
  // them. Telling it of them here would add them twice.
  (void)node;
}

// A repaint fetches the marks again through GetValue, so changed items need not be named; this
// does not cover added or removed rows.
void CProfileTreeViewWx::OnStatesChanged() { m_control->Refresh(); }

// The item's ancestors are opened first, so that its row exists when it is selected. A null node
// selects the root item.
void CProfileTreeViewWx::OnSelectRequested(CProfileNode* node, bool expand) {
  const wxDataViewItem item = CProfileTreeModelWx::Item(node);
  m_selecting = true;
  m_control->EnsureVisible(item);
  m_control->Select(item);
  m_selecting = false;
  if (expand) m_control->Expand(item);
}

// ---------------------------------------------------------------- list

class CProfileListModelWx : public wxDataViewVirtualListModel {
 public:
  CProfileListModelWx(CProfileList& list, CProfileIconsWx& icons) : wxDataViewVirtualListModel(0), m_list(list), m_icons(icons) {}
  unsigned int GetColumnCount() const override { return 5; }
  wxString GetColumnType(unsigned int column) const override {
    return column == 0 ? "wxDataViewCheckIconText" : column == 1 ? "wxDataViewIconText" : "string";
  }
  // The list's own columns have no number for the mark, so they lie one below the control's:
  // control column 3, the type, is asked for as column 2. A row past the end leaves the variant
  // untouched.
  void GetValueByRow(wxVariant& variant, unsigned int row, unsigned int column) const override {
    if (row >= m_list.RowCount()) return;
    const CProfileNode* r = m_list.Row(row);
    if (column == 0) {
      variant = ProfileBoxValue(r->state);
    } else if (column == 1) {
      wxVariant v;
      v << wxDataViewIconText(WxText(r->name), m_icons.Icon(r->icon));
      variant = v;
    } else {
      // Size, type, date as the list's columns 1 to 3.
      variant = WxText(m_list.ColumnText(row, static_cast<int>(column == 2 ? 1 : column == 3 ? 2 : 3)));
    }
  }
  bool SetValueByRow(const wxVariant&, unsigned int row, unsigned int column) override {
    if (column == 0) m_list.ClickRow(row);
    return true;
  }

 private:
  CProfileList& m_list;
  CProfileIconsWx& m_icons;
};

CProfileListViewWx::CProfileListViewWx(wxWindow* parent, CProfileList& list, CProfileIconsWx& icons)
    : wxPanel(parent, wxID_ANY), m_list(list) {
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  m_control = new wxDataViewCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_MULTIPLE | wxDV_ROW_LINES);
  m_control->SetName("My Profile files");
  m_model = new CProfileListModelWx(list, icons);
  m_control->AssociateModel(m_model.get());
  m_control->AppendColumn(new wxDataViewColumn("", new CProfileBoxRenderer, 0, ProfileBoxWidth(this), wxALIGN_LEFT));
  m_control->AppendColumn(new wxDataViewColumn("Name", new wxDataViewIconTextRenderer, 1, 150, wxALIGN_LEFT,
                                               wxDATAVIEW_COL_RESIZABLE));
  const char* headings[] = {"Size", "Type", "Date Modified"};
  const int widths[] = {100, 100, 150};
  // Control columns 2 to 4 take entries 0 to 2 of the arrays: column 3 gets "Type" with width 100.
  for (unsigned int c = 2; c < 5; ++c)
    m_control->AppendColumn(new wxDataViewColumn(headings[c - 2], new wxDataViewTextRenderer("string"), c, widths[c - 2],
                                                 wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(m_control, 1, wxEXPAND);
  SetSizer(sizer);
  m_control->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent& e) {
    m_list.DoubleClick(m_model->GetRow(e.GetItem()));
  });
  // The list sorts its rows itself (folders first); the control's own
  // sorting would reorder rows behind the list's back.
  m_control->Bind(wxEVT_DATAVIEW_COLUMN_HEADER_CLICK, [this](wxDataViewEvent& e) {
    const int column = e.GetColumn();
    // The same shift by one as in GetValueByRow: a click on Name, column 1, sorts by the list's
    // column 0. The mark column's heading does nothing.
    if (column >= 1) m_list.ClickColumn(column - 1);
  });
  m_control->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() != WXK_SPACE) {
      e.Skip();
      return;
    }
    wxDataViewItemArray selected;
    m_control->GetSelections(selected);
    std::vector<size_t> rows;
    for (const wxDataViewItem& item : selected) rows.push_back(m_model->GetRow(item));
    // The control promises no order for its selection, so rows 7, 2, 5 are passed on as 2, 5, 7,
    // in a single call.
    std::sort(rows.begin(), rows.end());
    m_list.SpaceOnRows(rows);
  });
  m_control->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent&) {
    if (const UINT chosen = ChooseFromBrowseMenu(m_control, m_list.ContextMenu())) m_list.OnMenuCommand(chosen);
  });
  m_list.SetView(this);
}

CProfileListViewWx::~CProfileListViewWx() { m_list.SetView(nullptr); }

// The virtual model knows only a row count, zero at first, so each refill of the list must pass
// through here before new rows can appear.
void CProfileListViewWx::OnRowsReset() { m_model->Reset(static_cast<unsigned int>(m_list.RowCount())); }
// Enough for changed marks only; the number of rows must be the same as at the last reset.
void CProfileListViewWx::OnRowsChanged() { m_control->Refresh(); }

// ---------------------------------------------------------------- the pair

CMyProfileViews::CMyProfileViews(CCheckTreeModel& selection, const std::vector<MyProfileItem>& items, IShellTypes& types,
                                 ITypeDescriber* describer, IProfileLiveSide* liveViews)
    : m_helper(std::make_unique<CShellHelper>(types)),
      m_icons(std::make_unique<CProfileIconsWx>(*m_helper)),
      m_live(std::make_unique<CCheckTreeLiveSide>(selection, liveViews)),
      m_tree(std::make_unique<CProfileTree>(*m_helper, items)),
      m_list(std::make_unique<CProfileList>(*m_helper, *m_tree)) {
  // The list received the tree when it was built, but the tree can learn of the list only now that
  // both exist. The initialisers above also use m_helper and m_tree, so the class must declare
  // those two before the members built from them.
  m_tree->SetList(m_list.get());
  m_tree->SetLiveSide(m_live.get());
  m_list->SetLiveSide(m_live.get());
  m_list->SetTypeDescriber(describer);
}

CMyProfileViews::~CMyProfileViews() {
  // The windows belong to their parents; only the links to them go here.
  if (m_treeView) m_tree->SetView(nullptr);
  if (m_listView) m_list->SetView(nullptr);
}

// Null brings back the live side built in the constructor. Tree and list are switched together, so
// both report to the same one; a side passed in stays the caller's.
void CMyProfileViews::SetLiveSide(IProfileLiveSide* live) {
  IProfileLiveSide* side = live ? live : m_live.get();
  m_tree->SetLiveSide(side);
  m_list->SetLiveSide(side);
}

void CMyProfileViews::Create(wxWindow* treeParent, wxWindow* listParent) {
  m_treeView = new CProfileTreeViewWx(treeParent, *m_tree, *m_icons);
  m_listView = new CProfileListViewWx(listParent, *m_list, *m_icons);
  for (wxWindow* parent : {treeParent, listParent}) {
    // A parent that already has a sizer keeps it, and the view is added to its existing contents.
    if (!parent->GetSizer()) parent->SetSizer(new wxBoxSizer(wxVERTICAL));
  }
  treeParent->GetSizer()->Add(m_treeView, 1, wxEXPAND);
  listParent->GetSizer()->Add(m_listView, 1, wxEXPAND);
  // Comes last so that both views are registered and receive the callbacks of the first fill.
  m_tree->RebuildTree();
}

// One line for each top item, then one for each list row, with name and numeric mark; deeper tree
// nodes are left out.
std::string CMyProfileViews::Describe() {
  std::string out;
  for (CProfileNode* n : m_tree->TopItems())
    out += "item " + platform::ToUtf8(n->name.str()) + " " + std::to_string(n->state) + "\n";
  for (size_t i = 0; i < m_list->RowCount(); ++i)
    out += "row " + platform::ToUtf8(m_list->Row(i)->name.str()) + " " + std::to_string(m_list->Row(i)->state) + "\n";
  return out;
}

}  // namespace vaultdesk
