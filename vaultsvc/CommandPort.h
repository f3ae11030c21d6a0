// The TCP command port of the backup service: the 24-byte header that opens
// every message, the listening socket, and the receive and send primitives
// on accepted (non-blocking) connections. Free functions; a connection is
// used by one thread at a time.
#pragma once

#include "common/RemoteTransfer.h"
#include "platform/core/Win32Types.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

// The header of every message (common/RemoteTransfer.h): one layout for the
// service, the engine and the agent.

// A peer has about 100 ms after it was accepted to deliver the header (ten
// tries, 10 ms apart, with what each try brought kept), and then a second
// for the payload that it sends with it.
inline constexpr int kHeaderWaitMs = 100;
inline constexpr int kPayloadWaitMs = 1000;

// Receives until `count` bytes have arrived and answers `count`, waiting at
// most `waitMs` in all for data still to come (0: only what is already
// there). -1 when the time is up, the peer closed the connection or a
// receive failed; what arrived is then of no use.
int ReceiveExact(int socket, void* buffer, size_t count, int waitMs);

// Sends all `count` bytes and answers `count` (0 at once for 0); -2 when the
// peer reset the connection, -1 on any other failure (the last error set).
int SendAll(int socket, const void* buffer, size_t count);

// An IPv4 stream socket bound to `address` (host order) and `port`, listening
// with the largest backlog; close-on-exec, so no program an engine starts
// inherits it. -1 with the last error set on failure, and the errno of the
// failure in *failure when asked (EADDRINUSE: someone else has the port).
int OpenListeningSocket(std::uint32_t address, DWORD port, int* failure = nullptr);

// Accepts one connection as non-blocking and close-on-exec; -1 when none
// could be accepted. `peer` receives the IPv4 address in host order.
int AcceptConnection(int listener, std::uint32_t* peer);

void CloseSocket(int socket);

// Who holds a TCP port on this machine, for the log line of a port that is
// taken: the owner of a socket bound to it (a listening one first), from
// /proc/net/tcp and tcp6, and a process that has that socket open, from
// /proc/*/fd (none when it cannot be seen).
struct PortHolder {
  uid_t uid = 0;
  std::optional<pid_t> pid;
};
std::optional<PortHolder> FindPortHolder(DWORD port);
