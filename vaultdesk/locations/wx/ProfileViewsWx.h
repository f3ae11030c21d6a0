// The thin wx views of the My Profile tab: the profile tree and the
// profile list as native wxDataViewCtrls (a column of tri-state boxes
// beside icon-and-name cells), drawing CProfileTree and CProfileList and
// handing every click, space bar, opening and double click to them.
// CMyProfileViews owns the controllers and the live side over the
// document's selection model, and makes the two views in the windows the
// source page gives (its splitter's panes).
#pragma once

#include "jobdef/document/PageViews.h"
#include "vaultdesk/locations/ProfileLiveSelection.h"
#include "vaultdesk/locations/ProfileViews.h"
#include "vaultdesk/locations/ShellHelper.h"

#include <wx/dataview.h>
#include <wx/panel.h>

#include <map>
#include <memory>
#include <string>

namespace vaultdesk {

class CProfileTreeModelWx;
class CProfileListModelWx;

// The small icons of a helper's icon list, loaded from the icon theme once.
class CProfileIconsWx {
 public:
  explicit CProfileIconsWx(CShellHelper& helper) : m_helper(helper) {}
  wxBitmapBundle Icon(int index);

 private:
  CShellHelper& m_helper;
  std::map<int, wxBitmapBundle> m_loaded;
};

class CProfileTreeViewWx : public wxPanel, public CExplrMyProfileDirView, public IProfileTreeView {
 public:
  CProfileTreeViewWx(wxWindow* parent, CProfileTree& tree, CProfileIconsWx& icons);
  ~CProfileTreeViewWx() override;
  wxDataViewCtrl* Control() const { return m_control; }

  void OnTreeReset() override;
  void OnChildrenAdded(CProfileNode* node) override;
  void OnStatesChanged() override;
  void OnSelectRequested(CProfileNode* node, bool expand) override;

 private:
  CProfileTree& m_tree;
  wxDataViewCtrl* m_control = nullptr;
  wxObjectDataPtr<CProfileTreeModelWx> m_model;
  bool m_selecting = false;
};

class CProfileListViewWx : public wxPanel, public CExplrMyProfileFileView, public IProfileListView {
 public:
  CProfileListViewWx(wxWindow* parent, CProfileList& list, CProfileIconsWx& icons);
  ~CProfileListViewWx() override;
  wxDataViewCtrl* Control() const { return m_control; }

  void OnRowsReset() override;
  void OnRowsChanged() override;

 private:
  CProfileList& m_list;
  wxDataViewCtrl* m_control = nullptr;
  wxObjectDataPtr<CProfileListModelWx> m_model;
};

class CMyProfileViews {
 public:
  // `selection` is the document's selection model, `items` its profile
  // item list; `liveViews` (may be null) hears the live tree's moves.
  CMyProfileViews(CCheckTreeModel& selection, const std::vector<MyProfileItem>& items, IShellTypes& types,
                  ITypeDescriber* describer, IProfileLiveSide* liveViews);
  ~CMyProfileViews();

  // Makes the views as children of the two panes and builds the tree.
  void Create(wxWindow* treeParent, wxWindow* listParent);
  // The live side the controllers ask instead of the selection model's own
  // (the file source page's live tree and list); null: back to the model's.
  void SetLiveSide(IProfileLiveSide* live);
  CProfileTree& Tree() { return *m_tree; }
  CProfileList& List() { return *m_list; }
  CProfileTreeViewWx* TreeView() const { return m_treeView; }
  CProfileListViewWx* ListView() const { return m_listView; }
  // For the test hook: the tree's items with their marks, then the rows.
  std::string Describe();

 private:
  std::unique_ptr<CShellHelper> m_helper;
  std::unique_ptr<CProfileIconsWx> m_icons;
  std::unique_ptr<CCheckTreeLiveSide> m_live;
  std::unique_ptr<CProfileTree> m_tree;
  std::unique_ptr<CProfileList> m_list;
  CProfileTreeViewWx* m_treeView = nullptr;
  CProfileListViewWx* m_listView = nullptr;
};

}  // namespace vaultdesk
