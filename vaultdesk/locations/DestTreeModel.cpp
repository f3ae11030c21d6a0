#include "vaultdesk/locations/DestTreeModel.h"

#include "vaultdesk/shell/DriveNames.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
#include "platform/files/MountTable.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/UserFolders.h"
#include "vaultdesk/locations/LocationTree.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <sys/stat.h>

namespace {

CString SearchPattern(const CLocationNode* node) {
  CString path = node->GetPath();
  while (path.GetLength() > 0 && path[path.GetLength() - 1] == u'\\') path = path.Left(path.GetLength() - 1);
  return path + u"\\*";
}

bool IsDotName(const char16_t* name) {
  return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

// The folder of a node as a Linux path ("" when it has none).
std::string LinuxFolderOf(const CLocationNode* node) {
  std::u16string path = node->GetPath().str();
  if (!path.empty() && path.back() == u':') path += u'\\';
  const auto linux = platform::ToLinuxPath(path);
  return linux ? *linux : std::string();
}

// A folder whose items are never listed: a link (the reparse bit set
// below), or one on the kernel's pseudo file systems.
bool KeptShut(const CLocationNode* node) {
  if (CLocationTree::IsLink(node)) return true;
  const std::string folder = LinuxFolderOf(node);
  return !folder.empty() && platform::LiesOnPseudoFileSystem(folder);
}

// The user's home folder as a place at the top of this computer, at the
// path the same folder has inside its drive, spelt on the listed drive's
// own path; null when no listed drive holds it or it is a drive's root.
std::unique_ptr<CLocationNode> HomePlaceOf(const CLocationNode& drives) {
  const std::optional<CString> home = platform::ToWindowsPath(platform::UserHomeFolder());
  if (!home || home->GetLength() < 3 || (*home)[1] != u':') return nullptr;
  CString rest = home->Mid(2);
  rest.TrimRight(u"\\");
  if (rest.IsEmpty()) return nullptr;
  for (const auto& drive : drives.Children())
    if (drive->GetKind() == CLocationNode::kKindLocalDrive &&
        platform::EqualsNoCase(drive->GetPath().str(), home->Left(2).str()))
      return std::make_unique<CPlaceNode>(CString(u"Home"), drive->GetPath() + rest);
  return nullptr;
}

// The item's names from `top` down to it (not `top`'s own).
std::vector<CString> NamesBelow(const CLocationNode* node, const CLocationNode* top) {
  std::vector<CString> names;
  for (; node && node != top; node = node->GetParent()) names.insert(names.begin(), node->Name());
  return names;
}

CLocationNode* ListedChildNamed(CLocationNode* parent, const CString& name) {
  for (const auto& child : parent->Children())
    if (child->Name() == name) return child.get();
  return nullptr;
}

}  // namespace

int ListSubfolders(const CLocationNode* node, std::vector<std::unique_ptr<CLocationNode>>& out) {
  if (!node) return -1;
  if (KeptShut(node)) return -1;
  WIN32_FIND_DATAW data{};
  platform::FindHandle find = platform::FindFirstFileW(SearchPattern(node), &data);
  if (!find) return -1;
  const std::string folder = LinuxFolderOf(node);
  bool any = false;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsDotName(data.cFileName)) continue;
    // A link to a folder is listed as the folder (it may be chosen) with
    // the reparse bit, so that the tree never lists through it.
    struct stat st {};
    if (!folder.empty() &&
        ::lstat((folder + (folder.back() == '/' ? "" : "/") + platform::ToUtf8(data.cFileName)).c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode))
      data.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    out.push_back(std::make_unique<CFileSystemNode>(data));
    any = true;
  } while (platform::FindNextFileW(find, &data));
  return any ? 0 : -1;
}

bool HasSubfolders(const CLocationNode* node) {
  if (!node || KeptShut(node)) return false;
  WIN32_FIND_DATAW data{};
  platform::FindHandle find = platform::FindFirstFileW(SearchPattern(node), &data);
  if (!find) return false;
  find.AnswerWithoutStoredAttributes();
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsDotName(data.cFileName)) return true;
  } while (platform::FindNextFileW(find, &data));
  return false;
}

CDestTreeModel::CDestTreeModel(Kind kind, CDestSelection& selection) : m_kind(kind), m_selection(selection) {}

void CDestTreeModel::Populate(const std::vector<platform::CDrive*>& opticalDrives, const OpticalProbe& probe) {
  m_expanded.clear();
  m_hasChildren.clear();
  m_media.clear();
  m_disks.clear();
  if (m_kind == Kind::kNetwork) {
    auto root = std::make_unique<CFileSystemNode>(CLocationNode::kKindFsRoot);
    root->SetHasCheckBox(false);
    CLocationNode* r = m_selection.SetRoot(std::move(root));
    AddDrives(DRIVE_REMOTE, r);
    m_expanded.insert(r);
    return;
  }
  CLocationNode* computer = m_selection.SetRoot(std::make_unique<CHostNode>(vaultdesk::ComputerDisplayName(), CString()));
  m_home = nullptr;
  if (m_kind == Kind::kLocal) {
    // The home folder first, as the source tree and a file manager list
    // it: the drives are listed once to find the one that holds it.
    CFileSystemNode drives(CLocationNode::kKindFsRoot);
    AddDrives(DRIVE_FIXED, &drives);
    if (auto home = HomePlaceOf(drives)) m_home = computer->AddChild(std::move(home));
    AddDrives(DRIVE_FIXED, computer);
  } else {
    AddOpticalDrives(computer, opticalDrives, m_media, probe);
    AddRemovableDrives(computer, m_disks);
  }
  m_expanded.insert(computer);
}

bool CDestTreeModel::IsOpticalDrive(const CLocationNode* drive) const {
  if (!drive || m_kind != Kind::kOptical) return false;
  CString path = drive->GetPath();
  path.Trim();
  for (const COpticalDriveEntry& e : m_media) {
    CString p = e.drivePath;
    p.Trim();
    if (platform::EqualsNoCase(p.str(), path.str())) return true;
  }
  return false;
}

bool CDestTreeModel::HasChildren(CLocationNode* node) {
  if (!node) return false;
  if (node == m_selection.GetRoot()) return node->GetChildCount() > 0;
  if (m_expanded.count(node)) return node->GetChildCount() > 0;
  if (!CLocationNode::IsFileSystemKind(node->GetKind())) return true;
  if (IsOpticalDrive(node)) return false;
  auto it = m_hasChildren.find(node);
  if (it != m_hasChildren.end()) return it->second;
  const bool has = HasSubfolders(node);
  m_hasChildren.emplace(node, has);
  return has;
}

bool CDestTreeModel::IsExpanded(const CLocationNode* node) const { return m_expanded.count(node) != 0; }

int CDestTreeModel::Expand(CLocationNode* node) {
  if (!node) return -1;
  // Listed once: marks and the chosen list point at the children listed.
  if (m_expanded.count(node)) return node->GetChildCount() > 0 ? 0 : -1;
  m_expanded.insert(node);
  if (IsOpticalDrive(FindDriveNode(node))) return -1;
  std::vector<std::unique_ptr<CLocationNode>> folders;
  if (ListSubfolders(node, folders) != 0) {
    m_hasChildren[node] = false;
    return -1;
  }
  for (auto& folder : folders) {
    CLocationNode* child = node->AddChild(std::move(folder));
    child->UpdatePath();
  }
  // Folders listed under the home folder show the marks of the same
  // folders in its drive.
  if (IsInHome(node)) FollowHome();
  return 0;
}

bool CDestTreeModel::IsInHome(const CLocationNode* node) const {
  for (; m_home && node; node = node->GetParent())
    if (node == m_home) return true;
  return false;
}

CLocationNode* CDestTreeModel::HomeDriveFolder(bool list) {
  if (!m_home) return nullptr;
  const std::u16string_view path = m_home->GetPath().str();
  size_t sep = path.find(u'\\');
  CLocationNode* at = nullptr;
  for (const auto& child : m_home->GetParent()->Children())
    if (child->GetKind() == CLocationNode::kKindLocalDrive &&
        platform::EqualsNoCase(child->GetPath().str(), path.substr(0, sep)))
      at = child.get();
  while (at && sep != std::u16string_view::npos) {
    const size_t next = path.find(u'\\', sep + 1);
    const std::u16string_view name = path.substr(sep + 1, next == std::u16string_view::npos ? next : next - sep - 1);
    sep = next;
    if (name.empty()) continue;
    if (list) Expand(at);
    at = ListedChildNamed(at, CString(name));
  }
  return at;
}

CLocationNode* CDestTreeModel::SameInDrive(CLocationNode* node) {
  CLocationNode* at = HomeDriveFolder(true);
  for (const CString& name : NamesBelow(node, m_home)) {
    if (!at) break;
    Expand(at);
    at = ListedChildNamed(at, name);
  }
  return at;
}

void CDestTreeModel::FollowHome() {
  CLocationNode* same = HomeDriveFolder(false);
  // Each listed item of the home folder takes the mark of its twin in the
  // drive; one the drive has not listed lies below the drive's mark, which
  // marks no item below itself.
  const auto follow = [this](auto& self, CLocationNode* place, CLocationNode* twin) -> void {
    m_selection.SetNodeState(place, twin ? twin->GetCheckState() : CLocationNode::kUnchecked);
    for (const auto& child : place->Children())
      self(self, child.get(), twin ? ListedChildNamed(twin, child->Name()) : nullptr);
  };
  if (m_home) follow(follow, m_home, same);
}

CLocationNode* CDestTreeModel::FindDriveNode(CLocationNode* node) {
  for (; node; node = node->GetParent())
    if (node->GetKind() == CLocationNode::kKindLocalDrive) return node;
  return nullptr;
}

CLocationNode* CDestTreeModel::FindSiteNode(CLocationNode* node) {
  for (; node; node = node->GetParent())
    if (node->GetKind() == CLocationNode::kKindFtpSite) return node;
  return nullptr;
}

bool CDestTreeModel::ToggleItem(CLocationNode* node) {
  if (!node || !node->HasCheckBox()) return false;
  if (IsInHome(node)) {
    // One selection: the click goes to the same folder in its drive.
    CLocationNode* same = SameInDrive(node);
    return same && ToggleItem(same);
  }
  CLocationNode* drive = FindDriveNode(node);
  if (!drive) return false;
  const int state = node->GetCheckState();
  if (state == CLocationNode::kUnchecked) {
    // One chosen item per drive: whatever was chosen on it goes.
    m_selection.SetStateRecursive(drive, CLocationNode::kUnchecked);
    m_selection.SetNodeState(drive, CLocationNode::kUnchecked);
    m_selection.SetNodeState(node, CLocationNode::kChecked);
    m_selection.UpdateParentStates(node);
  } else if (state == CLocationNode::kChecked || state == CLocationNode::kPartlyChecked) {
    m_selection.SetStateRecursive(drive, CLocationNode::kUnchecked);
    m_selection.SetNodeState(drive, CLocationNode::kUnchecked);
  } else {
    return false;
  }
  FollowHome();
  m_selection.CollectChosen(m_selection.GetRoot());
  return true;
}

DriveProperties CDestTreeModel::GetProperties(CLocationNode* node) const {
  DriveProperties p;
  if (!node) return p;
  if (node->GetKind() == CLocationNode::kKindComputer) {
    p.thisComputer = true;
    p.known = true;
    return p;
  }
  CLocationNode* drive = FindDriveNode(node);
  // The home folder's items are those of its drive.
  if (!drive && IsInHome(node))
    for (const auto& child : m_home->GetParent()->Children())
      if (child->GetKind() == CLocationNode::kKindLocalDrive &&
          platform::EqualsNoCase(child->GetPath().str(), m_home->GetPath().Left(2).str()))
        drive = child.get();
  if (!drive) return p;
  CString path = drive->GetPath();
  path.Trim();
  auto diskCaptions = [&p] {
    p.captions = {LocationText(600), LocationText(601), LocationText(602), LocationText(603), CString()};
  };
  auto fromDisk = [&p](const DiskSpaceEntry& e) {
    p.values = {e.total, e.fileSystem, e.used, e.free, CString()};
    p.usage = e.freePercent;
    p.showUsage = true;
    p.known = true;
  };
  if (m_kind == Kind::kOptical) {
    p.captions = {LocationText(604), LocationText(605), LocationText(602), LocationText(603), LocationText(606)};
    p.showUsage = true;
    for (const COpticalDriveEntry& e : m_media) {
      CString ep = e.drivePath;
      ep.Trim();
      if (!platform::EqualsNoCase(ep.str(), path.str())) continue;
      p.values = {e.descriptions[4], e.descriptions[0], e.descriptions[2], e.descriptions[3], e.descriptions[1]};
      p.usage = static_cast<int>(e.number);
      p.known = true;
      return p;
    }
    for (const DiskSpaceEntry& e : m_disks) {
      CString ep = e.path;
      ep.Trim();
      if (!platform::EqualsNoCase(ep.str(), path.str())) continue;
      diskCaptions();
      fromDisk(e);
      return p;
    }
    // Neither list knows the drive: the frame with no values and no usage.
    p.values = {};
    p.usage = 0;
    p.known = true;
    return p;
  }
  DiskSpaceEntry e;
  if (ReadDiskSpace(path, m_kind == Kind::kLocal ? DRIVE_FIXED : DRIVE_REMOTE, e) != 0) return p;
  diskCaptions();
  fromDisk(e);
  return p;
}
