#include "common/RemoteSocket.h"

#include "platform/core/Errors.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace {

std::atomic<DWORD> g_retryLimit{kDefaultRemoteRetryLimit};

DWORD SocketError(int error) {
  switch (error) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return kRemoteConnectionReset;
    default:
      return static_cast<DWORD>(error);
  }
}

// Waits one step for the socket; true when it is ready.
bool WaitStep(int socket, short events) {
  pollfd p{socket, events, 0};
  const int ready = ::poll(&p, 1, kRemoteRetryStepMs);
  return ready > 0;
}

}  // namespace

void SetRemoteRetryLimit(DWORD tries) { g_retryLimit = tries == 0 ? kDefaultRemoteRetryLimit : tries; }

DWORD RemoteRetryLimit() { return g_retryLimit.load(); }

int ReceiveWithRetry(size_t count, void* buffer, int socket) {
  if (count == 0) return 0;
  BYTE* at = static_cast<BYTE*>(buffer);
  size_t done = 0;
  DWORD failures = 0;
  const DWORD limit = RemoteRetryLimit();
  while (done < count) {
    const ssize_t n = ::recv(socket, at + done, count - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      failures = 0;
      continue;
    }
    if (n == 0) {
      // The peer closed the connection: no use waiting for more.
      platform::SetLastError(kRemoteConnectionReset);
      return kRemoteSocketFailure;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      platform::SetLastError(SocketError(errno));
      return kRemoteSocketFailure;
    }
    if (++failures > limit) {
      platform::SetLastError(kRemoteTimedOut);
      return kRemoteSocketFailure;
    }
    WaitStep(socket, POLLIN);
  }
  return static_cast<int>(count);
}

int SendWithRetry(const void* buffer, size_t count, int socket) {
  if (count == 0) return 0;
  const BYTE* at = static_cast<const BYTE*>(buffer);
  size_t done = 0;
  DWORD failures = 0;
  const DWORD limit = RemoteRetryLimit();
  while (done < count) {
    const ssize_t n = ::send(socket, at + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      platform::SetLastError(SocketError(errno));
      return kRemoteSocketFailure;
    }
    if (++failures > limit) {
      platform::SetLastError(kRemoteTimedOut);
      return kRemoteSocketFailure;
    }
    WaitStep(socket, POLLOUT);
  }
  return static_cast<int>(count);
}

bool DrainWithRetry(QWORD count, int socket, size_t chunk) {
  std::vector<BYTE> scratch(std::max<size_t>(1, std::min<QWORD>(chunk, count == 0 ? 1 : count)));
  while (count > 0) {
    const size_t take = static_cast<size_t>(std::min<QWORD>(count, scratch.size()));
    if (ReceiveWithRetry(take, scratch.data(), socket) != static_cast<int>(take)) return false;
    count -= take;
  }
  return true;
}
