// Who may send which code to the command port: the job codes 612 to 621
// only from this machine (loopback), the remote agent codes 203 and 204 only
// from the addresses of the "RemoteAgents" setting. The wire protocol has no
// credentials of its own, so the peer's address is the only check there is.
// Pure functions; any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstdint>
#include <string_view>
#include <vector>

// IPv4 addresses in host byte order.
bool IsLoopbackAddress(std::uint32_t address);
bool IsPeerAllowed(DWORD code, std::uint32_t peer, const std::vector<std::uint32_t>& remoteAgents);

// Dotted quads separated by blanks, "," or ";"; entries that are not an
// IPv4 address are skipped.
std::vector<std::uint32_t> ParseAddressList(std::u16string_view text);

// The address the command port listens on: loopback while every allowed
// agent is on this machine (nobody else could be served), any otherwise.
std::uint32_t ListenAddressFor(const std::vector<std::uint32_t>& remoteAgents);
