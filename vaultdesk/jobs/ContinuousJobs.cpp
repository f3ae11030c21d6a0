/*
 * Lists, controls, reads and writes the jobs of the continuous protection service over the system
 * D-Bus. Remote calls go through CallTwinsvc, which throws; TryTwinsvc, ReadTwinsvc and
 * WriteTwinsvc turn a failure into false, a fallback value or an HRESULT with its text.
 * CTwinsvcJobs owns the one connection, opened on first need, and the job objects it hands out
 * only refer to it, so they must be gone before it closes, which also happens when Load resets it
 * after a failed count. Whether a job is enabled is read from shared memory and not from the bus.
 */
#include "vaultdesk/jobs/ContinuousJobs.h"

#include "vaultdesk/jobs/JobTexts.h"

#include "platform/core/Errors.h"
#include "platform/ipc/SharedMapping.h"
#include "platform/services/ServiceManager.h"
#include "twinsvc/implementation/JobStatus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

namespace {

constexpr char kTwinsvcName[] = "Keepline.Twinsvc";
constexpr char kInterfacePrefix[] = "Keepline.Twinsvc.";
constexpr char16_t kTwinsvcService[] = u"Twinsvc";
// In microseconds, so 5 seconds. The limit holds for one call; listing a job takes several calls,
// each with its own limit.
constexpr std::uint64_t kTwinsvcCallUs = 5'000'000;
constexpr DWORD kTwinsvcStartWaitMs = 5000;

CString FromBus(const std::string& text) { return CString(platform::FromUtf8(text)); }

// A date of the service (days since 1899-12-30, the fraction the time of
// day) as "%m/%d/%Y %I:%M:%S %p"; empty for none or one out of range.
CString ComDateText(double date) {
  // Written as a negated comparison so that a NaN is refused too. The upper bound is 9999-12-31,
  // which keeps the year at four digits.
  if (!(date > 0.0) || date > 2958465.0) return {};
  // 25569 is the number of days from 1899-12-30 to 1970-01-01. Adding 0.5 before floor rounds to
  // the nearest second, since a day fraction seldom holds a second exactly. A date of 25569.5
  // gives 43200 and so "01/01/1970 12:00:00 PM".
  const double seconds = std::floor((date - 25569.0) * 86400.0 + 0.5);
  const std::time_t t = static_cast<std::time_t>(seconds);
  // gmtime_r applies no time zone, so the text shows the same clock time as the service's date.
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
  // The proxy lives for this one call; only the connection is shared between calls.
  auto proxy = sdbus::createProxy(connection, kTwinsvcName, path);
  sdbus::MethodCall call = proxy->createMethodCall(std::string(kInterfacePrefix) + iface, method);
  // The C++ type of each argument sets its D-Bus type, which is why callers cast to fixed-width
  // types: an std::int16_t goes out as "n", an std::int32_t as "i". A different width would not
  // match the service's method signature.
  if constexpr (sizeof...(In) > 0) (call << ... << in);
  sdbus::MethodReply reply = proxy->callMethod(call, kTwinsvcCallUs);
  // Results are read in the order of the tuple and their types must match the reply. A mismatch
  // throws sdbus::Error just as a failed call does.
  if constexpr (sizeof...(Out) > 0) std::apply([&](auto&... o) { (reply >> ... >> o); }, out);
}

// The same, false on any failure of the call.
template <typename... Out, typename... In>
bool TryTwinsvc(sdbus::IConnection& connection, const std::string& path, const char* iface, const char* method,
                std::tuple<Out&...> out, const In&... in) {
  // Only bus errors become false; other exceptions still reach the caller.
  try {
    CallTwinsvc(connection, path, iface, method, out, in...);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

// One value of an object, `fallback` when the call fails: the job file
// reader takes what it is given.
template <typename T, typename... In>
T ReadTwinsvc(sdbus::IConnection& connection, const std::string& path, const char* iface, const char* method,
              T fallback, const In&... in) {
  // A failed call and a service that really answers the fallback look the same here: a Count of 0
  // may be either. CTwinsvcJobs::OpenJob therefore checks that the job answers before it hands out
  // an object built on these reads.
  T value{};
  return TryTwinsvc(connection, path, iface, method, std::tie(value), in...) ? value : fallback;
}

// A protected directory's files (the view object the job handed out).
class CBusFileCollection final : public IFileCollection {
 public:
  CBusFileCollection(sdbus::IConnection& connection, std::string path)
      : m_connection(connection), m_path(std::move(path)) {}
  LONG Count() override { return ReadTwinsvc<std::int32_t>(m_connection, m_path, "IFileCollection", "Count", 0); }
  CString Item(LONG index) override {
    return FromBus(ReadTwinsvc<std::string>(m_connection, m_path, "IFileCollection", "Item", {},
                                            static_cast<std::int32_t>(index)));
  }

 private:
  sdbus::IConnection& m_connection;
  std::string m_path;
};

// One directory view of the service, owned by this object: the destructor sends the Release, so
// the connection must still be open then.
class CBusDirectorySource final : public IDirectorySource {
 public:
  // m_files is built from the member m_path, the parameter having been moved from already. This
  // needs m_path to stay declared before m_files.
  CBusDirectorySource(sdbus::IConnection& connection, std::string path)
      : m_connection(connection), m_path(std::move(path)), m_files(connection, m_path) {}
  // The view is the caller's until it lets go of it.
  ~CBusDirectorySource() override { TryTwinsvc(m_connection, m_path, "IUnknown", "Release", std::tie()); }
  CString Path() override { return FromBus(ReadTwinsvc<std::string>(m_connection, m_path, "IDirectorySource", "get_Path", {})); }
  // The pointer belongs to this object and ends with it.
  IFileCollection* Files() override { return &m_files; }

 private:
  sdbus::IConnection& m_connection;
  std::string m_path;
  CBusFileCollection m_files;
};

// Hands out the job's directories and keeps each view it fetched. Asking again for an index
// returns the same pointer without a bus call, and the views are released together when the
// collection is destroyed.
class CBusDirectories final : public IDirectoryCollection {
 public:
  CBusDirectories(sdbus::IConnection& connection, const std::string& job) : m_connection(connection), m_job(job) {}
  LONG Count() override { return ReadTwinsvc<std::int32_t>(m_connection, m_job, "IDirectoryCollection", "Count", 0); }
  IDirectorySource* Item(LONG index) override {
    // Creates an empty slot for a new index. When the fetch below fails the slot stays empty, so
    // the next call for that index asks the service again.
    auto& source = m_items[index];
    if (!source) {
      sdbus::ObjectPath view;
      if (!TryTwinsvc(m_connection, m_job, "IDirectoryCollection", "Item", std::tie(view),
                      static_cast<std::int32_t>(index)))
        return nullptr;
      source = std::make_unique<CBusDirectorySource>(m_connection, view);
    }
    return source.get();
  }

 private:
  sdbus::IConnection& m_connection;
  // Refers to the path string of the owning CBusJob and is no copy, so it is valid only as long as
  // that job object.
  const std::string& m_job;
  std::map<LONG, std::unique_ptr<CBusDirectorySource>> m_items;
};

// Reads each field from the service when asked and stores none, so two reads may differ if the
// schedule is changed in between. A field that cannot be read comes back as 0.
class CBusSchedule final : public ISchedule {
 public:
  CBusSchedule(sdbus::IConnection& connection, const std::string& job) : m_connection(connection), m_job(job) {}
  LONG Category() override { return ReadTwinsvc<std::int32_t>(m_connection, m_job, "ISchedule", "get_Category", 0); }
  DATE StartAt() override { return ReadTwinsvc<double>(m_connection, m_job, "ISchedule", "get_StartAt", 0.0); }
  LONG EveryTime() override {
    return static_cast<LONG>(ReadTwinsvc<std::uint32_t>(m_connection, m_job, "ISchedule", "get_EveryTime", 0));
  }
  BYTE Weekday() override { return ReadTwinsvc<std::uint8_t>(m_connection, m_job, "ISchedule", "get_Weekday", 0); }
  WORD Day() override { return ReadTwinsvc<std::uint16_t>(m_connection, m_job, "ISchedule", "get_Day", 0); }

 private:
  sdbus::IConnection& m_connection;
  const std::string& m_job;
};

// A job object of the service as the job file reader reads it.
class CBusJob final : public IJob {
 public:
  // The directories and the schedule keep references to m_path, so m_path must be declared before
  // them. For the same reason the object must stay where it was built: a copy would have parts
  // that refer to the first object's path.
  CBusJob(sdbus::IConnection& connection, std::string path)
      : m_connection(connection), m_path(std::move(path)), m_directories(connection, m_path),
        m_schedule(connection, m_path) {}
  CString Name() override { return Text("get_Name"); }
  CString Description() override { return Text("get_Description"); }
  LONG Revision() override {
    return static_cast<LONG>(ReadTwinsvc<std::uint32_t>(m_connection, m_path, "IJob", "get_Revision", 0));
  }
  CString PreJobScript() override { return Text("get_PreJobScript"); }
  CString PostJobScript() override { return Text("get_PostJobScript"); }
  VARIANT_BOOL RetainFullPath() override { return Flag("get_RetainFullPath"); }
  VARIANT_BOOL SynchDeletion() override { return Flag("get_SynchDeletion"); }
  void GetFilterPattern(VARIANT_BOOL& include, CString& pattern) override {
    std::int16_t flag = kVariantFalse;
    std::string text;
    // Both values come in one reply, so the flag and the pattern belong together. On failure both
    // outputs are still set, and the caller does not go on with old contents.
    if (!TryTwinsvc(m_connection, m_path, "IJob", "GetFilterPattern", std::tie(flag, text))) {
      include = kVariantFalse;
      pattern.Empty();
      return;
    }
    include = flag;
    pattern = FromBus(text);
  }
  CString Destination() override { return Text("get_Destination"); }
  IDirectoryCollection* Directories() override { return &m_directories; }
  ISchedule* Schedule() override { return &m_schedule; }

 private:
  CString Text(const char* method) {
    return FromBus(ReadTwinsvc<std::string>(m_connection, m_path, "IJob", method, {}));
  }
  VARIANT_BOOL Flag(const char* method) {
    return ReadTwinsvc<std::int16_t>(m_connection, m_path, "IJob", method, kVariantFalse);
  }

  sdbus::IConnection& m_connection;
  std::string m_path;
  CBusDirectories m_directories;
  CBusSchedule m_schedule;
};

// A call of the write side: S_OK, or the HRESULT of the bus error with its
// words in `text`.
template <typename... Out, typename... In>
HRESULT WriteTwinsvc(sdbus::IConnection& connection, const std::string& path, const char* iface, const char* method,
                     CString& text, std::tuple<Out&...> out, const In&... in) {
  // Success leaves `text` as it was. The words of an earlier failure can therefore still be there
  // after a later call succeeds, and the text is meaningful only next to a failing HRESULT.
  try {
    CallTwinsvc(connection, path, iface, method, out, in...);
    return S_OK;
  } catch (const sdbus::Error& e) {
    text = FromBus(e.getName() + ": " + e.getMessage());
    return HResultOfBusError(e.getName(), e.getMessage());
  }
}

std::string ToBus(const CString& text) { return platform::ToUtf8(text.str()); }

// A job object of the service being written.
class CBusJobWrite final : public IContinuousJobWrite {
 public:
  // `created` is true for an object NewJob had the service make and false for one opened from the
  // controller's list. Only the first kind is released by the destructor, as the other was not
  // made for this caller.
  CBusJobWrite(sdbus::IConnection& connection, std::string path, bool created)
      : m_connection(connection), m_path(std::move(path)), m_created(created) {}
  // A job this connection made is let go (a job the controller lists stays
  // listed; one never added goes with it).
  ~CBusJobWrite() override {
    if (m_created) TryTwinsvc(m_connection, m_path, "IUnknown", "Release", std::tie());
  }

  HRESULT PutText(Text field, const CString& value) override {
    // Indexed by the value of Text, so the order must be that of the enum: kName is 0 and picks
    // "put_Name", kDestination is 4 and picks "put_Destination". A new enum value needs its method
    // at the same position.
    static constexpr const char* kMethods[] = {"put_Name", "put_Description", "put_PreJobScript", "put_PostJobScript",
                                               "put_Destination"};
    return Write("IJob", kMethods[static_cast<int>(field)], std::tie(), ToBus(value));
  }
  HRESULT PutRevision(ULONG revisions) override {
    return Write("IJob", "put_Revision", std::tie(), static_cast<std::uint32_t>(revisions));
  }
  HRESULT SetFilterPattern(bool include, const CString& pattern) override {
    // Booleans travel as COM variant booleans, where true is -1 and false is 0.
    return Write("IJob", "SetFilterPattern", std::tie(), static_cast<std::int16_t>(include ? -1 : 0), ToBus(pattern));
  }
  HRESULT PutFlag(Flag flag, bool on) override {
    return Write("IJob", flag == Flag::kRetainFullPath ? "put_RetainFullPath" : "put_SynchDeletion", std::tie(),
                 static_cast<std::int16_t>(on ? -1 : 0));
  }
  HRESULT Activate(bool active) override {
    return Write("IJob", "Activate", std::tie(), static_cast<std::int16_t>(active ? -1 : 0));
  }
  HRESULT ClearDirectories() override { return Write("IDirectoryCollection", "Clear", std::tie()); }
  LONG DirectoryCount() override {
    std::int32_t count = 0;
    // A failed call also counts as 0, so a loop over the directories simply does not run.
    return Write("IDirectoryCollection", "Count", std::tie(count)) == S_OK ? count : 0;
  }
  CString DirectoryPath(LONG index) override {
    // Filled only when both the view and its path could be read; otherwise the result is an empty
    // string.
    std::string path;
    WithView(index, [&](const std::string& view) {
      return WriteTwinsvc(m_connection, view, "IDirectorySource", "get_Path", m_text, std::tie(path));
    });
    return FromBus(path);
  }
  std::vector<CString> DirectoryFiles(LONG index) override {
    std::vector<std::string> files;
    // Fetches all names with one Items call, where the reading side asks for Count and then for
    // each Item.
    WithView(index, [&](const std::string& view) {
      return WriteTwinsvc(m_connection, view, "IFileCollection", "Items", m_text, std::tie(files));
    });
    std::vector<CString> out;
    for (const std::string& file : files) out.push_back(FromBus(file));
    return out;
  }
  HRESULT AddFile(LONG index, const CString& name) override {
    return WithView(index, [&](const std::string& view) {
      return WriteTwinsvc(m_connection, view, "IFileCollection", "Add", m_text, std::tie(), ToBus(name));
    });
  }
  HRESULT AddDirectory(const CString& path, const CString& file) override {
    // The entry is built on a free-standing source object and added to the job last. Since the job
    // copies it at that moment, path and file must be set before the Add; later changes would not
    // reach the job.
    sdbus::ObjectPath source;
    HRESULT hr = WriteTwinsvc(m_connection, "/Twinsvc", "ClassFactory", "CreateObject", m_text, std::tie(source),
                              std::string("Twinsvc.DirectorySource"));
    // Nothing was created yet, so there is nothing to release.
    if (hr != S_OK) return hr;
    hr = WriteTwinsvc(m_connection, source, "IDirectorySource", "put_Path", m_text, std::tie(), ToBus(path));
    if (hr == S_OK && !file.IsEmpty())
      hr = WriteTwinsvc(m_connection, source, "IFileCollection", "Add", m_text, std::tie(), ToBus(file));
    // Skipped when the path or the file was refused, so no half-filled entry gets into the job.
    // The release below runs in either case.
    if (hr == S_OK) hr = Write("IDirectoryCollection", "Add", std::tie(), source);
    // The job keeps its own copy of the entry: the source object is done.
    TryTwinsvc(m_connection, source, "IUnknown", "Release", std::tie());
    // The HRESULT of the first step that failed; the outcome of the release does not replace it.
    return hr;
  }
  HRESULT PutCategory(LONG category) override {
    return Write("ISchedule", "put_Category", std::tie(), static_cast<std::int32_t>(category));
  }
  HRESULT PutStartAt(DATE start) override { return Write("ISchedule", "put_StartAt", std::tie(), start); }
  HRESULT PutEveryTime(ULONG every) override {
    return Write("ISchedule", "put_EveryTime", std::tie(), static_cast<std::uint32_t>(every));
  }
  HRESULT PutWeekday(BYTE mask) override {
    return Write("ISchedule", "put_Weekday", std::tie(), static_cast<std::uint8_t>(mask));
  }
  HRESULT PutDay(WORD day) override { return Write("ISchedule", "put_Day", std::tie(), static_cast<std::uint16_t>(day)); }
  LONG Id() override {
    std::int32_t id = 0;
    // A failed call gives 0, the same as a job that was not listed yet.
    return Write("IJob", "get_Id", std::tie(id)) == S_OK ? id : 0;
  }
  std::string ObjectPath() const override { return m_path; }
  const CString& ErrorText() const override { return m_text; }

 private:
  // Sends a call to the job object itself, which answers for IJob, IDirectoryCollection and
  // ISchedule under one path. Failures leave their words in m_text.
  template <typename... Out, typename... In>
  HRESULT Write(const char* iface, const char* method, std::tuple<Out&...> out, const In&... in) {
    return WriteTwinsvc(m_connection, m_path, iface, method, m_text, out, in...);
  }
  // Runs `body` on the view of directory `index`, which is let go after.
  template <typename F>
  HRESULT WithView(LONG index, F&& body) {
    // `body` does not run when the service gives no view, and that HRESULT is returned. Otherwise
    // the result is the body's own, and the release after it cannot change it. The body gets the
    // view's path only for the call and must not keep it, as the object behind it is let go.
    sdbus::ObjectPath view;
    HRESULT hr = Write("IDirectoryCollection", "Item", std::tie(view), static_cast<std::int32_t>(index));
    if (hr != S_OK) return hr;
    hr = body(view);
    TryTwinsvc(m_connection, view, "IUnknown", "Release", std::tie());
    return hr;
  }

  sdbus::IConnection& m_connection;
  std::string m_path;
  bool m_created;
  CString m_text;
};

// Throws sdbus::Error when the service does not answer, so it is called inside the caller's try
// block.
std::string ControllerPath(sdbus::IConnection& connection) {
  sdbus::ObjectPath path;
  CallTwinsvc(connection, "/Twinsvc", "ClassFactory", "CreateObject", std::tie(path),
              std::string("Twinsvc.JobController"));
  return path;
}

}  // namespace

HRESULT HResultOfBusError(const std::string& name, const std::string& message) {
  if (name == "Keepline.Twinsvc.Error") {
    // Base 16 accepts the "0x" prefix: "0x80070005" becomes the number 0x80070005, which the casts
    // below turn into the HRESULT with the same bits.
    const unsigned long code = std::strtoul(message.c_str(), nullptr, 16);
    // Text without a number parses as 0, which would read as S_OK; it falls through to E_FAIL
    // instead.
    if (code != 0) return static_cast<HRESULT>(static_cast<std::uint32_t>(code));
  }
  if (name == "org.freedesktop.DBus.Error.AccessDenied") return E_ACCESSDENIED;
  return E_FAIL;
}

// Looks up the status block under a name made from the id: job 7 is "Global\twinsvc_job_7". The
// answer is -1 when the mapping cannot be opened or viewed, so callers must treat negative values
// as "no state".
int ContinuousJobState(int jobId) {
  CString name;
  name.Format(u"Global\\twinsvc_job_%d", jobId);
  auto mapping = platform::SharedMapping::Open(name.str(), platform::ObjectAccess::kRead, {},
                                               sizeof(twinsvc::ContinuousJobStatusBlock));
  if (!mapping) return -1;
  auto view = mapping->MapView(platform::ObjectAccess::kRead);
  // The size is checked before the copy, because memcpy would read past the end of a view smaller
  // than the block.
  if (!view || view->Size() < sizeof(twinsvc::ContinuousJobStatusBlock)) return -1;
  twinsvc::ContinuousJobStatusBlock block;
  std::memcpy(&block, view->Data(), sizeof(block));
  return static_cast<int>(block.state);
}

// Answers true only when the service is running, either already or within the wait at the end. The
// service is opened with just the rights to query and start it.
bool StartContinuousService() {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  platform::ScopedServiceHandle service(
      platform::OpenService(manager.Get(), kTwinsvcService, SERVICE_QUERY_STATUS | SERVICE_START));
  if (!service) return false;
  SERVICE_STATUS status{};
  if (!platform::QueryServiceStatus(service.Get(), &status)) return false;
  if (status.dwCurrentState == SERVICE_RUNNING) return true;
  // Only a stopped service is started; one that is already starting goes straight to the wait.
  // ERROR_SERVICE_ALREADY_RUNNING means that someone else started it after the query, which serves
  // as well. GetLastError is read directly after the failed start, before another call can change
  // it.
  if (status.dwCurrentState == SERVICE_STOPPED && !platform::StartService(service.Get()) &&
      platform::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return false;
  return platform::WaitForServiceState(service.Get(), SERVICE_RUNNING, kTwinsvcStartWaitMs, 50);
}

CTwinsvcJobs::CTwinsvcJobs(ContinuousServiceHooks hooks) : m_hooks(std::move(hooks)) {
  // An empty hook gets the real start function, so Load can call it without a check.
  if (!m_hooks.startService) m_hooks.startService = StartContinuousService;
}

CTwinsvcJobs::~CTwinsvcJobs() = default;

// Returns null with the reason in m_error when the bus cannot be reached. A failure is not
// remembered, so the next call tries again.
sdbus::IConnection* CTwinsvcJobs::Connection() {
  if (m_connection) return m_connection.get();
  try {
    m_connection = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    m_error = "system bus: " + e.getMessage();
  }
  return m_connection.get();
}

// Load also uses this as its test of whether the service answers. `count` is written only on
// success; on failure m_error tells which step went wrong.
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

// Reads one job into the record. Most calls here throw on failure, which ends the listing in Load;
// the first directory's path and the last backup's status may be missing. The values are gathered
// in `f` and stored at the end, so a throw leaves the record as it was. m_connection must be open
// already.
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
    // Directories count from 1, and the first one alone stands for the job's sources in the list.
    CallTwinsvc(connection, job, "IDirectoryCollection", "Item", std::tie(first), std::int32_t{1});
    // TryTwinsvc and not CallTwinsvc, because a throw here would skip the release below.
    const bool read = TryTwinsvc(connection, first, "IDirectorySource", "get_Path", std::tie(path));
    // The view is ours until we let it go: kept, every listing would leave
    // one more object in the service.
    TryTwinsvc(connection, first, "IUnknown", "Release", std::tie());
    if (read) f.sourceSummary = FromBus(path);
  }
  CallTwinsvc(connection, job, "IJob", "get_Description", std::tie(description));
  CallTwinsvc(connection, job, "IJob", "get_Destination", std::tie(destination));
  f.description = FromBus(description);
  f.destination = FromBus(destination);
  // A try block of its own keeps a job without a status in the list: its times stay empty and the
  // rest of the record is still filled.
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
  // States 2 to 4 count as enabled. State 3 gives false here, while -1 for a job without a status
  // block gives true. IsEnabled tests the same range, so both must change together.
  f.disabled = !(state >= 2 && state <= 4);
  f.drawnDisabled = f.disabled;
  record.Update([&](JobRecordFields& r) {
    // Load sets the row before it calls Fill, and copying `f` over the whole record would lose it.
    const int row = r.rowIndex;
    r = f;
    r.rowIndex = row;
    r.Clamp();
  });
}

// An empty result has two meanings: with a notice set the service could not be reached, without
// one there was nothing to list or the reading broke off early.
std::vector<JobRecordRef> CTwinsvcJobs::Load() {
  m_notice.Empty();
  m_error.clear();
  int count = 0;
  if (!Count(count)) {
    // The service may be installed and stopped: start it once and ask again.
    m_connection.reset();
    // Count opens a new connection after the reset above. When the service cannot be started, the
    // second count is skipped and m_error still holds the first failure, which then goes into the
    // notice.
    if (!m_hooks.startService() || !Count(count)) {
      m_notice.Format(JobText(kTextServiceNotRunning).GetString(), static_cast<int>(ERROR_SERVICE_NOT_ACTIVE),
                      FromBus(m_error).GetString());
      return {};
    }
  }
  // `count` only proved that the service answers; the number of rows comes from the Items reply.
  std::vector<JobRecordRef> records;
  try {
    std::vector<sdbus::ObjectPath> items;
    CallTwinsvc(*m_connection, ControllerPath(*m_connection), "IJobController", "Items", std::tie(items));
    for (std::size_t i = 0; i < items.size(); ++i) {
      JobRecordRef record = JobRecordRef::Adopt(JobStatusRecord::Create());
      record->Update([&](JobRecordFields& f) { f.rowIndex = static_cast<int>(i); });
      Fill(*record, items[i]);
      // Reached only when Fill came through. If the third job fails, the first two are returned
      // and the third is left out.
      records.push_back(std::move(record));
    }
  } catch (const sdbus::Error& e) {
    // A job removed while the list was read: show what was read.
    m_error = "Items: " + e.getName() + " " + e.getMessage();
  }
  return records;
}

// True means that the service took the call without an error, not that a pass has finished. The
// record is not changed.
bool CTwinsvcJobs::Backup(JobStatusRecord& record, bool start) {
  const std::string job = record.Snapshot().jobObject;
  if (job.empty() || !Connection()) return false;
  try {
    // The job goes as an object path inside a variant, and `start` as -1 or 0.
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
    // Marked only after the service removed the job. EditJob refuses a record marked this way.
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
    // Goes to the job object and not to the controller. The record keeps its old enabled state
    // until the list is loaded again; IsEnabled gives the current one.
    CallTwinsvc(*m_connection, job, "IJob", "Activate", std::tie(), static_cast<std::int16_t>(active ? -1 : 0));
    return true;
  } catch (const sdbus::Error& e) {
    m_error = "Activate: " + e.getName() + " " + e.getMessage();
    return false;
  }
}

CString CTwinsvcJobs::LogPath(const JobStatusRecord& record) {
  const std::string job = record.Snapshot().jobObject;
  // A record without a bus object gives an empty path, as does a failed call.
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

std::unique_ptr<IJob> CTwinsvcJobs::OpenJob(const JobStatusRecord& record) {
  const std::string job = record.Snapshot().jobObject;
  if (job.empty() || !Connection()) return nullptr;
  // A job that no longer answers is not read as an empty one.
  std::string name;
  try {
    CallTwinsvc(*m_connection, job, "IJob", "get_Name", std::tie(name));
  } catch (const sdbus::Error& e) {
    m_error = "get_Name: " + e.getName() + " " + e.getMessage();
    return nullptr;
  }
  // The name read above was only a test and is dropped. The new object asks the service for each
  // field again, so its reader gets current values and not those of the listing.
  return std::make_unique<CBusJob>(*m_connection, job);
}

// Opens the right editor for a record and returns an empty text, or returns a message for the user
// when there is nothing to open. The kind of job decides: a continuous one is read from the
// service, the others from their job file.
CString EditJob(const CJobPaths& paths, CTwinsvcJobs& continuous, const JobStatusRecord& record,
                const std::function<int(const std::string& file)>& openFile,
                const std::function<void(IJob& job, const std::string& jobObject)>& openContinuous) {
  const JobRecordFields fields = record.Snapshot();
  // A deleted job's object may still answer its holder until the list is
  // read again.
  if (fields.gone) return u"The job was deleted: refresh the list.";
  if (fields.majorType == kRecordContinuous) {
    std::unique_ptr<IJob> job = continuous.OpenJob(record);
    if (!job) {
      return u"The continuous job could not be read from the protection service: refresh the list and try again.";
    }
    // The job object is destroyed when this block ends, so the callback must finish reading it
    // before it returns and must not keep the reference.
    if (openContinuous) openContinuous(*job, fields.jobObject);
    return {};
  }
  const std::optional<std::string> file = JobFileToEdit(paths, fields);
  if (!file) return u"The job file could not be found: refresh the list and try again.";
  // The callback's int is ignored, so an empty text says only that a file was found and passed on.
  if (openFile) openFile(*file);
  return {};
}

bool CTwinsvcJobs::IsEnabled(const JobStatusRecord& record) {
  // Read anew on each call, so the answer can differ from the `disabled` field that Fill stored.
  const int state = ContinuousJobState(record.Snapshot().jobId);
  return state >= 2 && state <= 4;
}

std::unique_ptr<IContinuousJobWrite> CTwinsvcJobs::NewJob(HRESULT& hr) {
  m_errorText.Empty();
  sdbus::IConnection* connection = Connection();
  if (!connection) {
    // The write side reports through m_errorText, while Connection leaves its reason in m_error,
    // so the reason is carried over.
    m_errorText = FromBus(m_error);
    hr = E_FAIL;
    return nullptr;
  }
  sdbus::ObjectPath job;
  hr = WriteTwinsvc(*connection, "/Twinsvc", "ClassFactory", "CreateObject", m_errorText, std::tie(job),
                    std::string("Twinsvc.Job"));
  if (hr != S_OK) return nullptr;
  // Marked as created: destroying the returned object releases the job in the service, so it must
  // live until AddToController if the job is to be kept.
  return std::make_unique<CBusJobWrite>(*connection, job, true);
}

std::unique_ptr<IContinuousJobWrite> CTwinsvcJobs::OpenJobForWrite(const std::string& jobObject, HRESULT& hr) {
  m_errorText.Empty();
  sdbus::IConnection* connection = Connection();
  if (!connection || jobObject.empty()) {
    m_errorText = FromBus(m_error);
    hr = E_FAIL;
    return nullptr;
  }
  std::string name;
  // The name is read only to see whether the job still answers. A path that is no longer valid
  // fails here with the service's own error and not at the first change.
  hr = WriteTwinsvc(*connection, jobObject, "IJob", "get_Name", m_errorText, std::tie(name));
  if (hr != S_OK) return nullptr;
  // Not marked as created, so destroying the object sends no Release for the listed job.
  return std::make_unique<CBusJobWrite>(*connection, jobObject, false);
}

HRESULT CTwinsvcJobs::AddToController(IContinuousJobWrite& job) {
  m_errorText.Empty();
  sdbus::IConnection* connection = Connection();
  if (!connection) {
    m_errorText = FromBus(m_error);
    return E_FAIL;
  }
  sdbus::ObjectPath controller;
  HRESULT hr = WriteTwinsvc(*connection, "/Twinsvc", "ClassFactory", "CreateObject", m_errorText,
                            std::tie(controller), std::string("Twinsvc.JobController"));
  if (hr != S_OK) return hr;
  // Only the job's path is used, so another implementation of the interface works here too. The
  // controller takes it as a bare object path, without the variant that Backup and Remove use.
  // Failure words go to m_errorText and not to the job's own ErrorText().
  return WriteTwinsvc(*connection, controller, "IJobController", "Add", m_errorText, std::tie(),
                      sdbus::ObjectPath(job.ObjectPath()));
}
