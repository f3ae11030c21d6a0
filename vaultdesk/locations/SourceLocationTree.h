// The backup source tree over this computer and the agent machines,
// without a tree control: the computers under the check model's root, each
// item listed through its computer's file-system object the first time the
// user opens it, and the marks of the check model (a click checks an item
// with everything below it, its ancestors follow).
//
// Nothing goes to a machine before the user opens it: a computer not yet
// opened answers that it may hold items without being asked, and opening
// it is what connects. Whether an opened folder's sub-folders hold folders
// themselves is asked of the agent once per item and kept.
//
// Ownership: the check model (not owned) owns the nodes; one tree belongs
// to the user-interface thread.
#pragma once

#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationTree.h"

#include <memory>
#include <set>
#include <unordered_map>

class CSourceLocationTree {
 public:
  explicit CSourceLocationTree(CCheckTreeModel& model, std::unique_ptr<CAgentAccess> agents = nullptr);

  // This computer and the machines the search found, under the model's
  // root, none connected: the count added, -1 when the agent library cannot
  // be loaded (this computer is there all the same).
  int Populate(ILocationMessages* messages);

  // Whether the item is to show an expander.
  bool HasChildren(CLocationNode* node);
  // Lists the item's children once (a computer is connected first): 0, or
  // -1 when it cannot be listed (the item then shows nothing and is not
  // asked again).
  int Open(CLocationNode* node);
  bool IsOpened(const CLocationNode* node) const { return m_opened.count(node) != 0; }

  // A click on the item's box: unchecked becomes checked, checked and
  // partly checked become unchecked. The state afterwards, or
  // CCheckTreeModel::kNoCheckBox for an item without a box (computers,
  // the network root, domains, servers), which is left alone.
  int Toggle(CLocationNode* node);

  CCheckTreeModel& Model() const { return m_model; }
  CLocationTree& Tree() { return m_tree; }

 private:
  CCheckTreeModel& m_model;
  CLocationTree m_tree;
  std::set<const CLocationNode*> m_opened;
  std::unordered_map<const CLocationNode*, bool> m_hasChildren;
};
