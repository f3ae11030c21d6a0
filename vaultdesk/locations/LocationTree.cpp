#include "vaultdesk/locations/LocationTree.h"

#include "platform/files/FileAttributes.h"
#include "platform/files/MountTable.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/UserFolders.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

const char* KindIconName(DWORD kind) {
  switch (kind) {
    case CLocationNode::kKindComputer: return "computer";
    case CLocationNode::kKindFolder: return "folder";
    case CLocationNode::kKindShare: return "folder-remote";
    case CLocationNode::kKindFtpSite: return "folder-remote";
    case CLocationNode::kKindNetworkDrive: return "folder-remote";
    case CLocationNode::kKindLocalDrive: return "drive-harddisk";
    case CLocationNode::kKindRemovableDrive: return "drive-removable-media";
    case CLocationNode::kKindOpticalDrive: return "drive-optical";
    case CLocationNode::kKindNone:
    case CLocationNode::kKindNetwork:
    case CLocationNode::kKindDomain: return "network-workgroup";
    case CLocationNode::kKindServer: return "network-server";
    default: return "text-x-generic";
  }
}

namespace {

bool IsIconName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.' || name[0] == '-') return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// The user's home folder as a place at the top of this computer, named as a
// file manager names it, at the path the same folder has inside its drive
// (built on the listed drive's own path, so both showings spell it alike).
// None when no listed drive holds the home, or the home is a drive's root.
std::unique_ptr<CLocationNode> HomePlace(const std::vector<std::unique_ptr<CLocationNode>>& drives) {
  const std::optional<CString> home = platform::ToWindowsPath(platform::UserHomeFolder());
  if (!home || home->GetLength() < 3 || (*home)[1] != u':') return nullptr;
  CString rest = home->Mid(2);
  rest.TrimRight(u"\\");
  if (rest.IsEmpty()) return nullptr;
  for (const auto& drive : drives) {
    const auto* entry = dynamic_cast<const CFileSystemNode*>(drive.get());
    if (!entry || !entry->IsDrive() || !platform::EqualsNoCase(drive->GetPath().str(), home->Left(2).str())) continue;
    return std::make_unique<CPlaceNode>(CString(u"Home"), drive->GetPath() + rest);
  }
  return nullptr;
}

bool IsPlace(const CLocationNode* node) { return dynamic_cast<const CPlaceNode*>(node) != nullptr; }

}  // namespace

CKindIconMap::CKindIconMap() : m_default(KindIconName(CLocationNode::kKindFile)) {
  static constexpr DWORD kKinds[] = {CLocationNode::kKindComputer,      CLocationNode::kKindFolder,
                                     CLocationNode::kKindFile,          CLocationNode::kKindFtpSite,
                                     CLocationNode::kKindNone,          CLocationNode::kKindNetwork,
                                     CLocationNode::kKindServer,        CLocationNode::kKindShare,
                                     CLocationNode::kKindLocalDrive,    CLocationNode::kKindNetworkDrive,
                                     CLocationNode::kKindRemovableDrive, CLocationNode::kKindDomain,
                                     CLocationNode::kKindOpticalDrive};
  for (DWORD kind : kKinds) m_names.emplace_back(kind, KindIconName(kind));
  // The shell icon numbers of the kinds that take one.
  static constexpr std::pair<DWORD, const char16_t*> kShellIcons[] = {
      {CLocationNode::kKindFtpSite, u"9"},         {CLocationNode::kKindNetworkDrive, u"9"},
      {CLocationNode::kKindRemovableDrive, u"7"},  {CLocationNode::kKindDomain, u"18"},
      {CLocationNode::kKindOpticalDrive, u"11"}};
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine,
                                  u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Icons", key) != 0)
    return;
  for (const auto& [kind, number] : kShellIcons) {
    CString value;
    if (key.QueryString(number, value) != 0) continue;
    value.Trim();
    const std::string name = platform::ToUtf8(value.str());
    if (!IsIconName(name)) continue;
    for (auto& entry : m_names)
      if (entry.first == kind) entry.second = name;
  }
}

const std::string& CKindIconMap::Name(DWORD kind) const {
  for (const auto& entry : m_names)
    if (entry.first == kind) return entry.second;
  return m_default;
}

CLocationTree::CLocationTree(std::unique_ptr<CAgentAccess> agents) : m_agents(std::move(agents)) {
  if (!m_agents) m_agents = std::make_unique<CAgentAccess>();
}

std::vector<CLocationNode*> CLocationTree::InsertChildren(std::vector<std::unique_ptr<CLocationNode>> nodes,
                                                          CLocationNode* parent, bool reverse) {
  std::vector<CLocationNode*> shown;
  if (!parent) return shown;
  parent->RemoveChildren();
  std::vector<CLocationNode*> order;
  order.reserve(nodes.size());
  std::unordered_map<CLocationNode*, std::size_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    order.push_back(nodes[i].get());
    index.emplace(nodes[i].get(), i);
  }
  SortNodes(order, NodeSortKey::kName, reverse);
  // The network root stays after the computer's drives, as a file manager
  // lists it, whatever the drives are named.
  std::stable_partition(order.begin(), order.end(),
                        [](const CLocationNode* n) { return n->GetKind() != CLocationNode::kKindNetwork; });
  // The home folder comes first, as the place a file manager starts at.
  std::stable_partition(order.begin(), order.end(), IsPlace);
  const bool parentHasNoBox = !parent->HasCheckBox() || parent->GetKind() == CLocationNode::kKindComputer;
  for (CLocationNode* raw : order) {
    std::unique_ptr<CLocationNode> node = std::move(nodes[index[raw]]);
    const DWORD kind = node->GetKind();
    CLocationNode* child = parent->AddChild(std::move(node));
    if (!CLocationNode::IsNetworkKind(kind)) child->UpdatePath();
    if (kind == CLocationNode::kKindNetwork || kind == CLocationNode::kKindDomain || kind == CLocationNode::kKindServer) {
      child->SetHasCheckBox(false);
    } else {
      child->SetCheckState(parentHasNoBox || parent->GetCheckState() == CLocationNode::kPartlyChecked
                               ? CLocationNode::kUnchecked
                               : parent->GetCheckState());
    }
    if (kind != CLocationNode::kKindFile) shown.push_back(child);
  }
  return shown;
}

int CLocationTree::AddAgentMachines(CLocationNode* parent, ILocationMessages* messages) {
  std::vector<std::unique_ptr<CHostNode>> hosts;
  const int rc = m_agents->LoadAgentStub(hosts, messages);
  int added = 0;
  for (auto& host : hosts) {
    if (parent) parent->AddChild(std::move(host));
    ++added;
  }
  return rc < 0 ? -1 : added;
}

int CLocationTree::BeginAddAgentMachines(CLocationNode* parent, ILocationMessages* messages) {
  std::vector<std::unique_ptr<CHostNode>> hosts;
  const int rc = m_agents->BeginAgentSearch(hosts, messages);
  int added = 0;
  for (auto& host : hosts) {
    if (parent) parent->AddChild(std::move(host));
    ++added;
  }
  return rc < 0 ? -1 : added;
}

bool CLocationTree::AddFoundAgentMachines(CLocationNode* parent, std::chrono::milliseconds wait,
                                          std::vector<CLocationNode*>* added) {
  auto found = m_agents->TakeFoundMachines(wait);
  if (!found) return false;
  for (auto& host : *found) {
    if (!parent) continue;
    CLocationNode* node = parent->AddChild(std::move(host));
    if (added) added->push_back(node);
  }
  return true;
}

int CLocationTree::OpenHost(CHostNode* host) {
  if (!host) return -1;
  if (host->GetFileSystemAgent()) return 0;
  if (ConnectAgentHost(*host, m_port) != 0) return -1;
  OpenFileSystemAgent(*host);
  if (!host->GetFileSystemAgent()) return -1;
  // Opened by the user: from now on its items are listed.
  host->SetUnverified(false);
  m_connected.push_back(host);
  return 0;
}

CHostNode* CLocationTree::GetHost(CLocationNode* node) {
  for (; node; node = node->GetParent())
    if (node->GetKind() == CLocationNode::kKindComputer)
      if (auto* host = dynamic_cast<CHostNode*>(node)) return host;
  return nullptr;
}

namespace {

// The top-level computer named as this machine, null when none is.
const CHostNode* ThisComputerOf(const CLocationNode* root) {
  if (!root) return nullptr;
  for (const auto& child : root->Children())
    if (const auto* host = dynamic_cast<const CHostNode*>(child.get());
        host && host->GetKind() == CLocationNode::kKindComputer && IsThisComputer(*host))
      return host;
  return nullptr;
}

bool IsOtherComputer(const CLocationNode* node, const CLocationNode* root) {
  if (!node || !root || node->GetParent() != root || node->GetKind() != CLocationNode::kKindComputer) return false;
  const auto* host = dynamic_cast<const CHostNode*>(node);
  return host && !IsThisComputer(*host);
}

}  // namespace

CLocationNode* CLocationTree::NetworkPlaces(const CLocationNode* root) {
  const CHostNode* here = ThisComputerOf(root);
  if (!here) return nullptr;
  for (const auto& child : here->Children())
    if (child->GetKind() == CLocationNode::kKindNetwork) return child.get();
  return nullptr;
}

CLocationNode* CLocationTree::ShownParent(const CLocationNode* node, const CLocationNode* root) {
  if (!node || !node->GetParent() || node == root) return nullptr;
  if (node->GetParent() != root) return node->GetParent();
  if (!IsOtherComputer(node, root)) return nullptr;
  if (CLocationNode* network = NetworkPlaces(root)) return network;
  // Inside this computer until it is listed; at the top without it.
  const CHostNode* here = ThisComputerOf(root);
  return const_cast<CHostNode*>(here);
}

std::vector<CLocationNode*> CLocationTree::ShownChildren(CLocationNode* node, CLocationNode* root) {
  if (!node) node = root;
  std::vector<CLocationNode*> out;
  if (!node) return out;
  // At the top, the other computers show elsewhere when this one is there.
  const bool elsewhere = node == root && ThisComputerOf(root);
  for (const auto& child : node->Children())
    if (!elsewhere || !IsOtherComputer(child.get(), root)) out.push_back(child.get());
  for (CLocationNode* computer : ComputersShownUnder(node, root)) out.push_back(computer);
  return out;
}

std::vector<CLocationNode*> CLocationTree::ComputersShownUnder(const CLocationNode* node, const CLocationNode* root) {
  std::vector<CLocationNode*> out;
  if (!node || node->GetKind() != CLocationNode::kKindNetwork || node != NetworkPlaces(root)) return out;
  for (const auto& child : root->Children())
    if (IsOtherComputer(child.get(), root)) out.push_back(child.get());
  return out;
}

KPL::Win32_Files* CLocationTree::GetHostFileSystemAgent(CLocationNode* node) {
  CHostNode* host = GetHost(node);
  return host ? host->GetFileSystemAgent() : nullptr;
}

int CLocationTree::List(CLocationNode* node, std::vector<std::unique_ptr<CLocationNode>>& out) {
  KPL::Win32_Files* files = GetHostFileSystemAgent(node);
  if (!files) return -1;
  switch (node->GetKind()) {
    case CLocationNode::kKindComputer: {
      if (ListAgentDrives(files, out) != 0) return -1;
      // This computer starts at the user's home folder; an agent machine's
      // homes are not known here.
      if (const CHostNode* host = GetHost(node); host && IsThisComputer(*host))
        if (auto home = HomePlace(out)) out.push_back(std::move(home));
      // The network root: its path is empty (a stored UNC path is found
      // through it).
      auto network = std::make_unique<CFileSystemNode>(CString(u"Network"), CLocationNode::kKindNetwork);
      network->SetHasCheckBox(false);
      out.push_back(std::move(network));
      return 0;
    }
    case CLocationNode::kKindNetwork: {
      // The network's places straight under it, as a Linux file manager
      // shows them: the machines of each workgroup the agent names, with
      // no workgroup level between (a workgroup whose machines cannot be
      // listed stays, to be opened itself).
      std::vector<std::unique_ptr<CLocationNode>> domains;
      if (ListNetworkDomains(files, domains) != 0) return -1;
      for (auto& domain : domains) {
        std::vector<std::unique_ptr<CLocationNode>> servers;
        if (ListNetworkServers(domain->GetPath(), files, servers) != 0) {
          out.push_back(std::move(domain));
          continue;
        }
        for (auto& server : servers) out.push_back(std::move(server));
      }
      // The bound of one listing holds for the places of all workgroups.
      if (out.size() > kMaxListedNodes) {
        out.clear();
        return -1;
      }
      return 0;
    }
    case CLocationNode::kKindDomain: return ListNetworkServers(node->GetPath(), files, out);
    case CLocationNode::kKindServer: return ListNetworkShares(node->GetPath(), files, out);
    default: return ListAgentFolder(files, node->GetPath(), out);
  }
}

bool CLocationTree::IsLink(const CLocationNode* node) {
  const auto* entry = dynamic_cast<const CFileSystemNode*>(node);
  return entry && (entry->GetAttributes() & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool CLocationTree::IsKeptShut(CLocationNode* node, bool throughLink) {
  if (!node) return false;
  if (IsLink(node) && !throughLink) return true;
  const DWORD kind = node->GetKind();
  if (kind != CLocationNode::kKindFolder && kind != CLocationNode::kKindLocalDrive &&
      kind != CLocationNode::kKindRemovableDrive && kind != CLocationNode::kKindOpticalDrive &&
      kind != CLocationNode::kKindNetworkDrive)
    return false;
  // Only this computer's folders can be looked at here; an agent machine
  // answers for its own.
  const CHostNode* host = GetHost(node);
  if (!host || !IsThisComputer(*host)) return false;
  std::u16string path = node->GetPath().str();
  if (path.empty()) return false;
  if (path.back() == u':') path += u'\\';
  const auto linux = platform::ToLinuxPath(path);
  // Judged where the folder really lies: one reached through a link (to
  // /proc, say) is kept shut too.
  return linux && platform::LiesOnPseudoFileSystem(*linux);
}

int CLocationTree::ExpandNode(CLocationNode* node, bool reverse, bool throughLink) {
  if (!node) return -1;
  if (auto* host = dynamic_cast<CHostNode*>(node); host && node->GetKind() == CLocationNode::kKindComputer)
    if (OpenHost(host) != 0) return -1;
  if (IsKeptShut(node, throughLink)) {
    // Listed, as holding nothing to show.
    InsertChildren({}, node, reverse);
    return 0;
  }
  std::vector<std::unique_ptr<CLocationNode>> listed;
  if (List(node, listed) != 0) return -1;
  InsertChildren(std::move(listed), node, reverse);
  return 0;
}

bool CLocationTree::UpdateHasChildren(CLocationNode* node) {
  if (!node) return false;
  if (node->GetChildCount() > 0) return true;
  if (node->GetKind() == CLocationNode::kKindComputer || !GetHostFileSystemAgent(node)) return true;
  if (IsKeptShut(node)) return false;
  std::vector<std::unique_ptr<CLocationNode>> listed;
  if (List(node, listed) != 0) return true;  // a failed listing leaves the item as it was
  if (CLocationNode::IsNetworkKind(node->GetKind())) return !listed.empty();
  return std::any_of(listed.begin(), listed.end(),
                     [](const auto& n) { return n->GetKind() != CLocationNode::kKindFile; });
}
