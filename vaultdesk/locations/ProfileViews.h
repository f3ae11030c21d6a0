// The My Profile tab's behaviour without a toolkit: the profile tree (the
// user's profile items under one root, their folders listed when opened)
// and the profile list (the files and folders of the folder the tree
// selected), each with tri-state check marks. Every check change is
// copied by path into the live folder tree and file list, which hold the
// job's selection; the other way, the live views call SetPathState and
// SetRowsByPath. New nodes take their mark from the live selection by
// path, so the profile views show what the job really selects.
//
// Check states of profile nodes: 2 unchecked, 3 checked, 4 partly checked.
// Paths are in Windows form. Walks over nodes are iterative.
//
// Ownership: the tree owns its nodes, the list owns its rows' nodes; the
// views, the live side and the helper are not owned. User-interface thread.
#pragma once

#include "jobdef/document/DocumentTypes.h"
#include "platform/core/String.h"
#include "vaultdesk/locations/BrowseMenus.h"
#include "vaultdesk/locations/ShellHelper.h"
#include "vaultdesk/shell/ShellNamespace.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace vaultdesk {

inline constexpr int kProfileUnchecked = 2;
inline constexpr int kProfileChecked = 3;
inline constexpr int kProfilePartly = 4;

// Node kinds.
inline constexpr int kProfileKindFile = 0;
inline constexpr int kProfileKindFolder = 1;
inline constexpr int kProfileKindDrive = 3;

class CProfileNode {
 public:
  CString path;
  CString name;        // the text shown
  int state = kProfileUnchecked;
  int kind = kProfileKindFolder;
  int icon = 0;
  CString typeName;
  std::uint64_t size = 0;
  std::time_t modified = 0;
  bool inTree = false;         // shown as a tree item
  bool expandedOnce = false;
  bool hasSubfolders = false;  // shows an expander before it was opened
  CProfileNode* parent = nullptr;
  std::vector<std::unique_ptr<CProfileNode>> children;

  // The children shown in the tree (folders).
  std::vector<CProfileNode*> TreeChildren() const;
};

// The live folder tree and file list of the file source page, as the
// profile views ask them.
class IProfileLiveSide {
 public:
  virtual ~IProfileLiveSide() = default;
  // The live selection's mark of a path (kProfileUnchecked, kProfileChecked,
  // kProfilePartly); kProfileUnchecked when the path is not selected at all.
  virtual int StateOfPath(const CString& path) = 0;
  // The marks of the entries of one folder, in order.
  virtual std::vector<int> StatesOfPaths(const std::vector<CString>& paths) {
    std::vector<int> out;
    for (const CString& p : paths) out.push_back(StateOfPath(p));
    return out;
  }
  // A profile item's new mark: the live tree takes it for the same path.
  virtual void MirrorFromProfile(const CString& path, int state) = 0;
  // The profile tree selected a folder: show it in the live tree.
  virtual void RevealPath(const CString& path) = 0;
  // A profile list row changed: select its folder in the live tree and set
  // the live list's rows of that path.
  virtual void SelectPath(const CString& folder) = 0;
  virtual void SetListRowsByPath(const CString& path, int state) = 0;
  // Many rows of one folder at once (check all, the space bar over rows).
  virtual void SetListRowsByPaths(const std::vector<std::pair<CString, int>>& rows) {
    for (const auto& [path, state] : rows) SetListRowsByPath(path, state);
  }
};

// What the tree view draws.
class IProfileTreeView {
 public:
  virtual ~IProfileTreeView() = default;
  // Everything changed (a rebuild).
  virtual void OnTreeReset() = 0;
  // A node's tree children were listed.
  virtual void OnChildrenAdded(CProfileNode* node) = 0;
  // Marks changed: redraw.
  virtual void OnStatesChanged() = 0;
  // Select and show the node's item (null: the root item); open it when asked.
  virtual void OnSelectRequested(CProfileNode* node, bool expand) = 0;
};

class IProfileListView {
 public:
  virtual ~IProfileListView() = default;
  // The rows were replaced (count, order or texts).
  virtual void OnRowsReset() = 0;
  // Row marks changed: redraw.
  virtual void OnRowsChanged() = 0;
};

class CProfileList;

class CProfileTree {
 public:
  // `items` is the document's profile item list (read when the tree is built).
  CProfileTree(CShellHelper& helper, const std::vector<MyProfileItem>& items);
  ~CProfileTree();
  CProfileTree(const CProfileTree&) = delete;
  CProfileTree& operator=(const CProfileTree&) = delete;

  void SetView(IProfileTreeView* view) { m_view = view; }
  void SetList(CProfileList* list) { m_list = list; }
  void SetLiveSide(IProfileLiveSide* live) { m_live = live; }
  void SetTypeDescriber(ITypeDescriber* types) { m_types = types; }

  // The root item's text (message 48) and icon (the home folder's).
  CString RootText() const;
  int RootIcon();
  // The items under the root.
  std::vector<CProfileNode*> TopItems() const;

  // Empties the list and the tree, then adds the items again.
  void RebuildTree();
  // The display name of a standard key's folder; empty when not found.
  CString GetItemDisplayName(ProfileKey key);

  // The user opened a node: lists its folders once.
  void Expand(CProfileNode* node);
  // The selection moved to `node` (null: the root item).
  void Select(CProfileNode* node);
  // The same, with the view's item selected (and opened when asked) first.
  void SelectAndShow(CProfileNode* node, bool expand);
  CProfileNode* Selected() const { return m_selected; }
  // A click on the node's box or the space bar.
  void ClickState(CProfileNode* node);
  // Commands 32712 (check) and 32713 (uncheck) on the selected item.
  void CheckSelected();
  void UncheckSelected();
  bool CanCheckSelected() const;
  bool CanUncheckSelected() const;

  // Navigation: up (32782), back (32780), forward (32781). `record` is
  // false for the list's up, which records no history entry.
  void Up(bool record = true);
  void Back();
  void Forward();
  bool CanUp() const;
  bool CanBack() const;
  bool CanForward() const;

  // The menu a right click, the Menu key or Shift+F10 opens over the tree:
  // check, uncheck, refresh, up, back, forward, each enabled as its
  // command can act; and a command of it. Refresh goes to the page.
  std::vector<BrowseMenuItem> ContextMenu() const;
  void OnMenuCommand(UINT command);
  void SetRefreshHandler(std::function<void()> refresh) { m_refresh = std::move(refresh); }
  void OnRefreshCommand() {
    if (m_refresh) m_refresh();
  }

  // The live views set a path's mark here.
  void SetPathState(const CString& path, int state);
  // The live selection changed as a whole (the folder tree rebuilt, a
  // job's sources put back): every node and the list's rows take their
  // marks from the live side again.
  void TakeLiveMarks();

  // --- the lookup ---
  // The node of a path, opening candidate folders on the way; null when
  // no item leads to it.
  CProfileNode* FindNodeByPath(const CString& path);
  void SetNodeState(CProfileNode* node, int state);
  static void UpdateAncestors(CProfileNode* node);
  static void CollectDescendants(CProfileNode* node, std::vector<CProfileNode*>& out);
  void SetStateRecursive(CProfileNode* node, int state);
  void PropagateFromItem(CProfileNode* node);

 private:
  CProfileNode* AddProfileFolder(const CString& name, const CString& path, int icon);
  bool AddStandardItem(ProfileKey key);
  void FillItems();
  void ListSubfolders(CProfileNode* node);
  void FlipItem(CProfileNode* node);
  void MirrorToFolderTree(CProfileNode* node);
  void AddHistory(CProfileNode* node);
  CProfileNode* FindIn(const std::vector<std::unique_ptr<CProfileNode>>& level, const CString& path);
  int LiveState(const CString& path) const;
  std::vector<int> LiveStates(const std::vector<CString>& paths) const;
  void NotifyStates();

  CShellHelper& m_helper;
  const std::vector<MyProfileItem>& m_items;
  IProfileTreeView* m_view = nullptr;
  CProfileList* m_list = nullptr;
  IProfileLiveSide* m_live = nullptr;
  ITypeDescriber* m_types = nullptr;
  std::vector<std::unique_ptr<CProfileNode>> m_top;
  CProfileNode* m_selected = nullptr;
  bool m_sync = true;
  std::vector<CProfileNode*> m_history;
  int m_position = -1;
  std::function<void()> m_refresh;
};

class CProfileList {
 public:
  CProfileList(CShellHelper& helper, CProfileTree& tree);
  ~CProfileList();
  CProfileList(const CProfileList&) = delete;
  CProfileList& operator=(const CProfileList&) = delete;

  void SetView(IProfileListView* view) { m_view = view; }
  void SetLiveSide(IProfileLiveSide* live) { m_live = live; }
  void SetTypeDescriber(ITypeDescriber* types) { m_types = types; }

  // Lists the node's folder and takes the marks from the tree.
  void ShowNode(CProfileNode* node);
  // Lists a folder (-1 when it cannot be listed; the list is then empty).
  int Fill(const CString& folder);
  void ClearList();
  // Rows of the path (case-insensitive) take the state; so does the
  // tree's node of the path, when the tree has one.
  void SetRowsByPath(const CString& path, int state);
  // The same for many paths of the shown folder (the live list's check all),
  // each row and tree node looked up once.
  void SetRowsByPaths(const std::vector<std::pair<CString, int>>& paths);
  void RefreshListChecks(CProfileNode* node);
  // The rows' marks were set from outside: the view redraws them.
  void NotifyRowsChanged() {
    if (m_view) m_view->OnRowsChanged();
  }

  size_t RowCount() const { return m_rows.size(); }
  CProfileNode* Row(size_t i) const { return m_rows[i].get(); }
  const CString& ShownFolder() const { return m_folder; }
  // The row's state image: 3 unchecked, 4 checked, 5 partly checked.
  static int StateImage(const CProfileNode* row) { return row->state + 1; }
  // The four column texts: name, size (the desktop's one size form; folders
  // none), type, date and time.
  CString ColumnText(size_t row, int column) const;

  // A click on a row's box, the space bar over rows, check all (32712) and
  // uncheck all (32713).
  void ClickRow(size_t row);
  void SpaceOnRows(const std::vector<size_t>& rows);
  void CheckAll();
  void UncheckAll();
  bool CanCheckAll() const;
  bool CanUncheckAll() const;
  // The list's menu: check all, uncheck all, refresh, and the tree's up
  // (recording no history), back and forward; and a command of it.
  std::vector<BrowseMenuItem> ContextMenu() const;
  void OnMenuCommand(UINT command);
  // A double click: a folder row is opened here, and in the tree when it holds it.
  void DoubleClick(size_t row);
  // A column heading: the same column again reverses the order.
  void ClickColumn(int column);
  int SortState() const { return m_sort; }

  // Folders before files, then name / size / type / time; odd states reversed.
  static int CompareRows(const CProfileNode* a, const CProfileNode* b, int state);

 private:
  // Toggles rows of the shown folder, each looked up once in the tree.
  void ToggleRows(const std::vector<size_t>& rows);
  void Sort();

  CShellHelper& m_helper;
  CProfileTree& m_tree;
  IProfileListView* m_view = nullptr;
  IProfileLiveSide* m_live = nullptr;
  ITypeDescriber* m_types = nullptr;
  std::vector<std::unique_ptr<CProfileNode>> m_rows;
  CString m_folder;
  int m_sort = 0;
};

// Path rules of the lookup.
bool ProfileSamePath(const CString& a, const CString& b);
bool ProfileIsSameOrAncestorPath(const CString& a, const CString& b);

}  // namespace vaultdesk
