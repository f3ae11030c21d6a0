#include "vaultdesk/locations/CheckTreeModel.h"

#include <algorithm>

CCheckTreeModel::CCheckTreeModel() : m_root(std::make_unique<CLocationNode>()) { m_root->SetHasCheckBox(false); }

CCheckTreeModel::~CCheckTreeModel() = default;

void CCheckTreeModel::Mark(CLocationNode* node, int state) {
  if (node->GetCheckState() == state) return;
  node->SetCheckState(state);
  auto it = std::find(m_checked.begin(), m_checked.end(), node);
  if (state == CLocationNode::kChecked && it == m_checked.end()) m_checked.push_back(node);
  if (state != CLocationNode::kChecked && it != m_checked.end()) m_checked.erase(it);
  if (m_observer) m_observer->OnCheckStateChanged(node, state);
}

void CCheckTreeModel::MarkSubtree(CLocationNode* node, int state) {
  Mark(node, state);
  for (const auto& child : node->Children()) MarkSubtree(child.get(), state);
}

void CCheckTreeModel::UpdateAncestors(CLocationNode* node) {
  for (CLocationNode* parent = node->GetParent(); parent && parent != m_root.get(); parent = parent->GetParent()) {
    bool all = true, none = true, any = false;
    for (const auto& child : parent->Children()) {
      if (!child->HasCheckBox()) continue;
      any = true;
      const int s = child->GetCheckState();
      if (s != CLocationNode::kChecked) all = false;
      if (s != CLocationNode::kUnchecked) none = false;
    }
    if (!any) continue;  // items without a check box say nothing of their parent
    Mark(parent, all ? CLocationNode::kChecked : none ? CLocationNode::kUnchecked : CLocationNode::kPartlyChecked);
  }
}

void CCheckTreeModel::SetCheck(CLocationNode* node, int state) {
  if (!node || node == m_root.get()) return;
  const int whole = state == CLocationNode::kChecked ? CLocationNode::kChecked : CLocationNode::kUnchecked;
  MarkSubtree(node, whole);
  UpdateAncestors(node);
}

void CCheckTreeModel::Collect(CHostNode* computer, CLocationNode* node) const {
  for (const auto& child : node->Children()) {
    const int s = child->GetCheckState();
    if (s == CLocationNode::kChecked) {
      computer->AddSelectedRef(child.get());
    } else if (s == CLocationNode::kPartlyChecked) {
      computer->AddWalkedRef(child.get());
      Collect(computer, child.get());
    }
  }
}

void CCheckTreeModel::CollectChecked(CHostNode* computer) const {
  if (!computer) return;
  computer->ClearSelection();
  Collect(computer, computer);
}
