/*
 * Finds a computer through the agent library's host search and returns an agent that asks for a
 * user and password before it connects. The maker's closure runs the search and picks the matching
 * node. The object it returns keeps the library and the found nodes alive, because the wrapped
 * file system works on one of those nodes by reference. LogOn has to succeed before ListFolder
 * gives entries, as both end in that wrapped file system.
 */
#include "vaultdesk/tools/compare/AgentLogon.h"

#include "jobdef/document/UiServices.h"
#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/tools/compare/AgentFileSystem.h"

#include <vector>

namespace vaultdesk::compare {

namespace {

// The agent layer's messages as warnings.
class CCompareAgentMessages : public ILocationMessages {
 public:
  explicit CCompareAgentMessages(IUiServices& ui) : m_ui(ui) {}
  void ShowMessage(const CString& text) override { m_ui.MessageBox(text, kMbOk | kMbIconWarning, 0); }

 private:
  IUiServices& m_ui;
};

// Owns what the found node needs: the library (its factory) and the search's
// nodes, released after the file system that uses them.
class CSearchedAgent : public IAgentFileSystem {
 public:
  // m_messages is declared before m_files, so it is already built when its address goes to the
  // file system. Keep that order.
  CSearchedAgent(IUiServices& ui, std::unique_ptr<CAgentAccess> access, std::vector<std::unique_ptr<CHostNode>> hosts,
                 CHostNode& host, unsigned short port)
      : m_ui(ui), m_messages(ui), m_access(std::move(access)), m_hosts(std::move(hosts)), m_host(host),
        m_files(std::make_unique<CHostAgentFileSystem>(host, &m_messages, port)) {}
  ~CSearchedAgent() override { m_files.reset(); }

  int LogOn() override {
    LogonRequest request;
    request.host = m_host.Name();
    request.user = m_host.GetUserName();
    // A cancelled dialog gives the logon's answer for "any other failure", so nothing is connected
    // and the node keeps its old user and password.
    if (m_ui.RunLogonDialog(request) != kIdOk) return 2;
    CString user = request.user;
    user.Trim();
    if (user.IsEmpty()) {
      SkinMessageBoxId(m_ui, 1404, kMbOk | kMbIconWarning);
      return 2;
    }
    m_host.SetUserName(request.user);
    m_host.SetPassword(request.password);
    return m_files->LogOn();
  }
  int ListFolder(const CString& path, std::vector<LiveEntry>& out) override { return m_files->ListFolder(path, out); }

 private:
  IUiServices& m_ui;
  CCompareAgentMessages m_messages;
  std::unique_ptr<CAgentAccess> m_access;
  std::vector<std::unique_ptr<CHostNode>> m_hosts;
  CHostNode& m_host;
  std::unique_ptr<CHostAgentFileSystem> m_files;
};

}  // namespace

std::function<std::unique_ptr<IAgentFileSystem>(const CString& computer)> SearchedAgentMaker(
    IUiServices& ui, std::string agentLibrary, unsigned short searchPort, unsigned searchTimeoutMs,
    unsigned short agentPort) {
  return [&ui, agentLibrary = std::move(agentLibrary), searchPort, searchTimeoutMs,
          agentPort](const CString& computer) -> std::unique_ptr<IAgentFileSystem> {
    auto access = std::make_unique<CAgentAccess>(agentLibrary);
    access->SetSearch(searchPort, searchTimeoutMs);
    std::vector<std::unique_ptr<CHostNode>> hosts;
    CCompareAgentMessages messages(ui);
    if (access->LoadAgentStub(hosts, &messages) != 0) return nullptr;
    for (auto& host : hosts) {
      // Either name of the node may match, in any letter case, and the first match is taken.
      if (host->Name().CompareNoCase(computer.GetString()) != 0 &&
          host->GetHostName().CompareNoCase(computer.GetString()) != 0)
        continue;
      // The reference stays good after `hosts` is moved: the vector holds pointers, so the node
      // itself does not change its address.
      CHostNode& found = *host;
      return std::make_unique<CSearchedAgent>(ui, std::move(access), std::move(hosts), found, agentPort);
    }
    return nullptr;
  };
}

}  // namespace vaultdesk::compare
