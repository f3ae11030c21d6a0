// The check-state model of a selection tree, without a tree control: the
// owned root item, the current item, the list of checked items and the
// single-root marker. The view that draws the tree registers itself as the
// observer and hears of every change of a check mark; the model works the
// same with no observer at all (the job document's own selection root).
//
// Ownership: the model owns its root item and, through it, the tree; the
// checked list and the current item point into that tree. The observer is
// not owned. One model belongs to the user-interface thread.
#pragma once

#include "vaultdesk/locations/LocationNode.h"

#include <memory>
#include <vector>

class ICheckTreeObserver {
 public:
  virtual ~ICheckTreeObserver() = default;
  virtual void OnCheckStateChanged(CLocationNode* node, int state) = 0;
};

class CCheckTreeModel {
 public:
  CCheckTreeModel();
  ~CCheckTreeModel();
  CCheckTreeModel(const CCheckTreeModel&) = delete;
  CCheckTreeModel& operator=(const CCheckTreeModel&) = delete;

  // The invisible root; its children are the top items (computers).
  CLocationNode* GetRoot() const { return m_root.get(); }
  CLocationNode* GetCurrent() const { return m_current; }
  void SetCurrent(CLocationNode* node) { m_current = node; }
  bool IsSingleRoot() const { return m_singleRoot; }
  void SetSingleRoot(bool single) { m_singleRoot = single; }
  void SetObserver(ICheckTreeObserver* observer) { m_observer = observer; }

  // Sets a node's mark, gives its whole subtree the same mark and brings
  // every ancestor to checked, unchecked or partly checked.
  void SetCheck(CLocationNode* node, int state);
  const std::vector<CLocationNode*>& GetCheckedList() const { return m_checked; }

  // Rebuilds the computer's selection lists from the marks below it:
  // checked items go to the first list (their subtrees are not walked),
  // partly checked folders to the second and are walked.
  void CollectChecked(CHostNode* computer) const;

 private:
  void Mark(CLocationNode* node, int state);
  void MarkSubtree(CLocationNode* node, int state);
  void UpdateAncestors(CLocationNode* node);
  void Collect(CHostNode* computer, CLocationNode* node) const;

  std::unique_ptr<CLocationNode> m_root;
  CLocationNode* m_current = nullptr;
  std::vector<CLocationNode*> m_checked;
  ICheckTreeObserver* m_observer = nullptr;
  bool m_singleRoot = false;
};
