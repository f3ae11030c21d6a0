// The original location comparer's agent over a computer node of the
// contents tree: connects to the computer's agent, opens its file-system
// object and logs on with the node's user and password before any folder
// is listed; listings become live entries.
#pragma once

#include "vaultdesk/tools/compare/CompareRun.h"

class CHostNode;
class ILocationMessages;

namespace vaultdesk::compare {

class CHostAgentFileSystem : public IAgentFileSystem {
 public:
  // `host` has the agent library's factory (CHostNode::SetAgentFactory).
  CHostAgentFileSystem(CHostNode& host, ILocationMessages* messages, unsigned short port = 10000)
      : m_host(host), m_messages(messages), m_port(port) {}
  // 0 once connected and logged on; -1 when no connection could be made,
  // else the logon's answer (1 a wrong user or password, 2 any other failure).
  int LogOn() override;
  // A server root "\\host" lists the host's drives, any other path its
  // folder; -1 before a successful LogOn.
  int ListFolder(const CString& path, std::vector<LiveEntry>& out) override;

 private:
  CHostNode& m_host;
  ILocationMessages* m_messages;
  unsigned short m_port;
  bool m_loggedOn = false;
};

}  // namespace vaultdesk::compare
