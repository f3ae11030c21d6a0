/*
 * Finds this computer's name and IPv4 addresses and, from them and the job's own words, decides
 * whether a job runs here or on an agent. Backups are matched by host name, restores by address.
 */
#include "agendasvc/LocalHost.h"

#include "agendasvc/SchedulerLog.h"
#include "platform/host/HostName.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <string>

LocalHostIdentity GetLocalHostIdentity(CSchedulerLog* log) {
  LocalHostIdentity identity;
  platform::GetComputerNameString(identity.name);
  const std::string host = platform::ToUtf8(identity.name.str());
  if (log) {
    CString line;
    line.Format(u"local host name is:%s", identity.name.GetString());
    log->WriteSchedulerLog(line);
  }
  // Job hosts carry lower-case names, so the comparison needs this; the log line and the lookup
  // text above keep the name as it came.
  identity.name.MakeLower();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup is not reported: the address list stays empty, and a restore that names an
  // address is then remote.
  if (!host.empty() && ::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    for (addrinfo* a = found; a; a = a->ai_next) {
      char text[INET_ADDRSTRLEN] = {};
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
      CString address(text);
      if (std::find(identity.addresses.begin(), identity.addresses.end(), address) == identity.addresses.end())
        identity.addresses.push_back(address);
    }
    ::freeaddrinfo(found);
  }
  return identity;
}

JobPlacement DecideJobPlacement(const CScheduledJob& job, const LocalHostIdentity& identity) {
  if (job.GetMediaKind() == u"optical_disk" || job.GetTypeWord() == u"image" || job.GetTypeWord() == u"migrate")
    return JobPlacement::kLocal;
  auto isLocalAddress = [&](const CString& address) {
    return std::find(identity.addresses.begin(), identity.addresses.end(), address) != identity.addresses.end();
  };
  if (job.GetKindWord() == u"backup") {
    // One foreign source host makes the whole backup remote; with no source hosts it is local.
    for (const auto& host : job.GetSourceHosts())
      if (host.name != identity.name) return JobPlacement::kRemote;
    return JobPlacement::kLocal;
  }
  if (job.GetKindWord() == u"restore") {
    const CJobDestination* destination = job.GetDestination();
    // Without a destination host or address the restore is judged by its source hosts, and each of
    // their addresses must be local.
    if (!destination || (destination->host.IsEmpty() && destination->address.IsEmpty())) {
      for (const auto& host : job.GetSourceHosts())
        if (!isLocalAddress(host.address)) return JobPlacement::kRemote;
      return JobPlacement::kLocal;
    }
    return isLocalAddress(job.GetDestinationAddress()) ? JobPlacement::kLocal : JobPlacement::kRemote;
  }
  return JobPlacement::kRemote;
}
