// The two socket routines of a remote transfer connection: exact receives
// and sends on a non-blocking socket that wait for it with poll in steps of
// 100 ms, and give up after a settable number of empty steps in a row
// (receives: progress starts the count again) or over the whole message
// (sends). Both set the thread's last error to the socket error on failure:
// 10054 for a reset or a peer that closed, 10060 for a peer that stayed
// silent. Free functions; one thread per connection at a time.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstddef>

inline constexpr DWORD kRemoteConnectionReset = 10054;  // WSAECONNRESET
inline constexpr DWORD kRemoteTimedOut = 10060;         // WSAETIMEDOUT
inline constexpr int kRemoteSocketFailure = -2;

// Failed tries (100 ms each) after which a receive or send gives up: 3000,
// about 300 seconds without progress. Settable for the whole process (the
// backup service reads it from its settings), so that a silent peer can be
// given up on sooner; 0 keeps the default.
inline constexpr DWORD kDefaultRemoteRetryLimit = 3000;
inline constexpr int kRemoteRetryStepMs = 100;
void SetRemoteRetryLimit(DWORD tries);
DWORD RemoteRetryLimit();

// Reads exactly `count` bytes: `count`, 0 at once for 0, -2 on failure.
int ReceiveWithRetry(size_t count, void* buffer, int socket);
// Sends exactly `count` bytes: `count`, 0 for 0, -2 on failure.
int SendWithRetry(const void* buffer, size_t count, int socket);

// Reads and drops `count` bytes in chunks of at most `chunk`: false when a
// receive failed.
bool DrainWithRetry(QWORD count, int socket, size_t chunk);
