// The thin wx views of the file source step: the live folder tree (a
// wxDataViewCtrl over a lazy model: a node's children are listed when it is
// first opened), the file list beside it (a wxDataViewCtrl over a virtual
// list model: row i is child i of the node the tree showed) and the page
// with its caption, two-tab strip and pane splitter. Every decision is the
// controllers' (LiveBrowse.h); the views draw nodes and forward events.
#pragma once

#include "jobdef/document/PageViews.h"
#include "vaultdesk/locations/LiveBrowse.h"
#include "skinform/wx/ColumnFitWx.h"

#include <wx/dataview.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <map>
#include <memory>
#include <set>

namespace vaultdesk {
class CPaneSplitter;
}

class CLiveTreeDataModel;
class CLiveListDataModel;

class CExplrDirViewWx : public wxDataViewCtrl, public CExplrDirView, public ILiveTreeView {
 public:
  CExplrDirViewWx(wxWindow* parent, CLiveFolderTree& tree);
  ~CExplrDirViewWx() override;
  CLiveFolderTree& Tree() const { return m_tree; }

  // ILiveTreeView
  void SetRedraw(bool on) override;
  void ChildrenChanged(CLocationNode* parent) override;
  void ExpandItem(CLocationNode* node) override;
  void SelectItem(CLocationNode* node) override;
  void SetWaitCursor(bool on) override;
  void ShowHostMenu() override;
  void NodeChanged(CLocationNode* node) override;
  void ComputersAdded(CLocationNode* under, const std::vector<CLocationNode*>& nodes) override;
  void AgentSearchBegun() override;
  int GetCheckedRoots(std::vector<CHostNode*>& out) override { return m_tree.GetCheckedRoots(out); }
  // The node's row on the screen, for the window tests.
  wxRect NodeScreenRect(CLocationNode* node);

 private:
  CLiveFolderTree& m_tree;
  wxObjectDataPtr<CLiveTreeDataModel> m_model;
  wxTimer m_searchTimer;
};

class CExplrFileViewWx : public wxDataViewCtrl, public CExplrFileView, public ILiveListView {
 public:
  CExplrFileViewWx(wxWindow* parent, CLiveFileList& list);
  ~CExplrFileViewWx() override;
  CLiveFileList& List() const { return m_list; }

  // ILiveListView
  void SetRowCount(size_t rows) override;
  void RefreshRows() override;
  void SetSortMark(int column, bool descending) override;

 private:
  CLiveFileList& m_list;
  wxObjectDataPtr<CLiveListDataModel> m_model;
  std::unique_ptr<skinform::CColumnFitter> m_fit;
};

// The file source page: caption, the tab strip ("Files and folders", "My
// Profile") and the splitter with the folder tree and the file list. The
// profile tab's page and its panes belong to the profile views; the page
// reaches them only through `profile` and `pages` (both may stay null).
class CBackupSourceViewWx : public wxPanel, public CBackupSourceView {
 public:
  CBackupSourceViewWx(wxWindow* parent, CTarvik32Doc& doc, std::function<std::unique_ptr<CLocationTree>()> makeTree = nullptr,
                      std::unique_ptr<CAgentMachineList> machines = nullptr, IProfileMirror* profile = nullptr,
                      IBackupPageSwitch* pages = nullptr);
  ~CBackupSourceViewWx() override;

  CLiveFolderTree& Tree() const { return *m_tree; }
  CLiveFileList& List() const { return *m_list; }
  CSourcePageController& Page() { return m_page; }
  CExplrDirViewWx* TreeView() const { return m_treeView; }
  CExplrFileViewWx* ListView() const { return m_listView; }
  wxNotebook* Tabs() const { return m_tabs; }
  bool CheckSourceLimit() override { return m_page.CheckSourceLimit(); }
  void RefreshPanes() override { m_page.RefreshPanes(); }

 private:
  void OnSize(wxSizeEvent& event);

  CSourcePageController m_page{0};
  std::unique_ptr<CLiveFolderTree> m_tree;
  std::unique_ptr<CLiveFileList> m_list;
  wxStaticText* m_caption = nullptr;
  wxNotebook* m_tabs = nullptr;
  vaultdesk::CPaneSplitter* m_splitter = nullptr;
  CExplrDirViewWx* m_treeView = nullptr;
  CExplrFileViewWx* m_listView = nullptr;
  bool m_switching = false;
};
