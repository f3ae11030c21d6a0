/*
 * Implements the tree of locations: hosts, drives, files, folders, FTP sites and catalog entries.
 * A node owns its children and keeps a plain pointer back to its parent, with counts of check
 * states adjusted as children come and go. The derived constructors turn agent records, find data
 * or stored text into a kind and a name; several leave the full path to UpdatePath or
 * UpdateFtpPath, which read the parent's path, so parents must be done first. Type texts pass
 * through a replaceable global provider, and SortNodes orders lists of pointers without touching
 * the tree.
 */
#include "vaultdesk/locations/LocationNode.h"

#include "vaultdesk/locations/NodeFormat.h"
#include "vaultdesk/shell/DisplayFormat.h"
#include "vaultdesk/shell/DriveNames.h"

#include "platform/core/FileTime.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FindFile.h"
#include "platform/host/HostName.h"
#include "platform/resources/StringResources.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

CLocationNode::CLocationNode(DWORD kind, CString name, CString path)
    : m_kind(kind), m_name(std::move(name)), m_path(std::move(path)) {}

namespace {

// Each node is destroyed only once its children have been moved out, so no
// destructor reaches another through the tree.
void FreeNodesFlat(std::vector<std::unique_ptr<CLocationNode>> pending,
                   std::vector<std::unique_ptr<CLocationNode>>& (*childrenOf)(CLocationNode&)) {
  // The work list lives on the heap, so a chain of 100000 nested folders needs no deep recursion.
  // Each turn takes one node, moves its children to the list and lets the node die childless; its
  // own destructor then finds nothing to do.
  while (!pending.empty()) {
    std::unique_ptr<CLocationNode> node = std::move(pending.back());
    pending.pop_back();
    auto& children = childrenOf(*node);
    for (auto& child : children) pending.push_back(std::move(child));
    children.clear();
  }
}

}  // namespace

std::vector<std::unique_ptr<CLocationNode>>& CLocationNode::ChildListOf(CLocationNode& node) { return node.m_children; }

CLocationNode::~CLocationNode() { FreeNodesFlat(std::move(m_children), &ChildListOf); }

void CLocationNode::RemoveChildren() {
  // The list is detached and the three check counts are zeroed before any child is destroyed, so
  // this node is already empty and consistent while the subtree goes. The counts are set directly,
  // without a Recount for each child.
  std::vector<std::unique_ptr<CLocationNode>> gone = std::move(m_children);
  m_children.clear();
  m_childStates[0] = m_childStates[1] = m_childStates[2] = 0;
  FreeNodesFlat(std::move(gone), &ChildListOf);
}

// Accepts only a permutation of the present children. The sizes must match, each pointer must be a
// child, and taken rejects repeats: for children A and B, the order A, A fails at the second A.
// All checks run before the first move, so a false return leaves the list as it was.
bool CLocationNode::ReorderChildren(const std::vector<CLocationNode*>& order) {
  if (order.size() != m_children.size()) return false;
  std::unordered_map<CLocationNode*, std::size_t> at;
  at.reserve(m_children.size());
  for (std::size_t i = 0; i < m_children.size(); ++i) at.emplace(m_children[i].get(), i);
  std::vector<std::unique_ptr<CLocationNode>> sorted;
  sorted.reserve(order.size());
  std::vector<bool> taken(m_children.size(), false);
  for (CLocationNode* node : order) {
    auto it = at.find(node);
    if (it == at.end() || taken[it->second]) return false;
    taken[it->second] = true;
  }
  for (CLocationNode* node : order) sorted.push_back(std::move(m_children[at[node]]));
  m_children = std::move(sorted);
  return true;
}

CLocationNode* CLocationNode::AddChild(std::unique_ptr<CLocationNode> child) {
  if (!child) return nullptr;
  child->m_parent = this;
  // Passing -1 as the old state tells Recount that the child is new here; TakeChild passes it as
  // the new state for one that leaves. Children without a check box are not counted.
  if (child->m_hasCheckBox) Recount(-1, child->m_check);
  m_children.push_back(std::move(child));
  return m_children.back().get();
}

std::unique_ptr<CLocationNode> CLocationNode::TakeChild(CLocationNode* child) {
  for (auto it = m_children.begin(); it != m_children.end(); ++it) {
    if (it->get() != child) continue;
    std::unique_ptr<CLocationNode> taken = std::move(*it);
    m_children.erase(it);
    if (taken->m_hasCheckBox) Recount(taken->m_check, -1);
    taken->m_parent = nullptr;
    return taken;
  }
  return nullptr;
}

CLocationNode* CLocationNode::GetChild(int i) const {
  if (i < 0 || i >= GetChildCount()) throw std::out_of_range("location node child index");
  return m_children[static_cast<std::size_t>(i)].get();
}

int CLocationNode::GetIndexInParent() const {
  if (!m_parent) return -1;
  const auto& siblings = m_parent->m_children;
  for (std::size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].get() == this) return static_cast<int>(i);
  return -1;
}

namespace {

// The desktop's texts these items use; a language file of the "Vaultdesk"
// module replaces them.
struct LocationString {
  UINT id;
  const char16_t* text;
};
constexpr LocationString kLocationStrings[] = {
    {51, u"Enter the name or address of the FTP server."},
    {117, u"Removable Disk "},
    {266, u"Unknown"},
    {306, u"No disc"},
    {358, u"CD-ROM"},
    {359, u"CD-R"},
    {360, u"CD-RW"},
    {361, u"Unknown medium"},
    {362, u"Blank"},
    {363, u"Appendable"},
    {364, u"Closed"},
    {438, u"The drive is busy. Wait a moment and look again."},
    {451, u"There is no disc in the drive."},
    {454, u"The drive reported an error."},
    {493, u"These stored locations cannot be found any more; choose them again:"},
    {600, u"Capacity"},
    {601, u"File system"},
    {602, u"Used space"},
    {603, u"Free space"},
    {604, u"Write speed"},
    {605, u"Medium"},
    {606, u"Medium status"},
    {851, u"FTP sites"},
    {926, u"Destination"},
    {1368, u"Change site..."},
    {1369, u"New site..."},
    {1391, u"No FTP site is set up yet. Add one with New site in the tree's menu: right-click FTP sites, or press "
           u"the Menu key or Shift+F10 on it."},
    {1396, u"Delete site"},
    {1409, u"The logon failed. Check that the agent is running and try again."},
    {1410, u"The user name or the password is wrong."},
    {57711, u"Computer"},
};

}  // namespace

CString LocationText(UINT id) {
  CString text;
  // A text from the language file wins over the built-in table; an id found in neither gives an
  // empty string, not an error.
  if (platform::FindResourceString("Vaultdesk", id, text)) return text;
  for (const LocationString& s : kLocationStrings)
    if (s.id == id) return CString(s.text);
  return CString();
}

CString FormatNodeSize(std::uint64_t size) { return vaultdesk::FormatSize(size); }

CString FormatDriveSize(std::uint64_t size) { return vaultdesk::FormatSize(size); }

namespace {

std::mutex g_typeNameLock;
TypeNameProvider g_typeNames;

// A fixed array of UTF-16 that may fill its whole length unterminated.
CString FromFixedArray(const char16_t* text, std::size_t capacity) {
  // The bound is tested before the character is read, so a full array is not read past its end:
  // eight characters without a zero in a capacity of 8 give all eight.
  std::size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return CString(std::u16string(text, n));
}

}  // namespace

void SetTypeNameProvider(TypeNameProvider provider) {
  std::lock_guard<std::mutex> lock(g_typeNameLock);
  g_typeNames = std::move(provider);
}

CString TypeNameOf(const CString& name, bool folder) {
  TypeNameProvider provider;
  {
    // The provider is copied under the lock and called after the lock is released. A slow provider
    // thus does not block SetTypeNameProvider, and one replaced during the call lives on in the
    // copy.
    std::lock_guard<std::mutex> lock(g_typeNameLock);
    provider = g_typeNames;
  }
  if (provider) return provider(name, folder);
  if (folder) return CString(u"Folder");
  const int dot = name.ReverseFind(u'.');
  // Neither a leading nor a final dot makes an extension: ".profile" and "notes." both give
  // "File", while "a.txt" gives "TXT File".
  if (dot <= 0 || dot + 1 >= name.GetLength()) return CString(u"File");
  CString ext = name.Mid(dot + 1);
  ext.MakeUpper();
  return ext + u" File";
}

CHostNode::CHostNode(const CString& name, const CString& address)
    : CLocationNode(kKindComputer, name, CString()), m_address(address), m_hostName(name) {
  m_hasCheckBox = false;
}

CHostNode::CHostNode(const CString& name, std::uint32_t address)
    : CLocationNode(kKindComputer, name, CString()), m_hostName(name) {
  m_hasCheckBox = false;
  // The high byte comes first: 0x01020304 becomes 1.2.3.4. Zero leaves the text empty, which lets
  // GetAddressText resolve the name instead.
  if (address != 0)
    m_address.Format(u"%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

CHostNode::CHostNode(const CLocationNode& node)
    : CLocationNode(kKindComputer, node.Name(), CString()), m_address(node.GetExtraText()), m_hostName(node.GetPath()) {
  m_hasCheckBox = false;
}

CHostNode::~CHostNode() {
  // The file-system object goes before the connection: an owned one is released here, and one that
  // belongs to the connection is only forgotten.
  SetFileSystemAgent(nullptr, false);
  SetAgentConnection(nullptr);
}

// Takes over the caller's reference: none is added here, yet the old connection is closed and
// released when another or null replaces it. Setting the same pointer again does nothing, so a
// live connection is not closed.
void CHostNode::SetAgentConnection(KPL::Connection* connection) {
  if (m_connection == connection) return;
  if (m_connection) {
    // The connection's own file-system object goes with it.
    if (m_files && !m_filesOwned) m_files = nullptr;
    m_connection->close();
    m_connection->release();
  }
  m_connection = connection;
}

void CHostNode::SetFileSystemAgent(KPL::Win32_Files* files, bool owned) {
  // The old object is released only if it is owned and really replaced; passing the same pointer
  // again just updates the ownership flag.
  if (m_files && m_filesOwned && m_files != files) m_files->release();
  m_files = files;
  m_filesOwned = files && owned;
}

int CHostNode::CloseFileSystemAgent() { return m_files ? m_files->close() : -1; }

CLocationNode* CHostNode::GetChild(int i) const {
  if (i < 0 || i >= GetChildCount()) return nullptr;
  return Children()[static_cast<std::size_t>(i)].get();
}

void CHostNode::RemoveSelected(CLocationNode* node) {
  // Takes out every occurrence, as AddSelectedRef does not check for duplicates. A node given to
  // AddSelected stays in m_owned, so it is not destroyed here.
  m_selected.erase(std::remove(m_selected.begin(), m_selected.end(), node), m_selected.end());
}

int CHostNode::AddSelected(std::unique_ptr<CLocationNode> node) {
  if (!node) return static_cast<int>(m_selected.size());
  m_selected.push_back(node.get());
  m_owned.push_back(std::move(node));
  return static_cast<int>(m_selected.size());
}

// The host only refers to the node here; the caller must keep it alive while it is listed. Null
// gives -1, where AddSelected gives the unchanged count.
int CHostNode::AddSelectedRef(CLocationNode* node) {
  if (!node) return -1;
  m_selected.push_back(node);
  return static_cast<int>(m_selected.size());
}

int CHostNode::AddWalkedRef(CLocationNode* node) {
  if (!node) return -1;
  m_walked.push_back(node);
  return static_cast<int>(m_walked.size());
}

void CHostNode::ClearSelection() {
  // The plain pointers go before the owned nodes they may point to, so neither list is left with a
  // pointer to a destroyed owned node.
  m_selected.clear();
  m_walked.clear();
  m_owned.clear();
}

bool CHostNode::GetAddressBytes(BYTE out[4]) const {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  const std::string text = platform::ToUtf8(m_address.str());
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  out[0] = static_cast<BYTE>(a);
  out[1] = static_cast<BYTE>(b);
  out[2] = static_cast<BYTE>(c);
  out[3] = static_cast<BYTE>(d);
  return true;
}

void CHostNode::GetAddressText(CString& out) const {
  BYTE b[4];
  if (GetAddressBytes(b)) {
    out.Format(u"%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return;
  }
  // Only a host without an address is looked up by name, and that lookup may wait on the network.
  // A failed lookup, or a set address that is not four numbers, gives the name.
  if (m_address.IsEmpty()) {
    CString resolved = platform::ResolveFirstIpv4(m_name);
    if (!resolved.IsEmpty()) {
      out = resolved;
      return;
    }
  }
  out = m_name;
}

namespace {

// "C:\Data\" gives "Data", "C:\" gives "C:", and a text without a backslash gives itself. Without
// the trimming first, a path that ends in a backslash would give an empty name.
CString LastComponent(const CString& path) {
  CString p = path;
  while (p.GetLength() > 0 && p[p.GetLength() - 1] == u'\\') p = p.Left(p.GetLength() - 1);
  const int slash = p.ReverseFind(u'\\');
  return slash < 0 ? p : p.Mid(slash + 1);
}

}  // namespace

CFileSystemNode::CFileSystemNode(DWORD kind) { m_kind = kind; }

// The kind is read from the text alone: three characters, as in "C:\", mean a drive, a final
// backslash means a folder, and all else is a file. A folder must therefore be passed with its
// backslash; nothing is looked up on disk.
CFileSystemNode::CFileSystemNode(const CString& path) {
  m_path = path;
  m_path.Trim();
  if (m_path.GetLength() == 3) {
    m_kind = kKindLocalDrive;
    m_name = m_path;
  } else if (m_path.GetLength() > 0 && m_path[m_path.GetLength() - 1] == u'\\') {
    m_kind = kKindFolder;
    m_name = LastComponent(m_path);
  } else {
    m_kind = kKindFile;
    m_name = LastComponent(m_path);
  }
}

CFileSystemNode::CFileSystemNode(const CString& text, DWORD kind) {
  m_name = text;
  m_kind = kind;
}

CFileSystemNode::CFileSystemNode(const KPL::File_Entry& entry) : m_entry(entry) {
  m_kind = kKindFile;
  // The name comes from the entry as received, so one that fills the array keeps its last
  // character here, though the copy in m_entry loses it.
  m_name = FromFixedArray(entry.name, std::size(entry.name));
  // The copy ends in a terminator whatever the agent sent.
  m_entry.name[std::size(m_entry.name) - 1] = 0;
}

namespace {

DWORD KindOfDriveType(std::uint32_t type) {
  switch (type) {
    case 2: return CLocationNode::kKindRemovableDrive;
    case 3: return CLocationNode::kKindLocalDrive;
    case 4: return CLocationNode::kKindNetworkDrive;
    case 5: return CLocationNode::kKindOpticalDrive;
    default: return CLocationNode::kKindUnknown;
  }
}

char16_t DriveLetter(const KPL::Drive_Entry& drive) {
  const auto c = static_cast<unsigned char>(drive.letter);
  return c >= 0x20 && c < 0x7F ? static_cast<char16_t>(c) : u'?';
}

char16_t UpperLetter(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// By its label, else by the folder the drive table maps its letter to.
CString DriveName(const KPL::Drive_Entry& drive) {
  return vaultdesk::LocalDriveName(CString(std::u16string(1, UpperLetter(DriveLetter(drive)))),
                                   FromFixedArray(drive.label, std::size(drive.label)));
}

}  // namespace

CFileSystemNode::CFileSystemNode(const KPL::Drive_Entry& drive) : m_drive(drive) {
  m_drive.label[std::size(m_drive.label) - 1] = 0;
  m_drive.fileSystem[std::size(m_drive.fileSystem) - 1] = 0;
  m_kind = KindOfDriveType(drive.type);
  const char16_t letter = DriveLetter(drive);
  m_name = DriveName(drive);
  m_path.Format(u"%c:", letter);
}

CFileSystemNode::CFileSystemNode(const WIN32_FIND_DATAW& find) {
  m_kind = (find.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kKindFolder : kKindFile;
  m_name = FromFixedArray(find.cFileName, std::size(find.cFileName));
  m_entry.attributes = find.dwFileAttributes;
  m_entry.size = (static_cast<std::uint64_t>(find.nFileSizeHigh) << 32) | find.nFileSizeLow;
  SYSTEMTIME st{};
  if (platform::FileTimeToSystemTime(&find.ftCreationTime, &st)) SetDate(st);
  m_check = kUnchecked;
}

std::unique_ptr<CFileSystemNode> CFileSystemNode::FromNetworkPath(const CString& path, DWORD kind) {
  auto node = std::make_unique<CFileSystemNode>(kind);
  node->m_path = path;
  CString name = path;
  // "\\server\share\dir" becomes "share\dir": the leading backslashes and the server go, the rest
  // stays whole. "\\server" alone gives "server".
  name.TrimLeft(u'\\');
  const int slash = name.Find(u'\\');
  if (slash >= 0) name = name.Mid(slash + 1);
  node->m_name = name;
  return node;
}

std::unique_ptr<CFileSystemNode> CFileSystemNode::FromFtpFolder(const CString& name) {
  auto node = std::make_unique<CFileSystemNode>(kKindFolder);
  node->m_name = name;
  node->m_path = CString(u"/");
  node->m_check = kUnchecked;
  node->m_entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
  return node;
}

void CFileSystemNode::UpdatePath() {
  if (!m_parent || IsDrive()) return;
  // The parent's path must be current and without a final backslash: "C:" and "Users" give
  // "C:\Users". Drives keep the path they were built with.
  m_path = m_parent->GetPath() + u"\\" + m_name;
}

void CFileSystemNode::UpdateFtpPath() {
  if (!m_parent || m_kind == kKindComputer) return;
  CString base = m_parent->GetPath();
  // A site's path is "/": its folders are "/name", not "//name".
  if (base.GetLength() > 0 && base[base.GetLength() - 1] == u'/') base = base.Left(base.GetLength() - 1);
  m_path = base + u"/" + m_name;
}

// Milliseconds stay 0, as the entry's fields go down to whole seconds. Fields that cannot be
// converted give a zero time.
FILETIME CFileSystemNode::GetFileTime() const {
  SYSTEMTIME st{};
  st.wYear = m_entry.year;
  st.wMonth = m_entry.month;
  st.wDay = m_entry.day;
  st.wHour = m_entry.hour;
  st.wMinute = m_entry.minute;
  st.wSecond = m_entry.second;
  FILETIME ft{};
  if (!platform::SystemTimeToFileTime(&st, &ft)) ft = FILETIME{};
  return ft;
}

void CFileSystemNode::SetDate(const SYSTEMTIME& time) {
  m_entry.year = time.wYear;
  m_entry.month = time.wMonth;
  m_entry.day = time.wDay;
  m_entry.hour = time.wHour;
  m_entry.minute = time.wMinute;
  m_entry.second = time.wSecond;
}

CString CFileSystemNode::GetSizeText() const { return FormatNodeSize(m_entry.size); }

CString CFileSystemNode::GetTypeText() const {
  if (m_kind != kKindFile && m_kind != kKindFolder) return CString();
  return TypeNameOf(m_name, m_kind == kKindFolder);
}

CString CFileSystemNode::GetDateText() const {
  // The entry's time is UTC; it is shown in this machine's zone.
  if (m_entry.year == 0) return CString();
  return FormatFileTimeDate(platform::FileTimeToU64(GetFileTime()));
}

CDriveNode::CDriveNode(const KPL::Drive_Entry& drive) : m_drive(drive) {
  m_drive.label[std::size(m_drive.label) - 1] = 0;
  m_drive.fileSystem[std::size(m_drive.fileSystem) - 1] = 0;
  m_kind = kKindLocalDrive;
  const char16_t letter = DriveLetter(drive);
  m_name.Format(u"%s %s (%s free) %s", DriveName(drive).GetString(),
                FormatDriveSize(drive.totalBytes).GetString(), FormatDriveSize(drive.freeBytes).GetString(),
                FromFixedArray(drive.fileSystem, std::size(drive.fileSystem)).GetString());
  m_path.Format(u"%c:", letter);
}

CFtpSiteNode::CFtpSiteNode() : CLocationNode(kKindFtpSite, CString(u"Site"), CString(u"/")) { m_hasCheckBox = false; }

CFtpSiteNode::CFtpSiteNode(const CString& server, const CString& user, const CString& password, DWORD port)
    : CLocationNode(kKindFtpSite, CString(u"Site"), CString(u"/")),
      m_server(server),
      m_user(user),
      m_password(password),
      m_port(port) {
  m_hasCheckBox = false;
}

void CFtpSiteNode::GetConnection(CString& server, DWORD& port, CString& user, CString& password) const {
  server = m_server;
  port = m_port;
  user = m_user;
  password = m_password;
}

void CFtpSiteNode::SetConnection(const CString& server, DWORD port, const CString& user, const CString& password) {
  m_server = server;
  m_port = port;
  m_user = user;
  SetPassword(password);
}

CLocationNode* CFtpSiteNode::AddFolder(const CString& folder) {
  CString path = folder;
  if (path.IsEmpty() || path[0] != u'/') path = CString(u"/") + path;
  CString name = path;
  const int slash = name.ReverseFind(u'/');
  // Keeps the last part: "pub/docs" gets the path "/pub/docs" and the name "docs". When nothing
  // follows the last slash the name is the whole path, so an empty folder shows "/" and "/pub/"
  // shows "/pub/".
  if (slash >= 0 && slash + 1 < name.GetLength()) name = name.Mid(slash + 1);
  auto node = std::make_unique<CLocationNode>(kKindFtpFolder, name, path);
  node->SetHasCheckBox(false);
  return AddChild(std::move(node));
}

namespace {

std::uint64_t Ticks(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

CString WithoutTrailingBackslashes(CString text) {
  while (text.GetLength() > 0 && text[text.GetLength() - 1] == u'\\') text = text.Left(text.GetLength() - 1);
  return text;
}

}  // namespace

CCatalogNode::CCatalogNode(const CatalogNodeEntry& entry) : m_type(entry.type) {
  m_path = WithoutTrailingBackslashes(entry.path);
  m_name = m_path;
  m_extraText = entry.secondText;
  m_check = kUnchecked;
  switch (entry.type) {
    case kTypeFile:
      m_kind = kKindFile;
      m_name = entry.path;
      // A file entry's path text serves as the name, so the path stays empty until UpdatePath
      // builds it from the parent.
      m_path.Empty();
      m_size = entry.fileSize;
      m_time = Ticks(entry.fileTime);
      break;
    case kTypeFolder:
    case kTypeDriveRoot:
      // A folder entry that is just a drive counts as a drive root: "D:\" has lost its backslash
      // above and arrives as "D:". m_type is changed along with the kind, so both sorts of entry
      // look the same afterwards.
      if (entry.type == kTypeDriveRoot || (m_name.GetLength() <= 3 && m_name.GetLength() >= 2 && m_name[1] == u':')) {
        m_type = kTypeDriveRoot;
        m_kind = kKindLocalDrive;
      } else {
        m_kind = kKindFolder;
      }
      m_time = Ticks(entry.folderTime);
      break;
    case kTypeComputer:
      m_kind = kKindComputer;
      break;
    default:
      m_kind = kKindUnknown;
      break;
  }
}

CCatalogNode::CCatalogNode(const WIN32_FIND_DATAW& find) {
  const bool folder = (find.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  m_kind = folder ? kKindFolder : kKindFile;
  m_type = folder ? kTypeFolder : kTypeFile;
  m_name = FromFixedArray(find.cFileName, std::size(find.cFileName));
  m_size = (static_cast<std::uint64_t>(find.nFileSizeHigh) << 32) | find.nFileSizeLow;
  m_time = Ticks(find.ftLastWriteTime);
  m_check = kUnchecked;
}

CString CCatalogNode::GetDisplayName() const {
  if (m_type == kTypeFile) return m_name;
  CString path = WithoutTrailingBackslashes(m_path);
  const int slash = path.ReverseFind(u'\\');
  return slash < 0 ? path : path.Mid(slash + 1);
}

void CCatalogNode::UpdatePath() {
  if (!m_parent) return;
  CString base = m_parent->GetPath();
  // A parent path may end in a backslash; without this cut "C:\" and "x" would give a doubled one.
  if (base.GetLength() > 0 && base[base.GetLength() - 1] == u'\\') base = base.Left(base.GetLength() - 1);
  m_path = base + u"\\" + m_name;
}

// Compares the names without regard to case, and strictly: a node is not inside itself. Against
// "C:\Data", "c:\data\x" has a backslash at index 7 and gives 1, while "C:\Database" has a "b"
// there and gives 0.
int CCatalogNode::IsInside(const CCatalogNode& other) const {
  const int n = other.m_name.GetLength();
  if (m_name.GetLength() <= n) return 0;
  if (!platform::EqualsNoCase(std::u16string_view(m_name.str()).substr(0, static_cast<std::size_t>(n)),
                              other.m_name.str()))
    return 0;
  return m_name[n] == u'\\' ? 1 : 0;
}

// FILETIME ticks are 100 nanoseconds, 10000000 to a second. A difference of 9999999 counts as
// equal, one of 10000000 gives -1 or 1. The smaller is taken from the larger because an unsigned
// difference would otherwise wrap.
int CompareFileTimes(std::uint64_t a, std::uint64_t b) {
  // On the whole 64-bit difference: two times a moment apart on either side
  // of a high-word boundary are still equal.
  const std::uint64_t seconds = (a > b ? a - b : b - a) / 10000000u;
  if (seconds == 0) return 0;
  return a < b ? -1 : 1;
}

int CCatalogNode::CompareTime(const CCatalogNode& other) const { return CompareFileTimes(m_time, other.m_time); }

int CCatalogNode::CompareTimeWith(const CFileSystemNode& node) const {
  // The node's time has whole seconds only, so the tolerance matters: 12:00:00.7 in the catalog
  // equals 12:00:00 here.
  return CompareFileTimes(m_time, Ticks(node.GetFileTime()));
}

namespace {

// Whatever is not a file counts as a folder, so drives, hosts and sites sort among the folders.
bool IsFolderItem(const CLocationNode* node) { return node->GetKind() != CLocationNode::kKindFile; }

std::uint64_t SizeKey(const CLocationNode* node) {
  if (auto* fs = dynamic_cast<const CFileSystemNode*>(node)) return fs->GetSize();
  if (auto* cat = dynamic_cast<const CCatalogNode*>(node)) return cat->GetSize();
  return 0;
}

std::uint64_t DateKey(const CLocationNode* node) {
  if (auto* fs = dynamic_cast<const CFileSystemNode*>(node)) {
    const KPL::File_Entry& e = fs->GetEntry();
    // The date fields in the order they count, packed so that they compare
    // as one number even when they are not a valid date.
    return (static_cast<std::uint64_t>(e.year) << 40) | (static_cast<std::uint64_t>(e.month & 0xFF) << 32) |
           (static_cast<std::uint64_t>(e.day & 0xFF) << 24) | (static_cast<std::uint64_t>(e.hour & 0xFF) << 16) |
           (static_cast<std::uint64_t>(e.minute & 0xFF) << 8) | (e.second & 0xFF);
  }
  if (auto* cat = dynamic_cast<const CCatalogNode*>(node)) return cat->GetTime();
  return 0;
}

CString TypeKey(const CLocationNode* node) {
  if (auto* fs = dynamic_cast<const CFileSystemNode*>(node)) return fs->GetTypeText();
  return TypeNameOf(node->Name(), IsFolderItem(node));
}

}  // namespace

void SortNodes(std::vector<CLocationNode*>& nodes, NodeSortKey key, bool descending) {
  // Keys worked out once per node: the type text may ask the MIME database.
  struct Keyed {
    CLocationNode* node;
    bool folder;
    std::uint64_t number;
    CString text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(nodes.size());
  for (CLocationNode* node : nodes) {
    Keyed k{node, IsFolderItem(node), 0, CString()};
    if (key == NodeSortKey::kSize) k.number = SizeKey(node);
    if (key == NodeSortKey::kDate) k.number = DateKey(node);
    if (key == NodeSortKey::kName) k.text = node->Name();
    if (key == NodeSortKey::kType && !k.folder) k.text = TypeKey(node);
    keyed.push_back(std::move(k));
  }
  // Ascending, folders come first under each key. By size or type two folders compare equal, and
  // the stable sort keeps them in their incoming order.
  std::stable_sort(keyed.begin(), keyed.end(), [key](const Keyed& a, const Keyed& b) {
    if (a.folder != b.folder) return a.folder;
    switch (key) {
      case NodeSortKey::kName: return platform::CompareNoCase(a.text.str(), b.text.str()) < 0;
      case NodeSortKey::kSize: return !a.folder && a.number < b.number;
      case NodeSortKey::kDate: return a.number < b.number;
      case NodeSortKey::kType: return !a.folder && platform::CompareNoCase(a.text.str(), b.text.str()) < 0;
    }
    return false;
  });
  // Reversing the whole list puts folders last and turns ties round as well: two equal items in
  // the order A, B become B, A.
  if (descending) std::reverse(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < keyed.size(); ++i) nodes[i] = keyed[i].node;
}
