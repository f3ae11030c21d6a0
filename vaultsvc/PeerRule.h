// Who may send which code to the command port. The wire protocol carries no
// credentials, and on this machine every user shares the loopback addresses,
// so an address alone names no one: the job codes 612 to 621 are served on
// TCP only for the addresses of the "JobPeers" setting (empty by default:
// local clients use the job-state channel), and a loopback peer among them
// only when the kernel names an administrator as the owner of its socket.
// The remote agent codes 203 and 204 only from the addresses of the
// "RemoteAgents" setting. Pure functions, except LocalPeerOwner; any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// IPv4 addresses in host byte order.
bool IsLoopbackAddress(std::uint32_t address);

struct PeerLists {
  std::vector<std::uint32_t> remoteAgents;  // may send 203 and 204
  std::vector<std::uint32_t> jobPeers;      // may send 612 to 621
};

enum class PeerVerdict {
  kRefuse,
  kServe,
  // A loopback peer: served only when its socket's owner is an administrator.
  kServeAdministrator,
};
PeerVerdict JudgePeer(DWORD code, std::uint32_t peer, const PeerLists& lists);

// Dotted quads separated by blanks, "," or ";"; entries that are not an
// IPv4 address are skipped.
std::vector<std::uint32_t> ParseAddressList(std::u16string_view text);

// The address the command port listens on: loopback while every allowed
// peer is on this machine (nobody else could be served), any otherwise.
std::uint32_t ListenAddressFor(const PeerLists& lists);

// The owner of the socket at the other end of the accepted loopback
// connection `connection`, from the kernel's socket diagnostics; none when
// the peer's socket is gone or the kernel does not answer within a second.
std::optional<uid_t> LocalPeerOwner(int connection);
