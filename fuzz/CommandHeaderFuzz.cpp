// libFuzzer target: what the backup service reads from a TCP peer: the
// 24-byte command header, then as much payload as the header announces
// (within the service's bound), received from a socket that the peer closed
// after sending the input. A receive succeeds exactly when the bytes were
// there, and the header's words are the input's little-endian words.
#include "vaultsvc/CommandPort.h"
#include "vaultsvc/VaultService.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
DWORD Le(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // what one send into the socket pair surely takes
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  const int buffer = 1 << 18;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (size > 0 && ::send(pair[0], data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(pair[0], SHUT_WR);

  BYTE raw[sizeof(CommandHeader)];
  const int got = ReceiveExact(pair[1], raw, sizeof raw, 0);
  if ((got == static_cast<int>(sizeof raw)) != (size >= sizeof raw)) std::abort();
  if (got == static_cast<int>(sizeof raw)) {
    const CommandHeader header = DecodeCommandHeader(raw);
    if (header.code != Le(data) || header.flags != Le(data + 4) || header.length != Le(data + 8) ||
        header.checksum != Le(data + 16) || header.sourceBytes != Le(data + 20))
      std::abort();
    if (header.length <= kMaxRemotePayload) {
      std::vector<BYTE> payload(header.length);
      const int n = ReceiveExact(pair[1], payload.data(), payload.size(), 0);
      const bool there = size - sizeof raw >= header.length;
      if ((n == static_cast<int>(header.length)) != there) std::abort();
      if (there && header.length > 0 && std::memcmp(payload.data(), data + sizeof raw, header.length) != 0)
        std::abort();
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
