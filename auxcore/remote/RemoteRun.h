// What the connections of one remote backup run share and decide together,
// and the small rules of the remote jobs: the client name and drive letter
// as parts of file names, the agent's credentials against the job file, the
// run's verdict (the last connection writes the descriptor; the others keep
// or remove their volumes by it) and the remote settings of the backup
// service. Functions over the service's records; any connection's thread.
#pragma once

#include "auxcore/backup/EngineJobSettings.h"
#include "common/JobContext.h"
#include "common/RemoteTransfer.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <optional>
#include <vector>

// Bits of the run's shared 4-byte value, under the coordinator's lock.
inline constexpr DWORD kRunBudgetSet = 0x1;
inline constexpr DWORD kRunComplete = 0x2;  // the descriptor names every connection's volumes
inline constexpr DWORD kRunFailed = 0x4;    // the run leaves no set: every connection removes its volumes
inline constexpr DWORD kRunFtpClaimed = 0x8;  // the first connection holds a claim folder of the run's number on the FTP server

// The remote settings of the backup service's "Vaultsvc.ini" beside the
// program: RemoteRetryLimit (failed 100 ms tries before a receive or send
// gives up, 3000) and RemoteWaitSeconds (how long a connection waits for the
// others of its run, 3600). Read at each run.
struct RemoteSettings {
  DWORD retryLimit = 3000;
  DWORD waitSeconds = 3600;
};
RemoteSettings ReadRemoteSettings();

// The client name as a part of file names: "\ / : * ? " < > |" and control
// characters become "_"; nullopt for a name with "..".
std::optional<CString> SanitizeClientName(const CString& name);
// The drive letter upper-cased; 0 (no letter) unless it is A to Z.
char16_t SanitizeDriveLetter(char16_t letter);

// Compares the agent's text with the job's stored password in time that
// does not depend on where they differ.
bool SamePassword(const CString& offered, const CString& stored);

// True when the peer of the connection is one of the job's source hosts
// (their "ip" values); *peerText receives the peer's dotted address.
bool PeerIsJobHost(int socket, const EngineJobSettings& settings, CString* peerText);

// The records of the run and this connection's, from the context; null when
// the service gave none.
RemoteClientRecord* RunRecords(const JobRunControl* control);

// Reads connection i's volume-path buffer (up to its terminator or 260 units).
CString ReadVolumeBuffer(const JobRunControl& control);
// Writes the path with its terminator; false (nothing written) when it does
// not fit the 260 units.
bool WriteVolumeBuffer(JobRunControl& control, const CString& path);
