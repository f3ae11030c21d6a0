/*
 * Ties the listing service to ACE. init routes the log, reads the options, prepares the spool and
 * opens the acceptor; fini takes this down again, connections before the job manager and the
 * options they may use. For each connection the acceptor asks the creation strategy for a handler
 * tied to its registry, and in THREAD mode the concurrency strategy then runs that handler on a
 * thread of its own. The service object owns the acceptor and both strategies, while the log
 * routing, options and job manager are shared by the whole process.
 */
#include "peerlist/ListService.h"

#include "peerlist/Catalog.h"
#include "peerlist/JobManager.h"
#include "peerlist/ListOptions.h"
#include "platform/core/String.h"
#include "platform/eventlog/EventLog.h"

#include <sys/socket.h>

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <new>

using peerlist::LogText;

namespace peerlist {

namespace {

// Every line of the framework's log goes to the event log.
class EventLogBackend : public ACE_Log_Msg_Backend {
 public:
  int open(const ACE_TCHAR*) override {
    if (!m_source) m_source = platform::RegisterEventSourceW(nullptr, u"Peerlist");
    return 0;
  }
  int reset() override { return 0; }
  int close() override {
    if (m_source) platform::DeregisterEventSource(m_source);
    m_source = nullptr;
    return 0;
  }
  ssize_t log(ACE_Log_Record& record) override {
    // The source is registered on first use, so a line logged before open was called still
    // arrives.
    if (!m_source) open(nullptr);
    std::string text = record.msg_data();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const ACE_UINT32 priority = record.type();
    WORD type = EVENTLOG_INFORMATION_TYPE;
    // Priorities are rising bit values, so this also takes LM_CRITICAL, LM_ALERT and LM_EMERGENCY.
    // What is neither this nor LM_WARNING, such as LM_DEBUG, stays an information event.
    if (priority >= LM_ERROR) type = EVENTLOG_ERROR_TYPE;
    else if (priority == LM_WARNING) type = EVENTLOG_WARNING_TYPE;
    const std::u16string wide = platform::FromUtf8(text);
    const char16_t* strings[1] = {wide.c_str()};
    platform::ReportEventW(m_source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    return static_cast<ssize_t>(text.size());
  }

 private:
  HEVENTSOURCE m_source = nullptr;
};

EventLogBackend& Backend() {
  static EventLogBackend* backend = new EventLogBackend;  // outlives every thread's log
  return *backend;
}

void RouteLogToEventLog() {
  ACE_Log_Msg::msg_backend(&Backend());
  ACE_LOG_MSG->set_flags(ACE_Log_Msg::CUSTOM);
}

}  // namespace

// Replaces the strategy's default, which could not hand the registry to the handler's constructor.
// It must therefore also set the reactor, as the default does.
int LCH_Creation_Strategy_T::make_svc_handler(List_Control_Handler_T*& handler) {
  handler = new (std::nothrow) List_Control_Handler_T(thr_mgr_, &m_registry);
  if (!handler) {
    errno = ENOMEM;
    return -1;
  }
  handler->reactor(reactor_);
  return 0;
}

List_Service::List_Service() = default;

List_Service::~List_Service() {
  // Does nothing after fini, which leaves all three pointers null; it matters for an object
  // destroyed without it.
  DropStrategies();
}

void List_Service::DropStrategies() {
  // The acceptor goes first because it holds pointers to both strategies.
  delete m_acceptor;
  m_acceptor = nullptr;
  delete m_concurrency;
  m_concurrency = nullptr;
  delete m_creation;
  m_creation = nullptr;
}

int List_Service::init(int argc, ACE_TCHAR* argv[]) {
  // Comes first so that a wrong option or spool is already reported in the event log.
  RouteLogToEventLog();
  peerlist::BindCatalog();
  List_Options& options = List_Options::Instance();
  std::string bad;
  bool unknown = false;
  if (!options.Parse(argc, argv, bad, unknown)) {
    if (unknown) ACE_ERROR((LM_ERROR, LogText("Unknown option %s (or one without its value) for Peerlist\n"), bad.c_str()));
    else ACE_ERROR((LM_ERROR, LogText("Bad value of option %s for Peerlist\n"), bad.c_str()));
    return -1;
  }
  std::string spool;
  if (!PrepareSpool(spool)) {
    ACE_ERROR((LM_ERROR, LogText("Unable to prepare job spool '%s' for Peerlist: %m\n"), spool.c_str()));
    return -1;
  }
  Job_Manager::Instance().SetReactor(ACE_Reactor::instance());
  ACE_DEBUG((LM_INFO, LogText("Initialize Peerlist at port %u\n"), static_cast<unsigned>(options.port)));
  // A repeated init stops the old listener and frees its strategies before new ones are made.
  if (m_acceptor) m_acceptor->close();
  DropStrategies();
  // Kept in the object because fini must know whether connection threads have to be awaited.
  m_threadMode = options.concurrency == THREAD;
  ACE_Thread_Manager* threads = ACE_Thread_Manager::instance();
  m_creation = new (std::nothrow) LCH_Creation_Strategy_T(threads, ACE_Reactor::instance(), m_threadMode);
  if (m_threadMode) m_concurrency = new (std::nothrow) ACE_Thread_Strategy<List_Control_Handler_T>(threads, THR_DETACHED | THR_NEW_LWP, 1);
  m_acceptor = new (std::nothrow) ACE_Strategy_Acceptor<List_Control_Handler_T, ACE_SOCK_Acceptor>;
  // A null m_concurrency is an error only in THREAD mode; otherwise the acceptor uses its default,
  // which runs handlers on the reactor.
  if (!m_creation || !m_acceptor || (m_threadMode && !m_concurrency)) {
    errno = ENOMEM;
    return -1;
  }
  ACE_INET_Addr address(options.port, options.address.c_str(), AF_INET);
  if (m_acceptor->open(address, ACE_Reactor::instance(), m_creation, nullptr, m_concurrency, nullptr, nullptr, nullptr,
                       1, 1) == -1) {
    ACE_ERROR((LM_ERROR, LogText("Unable to listen port %u for Peerlist: %m\n"), static_cast<unsigned>(options.port)));
    return -1;
  }
  // The framework listens with a backlog of 5; a burst of peers would wait
  // for their connects to be retried.
  ::listen(m_acceptor->acceptor().get_handle(), SOMAXCONN);
  return 0;
}

int List_Service::fini() {
  if (m_acceptor) m_acceptor->close();
  delete m_acceptor;
  m_acceptor = nullptr;
  // Closes every connection: at once outside THREAD mode, else by ending
  // each connection thread's read.
  delete m_creation;
  m_creation = nullptr;
  // Must follow the deletion of m_creation, which ends the reads these threads block in; the
  // concurrency strategy and the job manager stay until the threads are gone.
  if (m_threadMode) ACE_Thread_Manager::instance()->wait();
  delete m_concurrency;
  m_concurrency = nullptr;
  Job_Manager::Instance().Shutdown();
  List_Options::Delete();
  ACE_LOG_MSG->clr_flags(ACE_Log_Msg::CUSTOM);
  ACE_Log_Msg::msg_backend(nullptr);
  return 0;
}

}  // namespace peerlist

namespace {
// The pointer must be the ACE_Service_Object* the factory returned, since void* keeps no type to
// adjust it by; the virtual destructor does the rest.
void DeleteListService(void* object) { delete static_cast<ACE_Service_Object*>(object); }
}  // namespace

extern "C" ACE_Service_Object* _make_List_Service(void (**gobbler)(void*)) {
  if (gobbler) *gobbler = DeleteListService;
  return new (std::nothrow) peerlist::List_Service;
}
