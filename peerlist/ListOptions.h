// The options of the listing service, a process-wide singleton made on first
// use and deleted by List_Service::fini. Written by init on the reactor's
// thread before any connection is accepted; read by every connection after.
//
//   -p n / --port n              port (10000)
//   -a addr / --address addr     IPv4 address to listen on (127.0.0.1)
//   -i n / --idle n              idle time-out in seconds: a connection that
//                                sends nothing for that long is closed (none)
//   --logon-idle n               the same for a connection that has not logged
//                                on (60; 0 for none)
//   -b path / --backup-program path   the program that runs received jobs
//   --concurrency word           REACTIVE, THREAD, PROCESS, THREAD_POOL
//   --spool-cap bytes            largest job upload kept (1 MiB)
//   --max-connections n          connections served at once (64)
//   --max-per-address n          of them from one peer: a local user on
//                                loopback, else an address (a quarter of
//                                --max-connections, at least 1)
//   --operator-group name        members may hand over and kill jobs (root only)
//   --allow addr                 a peer whose backup and kill need no logon
//                                (repeatable; none by default)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peerlist {

enum Concurrency : std::int32_t { REACTIVE = 0, THREAD = 1, PROCESS = 2, THREAD_POOL = 3 };

struct List_Options {
  std::int32_t concurrency = REACTIVE;
  std::uint16_t port = 10000;
  std::optional<unsigned> idle;  // seconds
  unsigned logonIdle = 60;       // seconds, 0 for none
  std::optional<std::string> backupProgram;
  std::string address = "127.0.0.1";
  std::uint64_t spoolCap = 1u << 20;
  unsigned maxConnections = 64;
  std::optional<unsigned> maxPerAddress;
  std::string operatorGroup;            // empty: root only
  std::optional<gid_t> operatorGid;     // resolved at init
  std::vector<std::uint32_t> allowed;   // IPv4, host byte order

  static List_Options& Instance();
  static void Delete();

  // Parses a whole argument vector (no program name skipped); words that
  // are no options are ignored. False with `error` naming the option whose
  // value is unusable, or (with `unknown` set) one that is unknown or lacks
  // its value.
  bool Parse(int argc, char* argv[], std::string& error, bool& unknown);

  // Connections one peer (a local user on loopback, else an address) may
  // hold at once.
  unsigned PerAddressLimit() const;
  // How long a connection may stay silent, by whether it has logged on;
  // 0 for no limit.
  unsigned IdleLimit(bool loggedOn) const;
};

}  // namespace peerlist
