/*
 * Supplies tests of the agent with a real account, a PAM configuration, a running Peerlisthost and
 * a client that speaks its line protocol. A test creates the account and the configuration, starts
 * the host, whose constructor returns once the port accepts connections, and then talks to it
 * through clients. Set-up failures are thrown as exceptions, while a client reports its failures
 * through return values. Destructors remove the account, stop the host and close the sockets.
 */
#include "peerlist/tests/AgentTestSupport.h"

#include "testing/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace agenttest {

namespace {

std::string RandomWord(std::size_t n) {
  static std::mt19937 engine{std::random_device{}()};
  const char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string word;
  // The size of the array counts its closing null character, which must not be drawn.
  for (std::size_t i = 0; i < n; ++i) word.push_back(alphabet[engine() % (sizeof alphabet - 1)]);
  return word;
}

void Must(const std::vector<std::string>& argv) {
  const keepline::testing::ProgramResult r = keepline::testing::RunProgram(argv, 60);
  if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + r.output);
}

}  // namespace

// Makes an account and a group of its own, which needs root. The process id and four random
// characters keep the names of parallel test runs apart.
ThrowawayUser::ThrowawayUser(const std::string& password) {
  const std::string tag = std::to_string(::getpid()) + RandomWord(4);
  m_name = "kpla" + tag;
  m_group = "kplo" + tag;
  // The group comes first because useradd -G accepts only groups that exist.
  Must({"/usr/sbin/groupadd", m_group});
  // -M makes no home folder and -N no group named after the user, so the destructor has just the
  // account and m_group to remove.
  Must({"/usr/sbin/useradd", "-M", "-N", "-G", m_group, "-s", "/usr/sbin/nologin", m_name});
  SetPassword(password.empty() ? "Pw-" + RandomWord(12) : password);
  struct passwd* pw = ::getpwnam(m_name.c_str());
  if (!pw) throw std::runtime_error("no account " + m_name);
  m_uid = pw->pw_uid;
}

void ThrowawayUser::SetPassword(const std::string& password) {
  m_password = password;
  // chpasswd reads "name:password" from its input.
  const std::string input = "/tmp/" + m_name + ".pw";
  {
    std::ofstream out(input);
    out << m_name << ":" << m_password << "\n";
  }
  ::chmod(input.c_str(), 0600);
  // The path is passed as $0 and not pasted into the command, so the shell does not interpret it.
  const keepline::testing::ProgramResult r =
      keepline::testing::RunProgram({"/bin/sh", "-c", "/usr/sbin/chpasswd < \"$0\"", input}, 60);
  ::unlink(input.c_str());
  // Checked after the file is removed, so that a failure does not leave the password behind.
  if (r.exitCode != 0) throw std::runtime_error("chpasswd failed: " + r.output);
}

ThrowawayUser::~ThrowawayUser() {
  // Results are ignored, because a destructor must not throw. The user goes before the group it
  // belongs to.
  keepline::testing::RunProgram({"/usr/sbin/userdel", m_name}, 60);
  keepline::testing::RunProgram({"/usr/sbin/groupdel", m_group}, 60);
}

void WriteAgentPamConfig(const std::string& root) {
  std::filesystem::create_directories(root + "/etc/pam.d");
  // With nodelay a wrong password is answered without PAM's own pause, which leaves the pacing of
  // failed logons to LogonBackoff.
  keepline::testing::WriteWholeFile(root + "/etc/pam.d/keepline-agent",
                                    "auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
  // The host's "other" service, should anything ask for it.
  keepline::testing::WriteWholeFile(root + "/etc/pam.d/other", "auth required pam_deny.so\naccount required pam_deny.so\n");
}

std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Starts the host in the foreground as a child process and waits up to 30 seconds until it accepts
// a connection. Port 0 means a free one is chosen.
AgentHost::AgentHost(const std::vector<std::string>& options, std::uint16_t port, const std::string& address,
                     const std::string& program)
    : m_port(port ? port : FreeLoopbackPort()) {
  in_addr listening{};
  if (::inet_pton(AF_INET, address.c_str(), &listening) != 1) throw std::runtime_error("no address " + address);
  std::vector<std::string> words = {program, "-foreground", "-a", address, "-p", std::to_string(m_port)};
  words.insert(words.end(), options.begin(), options.end());
  // Built before the fork, so that the child allocates nothing and only makes system calls until
  // it becomes the host.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  m_pid = ::fork();
  if (m_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const bool up = keepline::testing::WaitUntil(
      [&] {
        // A host that has ended will never listen; this ends the wait early and the check below
        // turns it into an exception.
        if (!Running()) return true;
        Client probe(m_port, ntohl(listening.s_addr));
        return probe.Connected();
      },
      30);
  if (!up || !Running()) throw std::runtime_error("Peerlisthost did not start");
}

AgentHost::~AgentHost() { Stop(); }

// Sends SIGTERM, on which the host ends its reactor loop and runs the service's fini. If it has
// not ended after 30 seconds it is killed.
void AgentHost::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  const bool ended = keepline::testing::WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 30);
  if (!ended) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing.
  m_pid = -1;
}

bool AgentHost::Running() const {
  if (m_pid <= 0) return false;
  int status = 0;
  // 0 means the child exists and has not changed state. The call that first sees it ended also
  // reaps it; later ones get -1, which counts as not running too.
  return ::waitpid(m_pid, &status, WNOHANG) == 0;
}

// Counts the entries of the process's fd folder under /proc; throws when that folder cannot be
// read, as after the host has ended.
std::size_t AgentHost::OpenDescriptors() const {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd"))
    ++n;
  return n;
}

// Connects at once; a failure leaves m_fd at -1. Addresses are in host byte order. A source other
// than 0 fixes the local address, and an owner makes the socket belong to that user, which is what
// the service's logon pacing tells local users apart by.
Client::Client(std::uint16_t port, std::uint32_t address, std::uint32_t source, std::optional<uid_t> owner) {
  // A socket belongs to the file-system uid of the thread that makes it; the
  // raw call changes only this thread's.
  const long before = owner ? ::syscall(SYS_setfsuid, *owner) : 0;
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // setfsuid returns the previous id, so it can be put back as soon as the socket exists.
  if (owner) ::syscall(SYS_setfsuid, before);
  if (source != 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      Close();
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
}

Client::~Client() { Close(); }

void Client::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// send may take only a part, so the rest is sent in further rounds. After false, some of the bytes
// may already have gone out.
bool Client::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test program.
    const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns one whole reply with its closing "." line, or whatever has come when the time is up or
// the connection ends.
std::string Client::Reply(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // A reply ends at a line "." (the first line of a reply is a status line).
    std::size_t pos = 0;
    while (pos < m_pending.size()) {
      const std::size_t feed = m_pending.find('\n', pos);
      if (feed == std::string::npos) break;
      if (m_pending.compare(pos, feed - pos, ".") == 0) {
        std::string reply = m_pending.substr(0, feed + 1);
        // Bytes after the closing line belong to the next reply and stay for the next call.
        m_pending.erase(0, feed + 1);
        return reply;
      }
      pos = feed + 1;
    }
    // Worked out anew each round, so that a reply arriving in small pieces cannot stretch the
    // total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || m_fd < 0) break;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    m_pending.append(buffer, static_cast<std::size_t>(n));
  }
  std::string rest;
  // Empties m_pending, so that a broken reply is not taken for the start of the next one.
  rest.swap(m_pending);
  return rest;
}

std::string Client::Ask(const std::string& line, int seconds) {
  if (!Send(line + "\n")) return "<send failed>";
  return Reply(seconds);
}

// Waits for the other side to close. Data that comes first is kept in m_pending for a later Reply.
// A client already closed on this side waits out the time and gets false, as poll ignores a
// negative descriptor.
bool Client::ClosedByPeer(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    // A reset counts as closed too: a peer that closes with unread input sends one instead of an
    // orderly end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    m_pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace agenttest
