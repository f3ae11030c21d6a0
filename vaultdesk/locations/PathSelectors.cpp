/*
 * Walks stored path texts down a tree that lists its children on demand, and marks the item at a
 * path's end. A path is cut into growing prefixes, a prefix is matched against the paths of the
 * current item's children, and a matched item is opened before the next prefix is looked up below
 * it. Subclasses vary how a path is prepared, how children are matched and how the end is marked.
 * A run over the stored paths empties the shared missing list first, fills it as walks fail and
 * reports it last.
 */
#include "vaultdesk/locations/PathSelectors.h"

#include "platform/paths/ShownPaths.h"
#include "vaultdesk/locations/DestTreeModel.h"

namespace {

CString Slashed(const CString& path) {
  CString p = path;
  p.Replace(u'/', u'\\');
  return p;
}

CString WithoutLeadingBackslashes(const CString& path) {
  CString p = path;
  p.TrimLeft(u'\\');
  return p;
}

// The form paths are compared in: "\" for "/", no leading "\", "\" for an
// empty result.
CString Comparable(const CString& path) {
  CString p = WithoutLeadingBackslashes(Slashed(path));
  return p.IsEmpty() ? CString(u"\\") : p;
}

// The next "\"-separated token of `path` from `pos`: the prefix up to its
// end, and `pos` after it; false when no token is left.
bool NextPrefix(const CString& path, int& pos, CString& prefix) {
  // For "\\SRV\Data\x" successive calls give "\\SRV", "\\SRV\Data" and "\\SRV\Data\x": leading
  // separators stay in the prefix, and a trailing one yields no further token.
  const int n = path.GetLength();
  while (pos < n && path[pos] == u'\\') ++pos;
  if (pos >= n) return false;
  while (pos < n && path[pos] != u'\\') ++pos;
  prefix = path.Left(pos);
  return true;
}

// The last "\"-separated name of a path.
std::u16string_view LastPathName(const CString& path) {
  std::u16string_view s = path.str();
  while (!s.empty() && s.back() == u'\\') s.remove_suffix(1);
  const size_t slash = s.rfind(u'\\');
  return slash == std::u16string_view::npos ? s : s.substr(slash + 1);
}

}  // namespace

CPathSelector::CPathSelector(IPathSelectorTree& tree, CLocationNode* root) : m_tree(tree), m_root(root) {}

std::vector<CLocationNode*> CPathSelector::FindChildren(const CString& target, CLocationNode* parent) {
  std::vector<CLocationNode*> out;
  if (!parent) return out;
  const CString wanted = WithoutLeadingBackslashes(target);
  const std::u16string_view name = LastPathName(wanted);
  bool exact = false;
  for (const auto& child : parent->Children()) {
    // An empty child path turns into "\", which no target stripped of its leading "\" can equal,
    // so such an item is never found by path.
    const CString path = Comparable(child->GetPath());
    if (!platform::EqualsNoCase(path.str(), wanted.str())) continue;
    // The folder above was found already: the name decides. An exact
    // name is the one item; "X.h" and "x.h" are two files.
    const bool same = LastPathName(path) == name;
    // The first exact name throws out the looser matches gathered so far and ends the scan. For
    // "Docs\x.h" with children "Docs\X.h" and "Docs\x.h", the first is collected, then dropped for
    // the second; with "Docs\X.h" and "Docs\x.H" both stay.
    if (same && !exact) out.clear();
    if (same || !exact) out.push_back(child.get());
    exact = exact || same;
    if (exact) break;
  }
  return out;
}

bool CPathSelector::FindChild(const CString& target, CLocationNode* parent, CLocationNode*& out) {
  const std::vector<CLocationNode*> found = FindChildren(target, parent);
  out = found.empty() ? nullptr : found.front();
  return out != nullptr;
}

void CPathSelector::ExpandAndSelect(CLocationNode* node) {
  m_tree.ExpandNode(node);
  m_tree.SelectNode(node);
}

// The path whose end a prefix has to reach: a stored folder's trailing "\"
// names the same folder.
CString WholePath(const CString& path) {
  CString p = WithoutLeadingBackslashes(path);
  p.TrimRight(u'\\');
  return p;
}

// Walks depth first with a stack of its own. The start item is not opened here, so its children
// must be listed before the call; the items at the end are marked but not opened. True when at
// least one branch reached the end, false for a path without a name in it, such as "\".
bool CPathSelector::SelectPath(const CString& path, CLocationNode* node, int start) {
  const CString whole = WholePath(path);
  // Items still to walk from (opened first, but for the start), with the
  // position of the next name: a name no item spells exactly leads on
  // through every item of it in any case.
  struct Step {
    CLocationNode* node;
    int pos;
    bool open;
  };
  std::vector<Step> todo{{node, start, false}};
  bool found = false;
  while (!todo.empty()) {
    Step at = todo.back();
    todo.pop_back();
    // Opened only when its turn comes, which lists its children just before the lookup below needs
    // them.
    if (at.open) ExpandAndSelect(at.node);
    CString prefix;
    if (!NextPrefix(path, at.pos, prefix)) continue;
    std::vector<CLocationNode*> children;
    if (SelectsEveryMatch()) {
      children = FindChildren(prefix, at.node);
    } else {
      CLocationNode* child = nullptr;
      if (FindChild(prefix, at.node, child)) children.push_back(child);
    }
    const bool end = platform::EqualsNoCase(WithoutLeadingBackslashes(prefix).str(), whole.str());
    if (end) {
      for (CLocationNode* child : children) MarkFound(child);
      found = found || !children.empty();
      continue;
    }
    // Onto the stack in reverse: walked in the tree's order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back({*it, at.pos, true});
  }
  return found;
}

CString CPathSelector::Prepare(const CString& path) const { return Slashed(path); }

void CPathSelector::ReportMissing() {
  if (m_missing.empty()) return;
  CString text = LocationText(493);
  for (const CString& path : m_missing) text += CString(u"\n") + platform::ShownPath(path.str());
  m_tree.ShowMessage(text);
}

void CPathSelector::SelectStoredPaths() {
  m_missing.clear();
  for (const CString& stored : m_paths) {
    // The path is reported as it was stored, not in its prepared form.
    if (!SelectPath(Prepare(stored), m_root, 0)) Missing(stored);
  }
  ReportMissing();
}

CCdrPathSelector::CCdrPathSelector(IPathSelectorTree& tree, CDestTreeModel& model)
    : CMarkingPathSelector(tree, model.GetSelection().GetRoot(),
                           [&model](CLocationNode* node) { model.ToggleItem(node); }) {}

CNetworkPathSelector::CNetworkPathSelector(IPathSelectorTree& tree, CDestTreeModel& model)
    : CPathSelector(tree, model.GetSelection().GetRoot()), m_model(model) {}

CString CNetworkPathSelector::Prepare(const CString& path) const { return WithoutLeadingBackslashes(Slashed(path)); }

bool CNetworkPathSelector::FindChild(const CString& target, CLocationNode* parent, CLocationNode*& out) {
  out = nullptr;
  if (!parent) return false;
  // The item of the exact spelling, else the first in any case.
  for (const auto& child : parent->Children()) {
    if (!platform::EqualsNoCase(child->GetPath().str(), target.str())) continue;
    if (!out) out = child.get();
    if (LastPathName(child->GetPath()) == LastPathName(target)) {
      out = child.get();
      break;
    }
  }
  return out != nullptr;
}

bool CNetworkPathSelector::SelectPath(const CString& path, CLocationNode* node, int start) {
  int pos = start;
  for (;;) {
    CString prefix;
    // Each call moves `pos` on, even past a component that was not found, so the walk ends. For
    // "SRV\Data\x" with no child "SRV", the next lookup asks the same children for "SRV\Data". The
    // result is false when the last component has no match.
    if (!NextPrefix(path, pos, prefix)) return false;
    CLocationNode* child = nullptr;
    // A component not found is stepped over: the walk goes on from the same
    // item with the next one.
    if (!FindChild(prefix, node, child)) continue;
    if (platform::EqualsNoCase(WithoutLeadingBackslashes(prefix).str(), WholePath(path).str())) {
      MarkFound(child);
      return true;
    }
    ExpandAndSelect(child);
    node = child;
  }
}

void CNetworkPathSelector::MarkFound(CLocationNode* node) { m_model.ToggleItem(node); }

CString CFtpPathSelector::Prepare(const CString& path) const { return WithoutLeadingBackslashes(Slashed(path)); }

void CFtpPathSelector::SelectSite(const CString& site) {
  m_missing.clear();
  CLocationNode* found = nullptr;
  if (m_root) {
    for (const auto& child : m_root->Children())
      if (child->Name() == site) {
        found = child.get();
        break;
      }
  }
  // Without the site, each stored folder counts as missing, the empty path included.
  for (const CString& stored : m_paths) {
    const CString path = Prepare(stored);
    if (path.IsEmpty()) {
      if (found) MarkFound(found);
      else Missing(stored);
      continue;
    }
    if (!found) {
      Missing(stored);
      continue;
    }
    // SelectPath does not open its start item, so the site is listed here first.
    m_tree.ExpandNode(found);
    if (!SelectPath(path, found, 0)) Missing(stored);
  }
  ReportMissing();
}

CHostNode* CSelectionPathSelector::FindComputer(const CString& hostName) const {
  if (!m_root) return nullptr;
  for (const auto& child : m_root->Children()) {
    auto* host = dynamic_cast<CHostNode*>(child.get());
    if (host && platform::EqualsNoCase(host->GetHostName().str(), hostName.str())) return host;
  }
  return nullptr;
}

bool CSelectionPathSelector::SelectComputerPath(const CString& path, CHostNode* computer) {
  return SelectPath(path, computer, 0);
}

// The stored computers are held by plain pointers, so they must still exist when this runs. A
// stored computer without a counterpart in the tree turns all its selected paths into missing
// ones, and a null entry is skipped.
void CSelectionPathSelector::SelectStoredSelections() {
  m_missing.clear();
  for (const CHostNode* stored : m_computers) {
    if (!stored) continue;
    CHostNode* computer = FindComputer(stored->GetHostName());
    if (computer) m_tree.ExpandNode(computer);
    for (const CLocationNode* node : stored->GetSelected()) {
      const CString path = Prepare(node->GetPath());
      if (!computer || !SelectComputerPath(path, computer)) Missing(node->GetPath());
    }
  }
  ReportMissing();
}

bool CSourcePathSelector::SelectComputerPath(const CString& path, CHostNode* computer) {
  if (path.GetLength() >= 2 && path[0] == u'\\' && path[1] == u'\\') return SelectUncPath(path, computer);
  return SelectPath(path, computer, 0);
}

// Finds the server's domain first, as a UNC path does not name it. The domains are listed in turn;
// one without the server is collapsed again, and the first one that holds it decides the result,
// with no later domain tried.
bool CSourcePathSelector::SelectUncPath(const CString& path, CHostNode* computer) {
  if (!computer) return false;
  CLocationNode* network = nullptr;
  for (const auto& child : computer->Children())
    if (child->GetPath().IsEmpty()) {
      network = child.get();
      break;
    }
  if (!network) return false;
  m_tree.ExpandNode(network);
  int pos = 0;
  CString prefix;
  // Only the first prefix is needed here: "\\SRV" for "\\SRV\Data", with the leading "\\" kept for
  // the comparison with the server paths.
  if (!NextPrefix(path, pos, prefix)) return false;
  for (const auto& domainPtr : network->Children()) {
    CLocationNode* domain = domainPtr.get();
    m_tree.ExpandNode(domain);
    bool holds = false;
    for (const auto& server : domain->Children())
      if (platform::EqualsNoCase(server->GetPath().str(), prefix.str())) holds = true;
    // The walk starts again at 0, so that the server is matched and opened as the first step below
    // the domain.
    if (holds) return SelectPath(path, domain, 0);
    m_tree.CollapseNode(domain);
  }
  return false;
}

CString CRestoreSourcePathSelector::Prepare(const CString& path) const {
  CString p = Slashed(path);
  // A stored "C:/" is "C:\" by now and leaves as "C:".
  p.TrimRight(u'\\');
  return p;
}
