#include "vaultdesk/jobs/ContinuousJobs.h"

#include "vaultdesk/jobs/JobTexts.h"

#include "platform/core/Errors.h"
#include "platform/ipc/SharedMapping.h"
#include "platform/services/ServiceManager.h"
#include "twinsvc/implementation/JobStatus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cmath>
#include <cstring>
#include <ctime>

namespace {

constexpr char kTwinsvcName[] = "Keepline.Twinsvc";
constexpr char kInterfacePrefix[] = "Keepline.Twinsvc.";
constexpr char16_t kTwinsvcService[] = u"Twinsvc";
constexpr std::uint64_t kTwinsvcCallUs = 5'000'000;
constexpr DWORD kTwinsvcStartWaitMs = 5000;

CString FromBus(const std::string& text) { return CString(platform::FromUtf8(text)); }

// A date of the service (days since 1899-12-30, the fraction the time of
// day) as "%m/%d/%Y %I:%M:%S %p"; empty for none or one out of range.
CString ComDateText(double date) {
  if (!(date > 0.0) || date > 2958465.0) return {};
  const double seconds = std::floor((date - 25569.0) * 86400.0 + 0.5);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char buffer[64];
  if (std::strftime(buffer, sizeof(buffer), "%m/%d/%Y %I:%M:%S %p", &tm) == 0) return {};
  return FromBus(buffer);
}

// Calls `method` of `iface` on `path`, results into `out...`.
template <typename... Out, typename... In>
void CallTwinsvc(sdbus::IConnection& connection, const std::string& path, const char* iface, const char* method,
                 std::tuple<Out&...> out, const In&... in) {
  auto proxy = sdbus::createProxy(connection, kTwinsvcName, path);
  sdbus::MethodCall call = proxy->createMethodCall(std::string(kInterfacePrefix) + iface, method);
  if constexpr (sizeof...(In) > 0) (call << ... << in);
  sdbus::MethodReply reply = proxy->callMethod(call, kTwinsvcCallUs);
  if constexpr (sizeof...(Out) > 0) std::apply([&](auto&... o) { (reply >> ... >> o); }, out);
}

std::string ControllerPath(sdbus::IConnection& connection) {
  sdbus::ObjectPath path;
  CallTwinsvc(connection, "/Twinsvc", "ClassFactory", "CreateObject", std::tie(path),
              std::string("Twinsvc.JobController"));
  return path;
}

}  // namespace

int ContinuousJobState(int jobId) {
  CString name;
  name.Format(u"Global\\twinsvc_job_%d", jobId);
  auto mapping = platform::SharedMapping::Open(name.str(), platform::ObjectAccess::kRead, {},
                                               sizeof(twinsvc::ContinuousJobStatusBlock));
  if (!mapping) return -1;
  auto view = mapping->MapView(platform::ObjectAccess::kRead);
  if (!view || view->Size() < sizeof(twinsvc::ContinuousJobStatusBlock)) return -1;
  twinsvc::ContinuousJobStatusBlock block;
  std::memcpy(&block, view->Data(), sizeof(block));
  return static_cast<int>(block.state);
}

bool StartContinuousService() {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  platform::ScopedServiceHandle service(
      platform::OpenService(manager.Get(), kTwinsvcService, SERVICE_QUERY_STATUS | SERVICE_START));
  if (!service) return false;
  SERVICE_STATUS status{};
  if (!platform::QueryServiceStatus(service.Get(), &status)) return false;
  if (status.dwCurrentState == SERVICE_RUNNING) return true;
  if (status.dwCurrentState == SERVICE_STOPPED && !platform::StartService(service.Get()) &&
      platform::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return false;
  return platform::WaitForServiceState(service.Get(), SERVICE_RUNNING, kTwinsvcStartWaitMs, 50);
}

CTwinsvcJobs::CTwinsvcJobs(ContinuousServiceHooks hooks) : m_hooks(std::move(hooks)) {
  if (!m_hooks.startService) m_hooks.startService = StartContinuousService;
}

CTwinsvcJobs::~CTwinsvcJobs() = default;

sdbus::IConnection* CTwinsvcJobs::Connection() {
  if (m_connection) return m_connection.get();
  try {
    m_connection = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    m_error = "system bus: " + e.getMessage();
  }
  return m_connection.get();
}

bool CTwinsvcJobs::Count(int& count) {
  sdbus::IConnection* connection = Connection();
  if (!connection) return false;
  try {
    std::int32_t n = 0;
    CallTwinsvc(*connection, ControllerPath(*connection), "IJobController", "Count", std::tie(n));
    count = n;
    return true;
  } catch (const sdbus::Error& e) {
    m_error = "Count: " + e.getName() + " " + e.getMessage();
    return false;
  }
}

void CTwinsvcJobs::Fill(JobStatusRecord& record, const std::string& job) {
  sdbus::IConnection& connection = *m_connection;
  JobRecordFields f;
  f.majorType = kRecordContinuous;
  f.jobObject = job;
  std::int32_t id = 0;
  std::string name, description, destination;
  CallTwinsvc(connection, job, "IJob", "get_Id", std::tie(id));
  CallTwinsvc(connection, job, "IJob", "get_Name", std::tie(name));
  f.jobId = id;
  f.name = FromBus(name);
  std::int32_t sources = 0;
  CallTwinsvc(connection, job, "IDirectoryCollection", "Count", std::tie(sources));
  if (sources > 0) {
    sdbus::ObjectPath first;
    std::string path;
    CallTwinsvc(connection, job, "IDirectoryCollection", "Item", std::tie(first), std::int32_t{1});
    CallTwinsvc(connection, first, "IDirectorySource", "get_Path", std::tie(path));
    f.sourceSummary = FromBus(path);
  }
  CallTwinsvc(connection, job, "IJob", "get_Description", std::tie(description));
  CallTwinsvc(connection, job, "IJob", "get_Destination", std::tie(destination));
  f.description = FromBus(description);
  f.destination = FromBus(destination);
  try {
    double start = 0, finish = 0;
    std::uint32_t error = 0;
    CallTwinsvc(connection, job, "IJob", "GetLastBackupStatus", std::tie(start, finish, error));
    f.startTime = ComDateText(start);
    f.endTime = ComDateText(finish);
    f.statusText = JobText(error != 0 ? kTextFinishedWithErrors : kTextFinished);
  } catch (const sdbus::Error&) {
    // No pass yet (or none the service kept).
    f.statusText = JobText(kTextNoReport);
  }
  const int state = ContinuousJobState(f.jobId);
  f.disabled = !(state >= 2 && state <= 4);
  f.drawnDisabled = f.disabled;
  record.Update([&](JobRecordFields& r) {
    const int row = r.rowIndex;
    r = f;
    r.rowIndex = row;
    r.Clamp();
  });
}

std::vector<JobRecordRef> CTwinsvcJobs::Load() {
  m_notice.Empty();
  m_error.clear();
  int count = 0;
  if (!Count(count)) {
    // The service may be installed and stopped: start it once and ask again.
    m_connection.reset();
    if (!m_hooks.startService() || !Count(count)) {
      m_notice.Format(JobText(kTextServiceNotRunning).GetString(), static_cast<int>(ERROR_SERVICE_NOT_ACTIVE),
                      FromBus(m_error).GetString());
      return {};
    }
  }
  std::vector<JobRecordRef> records;
  try {
    std::vector<sdbus::ObjectPath> items;
    CallTwinsvc(*m_connection, ControllerPath(*m_connection), "IJobController", "Items", std::tie(items));
    for (std::size_t i = 0; i < items.size(); ++i) {
      JobRecordRef record = JobRecordRef::Adopt(JobStatusRecord::Create());
      record->Update([&](JobRecordFields& f) { f.rowIndex = static_cast<int>(i); });
      Fill(*record, items[i]);
      records.push_back(std::move(record));
    }
  } catch (const sdbus::Error& e) {
    // A job removed while the list was read: show what was read.
    m_error = "Items: " + e.getName() + " " + e.getMessage();
  }
  return records;
}

bool CTwinsvcJobs::Backup(JobStatusRecord& record, bool start) {
  const std::string job = record.Snapshot().jobObject;
  if (job.empty() || !Connection()) return false;
  try {
    CallTwinsvc(*m_connection, ControllerPath(*m_connection), "IJobController", "Backup", std::tie(),
                sdbus::Variant(sdbus::ObjectPath(job)), static_cast<std::int16_t>(start ? -1 : 0));
    return true;
  } catch (const sdbus::Error& e) {
    m_error = "Backup: " + e.getName() + " " + e.getMessage();
    return false;
  }
}

bool CTwinsvcJobs::Remove(JobStatusRecord& record) {
  const std::string job = record.Snapshot().jobObject;
  if (job.empty() || !Connection()) return false;
  try {
    CallTwinsvc(*m_connection, ControllerPath(*m_connection), "IJobController", "Remove", std::tie(),
                sdbus::Variant(sdbus::ObjectPath(job)));
    record.Update([](JobRecordFields& f) { f.gone = true; });
    return true;
  } catch (const sdbus::Error& e) {
    m_error = "Remove: " + e.getName() + " " + e.getMessage();
    return false;
  }
}

bool CTwinsvcJobs::Activate(JobStatusRecord& record, bool active) {
  const std::string job = record.Snapshot().jobObject;
  if (job.empty() || !Connection()) return false;
  try {
    CallTwinsvc(*m_connection, job, "IJob", "Activate", std::tie(), static_cast<std::int16_t>(active ? -1 : 0));
    return true;
  } catch (const sdbus::Error& e) {
    m_error = "Activate: " + e.getName() + " " + e.getMessage();
    return false;
  }
}

CString CTwinsvcJobs::LogPath(const JobStatusRecord& record) {
  const std::string job = record.Snapshot().jobObject;
  if (job.empty() || !Connection()) return {};
  try {
    std::string path;
    CallTwinsvc(*m_connection, job, "IJob", "get_LogPath", std::tie(path));
    return FromBus(path);
  } catch (const sdbus::Error& e) {
    m_error = "get_LogPath: " + e.getName() + " " + e.getMessage();
    return {};
  }
}

bool CTwinsvcJobs::IsEnabled(const JobStatusRecord& record) {
  const int state = ContinuousJobState(record.Snapshot().jobId);
  return state >= 2 && state <= 4;
}
