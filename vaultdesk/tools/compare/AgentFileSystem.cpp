/*
 * Lists a remote host's folders for the comparison over the agent connection in m_host. LogOn must
 * succeed before ListFolder will work, and a new LogOn that fails also ends the permission an
 * earlier one gave.
 */
#include "vaultdesk/tools/compare/AgentFileSystem.h"

#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/LocationNode.h"

namespace vaultdesk::compare {

int CHostAgentFileSystem::LogOn() {
  m_loggedOn = false;
  if (ConnectAgentHost(m_host, m_port) != 0) return -1;
  OpenFileSystemAgent(m_host);
  const int rc = LogonAgent(m_host, m_host.GetUserName(), m_host.GetPassword(), m_messages);
  m_loggedOn = rc == 0;
  return rc;
}

int CHostAgentFileSystem::ListFolder(const CString& path, std::vector<LiveEntry>& out) {
  out.clear();
  // Never a listing on a connection that has not logged on.
  if (!m_loggedOn) return -1;
  std::vector<std::unique_ptr<CLocationNode>> nodes;
  // A path with no backslash after the leading two, such as \\server, names the host itself and
  // lists its drives; \\server\C lists a folder.
  const bool serverRoot = path.GetLength() > 2 && path[0] == u'\\' && path[1] == u'\\' && path.Find(u'\\', 2) < 0;
  const int rc = serverRoot ? ListAgentDrives(m_host.GetFileSystemAgent(), nodes)
                            : ListAgentFolder(m_host.GetFileSystemAgent(), path, nodes);
  if (rc != 0) return -1;
  for (const auto& node : nodes) {
    LiveEntry entry;
    entry.name = node->Name();
    // Whatever is not a file counts as a folder, drives included.
    entry.folder = node->GetKind() != CLocationNode::kKindFile;
    if (const auto* file = dynamic_cast<const CFileSystemNode*>(node.get())) {
      entry.size = file->GetSize();
      const FILETIME time = file->GetFileTime();
      // Joins the two 32-bit halves into one number, so times compare as plain integers.
      entry.time = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    }
    out.push_back(std::move(entry));
  }
  return 0;
}

}  // namespace vaultdesk::compare
