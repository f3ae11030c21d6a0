/*
 * Drives a lazily opened tree of agent machines: the model owns the root and the check states,
 * while m_tree fetches what lies beneath a node. Nodes are keyed by pointer in m_opened and
 * m_hasChildren.
 */
#include "vaultdesk/locations/SourceLocationTree.h"

#include <algorithm>

CSourceLocationTree::CSourceLocationTree(CCheckTreeModel& model, std::unique_ptr<CAgentAccess> agents)
    : m_model(model), m_tree(std::move(agents)) {}

int CSourceLocationTree::Populate(ILocationMessages* messages) {
  return m_tree.AddAgentMachines(m_model.GetRoot(), messages);
}

// Once a node is opened, its loaded children decide, and files don't count. Before that, the
// answer is asked for once and remembered.
bool CSourceLocationTree::HasChildren(CLocationNode* node) {
  if (!node) return false;
  if (IsOpened(node))
    return std::any_of(node->Children().begin(), node->Children().end(),
                       [](const auto& c) { return c->GetKind() != CLocationNode::kKindFile; });
  // A computer is asked nothing before it is opened.
  if (node->GetKind() == CLocationNode::kKindComputer || node == m_model.GetRoot()) return true;
  if (node->GetKind() == CLocationNode::kKindFile) return false;
  auto it = m_hasChildren.find(node);
  if (it == m_hasChildren.end()) it = m_hasChildren.emplace(node, m_tree.UpdateHasChildren(node)).first;
  return it->second;
}

int CSourceLocationTree::Open(CLocationNode* node) {
  if (!node) return -1;
  if (IsOpened(node)) return 0;
  m_opened.insert(node);
  // The root needs no expansion, since Populate supplies its machines.
  if (node == m_model.GetRoot()) return 0;
  return m_tree.ExpandNode(node);
}

int CSourceLocationTree::Toggle(CLocationNode* node) {
  if (!node || node == m_model.GetRoot() || !node->HasCheckBox()) return CCheckTreeModel::kNoCheckBox;
  // Any state other than unchecked, including a partial one, goes to unchecked. The state is read
  // back afterwards because the model decides the result.
  const int next = node->GetCheckState() == CLocationNode::kUnchecked ? CLocationNode::kChecked : CLocationNode::kUnchecked;
  m_model.SetCheck(node, next);
  return node->GetCheckState();
}
