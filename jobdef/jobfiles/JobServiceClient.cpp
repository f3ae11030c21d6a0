#include "jobdef/jobfiles/JobServiceClient.h"

#include "jobdef/document/DeskStrings.h"
#include "platform/files/FileSystem.h"
#include "platform/services/ServiceManager.h"

#include <dlfcn.h>

namespace {

constexpr char16_t kSchedulerService[] = u"QvrAgendasvc";
constexpr char kJobkickLibrary[] = "libJobkick.so";

std::string ProgramFolder() {
  const std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

}  // namespace

CJobServiceClient::CJobServiceClient(IUiServices& ui, std::string programFolder)
    : m_ui(ui), m_folder(programFolder.empty() ? ProgramFolder() : std::move(programFolder)) {
  Load();
}

CJobServiceClient::~CJobServiceClient() {
  if (m_library) ::dlclose(m_library);
}

bool CJobServiceClient::Load() {
  if (m_library) return true;
  std::string reason;
  if (m_folder.empty() || m_folder[0] != '/') {
    reason = "the program's folder is unknown";
  } else {
    const std::string path = m_folder + "/" + kJobkickLibrary;
    m_library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
      const char* error = ::dlerror();
      reason = error ? error : path;
    } else {
      m_move = reinterpret_cast<MoveFn>(::dlsym(m_library, "moveJobFileToW"));
      if (!m_move) {
        reason = path + ": no moveJobFileToW";
        ::dlclose(m_library);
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
  return m_move(&id, sourceFolder.GetString(), targetFolder.GetString());
}
