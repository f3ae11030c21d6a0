// This computer's identity as the scheduler compares it with the hosts of a
// job (the lower-case host name and its IPv4 addresses), and the choice
// between running a job through the local backup service or on an agent
// machine. Values; any thread.
#pragma once

#include "agendasvc/ScheduledJob.h"
#include "platform/core/String.h"

#include <vector>

class CSchedulerLog;

struct LocalHostIdentity {
  CString name;                    // lower case
  std::vector<CString> addresses;  // dotted IPv4 texts, in the resolver's order
};

// Resolves the computer name once; writes "local host name is:%s" when a
// log is given.
LocalHostIdentity GetLocalHostIdentity(CSchedulerLog* log = nullptr);

enum class JobPlacement { kLocal, kRemote };
JobPlacement DecideJobPlacement(const CScheduledJob& job, const LocalHostIdentity& identity);
