// Who may send which code to the command port. The wire protocol carries no
// credentials, and on this machine every user shares the loopback addresses,
// so an address alone names no one: the job codes 612 to 621 are served on
// TCP only for the addresses of the "JobPeers" setting (empty by default:
// local clients use the job-state channel), and a loopback peer among them
// only when the kernel names an administrator as the owner of its socket.
// The remote agent codes 203 and 204 only from the addresses of the
// "RemoteAgents" setting. Pure functions, except LocalPeerOwner; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/identity/PeerOwner.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

// IPv4 addresses in host byte order.
bool IsLoopbackAddress(std::uint32_t address);

struct PeerLists {
  std::vector<std::uint32_t> remoteAgents;  // may send 203 and 204
  std::vector<std::uint32_t> jobPeers;      // may send 612 to 621
};

enum class PeerVerdict {
  kRefuse,
  kServe,
  // A loopback peer: served only when its socket's owner is an administrator.
  kServeAdministrator,
};
PeerVerdict JudgePeer(DWORD code, std::uint32_t peer, const PeerLists& lists);

// Dotted quads separated by blanks, "," or ";"; entries that are not an
// IPv4 address are skipped.
std::vector<std::uint32_t> ParseAddressList(std::u16string_view text);

// The address the command port listens on: loopback while every allowed
// peer is on this machine (nobody else could be served), any otherwise.
std::uint32_t ListenAddressFor(const PeerLists& lists);

// The owner of the socket at the other end of the accepted loopback
// connection `connection`, from the kernel's socket diagnostics; none when
// the peer's socket is gone or the kernel does not answer within a second.
inline std::optional<uid_t> LocalPeerOwner(int connection) { return platform::LoopbackPeerOwner(connection); }

// What the service checks of a remote agent before it serves one: a backup
// before its connection joins a run, a restore before anything of the set
// is read. Read from "<data>\Jobs\<id>.bjf" and the job users' setting.
struct RemoteJobCredentials {
  CString password;                 // as the job file stores it
  CString destination;              // the first destination path
  std::vector<std::uint32_t> hosts;  // the source hosts' "ip" values
  std::optional<uid_t> owner;        // the owner recorded for the job
};
// nullopt when the job file does not load.
std::optional<RemoteJobCredentials> ReadRemoteJobCredentials(DWORD jobId);

struct RemoteOffer {
  DWORD code = 0;            // 203 or 204
  std::uint32_t peer = 0;    // host order
  std::optional<uid_t> uid;  // a loopback peer's socket owner
  uid_t serviceUid = 0;      // the service's own user: its processes can do what the service does
  CString password;          // as the agent gave it
  CString destination;       // a backup's text 2
};
// 0 when the agent is served, else its RemoteRefusal. A backup or restore
// from a loopback peer is served only to root, the service's own user or
// the job's recorded owner, as every local user shares that address. A
// restore job's own password, when it has one, must be given; without one
// the set's password decides, which only the engine reads (0 here then
// means: let the engine judge), and an agent of another computer that
// gives none is refused at once.
DWORD JudgeRemoteAgent(const RemoteOffer& offer, const RemoteJobCredentials& job);

// Slows a guesser of job passwords: after wrong passwords from one peer
// (a loopback peer is its socket's owner, another its address) for one job,
// that peer's tries at the job are refused as delayed until a delay has
// passed that doubles with each further wrong password; another peer's
// tries have their own count. A local user's tries are refused unchecked
// meanwhile (they can only be its own). An address may be an agent host
// whose other users share it with the host's agents: its tries are still
// checked, a right password goes through, and only a wrong one counts and
// gets the delay's refusal. A right password clears the count once no
// delay runs. Under the caller's lock.
class CGuessDelay {
 public:
  static constexpr int kFreeTries = 3;            // wrong passwords before any delay
  static constexpr std::int64_t kFirstDelayMs = 500;
  static constexpr std::int64_t kLongestDelayMs = 60000;
  static constexpr size_t kMaxRecords = 4096;

  static std::uint64_t PeerKey(std::uint32_t peer, std::optional<uid_t> uid);
  // A key of PeerKey that stands for one local user.
  static bool IsLocalUser(std::uint64_t peer) { return (peer >> 32) != 0; }
  // True when a try of `peer` at `jobId` may be checked now: its delay is
  // over and, once it is delayed, no other try of it is being checked (an
  // agent's several connections are checked at once); always for an
  // address, with `delayed` (when given) set while its delay runs: a wrong
  // password then gets the delay's refusal. Each true is followed by one
  // EndTry.
  bool BeginTry(std::uint64_t peer, DWORD jobId, std::int64_t nowMs, bool* delayed = nullptr);
  void EndTry(std::uint64_t peer, DWORD jobId, std::int64_t nowMs, bool wrongPassword, bool served);
  // The delay after `failures` wrong passwords in a row.
  static std::int64_t DelayAfter(int failures);
  size_t Records() const { return m_records.size(); }

 private:
  struct Record {
    int failures = 0;
    std::int64_t until = 0;  // no try is checked before this
    int checking = 0;        // tries being checked now
  };
  std::map<std::pair<std::uint64_t, DWORD>, Record> m_records;
};
