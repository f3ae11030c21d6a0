#include "vaultdesk/locations/LocationNode.h"

#include "platform/host/HostName.h"

#include <cstdio>

CLocationNode::CLocationNode(DWORD kind, CString name, CString path)
    : m_kind(kind), m_name(std::move(name)), m_path(std::move(path)) {}

CLocationNode* CLocationNode::AddChild(std::unique_ptr<CLocationNode> child) {
  if (!child) return nullptr;
  child->m_parent = this;
  if (child->m_hasCheckBox) Recount(-1, child->m_check);
  m_children.push_back(std::move(child));
  return m_children.back().get();
}

CHostNode::CHostNode(const CString& name, const CString& address)
    : CLocationNode(kKindComputer, name, CString()), m_address(address) {}

int CHostNode::AddSelected(std::unique_ptr<CLocationNode> node) {
  if (!node) return static_cast<int>(m_selected.size());
  m_selected.push_back(node.get());
  m_owned.push_back(std::move(node));
  return static_cast<int>(m_selected.size());
}

int CHostNode::AddSelectedRef(CLocationNode* node) {
  if (node) m_selected.push_back(node);
  return static_cast<int>(m_selected.size());
}

int CHostNode::AddWalkedRef(CLocationNode* node) {
  if (node) m_walked.push_back(node);
  return static_cast<int>(m_walked.size());
}

void CHostNode::ClearSelection() {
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

CString LastComponent(const CString& path) {
  CString p = path;
  while (p.GetLength() > 0 && p[p.GetLength() - 1] == u'\\') p = p.Left(p.GetLength() - 1);
  const int slash = p.ReverseFind(u'\\');
  return slash < 0 ? p : p.Mid(slash + 1);
}

}  // namespace

CFileSystemNode::CFileSystemNode(const CString& path) {
  m_path = path;
  if (path.GetLength() == 3) {
    m_kind = kKindLocalDrive;
    m_name = path;
  } else if (path.GetLength() > 0 && path[path.GetLength() - 1] == u'\\') {
    m_kind = kKindFolder;
    m_name = LastComponent(path);
  } else {
    m_kind = kKindFile;
    m_name = LastComponent(path);
  }
}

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

CLocationNode* CFtpSiteNode::AddFolder(const CString& folder) {
  CString path = folder;
  if (path.IsEmpty() || path[0] != u'/') path = CString(u"/") + path;
  CString name = path;
  const int slash = name.ReverseFind(u'/');
  if (slash >= 0 && slash + 1 < name.GetLength()) name = name.Mid(slash + 1);
  auto node = std::make_unique<CLocationNode>(kKindFtpFolder, name, path);
  node->SetHasCheckBox(false);
  return AddChild(std::move(node));
}
