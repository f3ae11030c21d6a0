// The per-service control socket: a Unix stream socket
// "<root>/run/keepline/services/<key>.ctl" (mode 0600) on which the service's
// dispatcher takes one control per connection. Internal to platform_services;
// the functions are thread-safe.
//
// Request, 16 bytes: magic "KSCQ", version 1, control code, reserved 0.
// Reply, 36 bytes: magic "KSCA", result (0 or the Win32 code of the refusal
// or the handler's answer), the status after the control.
// The dispatcher answers only peers whose uid is root or its own.
#pragma once

#include "platform/services/ServiceTypes.h"

#include <bit>
#include <cstddef>
#include <string>

namespace platform::svc {

inline constexpr DWORD kControlRequestMagic = 0x5143534B;  // "KSCQ"
inline constexpr DWORD kControlReplyMagic = 0x4143534B;    // "KSCA"
inline constexpr DWORD kControlVersion = 1;

struct ControlRequest {
  DWORD magic;
  DWORD version;
  DWORD control;
  DWORD reserved;
};
static_assert(sizeof(ControlRequest) == 16);
static_assert(offsetof(ControlRequest, control) == 8);

struct ControlReply {
  DWORD magic;
  DWORD result;
  SERVICE_STATUS status;
};
static_assert(sizeof(ControlReply) == 36);
static_assert(offsetof(ControlReply, status) == 8);
static_assert(std::endian::native == std::endian::little);

// Delivers `control` and waits up to `timeoutMs` for the answer. Answers the
// reply's result, or: ERROR_SERVICE_NOT_ACTIVE when nobody listens,
// ERROR_ACCESS_DENIED when the socket may not be opened,
// ERROR_SERVICE_REQUEST_TIMEOUT when no whole answer came in time.
// `status` is filled only from a reply.
DWORD SendServiceControl(const std::string& socketPath, DWORD control, DWORD timeoutMs, SERVICE_STATUS* status,
                         bool* replied);

// Reads exactly `size` bytes before `deadline` (CLOCK_MONOTONIC ms); writes all.
bool ReadExactly(int fd, void* data, size_t size, long long deadlineMs);
bool WriteExactly(int fd, const void* data, size_t size);
long long MonotonicMs();

}  // namespace platform::svc
