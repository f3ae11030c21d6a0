/*
 * Passes job commands to the scheduler through functions exported by a library that is loaded at
 * run time. Construction loads the library and keeps the one export that moves job files; the
 * other exports are looked up by name at each call. Commands given a path first read the id from
 * that job file and then continue as the command for that id. Sending a job is the one command
 * that may start the service and try again.
 */
#include "jobdef/jobfiles/JobServiceClient.h"

#include "jobdef/JobDefXml.h"
#include "jobdef/document/DeskStrings.h"
#include "platform/files/FileSystem.h"
#include "platform/services/ServiceManager.h"

#include <dlfcn.h>

namespace {

constexpr char16_t kSchedulerService[] = u"QvrAgendasvc";
constexpr char kJobkickLibrary[] = "libJobkick.so";

// Cuts the program's path at its last slash: "/opt/tool/app" gives "/opt/tool". An empty result
// makes Load report the folder as unknown.
std::string ProgramFolder() {
  const std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

}  // namespace

CJobServiceClient::CJobServiceClient(IUiServices& ui, std::string programFolder)
    : m_ui(ui), m_folder(programFolder.empty() ? ProgramFolder() : std::move(programFolder)) {
  // A failed load doesn't stop construction: the object stays usable and its commands answer -1.
  Load();
}

CJobServiceClient::~CJobServiceClient() {
  if (m_library) ::dlclose(m_library);
}

bool CJobServiceClient::Load() {
  if (m_library) return true;
  std::string reason;
  // Only an absolute folder is accepted, since dlopen would resolve a relative path against the
  // current directory.
  if (m_folder.empty() || m_folder[0] != '/') {
    reason = "the program's folder is unknown";
  } else {
    const std::string path = m_folder + "/" + kJobkickLibrary;
    // RTLD_NOW makes unresolved symbols fail here, where the reason can be shown, instead of
    // during a later command.
    m_library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
      const char* error = ::dlerror();
      reason = error ? error : path;
    } else {
      m_move = reinterpret_cast<MoveFn>(::dlsym(m_library, "moveJobFileToW"));
      if (!m_move) {
        reason = path + ": no moveJobFileToW";
        ::dlclose(m_library);
        // Clearing the handle sends control to the message below and keeps the destructor from
        // closing the library twice. It also keeps m_library and m_move either both set or both
        // null.
        m_library = nullptr;
      }
    }
  }
  if (m_library) return true;
  CString text;
  text.Format(LoadDeskString(kMsgSchedulerLibrary).GetString(), CString(reason.c_str()).GetString());
  m_ui.MessageBox(text, kMbIconError, kMsgSchedulerLibrary);
  return false;
}

int CJobServiceClient::StartSchedulerService() {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return 0;
  platform::ScopedServiceHandle service(
      platform::OpenService(manager.Get(), kSchedulerService, SERVICE_QUERY_STATUS | SERVICE_START));
  if (!service) return 0;
  SERVICE_STATUS status{};
  if (!platform::QueryServiceStatus(service.Get(), &status)) return 0;
  if (status.dwCurrentState == SERVICE_RUNNING) return 1;
  // Another client may be starting it at the same moment: a start that
  // finds it running already waits like any other.
  if (status.dwCurrentState == SERVICE_STOPPED && !platform::StartService(service.Get()) &&
      platform::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return 0;
  return platform::WaitForServiceState(service.Get(), SERVICE_RUNNING, kStartWaitMs, 50) ? 1 : 0;
}

int CJobServiceClient::MoveJobFileTo(DWORD jobId, const CString& sourceFolder, const CString& targetFolder) {
  if (!m_move) return -1;
  const std::int32_t id = static_cast<std::int32_t>(jobId);
  // The library's answer is returned unchanged, unlike the other commands, which turn each
  // non-zero answer into -1.
  return m_move(&id, sourceFolder.GetString(), targetFolder.GetString());
}

int CJobServiceClient::CallWithId(const char* name, int jobId) {
  if (!m_library) return -1;
  const auto call = reinterpret_cast<IdFn>(::dlsym(m_library, name));
  if (!call) return -1;
  const std::int32_t id = jobId;
  return call(&id) == 0 ? 0 : -1;
}

int CJobServiceClient::SendJobId(int jobId) {
  // The first attempt goes out without asking the service manager, so a scheduler that takes the
  // command needs no service check.
  if (CallWithId("sendJobId", jobId) == 0) return 0;
  // Without the library a retry can't succeed, so the service is left alone.
  if (!m_library) return -1;
  if (!StartSchedulerService()) {
    // Read before any other call can replace the error that the failed start left behind.
    const DWORD error = platform::GetLastError();
    CString text;
    text.Format(u"The scheduler service QvrAgendasvc is not running and could not be started (error %u). "
                u"Ask an administrator to start it, then run the job again.",
                static_cast<unsigned>(error));
    m_ui.MessageBox(text, kMbIconError, 0);
    return -1;
  }
  // A second failure is answered with -1 and no message.
  return CallWithId("sendJobId", jobId);
}

int CJobServiceClient::RerunJobId(int jobId) { return CallWithId("restartJobId", jobId); }
int CJobServiceClient::CancelJobId(int jobId) { return CallWithId("cancelJobId", jobId); }
int CJobServiceClient::DeleteJobId(int jobId) { return CallWithId("deleteJobId", jobId); }

int CJobServiceClient::ChangeState(int jobId, bool enabled) {
  if (!m_library) return -1;
  using StateFn = std::int32_t (*)(const std::int32_t*, const std::int32_t*);
  const auto call = reinterpret_cast<StateFn>(::dlsym(m_library, "changeState"));
  if (!call) return -1;
  const std::int32_t id = jobId, state = enabled ? 1 : 0;
  return call(&id, &state) == 0 ? 0 : -1;
}

int CJobServiceClient::ReadJobId(const CString& path) {
  CJobDefXml xml;
  if (!xml.Load(path)) return -1;
  LONG id = -1;
  // Callers treat each negative id as unreadable, so a file with id="-5" sends nothing, while id 0
  // is passed on.
  if (FAILED(GetAttributeInt(xml.GetRoot(), u"id", id))) return -1;
  return static_cast<int>(id);
}

int CJobServiceClient::SendJob(const CString& path) {
  const int id = ReadJobId(path);
  return id < 0 ? -1 : SendJobId(id);
}
int CJobServiceClient::RerunJob(const CString& path) {
  const int id = ReadJobId(path);
  return id < 0 ? -1 : RerunJobId(id);
}
int CJobServiceClient::CancelJob(const CString& path) {
  const int id = ReadJobId(path);
  return id < 0 ? -1 : CancelJobId(id);
}
int CJobServiceClient::ChangeJobState(const CString& path, bool enabled) {
  const int id = ReadJobId(path);
  return id < 0 ? -1 : ChangeState(id, enabled);
}
