/*
 * Sends one control code to a service over its Unix socket and waits for the reply.
 * SendServiceControl connects, writes the request and reads the answer against a monotonic
 * deadline, while two helpers repeat partial transfers until the whole struct is through.
 */
#include "platform/services/ControlChannel.h"

#include "platform/core/Errors.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::svc {

long long MonotonicMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ReadExactly(int fd, void* data, size_t size, long long deadlineMs) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    // Worked out afresh each round, so interruptions and data arriving in pieces do not extend the
    // deadline.
    long long left = deadlineMs - MonotonicMs();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before all bytes came.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteExactly(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends the
    // process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

DWORD SendServiceControl(const std::string& socketPath, DWORD control, DWORD timeoutMs, SERVICE_STATUS* status,
                         bool* replied) {
  *replied = false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the copy below includes the
  // terminating null.
  if (socketPath.size() >= sizeof address.sun_path) return ERROR_SERVICE_NOT_ACTIVE;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32FromErrno(errno);
  // Closes the socket on each return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EACCES || errno == EPERM) return ERROR_ACCESS_DENIED;
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  ControlRequest request{kControlRequestMagic, kControlVersion, control, 0};
  if (!WriteExactly(fd, &request, sizeof request)) return ERROR_SERVICE_NOT_ACTIVE;
  ControlReply reply{};
  if (!ReadExactly(fd, &reply, sizeof reply, MonotonicMs() + timeoutMs) || reply.magic != kControlReplyMagic)
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  *replied = true;
  if (status) *status = reply.status;
  return reply.result;
}

}  // namespace platform::svc
