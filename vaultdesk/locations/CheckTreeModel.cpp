#include "vaultdesk/locations/CheckTreeModel.h"

#include "vaultdesk/shell/DisplayFormat.h"

#include "platform/files/FileSystem.h"
#include "vaultdesk/shell/DriveNames.h"

#include <algorithm>
#include <clocale>
#include <ctime>
#include <deque>
#include <set>
#include <unordered_map>

using namespace vaultdesk;

namespace {

constexpr int kPathLimit = 32767;

std::u16string LowerText(const CString& text) {
  CString lower = text;
  lower.MakeLower();
  return lower.str();
}

bool EndsWithBackslash(const CString& s) { return !s.IsEmpty() && s[s.GetLength() - 1] == u'\\'; }

// A path as names read from a listing compare: exactly, but for its root
// ("C:\" or "\\server\"), which names no file and is lowered.
std::u16string ExactText(const CString& path) {
  std::u16string s = path.str();
  size_t root = 3;
  if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
    const size_t slash = s.find(u'\\', 2);
    root = slash == std::u16string::npos ? s.size() : slash + 1;
  }
  for (size_t i = 0; i < root && i < s.size(); ++i) s[i] = platform::DowncaseUnit(s[i]);
  return s;
}

// The folder part of a path, with its "\" ("c:\a\" of "c:\a\b" and of
// "c:\a\b\"); empty for a root.
std::u16string ParentText(const std::u16string& path) {
  if (path.size() < 2) return {};
  const size_t slash = path.rfind(u'\\', path.size() - 2);
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

// The link's path lies inside `folder` (both as ExactText gives them): a
// prefix that ends at a component boundary, so "c:\ho" does not hold
// "c:\home\x".
bool LiesInside(const std::u16string& path, const std::u16string& folder) {
  if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return folder.back() == u'\\' || path[folder.size()] == u'\\';
}

bool IsWithin(const CLocationNode* node, const CLocationNode* ancestor) {
  for (; node; node = node->GetParent())
    if (node == ancestor) return true;
  return false;
}

bool IsDriveKind(DWORD kind) {
  return kind == CLocationNode::kKindLocalDrive || kind == CLocationNode::kKindRemovableDrive ||
         kind == CLocationNode::kKindOpticalDrive || kind == CLocationNode::kKindNetworkDrive;
}

CLocationNode* ChildNamed(const CLocationNode* parent, std::u16string_view name) {
  for (const auto& child : parent->Children())
    if (child->Name().str() == name && !dynamic_cast<const CPlaceNode*>(child.get())) return child.get();
  return nullptr;
}

// The item of the place's folder inside its drive, as far as the tree has
// listed it: the drive ("c:", any case), then each folder by its exact
// name. Null when the drive is not there or the folder not listed.
CLocationNode* SameFolderOf(const CLocationNode* computer, const CPlaceNode& place) {
  const std::u16string_view path = place.GetPath().str();
  size_t sep = path.find(u'\\');
  const std::u16string_view drive = path.substr(0, sep);
  CLocationNode* at = nullptr;
  for (const auto& child : computer->Children())
    if (IsDriveKind(child->GetKind()) && platform::EqualsNoCase(child->GetPath().str(), drive)) at = child.get();
  while (at && sep != std::u16string_view::npos) {
    const size_t next = path.find(u'\\', sep + 1);
    const std::u16string_view name = path.substr(sep + 1, next == std::u16string_view::npos ? next : next - sep - 1);
    if (!name.empty()) at = ChildNamed(at, name);
    sep = next;
  }
  return at;
}

// The pair of items that `node` has in the two showings of one place: the
// item itself and the deepest item of the other showing along the same
// names, and whether `node` lies in the place (else in its drive).
struct PlacePair {
  CLocationNode* from = nullptr;
  CLocationNode* to = nullptr;
};

PlacePair PairInside(CLocationNode* node, CLocationNode* root, CLocationNode* otherRoot) {
  std::vector<const CLocationNode*> chain;
  for (CLocationNode* at = node; at != root; at = at->GetParent()) chain.push_back(at);
  PlacePair pair{root, otherRoot};
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    CLocationNode* next = ChildNamed(pair.to, (*it)->Name().str());
    if (!next) break;
    pair.from = const_cast<CLocationNode*>(*it);
    pair.to = next;
  }
  return pair;
}

// For each place at the top of the computer that `node` lies under (the
// home folder), the pair from `node`'s showing to the other one, when
// `node` lies in either showing; with `holding`, also when `node` is a
// drive or folder that holds the place's folder (marked as a whole).
template <class Visit>
void ForEachPlacePair(const CLocationNode* root, CLocationNode* node, bool holding, Visit visit) {
  CLocationNode* computer = node;
  while (computer && computer->GetParent() != root) computer = computer->GetParent();
  if (!computer || computer == node) return;
  for (const auto& child : computer->Children()) {
    auto* place = dynamic_cast<CPlaceNode*>(child.get());
    if (!place) continue;
    CLocationNode* same = SameFolderOf(computer, *place);
    if (!same) continue;
    if (IsWithin(node, place))
      visit(PairInside(node, place, same));
    else if (IsWithin(node, same))
      visit(PairInside(node, same, place));
    else if (holding && IsWithin(same, node))
      visit(PlacePair{same, place});
  }
}

}  // namespace

// The entries of one lower-case path, by their spelling (ExactText): on
// Linux "C:\data\X.h" and "C:\data\x.h" are two files, so each spelling
// finds its own item, and only a spelling no item has takes every item of
// the path in any letter case.
struct CCheckTreeModel::Wanted {
  struct Form {
    int state = CLocationNode::kPartlyChecked;  // kChecked: the item itself; kPartlyChecked: walk it
    CString original;                           // the entry as given, for an explicit item
    bool applied = false;
  };
  std::map<std::u16string, Form> forms;
};

CCheckTreeModel::CCheckTreeModel() : m_root(std::make_unique<CLocationNode>()) { m_root->SetHasCheckBox(false); }

CCheckTreeModel::~CCheckTreeModel() = default;

// --- The checked list: an index beside the vector, holes closed when read.

void CCheckTreeModel::NoteChecked(CLocationNode* node, bool checked) {
  auto it = m_checkedIndex.find(node);
  if (checked && it == m_checkedIndex.end()) {
    m_checkedIndex.emplace(node, m_checked.size());
    m_checked.push_back(node);
  } else if (!checked && it != m_checkedIndex.end()) {
    m_checked[it->second] = nullptr;
    ++m_checkedHoles;
    m_checkedIndex.erase(it);
  }
}

const std::vector<CLocationNode*>& CCheckTreeModel::GetCheckedList() const {
  if (m_checkedHoles) {
    m_checked.erase(std::remove(m_checked.begin(), m_checked.end(), nullptr), m_checked.end());
    m_checkedHoles = 0;
    for (size_t i = 0; i < m_checked.size(); ++i) m_checkedIndex[m_checked[i]] = i;
  }
  return m_checked;
}

void CCheckTreeModel::Mark(CLocationNode* node, int state) {
  if (node->GetCheckState() == state) return;
  node->SetCheckState(state);
  NoteChecked(node, state == CLocationNode::kChecked);
  if (m_observer) m_observer->OnCheckStateChanged(node, state);
}

void CCheckTreeModel::MarkSubtree(CLocationNode* node, int state) {
  // Pre-order, as the recursion it replaces, without its depth.
  std::vector<CLocationNode*> stack{node};
  while (!stack.empty()) {
    CLocationNode* at = stack.back();
    stack.pop_back();
    Mark(at, state);
    const auto& children = at->Children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(it->get());
  }
}

void CCheckTreeModel::UpdateAncestors(CLocationNode* node) {
  for (CLocationNode* parent = node->GetParent(); parent && parent != m_root.get(); parent = parent->GetParent()) {
    const int boxed = parent->BoxedChildren();
    if (boxed == 0) continue;  // items without a check box say nothing of their parent
    const bool all = parent->CountChildren(CLocationNode::kChecked) == boxed;
    const bool none = parent->CountChildren(CLocationNode::kUnchecked) == boxed;
    Mark(parent, all ? CLocationNode::kChecked : none ? CLocationNode::kUnchecked : CLocationNode::kPartlyChecked);
  }
}

void CCheckTreeModel::SetCheck(CLocationNode* node, int state) {
  if (!node || node == m_root.get()) return;
  const int whole = state == CLocationNode::kChecked ? CLocationNode::kChecked : CLocationNode::kUnchecked;
  MarkSubtree(node, whole);
  UpdateAncestors(node);
  FollowPlaces(node);
}

void CCheckTreeModel::CopyMarks(CLocationNode* from, CLocationNode* to) {
  std::vector<std::pair<CLocationNode*, CLocationNode*>> stack{{from, to}};
  while (!stack.empty()) {
    auto [f, t] = stack.back();
    stack.pop_back();
    Mark(t, f->GetCheckState());
    if (t->Children().empty()) continue;
    if (f->Children().empty()) {
      // A whole mark holds for everything below; a partial one on an item
      // not listed here came from the other showing, which holds the rest.
      if (f->GetCheckState() != CLocationNode::kPartlyChecked)
        for (const auto& child : t->Children()) MarkSubtree(child.get(), f->GetCheckState());
      continue;
    }
    std::unordered_map<std::u16string, CLocationNode*> names;
    for (const auto& child : f->Children()) names.emplace(child->Name().str(), child.get());
    for (const auto& child : t->Children())
      if (auto found = names.find(child->Name().str()); found != names.end()) stack.emplace_back(found->second, child.get());
  }
}

void CCheckTreeModel::FollowPlaces(CLocationNode* changed) {
  ForEachPlacePair(m_root.get(), changed, true, [&](const PlacePair& pair) {
    CopyMarks(pair.from, pair.to);
    UpdateAncestors(pair.to);
  });
}

void CCheckTreeModel::TakePlaceMarks(CLocationNode* listed) {
  if (!listed || listed->Children().empty()) return;
  ForEachPlacePair(m_root.get(), listed, false, [&](const PlacePair& pair) {
    // Only the other showing's listed children say more than the mark the
    // listing gave these.
    if (pair.from != listed || pair.to->Children().empty()) return;
    CopyMarks(pair.to, pair.from);
  });
}

void CCheckTreeModel::ReleaseChildren(CLocationNode* node) {
  if (!node) return;
  std::vector<CLocationNode*> stack;
  for (const auto& child : node->Children()) stack.push_back(child.get());
  while (!stack.empty()) {
    CLocationNode* at = stack.back();
    stack.pop_back();
    NoteChecked(at, false);
    if (m_current == at) m_current = nullptr;
    for (const auto& child : at->Children()) stack.push_back(child.get());
  }
  node->RemoveChildren();
}

void CCheckTreeModel::CollectChecked(CHostNode* computer) const {
  if (!computer) return;
  computer->ClearSelection();
  // Depth first in child order, as the recursion it replaces; a folder
  // shown twice (a place at the top and inside its drive) is taken once,
  // from its drive first, so the job names each path once and as before.
  struct Frame {
    CLocationNode* node;
    size_t next;
  };
  std::vector<std::u16string> selected;
  std::set<std::u16string> walked;
  const auto coveredBy = [&](const std::u16string& path) {
    return std::any_of(selected.begin(), selected.end(),
                       [&](const std::u16string& s) { return s == path || LiesInside(path, s); });
  };
  std::vector<CLocationNode*> tops;
  for (const auto& child : computer->Children())
    if (!dynamic_cast<CPlaceNode*>(child.get())) tops.push_back(child.get());
  const size_t placesFrom = tops.size();
  for (const auto& child : computer->Children())
    if (dynamic_cast<CPlaceNode*>(child.get())) tops.push_back(child.get());
  const bool hasPlaces = placesFrom < tops.size();
  for (size_t i = 0; i < tops.size(); ++i) {
    const bool seenBefore = i >= placesFrom;
    std::vector<Frame> stack;
    CLocationNode* child = tops[i];
    for (;;) {
      const int s = child->GetCheckState();
      const std::u16string path =
          hasPlaces && s != CLocationNode::kUnchecked ? ExactText(child->GetPath()) : std::u16string();
      if (!child->HasCheckBox()) {
        // Network places without a box (the network root, domains,
        // servers) are never sources themselves, whatever mark their
        // children gave them: the shares below them are.
        stack.push_back({child, 0});
      } else if (seenBefore && s != CLocationNode::kUnchecked && coveredBy(path)) {
        // Already taken whole from its drive.
      } else if (s == CLocationNode::kChecked) {
        computer->AddSelectedRef(child);
        if (hasPlaces) selected.push_back(path);
      } else if (s == CLocationNode::kPartlyChecked) {
        if (!seenBefore || !walked.count(path)) computer->AddWalkedRef(child);
        if (hasPlaces) walked.insert(path);
        stack.push_back({child, 0});
      }
      child = nullptr;
      while (!stack.empty() && !child) {
        Frame& top = stack.back();
        if (top.next >= top.node->Children().size())
          stack.pop_back();
        else
          child = top.node->Children()[top.next++].get();
      }
      if (!child) break;
    }
  }
}

// --- One top item's selection at a time.

void CCheckTreeModel::KeepSingleRoot(CLocationNode* node) {
  if (!node || node == m_root.get()) return;
  CLocationNode* top = node;
  while (top->GetParent() && top->GetParent() != m_root.get()) top = top->GetParent();
  if (top->GetParent() != m_root.get() || top == m_lastTop) return;
  if (CLocationNode* last = m_lastTop) {
    // An unchecked item holds nothing checked below it: only marked
    // subtrees are walked.
    for (const auto& child : last->Children())
      if (child->HasCheckBox() && child->GetCheckState() != CLocationNode::kUnchecked)
        SetCheck(child.get(), CLocationNode::kUnchecked);
  }
  m_lastTop = top;
}

// --- The shell selection.

int CCheckTreeModel::ShellState(const CLocationNode* node) {
  if (!node || !node->HasCheckBox()) return kNoCheckBox;
  return node->GetCheckState();
}

void CCheckTreeModel::ResetShell() {
  // The views drop their nodes while the items still exist, and find no
  // Desktop if they ask again.
  m_current = nullptr;
  m_desktop = nullptr;
  m_lastTop = nullptr;
  if (m_observer) m_observer->OnTreeReset();
  m_pending.clear();
  m_linksInside.clear();
  m_containing.clear();
  m_checked.clear();
  m_checkedIndex.clear();
  m_checkedHoles = 0;
  m_root->RemoveChildren();
}

void CCheckTreeModel::AttachShell(IShellNamespace* shell, ITypeDescriber* types) {
  ResetShell();
  m_shell = shell;
  m_types = types;
  if (!m_shell) return;
  ItemIdList desktop = EmptyItemIdList();
  auto item = std::make_unique<CShellTreeNode>(kShellDesktop, desktop, m_shell->DisplayName(desktop), CString(),
                                               m_shell->Attributes(desktop));
  m_desktop = static_cast<CShellTreeNode*>(m_root->AddChild(std::move(item)));
  if (m_observer) m_observer->OnChildrenAdded(m_root.get());
}

bool CCheckTreeModel::Enumerate(CShellTreeNode* item) {
  if (!item || !m_shell) return false;
  CShellTreeNode* node = item->Target();
  // A file (a link to a folder among them) is never read as a folder.
  if (node->ShellKind() == kShellFile) return false;
  if (node->m_enumerated) return node->m_enumeratedOk;
  node->m_enumerated = true;
  std::vector<ShellChild> children;
  if (!m_shell->Enumerate(node->m_absolute, &children)) return false;
  node->m_enumeratedOk = true;
  for (const ShellChild& child : children)
    if (auto made = CreateItem(node, child)) node->AddChild(std::move(made));
  if (m_observer) m_observer->OnChildrenAdded(node);
  return true;
}

std::vector<CShellTreeNode*> CCheckTreeModel::TreeChildren(CShellTreeNode* item) {
  std::vector<CShellTreeNode*> out;
  if (!item) return out;
  Enumerate(item);
  for (const auto& child : item->Target()->Children()) {
    auto* c = static_cast<CShellTreeNode*>(child.get());
    const DWORD k = c->ShellKind();
    if ((k & kShellContainerBit) || k == kShellFolderLink || k == kShellFolder || k == kShellDrive) out.push_back(c);
  }
  return out;
}

CShellTreeNode* CCheckTreeModel::FindChild(CShellTreeNode* item, DWORD kind) {
  if (!item) return nullptr;
  Enumerate(item);
  for (const auto& child : item->Target()->Children()) {
    auto* c = static_cast<CShellTreeNode*>(child.get());
    if (c->ShellKind() == kind) return c;
  }
  return nullptr;
}

std::unique_ptr<CShellTreeNode> CCheckTreeModel::NewFileItem(DWORD kind, CShellTreeNode* parent, ItemIdList absolute,
                                                             const CString& path, const ShellFileFacts& facts) {
  const CString name = m_shell->DisplayName(absolute);
  const DWORD attributes = m_shell->Attributes(absolute);
  auto item = std::make_unique<CShellTreeNode>(kind, std::move(absolute), name, path, attributes);
  item->facts = facts;
  // A new item under a checked folder is checked: the folder's mark means
  // everything in it.
  if (parent && parent->GetCheckState() == CLocationNode::kChecked && parent->HasCheckBox()) {
    item->m_check = CLocationNode::kChecked;
    NoteChecked(item.get(), true);
  }
  return item;
}

std::unique_ptr<CShellTreeNode> CCheckTreeModel::CreateItem(CShellTreeNode* parent, const ShellChild& child) {
  auto absolute = PidlConcat(&parent->m_absolute, &child.id);
  if (!absolute) return nullptr;
  const DWORD kind = m_shell->Classify(*absolute);
  const CString path = m_shell->GetPath(*absolute);
  if (kind >= kShellMyComputer && kind <= kShellServer) {
    return std::make_unique<CShellTreeNode>(kind, *absolute, m_shell->DisplayName(*absolute), path,
                                            m_shell->Attributes(*absolute));
  }
  if (kind == kShellFile || kind == kShellFolder) {
    if (!parent->IsContainer()) return CreateFileSystemItem(kind, parent, std::move(*absolute), path, child.facts);
    if (parent->ShellKind() == kShellNetwork) return nullptr;
    auto target = NewFileItem(kind, nullptr, std::move(*absolute), path, child.facts);
    return CreateLinkItem(kind == kShellFile ? kShellFileLink : kShellFolderLink, std::move(target), path);
  }
  if (kind == kShellDrive) return CreateFileSystemItem(kind, parent, std::move(*absolute), path, child.facts);
  return nullptr;  // Control Panel, Recycle Bin and the unknown are never shown
}

std::unique_ptr<CShellTreeNode> CCheckTreeModel::CreateLinkItem(DWORD kind, std::unique_ptr<CShellTreeNode> target,
                                                                const CString& path) {
  // Paths read from the namespace: exact, so "X.h" and "x.h" on the
  // Desktop are two links.
  const std::u16string exact = ExactText(path);
  for (const auto& entry : m_pending)
    if (entry.first == exact) {
      NoteChecked(target.get(), false);
      return nullptr;  // the same place twice: one link
    }
  auto link = std::make_unique<CShellTreeNode>(kind, target->m_absolute, target->Name(), path, target->Attributes());
  link->m_target = target.get();
  link->m_check = target->m_check;
  target->m_links.push_back(link.get());
  link->m_ownedTarget = std::move(target);
  m_pending.emplace_back(exact, link.get());
  return link;
}

void CCheckTreeModel::RemoveFromContaining(CShellTreeNode* link) {
  auto it = m_containing.find(link);
  if (it == m_containing.end()) return;
  auto range = m_linksInside.equal_range(it->second);
  for (auto at = range.first; at != range.second; ++at)
    if (at->second == link) {
      m_linksInside.erase(at);
      break;
    }
  m_containing.erase(it);
}

std::unique_ptr<CShellTreeNode> CCheckTreeModel::CreateFileSystemItem(DWORD kind, CShellTreeNode* parent,
                                                                      ItemIdList absolute, const CString& path,
                                                                      const ShellFileFacts& facts) {
  const CString& parentPath = parent->GetPath();
  if (path.IsEmpty() || (EndsWithBackslash(path) && path.GetLength() == parentPath.GetLength() + 1) ||
      ExactText(path) == ExactText(parentPath))
    return nullptr;
  if (m_pending.empty()) return NewFileItem(kind, parent, std::move(absolute), path, facts);
  const std::u16string exact = ExactText(path);
  // The link's own path first: its target becomes the real item here.
  std::unique_ptr<CShellTreeNode> result;
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (it->first != exact) continue;
    CShellTreeNode* link = it->second;
    result = std::move(link->m_ownedTarget);
    m_pending.erase(it);
    RemoveFromContaining(link);
    break;
  }
  const bool made = !result;
  if (made) result = NewFileItem(kind, parent, std::move(absolute), path, facts);
  // Links further down this path: this item is now the deepest folder
  // made on their way.
  for (const auto& entry : m_pending) {
    if (!LiesInside(entry.first, exact)) continue;
    CShellTreeNode* link = entry.second;
    if (made && result->m_check == CLocationNode::kUnchecked && link->GetCheckState() != CLocationNode::kUnchecked) {
      result->m_check = CLocationNode::kPartlyChecked;
      NoteChecked(result.get(), false);
    }
    RemoveFromContaining(link);
    m_containing[link] = result.get();
    m_linksInside.emplace(result.get(), link);
  }
  return result;
}

void CCheckTreeModel::SetShellState(CShellTreeNode* item, int state) {
  CShellTreeNode* target = item->Target();
  if (target->GetCheckState() == state) return;
  Mark(target, state);
  for (CShellTreeNode* link : target->m_links) {
    link->SetCheckState(state);
    if (m_observer) m_observer->OnCheckStateChanged(link, state);
  }
}

void CCheckTreeModel::SetStateRecursive(CShellTreeNode* item, int state) {
  std::deque<CShellTreeNode*> queue{item->Target()};
  while (!queue.empty()) {
    CShellTreeNode* at = queue.front();
    queue.pop_front();
    if (!at->HasCheckBox() || at->GetCheckState() == state) continue;
    SetShellState(at, state);
    for (const auto& child : at->Children()) queue.push_back(static_cast<CShellTreeNode*>(child.get())->Target());
    if (at->IsFileSystem()) {
      auto range = m_linksInside.equal_range(at);
      for (auto it = range.first; it != range.second; ++it) queue.push_back(it->second->Target());
    }
  }
}

void CCheckTreeModel::UpdateShellAncestors(CLocationNode* start, int rule) {
  for (CLocationNode* at = start; at && at->HasCheckBox(); at = at->GetParent()) {
    auto* item = static_cast<CShellTreeNode*>(at);
    int result = CLocationNode::kPartlyChecked;
    if (rule != CLocationNode::kPartlyChecked) {
      const bool othersBelow = at->BoxedChildren() != at->CountChildren(rule);
      result = othersBelow ? CLocationNode::kPartlyChecked : rule;
      if (!othersBelow && item->IsFileSystem()) {
        auto range = m_linksInside.equal_range(item);
        for (auto it = range.first; it != range.second; ++it) {
          const int s = ShellState(it->second);
          if (s != rule && s != kNoCheckBox) result = CLocationNode::kPartlyChecked;
        }
      }
    }
    SetShellState(item, result);
  }
}

CShellTreeNode* CCheckTreeModel::FindFlaggedAncestor(CShellTreeNode* item) const {
  for (CShellTreeNode* at = item; at;) {
    if (at->IsLink()) return at;
    CLocationNode* parent = at->GetParent();
    if (!parent) return at->m_links.empty() ? nullptr : at->m_links.front();
    if (parent == m_root.get()) return nullptr;
    at = static_cast<CShellTreeNode*>(parent);
  }
  return nullptr;
}

void CCheckTreeModel::ExpandTowardLink(CShellTreeNode* link) {
  while (!link->Target()->GetParent()) {
    auto it = m_containing.find(link);
    if (it == m_containing.end() || it->second->GetCheckState() != CLocationNode::kChecked) return;
    CShellTreeNode* folder = it->second;
    // Reading a folder that was read already, cannot be read, or no longer
    // leads to the link moves nothing: stop instead of asking forever.
    if (folder->Target()->IsEnumerated()) return;
    Enumerate(folder);
    auto again = m_containing.find(link);
    if (!link->Target()->GetParent() && (again == m_containing.end() || again->second == folder)) return;
  }
}

void CCheckTreeModel::SetItemCheck(CShellTreeNode* item, int state) {
  if (!item || (state != CLocationNode::kChecked && state != CLocationNode::kUnchecked)) return;
  SetStateRecursive(item, state);
  CShellTreeNode* link = FindFlaggedAncestor(item);
  if (state == CLocationNode::kUnchecked && link) ExpandTowardLink(link);
  UpdateShellAncestors(item->Target()->GetParent(), state);
  if (link && !link->Target()->GetParent()) {
    auto it = m_containing.find(link);
    if (it != m_containing.end())
      UpdateShellAncestors(it->second, state == CLocationNode::kUnchecked ? state : CLocationNode::kPartlyChecked);
  }
  if (m_observer) m_observer->OnRowsChanged();
}

int CCheckTreeModel::Toggle(CShellTreeNode* item) {
  const int s = ShellState(item ? item->Target() : nullptr);
  if (s == kNoCheckBox) return s;
  SetItemCheck(item, s == CLocationNode::kUnchecked ? CLocationNode::kChecked : CLocationNode::kUnchecked);
  return ShellState(item->Target());
}

CShellTreeNode* CCheckTreeModel::CurrentFolder() const { return static_cast<CShellTreeNode*>(m_current); }

size_t CCheckTreeModel::RowCount() const {
  return m_current ? static_cast<CShellTreeNode*>(m_current)->Target()->Children().size() : 0;
}

CShellTreeNode* CCheckTreeModel::Row(size_t row) const {
  if (!m_current) return nullptr;
  const auto& children = static_cast<CShellTreeNode*>(m_current)->Target()->Children();
  return row < children.size() ? static_cast<CShellTreeNode*>(children[row].get()) : nullptr;
}

int CCheckTreeModel::ToggleRow(size_t row) {
  CShellTreeNode* item = Row(row);
  return item ? Toggle(item) : kNoCheckBox;
}

void CCheckTreeModel::ToggleRows(const std::vector<size_t>& rows) {
  size_t i = 0;
  int state = kNoCheckBox;
  for (; i < rows.size() && state == kNoCheckBox; ++i) state = ToggleRow(rows[i]);
  if (state == kNoCheckBox) return;
  for (; i < rows.size(); ++i)
    if (CShellTreeNode* item = Row(rows[i])) SetItemCheck(item, state);
}

void CCheckTreeModel::ShowFolder(CShellTreeNode* item, bool selectInTree) {
  if (!item || item->ShellKind() == kShellFile || item->ShellKind() == kShellFileLink) return;
  Enumerate(item);
  m_current = item;
  if (m_observer) m_observer->OnCurrentFolderChanged(item, RowCount());
  if (selectInTree && m_observer) m_observer->OnSelectRequested(item);
}

void CCheckTreeModel::CollectPass(CShellTreeNode* start, bool network, std::vector<CString>* out) {
  std::deque<CShellTreeNode*> queue{start};
  while (!queue.empty()) {
    CShellTreeNode* at = queue.front();
    queue.pop_front();
    Enumerate(at);
    for (const auto& c : at->Target()->Children()) {
      auto* child = static_cast<CShellTreeNode*>(c.get());
      const int s = ShellState(child);
      if (s == CLocationNode::kPartlyChecked || (network && s == kNoCheckBox)) {
        queue.push_back(child);
      } else if (s == CLocationNode::kChecked) {
        CString path = child->GetPath();
        const DWORD k = child->ShellKind();
        const bool folder = network ? (k == kShellFolder || k == kShellFolderLink) : (k & kShellFolder) == kShellFolder;
        if (folder && !EndsWithBackslash(path)) path += u'\\';
        out->push_back(path);
      }
    }
  }
}

std::vector<CString> CCheckTreeModel::CollectCheckedPaths() {
  std::vector<CString> out;
  // Without a namespace this is a location tree: there is no shell side
  // to rebuild (and rebuilding would drop the tree).
  if (!m_shell) return out;
  if (!m_desktop) AttachShell(m_shell, m_types);
  if (!m_desktop) return out;
  if (CShellTreeNode* computer = FindChild(m_desktop, kShellMyComputer)) CollectPass(computer, false, &out);
  if (CShellTreeNode* network = FindChild(m_desktop, kShellNetwork)) CollectPass(network, true, &out);
  return out;
}

void CCheckTreeModel::MarkPathPrefixes(size_t start, const CString& lower, const CString& exact,
                                       const CString& original, PathWants* map) {
  const std::u16string& s = lower.str();
  const std::u16string spelled = ExactText(exact);
  auto want = [&](size_t length, int state) {
    Wanted::Form& f = (*map)[s.substr(0, length)].forms[spelled.substr(0, length)];
    // An explicit item wins over a prefix of another entry, whatever the
    // order: "C:\a\" and "C:\a\b.txt" keep all of a checked.
    if (state == CLocationNode::kChecked) {
      f.state = state;
      f.original = original;
    }
  };
  for (size_t i = start; i < s.size(); ++i) {
    if (s[i] != u'\\') continue;
    want(i + 1, i + 1 == s.size() ? CLocationNode::kChecked : CLocationNode::kPartlyChecked);
  }
  if (s.back() != u'\\') want(s.size(), CLocationNode::kChecked);
}

void CCheckTreeModel::ApplyPathMap(CShellTreeNode* start, PathWants* map, bool network) {
  if (!start || map->empty()) return;
  // A folder to read, with the spellings of the walked entries that chose
  // it: an entry below applies only there ("c:\Dir\a" is not looked for in
  // "c:\dir\"). The start applies every entry of its children.
  struct Visit {
    CShellTreeNode* node;
    std::set<std::u16string> via;
    bool any;
  };
  // The children of one folder that a path of the map names, in child
  // order, with their names as spelled (the folder is the same for all).
  struct Hit {
    Wanted* wanted;
    std::vector<std::pair<CShellTreeNode*, std::u16string>> items;
  };
  auto isFolder = [network](DWORD k) { return k == kShellFolder || (network && k == kShellFolderLink); };
  std::deque<Visit> queue;
  queue.push_back({start, {}, true});
  while (!queue.empty()) {
    const Visit at = std::move(queue.front());
    queue.pop_front();
    Enumerate(at.node);
    const auto& children = at.node->Target()->Children();
    std::vector<Hit> hits, bare;
    std::unordered_map<const Wanted*, size_t> hitOf, bareOf;
    auto note = [](std::vector<Hit>* list, std::unordered_map<const Wanted*, size_t>* index, Wanted* w,
                   CShellTreeNode* child, std::u16string spelled) {
      auto [it, fresh] = index->emplace(w, list->size());
      if (fresh) list->push_back({w, {}});
      const size_t folder = ParentText(spelled).size();
      (*list)[it->second].items.emplace_back(child, spelled.substr(folder));
    };
    for (const auto& c : children) {
      auto* child = static_cast<CShellTreeNode*>(c.get());
      if (!network && child->IsLink()) continue;
      std::u16string key = LowerText(child->GetPath());
      const bool slashed = isFolder(child->ShellKind()) && (key.empty() || key.back() != u'\\');
      if (slashed) key += u'\\';
      auto it = map->find(key);
      if (it == map->end()) continue;
      std::u16string spelled = ExactText(child->GetPath());
      if (slashed) spelled += u'\\';
      note(&hits, &hitOf, &it->second, child, std::move(spelled));
    }
    // A folder named without its trailing "\": the entries no file of this
    // folder took.
    for (const auto& c : children) {
      auto* child = static_cast<CShellTreeNode*>(c.get());
      if ((!network && child->IsLink()) || !isFolder(child->ShellKind())) continue;
      auto it = map->find(LowerText(child->GetPath()));
      if (it == map->end() || hitOf.count(&it->second)) continue;
      note(&bare, &bareOf, &it->second, child, ExactText(child->GetPath()));
    }
    // What each named child becomes: checked, or walked for the spellings
    // that chose it.
    std::vector<CShellTreeNode*> order;
    std::unordered_map<CShellTreeNode*, std::pair<bool, std::set<std::u16string>>> chosen;
    auto resolve = [&](std::vector<Hit>& list, bool bareFolders) {
      for (Hit& hit : list)
        for (auto& [spelling, form] : hit.wanted->forms) {
          if (bareFolders && form.state != CLocationNode::kChecked) continue;
          const std::u16string folder = ParentText(spelling);
          if (!at.any && !at.via.count(folder)) continue;
          const std::u16string name = spelling.substr(folder.size());
          bool exact = false;
          for (const auto& item : hit.items) exact = exact || item.second == name;
          for (const auto& [child, spelled] : hit.items) {
            if (exact && spelled != name) continue;
            form.applied = true;
            auto [it, fresh] = chosen.try_emplace(child);
            if (fresh) order.push_back(child);
            if (form.state == CLocationNode::kChecked) it->second.first = true;
            else it->second.second.insert(spelling);
          }
        }
    };
    resolve(hits, false);
    resolve(bare, true);
    for (CShellTreeNode* child : order) {
      auto& [checked, via] = chosen[child];
      if (checked) SetItemCheck(child, CLocationNode::kChecked);
      else queue.push_back({child, std::move(via), false});
    }
  }
}

void CCheckTreeModel::ExpandEnumerated() {
  if (!m_desktop || !m_observer) return;
  std::deque<CShellTreeNode*> queue{m_desktop};
  while (!queue.empty()) {
    CShellTreeNode* at = queue.front();
    queue.pop_front();
    if (!at->IsEnumerated()) continue;
    m_observer->OnExpandRequested(at);
    for (const auto& c : at->Children()) {
      auto* child = static_cast<CShellTreeNode*>(c.get());
      if (child->Target()->IsEnumerated() && !child->Target()->Children().empty()) queue.push_back(child);
    }
  }
}

std::vector<CString> CCheckTreeModel::SetCheckedPaths(const std::vector<CString>& paths) {
  std::vector<CString> notApplied;
  if (!m_shell) return paths;
  if (!m_desktop) AttachShell(m_shell, m_types);
  if (!m_desktop) return paths;
  PathWants local;
  struct Server {
    CString name;
    PathWants wants;
  };
  struct Group {
    CString name;
    std::vector<Server> servers;
  };
  std::vector<Group> groups;
  for (const CString& entry : paths) {
    CString text = entry;
    text.Trim(u"\r\t\n ");
    if (text.GetLength() < 3 || text.GetLength() > kPathLimit) {
      notApplied.push_back(entry);
      continue;
    }
    CString lower = text;
    lower.MakeLower();
    const char16_t c0 = lower[0];
    if (c0 < 0x80 && ((c0 >= u'a' && c0 <= u'z')) && lower[1] == u':' && lower[2] == u'\\') {
      // The drive, walked or (alone) checked.
      Wanted::Form& drive = local[lower.Left(3).str()].forms[lower.Left(3).str()];
      if (lower.GetLength() == 3) {
        drive.state = CLocationNode::kChecked;
        drive.original = entry;
      }
      MarkPathPrefixes(3, lower, text, entry, &local);
    } else if (lower[0] == u'\\' && lower[1] == u'\\' && lower[2] != u'\\') {
      const int slash = lower.Find(u'\\', 2);
      CString computer, group;
      if (slash < 0 || !m_shell->LookupServer(lower.Mid(2, slash - 2), &computer, &group)) {
        notApplied.push_back(entry);
        continue;
      }
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.name.CompareNoCase(group) == 0; });
      if (g == groups.end()) g = groups.insert(groups.end(), Group{group, {}});
      auto s = std::find_if(g->servers.begin(), g->servers.end(),
                            [&](const Server& x) { return x.name.CompareNoCase(computer) == 0; });
      if (s == g->servers.end()) s = g->servers.insert(g->servers.end(), Server{computer, {}});
      MarkPathPrefixes(static_cast<size_t>(slash) + 1, lower, text, entry, &s->wants);
    } else {
      notApplied.push_back(entry);
    }
  }
  ApplyPathMap(FindChild(m_desktop, kShellMyComputer), &local, false);
  auto leftOver = [&](const PathWants& wants) {
    for (const auto& w : wants)
      for (const auto& f : w.second.forms)
        if (f.second.state == CLocationNode::kChecked && !f.second.applied) notApplied.push_back(f.second.original);
  };
  leftOver(local);
  if (!groups.empty()) {
    CShellTreeNode* network = FindChild(m_desktop, kShellNetwork);
    for (Group& g : groups)
      for (Server& s : g.servers) {
        CShellTreeNode* node = nullptr;
        if (network && Enumerate(network))
          for (const auto& c : network->Children()) {
            const CString& shown = c->Name();
            const int n = s.name.GetLength();
            if (shown.GetLength() < n || shown.Left(n).CompareNoCase(s.name) != 0) continue;
            const char16_t next = shown.GetLength() > n ? shown[n] : 0;
            if ((next >= u'a' && next <= u'z') || (next >= u'A' && next <= u'Z')) continue;
            node = static_cast<CShellTreeNode*>(c.get());
            break;
          }
        ApplyPathMap(node, &s.wants, true);
        leftOver(s.wants);
      }
  }
  ExpandEnumerated();
  return notApplied;
}

void CCheckTreeModel::Refresh(bool discard) {
  if (!m_shell) return;
  std::vector<CString> paths;
  if (!discard) paths = CollectCheckedPaths();
  AttachShell(m_shell, m_types);
  if (!discard) SetCheckedPaths(paths);
}

void CCheckTreeModel::MakeTexts(CShellTreeNode* item) {
  if (item->m_textsMade) return;
  item->m_textsMade = true;
  if (!item->IsFileSystem()) return;
  if (item->ShellKind() == kShellDrive) {
    item->m_typeText = DriveTypeText(m_shell ? m_shell->DriveType(item->GetPath()) : DRIVE_FIXED);
    return;
  }
  if (!item->facts.known && m_shell) item->facts = m_shell->Facts(item->GetPath());
  const ShellFileFacts& f = item->facts;
  if (f.known) {
    if (!f.directory) item->m_sizeText = vaultdesk::FormatSize(f.size);
    std::tm local{};
    const std::time_t t = f.modified;
    if (localtime_r(&t, &local)) {
      item->m_dateText = vaultdesk::FormatDateTime(local);
    }
  }
  if (m_types) item->m_typeText = m_types->Describe(item->Name(), f.known ? f.directory : item->ShellKind() == kShellFolder);
}

const CString& CCheckTreeModel::SizeText(CShellTreeNode* item) {
  MakeTexts(item->Target());
  return item->Target()->m_sizeText;
}

const CString& CCheckTreeModel::DateText(CShellTreeNode* item) {
  MakeTexts(item->Target());
  return item->Target()->m_dateText;
}

const CString& CCheckTreeModel::TypeText(CShellTreeNode* item) {
  MakeTexts(item->Target());
  return item->Target()->m_typeText;
}
