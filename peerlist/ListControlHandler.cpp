/*
 * Serves one control connection: bytes are gathered into lines, and a line is either a command or,
 * during an upload, a line of a job file. The same Feed runs in two modes, called from the
 * reactor's handle_input or from svc on a thread of its own. In reactor mode a logon is checked on
 * a separate thread while reading is suspended, and the lines behind it wait for the answer. Apart
 * from quit and failed sends, a command ends with a "." line, which an upload or a pending logon
 * sends later. The registry counts connections in total and per peer.
 */
#include "peerlist/ListControlHandler.h"

#include "peerlist/AgentLogon.h"
#include "peerlist/Catalog.h"
#include "peerlist/FileListModel.h"
#include "peerlist/JobManager.h"
#include "peerlist/ListOptions.h"
#include "peerlist/LogonBackoff.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/PeerOwner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <system_error>
#include <thread>

using peerlist::LogText;

namespace peerlist {

namespace {

constexpr char kSyntaxError[] = "500 Syntax error, command unrecognized.\n";
constexpr char kNotLoggedIn[] = "530 Not logged in.\n";
constexpr char kLoggedIn[] = "230 User logged in, proceed.\n";
constexpr char kDone[] = "250 Requested file action okay, completed.\n";
constexpr char kNotTaken[] = "550 Requested action not taken.\n";
constexpr char kBadArguments[] = "501 Syntax error in parameters or arguments.\n";
constexpr char kClosing[] = "221 Service closing control connection.\n";
constexpr std::size_t kListPiece = 64 * 1024;

using Handler = int (*)(List_Control_Handler_T&, const std::vector<std::string>&);

// In thread mode svc may block on its connection's own thread; otherwise the calls come from the
// shared reactor and should not wait.
bool IsThreadMode() { return List_Options::Instance().concurrency == THREAD; }

// The act of the timer that starts a logon at its turn (the idle timer has none).
const char kLogonTurn = 0;

ACE_Time_Value TimeValue(std::chrono::steady_clock::duration span) {
  // 1,500,000 microseconds become 1 second and 500,000 microseconds.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  ACE_Time_Value value;
  value.set(static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000));
  return value;
}

}  // namespace

// A logon checked on a thread of its own; shared by that thread and the
// reactor, which hears of its end through `event`.
struct LogonWork {
  std::string name, password;
  // Written by the logon's thread before it signals the event, and read on the reactor after the
  // event is readable.
  LogonResult result;
  int event = -1;
  ~LogonWork() {
    if (!password.empty()) ::explicit_bzero(password.data(), password.size());
    if (event >= 0) ::close(event);
  }
};

// Waits on the reactor for a logon's thread and hands the result to its
// connection; a connection that closes first lets it go.
class LogonWaiter : public ACE_Event_Handler {
 public:
  LogonWaiter(List_Control_Handler_T* handler, std::shared_ptr<LogonWork> work, ACE_Reactor* reactor)
      : ACE_Event_Handler(reactor), m_handler(handler), m_work(std::move(work)) {}
  ACE_HANDLE get_handle() const override { return m_work->event; }
  int handle_input(ACE_HANDLE) override {
    std::uint64_t count = 0;
    // Nothing to read yet, so the waiter stays registered.
    if (::read(m_work->event, &count, sizeof count) < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    List_Control_Handler_T* handler = m_handler;
    m_handler = nullptr;
    // FinishLogon clears the connection's pointer to this waiter, so the close does not try to
    // remove the waiter while it is still running.
    if (handler && handler->FinishLogon(*m_work) < 0) handler->close(0);
    // Makes the reactor remove the waiter, whose handle_close then deletes it.
    return -1;
  }
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override {
    delete this;
    return 0;
  }
  void Abandon() { m_handler = nullptr; }

 private:
  // Null once the connection has closed or has received its result.
  List_Control_Handler_T* m_handler;
  std::shared_ptr<LogonWork> m_work;
};

HandlerRegistry::~HandlerRegistry() {
  std::lock_guard<std::mutex> guard(m_lock);
  for (List_Control_Handler_T* handler : m_handlers) {
    // The destructor of a handler that still has its registry calls Remove, which would take the
    // lock held here a second time and change the set during the loop. Detach therefore comes
    // before the close.
    handler->Detach();
    if (m_threadMode) {
      // Its thread's next read fails and the thread ends by itself.
      ::shutdown(handler->get_handle(), SHUT_RDWR);
    } else {
      handler->close(0);
    }
  }
  m_handlers.clear();
}

// The returned number includes the new connection, and open compares it with the limit.
std::size_t HandlerRegistry::Add(List_Control_Handler_T* handler) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_handlers.insert(handler);
  return m_handlers.size();
}

void HandlerRegistry::Remove(List_Control_Handler_T* handler) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_handlers.erase(handler);
}

unsigned HandlerRegistry::CountPeer(std::uint64_t peer) {
  std::lock_guard<std::mutex> guard(m_lock);
  // A peer seen for the first time starts at 0, so its first connection returns 1.
  return ++m_perPeer[peer];
}

void HandlerRegistry::UncountPeer(std::uint64_t peer) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto it = m_perPeer.find(peer);
  // An entry is erased at 0, so that the map holds just the peers with live connections.
  if (it != m_perPeer.end() && --it->second == 0) m_perPeer.erase(it);
}

std::uint64_t List_Control_Handler_T::PeerKey(std::uint32_t address, std::optional<uid_t> owner) {
  return (address >> 24) == 127 && owner ? (std::uint64_t{1} << 32) | *owner : address;
}

List_Control_Handler_T::List_Control_Handler_T(ACE_Thread_Manager* threads, HandlerRegistry* registry)
    : Base(threads), m_registry(registry) {}

List_Control_Handler_T::~List_Control_Handler_T() {
  // A logon is still under way. Its thread may run on, because it shares the LogonWork, but its
  // result no longer reaches a connection.
  if (m_waiter) {
    LogonWaiter* waiter = m_waiter;
    m_waiter = nullptr;
    waiter->Abandon();
    reactor()->remove_handler(waiter, ACE_Event_Handler::READ_MASK);  // its close deletes it
  }
  // A logon whose peer went away before its answer gives its turn back.
  if (m_logon) LogonBackoff::Instance().Done(m_logonKey, true);
  // A connection refused before it was counted must not lower its peer's count.
  if (m_registry && m_counted) m_registry->UncountPeer(m_peerKey);
  if (m_registry) m_registry->Remove(this);
  // The connection ended in the middle of an upload, so the partial file is closed and unlinked
  // and never run.
  if (m_upload != UploadMode::kNone) {
    if (m_open) ACE_ERROR((LM_ERROR, LogText("Unable to read job config from peer(%s): %m\n"), m_peer));
    DropUpload();
  }
}

int List_Control_Handler_T::open(void* acceptor) {
  const List_Options& options = List_Options::Instance();
  // Registered first, so that the count includes this connection. The failures below simply return
  // -1, as the destructor takes the registration and the count back.
  const std::size_t live = m_registry ? m_registry->Add(this) : 1;
  // In thread mode the socket stays blocking and is read by svc, so neither the base class's open
  // nor the non-blocking mode is used.
  if (!IsThreadMode()) {
    if (Base::open(acceptor) == -1) return -1;
    peer().enable(ACE_NONBLOCK);
  }
  ACE_INET_Addr address;
  if (peer().get_remote_addr(address) == -1) {
    ACE_ERROR((LM_ERROR, LogText("Unable to get peer address\n")));
    return -1;
  }
  if (address.addr_to_string(m_peer, sizeof m_peer, 1) != 0) {
    ACE_ERROR((LM_ERROR, LogText("Unable to convert peer address to string\n")));
    return -1;
  }
  m_peerAddress = address.get_ip_address();
  if ((m_peerAddress >> 24) == 127) m_peerOwner = platform::LoopbackPeerOwner(get_handle());
  m_peerKey = PeerKey(m_peerAddress, m_peerOwner);
  if (live > options.maxConnections) {
    ACE_ERROR((LM_WARNING, LogText("Refuse peer(%s): %u connections are served.\n"), m_peer,
               options.maxConnections));
    return -1;
  }
  // One peer alone cannot take every connection.
  m_counted = m_registry != nullptr;
  // m_counted is set before the count is raised, so that a connection refused here is also
  // uncounted by the destructor.
  if (m_registry && m_registry->CountPeer(m_peerKey) > options.PerAddressLimit()) {
    // The key differs from the address only when an owner was found, so m_peerOwner has a value in
    // this branch.
    if (m_peerKey != m_peerAddress)
      ACE_ERROR((LM_WARNING, LogText("Refuse peer(%s): %u connections of its user (uid %u) are served.\n"), m_peer,
                 options.PerAddressLimit(), static_cast<unsigned>(*m_peerOwner)));
    else
      ACE_ERROR((LM_WARNING, LogText("Refuse peer(%s): %u connections from its address are served.\n"), m_peer,
                 options.PerAddressLimit()));
    return -1;
  }
  ACE_DEBUG((LM_DEBUG, LogText("Peer(%s) establishes connection.\n"), m_peer));
  m_open = true;
  m_lastInput = std::chrono::steady_clock::now();
  const unsigned idle = options.IdleLimit(false);
  // Thread mode needs no timer, because svc puts the idle limit on each receive.
  if (!IsThreadMode() && idle > 0) ScheduleIdleCheck(std::chrono::seconds(idle));
  return 0;
}

void List_Control_Handler_T::ScheduleIdleCheck(std::chrono::steady_clock::duration after) {
  // The timer fires once; handle_timeout schedules the next look itself.
  reactor()->schedule_timer(this, nullptr, TimeValue(after));
}

int List_Control_Handler_T::SendQuietly(const std::string& text) {
  const List_Options& options = List_Options::Instance();
  ssize_t sent;
  // A configured idle time also limits a send, so that a peer that stops reading cannot hold the
  // caller for good.
  if (options.idle && *options.idle > 0) {
    ACE_Time_Value limit(static_cast<time_t>(*options.idle));
    sent = peer().send_n(text.data(), text.size(), &limit);
  } else {
    sent = peer().send_n(text.data(), text.size());
  }
  // A short count is a failure, even though part of the text may have reached the peer.
  return sent == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

int List_Control_Handler_T::SendReply(const std::string& text) {
  if (SendQuietly(text) == 0) return 0;
  // The line ends are cut from the copy for the log only.
  std::string shown = text;
  while (!shown.empty() && shown.back() == '\n') shown.pop_back();
  ACE_ERROR((LM_ERROR, LogText("Unable to send '%s' to peer(%s): %m\n"), shown.c_str(), m_peer));
  return -1;
}

int List_Control_Handler_T::handle_input(ACE_HANDLE) {
  char buffer[4096];
  const ssize_t n = peer().recv(buffer, sizeof buffer);
  // A spurious wake-up of the non-blocking socket, not an end of the connection.
  if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)) return 0;
  if (n <= 0) {
    if (n < 0) ACE_ERROR((LM_ERROR, LogText("Unable to receive request from peer(%s): %m\n"), m_peer));
    else ACE_DEBUG((LM_DEBUG, LogText("Peer(%s) closes connection.\n"), m_peer));
    return -1;
  }
  m_lastInput = std::chrono::steady_clock::now();
  return Feed(buffer, static_cast<std::size_t>(n));
}

int List_Control_Handler_T::handle_timeout(const ACE_Time_Value&, const void* act) {
  // The timer is recognized by the address of kLogonTurn; its value plays no part.
  if (act == &kLogonTurn) {
    if (m_logon) StartLogonThread();
    return 0;
  }
  const List_Options& options = List_Options::Instance();
  const unsigned idle = options.IdleLimit(m_user.has_value());
  const auto quiet = std::chrono::steady_clock::now() - m_lastInput;
  const auto limit = std::chrono::seconds(idle);
  // Input does not touch the timer but just moves m_lastInput, so the quiet time is worked out
  // here. A pending logon is not idleness, since the peer is the one waiting.
  if (idle > 0 && !m_logon && quiet >= limit) {
    ACE_DEBUG((LM_DEBUG, LogText("Peer(%s) idle for %u seconds: connection closed.\n"), m_peer, idle));
    return -1;
  }
  // Looked at again when the limit would be reached, or (a logon under way,
  // or none that applies now: a logoff may bring one back) a while later.
  const unsigned other = std::max(1u, options.IdleLimit(false));
  // With a limit of 60 seconds and 45 quiet ones, the next look comes in 15 seconds.
  if (idle > 0 && !m_logon) ScheduleIdleCheck(limit - quiet);
  else ScheduleIdleCheck(std::chrono::seconds(m_logon ? 1u : other));
  return 0;
}

int List_Control_Handler_T::svc() {
  platform::BeginServiceThread();
  const List_Options& options = List_Options::Instance();
  char buffer[4096];
  for (;;) {
    ssize_t n;
    // Asked anew for each receive, because a logon or logoff in the last line can change the
    // limit.
    const unsigned idle = options.IdleLimit(m_user.has_value());
    if (idle > 0) {
      ACE_Time_Value limit(static_cast<time_t>(idle));
      n = peer().recv(buffer, sizeof buffer, &limit);
      if (n < 0 && errno == ETIME) {
        ACE_DEBUG((LM_DEBUG, LogText("Peer(%s) idle for %u seconds: connection closed.\n"), m_peer, idle));
        break;
      }
    } else {
      n = peer().recv(buffer, sizeof buffer);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) ACE_ERROR((LM_ERROR, LogText("Unable to receive request from peer(%s): %m\n"), m_peer));
      else ACE_DEBUG((LM_DEBUG, LogText("Peer(%s) closes connection.\n"), m_peer));
      break;
    }
    if (Feed(buffer, static_cast<std::size_t>(n)) != 0) break;
  }
  return -1;
}

// One receive may bring part of a line or several lines. Complete lines are handled in order, and
// an unfinished rest stays in m_lines for the next call. -1 tells the caller to close the
// connection.
int List_Control_Handler_T::Feed(const char* data, std::size_t size) {
  m_lines.Append(data, size);
  std::string line;
  for (;;) {
    switch (m_lines.Next(line)) {
      case LineAssembler::Result::kNeedMore:
        return 0;
      case LineAssembler::Result::kTooLong:
        ACE_ERROR((LM_ERROR, LogText("Peer(%s) sent a line longer than %u bytes: connection closed.\n"), m_peer,
                   static_cast<unsigned>(kMaxLineBytes)));
        SendReply(kSyntaxError);
        return -1;
      case LineAssembler::Result::kLine: {
        // During an upload each line is data, even one that reads like a command.
        const int result = m_upload != UploadMode::kNone ? UploadLine(line) : Request(line);
        if (result < 0) return -1;
        // The remaining lines stay in m_lines, and FinishLogon resumes them with an empty Feed.
        // Handling them now would run commands before it is known who the user is.
        if (m_logon) return 0;  // the lines behind a logon wait for its end
        break;
      }
    }
  }
}

namespace {

// Runs `body` with the logged-on user's rights; false when they cannot be taken.
template <typename Body>
int AsLoggedOnUser(List_Control_Handler_T& handler, Body body) {
  // The caller must have checked that a user is logged on, as List does, since the account is
  // dereferenced here.
  const platform::UserAccount& user = *handler.LoggedOn();
  // The user's rights last until this function returns, so they cover the whole of body and no
  // more.
  platform::ImpersonationGuard guard(user);
  if (!guard.ok()) {
    ACE_ERROR((LM_ERROR, LogText("Unable to impersonate logged on user '%s': err=%u\n"), user.name.c_str(),
               static_cast<unsigned>(errno)));
    return handler.SendReply(kNotTaken);
  }
  return body();
}

int Quit(List_Control_Handler_T& handler, const std::vector<std::string>&) {
  handler.SendReply(kClosing);
  return -1;
}

int Logoff(List_Control_Handler_T& handler, const std::vector<std::string>& args) {
  // For another kind nothing changes, and Request answers with just the end line.
  if (ParseKind(args).kind != "fs") return 0;
  handler.SetLoggedOn(std::nullopt);
  return handler.SendReply(kLoggedIn);
}

struct Command {
  const char* name;
  int which;
};
// The table ends at the null name, so a new command goes before that entry and needs a case in
// Request; a name without a case would fall to the default and quit.
enum { kLs, kLogon, kLogoff, kBackup, kKill, kQuit };
constexpr Command kCommands[] = {{"ls", kLs},         {"list", kLs}, {"logon", kLogon}, {"logoff", kLogoff},
                                 {"backup", kBackup}, {"kill", kKill}, {"quit", kQuit},  {nullptr, -1}};

}  // namespace

bool List_Control_Handler_T::MayRunJobs() const {
  const List_Options& options = List_Options::Instance();
  // A listed address may run jobs without a logon; otherwise it takes a logged-on user who is root
  // or a member of the operator group.
  if (std::find(options.allowed.begin(), options.allowed.end(), m_peerAddress) != options.allowed.end()) return true;
  if (!m_user) return false;
  if (m_user->uid == 0) return true;
  // With no operator group configured, root is the only user who qualifies.
  if (!options.operatorGid) return false;
  // Looked up on each call, so the answer is not remembered from the logon.
  const std::vector<gid_t> groups = platform::LoginGroups(*m_user);
  return std::find(groups.begin(), groups.end(), *options.operatorGid) != groups.end();
}

int List_Control_Handler_T::Request(const std::string& line) {
  std::vector<std::string> words = SplitWords(line);
  int result;
  const Command* found = nullptr;
  // An empty line has no words, finds no command and gets the syntax error reply.
  if (!words.empty())
    for (const Command* c = kCommands; c->name; ++c)
      if (::strcasecmp(c->name, words[0].c_str()) == 0) {
        found = c;
        break;
      }
  if (!found) {
    result = SendReply(kSyntaxError);
  } else {
    std::vector<std::string> args(words.begin() + 1, words.end());
    switch (found->which) {
      case kLs: result = List(args); break;
      case kLogon: result = Logon(args); break;
      case kLogoff: result = Logoff(*this, args); break;
      case kBackup: result = Backup(); break;
      case kKill: result = Kill(args); break;
      default: result = Quit(*this, args); break;
    }
  }
  // A negative result closes the connection, so no end line is sent after it.
  if (result < 0) return -1;
  if (m_upload != UploadMode::kNone) return 0;  // the end line follows the upload
  if (m_logon) return 0;                        // and the end of a logon under way
  return SendReply(".\n");
}

int List_Control_Handler_T::Logon(const std::vector<std::string>& args) {
  const KindAndWords kw = ParseKind(args);
  if (kw.kind != "fs") return 0;
  if (kw.words.size() < 2 || kw.words[0].empty()) {
    ACE_ERROR((LM_ERROR, LogText("Unable to logon: peer(%s) gave no user name and password\n"), m_peer));
    return SendReply(kNotLoggedIn);
  }
  const std::string& name = kw.words[0];
  // Kept in the connection, because the matching Done may come from EndLogon, from the wait below
  // or from the destructor.
  m_logonKey = LogonBackoff::KeyFor(m_peerAddress, m_peerOwner, name);
  // Reserve gives the time at which this attempt may be checked. Each reservation is answered by
  // one Done.
  const auto turn = LogonBackoff::Instance().Reserve(m_logonKey);
  if (!IsThreadMode()) {
    auto work = std::make_shared<LogonWork>();
    work->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    LogonWaiter* waiter = work->event >= 0 ? new (std::nothrow) LogonWaiter(this, work, reactor()) : nullptr;
    if (waiter && reactor()->register_handler(waiter, ACE_Event_Handler::READ_MASK) != -1) {
      // Copied, because the arguments are gone once Request returns while the thread still needs
      // the name and password.
      work->name = name;
      work->password = kw.words[1];
      m_logon = std::move(work);
      m_waiter = waiter;
      // Nothing more is read from the peer until the logon has its answer.
      reactor()->suspend_handler(this);
      // A turn that has come starts the check at once; otherwise the timer calls StartLogonThread
      // through handle_timeout.
      const auto wait = turn - std::chrono::steady_clock::now();
      if (wait <= wait.zero() || reactor()->schedule_timer(this, &kLogonTurn, TimeValue(wait)) == -1)
        StartLogonThread();
      return 0;
    }
    delete waiter;  // no way to hear of a thread's end: checked here
  } else {
    // Only this connection's thread waits; a stop of the service (the socket
    // shut down) ends the wait.
    for (auto now = std::chrono::steady_clock::now(); now < turn; now = std::chrono::steady_clock::now()) {
      pollfd p{get_handle(), POLLRDHUP, 0};
      // The cast cuts fractions off, so 1 is added: with 0.4 ms left the wait is 1 ms, not a poll
      // that returns at once over and over.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(turn - now).count() + 1;
      if (::poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // No check takes place, so the reserved turn is given back before the connection closes.
        LogonBackoff::Instance().Done(m_logonKey, true);
        return -1;
      }
    }
  }
  // Reached in thread mode, and in reactor mode when no waiter could be set up; the call then
  // blocks the thread it runs on.
  const LogonResult result = CheckLocalLogon(name, kw.words[1]);
  return EndLogon(name, result.ok, result.error, result.text);
}

void List_Control_Handler_T::StartLogonThread() {
  // The lambda holds a share of its own, so the work outlives a connection that closes during the
  // check.
  std::shared_ptr<LogonWork> work = m_logon;
  auto check = [work] {
    work->result = CheckLocalLogon(work->name, work->password);
    const std::uint64_t one = 1;
    // Wakes the LogonWaiter; the result has to be complete before this write.
    [[maybe_unused]] const ssize_t n = ::write(work->event, &one, sizeof one);
  };
  try {
    std::thread(check).detach();
  } catch (const std::system_error&) {
    check();  // no thread to be had: the answer comes late, but it comes
  }
}

int List_Control_Handler_T::FinishLogon(LogonWork& work) {
  // The waiter deletes itself after this call, and m_logon must be empty before the Feed below,
  // which would otherwise stop after one line. Reading from the peer goes on from here too.
  m_waiter = nullptr;
  m_logon.reset();
  reactor()->resume_handler(this);
  int result = EndLogon(work.name, work.result.ok, work.result.error, work.result.text);
  // The end line that Request held back while the logon was pending.
  if (result >= 0) result = SendReply(".\n");
  if (result < 0) return -1;
  // The time spent on the logon does not count as idle.
  m_lastInput = std::chrono::steady_clock::now();
  // Adds no bytes but handles the lines that came in behind the logon command.
  return Feed("", 0);
}

int List_Control_Handler_T::EndLogon(const std::string& name, bool ok, int error, const std::string& text) {
  // Reported for both outcomes and before the reply, so that the turn is settled even if the send
  // fails.
  LogonBackoff::Instance().Done(m_logonKey, ok);
  std::optional<platform::UserAccount> account;
  // PAM may accept a name for which no account is found; without one there is no user whose rights
  // could be taken, so that logon is refused too.
  if (ok) account = platform::LookUpUser(name);
  if (!ok || !account) {
    ACE_ERROR((LM_ERROR, LogText("Unable to logon user '%s' for peer(%s): err=%d, %s\n"), name.c_str(), m_peer, error,
               ok ? "no such account" : text.c_str()));
    // A failed attempt also ends an earlier logon on this connection.
    m_user.reset();
    return SendReply(kNotLoggedIn);
  }
  ACE_DEBUG((LM_INFO, LogText("User '%s' logged on for peer(%s).\n"), name.c_str(), m_peer));
  m_user = account;
  return SendReply(kLoggedIn);
}

int List_Control_Handler_T::List(const std::vector<std::string>& args) {
  if (!m_user) return SendReply(kNotLoggedIn);
  const KindAndWords kw = ParseKind(args);
  if (kw.kind == "job") {
    if (SendReply("150 File status okay; about to open data connection.\n") != 0) return -1;
    // Jobs returns a copy, so the manager's lock is not held while these lines are sent.
    for (const auto& [id, pid] : Job_Manager::Instance().Jobs()) {
      // Two numbers of up to 10 digits, a blank, a line end and the closing zero need 23 bytes.
      char text[24];
      std::snprintf(text, sizeof text, "%u %u\n", id, pid);
      if (SendReply(text) != 0) {
        ACE_ERROR((LM_ERROR, LogText("Unable to send list reply to %s: %m\n"), m_peer));
        return -1;
      }
    }
    return 0;
  }
  if (kw.kind != "fs") return 0;
  const std::string target = kw.words.empty() ? std::string() : kw.words[0];
  // The lines of a listing go out in pieces of up to 64 KiB: a send of its
  // own per line would cost a segment and a wake-up of the peer per entry.
  std::string pending;
  // Reports 0 while it merely collects, so the listing hears of a failed send only when a full
  // piece goes out. The piece is cleared even then, so nothing is sent again below.
  auto gather = [&](const std::string& text) {
    pending += text;
    if (pending.size() < kListPiece) return 0;
    const int sent = SendQuietly(pending);
    pending.clear();
    return sent;
  };
  // An empty target or "/" lists the drives, the provider's name at the start selects the network,
  // and the rest is taken as a folder path.
  const int listed = AsLoggedOnUser(*this, [&] {
    if (target.empty() || target == "/") return ListDrives(gather, m_peer);
    if (target.compare(0, sizeof kNetworkProvider - 1, kNetworkProvider) == 0)
      return ListNetwork(gather, m_peer, target);
    return ListFolder(gather, m_peer, target);
  });
  // The last piece is sent after the user's rights were given back; it needs no access to files.
  if (listed != 0 || pending.empty()) return listed;
  if (SendQuietly(pending) == 0) return 0;
  ACE_ERROR((LM_ERROR, LogText("Unable to send list reply to %s: %m\n"), m_peer));
  return -1;
}

// Answers 0 and sends nothing, even when it refuses. The peer's job lines follow in any case, so
// the refusal is kept in m_upload and sent by EndUpload after the closing "." line.
int List_Control_Handler_T::Backup() {
  m_uploadBytes = 0;
  m_uploadPath.clear();
  m_uploadFd = -1;
  if (!m_user && !MayRunJobs()) {
    m_upload = UploadMode::kNotLoggedOn;
    return 0;
  }
  if (!MayRunJobs()) {
    ACE_ERROR((LM_ERROR, LogText("Refuse job config from peer(%s): user '%s' may not run jobs\n"), m_peer,
               m_user->name.c_str()));
    m_upload = UploadMode::kNoRights;
    return 0;
  }
  const std::string& spool = SpoolFolder();
  std::string name = spool + "/job_XXXXXX";
  // mkostemp replaces the X's in place, so name holds the real path afterwards. O_CLOEXEC keeps
  // the open file out of programs started meanwhile.
  if (spool.empty() || (m_uploadFd = ::mkostemp(name.data(), O_CLOEXEC)) < 0) {
    ACE_ERROR((LM_ERROR, LogText("Unable to get tmp name for saving job config from peer(%s): %m\n"), m_peer));
    m_upload = UploadMode::kFailed;
    return 0;
  }
  m_uploadPath = name;
  m_upload = UploadMode::kStore;
  return 0;
}

void List_Control_Handler_T::DropUpload() {
  // Usable in whatever state the upload is in, since a closed descriptor is -1 and a removed file
  // has an empty path.
  if (m_uploadFd >= 0) ::close(m_uploadFd);
  m_uploadFd = -1;
  if (!m_uploadPath.empty()) ::unlink(m_uploadPath.c_str());
  m_uploadPath.clear();
  m_upload = UploadMode::kNone;
}

int List_Control_Handler_T::UploadLine(const std::string& line) {
  if (line == ".") return EndUpload();
  if (m_upload != UploadMode::kStore) return 0;  // read and dropped, so that the stream stays in step
  // Adds 1 for the line end that was taken off, so "abc" counts as 4 bytes. The check comes before
  // the write, so the file never grows past the cap.
  m_uploadBytes += line.size() + 1;
  if (m_uploadBytes > List_Options::Instance().spoolCap) {
    ACE_ERROR((LM_ERROR, LogText("Job config from peer(%s) exceeds %Q bytes\n"), m_peer,
               static_cast<ACE_UINT64>(List_Options::Instance().spoolCap)));
    ::close(m_uploadFd);
    m_uploadFd = -1;
    ::unlink(m_uploadPath.c_str());
    m_uploadPath.clear();
    // The mode stays set after the file is gone, so that the remaining lines are swallowed until
    // the "." line.
    m_upload = UploadMode::kTooBig;
    return 0;
  }
  std::string bytes = line;
  bytes.push_back('\n');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take just part of the bytes, so the loop goes on from done.
    const ssize_t n = ::write(m_uploadFd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ACE_ERROR((LM_ERROR, LogText("Unable to write file '%s' for saving job config from peer(%s): %m\n"),
                 m_uploadPath.c_str(), m_peer));
      ::close(m_uploadFd);
      m_uploadFd = -1;
      ::unlink(m_uploadPath.c_str());
      m_uploadPath.clear();
      m_upload = UploadMode::kFailed;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int List_Control_Handler_T::EndUpload() {
  // Copied, because DropUpload sets m_upload back to kNone.
  const UploadMode mode = m_upload;
  int result;
  if (mode == UploadMode::kNotLoggedOn) {
    DropUpload();
    result = SendReply(kNotLoggedIn);
  } else if (mode != UploadMode::kStore) {
    DropUpload();
    result = SendReply(kNotTaken);
  } else if (m_uploadBytes == 0) {
    ACE_ERROR((LM_ERROR, LogText("No job config data with backup/restore command from peer(%s)\n"), m_peer));
    DropUpload();
    result = SendReply(kNotTaken);
  } else {
    ::close(m_uploadFd);
    m_uploadFd = -1;
    // The path is taken out of the connection before the file is passed on. Otherwise a later
    // DropUpload or the destructor would unlink a file that belongs to the job manager.
    const std::string path = m_uploadPath;
    m_uploadPath.clear();
    m_upload = UploadMode::kNone;
    // Confirms that the file was received, before it is parsed or started; a job that then fails
    // shows up in the log alone. The job is run even if this send fails.
    result = SendReply(kDone);
    const std::optional<std::string>& program = List_Options::Instance().backupProgram;
    RunJobFile(program ? *program : std::string(), path);
  }
  if (result < 0) return -1;
  return SendReply(".\n");
}

int List_Control_Handler_T::Kill(const std::vector<std::string>& args) {
  // A peer that could gain the right by logging on gets 530, while a logged-on user without the
  // right gets 550.
  if (!m_user && !MayRunJobs()) return SendReply(kNotLoggedIn);
  if (!MayRunJobs()) return SendReply(kNotTaken);
  if (args.empty()) return SendReply(kBadArguments);
  // A text that is no number gives 0, which no job has, so Terminate finds nothing and the answer
  // is 550.
  const int id = static_cast<int>(std::strtol(args[0].c_str(), nullptr, 10));
  return SendReply(Job_Manager::Instance().Terminate(id) == 0 ? kDone : kNotTaken);
}

}  // namespace peerlist
