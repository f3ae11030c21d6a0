/*
 * Moves whole messages over non-blocking TCP connections and finds out who occupies a port.
 * Connections are accepted from a listener opened beforehand; both transfer loops try the socket
 * at once and, when it would block, poll in slices of at most 10 ms against a deadline. The port
 * lookup does not depend on these sockets: it picks one entry from the kernel's tables under /proc
 * and then searches the processes' open descriptors for that entry's inode. Nothing is kept
 * between calls except the platform's last error, which several of the failures set.
 */
#include "vaultsvc/CommandPort.h"

#include "platform/core/Errors.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <chrono>
#include <cstring>

namespace {

// A steady clock, so a change of the system time neither shortens nor extends a running deadline.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace


// The deadline covers the whole transfer, not each read: with waitMs 100, 20 of 24 bytes arriving
// after 60 ms leave 40 ms for the last four. A failed recv sets the last error; a timeout or a
// close by the peer does not.
int ReceiveExact(int socket, void* buffer, size_t count, int waitMs) {
  // The count is answered as an int, so a larger one could not be told from a failure.
  if (count > 0x7FFFFFFF) return -1;
  BYTE* out = static_cast<BYTE*>(buffer);
  size_t got = 0;
  const long long deadline = NowMs() + (waitMs > 0 ? waitMs : 0);
  while (got < count) {
    const ssize_t n = ::recv(socket, out + got, count - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // A peer that closed its side never sends the rest.
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      platform::SetLastErrorFromErrno();
      return -1;
    }
    const long long left = deadline - NowMs();
    if (left <= 0) return -1;
    pollfd wait{socket, POLLIN, 0};
    // With 4 ms left this waits 4 ms, with 60 ms left 10. Whether data came is left to the next
    // recv to find out.
    const int ready = ::poll(&wait, 1, static_cast<int>(left < 10 ? left : 10));
    if (ready < 0 && errno != EINTR) return -1;
  }
  return static_cast<int>(count);
}

int SendAll(int socket, const void* buffer, size_t count) {
  if (count == 0) return 0;
  if (count > 0x7FFFFFFF) return -1;
  const BYTE* in = static_cast<const BYTE*>(buffer);
  size_t sent = 0;
  const long long deadline = NowMs() + 5000;
  while (sent < count) {
    const ssize_t n = ::send(socket, in + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The five seconds count only when the send would block; data that still goes through is not
    // held back by them.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && NowMs() < deadline) {
      pollfd wait{socket, POLLOUT, 0};
      ::poll(&wait, 1, 10);
      continue;
    }
    // A timeout arrives here with EAGAIN and so answers -1; a send that took nothing without an
    // errno counts as EIO.
    const int error = n < 0 ? errno : EIO;
    platform::SetLastError(platform::Win32FromErrno(error));
    return error == ECONNRESET || error == EPIPE ? -2 : -1;
  }
  return static_cast<int>(count);
}

int OpenListeningSocket(std::uint32_t address, DWORD port, int* failure) {
  if (failure) *failure = 0;
  // Port 0 would let the kernel choose a port, and the 16-bit cast below would turn 65616 into 80.
  if (port == 0 || port > 65535) {
    if (failure) *failure = EINVAL;
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    if (failure) *failure = errno;
    platform::SetLastErrorFromErrno();
    return -1;
  }
  // A restarted service takes its port back although old connections linger.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    // errno is read before close(), which may change it.
    if (failure) *failure = errno;
    platform::SetLastErrorFromErrno();
    ::close(listener);
    return -1;
  }
  return listener;
}

int AcceptConnection(int listener, std::uint32_t* peer) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // accept4 sets both flags in one step, so a program started by another thread meanwhile cannot
  // inherit the descriptor.
  const int connection =
      ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (connection < 0) return -1;
  if (from.sin_family != AF_INET) {
    ::close(connection);
    return -1;
  }
  if (peer) *peer = ntohl(from.sin_addr.s_addr);
  return connection;
}

void CloseSocket(int socket) {
  if (socket >= 0) ::close(socket);
}

namespace {

struct SocketEntry {
  uid_t uid = 0;
  unsigned long inode = 0;
  bool listening = false;
};

// The sockets bound to `port` in one /proc/net table.
void ScanTcpTable(const char* path, DWORD port, std::optional<SocketEntry>& best) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the column heads
  while (std::getline(table, line)) {
    char local[64] = {};
    char remote[64] = {};
    unsigned state = 0;
    unsigned long uid = 0;
    unsigned long inode = 0;
    // The starred fields are skipped and do not count in the result, which leaves five. The width
    // 63 keeps a byte for the terminator.
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %lu %*d %lu", local, remote, &state, &uid, &inode) !=
        5)
      continue;
    const char* colon = std::strrchr(local, ':');
    // The port is the hexadecimal part after the last colon: 0100007F:1F90 gives 1F90, which is
    // 8080.
    if (colon == nullptr || std::strtoul(colon + 1, nullptr, 16) != port) continue;
    const bool listening = state == 0x0A;
    // The first match stays until a listening one replaces it, and nothing replaces a listener.
    // This also holds from the first table to the second, as both scans share `best`.
    if (best && (best->listening || !listening)) continue;
    best = SocketEntry{static_cast<uid_t>(uid), inode, listening};
  }
}

std::optional<pid_t> ProcessWithSocket(unsigned long inode) {
  // The kernel lists sockets that no process holds any more, such as those in TIME_WAIT, with
  // inode 0.
  if (inode == 0) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (!found) {
    const dirent* process = ::readdir(processes);
    if (process == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (pid <= 0 || *end != 0) continue;
    const std::string fds = std::string("/proc/") + process->d_name + "/fd";
    DIR* open = ::opendir(fds.c_str());
    // The process may have ended since it was listed, or its descriptors may not be readable for
    // this user.
    if (open == nullptr) continue;
    while (const dirent* fd = ::readdir(open)) {
      if (fd->d_name[0] == '.') continue;
      char target[64] = {};
      const ssize_t n = ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      // readlink writes no terminator, so its length bounds the comparison.
      if (n > 0 && wanted.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(open);
  }
  ::closedir(processes);
  return found;
}

}  // namespace

std::optional<PortHolder> FindPortHolder(DWORD port) {
  std::optional<SocketEntry> best;
  ScanTcpTable("/proc/net/tcp", port, best);
  ScanTcpTable("/proc/net/tcp6", port, best);
  if (!best) return std::nullopt;
  return PortHolder{best->uid, ProcessWithSocket(best->inode)};
}
