/*
 * Turns the check marks of a destination tree into an ordered list of targets. CollectChosen
 * merges the marks of one branch into m_checked, which persists between calls, and then rebuilds
 * m_chosen from it without duplicates. MoveUp, MoveDown and RowText work on m_chosen alone. Both
 * lists hold plain pointers into the tree owned by m_root.
 */
#include "vaultdesk/locations/DestSelection.h"

#include "platform/paths/ShownPaths.h"

#include <algorithm>

CLocationNode* CDestSelection::SetRoot(std::unique_ptr<CLocationNode> root) {
  // The lists are emptied before the assignment destroys the old tree, so neither is left with
  // pointers to freed nodes.
  m_chosen.clear();
  m_checked.clear();
  m_root = std::move(root);
  RefreshList();
  return m_root.get();
}

void CDestSelection::SetNodeState(CLocationNode* node, int state) {
  // An unchanged state stops here, so the observer hears only of real changes.
  if (!node || node->GetCheckState() == state) return;
  node->SetCheckState(state);
  if (m_observer) m_observer->OnCheckStateChanged(node, state);
}

void CDestSelection::SetStateRecursive(CLocationNode* node, int state) {
  if (!node) return;
  for (const auto& child : node->Children()) {
    SetNodeState(child.get(), state);
    SetStateRecursive(child.get(), state);
  }
}

// Ancestors with a box become partly checked without a look at their other children; those without
// one are skipped, but the walk goes on above them.
void CDestSelection::UpdateParentStates(CLocationNode* node) {
  if (!node || !node->HasCheckBox()) return;
  for (CLocationNode* p = node->GetParent(); p; p = p->GetParent())
    if (p->HasCheckBox()) SetNodeState(p, CLocationNode::kPartlyChecked);
}

// Identity ignores case and outer spaces: name "Data" with path "d:\data" gives "DATAD:\DATA".
CString CDestSelection::KeyOf(const CLocationNode* node) {
  CString name = node->Name();
  name.Trim();
  name.MakeUpper();
  CString path = node->GetPath();
  path.Trim();
  path.MakeUpper();
  return name + path;
}

// A checked child stands for its whole subtree, which is not walked. Any other child loses its
// entry and is searched deeper. Entries already present keep their position; new ones go to the
// end.
void CDestSelection::Collect(CLocationNode* node) {
  auto sameKey = [&](const CString& key) {
    return std::find_if(m_checked.begin(), m_checked.end(), [&](CLocationNode* n) { return KeyOf(n) == key; });
  };
  for (const auto& childPtr : node->Children()) {
    CLocationNode* child = childPtr.get();
    // A place at the top of the computer (the home folder) shows marks
    // held by the same folder inside its drive: that one is chosen.
    if (dynamic_cast<const CPlaceNode*>(child)) continue;
    const CString key = KeyOf(child);
    if (child->HasCheckBox() && child->GetCheckState() == CLocationNode::kChecked) {
      if (sameKey(key) == m_checked.end()) m_checked.push_back(child);
      continue;
    }
    auto it = sameKey(key);
    if (it != m_checked.end()) m_checked.erase(it);
    Collect(child);
  }
}

void CDestSelection::CollectChosen(CLocationNode* node) {
  if (!node) return;
  if (node->HasCheckBox() && node->GetCheckState() == CLocationNode::kChecked) {
    if (std::find(m_checked.begin(), m_checked.end(), node) == m_checked.end()) m_checked.push_back(node);
  } else {
    Collect(node);
  }
  // The set may still hold a node that was unchecked in a branch no walk
  // reached again (its drive was unchecked as a whole): keep only marks that
  // stand.
  m_checked.erase(std::remove_if(m_checked.begin(), m_checked.end(),
                                 [](CLocationNode* n) { return n->GetCheckState() != CLocationNode::kChecked; }),
                  m_checked.end());
  m_chosen.clear();
  // The check for the starting node compares pointers, so two nodes with equal keys can both be in
  // m_checked; the first one wins.
  for (CLocationNode* n : m_checked) {
    const CString key = KeyOf(n);
    if (std::none_of(m_chosen.begin(), m_chosen.end(), [&](CLocationNode* c) { return KeyOf(c) == key; }))
      m_chosen.push_back(n);
  }
  RefreshList();
}

// m_checked and the marks stay, so the next CollectChosen lists the still checked nodes again.
void CDestSelection::ClearChosen() {
  m_chosen.clear();
  RefreshList();
}

void CDestSelection::RefreshList() {
  if (m_listChanged) m_listChanged();
}

int CDestSelection::MoveUp(int index) {
  const int count = static_cast<int>(m_chosen.size());
  // The first row cannot move up; -1 means nothing changed and no refresh was sent.
  if (count < 2 || index <= 0 || index >= count) return -1;
  std::swap(m_chosen[static_cast<std::size_t>(index)], m_chosen[static_cast<std::size_t>(index - 1)]);
  RefreshList();
  return 0;
}

int CDestSelection::MoveDown(int index) {
  const int count = static_cast<int>(m_chosen.size());
  // With three rows, indexes 0 and 1 can move down, and 2 answers -1.
  if (count < 2 || index < 0 || index >= count - 1) return -1;
  std::swap(m_chosen[static_cast<std::size_t>(index)], m_chosen[static_cast<std::size_t>(index + 1)]);
  RefreshList();
  return 0;
}

CString CDestSelection::RowText(int row, int column) const {
  if (row < 0 || row >= static_cast<int>(m_chosen.size())) return CString();
  CString text;
  if (column == 0) {
    text.Format(u"Target %i", row + 1);
    return text;
  }
  const CString& path = m_chosen[static_cast<std::size_t>(row)]->GetPath();
  if (path.IsEmpty()) return path;
  // Only the first character is raised: "d:\data" becomes "D:\data".
  CString first = path.Left(1);
  first.MakeUpper();
  text = first + path.Mid(1);
  // Stored in the Windows form, shown as the Linux path it names.
  return platform::ShownPath(text.Left(260).str());
}
