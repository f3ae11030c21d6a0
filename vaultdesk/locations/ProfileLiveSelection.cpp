/*
 * Reads and sets the marks of a live shell tree by path, finding items by a walk down from the My
 * Computer item. Queries look only at levels already listed and fall back on the mark of the
 * nearest folder reached, while setting a mark lists the levels on the way. The batch calls look
 * up the folder of the first path once and index its children by a normalised path, with a
 * separate walk for a path outside that index. Revealing and selecting are passed on to the views,
 * when there are any.
 */
#include "vaultdesk/locations/ProfileLiveSelection.h"

#include <unordered_map>

namespace vaultdesk {

namespace {

int ProfileStateOf(int liveState) {
  switch (liveState) {
    case CLocationNode::kChecked: return kProfileChecked;
    case CLocationNode::kPartlyChecked: return kProfilePartly;
    default: return kProfileUnchecked;
  }
}

bool IsStrictAncestor(const CString& ancestor, const CString& path) {
  if (ancestor.IsEmpty() || ProfileSamePath(ancestor, path)) return false;
  // Trailing "\" go first, so that "C:\" is measured as "C:" against "C:\Docs".
  CString a = ancestor, p = path;
  while (a.GetLength() > 0 && a[a.GetLength() - 1] == u'\\') a = a.Left(a.GetLength() - 1);
  return a.GetLength() < p.GetLength() && ProfileIsSameOrAncestorPath(a, p);
}

}  // namespace

// Returns the item of the path itself, or null. With `read` unset the walk stops at the first
// level not listed yet; with it set, such levels are listed. `deepest` receives the last folder
// passed above the path, also on failure, and stays null when no item below My Computer was
// entered.
CShellTreeNode* CCheckTreeLiveSide::FindItem(const CString& path, bool read, CShellTreeNode** deepest) {
  if (deepest) *deepest = nullptr;
  CShellTreeNode* desktop = m_model.GetDesktop();
  if (!desktop || path.IsEmpty()) return nullptr;
  CShellTreeNode* at = nullptr;
  if (read) {
    at = m_model.FindChild(desktop, kShellMyComputer);
  } else if (desktop->IsEnumerated()) {
    for (const auto& c : desktop->Children())
      if (static_cast<CShellTreeNode*>(c.get())->ShellKind() == kShellMyComputer) at = static_cast<CShellTreeNode*>(c.get());
  }
  // Down the path one component at a time; each level is scanned once.
  while (at) {
    CShellTreeNode* node = at->Target();
    if (!node->IsEnumerated()) {
      if (!read) break;
      m_model.Enumerate(node);
    }
    CShellTreeNode* next = nullptr;
    for (const auto& c : node->Children()) {
      auto* child = static_cast<CShellTreeNode*>(c.get());
      const CString& p = child->Target()->GetPath();
      if (ProfileSamePath(p, path)) return child;
      // The scan goes on after an ancestor is found, because a later sibling may be the path
      // itself. Files and file links are never taken as a way further down.
      if (!next && IsStrictAncestor(p, path) && child->ShellKind() != kShellFile && child->ShellKind() != kShellFileLink)
        next = child;
    }
    if (!next) break;
    at = next;
    if (deepest) *deepest = next;
  }
  return nullptr;
}

int CCheckTreeLiveSide::StateOfPath(const CString& path) {
  CShellTreeNode* deepest = nullptr;
  if (CShellTreeNode* item = FindItem(path, false, &deepest)) return ProfileStateOf(CCheckTreeModel::ShellState(item->Target()));
  // Not read yet: a full mark of the nearest folder holds for it; a partly
  // checked folder that was read does not hold the path among its marks.
  if (deepest && CCheckTreeModel::ShellState(deepest->Target()) == CLocationNode::kChecked) return kProfileChecked;
  return kProfileUnchecked;
}

namespace {

// Keys ignore case and trailing "\" beyond three characters: "C:\Docs\" and "c:\docs" both give
// "c:\docs", while "C:\" keeps its "\" and gives "c:\".
std::u16string LivePathKey(CString p) {
  while (p.GetLength() > 3 && p[p.GetLength() - 1] == u'\\') p = p.Left(p.GetLength() - 1);
  p.MakeLower();
  return p.str();
}

}  // namespace

std::vector<int> CCheckTreeLiveSide::StatesOfPaths(const std::vector<CString>& paths) {
  std::vector<int> out;
  if (paths.empty()) return out;
  const CString& first = paths.front();
  const int slash = first.ReverseFind(u'\\');
  // The first path sets the folder for the whole batch: "C:\Docs\a.txt" gives "C:\Docs". A path
  // without a folder part leaves it empty, and nothing is indexed.
  const CString folderPath = slash > 0 ? first.Left(slash) : CString();
  CShellTreeNode* deepest = nullptr;
  CShellTreeNode* folder = folderPath.IsEmpty() ? nullptr : FindItem(folderPath, false, &deepest);
  // Not read: every entry answers as the nearest read folder says.
  if (!folder || !folder->Target()->IsEnumerated()) {
    const int whole = folder ? ProfileStateOf(CCheckTreeModel::ShellState(folder->Target())) : StateOfPath(folderPath);
    for (const CString& p : paths) {
      (void)p;
      out.push_back(whole == kProfileChecked ? kProfileChecked : kProfileUnchecked);
    }
    // A partly marked folder says nothing about a single entry, so each path is asked for by
    // itself.
    if (whole == kProfilePartly)
      for (size_t i = 0; i < paths.size(); ++i) out[i] = StateOfPath(paths[i]);
    return out;
  }
  std::unordered_map<std::u16string, CShellTreeNode*> index;
  for (const auto& c : folder->Target()->Children()) {
    auto* child = static_cast<CShellTreeNode*>(c.get());
    index.emplace(LivePathKey(child->Target()->GetPath()), child);
  }
  // Answers keep the order of `paths`; one missing from the index, such as a path in another
  // folder, gets its own walk.
  for (const CString& p : paths) {
    auto it = index.find(LivePathKey(p));
    out.push_back(it != index.end() ? ProfileStateOf(CCheckTreeModel::ShellState(it->second->Target()))
                                    : StateOfPath(p));
  }
  return out;
}

void CCheckTreeLiveSide::SetMark(const CString& path, int state) {
  // A partly checked state is dropped: only a full mark or none is written to an item.
  if (state != kProfileChecked && state != kProfileUnchecked) return;
  if (CShellTreeNode* item = FindItem(path, true))
    m_model.SetItemCheck(item, state == kProfileChecked ? CLocationNode::kChecked : CLocationNode::kUnchecked);
}

void CCheckTreeLiveSide::MirrorFromProfile(const CString& path, int state) { SetMark(path, state); }
void CCheckTreeLiveSide::SetListRowsByPath(const CString& path, int state) { SetMark(path, state); }

// The writing counterpart of StatesOfPaths: it lists the first row's folder when needed instead of
// answering from what is known. Rows are applied in order, so a later row for the same path comes
// last.
void CCheckTreeLiveSide::SetListRowsByPaths(const std::vector<std::pair<CString, int>>& rows) {
  if (rows.empty()) return;
  auto key = [](const CString& p) { return LivePathKey(p); };
  const CString& first = rows.front().first;
  const int slash = first.ReverseFind(u'\\');
  CShellTreeNode* folder = slash > 0 ? FindItem(first.Left(slash), true) : nullptr;
  std::unordered_map<std::u16string, CShellTreeNode*> index;
  if (folder && m_model.Enumerate(folder))
    for (const auto& c : folder->Target()->Children()) {
      auto* child = static_cast<CShellTreeNode*>(c.get());
      index.emplace(key(child->Target()->GetPath()), child);
    }
  for (const auto& [path, state] : rows) {
    if (state != kProfileChecked && state != kProfileUnchecked) continue;
    auto it = index.find(key(path));
    CShellTreeNode* item = it != index.end() ? it->second : FindItem(path, true);
    if (item) m_model.SetItemCheck(item, state == kProfileChecked ? CLocationNode::kChecked : CLocationNode::kUnchecked);
  }
}

void CCheckTreeLiveSide::RevealPath(const CString& path) {
  if (m_views) m_views->RevealPath(path);
}

void CCheckTreeLiveSide::SelectPath(const CString& folder) {
  if (m_views) m_views->SelectPath(folder);
}

}  // namespace vaultdesk
