#include "vaultsvc/PeerRule.h"

#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/RemoteTransfer.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobFileSettings.h"
#include "jobdef/JobXmlElement.h"
#include "jobdef/JobXmlNodeList.h"
#include "platform/core/String.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

bool Listed(const std::vector<std::uint32_t>& list, std::uint32_t peer) {
  return std::find(list.begin(), list.end(), peer) != list.end();
}

class CNetlinkSocket {
 public:
  CNetlinkSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~CNetlinkSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CNetlinkSocket(const CNetlinkSocket&) = delete;
  CNetlinkSocket& operator=(const CNetlinkSocket&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

bool IsLoopbackAddress(std::uint32_t address) { return (address >> 24) == 127; }

PeerVerdict JudgePeer(DWORD code, std::uint32_t peer, const PeerLists& lists) {
  if (code >= 612 && code <= 621) {
    if (!Listed(lists.jobPeers, peer)) return PeerVerdict::kRefuse;
    return IsLoopbackAddress(peer) ? PeerVerdict::kServeAdministrator : PeerVerdict::kServe;
  }
  if (code == 203 || code == 204) return Listed(lists.remoteAgents, peer) ? PeerVerdict::kServe : PeerVerdict::kRefuse;
  return PeerVerdict::kRefuse;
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

std::uint32_t ListenAddressFor(const PeerLists& lists) {
  const bool allLocal = std::all_of(lists.remoteAgents.begin(), lists.remoteAgents.end(), IsLoopbackAddress) &&
                        std::all_of(lists.jobPeers.begin(), lists.jobPeers.end(), IsLoopbackAddress);
  return allLocal ? INADDR_LOOPBACK : INADDR_ANY;
}

std::optional<uid_t> LocalPeerOwner(int connection) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t length = sizeof local;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  length = sizeof remote;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &length) != 0 || remote.sin_family != AF_INET)
    return std::nullopt;
  if (!IsLoopbackAddress(ntohl(remote.sin_addr.s_addr))) return std::nullopt;

  CNetlinkSocket diag;
  if (diag.Get() < 0) return std::nullopt;
  // The peer's socket seen from its own side: its source is our peer, its
  // destination our end. One exact lookup, no dump.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = remote.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.Get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return std::nullopt;

  alignas(nlmsghdr) char answer[8192];
  pollfd wait{diag.Get(), POLLIN, 0};
  if (::poll(&wait, 1, 1000) <= 0) return std::nullopt;
  const ssize_t got = ::recv(diag.Get(), answer, sizeof answer, MSG_DONTWAIT);
  if (got <= 0) return std::nullopt;
  const size_t answered = static_cast<size_t>(got);
  // Walked by hand: the kernel headers' macros compare its unsigned lengths with an int.
  for (size_t at = 0; at + sizeof(nlmsghdr) <= answered;) {
    const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(answer + at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > answered - at) return std::nullopt;
    at += NLMSG_ALIGN(h->nlmsg_len);
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the socket asked about answers for the peer.
    if (found->id.idiag_sport != remote.sin_port || found->id.idiag_dport != local.sin_port ||
        found->id.idiag_src[0] != remote.sin_addr.s_addr || found->id.idiag_dst[0] != local.sin_addr.s_addr)
      return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

std::optional<RemoteJobCredentials> ReadRemoteJobCredentials(DWORD jobId) {
  CString jobFile;
  jobFile.Format(u"%s\\Jobs\\%d.bjf", GetAppDataFolder().GetString(), static_cast<int>(jobId));
  CJobDefXml document;
  if (!document.Load(jobFile)) return std::nullopt;
  RemoteJobCredentials job;
  job.password = GetPassword(document);
  CJobXmlNodeList paths = document.GetDestination().GetPathList();
  if (paths.GetCount() > 0) GetAttributeString(paths.GetItem(0), u"value", job.destination);
  CJobXmlNodeList hosts = document.GetSource().GetHostList();
  for (LONG h = 0; h < hosts.GetCount(); ++h) {
    CString ip;
    GetAttributeString(hosts.GetItem(h), u"ip", ip);
    in_addr parsed{};
    if (::inet_pton(AF_INET, CStringA(ip).GetString(), &parsed) == 1) job.hosts.push_back(ntohl(parsed.s_addr));
  }
  job.owner = RecordedJobOwner(jobId);
  return job;
}

DWORD JudgeRemoteAgent(const RemoteOffer& offer, const RemoteJobCredentials& job) {
  if (!Listed(job.hosts, offer.peer)) return kRefusedNotASourceHost;
  // Everyone on this machine shares the loopback address: the socket's
  // owner tells whose agent asks for the set, or would join the job's run
  // (a job without a password is no one's to fill). Checked before the
  // password, so that another user learns nothing of it.
  if (IsLoopbackAddress(offer.peer) &&
      !(offer.uid && (*offer.uid == 0 || *offer.uid == offer.serviceUid || (job.owner && *job.owner == *offer.uid))))
    return kRefusedWrongUser;
  if (offer.code == 204 && job.password.IsEmpty()) {
    // What guards a restore is the set's own password, which the engine
    // compares when it opens the set (and never sends), and for a set
    // without one the local owner named above. An agent of another
    // computer that gives no password is no one, whatever the set holds.
    if (!IsLoopbackAddress(offer.peer) && offer.password.IsEmpty()) return kRefusedNoPassword;
    return 0;
  }
  if (!SameRemotePassword(offer.password, job.password)) return kRefusedWrongPassword;
  if (offer.code == 203 && (job.destination.IsEmpty() || offer.destination.CompareNoCase(job.destination) != 0))
    return kRefusedOtherDestination;
  return 0;
}

std::uint64_t CGuessDelay::PeerKey(std::uint32_t peer, std::optional<uid_t> uid) {
  return IsLoopbackAddress(peer) && uid ? (std::uint64_t{1} << 32) | *uid : peer;
}

std::int64_t CGuessDelay::DelayAfter(int failures) {
  if (failures < kFreeTries) return 0;
  const int doublings = std::min(failures - kFreeTries, 20);
  return std::min<std::int64_t>(kFirstDelayMs << doublings, kLongestDelayMs);
}

bool CGuessDelay::BeginTry(std::uint64_t peer, DWORD jobId, std::int64_t nowMs) {
  const auto found = m_records.find({peer, jobId});
  if (found != m_records.end()) {
    Record& record = found->second;
    // Once delayed, a peer has one try checked at a time.
    if (record.failures >= kFreeTries && (record.checking > 0 || nowMs < record.until)) return false;
    ++record.checking;
    return true;
  }
  if (m_records.size() >= kMaxRecords) {
    // Records whose delay ended long ago go first; a guesser keeps its own.
    for (auto it = m_records.begin(); it != m_records.end();) {
      it = it->second.checking == 0 && nowMs - it->second.until > kLongestDelayMs ? m_records.erase(it) : std::next(it);
    }
  }
  // A full table slows no one new rather than refusing everyone.
  if (m_records.size() < kMaxRecords) m_records[{peer, jobId}].checking = 1;
  return true;
}

void CGuessDelay::EndTry(std::uint64_t peer, DWORD jobId, std::int64_t nowMs, bool wrongPassword, bool served) {
  const auto found = m_records.find({peer, jobId});
  if (found == m_records.end()) return;
  Record& record = found->second;
  if (record.checking > 0) --record.checking;
  if (wrongPassword) {
    ++record.failures;
    record.until = nowMs + DelayAfter(record.failures);
  } else if (served) {
    record.failures = 0;
    record.until = 0;
  }
  if (record.failures == 0 && record.checking == 0) m_records.erase(found);
}
