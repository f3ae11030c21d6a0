/*
 * Loads a shared library at run time, finds machines on the network through it, and lists their
 * drives, shares and folders as location nodes. Load() yields the factory from which the locator,
 * connection and local file objects are created. A search runs either in the calling thread or in
 * a worker whose result is collected later, and both feed replies through the same sink. For one
 * host the order is ConnectAgentHost, OpenFileSystemAgent, LogonAgent, then the listing functions,
 * which append to the caller's list or put it back to its former length on failure.
 */
#include "vaultdesk/locations/AgentAccess.h"

#include "platform/core/Errors.h"
#include "platform/host/HostName.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

std::string DefaultAgentLibraryPath() {
  char self[PATH_MAX] = {};
  // readlink writes no terminating NUL, so the string is built from the returned length. With the
  // program at /opt/app/desk, the result is /opt/app/libAgentshim.so.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  const std::size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
  return folder + "/libAgentshim.so";
}

CAgentAccess::CAgentAccess(std::string libraryPath) : m_path(std::move(libraryPath)) {}

CAgentAccess::~CAgentAccess() {
  // The worker calls into the library and hands out the factory's address, so it has to finish
  // before the factory is released and the handle closed.
  if (m_search.valid()) m_search.wait();
  if (m_factory) m_factory->release();
  // Loaded with RTLD_NODELETE: computer nodes that outlive this object still
  // reach code that stays mapped.
  if (m_handle) ::dlclose(m_handle);
}

// The library is opened once, but each call that finds the entry point makes a new factory and
// releases the old one. If the entry point is missing the handle is kept, so a later call repeats
// just the symbol lookup. A null factory gives false without a message.
bool CAgentAccess::Load(ILocationMessages* messages) {
  if (!m_handle) {
    // Only an absolute path is loaded: a bare name would be looked for on
    // the library search path.
    void* handle = m_path.empty() || m_path[0] != '/'
                       ? nullptr
                       : ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      // dlerror() is asked only when dlopen was really tried; a refused path has its own text.
      const char* why = m_path.empty() || m_path[0] != '/' ? "not an absolute path" : ::dlerror();
      CString text;
      text.Format(u"Unable to load '%S'.\n\n[os %u] %S\n", m_path.c_str(), static_cast<unsigned>(ERROR_MOD_NOT_FOUND),
                  why ? why : "");
      if (messages) messages->ShowMessage(text);
      return false;
    }
    m_handle = handle;
  }
  auto make = reinterpret_cast<MakeObjectFactoryFn>(::dlsym(m_handle, "make_Object_Factory"));
  if (!make) {
    CString text;
    text.Format(u"Unable to load '%S'.\n\n[os %u] %S\n", m_path.c_str(), static_cast<unsigned>(ERROR_PROC_NOT_FOUND),
                "make_Object_Factory is missing");
    if (messages) messages->ShowMessage(text);
    return false;
  }
  KPL::Object_Factory* factory = make();
  if (m_factory) m_factory->release();
  m_factory = factory;
  return m_factory != nullptr;
}

namespace {

// The host name of a search reply: its text up to the first NUL, at most
// 255 bytes, one name (no blank, separator or control character); empty
// when the reply is no name.
std::string ReplyHostName(const KPL::Host_Reply& reply) {
  // The count may reach 256 so that a name that is too long can be told from one that just fits:
  // 255 bytes pass, 256 bytes without a NUL are refused. The reply's length is tested before each
  // byte is read.
  std::size_t n = 0;
  while (n < reply.length && n < 256 && reply.bytes[n] != 0) ++n;
  if (n == 0 || n > 255) return std::string();
  std::string name(reinterpret_cast<const char*>(reply.bytes), n);
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the control character
  // test.
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\') return std::string();
  return name;
}

// Turns search replies into host nodes. It borrows the list and must not outlive it. The first
// reply for a name wins; a later one with another address is dropped, as is this computer's own.
class HostSink : public KPL::Sink<KPL::Host_Reply> {
 public:
  HostSink(std::vector<std::unique_ptr<CHostNode>>& out, KPL::Object_Factory* factory)
      : m_out(out), m_factory(factory) {}
  void put(const KPL::Host_Reply* reply) override {
    if (!reply || m_out.size() >= 4096) return;
    const std::string name = ReplyHostName(*reply);
    if (name.empty()) return;
    const CString wide = platform::FromUtf8(name);
    if (platform::EqualsNoCase(wide.str(), platform::GetLocalComputerName().str())) return;
    if (!m_out.empty() && m_out.front()->GetHostName() == wide) return;
    for (const auto& known : m_out)
      if (known->GetHostName() == wide) return;  // one node per machine, however often it answers
    auto node = std::make_unique<CHostNode>(wide, reply->address);
    node->SetAgentFactory(m_factory);
    node->SetUnverified(true);
    m_out.push_back(std::move(node));
  }

 private:
  std::vector<std::unique_ptr<CHostNode>>& m_out;
  KPL::Object_Factory* m_factory;
};

}  // namespace

// Searches in the calling thread. The list must come in empty, because front() is taken to be the
// local node added here. That node stays in the list even when loading fails with -1; a missing
// locator still counts as success with no machines found.
int CAgentAccess::LoadAgentStub(std::vector<std::unique_ptr<CHostNode>>& out, ILocationMessages* messages) {
  out.push_back(std::make_unique<CHostNode>(platform::GetLocalComputerName(), static_cast<std::uint32_t>(0)));
  if (!Load(messages)) return -1;
  out.front()->SetAgentFactory(m_factory);
  auto* locator = static_cast<KPL::Host_Locator*>(m_factory->create(1));
  if (!locator) return 0;
  HostSink sink(out, m_factory);
  // The sink lives on this stack frame and writes straight to the caller's list, so the replies
  // are in the list once this returns.
  locator->locate(m_searchPort, m_searchTimeoutMs, &sink);
  locator->release();
  return 0;
}

// Same start as LoadAgentStub, including the need for an empty list, but the search goes to a
// worker. The caller's list receives the local node only; the machines found come from
// TakeFoundMachines.
int CAgentAccess::BeginAgentSearch(std::vector<std::unique_ptr<CHostNode>>& out, ILocationMessages* messages) {
  // An earlier worker must end before Load() releases the factory it is using. Results nobody
  // collected are dropped with the old future.
  if (m_search.valid()) m_search.wait();
  m_search = {};
  out.push_back(std::make_unique<CHostNode>(platform::GetLocalComputerName(), static_cast<std::uint32_t>(0)));
  if (!Load(messages)) return -1;
  out.front()->SetAgentFactory(m_factory);
  auto* locator = static_cast<KPL::Host_Locator*>(m_factory->create(1));
  if (!locator) return 0;
  // The worker touches only the locator, its own list and the factory's
  // address for the nodes; this object waits for it before it goes.
  m_search = std::async(std::launch::async, [locator, factory = m_factory, port = m_searchPort,
                                             timeout = m_searchTimeoutMs] {
    // The worker fills a list of its own, so the caller may use its list meanwhile without a lock.
    std::vector<std::unique_ptr<CHostNode>> found;
    HostSink sink(found, factory);
    locator->locate(port, timeout, &sink);
    locator->release();
    return found;
  });
  return 0;
}

// Nullopt means the search is still running and the caller should ask again. get() empties the
// future, so the result is handed out once; later calls, or a call with no search begun, return an
// empty list.
std::optional<std::vector<std::unique_ptr<CHostNode>>> CAgentAccess::TakeFoundMachines(std::chrono::milliseconds wait) {
  if (!m_search.valid()) return std::vector<std::unique_ptr<CHostNode>>{};
  if (m_search.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return m_search.get();
}

bool IsThisComputer(const CHostNode& host) {
  return platform::EqualsNoCase(host.GetHostName().str(), platform::GetLocalComputerName().str());
}

// Returns 0 at once for this computer, which needs no connection, and for a host that already has
// one. The new connection is released here if connecting fails; on success it is handed to the
// host.
int ConnectAgentHost(CHostNode& host, unsigned short port) {
  if (IsThisComputer(host)) return 0;
  if (host.GetAgentConnection()) return 0;
  KPL::Object_Factory* factory = host.GetAgentFactory();
  if (!factory) return -1;
  auto* connection = static_cast<KPL::Connection*>(factory->create(2));
  if (!connection) return -1;
  CString address;
  host.GetAddressText(address);
  if (connection->connect(platform::ToUtf8(address.str()).c_str(), port) < 0) {
    connection->release();
    return -1;
  }
  host.SetAgentConnection(connection);
  return 0;
}

// This computer's file object comes straight from the factory, another machine's from its
// connection, so ConnectAgentHost has to succeed first for a remote host. Without a source, null
// is stored.
void OpenFileSystemAgent(CHostNode& host) {
  if (host.GetFileSystemAgent()) return;
  if (IsThisComputer(host)) {
    KPL::Object_Factory* factory = host.GetAgentFactory();
    host.SetFileSystemAgent(factory ? static_cast<KPL::Win32_Files*>(factory->create(3)) : nullptr, true);
    return;
  }
  KPL::Connection* connection = host.GetAgentConnection();
  host.SetFileSystemAgent(connection ? static_cast<KPL::Win32_Files*>(connection->query(1)) : nullptr, false);
}

// Returns 0 when logged on, 1 when the logon was refused or there is no file object, and 2 for any
// other failure.
int LogonAgent(CHostNode& host, const CString& user, const CString& password, ILocationMessages* messages) {
  KPL::Win32_Files* files = host.GetFileSystemAgent();
  if (!files) return 1;
  if (files->logon(user, password) == 0) return 0;
  // The error is read before the message is shown, since later calls could change it.
  const bool wrong = KPL::LastError() == static_cast<int>(ERROR_LOGON_FAILURE);
  // The message names neither the user nor the password.
  if (messages) messages->ShowMessage(LocationText(wrong ? 1410 : 1409));
  return wrong ? 1 : 2;
}

namespace {

// Collects the library's records as nodes, up to kMaxListedNodes.
template <typename Record, typename Make>
class NodeSink : public KPL::Sink<Record> {
 public:
  NodeSink(std::vector<std::unique_ptr<CLocationNode>>& out, Make make) : m_out(out), m_make(make) {}
  void put(const Record* record) override {
    if (!record) return;
    // The bound counts what the list held before as well. The record that fills the last place is
    // kept; the next one sets the flag, even if m_make would have skipped it.
    if (m_out.size() >= kMaxListedNodes) {
      m_overflow = true;
      return;
    }
    // A null node means the record is to be skipped, which is no error.
    if (auto node = m_make(*record)) m_out.push_back(std::move(node));
  }
  bool Overflowed() const { return m_overflow; }

 private:
  std::vector<std::unique_ptr<CLocationNode>>& m_out;
  Make m_make;
  bool m_overflow = false;
};

// Lets the caller name the record type while the lambda's type, which cannot be written out, is
// deduced.
template <typename Record, typename Make>
NodeSink<Record, Make> MakeSink(std::vector<std::unique_ptr<CLocationNode>>& out, Make make) {
  return NodeSink<Record, Make>(out, make);
}

// A listing past the bound fails and leaves nothing behind.
int Finish(int rc, bool overflow, std::vector<std::unique_ptr<CLocationNode>>& out, std::size_t before) {
  if (rc < 0 || overflow) {
    // Nodes added before the failure are destroyed: with 3 on entry and 40 added, the list is back
    // to 3.
    out.resize(before);
    return -1;
  }
  return 0;
}

// Shared by the three network listings, which differ in name, level and the kind given to the
// nodes.
int ListNetwork(KPL::Win32_Files* files, const char16_t* name, int level, DWORD kind,
                std::vector<std::unique_ptr<CLocationNode>>& out) {
  if (!files) return -1;
  const std::size_t before = out.size();
  auto sink = MakeSink<KPL::Network_Entry>(out, [kind](const KPL::Network_Entry& e) -> std::unique_ptr<CLocationNode> {
    std::size_t n = 0;
    while (n < std::size(e.remoteName) && e.remoteName[n]) ++n;
    // An empty name, or one that fills the whole array without a NUL, is skipped.
    if (n == 0 || n == std::size(e.remoteName)) return nullptr;
    auto node = CFileSystemNode::FromNetworkPath(CString(std::u16string(e.remoteName, n)), kind);
    node->SetCheckState(CLocationNode::kUnchecked);
    // Only shares can be ticked; domains and servers are just steps on the way to them.
    if (kind != CLocationNode::kKindShare) node->SetHasCheckBox(false);
    return node;
  });
  const int rc = files->list_network(name, level, &sink);
  return Finish(rc, sink.Overflowed(), out, before);
}

}  // namespace

int ListAgentDrives(KPL::Win32_Files* files, std::vector<std::unique_ptr<CLocationNode>>& out) {
  if (!files) return -1;
  const std::size_t before = out.size();
  auto sink = MakeSink<KPL::Drive_Entry>(out, [](const KPL::Drive_Entry& d) -> std::unique_ptr<CLocationNode> {
    auto node = std::make_unique<CFileSystemNode>(d);
    node->SetCheckState(CLocationNode::kUnchecked);
    return node;
  });
  const int rc = files->list_drives(&sink);
  return Finish(rc, sink.Overflowed(), out, before);
}

int ListNetworkDomains(KPL::Win32_Files* files, std::vector<std::unique_ptr<CLocationNode>>& out) {
  return ListNetwork(files, nullptr, 6, CLocationNode::kKindDomain, out);
}

int ListNetworkServers(const CString& domain, KPL::Win32_Files* files,
                       std::vector<std::unique_ptr<CLocationNode>>& out) {
  return ListNetwork(files, domain, 1, CLocationNode::kKindServer, out);
}

int ListNetworkShares(const CString& server, KPL::Win32_Files* files,
                      std::vector<std::unique_ptr<CLocationNode>>& out) {
  return ListNetwork(files, server, 2, CLocationNode::kKindShare, out);
}

int ListAgentFolder(KPL::Win32_Files* files, const CString& path, std::vector<std::unique_ptr<CLocationNode>>& out) {
  if (!files) return -1;
  const std::size_t before = out.size();
  auto sink = MakeSink<KPL::File_Entry>(out, [](const KPL::File_Entry& e) -> std::unique_ptr<CLocationNode> {
    auto node = std::make_unique<CFileSystemNode>(e);
    // The entries for the folder itself and its parent would lead a walk down the tree round in
    // circles.
    if (node->Name().IsEmpty() || node->Name() == u"." || node->Name() == u"..") return nullptr;
    // Attributes 0x30 contain this bit and make a folder; 0x20 does not, and the node keeps the
    // kind its constructor gave it.
    if (e.attributes & 0x10) node->SetKind(CLocationNode::kKindFolder);
    node->SetCheckState(CLocationNode::kUnchecked);
    return node;
  });
  const int rc = files->list_folder(path, &sink);
  // Only this one error counts as an empty folder, and nodes already added are dropped. Other
  // errors, and a listing past the bound, go on to Finish and return -1.
  if (rc < 0 && KPL::LastError() == static_cast<int>(ERROR_PATH_NOT_FOUND) && !sink.Overflowed()) {
    out.resize(before);
    return 0;  // a folder that is gone is empty
  }
  return Finish(rc, sink.Overflowed(), out, before);
}
