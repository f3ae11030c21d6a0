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
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

bool Listed(const std::vector<std::uint32_t>& list, std::uint32_t peer) {
  return std::find(list.begin(), list.end(), peer) != list.end();
}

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

bool CGuessDelay::BeginTry(std::uint64_t peer, DWORD jobId, std::int64_t nowMs, bool* delayed) {
  if (delayed) *delayed = false;
  const auto found = m_records.find({peer, jobId});
  if (found != m_records.end()) {
    Record& record = found->second;
    const bool held = record.failures >= kFreeTries && nowMs < record.until;
    if (!IsLocalUser(peer)) {
      // Checked all the same: the agents of the host share its address.
      if (delayed) *delayed = held;
      ++record.checking;
      return true;
    }
    // Once delayed, a local user has one try checked at a time.
    if (record.failures >= kFreeTries && (record.checking > 0 || held)) return false;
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
  } else if (served && (IsLocalUser(peer) || nowMs >= record.until)) {
    // On an address the right password may be an agent's while another
    // user of its host guesses: the guesser's delay runs on.
    record.failures = 0;
    record.until = 0;
  }
  if (record.failures == 0 && record.checking == 0) m_records.erase(found);
}
