#include "vaultsvc/PeerRule.h"

#include "platform/core/String.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

bool IsLoopbackAddress(std::uint32_t address) { return (address >> 24) == 127; }

bool IsPeerAllowed(DWORD code, std::uint32_t peer, const std::vector<std::uint32_t>& remoteAgents) {
  if (code >= 612 && code <= 621) return IsLoopbackAddress(peer);
  if (code == 203 || code == 204) return std::find(remoteAgents.begin(), remoteAgents.end(), peer) != remoteAgents.end();
  return false;
}

std::vector<std::uint32_t> ParseAddressList(std::u16string_view text) {
  std::vector<std::uint32_t> addresses;
  const std::string utf8 = platform::ToUtf8(text);
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t end = utf8.find_first_of(" \t,;", pos);
    if (end == std::string::npos) end = utf8.size();
    const std::string entry = utf8.substr(pos, end - pos);
    in_addr parsed{};
    // inet_pton takes only the full dotted-quad form ("127.1" is refused).
    if (!entry.empty() && ::inet_pton(AF_INET, entry.c_str(), &parsed) == 1) addresses.push_back(ntohl(parsed.s_addr));
    pos = end + 1;
  }
  return addresses;
}

std::uint32_t ListenAddressFor(const std::vector<std::uint32_t>& remoteAgents) {
  const bool allLocal = std::all_of(remoteAgents.begin(), remoteAgents.end(), IsLoopbackAddress);
  return allLocal ? INADDR_LOOPBACK : INADDR_ANY;
}
