/*
 * Keeps a lazily read folder tree and a list of one folder in step with each other and with the
 * live selection, matching everything by path. Expand reads a folder from disk once, and
 * FindNodeByPath expands folders on its way, so even a lookup can grow the tree. A mark changed in
 * the tree goes down through PropagateFromItem, up through UpdateAncestors and out through
 * MirrorToFolderTree; one changed in the list goes through ToggleRows, which marks the tree's
 * nodes before it tells the live side. Tree nodes are freed only by RebuildTree and the
 * destructor, so the raw pointers in the selection and history hold until then. List rows live
 * shorter: each Fill replaces them.
 */
#include "vaultdesk/locations/ProfileViews.h"

#include "jobdef/document/DeskStrings.h"
#include "platform/paths/UserFolders.h"
#include "vaultdesk/shell/DisplayFormat.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <algorithm>
#include <unordered_map>

namespace vaultdesk {

namespace {

// The root item in the navigation history.
CProfileNode g_profileRootMark;

// Removes a single backslash at most, so "C:\" becomes "C:" and compares equal to a path written
// without it.
CString DropOneTrailingBackslash(const CString& p) {
  if (!p.IsEmpty() && p[p.GetLength() - 1] == u'\\') return p.Left(p.GetLength() - 1);
  return p;
}

// Adds the separator only when the folder lacks one: "C:\" and "Users" give "C:\Users", and
// "C:\Users" and "a" give "C:\Users\a".
CString ChildPath(const CString& folder, const CString& name) {
  if (!folder.IsEmpty() && folder[folder.GetLength() - 1] == u'\\') return folder + name;
  return folder + u"\\" + name;
}

// Map key for paths, lowered so that hashed lookups ignore case as the CompareNoCase tests do.
// Both the stored and the searched path must go through it.
std::u16string LowerOf(const CString& s) {
  CString l = s;
  l.MakeLower();
  return l.str();
}

// Anything that is not checked (3) or partly checked (4) becomes unchecked (2), so a 0 or 1 from
// outside never reaches a node.
int NormalState(int state) {
  return state == kProfileChecked || state == kProfilePartly ? state : kProfileUnchecked;
}

bool NameLess(const std::unique_ptr<CProfileNode>& a, const std::unique_ptr<CProfileNode>& b) {
  return a->name.CompareNoCase(b->name) < 0;
}

}  // namespace

std::vector<CProfileNode*> CProfileNode::TreeChildren() const {
  std::vector<CProfileNode*> out;
  for (const auto& c : children)
    if (c->inTree) out.push_back(c.get());
  return out;
}

// Two empty paths are not the same path, so nodes without a path never match one another.
bool ProfileSamePath(const CString& a, const CString& b) {
  if (a.IsEmpty() || b.IsEmpty()) return false;
  return DropOneTrailingBackslash(a).CompareNoCase(DropOneTrailingBackslash(b)) == 0;
}

// Works in both directions: it also returns true when b is the ancestor of a. A caller that needs
// to know which one is above must compare lengths itself, as FindIn does.
bool ProfileIsSameOrAncestorPath(const CString& a, const CString& b) {
  if (a.IsEmpty() || b.IsEmpty()) return false;
  // The shorter one (b when equal) must match the longer one's leading components.
  const CString& shorter = a.GetLength() < b.GetLength() ? a : b;
  const CString& longer = a.GetLength() < b.GetLength() ? b : a;
  int ps = 0, pl = 0;
  for (;;) {
    CString cs = shorter.Tokenize(u"\\", ps);
    // The shorter path ran out with every component matched. Comparing whole components keeps
    // "C:\Use" from counting as an ancestor of "C:\Users".
    if (ps < 0) return true;
    CString cl = longer.Tokenize(u"\\", pl);
    if (pl < 0 || cs.CompareNoCase(cl) != 0) return false;
  }
}

// ---------------------------------------------------------------- tree

CProfileTree::CProfileTree(CShellHelper& helper, const std::vector<MyProfileItem>& items)
    : m_helper(helper), m_items(items) {}

namespace {

// Iterative, so that deep folders cannot overflow the stack.
void FreeProfileNodes(std::vector<std::unique_ptr<CProfileNode>>& nodes) {
  std::vector<std::unique_ptr<CProfileNode>> pending = std::move(nodes);
  nodes.clear();
  while (!pending.empty()) {
    std::unique_ptr<CProfileNode> n = std::move(pending.back());
    pending.pop_back();
    // The children are moved out before n is destroyed at the end of this pass, so its destructor
    // finds only empty pointers and does not descend.
    for (auto& c : n->children) pending.push_back(std::move(c));
  }
}

}  // namespace

CProfileTree::~CProfileTree() { FreeProfileNodes(m_top); }

CString CProfileTree::RootText() const {
  CString text = LoadDeskString(48);
  return text.IsEmpty() ? CString(u"My Profile") : text;
}

int CProfileTree::RootIcon() { return m_helper.GetSpecialFolderIcon(platform::kCsidlProfile); }

std::vector<CProfileNode*> CProfileTree::TopItems() const {
  std::vector<CProfileNode*> out;
  for (const auto& n : m_top) out.push_back(n.get());
  return out;
}

int CProfileTree::LiveState(const CString& path) const {
  return m_live ? NormalState(m_live->StateOfPath(path)) : kProfileUnchecked;
}

// Answers exactly one normalized mark for each path, in the same order, and all unchecked when no
// live side is set.
std::vector<int> CProfileTree::LiveStates(const std::vector<CString>& paths) const {
  std::vector<int> out = m_live ? m_live->StatesOfPaths(paths) : std::vector<int>(paths.size(), kProfileUnchecked);
  // Callers index the result by their own path positions, so an answer of the wrong length is cut
  // or filled with unchecked here.
  out.resize(paths.size(), kProfileUnchecked);
  for (int& s : out) s = NormalState(s);
  return out;
}

void CProfileTree::NotifyStates() {
  if (m_view) m_view->OnStatesChanged();
}

// The list and view are told to let go before the nodes are freed, and the selection and history
// are cleared because they hold raw pointers to those nodes. The view is reset a second time once
// the new items exist, then the root is selected and opened.
void CProfileTree::RebuildTree() {
  if (m_list) m_list->ClearList();
  if (m_view) m_view->OnTreeReset();
  m_selected = nullptr;
  FreeProfileNodes(m_top);
  m_history.clear();
  m_position = -1;
  m_sync = true;
  FillItems();
  if (m_view) {
    m_view->OnTreeReset();
    m_view->OnSelectRequested(nullptr, true);
  }
}

// An item that cannot be located gives an empty name, which FillItems skips when it matches
// records.
CString CProfileTree::GetItemDisplayName(ProfileKey key) {
  ProfileItemRecord r;
  if (!LocateProfileItem(key, m_helper, r)) return CString();
  return r.displayName;
}

// Adds a top item, or returns null when the folder does not exist. It does not look for
// duplicates, so one folder can appear under two names; Select and ClickState deal with that. The
// returned pointer stays owned by m_top.
CProfileNode* CProfileTree::AddProfileFolder(const CString& name, const CString& path, int icon) {
  if (!IsExistingFolder(path)) return nullptr;
  auto node = std::make_unique<CProfileNode>();
  node->path = path;
  node->name = name.IsEmpty() ? m_helper.GetDisplayNameOfPath(path) : name;
  // A path of two or three characters with a colon second is a drive: "C:" and "C:\" qualify,
  // "C:\U" is a folder. The length tests come first, so path[1] is read only when it exists.
  node->kind = (path.GetLength() <= 3 && path.GetLength() >= 2 && path[1] == u':') ? kProfileKindDrive
                                                                                     : kProfileKindFolder;
  node->icon = icon;
  node->inTree = true;
  node->state = LiveState(path);
  CProfileNode* raw = node.get();
  // Sorted by name under the root, as the items are inserted.
  auto at = std::upper_bound(m_top.begin(), m_top.end(), node, NameLess);
  // upper_bound puts the new item after those of equal name, so items with the same name keep
  // their order of insertion.
  m_top.insert(at, std::move(node));
  return raw;
}

bool CProfileTree::AddStandardItem(ProfileKey key) {
  ProfileItemRecord r;
  if (!LocateProfileItem(key, m_helper, r)) return false;
  CProfileNode* node = AddProfileFolder(r.displayName, r.path, r.icon);
  if (!node) return false;
  // The expander is shown without reading the disk; Expand corrects the flag from what it really
  // lists.
  node->hasSubfolders = true;
  return true;
}

// With no stored records the fixed default set is added. Otherwise each record is first matched by
// display name to a standard item, and only an unmatched one is added from its own path.
void CProfileTree::FillItems() {
  if (m_items.empty()) {
    for (ProfileKey key : {ProfileKey::Outlook, ProfileKey::MailStore, ProfileKey::AddressBook, ProfileKey::ProfileFolder,
                           ProfileKey::Desktop, ProfileKey::Fonts, ProfileKey::Favorites})
      AddStandardItem(key);
    return;
  }
  // The standard items' names, asked once.
  std::vector<std::pair<ProfileKey, CString>> standard;
  for (ProfileKey key : kProfileMatchOrder) standard.emplace_back(key, GetItemDisplayName(key));
  for (const MyProfileItem& item : m_items) {
    // The stored path must exist even for a record that would match a standard item, although
    // AddStandardItem then uses the located path instead of the stored one.
    if (item.displayName.IsEmpty() || !IsExistingFolder(item.path)) continue;
    bool matched = false;
    for (const auto& [key, name] : standard) {
      if (name.IsEmpty() || name.CompareNoCase(item.displayName) != 0) continue;
      matched = true;
      if (key != ProfileKey::NetHood) AddStandardItem(key);
      // The first match wins, so kProfileMatchOrder decides between standard items that share a
      // display name.
      break;
    }
    // The Internet settings item has no folder here; a record of its key adds nothing.
    if (!matched && item.displayName.CompareNoCase(ProfileKeyText(ProfileKey::NetHood)) == 0) matched = true;
    if (matched || item.path.IsEmpty()) continue;
    CProfileNode* node = AddProfileFolder(item.displayName, item.path, m_helper.GetFileIconIndex(item.path));
    if (node) node->hasSubfolders = HasSubfolders(item.path);
  }
}

// Reads one level, files included, in name order. Files become child nodes with inTree false: the
// view does not show them, but their marks count when UpdateAncestors works out the folder's own.
// A folder that cannot be listed is left without children.
void CProfileTree::ListSubfolders(CProfileNode* node) {
  std::vector<FolderEntry> entries;
  std::string linuxFolder;
  if (!ListFolderEntries(node->path, &entries, &linuxFolder)) return;
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name.CompareNoCase(b.name) < 0; });
  for (const FolderEntry& e : entries) {
    auto child = std::make_unique<CProfileNode>();
    child->path = ChildPath(node->path, e.name);
    child->name = e.name;
    child->kind = e.directory ? kProfileKindFolder : kProfileKindFile;
    child->size = e.size;
    child->modified = e.modified;
    child->icon = e.directory ? m_helper.FolderIconIndex(child->path) : m_helper.GetFileIconIndex(e.name);
    child->inTree = e.directory;
    child->hasSubfolders = e.directory && HasSubfoldersAt(linuxFolder + "/" + platform::ToUtf8(e.name.str()));
    // Starting value for each entry; it is final unless the folder is partly checked.
    child->state = node->state;
    child->parent = node;
    node->children.push_back(std::move(child));
  }
  // A fully marked folder gives its mark to what it holds; otherwise each
  // entry says what the job selects of it (asked for the folder at once).
  if (node->state == kProfilePartly) {
    std::vector<CString> paths;
    for (const auto& c : node->children) paths.push_back(c->path);
    const std::vector<int> states = LiveStates(paths);
    for (size_t i = 0; i < node->children.size(); ++i) node->children[i]->state = states[i];
  }
}

// Does its work once per node, and files have nothing to open. Later calls return at once, so node
// pointers and child vectors already handed out are not disturbed by a repeated Expand.
void CProfileTree::Expand(CProfileNode* node) {
  if (!node || node->expandedOnce || node->kind == kProfileKindFile) return;
  // Set before listing, so a folder that fails to list is not tried again until the tree is
  // rebuilt.
  node->expandedOnce = true;
  ListSubfolders(node);
  // Replaces the earlier guess: a folder that holds only files loses its expander.
  node->hasSubfolders = !node->TreeChildren().empty();
  PropagateFromItem(node);
  if (m_view) m_view->OnChildrenAdded(node);
  NotifyStates();
}

// Makes a node current and, when a list is attached, reveals its path on the live side and fills
// the list from it. Selecting the root (null) only clears the selection; the list keeps its rows.
void CProfileTree::Select(CProfileNode* node) {
  if (!node) {
    m_selected = nullptr;
    return;
  }
  // The same folder shown in two places is always worked on at its first.
  if (CProfileNode* first = FindNodeByPath(node->path); first && first != node) {
    if (m_view) m_view->OnSelectRequested(first, false);
    // Recurses once at most, since the lookup of the first node's path finds that node itself.
    Select(first);
    return;
  }
  if (m_sync && m_list) {
    // A partly checked node is left out because its children carry marks of their own, which a
    // single mark pushed down would overwrite.
    if ((!node->expandedOnce || node->state == kProfileUnchecked) && node->state != kProfilePartly)
      SetStateRecursive(node, node->state);
    if (m_live) m_live->RevealPath(node->path);
    m_list->ShowNode(node);
  }
  // Set last, so during RevealPath and ShowNode Selected() still returns the previous node.
  m_selected = node;
}

void CProfileTree::SelectAndShow(CProfileNode* node, bool expand) {
  if (expand) Expand(node);
  if (m_view) m_view->OnSelectRequested(node, expand);
  Select(node);
}

// Partly checked counts as marked, so a flip turns it to unchecked, never to checked.
void CProfileTree::FlipItem(CProfileNode* node) {
  SetNodeState(node, node->state == kProfileUnchecked ? kProfileChecked : kProfileUnchecked);
}

void CProfileTree::MirrorToFolderTree(CProfileNode* node) {
  if (m_live) m_live->MirrorFromProfile(node->path, node->state);
}

// Flips the node, spreads the mark and copies it to the live side before selecting, so that the
// list filled by Select already shows the new marks.
void CProfileTree::ClickState(CProfileNode* node) {
  if (!node) return;
  if (CProfileNode* first = FindNodeByPath(node->path); first && first != node) {
    // A click on a later duplicate only moves the selection to the first one; no mark changes.
    if (m_view) m_view->OnSelectRequested(first, false);
    Select(first);
    return;
  }
  FlipItem(node);
  PropagateFromItem(node);
  MirrorToFolderTree(node);
  if (m_selected != node) {
    if (m_view) m_view->OnSelectRequested(node, false);
    Select(node);
  } else if (m_list) {
    // The node was selected already, so Select is not run again and the list has to be refilled
    // here to show the new marks.
    m_list->ShowNode(node);
  }
  NotifyStates();
}

bool CProfileTree::CanCheckSelected() const { return m_selected && m_selected->state == kProfileUnchecked; }
bool CProfileTree::CanUncheckSelected() const {
  return m_selected && (m_selected->state == kProfileChecked || m_selected->state == kProfilePartly);
}

void CProfileTree::CheckSelected() {
  if (!CanCheckSelected()) return;
  FlipItem(m_selected);
  PropagateFromItem(m_selected);
  MirrorToFolderTree(m_selected);
  NotifyStates();
}

void CProfileTree::UncheckSelected() {
  if (!CanUncheckSelected()) return;
  FlipItem(m_selected);
  PropagateFromItem(m_selected);
  MirrorToFolderTree(m_selected);
  NotifyStates();
}

// Inserts after the current position and keeps the entries beyond it: with history [a, b] at
// position 0, adding c gives [a, c, b] at position 1. Null is ignored, which is why the root is
// recorded by the address of g_profileRootMark. Repeating the current entry adds nothing.
void CProfileTree::AddHistory(CProfileNode* node) {
  if (!node) return;
  if (m_position >= 0 && m_history[static_cast<size_t>(m_position)] == node) return;
  const size_t at = m_position < 0 ? 0 : static_cast<size_t>(m_position) + 1;
  m_history.insert(m_history.begin() + static_cast<std::ptrdiff_t>(at), node);
  m_position = static_cast<int>(at);
}

bool CProfileTree::CanUp() const { return m_selected != nullptr; }
bool CProfileTree::CanBack() const { return m_position > 0; }
bool CProfileTree::CanForward() const { return m_position >= 0 && static_cast<size_t>(m_position) + 1 < m_history.size(); }

// From a top item the parent is null, which selects the root and records the root mark in its
// place.
void CProfileTree::Up(bool record) {
  if (!m_selected) return;
  CProfileNode* parent = m_selected->parent;
  if (m_view) m_view->OnSelectRequested(parent, false);
  Select(parent);
  if (record) AddHistory(parent ? parent : &g_profileRootMark);
}

void CProfileTree::Back() {
  if (!CanBack()) return;
  // CanBack guarantees a position of at least 1, so the decrement stays within the history. Moving
  // through the history adds no entry.
  CProfileNode* n = m_history[static_cast<size_t>(--m_position)];
  if (n == &g_profileRootMark) n = nullptr;
  if (m_view) m_view->OnSelectRequested(n, false);
  Select(n);
}

void CProfileTree::Forward() {
  if (!CanForward()) return;
  CProfileNode* n = m_history[static_cast<size_t>(++m_position)];
  if (n == &g_profileRootMark) n = nullptr;
  if (m_view) m_view->OnSelectRequested(n, false);
  Select(n);
}

std::vector<BrowseMenuItem> CProfileTree::ContextMenu() const {
  return {{kBrowseCheck, CanCheckSelected()}, {kBrowseUncheck, CanUncheckSelected()}, {0, false},
          {kBrowseRefresh, true},             {0, false},                              {kBrowseUp, CanUp()},
          {kBrowseBack, CanBack()},           {kBrowseForward, CanForward()}};
}

void CProfileTree::OnMenuCommand(UINT command) {
  switch (command) {
    case kBrowseCheck: CheckSelected(); break;
    case kBrowseUncheck: UncheckSelected(); break;
    case kBrowseRefresh: OnRefreshCommand(); break;
    case kBrowseUp:
      if (CanUp()) Up();
      break;
    case kBrowseBack: Back(); break;
    case kBrowseForward: Forward(); break;
    default: break;
  }
}

// The lookup may open folders to reach the path; a path no item leads to is ignored. The new mark
// also moves the selection, to the node's folder when the path is a file.
void CProfileTree::SetPathState(const CString& path, int state) {
  CProfileNode* node = FindNodeByPath(path);
  if (!node) return;
  SetNodeState(node, NormalState(state));
  UpdateAncestors(node);
  PropagateFromItem(node);
  // A file has no item of its own: its folder's is selected.
  CProfileNode* item = node;
  while (item && !item->inTree) item = item->parent;
  if (m_view) m_view->OnSelectRequested(item, false);
  Select(item);
  NotifyStates();
}

void CProfileTree::TakeLiveMarks() {
  // Every node read so far, parents before children, asked in one go.
  std::vector<CProfileNode*> nodes;
  for (const auto& top : m_top) {
    nodes.push_back(top.get());
    CollectDescendants(top.get(), nodes);
  }
  std::vector<CString> paths;
  paths.reserve(nodes.size());
  for (CProfileNode* n : nodes) paths.push_back(n->path);
  const std::vector<int> states = LiveStates(paths);
  // Each node takes the live answer as it is; nothing is recounted from children.
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i]->state = states[i];
  if (m_list && m_list->RowCount() > 0) {
    std::vector<std::pair<CString, int>> rows;
    std::vector<CString> rowPaths;
    for (size_t i = 0; i < m_list->RowCount(); ++i) rowPaths.push_back(m_list->Row(i)->path);
    const std::vector<int> rowStates = LiveStates(rowPaths);
    for (size_t i = 0; i < m_list->RowCount(); ++i) m_list->Row(i)->state = rowStates[i];
    m_list->NotifyRowsChanged();
  }
  NotifyStates();
}

// Goes into a folder only when it is an ancestor of the wanted path, expanding it first. If that
// branch lacks the path, the search backs out and tries the next candidate, so a path below two
// overlapping items is still found. The first match in tree order wins.
CProfileNode* CProfileTree::FindIn(const std::vector<std::unique_ptr<CProfileNode>>& level, const CString& path) {
  // Depth first over the candidates, in tree order, without recursion.
  struct Frame {
    const std::vector<std::unique_ptr<CProfileNode>>* level;
    size_t next;
  };
  std::vector<Frame> stack{{&level, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.level->size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before a push_back below can reallocate the stack and leave f dangling; f
    // must not be used after that push.
    CProfileNode* n = (*f.level)[f.next++].get();
    if (n->path.IsEmpty()) continue;
    if (ProfileSamePath(n->path, path)) return n;
    // The ancestor test accepts either direction, so the strict length test makes sure n is the
    // upper one. For "C:\" and "C:\Users" the lengths are 2 and 8 once the trailing backslash is
    // dropped.
    if (n->kind != kProfileKindFile && DropOneTrailingBackslash(n->path).GetLength() < DropOneTrailingBackslash(path).GetLength() &&
        ProfileIsSameOrAncestorPath(n->path, path)) {
      Expand(n);
      // The address of n->children stays good because n lives on the heap and, once expanded, is
      // not listed again.
      stack.push_back({&n->children, 0});
    }
  }
  return nullptr;
}

CProfileNode* CProfileTree::FindNodeByPath(const CString& path) {
  if (path.IsEmpty()) return nullptr;
  return FindIn(m_top, path);
}

void CProfileTree::SetNodeState(CProfileNode* node, int state) {
  // 1 is none of the three marks; passing it leaves the node's mark as it was.
  if (!node || state == 1) return;
  node->state = state;
}

// Recounts every folder above the node from its direct children and leaves the node itself alone.
// With three children, three checked give checked, none marked gives unchecked, and one checked or
// one partly checked gives partly. Each level depends on the one below, so the walk must go
// upward.
void CProfileTree::UpdateAncestors(CProfileNode* node) {
  for (CProfileNode* p = node ? node->parent : nullptr; p; p = p->parent) {
    size_t checked = 0, partly = 0;
    for (const auto& c : p->children) {
      if (c->state == kProfileChecked) ++checked;
      else if (c->state == kProfilePartly) ++partly;
    }
    if (!p->children.empty() && checked == p->children.size()) p->state = kProfileChecked;
    else if (checked == 0 && partly == 0) p->state = kProfileUnchecked;
    else p->state = kProfilePartly;
  }
}

// Collects what has been read so far and opens nothing. The node itself is left out: for children
// A (holding A1) and B the result is A, A1, B.
void CProfileTree::CollectDescendants(CProfileNode* node, std::vector<CProfileNode*>& out) {
  if (!node) return;
  // Each child followed by its own descendants.
  std::vector<CProfileNode*> stack;
  // Pushed in reverse so that the first child is popped first.
  for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    CProfileNode* n = stack.back();
    stack.pop_back();
    out.push_back(n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
  }
}

// Marks the descendants only; the node's own mark is the caller's to set.
void CProfileTree::SetStateRecursive(CProfileNode* node, int state) {
  std::vector<CProfileNode*> all;
  CollectDescendants(node, all);
  for (CProfileNode* n : all) SetNodeState(n, state);
}

// Expects the node's own mark to be set already, then brings the loaded nodes below and the
// folders above into line with it.
void CProfileTree::PropagateFromItem(CProfileNode* node) {
  if (!node) return;
  if (node->state == kProfilePartly) {
    // Partly checked says nothing of each entry: the live selection does,
    // asked one folder at a time.
    std::vector<CProfileNode*> folders{node};
    while (!folders.empty()) {
      CProfileNode* f = folders.back();
      folders.pop_back();
      if (f->children.empty()) continue;
      std::vector<CString> paths;
      for (const auto& c : f->children) paths.push_back(c->path);
      const std::vector<int> states = LiveStates(paths);
      for (size_t i = 0; i < f->children.size(); ++i) {
        // Each child's mark is replaced before its own children are visited, so every loaded level
        // ends with the live side's answer and not an inherited mark.
        f->children[i]->state = states[i];
        folders.push_back(f->children[i].get());
      }
    }
  } else {
    SetStateRecursive(node, node->state);
  }
  UpdateAncestors(node);
}

// ---------------------------------------------------------------- list

CProfileList::CProfileList(CShellHelper& helper, CProfileTree& tree) : m_helper(helper), m_tree(tree) {}
CProfileList::~CProfileList() = default;

void CProfileList::ClearList() {
  m_rows.clear();
  m_folder.Empty();
  if (m_view) m_view->OnRowsReset();
}

// Fill sets marks from the live side first, then RefreshListChecks lays the tree's marks over them
// where the tree knows the entries.
void CProfileList::ShowNode(CProfileNode* node) {
  if (!node) {
    ClearList();
    return;
  }
  Fill(node->path);
  RefreshListChecks(node);
}

// Replaces all rows, so row pointers and indexes taken earlier are no longer valid. The folder is
// remembered even when listing fails.
int CProfileList::Fill(const CString& folder) {
  m_rows.clear();
  m_folder = folder;
  std::vector<FolderEntry> entries;
  int result = 0;
  if (folder.IsEmpty() || !ListFolderEntries(folder, &entries)) result = -1;
  for (const FolderEntry& e : entries) {
    auto row = std::make_unique<CProfileNode>();
    row->path = ChildPath(folder, e.name);
    row->name = e.name;
    row->kind = e.directory ? kProfileKindFolder : kProfileKindFile;
    row->size = e.size;
    row->modified = e.modified;
    row->icon = e.directory ? m_helper.FolderIconIndex(row->path) : m_helper.GetFileIconIndex(e.name);
    if (m_types) row->typeName = m_types->Describe(e.name, e.directory);
    row->state = kProfileUnchecked;
    m_rows.push_back(std::move(row));
  }
  if (m_live && !m_rows.empty()) {
    std::vector<CString> paths;
    for (const auto& r : m_rows) paths.push_back(r->path);
    const std::vector<int> states = m_live->StatesOfPaths(paths);
    // Bounded by both lengths: rows beyond a short answer stay unchecked.
    for (size_t i = 0; i < m_rows.size() && i < states.size(); ++i) m_rows[i]->state = NormalState(states[i]);
  }
  // Every newly shown folder starts in name order, whatever column was chosen before.
  m_sort = 0;
  Sort();
  if (m_view) m_view->OnRowsReset();
  return result;
}

// Only the node's path is used, so a temporary node will do, as in DoubleClick. When the tree has
// no such path, or a partly checked folder has no loaded children, the rows keep the marks they
// have.
void CProfileList::RefreshListChecks(CProfileNode* node) {
  if (!node || m_rows.empty()) return;
  CProfileNode* t = m_tree.FindNodeByPath(node->path);
  if (!t) return;
  std::vector<CProfileNode*> all;
  CProfileTree::CollectDescendants(t, all);
  if (all.empty()) {
    // A folder never opened in the tree: a full mark holds for all it has.
    if (t->state != kProfilePartly)
      for (auto& r : m_rows) r->state = t->state;
  } else {
    std::unordered_map<std::u16string, CProfileNode*> index;
    // Keyed by path because rows and tree nodes are separate objects for the same entry; a row
    // without a tree node keeps its mark.
    for (CProfileNode* n : all) index.emplace(LowerOf(n->path), n);
    for (auto& r : m_rows)
      if (auto it = index.find(LowerOf(r->path)); it != index.end()) r->state = NormalState(it->second->state);
  }
  if (m_view) m_view->OnRowsChanged();
}

// A row changes only when the tree also has a node for the path, so the two cannot end up with
// different marks here.
void CProfileList::SetRowsByPath(const CString& path, int state) {
  bool any = false;
  for (auto& r : m_rows) {
    if (r->path.CompareNoCase(path) != 0) continue;
    CProfileNode* t = m_tree.FindNodeByPath(path);
    if (!t) continue;
    r->state = NormalState(state);
    m_tree.SetNodeState(t, r->state);
    CProfileTree::UpdateAncestors(t);
    m_tree.PropagateFromItem(t);
    any = true;
  }
  if (any && m_view) m_view->OnRowsChanged();
}

// Meant for many rows at once: paths go through hash maps, and the ancestors shared by the
// folder's entries are recounted once at the end instead of once per row.
void CProfileList::SetRowsByPaths(const std::vector<std::pair<CString, int>>& paths) {
  if (paths.empty() || m_rows.empty()) return;
  std::unordered_map<std::u16string, CProfileNode*> rows;
  for (auto& r : m_rows) rows.emplace(LowerOf(r->path), r.get());
  // The tree's entries of the shown folder, found once.
  std::unordered_map<std::u16string, CProfileNode*> nodes;
  CProfileNode* folder = m_folder.IsEmpty() ? nullptr : m_tree.FindNodeByPath(m_folder);
  if (folder) {
    // The folder must be open before its children are indexed; otherwise the map stays empty and
    // each path costs a full lookup.
    m_tree.Expand(folder);
    for (auto& c : folder->children) nodes.emplace(LowerOf(c->path), c.get());
  }
  CProfileNode* counted = nullptr;
  bool any = false;
  for (const auto& [path, state] : paths) {
    const std::u16string key = LowerOf(path);
    auto row = rows.find(key);
    if (row == rows.end()) continue;
    CProfileNode* t = nullptr;
    if (auto it = nodes.find(key); it != nodes.end()) t = it->second;
    else t = m_tree.FindNodeByPath(path);
    if (!t) continue;
    row->second->state = NormalState(state);
    m_tree.SetNodeState(t, row->second->state);
    // Partly checked asks the live side about each entry below; a full mark is simply copied down.
    if (row->second->state == kProfilePartly) m_tree.PropagateFromItem(t);
    else m_tree.SetStateRecursive(t, row->second->state);
    // The extra test on folder matters: top items have a null parent, which would equal a null
    // folder. Any one child of the folder will do for the recount, since all of them share the
    // same ancestors.
    if (t->parent == folder && folder) counted = t;
    else CProfileTree::UpdateAncestors(t);
    any = true;
  }
  if (counted) CProfileTree::UpdateAncestors(counted);
  if (any && m_view) m_view->OnRowsChanged();
}

// Flips each row, copies the mark to its tree node and everything loaded below, then tells the
// live side once. Indexes out of range are skipped, and an index given twice is flipped twice.
// Redrawing is left to the callers.
void CProfileList::ToggleRows(const std::vector<size_t>& which) {
  if (which.empty()) return;
  // The rows' folder in the tree (opened, as a look-up of a row's path
  // would open it) and its entries by path, so that each row costs one
  // look-up and the folder's marks are counted once, however many rows.
  std::unordered_map<std::u16string, CProfileNode*> index;
  CProfileNode* folder = m_folder.IsEmpty() ? nullptr : m_tree.FindNodeByPath(m_folder);
  if (folder) {
    m_tree.Expand(folder);
    for (auto& c : folder->children) index.emplace(LowerOf(c->path), c.get());
  }
  CProfileNode* counted = nullptr;
  std::vector<std::pair<CString, int>> live;
  for (size_t i : which) {
    if (i >= m_rows.size()) continue;
    CProfileNode* row = m_rows[i].get();
    // As in the tree, a partly checked row becomes unchecked.
    row->state = row->state == kProfileUnchecked ? kProfileChecked : kProfileUnchecked;
    CProfileNode* t = nullptr;
    if (folder) {
      if (auto it = index.find(LowerOf(row->path)); it != index.end()) t = it->second;
    } else {
      t = m_tree.FindNodeByPath(row->path);
    }
    if (t) {
      m_tree.SetNodeState(t, row->state);
      m_tree.SetStateRecursive(t, row->state);
      if (folder && t->parent == folder) counted = t;
      else CProfileTree::UpdateAncestors(t);
    }
    // Recorded even when the tree has no node for the row, so the live side still hears of it.
    live.emplace_back(row->path, row->state);
  }
  if (counted) CProfileTree::UpdateAncestors(counted);
  if (m_live && !live.empty()) {
    const CString& first = live.front().first;
    const int slash = first.ReverseFind(u'\\');
    // The folder is selected before the rows are sent, since they are rows of that folder's list.
    // It is cut from the first path: "C:\Users\a.txt" has its last backslash at 8, giving
    // "C:\Users". Without a backslash, ReverseFind returns -1 and the result is empty.
    m_live->SelectPath(first.Left(std::max(0, slash)));
    m_live->SetListRowsByPaths(live);
  }
}

void CProfileList::ClickRow(size_t row) {
  if (row >= m_rows.size()) return;
  ToggleRows({row});
  if (m_view) m_view->OnRowsChanged();
}

void CProfileList::SpaceOnRows(const std::vector<size_t>& rows) {
  ToggleRows(rows);
  if (m_view) m_view->OnRowsChanged();
}

// Check all is offered as long as one row is unchecked, and uncheck all as long as one is not, so
// a mixed list offers both and an empty one neither.
bool CProfileList::CanCheckAll() const {
  return std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->state == kProfileUnchecked; });
}
bool CProfileList::CanUncheckAll() const {
  return std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->state != kProfileUnchecked; });
}

// Passes only the unchecked rows, because ToggleRows would clear any others. Partly checked rows
// therefore stay partly checked.
void CProfileList::CheckAll() {
  std::vector<size_t> rows;
  for (size_t i = 0; i < m_rows.size(); ++i)
    if (m_rows[i]->state == kProfileUnchecked) rows.push_back(i);
  ToggleRows(rows);
  if (m_view) m_view->OnRowsChanged();
}

// Takes checked and partly checked rows alike; the toggle turns both to unchecked.
void CProfileList::UncheckAll() {
  std::vector<size_t> rows;
  for (size_t i = 0; i < m_rows.size(); ++i)
    if (m_rows[i]->state != kProfileUnchecked) rows.push_back(i);
  ToggleRows(rows);
  if (m_view) m_view->OnRowsChanged();
}

std::vector<BrowseMenuItem> CProfileList::ContextMenu() const {
  return {{kBrowseCheck, CanCheckAll()}, {kBrowseUncheck, CanUncheckAll()}, {0, false},
          {kBrowseRefresh, true},        {0, false},                        {kBrowseUp, m_tree.CanUp()},
          {kBrowseBack, m_tree.CanBack()}, {kBrowseForward, m_tree.CanForward()}};
}

void CProfileList::OnMenuCommand(UINT command) {
  switch (command) {
    case kBrowseCheck:
      if (CanCheckAll()) CheckAll();
      break;
    case kBrowseUncheck:
      if (CanUncheckAll()) UncheckAll();
      break;
    case kBrowseRefresh: m_tree.OnRefreshCommand(); break;
    // The list's up moves the tree without a history entry.
    case kBrowseUp:
      if (m_tree.CanUp()) m_tree.Up(false);
      break;
    case kBrowseBack: m_tree.Back(); break;
    case kBrowseForward: m_tree.Forward(); break;
    default: break;
  }
}

// Shows the folder even when the tree has no node for it; when the tree holds it as a folder,
// SelectAndShow then opens it there and fills the list again.
void CProfileList::DoubleClick(size_t i) {
  if (i >= m_rows.size() || m_rows[i]->kind == kProfileKindFile) return;
  // Copied because Fill destroys the row that holds the path.
  const CString path = m_rows[i]->path;
  CProfileNode shown;
  shown.path = path;
  Fill(path);
  RefreshListChecks(&shown);
  if (CProfileNode* t = m_tree.FindNodeByPath(path); t && t->kind == kProfileKindFolder) m_tree.SelectAndShow(t, true);
}

// Each column owns two states, column * 2 ascending and the next odd number descending. Clicking
// column 1 repeatedly gives 2, 3, 2; moving on to column 2 gives 4.
void CProfileList::ClickColumn(int column) {
  if (column < 0 || column > 3) return;
  m_sort = m_sort == column * 2 ? column * 2 + 1 : column * 2;
  Sort();
  if (m_view) m_view->OnRowsReset();
}

// Null rows sort last in either direction, since they are handled before the reversal.
int CProfileList::CompareRows(const CProfileNode* a, const CProfileNode* b, int state) {
  if (!a || !b) return a ? -1 : (b ? 1 : 0);
  // Negates the whole comparison, folder rule included, so in odd states files come before
  // folders. State 3 is the reverse of state 2.
  if (state % 2 == 1) return -CompareRows(a, b, state - 1);
  const bool fa = a->kind != kProfileKindFile, fb = b->kind != kProfileKindFile;
  if (fa != fb) return fa ? -1 : 1;
  switch (state) {
    case 2: return a->size < b->size ? -1 : (a->size > b->size ? 1 : 0);
    case 4: return a->typeName.CompareNoCase(b->typeName);
    case 6: return a->modified < b->modified ? -1 : (a->modified > b->modified ? 1 : 0);
    default: return a->name.CompareNoCase(b->name);
  }
}

// A stable sort keeps rows with equal keys, such as files of one type, in the order they had
// before.
void CProfileList::Sort() {
  const int state = m_sort;
  std::stable_sort(m_rows.begin(), m_rows.end(),
                   [state](const auto& a, const auto& b) { return CompareRows(a.get(), b.get(), state) < 0; });
}

// A bad row or column gives empty text, as does a time that cannot be converted to local time.
CString CProfileList::ColumnText(size_t i, int column) const {
  if (i >= m_rows.size()) return CString();
  const CProfileNode* r = m_rows[i].get();
  switch (column) {
    case 0: return r->name;
    case 1: {
      if (r->kind != kProfileKindFile) return CString();
      return FormatSize(r->size);
    }
    case 2: return r->typeName;
    case 3: {
      std::tm local{};
      const std::time_t t = r->modified;
      if (!::localtime_r(&t, &local)) return CString();
      return FormatFileDateTime(local);
    }
    default: return CString();
  }
}

}  // namespace vaultdesk
