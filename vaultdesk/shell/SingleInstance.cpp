#include "vaultdesk/shell/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vaultdesk {

namespace {

bool CheckFolder(const std::string& folder, std::string* error) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0777) != 0700) {
    if (error)
      *error = folder + " is not a private folder of this user (it must be a folder, no link, mode 0700, owned by the "
                        "user); remove it and start again";
    return false;
  }
  return true;
}

// The user's home: $HOME when absolute, else the password database's.
std::string PrivateHomeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::getuid();
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads one line (without its "\n") until the deadline.
bool ReadLine(int fd, std::string& line, std::chrono::steady_clock::time_point deadline, size_t limit = 4096) {
  line.clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buffer, static_cast<size_t>(n));
    const size_t end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      return true;
    }
    // A request is a short line, an answer (a window tree) at most `limit`;
    // anything longer is not one of ours.
    if (line.size() > limit) return false;
  }
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string PrivateRuntimeFolder(std::string* error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    const std::string folder = std::string(runtime) + "/keepline";
    return CheckFolder(folder, error) ? folder : std::string();
  }
  // Never the shared temporary folder: another user could make the folder
  // there first and hold this user's program out of it.
  const std::string home = PrivateHomeFolder();
  if (home.empty()) {
    if (error)
      *error = "no private runtime folder: XDG_RUNTIME_DIR is not set and the home folder is not known (set HOME or "
               "XDG_RUNTIME_DIR and start again)";
    return {};
  }
  const std::string cache = home + "/.cache";
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = cache + ": " + std::strerror(errno);
    return {};
  }
  const std::string folder = cache + "/keepline-runtime";
  return CheckFolder(folder, error) ? folder : std::string();
}

bool LocalLineServer::Start(const std::string& path, Answer answer) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return false;
  m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) return false;
  ::unlink(path.c_str());
  const mode_t old = ::umask(0077);
  const bool bound = ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(m_listen, 8) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
    ::close(m_listen);
    m_listen = -1;
    return false;
  }
  m_path = path;
  m_answer = std::move(answer);
  m_thread = std::thread([this] { Run(); });
  return true;
}

void LocalLineServer::Stop() {
  if (m_listen < 0) return;
  const char stop = 'x';
  (void)!::write(m_wake[1], &stop, 1);
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listen);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
  m_listen = -1;
  ::unlink(m_path.c_str());
}

void LocalLineServer::Run() {
  for (;;) {
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string line;
    if (PeerIsUs(client) &&
        ReadLine(client, line, std::chrono::steady_clock::now() + std::chrono::milliseconds(2000)))
      WriteAll(client, m_answer(line) + "\n");
    ::close(client);
  }
}

std::string AskLocalServer(const std::string& path, const std::string& line, int timeoutMs) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return {};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && PeerIsUs(fd)) {
    WriteAll(fd, line + "\n");
    if (!ReadLine(fd, answer, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), 4 << 20))
      answer.clear();
  }
  ::close(fd);
  return answer;
}

SingleInstance::~SingleInstance() {
  m_server.Stop();
  if (m_lock >= 0) ::close(m_lock);
}

SingleInstance::Result SingleInstance::Acquire(std::function<void()> raise, int answerTimeoutMs) {
  m_folder = PrivateRuntimeFolder(&m_error);
  if (m_folder.empty()) return Result::Refused;
  const std::string lock = m_folder + "/" + kLockName;
  const std::string socket = m_folder + "/" + kSocketName;
  m_lock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_lock < 0) {
    m_error = lock + ": " + std::strerror(errno);
    return Result::Refused;
  }
  if (::flock(m_lock, LOCK_EX | LOCK_NB) == 0) {
    m_server.Start(socket, [raise = std::move(raise)](const std::string& request) -> std::string {
      if (request != "RAISE") return "UNKNOWN";
      if (raise) raise();
      return "OK";
    });
    return Result::First;
  }
  ::close(m_lock);
  m_lock = -1;
  // The first instance may hold the lock and not listen yet: ask until the
  // answer time is used up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Result::NoAnswer;
    const std::string answer = AskLocalServer(socket, "RAISE", static_cast<int>(left.count()));
    if (answer == "OK") return Result::Raised;
    if (!answer.empty()) return Result::NoAnswer;
    ::poll(nullptr, 0, 20);
  }
}

}  // namespace vaultdesk
