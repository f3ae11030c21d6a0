// Reaching this computer and the agent machines through the agent client
// library libAgentshim.so: the library is loaded on demand by its absolute
// path beside the program (never through the library search path), the
// network is searched for agents, and each computer node connects, opens
// its file-system object and logs on only when the user opens it. Machines
// found by the search are unverified: anyone on the network can answer the
// probe, so nothing is sent to one (no connection, no stored logon) before
// the user asks for it. The listings of the library become location nodes,
// bounded in count.
//
// One CAgentAccess per tree, on the user-interface thread; the computer
// nodes it makes keep the library's objects and release them themselves
// (the library stays mapped for the process once loaded).
#pragma once

#include "agentshim/Kpl.h"
#include "vaultdesk/locations/LocationNode.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Where messages for the user go (the shell's message box in the
// application, a recording fake in the tests).
class ILocationMessages {
 public:
  virtual ~ILocationMessages() = default;
  virtual void ShowMessage(const CString& text) = 0;
};

// "<folder of the running program>/libAgentshim.so".
std::string DefaultAgentLibraryPath();

// The most nodes one listing gives; a longer listing fails as a whole
// rather than showing part of a folder as all of it.
inline constexpr std::size_t kMaxListedNodes = 200000;

class CAgentAccess {
 public:
  explicit CAgentAccess(std::string libraryPath = DefaultAgentLibraryPath());
  ~CAgentAccess();
  CAgentAccess(const CAgentAccess&) = delete;
  CAgentAccess& operator=(const CAgentAccess&) = delete;

  // The probe's UDP port and how long the search waits for answers.
  void SetSearch(unsigned short port, unsigned timeoutMs) {
    m_searchPort = port;
    m_searchTimeoutMs = timeoutMs;
  }

  // This computer first, then the machines that answered the search (not
  // this computer again, whatever the letter case of its name): 0, or -1
  // when the library cannot be loaded (the message names it and why; the
  // list still holds this computer). Every node gets the library's factory.
  int LoadAgentStub(std::vector<std::unique_ptr<CHostNode>>& out, ILocationMessages* messages);
  // LoadAgentStub with the search left to a worker, so that the caller
  // draws this computer at once: `out` holds this computer, and the
  // machines that answer come from TakeFoundMachines once the search ends.
  int BeginAgentSearch(std::vector<std::unique_ptr<CHostNode>>& out, ILocationMessages* messages);
  // The machines that answered the search begun (as LoadAgentStub lists
  // them after this computer), once it has ended, waiting at most `wait`
  // for it; nullopt while it still runs, an empty list when none was begun.
  std::optional<std::vector<std::unique_ptr<CHostNode>>> TakeFoundMachines(std::chrono::milliseconds wait);
  KPL::Object_Factory* Factory() const { return m_factory; }

 private:
  bool Load(ILocationMessages* messages);

  std::string m_path;
  void* m_handle = nullptr;
  KPL::Object_Factory* m_factory = nullptr;
  unsigned short m_searchPort = 10001;
  unsigned m_searchTimeoutMs = 1000;
  // The search on its worker; waited for before the library's factory goes.
  std::future<std::vector<std::unique_ptr<CHostNode>>> m_search;
};

// The agent side of a computer node.
// 0 for this computer (no connection needed) or when connected; -1 when no
// connection could be made (the node keeps no file-system object).
int ConnectAgentHost(CHostNode& host, unsigned short port = 10000);
// The local file-system object for this computer, else the connection's.
void OpenFileSystemAgent(CHostNode& host);
// 0 logged on; 1 without a file-system object or for a wrong user or
// password (message 1410); 2 for any other failure (message 1409).
int LogonAgent(CHostNode& host, const CString& user, const CString& password, ILocationMessages* messages);
// Whether the host is this computer (by name, any letter case).
bool IsThisComputer(const CHostNode& host);

// The listings of a file-system object as nodes: 0 or -1 (also for a null
// object and a listing past kMaxListedNodes). A folder that no longer
// exists lists as empty.
int ListAgentDrives(KPL::Win32_Files* files, std::vector<std::unique_ptr<CLocationNode>>& out);
int ListNetworkDomains(KPL::Win32_Files* files, std::vector<std::unique_ptr<CLocationNode>>& out);
int ListNetworkServers(const CString& domain, KPL::Win32_Files* files, std::vector<std::unique_ptr<CLocationNode>>& out);
int ListNetworkShares(const CString& server, KPL::Win32_Files* files, std::vector<std::unique_ptr<CLocationNode>>& out);
int ListAgentFolder(KPL::Win32_Files* files, const CString& path, std::vector<std::unique_ptr<CLocationNode>>& out);
