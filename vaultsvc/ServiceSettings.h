// The settings of the backup service, "Vaultsvc.ini" in the program's own
// folder, section "Vaultsvc": read once at service start, written by the
// "-port" and "-logsize" options. A value; any thread.
//
//   port          TCP port of the command port (8384)
//   LogSize       size in bytes at which the service log rotates (1048576)
//   RemoteAgents  IPv4 addresses of the remote backup agents that may send
//                 the remote job codes, separated by blanks, "," or ";"
//                 (empty: no remote agent is served)
//   JobPeers      IPv4 addresses that may send the job codes 612 to 621 over
//                 TCP, in the same form (empty: none; local clients use the
//                 job-state channel). A loopback address admits only the
//                 administrators' sockets.
//   OperatorGroup group whose members may use the job-state channel (the
//                 desktop application's users); empty: only root
//   RemoteJoinWaitSeconds  how long a remote backup job waits for each of
//                 its expected connections to join (300); a connection that
//                 does not join in time cancels the run
//   RemoteRetryLimit, RemoteWaitSeconds  read by the file engine for its
//                 remote connections (failed 100 ms tries of a receive or a
//                 send, 3000; the wait of a connection for the others of its
//                 run, 3600 seconds)
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "vaultsvc/PeerRule.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr char16_t kVaultsvcSection[] = u"Vaultsvc";
inline constexpr DWORD kDefaultCommandPort = 8384;

struct CServiceSettings {
  DWORD port = kDefaultCommandPort;
  DWORD logSize = 1048576;
  PeerLists peers;  // IPv4, host byte order
  CString operatorGroup;
  DWORD remoteJoinWaitSeconds = 300;

  // Reads `iniPath`; a missing file or key keeps the default.
  static CServiceSettings Read(const std::string& iniPath);
};

// "<folder of the running program>/Vaultsvc.ini", and that folder.
std::string ProgramFolder();
std::string ServiceIniPath();

// The file a settings path names: `iniPath`, or what its links lead to.
std::string SettingsFileBehind(const std::string& iniPath);

// Writes `key` with `value` unchanged, or removes the key when `value` is
// null, in the file behind `iniPath`'s links. TRUE on success.
BOOL WriteServiceSetting(const std::string& iniPath, const char16_t* key, const char16_t* value);
