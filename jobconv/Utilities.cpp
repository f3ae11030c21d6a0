// The converter's small system routines: the scheduler client library and
// the scheduler service, universal names, this computer's name and address,
// the user's home and name, and the job files' id and name.
#include "jobconv/JobConverter.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/jobfiles/JobFileEnvironment.h"
#include "platform/host/HostName.h"
#include "platform/services/ServiceManager.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace jobconv {

namespace {
using IdFn = std::int32_t (*)(const std::int32_t*);
using MoveFn = std::int32_t (*)(const std::int32_t*, const char16_t*, const char16_t*);

// A folder text for the library: at most 259 units.
std::u16string Cut(const CString& text) { return text.str().substr(0, 259); }
}  // namespace

JobkickClient::JobkickClient(const std::string& programFolder) {
  // By absolute path only: a library of the same name elsewhere on the
  // search path is never taken.
  if (programFolder.empty() || programFolder[0] != '/') {
    m_error = "the program's folder is unknown";
    return;
  }
  const std::string path = programFolder + "/libJobkick.so";
  m_library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_library) {
    const char* error = ::dlerror();
    m_error = error ? error : path;
  }
}

JobkickClient::~JobkickClient() {
  if (m_library) ::dlclose(m_library);
}

int JobkickClient::MoveJobFile(DWORD id, const CString& sourceFolder, const CString& destinationFolder,
                               bool* missingExport) {
  if (missingExport) *missingExport = false;
  auto move = m_library ? reinterpret_cast<MoveFn>(::dlsym(m_library, "moveJobFileToW")) : nullptr;
  if (!move) {
    if (missingExport) *missingExport = true;
    return -1;
  }
  const std::int32_t value = static_cast<std::int32_t>(id);
  const std::u16string source = Cut(sourceFolder);
  const std::u16string target = Cut(destinationFolder);
  return move(&value, source.c_str(), target.c_str());
}

int JobkickClient::SendJob(const std::string& jobFileLinuxPath) {
  const LONG id = ReadJobId(jobFileLinuxPath);
  if (id == -1) return -1;
  auto send = m_library ? reinterpret_cast<IdFn>(::dlsym(m_library, "sendJobId")) : nullptr;
  if (!send) return -1;
  const std::int32_t value = id;
  if (send(&value) == 0) return 0;
  StartSchedulerService();
  return send(&value);
}

bool StartServiceByName(const char16_t* name) {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  // A running service needs no start: asking its state takes no more than
  // the right to query it, which every user has, so a user who may not
  // start services still hands jobs to a running scheduler.
  {
    platform::ScopedServiceHandle query(platform::OpenService(manager.Get(), name, SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    if (query && platform::QueryServiceStatus(query.Get(), &status) && status.dwCurrentState == SERVICE_RUNNING) {
      platform::SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return true;
    }
  }
  DWORD error = 0;
  platform::ScopedServiceHandle service(
      platform::OpenService(manager.Get(), name, SERVICE_QUERY_STATUS | SERVICE_START));
  if (!service) {
    error = platform::GetLastError();
  } else if (!platform::StartService(service.Get())) {
    error = platform::GetLastError();
  }
  if (service) {
    for (int i = 0; i < 3; ++i) {
      SERVICE_STATUS status{};
      if (platform::QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == SERVICE_RUNNING) break;
      ::usleep(1000 * 1000);
    }
  }
  platform::SetLastError(error);
  return error == 0 || error == ERROR_SERVICE_ALREADY_RUNNING;
}

bool StartSchedulerService() { return StartServiceByName(u"QvrAgendasvc"); }

std::string ToUniversalPath(const std::string& path) {
  const std::string trimmed = Trimmed(path);
  // Paths on a drive that is a mapped share become the share's name; all
  // others (FTP and optical paths too) stay as they are.
  return Ansi(GetUniversalName(Wide(trimmed)));
}

std::string UpperCaseDriveLetter(std::string path) {
  const size_t colon = path.find(':');
  if (colon != std::string::npos && colon > 0) {
    char& c = path[colon - 1];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return path;
}

std::string GetFirstHostAddress() { return Ansi(platform::GetLocalIpAddresses()); }
std::string LocalComputerName() { return Ansi(platform::GetLocalComputerName()); }

LONG ReadJobId(const std::string& jobFileLinuxPath) {
  CJobDefXml xml;
  if (!xml.Load(CString(platform::FileNameFromBytes(jobFileLinuxPath)))) return -1;
  LONG id = -1;
  GetAttributeInt(xml.GetRoot(), kAttrId, id);
  return id;
}

std::string ReadJobName(const std::string& jobFileLinuxPath) {
  CJobDefXml xml;
  if (!xml.Load(CString(platform::FileNameFromBytes(jobFileLinuxPath)))) return std::string();
  CJobXmlElement root = xml.GetRoot();
  LONG major = 0;
  if (GetAttributeEnum(JobMajorType, root, kAttrMajorType, major) != S_OK || major != kMajorTypeStandard)
    return std::string();
  CString name;
  GetAttributeString(root, kAttrName, name);
  return Ansi(name);
}

bool GetUserProfileFolder(std::string& folder) {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    folder = home;
    return true;
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    folder = found->pw_dir;
    return true;
  }
  return false;
}

std::string GetCurrentUserName() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return std::string();
}

}  // namespace jobconv
