// The thin wx views of the tri-state selection: a wxDataViewCtrl tree of
// the folders (filled when a node opens) beside a virtual wxDataViewCtrl
// list of the current folder's children, both drawing the marks of one
// CCheckTreeModel with wxDataViewCheckIconTextRenderer (a column of boxes
// beside the native name cells) and handing every click and space bar to
// it. Nothing here decides a mark.
#pragma once

#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/shell/ShellNamespace.h"

#include <wx/dataview.h>
#include <wx/panel.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

class CTriStateTreeModelWx;
class CTriStateListModelWx;

class CTriStatePane : public wxPanel, public ICheckTreeObserver {
 public:
  CTriStatePane(wxWindow* parent, std::unique_ptr<vaultdesk::IShellNamespace> shell,
                std::unique_ptr<vaultdesk::ITypeDescriber> types);
  ~CTriStatePane() override;

  CCheckTreeModel& Model() { return m_model; }
  wxDataViewCtrl* Tree() const { return m_tree; }
  wxDataViewCtrl* List() const { return m_list; }

  // Opens the tree along a Windows-form folder path, selects its node and
  // shows the folder in the list; false when no item has the path.
  bool ShowPath(const CString& path);
  // Rebuilds the tree, keeping the checked paths unless `discard`.
  void RefreshSelection(bool discard);

  // For the test hook: the current folder, its rows and their marks, the
  // tree's filled nodes, and the collected paths, one per line.
  std::string Describe();
  // The screen point of the check box of the list row or tree node named
  // `name`; false when none is shown.
  bool BoxPoint(bool inList, const CString& name, wxPoint* screen) const;

  // ICheckTreeObserver
  void OnCheckStateChanged(CLocationNode* node, int state) override;
  void OnChildrenAdded(CLocationNode* folder) override;
  void OnCurrentFolderChanged(CLocationNode* folder, size_t rows) override;
  void OnRowsChanged() override;
  void OnExpandRequested(CLocationNode* node) override;
  void OnSelectRequested(CLocationNode* node) override;
  void OnTreeReset() override;

 private:
  void OnTreeSelection(wxDataViewEvent& event);
  void OnTreeExpanding(wxDataViewEvent& event);
  void OnListActivated(wxDataViewEvent& event);
  void OnKey(wxKeyEvent& event, bool inList);
  void OnMotion(wxMouseEvent& event, wxDataViewCtrl* control);
  // The item whose check box is under `point` (client co-ordinates of the
  // control), or null.
  CShellTreeNode* BoxAt(wxDataViewCtrl* control, const wxPoint& point, wxDataViewItem* hit) const;

  std::unique_ptr<vaultdesk::IShellNamespace> m_shell;
  std::unique_ptr<vaultdesk::ITypeDescriber> m_types;
  CCheckTreeModel m_model;
  wxDataViewCtrl* m_tree = nullptr;
  wxDataViewCtrl* m_list = nullptr;
  wxObjectDataPtr<CTriStateTreeModelWx> m_treeModel;
  wxObjectDataPtr<CTriStateListModelWx> m_listModel;
  bool m_handShown = false;
  std::set<void*> m_changedNodes;

};

// The gallery's part of this library: the pane over the machine with the
// list showing `root` (a Linux folder under a mapped drive).
wxWindow* CreateTriStateGalleryPane(wxWindow* parent, const std::filesystem::path& root);
// The pane's answer to a test-hook request ("TRISTATE", "TRISTATE BOX
// LIST|TREE <name>", "TRISTATE PATHS", "TRISTATE REFRESH" keeping the
// marks, "TRISTATE DISCARD" dropping them); empty when the request is not
// one.
std::string TriStateGalleryHook(wxWindow* pane, const std::string& request);
