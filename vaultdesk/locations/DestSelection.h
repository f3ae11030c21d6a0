// Where a backup goes: the chosen destinations of a destination tree, in the
// order the user gave them ("Target 1", "Target 2", ...), at most one per
// drive. The selection owns the tree's root item; the chosen list points
// into that tree. The list view shows RowText and moves rows with MoveUp
// and MoveDown; the tree view hears of every changed mark through the
// observer. One selection belongs to the user-interface thread.
#pragma once

#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationNode.h"

#include <functional>
#include <memory>
#include <vector>

class CDestSelection {
 public:
  CDestSelection() = default;
  CDestSelection(const CDestSelection&) = delete;
  CDestSelection& operator=(const CDestSelection&) = delete;

  // Replaces the root (and with it the whole tree and the chosen list).
  CLocationNode* SetRoot(std::unique_ptr<CLocationNode> root);
  CLocationNode* GetRoot() const { return m_root.get(); }
  void SetObserver(ICheckTreeObserver* observer) { m_observer = observer; }
  // Called after the chosen list changed (its count or order).
  void SetListChanged(std::function<void()> changed) { m_listChanged = std::move(changed); }

  // A node's mark, told to the observer.
  void SetNodeState(CLocationNode* node, int state);
  // Every node below `node` (not the node itself) gets the mark.
  void SetStateRecursive(CLocationNode* node, int state);
  // Every ancestor with a check box becomes partly checked, unless the node
  // itself has no check box.
  void UpdateParentStates(CLocationNode* node);

  // Rebuilds the chosen list from the marks below `node`: a node checked
  // anew goes to the end; one whose mark went keeps no place.
  void CollectChosen(CLocationNode* node);
  void ClearChosen();
  const std::vector<CLocationNode*>& GetChosen() const { return m_chosen; }
  // Tells the list that its count may have changed.
  void RefreshList();

  // 0, or -1 (and nothing moved) past either end.
  int MoveUp(int index);
  int MoveDown(int index);

  // The list's text: column 0 "Target <n>", column 1 the path with its first
  // letter in upper case, shown as the Linux path it names (ShownPath);
  // empty for a row outside the list.
  CString RowText(int row, int column) const;

  // Two nodes are the same destination when their keys are equal.
  static CString KeyOf(const CLocationNode* node);

 private:
  void Collect(CLocationNode* node);

  std::unique_ptr<CLocationNode> m_root;
  std::vector<CLocationNode*> m_chosen;
  std::vector<CLocationNode*> m_checked;
  ICheckTreeObserver* m_observer = nullptr;
  std::function<void()> m_listChanged;
};
