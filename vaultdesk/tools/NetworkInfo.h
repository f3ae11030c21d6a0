// Network facts of this machine for the adapters and connections dialogs:
// the adapters with their first IPv4 address, gateway and DHCP server, and
// the TCP and UDP endpoints of the kernel's tables, read whole. Linux keeps
// no WINS servers, so the WINS list stays empty.
#pragma once

#include "platform/core/String.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaultdesk::tools {

struct Adapter {
  std::string name;         // "eth0"
  std::string description;  // "Ethernet", "Loopback", ...
  unsigned index = 0;
  std::string hardware;     // "00-0c-29-5a-1b-07"; empty when it has none
  std::string address;      // first IPv4 address, dotted
  std::string mask;
  std::string gateway;      // first gateway of the adapter's routes
  std::string dhcpServer;   // from the DHCP client's lease, where one exists
};

std::vector<Adapter> Adapters();

// Gateways by adapter from the text of /proc/net/route (the default route
// first, else the first route with a gateway).
std::vector<std::pair<std::string, std::string>> GatewaysFromRouteTable(std::string_view table);
// The server of a DHCP lease's text: dhclient's "option
// dhcp-server-identifier" (the last lease wins) or systemd-networkd's
// "SERVER_ADDRESS=".
std::string DhcpServerFromLease(std::string_view lease);

// The hardware address as the dialog writes it.
std::string HardwareText(const unsigned char* bytes, size_t length);

enum class Protocol { kTcp, kUdp };

struct Connection {
  Protocol protocol = Protocol::kTcp;
  bool v6 = false;
  std::string localAddress, remoteAddress;  // numeric
  unsigned localPort = 0, remotePort = 0;
  int linuxState = 0;                       // the kernel's TCP state number
  bool listening = false;
};

// The endpoints of one of the kernel's tables (/proc/net/tcp, tcp6, udp,
// udp6) given as its text.
std::vector<Connection> ParseSocketTable(std::string_view text, Protocol protocol, bool v6);
// All four tables, each read to its end however long it is.
std::vector<Connection> ReadConnections();
// The dialog's state name for a kernel TCP state ("LISTENING", ...).
const char* TcpStateName(int linuxState);

// The rows left out of the list. The defaults hide 1.2.3.0/24 and port
// 12345; the dialog shows the table and lets it be switched off.
struct ExclusionTable {
  bool enabled = true;
  std::vector<std::pair<std::string, std::string>> networks{{"1.2.3.0", "255.255.255.0"}};
  unsigned listeningLocalPort = 12345;
  unsigned remotePort = 12345;
};
bool IsExcluded(const Connection& connection, const ExclusionTable& table);
// "1.2.3.0/255.255.255.0; listening port 12345; remote port 12345".
std::string DescribeExclusions(const ExclusionTable& table);

struct ConnectionRow {
  std::string protocol, local, remote, state;
};

// The list's rows: UDP first, then TCP, the table's rows left out. With
// `names`, local addresses show the computer name, remote ones the name a
// reverse lookup finds and ports their service names (slow: call it off
// the GUI thread); without, every text is numeric.
std::vector<ConnectionRow> ConnectionRows(const std::vector<Connection>& connections, const ExclusionTable& table,
                                          bool names);

// The computer name as the list shows it (at most 30 characters).
std::string LocalComputerName();

}  // namespace vaultdesk::tools
