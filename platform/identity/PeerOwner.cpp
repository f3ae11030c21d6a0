#include "platform/identity/PeerOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace platform {

namespace {

class NetlinkSocket {
 public:
  NetlinkSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

bool IsLoopback(const sockaddr_in& address) { return (ntohl(address.sin_addr.s_addr) >> 24) == 127; }

}  // namespace

std::optional<uid_t> LoopbackPeerOwner(int connection) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t length = sizeof local;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  length = sizeof remote;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &length) != 0 || remote.sin_family != AF_INET)
    return std::nullopt;
  if (!IsLoopback(remote)) return std::nullopt;

  NetlinkSocket diag;
  if (diag.Get() < 0) return std::nullopt;
  // The peer's socket seen from its own side: its source is our peer, its
  // destination our end. One exact lookup, no dump.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = remote.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.Get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return std::nullopt;

  alignas(nlmsghdr) char answer[8192];
  pollfd wait{diag.Get(), POLLIN, 0};
  if (::poll(&wait, 1, 1000) <= 0) return std::nullopt;
  const ssize_t got = ::recv(diag.Get(), answer, sizeof answer, MSG_DONTWAIT);
  if (got <= 0) return std::nullopt;
  const size_t answered = static_cast<size_t>(got);
  // Walked by hand: the kernel headers' macros compare its unsigned lengths with an int.
  for (size_t at = 0; at + sizeof(nlmsghdr) <= answered;) {
    const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(answer + at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > answered - at) return std::nullopt;
    at += NLMSG_ALIGN(h->nlmsg_len);
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the socket asked about answers for the peer.
    if (found->id.idiag_sport != remote.sin_port || found->id.idiag_dport != local.sin_port ||
        found->id.idiag_src[0] != remote.sin_addr.s_addr || found->id.idiag_dst[0] != local.sin_addr.s_addr)
      return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace platform
