// Hands a remote job's file to the agent of each machine concerned, through
// libAgentshim.so loaded by absolute path (one instance per run, freed at
// its end); the job's status is 2 when the last agent tried took the file,
// 5 otherwise, also when the library is missing. When "etc/keepline/agents.ini"
// (owned by root, mode 0600; section = host, keys "user" and "password")
// names a user for a host, the starter logs on as that user first. The job
// file's content is never written to any log. Runs on the job's thread.
#pragma once

#include "agendasvc/ScheduledJob.h"
#include "agendasvc/SchedulerLog.h"
#include "agentshim/Kpl.h"

#include <string>

inline constexpr unsigned short kAgentPort = 10000;

class CAgentJobStarter {
 public:
  CAgentJobStarter(CSchedulerLog& log, void* library, CString jobFile, unsigned short port = kAgentPort)
      : m_log(log), m_library(library), m_jobFile(std::move(jobFile)), m_port(port) {}
  // 1 when the agent of `host` (a name or a dotted address) took the job file.
  int StartOnHost(const CString& host);

 private:
  CSchedulerLog& m_log;
  void* m_library;
  CString m_jobFile;
  unsigned short m_port;
};

// The runner's remote hook: sends the job to its source hosts (a backup, or
// a restore without destination host) or to its destination address.
void RunRemoteJob(CScheduledJob& job, CSchedulerLog& log, const CString& jobFile, const std::string& agentshimPath,
                  unsigned short port = kAgentPort);

// The user and password the settings give for `host`, when the settings
// file is root's own and private.
bool AgentCredentials(const CString& host, CString& user, CString& password);
