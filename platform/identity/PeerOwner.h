// Who is at the other end of a TCP connection on this machine: every local
// user shares the loopback addresses, so only the owner of the peer's
// socket, as the kernel's socket diagnostics (inet_diag) report it, tells
// one user's connection from another's. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>

namespace platform {

// The uid that owns the peer's socket of the accepted IPv4 connection
// `connection`; none when the peer is not on a loopback address, its socket
// is gone, or the kernel does not answer within a second.
std::optional<uid_t> LoopbackPeerOwner(int connection);

}  // namespace platform
