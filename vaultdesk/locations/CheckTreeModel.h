// The check-state model of a selection tree, without a tree control: the
// owned root item, the current item, the list of checked items and the
// single-root marker. The view that draws the tree registers itself as the
// observer and hears of every change of a check mark; the model works the
// same with no observer at all (the job document's own selection root).
//
// The same model is the tri-state selection over the shell namespace
// (AttachShell): a Desktop item below the root, filled lazily (a folder's
// children are asked the first time they are needed: expanded, shown in
// the list, or walked by applying or collecting paths), with links for the
// Desktop's entries that live elsewhere, one check state per item wherever
// it is shown, the list of the current folder's children, and the
// selection as Windows-form paths and back. Items without a check box
// (Desktop, My Computer, servers) answer kNoCheckBox.
//
// A parent's mark follows from its children's counts by state (kept by the
// nodes), so a change costs the depth of the tree, not the width of it.
//
// Ownership: the model owns its root item and, through it, the tree; the
// checked list and the current item point into that tree. The observer,
// the namespace and the type describer are not owned. One model belongs to
// the user-interface thread.
#pragma once

#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/locations/ShellTreeNode.h"

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class ICheckTreeObserver {
 public:
  virtual ~ICheckTreeObserver() = default;
  virtual void OnCheckStateChanged(CLocationNode* node, int state) = 0;
  // The item's children were read (its tree nodes may now be filled); the
  // root: a new Desktop is in place.
  virtual void OnChildrenAdded(CLocationNode* /*folder*/) {}
  // The list now shows `folder`'s `rows` children.
  virtual void OnCurrentFolderChanged(CLocationNode* /*folder*/, size_t /*rows*/) {}
  // Marks of list rows changed: redraw the list.
  virtual void OnRowsChanged() {}
  // Open every tree node of the item.
  virtual void OnExpandRequested(CLocationNode* /*node*/) {}
  // Select the item's tree node below the selected one and focus the tree.
  virtual void OnSelectRequested(CLocationNode* /*node*/) {}
  // The whole shell tree is about to go (a refresh); drop every node. The
  // model has no Desktop any more but the items still exist.
  virtual void OnTreeReset() {}
};

class CCheckTreeModel {
 public:
  static constexpr int kNoCheckBox = -1;

  CCheckTreeModel();
  ~CCheckTreeModel();
  CCheckTreeModel(const CCheckTreeModel&) = delete;
  CCheckTreeModel& operator=(const CCheckTreeModel&) = delete;

  // The invisible root; its children are the top items (computers, or the
  // Desktop of the shell selection).
  CLocationNode* GetRoot() const { return m_root.get(); }
  CLocationNode* GetCurrent() const { return m_current; }
  void SetCurrent(CLocationNode* node) { m_current = node; }
  bool IsSingleRoot() const { return m_singleRoot; }
  void SetSingleRoot(bool single) { m_singleRoot = single; }
  void SetObserver(ICheckTreeObserver* observer) { m_observer = observer; }

  // Sets a node's mark, gives its whole subtree the same mark and brings
  // every ancestor to checked, unchecked or partly checked. A folder shown
  // twice (a CPlaceNode at the top of its computer and the same folder
  // inside its drive) is one selection: the other showing takes the same
  // marks, as far as it is listed, and its ancestors follow.
  void SetCheck(CLocationNode* node, int state);
  // A node of either showing of such a folder was just listed: its new
  // children take the marks of the other showing's listed ones.
  void TakePlaceMarks(CLocationNode* listed);
  const std::vector<CLocationNode*>& GetCheckedList() const;

  // Drops every item under the root and forgets the checked list, the
  // current item and the last top item (a tree of computers or a set's
  // contents is filled again after it); the observer is told.
  void Reset() { ResetShell(); }
  // Drops a node's children (a folder listed again, a computer logged
  // off): the checked list forgets them first, so it never points at a
  // freed item.
  void ReleaseChildren(CLocationNode* node);

  // Rebuilds the computer's selection lists from the marks below it:
  // checked items go to the first list (their subtrees are not walked),
  // partly checked folders to the second and are walked.
  void CollectChecked(CHostNode* computer) const;

  // --- One top item's selection at a time (the contents of a backup) ---

  // (Reset above also forgets the last top item.)
  // A mark set below another top item (computer) than the last one
  // recorded first unchecks everything below that one; `node`'s top item
  // is recorded.
  void KeepSingleRoot(CLocationNode* node);
  void SetLastTopItem(CLocationNode* top) { m_lastTop = top; }
  CLocationNode* GetLastTopItem() const { return m_lastTop; }

  // --- The shell selection ---

  // Drops any shell tree and adds the Desktop of `shell`. `types` gives the
  // type texts (may be null: no type text).
  void AttachShell(vaultdesk::IShellNamespace* shell, vaultdesk::ITypeDescriber* types);
  CShellTreeNode* GetDesktop() const { return m_desktop; }

  // kNoCheckBox, kUnchecked, kChecked or kPartlyChecked.
  static int ShellState(const CLocationNode* node);
  // Reads an item's children once; false when they cannot be read (the
  // item then shows none and is not asked again).
  bool Enumerate(CShellTreeNode* item);
  // The children the tree shows (containers, folders, folder links and
  // drives), read when needed.
  std::vector<CShellTreeNode*> TreeChildren(CShellTreeNode* item);
  // The first child of the kind, read when needed.
  CShellTreeNode* FindChild(CShellTreeNode* item, DWORD kind);

  // The list's folder; a file or file link changes nothing.
  void ShowFolder(CShellTreeNode* item, bool selectInTree);
  CShellTreeNode* CurrentFolder() const;
  size_t RowCount() const;
  CShellTreeNode* Row(size_t row) const;

  // A click or the space bar on a tree node or a row: unchecked becomes
  // checked, checked and partly checked become unchecked (everything below
  // that exists too); the state afterwards.
  int Toggle(CShellTreeNode* item);
  int ToggleRow(size_t row);
  // The space bar over several selected rows (in their order): the first
  // row with a box decides, and every later selected row takes its state.
  void ToggleRows(const std::vector<size_t>& rows);
  // Applies kChecked or kUnchecked to an item and everything around it.
  void SetItemCheck(CShellTreeNode* item, int state);

  // The checked items as paths: My Computer's first, then My Network
  // Places', breadth-first; folders, drives and shares end with "\".
  std::vector<CString> CollectCheckedPaths();
  // Applies a path list as marks. Entries are trimmed (CR, tab, LF,
  // space); an entry naming a folder without its trailing "\" checks that
  // folder when no file has the name. Answers the entries it did not apply
  // (too short or too long, of no known form, an unknown server, or no item
  // of that path), as given.
  std::vector<CString> SetCheckedPaths(const std::vector<CString>& paths);
  // Rebuilds the shell tree; without `discard` the checked paths survive.
  void Refresh(bool discard);

  // The row texts: the desktop's one size and local date and time forms,
  // the type description; a link answers its target's.
  const CString& SizeText(CShellTreeNode* item);
  const CString& DateText(CShellTreeNode* item);
  const CString& TypeText(CShellTreeNode* item);

 private:
  void Mark(CLocationNode* node, int state);
  void MarkSubtree(CLocationNode* node, int state);
  void UpdateAncestors(CLocationNode* node);
  void NoteChecked(CLocationNode* node, bool checked);
  void CopyMarks(CLocationNode* from, CLocationNode* to);
  void FollowPlaces(CLocationNode* changed);

  // Shell side.
  void ResetShell();
  std::unique_ptr<CShellTreeNode> CreateItem(CShellTreeNode* parent, const vaultdesk::ShellChild& child);
  std::unique_ptr<CShellTreeNode> CreateFileSystemItem(DWORD kind, CShellTreeNode* parent,
                                                       vaultdesk::ItemIdList absolute, const CString& path,
                                                       const vaultdesk::ShellFileFacts& facts);
  std::unique_ptr<CShellTreeNode> NewFileItem(DWORD kind, CShellTreeNode* parent, vaultdesk::ItemIdList absolute,
                                              const CString& path, const vaultdesk::ShellFileFacts& facts);
  std::unique_ptr<CShellTreeNode> CreateLinkItem(DWORD kind, std::unique_ptr<CShellTreeNode> target, const CString& path);
  void SetShellState(CShellTreeNode* item, int state);
  void SetStateRecursive(CShellTreeNode* item, int state);
  void UpdateShellAncestors(CLocationNode* start, int rule);
  CShellTreeNode* FindFlaggedAncestor(CShellTreeNode* item) const;
  void ExpandTowardLink(CShellTreeNode* link);
  void CollectPass(CShellTreeNode* start, bool network, std::vector<CString>* out);
  struct Wanted;
  using PathWants = std::map<std::u16string, Wanted>;
  static void MarkPathPrefixes(size_t start, const CString& lower, const CString& exact, const CString& original,
                               PathWants* map);
  void ApplyPathMap(CShellTreeNode* start, PathWants* map, bool network);
  void ExpandEnumerated();
  void MakeTexts(CShellTreeNode* item);
  void RemoveFromContaining(CShellTreeNode* link);

  std::unique_ptr<CLocationNode> m_root;
  CLocationNode* m_current = nullptr;
  mutable std::vector<CLocationNode*> m_checked;
  mutable std::unordered_map<CLocationNode*, size_t> m_checkedIndex;
  mutable size_t m_checkedHoles = 0;
  ICheckTreeObserver* m_observer = nullptr;
  bool m_singleRoot = false;
  CLocationNode* m_lastTop = nullptr;

  vaultdesk::IShellNamespace* m_shell = nullptr;
  vaultdesk::ITypeDescriber* m_types = nullptr;
  CShellTreeNode* m_desktop = nullptr;
  // Links whose real item is not made yet, by exact path (root lowered).
  std::vector<std::pair<std::u16string, CShellTreeNode*>> m_pending;
  // Folder -> links whose paths lie inside it; link -> that folder.
  std::multimap<CShellTreeNode*, CShellTreeNode*> m_linksInside;
  std::map<CShellTreeNode*, CShellTreeNode*> m_containing;
};
