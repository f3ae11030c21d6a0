#include "vaultdesk/locations/DestTreeModel.h"

#include "vaultdesk/shell/DriveNames.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
#include "platform/files/MountTable.h"
#include "platform/paths/PathMap.h"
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
  if (m_kind == Kind::kLocal) {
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
  return 0;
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
