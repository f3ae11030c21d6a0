#include "vaultdesk/locations/SourceProfileJoin.h"

#include "platform/host/HostName.h"

#include <unordered_map>

namespace vaultdesk {

namespace {

int ProfileOfLive(int live) {
  switch (live) {
    case CLocationNode::kChecked: return kProfileChecked;
    case CLocationNode::kPartlyChecked: return kProfilePartly;
    default: return kProfileUnchecked;
  }
}

// A partly checked profile item names no mark of its own: nothing to set.
bool LiveOfProfile(int profile, int* live) {
  if (profile == kProfileChecked) *live = CLocationNode::kChecked;
  else if (profile == kProfileUnchecked) *live = CLocationNode::kUnchecked;
  else return false;
  return true;
}

std::u16string JoinPathKey(CString p) {
  while (p.GetLength() > 0 && p[p.GetLength() - 1] == u'\\') p = p.Left(p.GetLength() - 1);
  p.MakeLower();
  return p.str();
}

CString ParentOf(const CString& path) {
  CString p = path;
  while (p.GetLength() > 0 && p[p.GetLength() - 1] == u'\\') p = p.Left(p.GetLength() - 1);
  const int slash = p.ReverseFind(u'\\');
  return slash > 0 ? p.Left(slash) : CString();
}

bool IsContainer(const CLocationNode* node) {
  const DWORD kind = node->GetKind();
  return kind != CLocationNode::kKindFile && kind != CLocationNode::kKindNone;
}

// Sets the flag for one carried call and clears it again.
class Carrying {
 public:
  explicit Carrying(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
  ~Carrying() { m_flag = m_was; }
  Carrying(const Carrying&) = delete;
  Carrying& operator=(const Carrying&) = delete;

 private:
  bool& m_flag;
  bool m_was;
};

// This computer's node among the live tree's top items.
CLocationNode* LocalComputer(CLiveFolderTree& tree) {
  const CString localName = platform::GetLocalComputerName();
  for (const auto& top : tree.Model().GetRoot()->Children())
    if (platform::EqualsNoCase(top->Name().str(), localName.str())) return top.get();
  return nullptr;
}

// The listed node of `path` below `at`, or null; `deepest` is the nearest
// listed container on the way. Each level is scanned once.
CLocationNode* FindListed(CLocationNode* at, const CString& path, CLocationNode** deepest) {
  *deepest = nullptr;
  while (at) {
    CLocationNode* next = nullptr;
    for (const auto& c : at->Children()) {
      // The home place at the computer's top has the marks of its folder
      // inside the drive, which is the showing listed along a path.
      if (dynamic_cast<const CPlaceNode*>(c.get())) continue;
      const CString& p = c->GetPath();
      if (ProfileSamePath(p, path)) return c.get();
      if (!next && IsContainer(c.get()) && JoinPathKey(p).size() < JoinPathKey(path).size() &&
          ProfileIsSameOrAncestorPath(p, path))
        next = c.get();
    }
    if (!next) break;
    at = next;
    *deepest = next;
  }
  return nullptr;
}

}  // namespace

// --- The live tree's calls, carried to the profile views.

class CSourceProfileJoin::Mirror : public IProfileMirror {
 public:
  explicit Mirror(CSourceProfileJoin& join) : m_join(join) {}

  bool Exists() const override { return m_join.m_profileTree && m_join.m_profileList; }
  void MirrorState(const CString& path, int state) override {
    if (!Exists() || m_join.m_carrying) return;
    Carrying carrying(m_join.m_carrying);
    m_join.m_profileTree->SetPathState(path, ProfileOfLive(state));
    // Other items on the path's line (a home item holding the folder) take
    // their marks from the live selection too.
    m_join.m_profileTree->TakeLiveMarks();
  }
  void RevealPath(const CString& path) override {
    if (!Exists() || m_join.m_carrying) return;
    Carrying carrying(m_join.m_carrying);
    CProfileNode* node = m_join.m_profileTree->FindNodeByPath(path);
    while (node && !node->inTree) node = node->parent;
    if (node && node != m_join.m_profileTree->Selected()) m_join.m_profileTree->SelectAndShow(node, true);
  }
  void SetRowsByPath(const CString& path, int state) override {
    if (!Exists() || m_join.m_carrying) return;
    Carrying carrying(m_join.m_carrying);
    m_join.m_profileList->SetRowsByPath(path, ProfileOfLive(state));
    m_join.m_profileTree->TakeLiveMarks();
  }
  void SyncChecks() override {
    if (!Exists() || m_join.m_carrying) return;
    Carrying carrying(m_join.m_carrying);
    m_join.m_profileTree->TakeLiveMarks();
  }
  void Refresh() override {
    if (!Exists() || m_join.m_carrying) return;
    Carrying carrying(m_join.m_carrying);
    m_join.m_profileTree->RebuildTree();
  }

 private:
  CSourceProfileJoin& m_join;
};

// --- The profile views' calls, carried to the live tree and list.

class CSourceProfileJoin::LiveSideOfProfile : public IProfileLiveSide {
 public:
  explicit LiveSideOfProfile(CSourceProfileJoin& join) : m_join(join) {}

  int StateOfPath(const CString& path) override { return ProfileOfLive(m_join.LiveStateOfPath(path)); }

  std::vector<int> StatesOfPaths(const std::vector<CString>& paths) override {
    // Each folder among the paths' parents is found once and its children
    // indexed by path, however the paths are ordered.
    struct Folder {
      int state = CLocationNode::kUnchecked;
      std::unordered_map<std::u16string, CLocationNode*> children;
    };
    std::vector<int> out;
    out.reserve(paths.size());
    CLocationNode* local = m_join.m_liveTree ? LocalComputer(*m_join.m_liveTree) : nullptr;
    std::unordered_map<std::u16string, Folder> folders;
    for (const CString& path : paths) {
      if (!local) {
        out.push_back(kProfileUnchecked);
        continue;
      }
      const CString parent = ParentOf(path);
      auto [at, added] = folders.try_emplace(JoinPathKey(parent));
      Folder& folder = at->second;
      if (added) {
        CLocationNode* deepest = nullptr;
        CLocationNode* node = parent.IsEmpty() ? nullptr : FindListed(local, parent, &deepest);
        if (node) {
          folder.state = node->GetCheckState();
          for (const auto& c : node->Children()) folder.children.emplace(JoinPathKey(c->GetPath()), c.get());
        } else if (deepest && deepest->GetCheckState() == CLocationNode::kChecked) {
          folder.state = CLocationNode::kChecked;
        }
      }
      auto it = folder.children.find(JoinPathKey(path));
      if (it != folder.children.end()) out.push_back(ProfileOfLive(it->second->GetCheckState()));
      else out.push_back(folder.state == CLocationNode::kChecked ? kProfileChecked : kProfileUnchecked);
    }
    return out;
  }

  void MirrorFromProfile(const CString& path, int state) override {
    int live = 0;
    if (!m_join.m_liveTree || m_join.m_carrying || !LiveOfProfile(state, &live)) return;
    Carrying carrying(m_join.m_carrying);
    m_join.m_liveTree->MirrorFromProfile(path, live);
    TakeLiveMarks();
  }
  void RevealPath(const CString& path) override {
    if (!m_join.m_liveTree || m_join.m_carrying) return;
    Carrying carrying(m_join.m_carrying);
    m_join.m_liveTree->RevealPath(path);
  }
  void SelectPath(const CString& folder) override {
    if (!m_join.m_liveTree || m_join.m_carrying) return;
    Carrying carrying(m_join.m_carrying);
    m_join.m_liveTree->SelectPath(folder);
  }
  void SetListRowsByPath(const CString& path, int state) override { SetListRowsByPaths({{path, state}}); }
  void SetListRowsByPaths(const std::vector<std::pair<CString, int>>& rows) override {
    CLiveFileList* list = m_join.m_liveList;
    if (!list || !m_join.m_liveTree || m_join.m_carrying || rows.empty()) return;
    Carrying carrying(m_join.m_carrying);
    // The list's rows by path, once for all the rows asked.
    std::unordered_map<std::u16string, CLocationNode*> byPath;
    for (size_t row = 0; row < list->RowCount(); ++row)
      if (CLocationNode* node = list->RowNode(row)) byPath.emplace(JoinPathKey(node->GetPath()), node);
    for (const auto& [path, state] : rows) {
      int live = 0;
      if (!LiveOfProfile(state, &live)) continue;
      auto it = byPath.find(JoinPathKey(path));
      if (it != byPath.end() && it->second->HasCheckBox()) m_join.m_liveTree->ApplyNodeState(it->second, live);
    }
    list->RedrawRows();
    TakeLiveMarks();
  }

 private:
  // The other profile items on the path's line (a home item holding the
  // folder) show what the live selection now holds.
  void TakeLiveMarks() {
    if (m_join.m_profileTree) m_join.m_profileTree->TakeLiveMarks();
  }

  CSourceProfileJoin& m_join;
};

CSourceProfileJoin::CSourceProfileJoin()
    : m_mirror(std::make_unique<Mirror>(*this)), m_side(std::make_unique<LiveSideOfProfile>(*this)) {}

CSourceProfileJoin::~CSourceProfileJoin() = default;

void CSourceProfileJoin::SetLive(CLiveFolderTree* tree, CLiveFileList* list) {
  m_liveTree = tree;
  m_liveList = list;
}

void CSourceProfileJoin::SetProfile(CProfileTree* tree, CProfileList* list) {
  m_profileTree = tree;
  m_profileList = list;
}

IProfileMirror& CSourceProfileJoin::LiveSide() { return *m_mirror; }
IProfileLiveSide& CSourceProfileJoin::ProfileSide() { return *m_side; }

int CSourceProfileJoin::LiveStateOfPath(const CString& path) const {
  CLocationNode* local = m_liveTree ? LocalComputer(*m_liveTree) : nullptr;
  if (!local || path.IsEmpty()) return CLocationNode::kUnchecked;
  CLocationNode* deepest = nullptr;
  if (CLocationNode* node = FindListed(local, path, &deepest)) return node->GetCheckState();
  return deepest && deepest->GetCheckState() == CLocationNode::kChecked ? CLocationNode::kChecked : CLocationNode::kUnchecked;
}

}  // namespace vaultdesk
