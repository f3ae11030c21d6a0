/*
 * Turns the kernel's interface list, route table and socket tables, and the DHCP client's lease
 * files, into adapters and connection rows. The text formats are handled by parsers that take a
 * string, apart from the functions that read the files. Adapters joins the sources by interface
 * name and index. For connections, the result of ReadConnections is meant to go through
 * ConnectionRows, which applies IsExcluded and makes the display texts. Nothing is kept between
 * calls, so each call reads the state anew.
 */
#include "vaultdesk/tools/NetworkInfo.h"

#include "platform/paths/PathMap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

namespace vaultdesk::tools {
namespace {

// A file of the kernel or the DHCP client read to its end: the kernel's
// socket tables grow with the machine's load and are read in many reads.
std::string ReadWhole(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as empty text, which the parsers turn into no rows or no
  // server.
  if (fd < 0) return text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Both the end of the file and a read error end the loop; what was read before an error is
    // kept.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Splits at runs of blanks and tabs, so the padding of the kernel's columns yields no empty
// fields. The views point into the caller's text and are valid only as long as it is.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  return fields;
}

// Passes lines without their newline. A last line lacking one is still passed, and a final newline
// adds no empty line: "a\n\nb\n" gives "a", "" and "b".
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

bool ParseHex(std::string_view s, std::uint32_t* value) {
  // Eight digits fill 32 bits exactly, so the shifts below lose nothing. On failure *value stays
  // as it was.
  if (s.empty() || s.size() > 8) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  *value = v;
  return true;
}

// The kernel prints each 32-bit word of an address in the machine's own
// order: the word's bytes in memory are the address's bytes.
bool ParseAddress(std::string_view hex, bool v6, std::string* text) {
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  unsigned char bytes[16];
  for (size_t w = 0; w < words; ++w) {
    std::uint32_t v = 0;
    if (!ParseHex(hex.substr(w * 8, 8), &v)) return false;
    // Copied as memory, not by shifting: on a little-endian machine "0100007F" is stored as 7F 00
    // 00 01, which inet_ntop writes as 127.0.0.1.
    std::memcpy(bytes + w * 4, &v, 4);
  }
  char out[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, out, sizeof out)) return false;
  *text = out;
  return true;
}

bool ParseEndpoint(std::string_view field, bool v6, std::string* address, unsigned* port) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint32_t p = 0;
  if (!ParseAddress(field.substr(0, colon), v6, address) || !ParseHex(field.substr(colon + 1), &p) || p > 65535)
    return false;
  *port = p;
  return true;
}

// Gives text for IPv4 only; a null pointer, such as a missing netmask, or another family gives an
// empty string.
std::string AddressText(const sockaddr* address) {
  char out[INET6_ADDRSTRLEN] = {};
  if (!address) return {};
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, out, sizeof out);
  return out;
}

std::string AdapterDescription(const std::string& name, unsigned flags) {
  if (flags & IFF_LOOPBACK) return "Loopback";
  const std::string type = ReadWhole("/sys/class/net/" + name + "/type");
  if (std::atoi(type.c_str()) == ARPHRD_ETHER) {
    // The wireless entry is tested before device, because a wireless card normally has both.
    // Bridges and similar software interfaces are of the Ethernet type but have no device behind
    // them.
    if (::access(("/sys/class/net/" + name + "/wireless").c_str(), F_OK) == 0) return "Wireless";
    if (::access(("/sys/class/net/" + name + "/device").c_str(), F_OK) == 0) return "Ethernet";
    return "Virtual Ethernet";
  }
  return "Network adapter";
}

// Goes from the most specific file to the shared one: networkd's lease by interface index,
// dhclient's by name, then its common file. The first that yields a valid server wins; an absent
// file reads as empty and is passed over.
std::string LeaseServerOf(const std::string& name, unsigned index) {
  const std::vector<std::string> candidates = {
      platform::UnderMachineRoot("run/systemd/netif/leases/" + std::to_string(index)),
      platform::UnderMachineRoot("var/lib/dhcp/dhclient." + name + ".leases"),
      platform::UnderMachineRoot("var/lib/dhclient/dhclient-" + name + ".leases"),
      platform::UnderMachineRoot("var/lib/dhcp/dhclient.leases"),
  };
  for (const std::string& path : candidates) {
    const std::string server = DhcpServerFromLease(ReadWhole(path));
    if (!server.empty()) return server;
  }
  return {};
}

// Also drops a carriage return and the semicolon that ends a dhclient statement, so that the bare
// address is left.
std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == ';')) s.remove_suffix(1);
  return std::string(s);
}

bool InNetwork(const std::string& address, const std::string& network, const std::string& mask) {
  in_addr a{}, n{}, m{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1 || ::inet_pton(AF_INET, network.c_str(), &n) != 1 ||
      ::inet_pton(AF_INET, mask.c_str(), &m) != 1)
    return false;
  return (a.s_addr & m.s_addr) == (n.s_addr & m.s_addr);
}

// A reverse lookup that may wait for a name server. With NI_NAMEREQD an address without a name is
// a failure, and the numeric text comes back unchanged; ConnectionRows compares against it to
// decide on brackets.
std::string RemoteName(const Connection& c) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (c.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&storage);
    s6->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, c.remoteAddress.c_str(), &s6->sin6_addr) != 1) return c.remoteAddress;
    length = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&storage);
    s4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, c.remoteAddress.c_str(), &s4->sin_addr) != 1) return c.remoteAddress;
    length = sizeof *s4;
  }
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
    return host;
  return c.remoteAddress;
}

bool IsUnspecified(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

std::string PortText(unsigned port, Protocol protocol, bool names) {
  if (names) {
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    // The lookup wants the port in network byte order. The name it finds lies in buffer, so it is
    // copied into the returned string; a port without a service name falls through to its number.
    if (::getservbyport_r(static_cast<int>(htons(static_cast<uint16_t>(port))),
                          protocol == Protocol::kTcp ? "tcp" : "udp", &entry, buffer, sizeof buffer, &found) == 0 &&
        found && found->s_name)
      return found->s_name;
  }
  return std::to_string(port);
}

std::string Joined(const std::string& address, bool v6, const std::string& port) {
  // An IPv6 address in brackets, so that its port stays readable.
  if (v6 && address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

}  // namespace

std::string HardwareText(const unsigned char* bytes, size_t length) {
  std::string text;
  char part[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(part, sizeof part, "%02x", bytes[i]);
    if (i) text += '-';
    text += part;
  }
  return text;
}

// Collects the gateways in two lists so that an adapter's default route wins wherever it stands in
// the table. The result has at most one entry for an adapter.
std::vector<std::pair<std::string, std::string>> GatewaysFromRouteTable(std::string_view table) {
  std::vector<std::pair<std::string, std::string>> defaults, others;
  bool header = true;
  ForEachLine(table, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    const auto f = Fields(line);
    if (f.size() < 4) return;
    std::uint32_t destination = 0, gateway = 0, flags = 0;
    if (!ParseHex(f[1], &destination) || !ParseHex(f[2], &gateway) || !ParseHex(f[3], &flags)) return;
    constexpr std::uint32_t kGatewayFlag = 0x2;
    // Routes to directly attached networks have no gateway and are skipped.
    if (!(flags & kGatewayFlag) || gateway == 0) return;
    std::string text;
    ParseAddress(f[2], false, &text);
    (destination == 0 ? defaults : others).emplace_back(std::string(f[0]), text);
  });
  std::vector<std::pair<std::string, std::string>> result;
  auto add = [&](const auto& list) {
    // A name already in the result is not added again, so the defaults must go in before the
    // others.
    for (const auto& entry : list)
      if (std::none_of(result.begin(), result.end(), [&](const auto& r) { return r.first == entry.first; }))
        result.push_back(entry);
  };
  add(defaults);
  add(others);
  return result;
}

std::string DhcpServerFromLease(std::string_view lease) {
  std::string server;
  ForEachLine(lease, [&](std::string_view line) {
    const std::string text = Trimmed(line);
    static constexpr std::string_view kDhclient = "option dhcp-server-identifier ";
    static constexpr std::string_view kNetworkd = "SERVER_ADDRESS=";
    if (text.rfind(kDhclient, 0) == 0) server = Trimmed(std::string_view(text).substr(kDhclient.size()));
    else if (text.rfind(kNetworkd, 0) == 0) server = Trimmed(std::string_view(text).substr(kNetworkd.size()));
  });
  // Only a dotted IPv4 address is returned. Anything else becomes empty, which makes LeaseServerOf
  // go on to its next file.
  in_addr check{};
  return ::inet_pton(AF_INET, server.c_str(), &check) == 1 ? server : std::string();
}

// Builds the adapters from getifaddrs, which lists an interface once for each of its addresses,
// then adds gateways and DHCP servers by name and index. If the list cannot be had, the result is
// empty.
std::vector<Adapter> Adapters() {
  std::vector<Adapter> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return adapters;
  // Finds the adapter or appends a new one. The reference is good only until the next append, so
  // it is fetched afresh for each list entry.
  auto find = [&](const char* name) -> Adapter& {
    for (Adapter& a : adapters)
      if (a.name == name) return a;
    Adapter a;
    a.name = name;
    a.index = ::if_nametoindex(name);
    adapters.push_back(std::move(a));
    return adapters.back();
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    Adapter& adapter = find(i->ifa_name);
    if (adapter.description.empty()) adapter.description = AdapterDescription(adapter.name, i->ifa_flags);
    // An interface without an address has already been entered above and stays in the list.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      // The loopback interface reports a hardware address of zeros; such an address is left empty
      // instead of shown.
      bool zero = true;
      for (int b = 0; b < link->sll_halen; ++b) zero = zero && link->sll_addr[b] == 0;
      if (!zero) adapter.hardware = HardwareText(link->sll_addr, link->sll_halen);
    } else if (i->ifa_addr->sa_family == AF_INET && adapter.address.empty()) {
      adapter.address = AddressText(i->ifa_addr);
      adapter.mask = AddressText(i->ifa_netmask);
    }
  }
  ::freeifaddrs(list);
  const auto gateways = GatewaysFromRouteTable(ReadWhole("/proc/net/route"));
  for (Adapter& adapter : adapters) {
    for (const auto& [name, gateway] : gateways)
      if (name == adapter.name) adapter.gateway = gateway;
    adapter.dhcpServer = LeaseServerOf(adapter.name, adapter.index);
  }
  // Interface index order, whatever order the system listed them in.
  std::stable_sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  return adapters;
}

// Of the columns, 1 is the local endpoint, 2 the remote one and 3 the state in hexadecimal. The
// heading line is dropped, and a line with any of these unreadable is left out whole.
std::vector<Connection> ParseSocketTable(std::string_view text, Protocol protocol, bool v6) {
  std::vector<Connection> rows;
  bool header = true;
  ForEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    const auto f = Fields(line);
    if (f.size() < 4) return;
    Connection c;
    c.protocol = protocol;
    c.v6 = v6;
    std::uint32_t state = 0;
    if (!ParseEndpoint(f[1], v6, &c.localAddress, &c.localPort) ||
        !ParseEndpoint(f[2], v6, &c.remoteAddress, &c.remotePort) || !ParseHex(f[3], &state))
      return;
    c.linuxState = static_cast<int>(state);
    constexpr int kListen = 10;
    // State "0A" is 10, a listening TCP socket. UDP sockets share the column but never count as
    // listening.
    c.listening = protocol == Protocol::kTcp && c.linuxState == kListen;
    rows.push_back(std::move(c));
  });
  return rows;
}

// The tables are read one after another, so together they are not a picture of a single instant.
std::vector<Connection> ReadConnections() {
  std::vector<Connection> all;
  const struct {
    const char* path;
    Protocol protocol;
    bool v6;
  } tables[] = {{"/proc/net/udp", Protocol::kUdp, false},
                {"/proc/net/udp6", Protocol::kUdp, true},
                {"/proc/net/tcp", Protocol::kTcp, false},
                {"/proc/net/tcp6", Protocol::kTcp, true}};
  for (const auto& t : tables) {
    std::vector<Connection> rows = ParseSocketTable(ReadWhole(t.path), t.protocol, t.v6);
    all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return all;
}

const char* TcpStateName(int linuxState) {
  switch (linuxState) {
    case 1: return "ESTABLISHED";
    case 2: return "SYN_SENT";
    case 3: return "SYN_RCVD";
    case 4: return "FIN_WAIT1";
    case 5: return "FIN_WAIT2";
    case 6: return "TIME_WAIT";
    case 7: return "CLOSED";
    case 8: return "CLOSE_WAIT";
    case 9: return "LAST_ACK";
    case 10: return "LISTENING";
    case 11: return "CLOSING";
    case 12: return "SYN_RCVD";  // a request not yet given its own socket
    default: return "UNKNOWN";
  }
}

// The networks are tried first and only for IPv4; the port rules then hold for both families. A
// listening socket has no peer, so it is judged by its local port, other sockets by the remote
// one. UDP is never excluded.
bool IsExcluded(const Connection& c, const ExclusionTable& table) {
  if (!table.enabled || c.protocol != Protocol::kTcp) return false;
  if (!c.v6)
    for (const auto& [network, mask] : table.networks)
      if (InNetwork(c.remoteAddress, network, mask)) return true;
  if (c.listening) return c.localPort == table.listeningLocalPort;
  return c.remotePort == table.remotePort;
}

std::string DescribeExclusions(const ExclusionTable& table) {
  std::string text;
  // The separator follows each network, so the port texts can be added directly even when there
  // are no networks.
  for (const auto& [network, mask] : table.networks) text += network + "/" + mask + "; ";
  text += "listening port " + std::to_string(table.listeningLocalPort) + "; remote port " +
          std::to_string(table.remotePort);
  return text;
}

std::string LocalComputerName() {
  char name[64] = {};
  if (::gethostname(name, 59) != 0) return {};
  // A name cut short by gethostname may lack its terminator, so one is set here.
  name[59] = 0;
  return std::string(name).substr(0, 30);
}

// Goes through the connections once for each protocol, which puts UDP first and keeps the given
// order within a protocol.
std::vector<ConnectionRow> ConnectionRows(const std::vector<Connection>& connections, const ExclusionTable& table,
                                          bool names) {
  std::vector<ConnectionRow> rows;
  const std::string computer = names ? LocalComputerName() : std::string();
  std::map<std::string, std::string> remoteNames;  // one lookup per address
  for (Protocol protocol : {Protocol::kUdp, Protocol::kTcp}) {
    for (const Connection& c : connections) {
      if (c.protocol != protocol || IsExcluded(c, table)) continue;
      ConnectionRow row;
      const std::string local = names && !computer.empty() ? computer : c.localAddress;
      if (protocol == Protocol::kUdp) {
        row.protocol = "UDP";
        row.local = Joined(local, c.v6 && !names, PortText(c.localPort, protocol, names));
        row.remote = "*:*";
        row.state = " ";
      } else {
        row.protocol = "TCP";
        row.local = Joined(local, c.v6 && !names, PortText(c.localPort, protocol, names));
        // A listening socket's remote port is shown as 0.
        const unsigned remotePort = c.listening ? 0 : c.remotePort;
        std::string remote = c.remoteAddress;
        if (names && !IsUnspecified(c.remoteAddress)) {
          // try_emplace reports a new entry only at the first sight of an address, so later rows
          // with the same peer reuse the name without another slow lookup.
          auto [it, fresh] = remoteNames.try_emplace(c.remoteAddress);
          if (fresh) it->second = RemoteName(c);
          remote = it->second;
        } else if (names && !computer.empty()) {
          remote = computer;  // the address 0 is this computer
        }
        // Brackets are for an address still in numeric form: "[::1]:443", but a host name gets
        // none.
        row.remote = Joined(remote, c.v6 && remote == c.remoteAddress, PortText(remotePort, protocol, names));
        row.state = TcpStateName(c.linuxState);
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace vaultdesk::tools
