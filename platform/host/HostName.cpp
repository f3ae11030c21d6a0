#include "platform/host/HostName.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace platform {

bool GetComputerNameString(CString& out) {
  out.Empty();
  char host[HOST_NAME_MAX + 2] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return false;
  out = CString(host);
  return true;
}

CString GetLocalComputerName() {
  CString name;
  GetComputerNameString(name);
  return name;
}

CString ResolveFirstIpv4(const CString& host) {
  if (host.IsEmpty()) return CString();
  const std::string name = ToUtf8(host.str());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return CString();
  CString text;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    char dotted[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted)) {
      text = CString(dotted);
      break;
    }
  }
  ::freeaddrinfo(found);
  return text;
}

CString GetLocalIpAddresses() { return ResolveFirstIpv4(GetLocalComputerName()); }

}  // namespace platform
