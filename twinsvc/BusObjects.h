// The service's objects on the bus (the classes here, their members in
// DirectorySourceObject.cpp, JobObject.cpp, JobControllerObject.cpp and
// BusService.cpp): the class factory "/Twinsvc", the one
// job controller "/Twinsvc/JobController", jobs "/Twinsvc/Job/<n>" and
// directory sources "/Twinsvc/DirectorySource/<n>", each with the
// interfaces of Twinsvc.xml. Every call runs on the thread that runs the
// connection's loop (the service's main thread). Each call's caller is the
// uid the bus gives for the sender; what a caller may see and change is
// decided per call (CallerRights.h) and a refusal is
// "org.freedesktop.DBus.Error.AccessDenied" with a log line. An object is
// held by the connections that made it or were handed it, until their
// Release() or until they leave the bus; a job in the controller's list
// stays while it is listed. Objects are destroyed only between calls
// (Collect), never inside one of their own.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "twinsvc/JobDefinition.h"
#include "twinsvc/TwinsvcAdaptor.h"
#include "twinsvc/implementation/Job.h"

#include <sdbus-c++/sdbus-c++.h>
#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace twinsvc {

inline constexpr char kBusName[] = "Keepline.Twinsvc";
inline constexpr char kErrorName[] = "Keepline.Twinsvc.Error";
inline constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char kEventsInterface[] = "Keepline.Twinsvc.IJobEvents";
// Connection points a job offers at most: further Advise calls get
// CONNECT_E_ADVISELIMIT.
inline constexpr size_t kMaxSinks = 64;

class BusService;
class CJob;

// An event of a job on its way to the main thread.
struct JobEvent {
  std::string job;   // the job's path
  int kind = 0;      // 0 begin, 1 complete, 2 end, 3 error
  std::string file;  // kinds 1 and 3
  std::uint32_t words[6] = {};
};

struct Caller {
  std::string sender;  // unique name
  uid_t uid = static_cast<uid_t>(-1);
  bool admin = false;
};

// What every object of the service shares: its path and its holders.
class BusObjectBase {
 public:
  BusObjectBase(BusService& service, std::string path) : m_service(service), m_path(std::move(path)) {}
  virtual ~BusObjectBase() = default;
  const std::string& path() const { return m_path; }
  std::set<std::string>& holders() { return m_holders; }
  // Whether the object may go: nobody holds it and nothing else keeps it.
  virtual bool Unused() const { return m_holders.empty(); }

 protected:
  BusService& m_service;
  std::string m_path;
  std::set<std::string> m_holders;
};

class CDirectorySource final
    : public BusObjectBase,
      public sdbus::AdaptorInterfaces<Keepline::Twinsvc::IUnknown_adaptor, Keepline::Twinsvc::IDispatch_adaptor,
                                      Keepline::Twinsvc::IDirectorySource_adaptor,
                                      Keepline::Twinsvc::IFileCollection_adaptor> {
 public:
  // A client's own entry.
  CDirectorySource(BusService& service, sdbus::IConnection& connection, std::string path, std::string creator);
  // A view onto entry `token` of `job`.
  CDirectorySource(BusService& service, sdbus::IConnection& connection, std::string path, std::string creator,
                   std::weak_ptr<CJob> job, std::weak_ptr<int> token);
  ~CDirectorySource() override;

  // A copy of the entry, for a job's Add; throws when the view is detached.
  DirectoryEntry Snapshot();
  const std::string& creator() const { return m_creator; }

 private:
  void Release() override;
  std::vector<int32_t> GetIDsOfNames(const std::vector<std::string>& names) override;
  sdbus::Variant Invoke(const int32_t& dispid, const uint16_t& flags, const std::vector<sdbus::Variant>& args) override;
  std::string get_Path() override;
  void put_Path(const std::string& newVal) override;
  std::vector<std::string> Items() override;
  std::string Item(const int32_t& Index) override;
  int32_t Count() override;
  void Clear() override;
  void Remove(const int32_t& Index) override;
  void Add(const std::string& val) override;

  // Runs `change` on the entry under the owning job's lock; throws when
  // the view no longer has an entry.
  template <typename F>
  auto WithEntry(F&& change);
  const Caller& Allow(const char* member);

  std::string m_creator;
  bool m_view = false;
  DirectoryEntry m_own;
  std::weak_ptr<CJob> m_job;
  std::weak_ptr<int> m_token;
};

class CJob final
    : public BusObjectBase,
      public std::enable_shared_from_this<CJob>,
      public sdbus::AdaptorInterfaces<
          Keepline::Twinsvc::IUnknown_adaptor, Keepline::Twinsvc::IDispatch_adaptor, Keepline::Twinsvc::IJob_adaptor,
          Keepline::Twinsvc::ISchedule_adaptor, Keepline::Twinsvc::IDirectoryCollection_adaptor,
          Keepline::Twinsvc::IConnectionPointContainer_adaptor, Keepline::Twinsvc::IJobEvents_adaptor> {
 public:
  CJob(BusService& service, sdbus::IConnection& connection, std::string path, std::string creator,
       JobDefinition definition);
  ~CJob() override;

  Job& runtime() { return *m_job; }
  INT id();
  CString name();
  bool Unused() const override { return m_holders.empty() && !m_listed; }

  // Whether `caller` may see and use the job.
  bool Visible(const Caller& caller) const;
  void set_listed(bool listed) { m_listed = listed; }
  bool listed() const { return m_listed; }
  void set_added() { m_added = true; }
  void set_owner(std::optional<uid_t> owner);
  std::optional<uid_t> owner() const { return m_owner; }
  const std::string& creator() const { return m_creator; }

  // The connections advised, in slot order (empty slots skipped).
  std::vector<std::string> Sinks() const;
  void DropSink(const std::string& connection);
  // One event to one connection, its numbers as signed 32-bit words;
  // throws when it cannot be sent.
  void EmitTo(const std::string& connection, const JobEvent& event);
  // The entry a view's token names, under the job's lock; null when gone.
  DirectoryEntry* EntryOf(const std::shared_ptr<int>& token);
  // The activation step of Activate and of the controller's add: 0 or a
  // failing HRESULT.
  HRESULT ApplyActive();
  // For a user who is not an administrator: each source readable and the
  // destination writable by them.
  bool UsableBy(const platform::UserAccount& user);
  void RebuildTokens();

 private:
  void Release() override;
  std::vector<int32_t> GetIDsOfNames(const std::vector<std::string>& names) override;
  sdbus::Variant Invoke(const int32_t& dispid, const uint16_t& flags, const std::vector<sdbus::Variant>& args) override;
  // IJob
  int32_t get_Id() override;
  std::string get_Name() override;
  void put_Name(const std::string& newVal) override;
  std::string get_Destination() override;
  void put_Destination(const std::string& newVal) override;
  uint32_t get_Revision() override;
  void put_Revision(const uint32_t& newVal) override;
  int16_t get_Compression() override;
  void put_Compression(const int16_t& newVal) override;
  void Activate(const int16_t& fActive) override;
  std::tuple<int16_t, std::string> GetFilterPattern() override;
  void SetFilterPattern(const int16_t& fInclude, const std::string& newVal) override;
  std::tuple<double, double, uint32_t> GetLastBackupStatus() override;
  std::string get_LogPath() override;
  int16_t get_RetainFullPath() override;
  void put_RetainFullPath(const int16_t& newVal) override;
  int16_t get_SynchDeletion() override;
  void put_SynchDeletion(const int16_t& newVal) override;
  int32_t get_State() override;
  std::string get_CatalogPath() override;
  sdbus::UnixFd OpenCatalog() override;
  std::string get_Description() override;
  void put_Description(const std::string& newVal) override;
  std::string get_PreJobScript() override;
  void put_PreJobScript(const std::string& newVal) override;
  std::string get_PostJobScript() override;
  void put_PostJobScript(const std::string& newVal) override;
  // ISchedule
  int32_t get_Category() override;
  void put_Category(const int32_t& newVal) override;
  uint8_t get_Weekday() override;
  void put_Weekday(const uint8_t& newVal) override;
  double get_StartAt() override;
  void put_StartAt(const double& newVal) override;
  uint16_t get_Day() override;
  void put_Day(const uint16_t& newVal) override;
  uint32_t get_EveryTime() override;
  void put_EveryTime(const uint32_t& newVal) override;
  // IDirectoryCollection
  std::vector<sdbus::ObjectPath> Items() override;
  sdbus::ObjectPath Item(const int32_t& Index) override;
  int32_t Count() override;
  void Clear() override;
  void Remove(const int32_t& Index) override;
  void Add(const sdbus::ObjectPath& val) override;
  // Connection points
  uint32_t Advise(const std::string& eventInterface) override;
  void Unadvise(const uint32_t& cookie) override;

  const Caller& Allow(const char* member);
  // The caller's account when a change of theirs must be checked as them
  // (they are not an administrator); none otherwise.
  std::optional<platform::UserAccount> CheckedUser(const Caller& caller);
  std::string GetString(CString JobDefinition::*field, const char* member);
  void PutString(CString JobDefinition::*field, const std::string& value, const char* member);

  std::unique_ptr<Job> m_job;
  std::vector<std::shared_ptr<int>> m_tokens;  // one per directory entry
  std::string m_creator;
  bool m_listed = false;
  bool m_added = false;
  std::optional<uid_t> m_owner;
  struct Sink {
    std::string connection;  // empty: a free slot
    bool events = false;     // the job's events, else the never raised notify sink
  };
  std::vector<Sink> m_sinks;  // slot i has cookie i + 1
};

class CJobController final
    : public BusObjectBase,
      public sdbus::AdaptorInterfaces<Keepline::Twinsvc::IUnknown_adaptor, Keepline::Twinsvc::IDispatch_adaptor,
                                      Keepline::Twinsvc::IJobController_adaptor> {
 public:
  CJobController(BusService& service, sdbus::IConnection& connection);
  ~CJobController() override;
  bool Unused() const override { return false; }

 private:
  void Release() override;
  std::vector<int32_t> GetIDsOfNames(const std::vector<std::string>& names) override;
  sdbus::Variant Invoke(const int32_t& dispid, const uint16_t& flags, const std::vector<sdbus::Variant>& args) override;
  std::vector<sdbus::ObjectPath> Items() override;
  sdbus::ObjectPath Item(const int32_t& Index) override;
  int32_t Count() override;
  void Clear() override;
  void Remove(const sdbus::Variant& Index) override;
  void Add(const sdbus::ObjectPath& pJob) override;
  void Backup(const sdbus::Variant& Index, const int16_t& fStart) override;
};

class CClassFactory final : public sdbus::AdaptorInterfaces<Keepline::Twinsvc::ClassFactory_adaptor> {
 public:
  CClassFactory(BusService& service, sdbus::IConnection& connection);
  ~CClassFactory();

 private:
  sdbus::ObjectPath CreateObject(const std::string& progId) override;
  BusService& m_service;
};

// The object table, the controller's job list and the way events reach
// their connections.
class BusService {
 public:
  explicit BusService(sdbus::IConnection& connection);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Exports the factory and the controller.
  void Export();
  // The controller's start: the directory-changes manager, then every job
  // file of the job folder. S_OK, or the failure that ends the start.
  HRESULT StartController();
  // Deactivates every listed job (their catalogs closed) before the end.
  void Shutdown();

  // The main loop's duties between calls: destroy what nobody holds, and
  // send the events the jobs raised meanwhile. `EventFd` becomes readable
  // when events wait.
  void Collect();
  void DeliverEvents();
  int EventFd() const { return m_eventFd; }
  // From any thread: kind 0 begin, 1 complete (file, size, transferred and
  // total transferred as low and high words), 2 end, 3 error (file, error
  // in words[0]) of the job at `path`.
  void PostEvent(const std::string& path, int kind);
  void PostEvent(JobEvent event);

  // The caller of the call `object` is serving.
  const Caller& CallerOf(sdbus::IObject& object);
  [[noreturn]] void Deny(const Caller& caller, const char* member, const std::string& path);

  std::shared_ptr<CJob> NewJob(const std::string& creator, JobDefinition definition);
  std::shared_ptr<CDirectorySource> NewSource(const std::string& creator);
  std::shared_ptr<CDirectorySource> NewView(const std::string& holder, std::shared_ptr<CJob> job,
                                            std::weak_ptr<int> token);
  std::shared_ptr<CJob> FindJob(const std::string& path);
  std::shared_ptr<CDirectorySource> FindSource(const std::string& path);
  std::string ControllerPath() const { return "/Twinsvc/JobController"; }

  // The controller's list.
  std::vector<std::shared_ptr<CJob>>& jobs() { return m_jobs; }
  // Adds with or without saving; S_OK or the failure (the job may stay
  // listed, as the failure says).
  HRESULT AddJob(const std::shared_ptr<CJob>& job, bool save);
  HRESULT RemoveJob(const std::shared_ptr<CJob>& job);
  void ClearJobs();

 private:
  void OnNameOwnerChanged(const std::string& name, const std::string& oldOwner, const std::string& newOwner);
  void LoadJobs();

  sdbus::IConnection& m_connection;
  std::unique_ptr<sdbus::IProxy> m_bus;
  std::unique_ptr<CClassFactory> m_factory;
  std::unique_ptr<CJobController> m_controller;
  std::map<std::string, std::shared_ptr<CJob>> m_jobObjects;
  std::map<std::string, std::shared_ptr<CDirectorySource>> m_sources;
  std::vector<std::shared_ptr<CJob>> m_jobs;
  std::map<std::string, Caller> m_callers;
  std::uint64_t m_nextJob = 1;
  std::uint64_t m_nextSource = 1;
  bool m_directoryChangesStarted = false;

  int m_eventFd = -1;
  std::mutex m_eventLock;
  std::deque<JobEvent> m_events;
};

}  // namespace twinsvc
