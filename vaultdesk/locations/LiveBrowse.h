// The file source step without a GUI toolkit: the page with its two tabs
// (CSourcePageController), the live folder tree of this computer, the agent
// machines and the network (CLiveFolderTree) and the file list beside it
// (CLiveFileList). Both panes work on the job document's selection model
// (CTarvik32Doc::GetSelectionRoot): what is checked there is what the job
// writer turns into the job's sources. The wx views draw the nodes, forward
// clicks and keys, and do what the controllers ask through the view
// interfaces below; tests put recording fakes there.
//
// The list keeps no rows: row i is child i of the node the tree last showed.
//
// Logons: a machine's stored logon (kplconfig.ini) is used without asking
// only when the user ticked "remember" for that host at the same address;
// the password is stored only then and is removed again at log off.
//
// One set of controllers per page, on the user-interface thread.
#pragma once

#include "vaultdesk/locations/BrowseMenus.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationTree.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CTarvik32Doc;
class CAgentMachineList;
class IUiServices;

// Message numbers and commands of the pages.
inline constexpr UINT kMsgShowChildren = 1026;   // tree -> list: show a node's children
inline constexpr UINT kMsgRefreshSources = 1225;  // list -> page: rebuild the tree
inline constexpr UINT kCmdCheckItem = 32712;
inline constexpr UINT kCmdUncheckItem = 32713;
inline constexpr UINT kCmdRefreshSources = 32786;
inline constexpr UINT kCmdLogon = 57731;
inline constexpr UINT kCmdLogoff = 1416;
inline constexpr int kSourceHelpTopic = 5;
inline constexpr int kMaxSourceComputers = 5;

// The state image a node shows: 1 no check box, 2 unchecked, 3 checked,
// 4 partly checked.
int StateImageOf(const CLocationNode* node);

// The texts of the source step (message numbers of the desktop's table).
CString SourceText(UINT id);

// The profile panes (their own controllers); every call may find nothing.
// The page works the same without them.
class IProfileMirror {
 public:
  virtual ~IProfileMirror() = default;
  // Both profile views exist.
  virtual bool Exists() const = 0;
  // A check change of the folder tree: the profile items on one line with
  // `path` take `state` (with descendants and ancestors) and the profile
  // list's marks follow.
  virtual void MirrorState(const CString& path, int state) = 0;
  // The folder tree shows `path`: expand and select the profile item of
  // that path when there is one.
  virtual void RevealPath(const CString& path) = 0;
  // A row of the file list changed: the profile rows of that path follow.
  virtual void SetRowsByPath(const CString& path, int state) = 0;
  // The tree was rebuilt: each profile row takes its mark again and the
  // profile tree's marks are recomputed.
  virtual void SyncChecks() {}
  // The profile panes' own initial update.
  virtual void Refresh() {}
};

// What the tree view does for the controller.
class ILiveTreeView {
 public:
  virtual ~ILiveTreeView() = default;
  // Redraw off while the tree is rebuilt; on again afterwards.
  virtual void SetRedraw(bool on) = 0;
  // `parent`'s children changed (null: the top level): drop its child items
  // and ask again.
  virtual void ChildrenChanged(CLocationNode* parent) = 0;
  virtual void ExpandItem(CLocationNode* node) = 0;
  virtual void SelectItem(CLocationNode* node) = 0;
  virtual void SetWaitCursor(bool on) {}
  // A node's mark changed: its row is drawn again.
  virtual void NodeChanged(CLocationNode* node) {}
  // Sub-menu 0 of menu 1400 (Log on / Log off) at the mouse.
  virtual void ShowHostMenu() {}
  // Computers were added where they show, after what `under` shows (null:
  // the top level): the agent machines of a search that ended after the
  // tree was built, among this computer's network places once listed.
  virtual void ComputersAdded(CLocationNode* under, const std::vector<CLocationNode*>& nodes) {
    ChildrenChanged(under);
  }
  // A host search was left running: the view calls PollAgentSearch until
  // it answers false.
  virtual void AgentSearchBegun() {}
};

// What the list view does for the controller.
class ILiveListView {
 public:
  virtual ~ILiveListView() = default;
  virtual void SetRowCount(size_t rows) = 0;
  virtual void RefreshRows() = 0;
  // Every column gets the neutral mark, the sorted one the arrow.
  virtual void SetSortMark(int column, bool descending) = 0;
};

class CLiveFileList;

class CLiveFolderTree : public ICheckTreeObserver {
 public:
  // `makeTree` gives a fresh location tree for each rebuild (the agent
  // library's path and search settings live in it); null: the default.
  // `machines` is the user's agent machine list; null: the user's own.
  CLiveFolderTree(CTarvik32Doc& doc, std::function<std::unique_ptr<CLocationTree>()> makeTree = nullptr,
                  std::unique_ptr<CAgentMachineList> machines = nullptr);
  ~CLiveFolderTree() override;

  void SetView(ILiveTreeView* view) { m_view = view; }
  void SetFileList(CLiveFileList* list) { m_list = list; }
  void SetProfileMirror(IProfileMirror* mirror) { m_profile = mirror; }
  // Whether the backup page is changing a loaded file job (its wizard mode
  // 5); the rebuild then puts the job's sources back.
  void SetChangingLoadedJob(std::function<bool()> changing) { m_changingLoadedJob = std::move(changing); }
  // Whether a rebuild leaves the agents' host search running (for a view
  // that calls PollAgentSearch), so that the tree is drawn with this
  // computer before the search ends. A rebuild that puts a loaded job's
  // sources back waits for the search, as those may lie on agent machines.
  void SetSearchInBackground(bool on) { m_searchInBackground = on; }
  // The machines that answered a search left running, added (without
  // check boxes) once it has ended, waiting at most `wait`: true while the
  // search still runs. They show among this computer's network places.
  bool PollAgentSearch(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  bool AgentSearchRunning() const { return m_searching; }

  CCheckTreeModel& Model() const;
  CTarvik32Doc& Document() const { return m_doc; }
  CLocationTree* GetLocationTree() const { return m_tree.get(); }
  CAgentMachineList& Machines() const { return *m_machines; }

  // --- building ---
  void OnInitialUpdate() { RebuildTree(); }
  // The rebuild, then a loaded job's sources put back when one is changed.
  void RebuildTree();
  // The rebuild without the loaded job; the file list is emptied.
  void ResetTree();
  // The computers whose file-system object is open (this one included).
  int GetCheckedRoots(std::vector<CHostNode*>& out) const;
  // True with at most five computers holding a selection; else message
  // 1395 and false.
  bool CheckSourceLimit();

  // --- what the view forwards ---
  // The tree children of a node (no files); the top level for null. The
  // agent machines show under this computer's network root, after its
  // shares (CLocationTree::ShownChildren), while each stays a computer of
  // its own in the selection model, as the job stores it.
  std::vector<CLocationNode*> TreeChildren(CLocationNode* node) const;
  // The node whose item holds the node's item; null for the top level.
  CLocationNode* ShownParent(const CLocationNode* node) const;
  // Whether a node shows an expand button.
  bool HasTreeChildren(CLocationNode* node) const;
  // An expansion: false stops it (a remote computer without a logon).
  // A link to a folder is not listed through (it shows no expander), so
  // that no opening, the toolkit's "every level" among them, leaves its
  // drive or goes round a loop.
  bool OnItemExpanding(CLocationNode* node);
  // The opening of an item on the way to a stored source of the job being
  // changed: as OnItemExpanding, but a link on the way is listed, one
  // level, so that the source below it is found, shown and checked. The
  // link then shows its expander and what it lists.
  bool OpenAlongStoredPath(CLocationNode* node);
  void OnSelChanged(CLocationNode* node);
  CLocationNode* Selected() const { return m_selected; }
  // A click on a node's state image: toggles and mirrors, no selection.
  void OnStateImageClick(CLocationNode* node);
  // The space bar on the selected node.
  void OnSpaceKey();
  // Commands 32712 and 32713 and their update handlers.
  void OnCheckCommand() { ToggleItem(m_selected); }
  bool IsCheckEnabled() const { return StateImageOf(m_selected) == 2; }
  bool IsUncheckEnabled() const {
    const int image = StateImageOf(m_selected);
    return image == 3 || image == 4;
  }
  // A double click is handled (expand or collapse) only off the state
  // image.
  static bool DoubleClickExpands(bool onStateImage) { return !onStateImage; }
  // A right click: true (the host menu shown) only on a remote computer.
  bool OnRightClick(CLocationNode* node);
  void OnLogon();
  void OnLogoff();
  // The hand cursor over a state image of a node with a check box.
  static bool ShowsHandCursor(const CLocationNode* node) { return StateImageOf(node) != 1; }

  // --- for the other panes ---
  void ToggleItem(CLocationNode* node);
  void ApplyNodeState(CLocationNode* node, int state);
  void MirrorFromProfile(const CString& path, int state);
  CLocationNode* FindItemByPath(const CString& path);
  void SelectPath(const CString& path);
  // A folder row double-clicked: its parent expanded, its own item selected.
  void OpenNode(CLocationNode* node);
  CLocationNode* RevealPath(const CString& path);
  // Lists a node's children again (children first released); a link only
  // `throughLink`.
  void ExpandItem(CLocationNode* node, bool throughLink = false);
  bool WasExpanded(CLocationNode* node) const { return m_expandedOnce.count(node) != 0; }

  // 0 logged on, 1 wrong password or no connection, 2 another error, 3
  // cancelled.
  int EnsureLogon(CHostNode* host);
  int LogonDialog(CHostNode* host);
  static bool IsRemoteComputer(const CLocationNode* node);

  // ICheckTreeObserver: a mark changed; the view redraws it.
  void OnCheckStateChanged(CLocationNode* node, int state) override;

 private:
  void Rebuild();
  void DeleteChildren(CLocationNode* node);
  void ToggleFileItem(CLocationNode* node, bool propagate);
  void MirrorToProfile(CLocationNode* node);
  void ApplyLoadedSelection();
  void Forget(CLocationNode* subtreeRoot);

  CTarvik32Doc& m_doc;
  std::function<std::unique_ptr<CLocationTree>()> m_makeTree;
  std::unique_ptr<CLocationTree> m_tree;
  std::unique_ptr<CAgentMachineList> m_machines;
  std::function<bool()> m_changingLoadedJob;
  ILiveTreeView* m_view = nullptr;
  CLiveFileList* m_list = nullptr;
  IProfileMirror* m_profile = nullptr;
  std::set<CLocationNode*> m_expandedOnce;
  std::set<CHostNode*> m_loggedOn;
  CLocationNode* m_selected = nullptr;
  CLocationNode* m_context = nullptr;
  bool m_rebuilding = false;
  bool m_searchInBackground = false;
  bool m_searching = false;
  bool m_rightClick = false;
  bool m_selectedDuringRightClick = false;
};

class CLiveFileList {
 public:
  explicit CLiveFileList(CLiveFolderTree& tree) : m_tree(tree) {}
  CLiveFolderTree& Tree() const { return m_tree; }
  void SetView(ILiveListView* view) { m_view = view; }
  void SetProfileMirror(IProfileMirror* mirror) { m_profile = mirror; }
  // Command 32786 and message 1225 go to the page.
  void SetRefreshHandler(std::function<void()> handler) { m_refresh = std::move(handler); }

  // Message 1026: the list shows `node`'s children.
  void ShowChildren(CLocationNode* node);
  void EmptyList();
  void RedrawRows() {
    if (m_view) m_view->RefreshRows();
  }
  CLocationNode* Shown() const { return m_shown; }
  size_t RowCount() const { return m_rows; }
  CLocationNode* RowNode(size_t row) const;

  // The row's texts: name, size (files), type, date; network places,
  // computers and drives show their name only.
  CString CellText(size_t row, int column) const;
  int RowStateImage(size_t row) const { return StateImageOf(RowNode(row)) + 1; }
  // Hidden and system entries (and dot-files) are shown cut.
  bool RowIsCut(size_t row) const;
  // The freedesktop icon name of the row.
  std::string RowIcon(size_t row) const;

  void OnStateImageClick(size_t row);
  // The keys apply the rows' marks again; they toggle nothing.
  void OnKeyDown(const std::vector<size_t>& selectedRows);
  void OnDoubleClick(size_t row, bool onStateImage);
  void OnColumnClick(int column);
  int SortState() const { return m_sortState; }
  void SetRowsByPath(const CString& path, int state);
  void OnRefreshCommand() {
    if (m_refresh) m_refresh();
  }
  // Commands 32712 and 32713: enabled, and they change nothing here.
  static bool IsCheckCommandEnabled() { return true; }
  // The menu a right click, the Menu key or Shift+F10 opens: check and
  // uncheck (enabled, doing nothing), then refresh.
  static std::vector<vaultdesk::BrowseMenuItem> ContextMenu();
  // A command of that menu.
  void OnMenuCommand(UINT command);

 private:
  CLiveFolderTree& m_tree;
  ILiveListView* m_view = nullptr;
  IProfileMirror* m_profile = nullptr;
  std::function<void()> m_refresh;
  CLocationNode* m_shown = nullptr;
  // The rows after the shown node's children: the agent machines among
  // this computer's network places.
  std::vector<CLocationNode*> m_computers;
  size_t m_rows = 0;
  int m_sortState = 0;
};

// The page: the tab strip, the splitter's place, the refresh and the help.
class IBackupPageSwitch {
 public:
  virtual ~IBackupPageSwitch() = default;
  // The backup page container exists (the pages are not embedded elsewhere).
  virtual bool Exists() const = 0;
  virtual void SetShowProfileSources(int on) = 0;
  virtual void ShowProfileSourcePage() = 0;
  virtual void ShowFileSourcePage() = 0;
};

struct PageRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PageRect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

class CSourcePageController {
 public:
  // `tab` is the page's own tab: 0 file sources, 1 My Profile.
  explicit CSourcePageController(int tab) : m_ownTab(tab) {}
  void SetSwitch(IBackupPageSwitch* pages) { m_pages = pages; }
  void SetTree(CLiveFolderTree* tree) { m_tree = tree; }
  void SetProfile(IProfileMirror* profile) { m_profile = profile; }
  // The tab strip's selection shows through this.
  void SetTabSelector(std::function<void(int)> select) { m_selectTab = std::move(select); }

  int OwnTab() const { return m_ownTab; }
  int SelectedTab() const { return m_tab; }
  // The tab texts: "  %s  " of messages 47 and 48.
  static CString TabText(int tab);
  // TCN_SELCHANGE: the other page shown, then this page's tab again.
  void OnTabChange(int tab);
  // Command 32786 and message 1225.
  void OnRefresh();
  // The rebuild with the loaded job (CBackupView::ReloadFromDocument).
  void RefreshPanes();
  bool CheckSourceLimit() { return m_tree ? m_tree->CheckSourceLimit() : false; }
  // The splitter's rectangle for a client rectangle: below the header (55,
  // or item 1114's bottom + 7), one pixel beyond every edge.
  static PageRect SplitterRect(const PageRect& client, int headerItemBottom = -1);
  // Context help: lParam's topic, 5 for 0.
  static int HelpTopic(long param) { return param ? static_cast<int>(param) : kSourceHelpTopic; }

 private:
  void SelectTab(int tab);

  int m_ownTab;
  int m_tab = 0;
  IBackupPageSwitch* m_pages = nullptr;
  CLiveFolderTree* m_tree = nullptr;
  IProfileMirror* m_profile = nullptr;
  std::function<void(int)> m_selectTab;
};
