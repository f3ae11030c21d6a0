/*
 * Opens one IPv4 connection and moves whole buffers over it, turning a short send or receive into
 * -1 so that callers need only compare with the length they asked for. While m_fd is -1, before a
 * successful Connect and after Close, Send, Receive and Drain fail at once.
 */
#include "vaultcmd/AgentSocket.h"

#include "common/RemoteSocket.h"
#include "common/RemoteTransfer.h"
#include "platform/core/Errors.h"
#include "platform/host/HostName.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// 10065, host unreachable, stands for every failure to reach the service.
constexpr DWORD kHostUnreachable = 10065;

bool ResolveIpv4(const std::string& host, in_addr* address) {
  if (host == "255.255.255.255") {
    address->s_addr = htonl(INADDR_BROADCAST);
    return true;
  }
  // A dotted address is taken here without a lookup; only other text goes to the resolver, whose
  // empty answer counts as a failure.
  if (::inet_pton(AF_INET, host.c_str(), address) == 1) return true;
  const std::string dotted = platform::ToUtf8(platform::ResolveFirstIpv4(CString(host.c_str())).str());
  return !dotted.empty() && ::inet_pton(AF_INET, dotted.c_str(), address) == 1;
}

}  // namespace

bool CAgentSocket::Connect(const CString& host, const CString& port) {
  if (m_fd >= 0 || host.IsEmpty()) return false;
  const std::string portText = platform::ToUtf8(port.str());
  char* end = nullptr;
  const unsigned long number = std::strtoul(portText.c_str(), &end, 10);
  // "80x" leaves end on the x and "70000" is above 65535, so both are refused before a lookup or a
  // socket is made.
  if (portText.empty() || *end != '\0' || number == 0 || number > 65535) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(number));
  if (!ResolveIpv4(platform::ToUtf8(host.str()), &to.sin_addr)) {
    platform::SetLastError(kHostUnreachable);
    return false;
  }
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    platform::SetLastError(platform::Win32FromErrno(errno));
    return false;
  }
  int rc;
  do {
    rc = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is read before close, which may change it.
    platform::SetLastError(errno == ECONNREFUSED ? 10061 : kHostUnreachable);
    ::close(m_fd);
    // Back at -1, the same object can try another address, as the transfer does with the IP after
    // the host name.
    m_fd = -1;
    return false;
  }
  return true;
}

int CAgentSocket::Send(const void* data, size_t length) {
  if (m_fd < 0) return -1;
  if (length == 0) return 0;
  return SendWithRetry(data, length, m_fd) == static_cast<int>(length) ? static_cast<int>(length) : -1;
}

int CAgentSocket::Receive(void* buffer, size_t length) {
  if (m_fd < 0) return -1;
  if (length == 0) return 0;
  return ReceiveWithRetry(length, buffer, m_fd) == static_cast<int>(length) ? static_cast<int>(length) : -1;
}

bool CAgentSocket::Drain(QWORD length) { return m_fd >= 0 && DrainWithRetry(length, m_fd, kRemoteDrainChunk); }

void CAgentSocket::Close() {
  if (m_fd < 0) return;
  ::shutdown(m_fd, SHUT_RDWR);
  ::close(m_fd);
  // This makes a second Close, such as the destructor's, do nothing.
  m_fd = -1;
}
