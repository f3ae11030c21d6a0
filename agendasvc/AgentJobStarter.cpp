/*
 * Hands a job file to agents on other machines through a library loaded at run time. RunRemoteJob
 * loads it, chooses the hosts from the job's type and kind words and turns each result into the
 * job's status. For one host StartOnHost goes from the factory to a connection, logs on if
 * AgentCredentials finds a user, and then asks the job controller to start the file. Each step
 * needs the object of the step before, so a failure ends the attempt for that host.
 */
#include "agendasvc/AgentJobStarter.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

// The format must take the code first, as %d, and then its text, as a UTF-16 %s.
CString ErrorMessage(const char16_t* format, int code) {
  const std::u16string text = platform::Win32ErrorText(static_cast<DWORD>(code));
  CString message;
  message.Format(format, code, text.c_str());
  return message;
}

}  // namespace

// Mode 0640 is refused because 0640 & 077 leaves 040, while 0600 leaves 0. A missing file, a
// refused one or an empty user gives false; an empty password still gives true, since only the
// user decides whether there is a logon.
bool AgentCredentials(const CString& host, CString& user, CString& password) {
  const std::string path = platform::ConfigFolder() + "/agents.ini";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A file another user could read or write names no credential.
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) return false;
  char16_t buffer[256] = {};
  platform::GetPrivateProfileStringW(host.GetString(), u"user", u"", buffer, 256, path);
  user = buffer;
  if (user.IsEmpty()) return false;
  platform::GetPrivateProfileStringW(host.GetString(), u"password", u"", buffer, 256, path);
  password = buffer;
  return true;
}

// Gives 1 only after start_job has accepted the file; every earlier exit gives 0.
int CAgentJobStarter::StartOnHost(const CString& host) {
  if (m_jobFile.IsEmpty()) {
    m_log.WriteBoth(u"The job filename is not found.", 0);
    return 0;
  }
  auto make = reinterpret_cast<MakeObjectFactoryFn>(::dlsym(m_library, "make_Object_Factory"));
  KPL::Object_Factory* factory = make ? make() : nullptr;
  if (!factory) return 0;
  auto* connection = static_cast<KPL::Connection*>(factory->create(2));
  if (!connection) {
    factory->release();
    return 0;
  }
  // From here on each exit goes through done, which releases the connection before the factory
  // that created it. The job controller, once obtained, is released before done is called.
  auto done = [&](int result) {
    connection->release();
    factory->release();
    return result;
  };
  const std::string name = platform::ToUtf8(host.str());
  if (connection->connect(name.c_str(), m_port) < 0) {
    m_log.WriteBoth(ErrorMessage(u"Unable to connect peer error code:%d \nerror message: %s", KPL::LastError()), 2);
    return done(0);
  }
  CString user, password;
  // Without credentials the logon is skipped and the job is sent over the connection as it is. The
  // failure message names the user and the host but leaves out the password.
  if (AgentCredentials(host, user, password)) {
    auto* files = static_cast<KPL::Win32_Files*>(connection->query(1));
    if (!files || files->logon(user.GetString(), password.GetString()) < 0) {
      CString message;
      message.Format(u"Unable to logon %s on computer %s error code:%d", user.GetString(), host.GetString(),
                     KPL::LastError());
      m_log.WriteBoth(message, 0);
      return done(0);
    }
  }
  auto* jobs = static_cast<KPL::Job_Controller*>(connection->query(2));
  if (!jobs) {
    m_log.WriteBoth(ErrorMessage(u"Unable to get job controller facet error code:%d \nerror message: %s", KPL::LastError()),
                    0);
    return done(0);
  }
  if (jobs->start_job(m_jobFile.GetString()) < 0) {
    m_log.WriteBoth(ErrorMessage(u"Unable to start a job error code:%d \nerror message: %s", KPL::LastError()), 0);
    jobs->release();
    return done(0);
  }
  CString message;
  message.Format(u"job file %s has been send to computer %s by agent", m_jobFile.GetString(), host.GetString());
  m_log.WriteSchedulerLog(message);
  jobs->release();
  return done(1);
}

void RunRemoteJob(CScheduledJob& job, CSchedulerLog& log, const CString& jobFile, const std::string& agentshimPath,
                  unsigned short port) {
  // The library stays mapped after its first load: its caches, made anew by
  // every load, would otherwise be lost at every unload.
  void* library = ::dlopen(agentshimPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    CString message;
    message.Format(u"Unable to load AGENTSHIM_DLL.\n error code:%u", static_cast<unsigned>(ERROR_MOD_NOT_FOUND));
    log.WriteBoth(message, 0);
    // Nothing was handed over: a failure, not a job left running.
    job.SetStatus(kJobStatusFailed);
    return;
  }
  CAgentJobStarter starter(log, library, jobFile, port);
  // Each attempt overwrites the status: if the first host takes the file and the second fails, the
  // job ends as failed.
  auto attempt = [&](const CString& host) {
    CString message;
    message.Format(u"start job %s from host %s", jobFile.GetString(), host.GetString());
    log.WriteSchedulerLog(message);
    job.SetStatus(starter.StartOnHost(host) == 1 ? kJobStatusHandedOver : kJobStatusFailed);
  };
  // The address is a second try for the same machine, made only when the name did not work and an
  // address is known.
  auto overSourceHosts = [&] {
    for (const SourceHost& pair : job.GetSourceHosts()) {
      attempt(pair.name);
      if (job.GetStatus() != kJobStatusHandedOver && !pair.address.IsEmpty()) attempt(pair.address);
    }
  };
  // A continuous job, or a kind other than backup and restore, is sent nowhere and keeps its
  // status.
  if (job.GetTypeWord().Compare(u"continuous") != 0) {
    if (job.GetKindWord().Compare(u"backup") == 0) {
      overSourceHosts();
    } else if (job.GetKindWord().Compare(u"restore") == 0) {
      const CJobDestination* destination = job.GetDestination();
      if (!destination || (destination->host.IsEmpty() && destination->address.IsEmpty())) {
        overSourceHosts();
      } else {
        // The job's own destination address goes before the one in the destination record.
        attempt(job.GetDestinationAddress().IsEmpty() ? destination->address : job.GetDestinationAddress());
      }
    }
  }
  ::dlclose(library);
}
