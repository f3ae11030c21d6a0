#include "vaultdesk/shell/ShellNamespaceBase.h"

#include <algorithm>
#include <unordered_map>

namespace vaultdesk {

namespace {

std::uint8_t BaseKind(std::uint8_t kind) { return static_cast<std::uint8_t>(kind & ~kIdHiddenFlag); }

CString LastComponent(const CString& path) {
  CString trimmed = path;
  while (trimmed.GetLength() > 3 && trimmed[trimmed.GetLength() - 1] == u'\\') trimmed = trimmed.Left(trimmed.GetLength() - 1);
  const int slash = trimmed.ReverseFind(u'\\');
  return slash < 0 ? trimmed : trimmed.Mid(slash + 1);
}

CString JoinPath(const CString& folder, const CString& name) {
  if (folder.IsEmpty()) return name;
  if (folder[folder.GetLength() - 1] == u'\\') return folder + name;
  return folder + u"\\" + name;
}

// "C:\a\b" -> root "C:\" and {a, b}; "\\h\s\a" -> root "\\h\s" and {a}.
// False for a path of neither form.
bool SplitWindowsPath(const CString& path, CString* root, std::vector<CString>* parts) {
  const std::u16string& s = path.str();
  size_t at = 0;
  if (s.size() >= 3 && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z')) && s[1] == u':' &&
      s[2] == u'\\') {
    *root = CString(s.substr(0, 3));
    at = 3;
  } else if (s.size() > 2 && s[0] == u'\\' && s[1] == u'\\' && s[2] != u'\\') {
    const size_t server = s.find(u'\\', 2);
    if (server == std::u16string::npos || server + 1 >= s.size()) return false;
    size_t share = s.find(u'\\', server + 1);
    if (share == std::u16string::npos) share = s.size();
    *root = CString(s.substr(0, share));
    at = share;
  } else {
    return false;
  }
  parts->clear();
  while (at < s.size()) {
    size_t next = s.find(u'\\', at);
    if (next == std::u16string::npos) next = s.size();
    if (next > at) parts->push_back(CString(s.substr(at, next - at)));
    at = next + 1;
  }
  return true;
}

}  // namespace

ItemIdList FileSystemChildId(const CString& name, bool directory, bool hidden) {
  return MakeItemId(static_cast<std::uint8_t>((directory ? kIdFolder : kIdFile) | (hidden ? kIdHiddenFlag : 0)), name);
}

DWORD CIdShellNamespace::Classify(const ItemIdList& absolute) {
  const auto last = LastItemId(absolute);
  if (!last) return absolute.size() == 2 ? kShellDesktop : kShellOther;
  switch (BaseKind(last->kind)) {
    case kIdMyComputer: return kShellMyComputer;
    case kIdNetwork: return kShellNetwork;
    case kIdDocuments: case kIdDesktopEntry: case kIdFolder: case kIdShare: return kShellFolder;
    case kIdDocumentsFile: case kIdFile: return kShellFile;
    case kIdDrive: return kShellDrive;
    case kIdServer: return kShellServer;
    default: return kShellOther;
  }
}

CString CIdShellNamespace::DisplayName(const ItemIdList& absolute) {
  const auto last = LastItemId(absolute);
  if (!last) return u"Desktop";
  switch (BaseKind(last->kind)) {
    case kIdMyComputer: return ComputerDisplayName();
    case kIdNetwork: return u"Network";
    case kIdDocuments: return u"Home";
    case kIdDesktopEntry: case kIdDocumentsFile: return LastComponent(last->name);
    case kIdDrive: return DriveDisplayName(last->name, DriveShare(last->name));
    default: return last->name;
  }
}

CString CIdShellNamespace::GetPath(const ItemIdList& absolute) {
  const auto parts = SplitItemIdList(absolute);
  if (!parts || parts->empty()) return CString();
  CString path, server;
  for (const ItemIdPart& part : *parts) {
    switch (BaseKind(part.kind)) {
      case kIdDocuments: case kIdDesktopEntry: case kIdDocumentsFile: path = part.name; break;
      case kIdDrive: path = part.name + u":\\"; break;
      case kIdServer: server = part.name; path.Empty(); break;
      case kIdShare: path = CString(u"\\\\") + server + u"\\" + part.name; break;
      case kIdFolder: case kIdFile: path = JoinPath(path, part.name); break;
      default: path.Empty(); break;
    }
  }
  const std::uint8_t lastKind = BaseKind(parts->back().kind);
  if (lastKind == kIdMyComputer || lastKind == kIdNetwork || lastKind == kIdServer || lastKind == kIdOther) return CString();
  return path;
}

DWORD CIdShellNamespace::Attributes(const ItemIdList& absolute) {
  const auto last = LastItemId(absolute);
  if (!last) return kShellAttrFolder | kShellAttrHasSubfolder;
  DWORD attributes = (last->kind & kIdHiddenFlag) ? DWORD{kShellAttrGhosted} : DWORD{0};
  switch (BaseKind(last->kind)) {
    case kIdFile: case kIdDocumentsFile: case kIdOther: break;
    case kIdShare: attributes |= kShellAttrShare | kShellAttrFolder | kShellAttrHasSubfolder; break;
    case kIdDesktopEntry: case kIdDocuments: attributes |= kShellAttrLink | kShellAttrFolder | kShellAttrHasSubfolder; break;
    default: attributes |= kShellAttrFolder | kShellAttrHasSubfolder; break;
  }
  return attributes;
}

std::optional<ItemIdList> CIdShellNamespace::ParseDisplayName(const CString& path) {
  CString root;
  std::vector<CString> parts;
  if (!SplitWindowsPath(path, &root, &parts)) return std::nullopt;
  std::vector<ItemIdPart> ids;
  CString walked;
  if (root[0] == u'\\') {
    const int slash = root.Find(u'\\', 2);
    ids.push_back({kIdNetwork, CString()});
    ids.push_back({kIdServer, root.Mid(2, slash - 2)});
    ids.push_back({kIdShare, root.Mid(slash + 1)});
  } else {
    ids.push_back({kIdMyComputer, CString()});
    CString letter = root.Left(1);
    letter.MakeUpper();
    ids.push_back({kIdDrive, letter});
  }
  walked = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    walked = JoinPath(walked, parts[i]);
    const ShellFileFacts facts = Facts(walked);
    if (!facts.known) return std::nullopt;
    ids.push_back({static_cast<std::uint8_t>(facts.directory ? kIdFolder : kIdFile), parts[i]});
  }
  return JoinItemIdList(ids);
}

// The fake.

struct CFakeShellNamespace::Entry {
  CString name;
  bool directory = true;
  bool hidden = false;
  bool unreadable = false;
  std::uint64_t size = 0;
  std::time_t modified = 0;
  std::vector<std::unique_ptr<Entry>> children;
  std::unordered_map<std::u16string, Entry*> index;
  Entry* Child(const CString& n) const {
    auto it = index.find(n.str());
    return it == index.end() ? nullptr : it->second;
  }
  Entry* Adopt(std::unique_ptr<Entry> child) {
    Entry* raw = child.get();
    index[raw->name.str()] = raw;
    children.push_back(std::move(child));
    return raw;
  }
};

CFakeShellNamespace::CFakeShellNamespace() = default;
CFakeShellNamespace::~CFakeShellNamespace() = default;

void CFakeShellNamespace::AddDrive(char16_t letter, UINT type) {
  if (!m_drives.count(letter)) m_drives[letter] = std::make_unique<Entry>();
  m_driveTypes[letter] = type;
}

UINT CFakeShellNamespace::DriveType(const CString& root) {
  if (root.GetLength() < 2 || root[1] != u':') return DRIVE_NO_ROOT_DIR;
  const auto found = m_driveTypes.find(static_cast<char16_t>(root[0] & ~0x20));
  return found == m_driveTypes.end() ? DRIVE_NO_ROOT_DIR : found->second;
}

CFakeShellNamespace::Entry* CFakeShellNamespace::Find(const CString& path) const {
  CString root;
  std::vector<CString> parts;
  if (!SplitWindowsPath(path, &root, &parts)) return nullptr;
  Entry* at = nullptr;
  if (root[0] == u'\\') {
    const int slash = root.Find(u'\\', 2);
    const CString host = root.Mid(2, slash - 2), share = root.Mid(slash + 1);
    for (const Server& s : m_servers)
      if (s.host.CompareNoCase(host) == 0)
        for (const auto& sh : s.shares)
          if (sh.first.CompareNoCase(share) == 0) at = sh.second.get();
  } else {
    CString letter = root.Left(1);
    letter.MakeUpper();
    auto it = m_drives.find(letter[0]);
    if (it != m_drives.end()) at = it->second.get();
  }
  for (const CString& part : parts) {
    if (!at) return nullptr;
    at = at->Child(part);
  }
  return at;
}

CFakeShellNamespace::Entry* CFakeShellNamespace::Make(const CString& path, bool directory) {
  CString root;
  std::vector<CString> parts;
  if (!SplitWindowsPath(path, &root, &parts)) return nullptr;
  Entry* at = Find(root);
  if (!at && root[0] != u'\\') {
    AddDrive(static_cast<char16_t>(root[0] & ~0x20));
    at = Find(root);
  }
  for (size_t i = 0; at && i < parts.size(); ++i) {
    Entry* next = at->Child(parts[i]);
    if (!next) {
      auto made = std::make_unique<Entry>();
      made->name = parts[i];
      made->directory = i + 1 < parts.size() || directory;
      made->hidden = parts[i][0] == u'.';
      next = at->Adopt(std::move(made));
    }
    at = next;
  }
  return at;
}

void CFakeShellNamespace::AddFolder(const CString& path) { Make(path, true); }

void CFakeShellNamespace::AddFile(const CString& path, std::uint64_t size, std::time_t modified) {
  if (Entry* e = Make(path, false)) {
    e->size = size;
    e->modified = modified;
  }
}

void CFakeShellNamespace::SetHidden(const CString& path, bool hidden) {
  if (Entry* e = Find(path)) e->hidden = hidden;
}

void CFakeShellNamespace::SetUnreadable(const CString& path) {
  if (Entry* e = Find(path)) e->unreadable = true;
}

void CFakeShellNamespace::Remove(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  if (slash < 0) return;
  Entry* parent = Find(slash < 3 ? path.Left(3) : path.Left(slash));
  if (!parent) return;
  const CString name = path.Mid(slash + 1);
  parent->index.erase(name.str());
  auto& c = parent->children;
  c.erase(std::remove_if(c.begin(), c.end(), [&](const std::unique_ptr<Entry>& e) { return e->name == name; }), c.end());
}

void CFakeShellNamespace::AddServer(const CString& host, const CString& group) { m_servers.push_back({host, group, {}}); }

void CFakeShellNamespace::AddShare(const CString& host, const CString& share) {
  for (Server& s : m_servers)
    if (s.host.CompareNoCase(host) == 0) s.shares.emplace_back(share, std::make_unique<Entry>());
}

void CFakeShellNamespace::SetDocuments(const CString& path) { m_documents = path; }
void CFakeShellNamespace::AddDesktopEntry(const CString& path) { m_desktop.push_back(path); }

bool CFakeShellNamespace::Enumerate(const ItemIdList& folder, std::vector<ShellChild>* children) {
  ++m_enumerations;
  children->clear();
  const auto parts = SplitItemIdList(folder);
  if (!parts) return false;
  if (parts->empty()) {
    children->push_back({MakeItemId(kIdMyComputer, CString()), {}});
    children->push_back({MakeItemId(kIdNetwork, CString()), {}});
    if (!m_documents.IsEmpty()) children->push_back({MakeItemId(kIdDocuments, m_documents), {}});
    for (const CString& path : m_desktop) {
      const Entry* e = Find(path);
      children->push_back({MakeItemId(e && !e->directory ? kIdDocumentsFile : kIdDesktopEntry, path), {}});
    }
    return true;
  }
  const std::uint8_t last = BaseKind(parts->back().kind);
  if (last == kIdMyComputer) {
    for (const auto& d : m_drives) children->push_back({MakeItemId(kIdDrive, CString(d.first)), {}});
    return true;
  }
  if (last == kIdNetwork) {
    for (const Server& s : m_servers) children->push_back({MakeItemId(kIdServer, s.host), {}});
    return true;
  }
  if (last == kIdServer) {
    for (const Server& s : m_servers)
      if (s.host.CompareNoCase(parts->back().name) == 0)
        for (const auto& sh : s.shares) children->push_back({MakeItemId(kIdShare, sh.first), {}});
    return true;
  }
  const Entry* e = Find(GetPath(folder));
  if (!e || !e->directory || e->unreadable) return false;
  children->reserve(e->children.size());
  for (const auto& c : e->children) {
    ShellChild child{FileSystemChildId(c->name, c->directory, c->hidden), {}};
    child.facts = {true, c->directory, c->size, c->modified};
    children->push_back(std::move(child));
  }
  return true;
}

ShellFileFacts CFakeShellNamespace::Facts(const CString& path) {
  const Entry* e = Find(path);
  if (!e) return {};
  return {true, e->directory, e->size, e->modified};
}

bool CFakeShellNamespace::LookupServer(const CString& server, CString* computer, CString* group) {
  for (const Server& s : m_servers)
    if (s.host.CompareNoCase(server) == 0) {
      *computer = s.host;
      *group = s.group;
      return true;
    }
  return false;
}

}  // namespace vaultdesk
