/*
 * Keeps the table of bus objects, the controller's job list and the queue of job events that other
 * threads fill. NewJob, NewSource and NewView enter objects under fresh paths, holders come and go
 * with their connections, and Collect erases what nobody needs. Loading and adding both end in
 * AddJob, which lists a job, saves it if asked and then activates it. Export has to come before
 * callers are served, because CallerOf asks the bus through the proxy made there. Only the event
 * queue has a lock; the tables and lists rely on staying on the main thread.
 */
#include "twinsvc/BusObjects.h"
#include "twinsvc/BusCallHelpers.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/CallerRights.h"
#include "twinsvc/ComValues.h"
#include "twinsvc/Logger.h"
#include "twinsvc/PathNormalize.h"
#include "twinsvc/implementation/DiskMonitor.h"
#include "twinsvc/implementation/EngineUtilities.h"
#include "twinsvc/implementation/JobStatus.h"
#include "twinsvc/jobdefinition/JobDefinitionReader.h"
#include "twinsvc/jobdefinition/JobDefinitionWriter.h"

#include <dirent.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace twinsvc {

using namespace bus;

// The object table, the job list and the events.

BusService::BusService(sdbus::IConnection& connection) : m_connection(connection) {
  // Nonblocking matters: DeliverEvents reads until a read fails, and a blocking descriptor would
  // hang the main loop there.
  m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

BusService::~BusService() {
  // The exported entry points go first, then the job list and the tables that share ownership of
  // the objects. The descriptor is closed last because PostEvent writes to it.
  m_controller.reset();
  m_factory.reset();
  m_jobs.clear();
  m_sources.clear();
  m_jobObjects.clear();
  m_bus.reset();
  if (m_eventFd >= 0) ::close(m_eventFd);
}

void BusService::Export() {
  // The proxy is made before the factory and the controller, since their calls need it to learn
  // who is calling.
  m_bus = sdbus::createProxy(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  m_bus->uponSignal("NameOwnerChanged")
      .onInterface("org.freedesktop.DBus")
      .call([this](const std::string& name, const std::string& oldOwner, const std::string& newOwner) {
        OnNameOwnerChanged(name, oldOwner, newOwner);
      });
  m_bus->finishRegistration();
  m_factory = std::make_unique<CClassFactory>(*this, m_connection);
  m_controller = std::make_unique<CJobController>(*this, m_connection);
}

// The bus is asked once per connection and the answer is kept under its unique name. The returned
// reference stays valid until OnNameOwnerChanged erases that entry, as adding to a map does not
// move its other entries.
const Caller& BusService::CallerOf(sdbus::IObject& object) {
  const sdbus::Message* message = object.getCurrentlyProcessedMessage();
  const std::string sender = message ? message->getSender() : std::string();
  auto it = m_callers.find(sender);
  if (it != m_callers.end()) return it->second;
  Caller caller;
  caller.sender = sender;
  uint32_t uid = static_cast<uint32_t>(-1);
  try {
    m_bus->callMethod("GetConnectionUnixUser").onInterface("org.freedesktop.DBus").withArguments(sender).storeResultsTo(uid);
  } catch (const sdbus::Error& e) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to learn the user of caller '%s': %s\n",
                CString(platform::FromUtf8(sender)).GetString(), CString(platform::FromUtf8(e.getMessage())).GetString());
    // Nothing is cached on this path, so the sender's next call asks the bus again.
    throw sdbus::Error(kAccessDenied, "The caller's user is not known.");
  }
  caller.uid = uid;
  caller.admin = IsJobAdministrator(uid);
  return m_callers.emplace(sender, caller).first->second;
}

void BusService::Deny(const Caller& caller, const char* member, const std::string& path) {
  TWINSVC_LOG(service_logger(), LM_WARNING, u"Refused %s on '%s' to uid %u (%s).\n",
              CString(platform::FromUtf8(member)).GetString(), CString(platform::FromUtf8(path)).GetString(),
              static_cast<unsigned>(caller.uid), CString(platform::FromUtf8(caller.sender)).GetString());
  // The caller is told only the member's name; the path and the uid stay in the log.
  throw sdbus::Error(kAccessDenied, std::string("Not allowed: ") + member);
}

void BusService::OnNameOwnerChanged(const std::string& name, const std::string&, const std::string& newOwner) {
  // Only a unique name losing its owner means a connection has left. For example ":1.42" with an
  // empty new owner passes, while a well-known name being dropped, or a new connection arriving
  // with a non-empty owner, is ignored.
  if (!newOwner.empty() || name.empty() || name[0] != ':') return;
  // The connection left: whatever it held is let go, its sinks are gone.
  m_callers.erase(name);
  // Objects only lose a holder here and stay in the tables; Collect destroys them later, so this
  // is harmless to a call that still uses one.
  for (auto& [path, job] : m_jobObjects) {
    job->holders().erase(name);
    job->DropSink(name);
  }
  for (auto& [path, source] : m_sources) source->holders().erase(name);
  if (m_controller) m_controller->holders().erase(name);
}

std::shared_ptr<CJob> BusService::NewJob(const std::string& creator, JobDefinition definition) {
  // The number only grows, so a path is not used twice in one run and an event queued for a job
  // that is gone cannot reach a newer one.
  const std::string path = "/Twinsvc/Job/" + std::to_string(m_nextJob++);
  auto job = std::make_shared<CJob>(*this, m_connection, path, creator, std::move(definition));
  // A job loaded from disk has an empty creator and therefore no holder. It must be listed before
  // the next Collect or it would be erased.
  if (!creator.empty()) job->holders().insert(creator);
  m_jobObjects[path] = job;
  return job;
}

std::shared_ptr<CDirectorySource> BusService::NewSource(const std::string& creator) {
  const std::string path = "/Twinsvc/DirectorySource/" + std::to_string(m_nextSource++);
  auto source = std::make_shared<CDirectorySource>(*this, m_connection, path, creator);
  source->holders().insert(creator);
  m_sources[path] = source;
  return source;
}

std::shared_ptr<CDirectorySource> BusService::NewView(const std::string& holder, std::shared_ptr<CJob> job,
                                                      std::weak_ptr<int> token) {
  // Views and clients' own entries draw on one counter because they share the same path prefix and
  // table.
  const std::string path = "/Twinsvc/DirectorySource/" + std::to_string(m_nextSource++);
  // The view keeps only weak references to the job and its entry, so holding a view does not keep
  // the job alive.
  auto source = std::make_shared<CDirectorySource>(*this, m_connection, path, holder, job, std::move(token));
  source->holders().insert(holder);
  m_sources[path] = source;
  return source;
}

std::shared_ptr<CJob> BusService::FindJob(const std::string& path) {
  auto it = m_jobObjects.find(path);
  return it == m_jobObjects.end() ? nullptr : it->second;
}

std::shared_ptr<CDirectorySource> BusService::FindSource(const std::string& path) {
  auto it = m_sources.find(path);
  return it == m_sources.end() ? nullptr : it->second;
}

void BusService::Collect() {
  // Erasing gives up only the table's reference; an object still shared elsewhere lives until that
  // reference goes too. The iterator returned by erase is the next entry, so nothing is skipped.
  for (auto it = m_sources.begin(); it != m_sources.end();) it = it->second->Unused() ? m_sources.erase(it) : ++it;
  for (auto it = m_jobObjects.begin(); it != m_jobObjects.end();) {
    it = it->second->Unused() ? m_jobObjects.erase(it) : ++it;
  }
}

void BusService::PostEvent(const std::string& path, int kind) {
  JobEvent event;
  event.job = path;
  event.kind = kind;
  PostEvent(std::move(event));
}

void BusService::PostEvent(JobEvent event) {
  {
    // The event is queued before the descriptor is raised, so a loop woken by the write finds it
    // in the queue.
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_events.push_back(std::move(event));
  }
  const std::uint64_t one = 1;
  if (::write(m_eventFd, &one, sizeof one) < 0) {
    // The counter is full: the loop is behind and reads it anyway.
  }
}

void BusService::DeliverEvents() {
  std::uint64_t count;
  // The descriptor is drained before the queue is taken. An event posted in between raises it
  // again and costs at most one empty round; in the reverse order its wakeup could be swallowed
  // and the event left waiting.
  while (::read(m_eventFd, &count, sizeof count) > 0) {
  }
  std::deque<JobEvent> events;
  {
    std::lock_guard<std::mutex> lock(m_eventLock);
    // Taking the whole queue at once keeps the lock short, so threads that post are not held up
    // while events are sent.
    events.swap(m_events);
  }
  for (const JobEvent& event : events) {
    std::shared_ptr<CJob> job = FindJob(event.job);
    if (!job || event.kind < 0 || event.kind > 3) continue;
    // Sinks returns a copy of the names, so DropSink may change the job's slots during this loop.
    for (const std::string& sink : job->Sinks()) {
      try {
        job->EmitTo(sink, event);
      } catch (const sdbus::Error&) {
        // A sink that cannot be reached is disconnected; the others still
        // get the event.
        job->DropSink(sink);
      }
    }
  }
}

HRESULT BusService::StartController() {
  // The manager starts before the jobs are loaded, because loading may already activate them.
  if (Directory_Changes_Manager::instance().start() != 0) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to initialize directory changes manager. err=%u, %m\n",
                platform::GetLastError());
    return HResultOfLastError();
  }
  // Shutdown stops the manager only if this was set.
  m_directoryChangesStarted = true;
  LoadJobs();
  return S_OK;
}

void BusService::LoadJobs() {
  auto folder = platform::ToLinuxPath(JobFolder().str());
  if (!folder) return;
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    // The length test leaves out a file named just ".xml"; the case of the suffix does not matter.
    if (n.size() > 4 && platform::EqualsNoCase(platform::FromUtf8(n.substr(n.size() - 4)), u".xml")) names.push_back(n);
  }
  ::closedir(dir);
  for (const std::string& n : names) {
    const CString file = FromBus(n);
    const CString path = join_path(JobFolder(), file);
    JobDefinition def;
    Job_Definition_Reader reader;
    if (!reader.Read(path.GetString(), &def)) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to read job configure. err=%u, %m\n", platform::GetLastError());
      continue;
    }
    // Two files of one id would share a status block, catalog, log and
    // history: the first keeps the id.
    bool duplicate = false;
    for (const auto& listed : m_jobs) duplicate = duplicate || listed->id() == def.id;
    if (duplicate) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Skip job file '%s': a job with id %d is loaded already.\n",
                  file.GetString(), def.id);
      continue;
    }
    CString destination;
    if (!NormalizePath(def.destination, destination)) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Skip job file '%s': its destination '%s' is no rooted path.\n",
                  file.GetString(), def.destination.GetString());
      continue;
    }
    def.destination = destination;
    // A stored source or file name that leaves its folder is never acted
    // on; dropping the one name would widen the job, so the file is skipped.
    const DirectoryEntry* bad = nullptr;
    const CString* badName = nullptr;
    for (DirectoryEntry& entry : def.directories) {
      CString normal;
      // A usable path is replaced by its normal form. An empty path is let through unchanged, and
      // only a non-empty one that cannot be normalized condemns the file.
      if (NormalizePath(entry.path, normal)) entry.path = normal;
      else if (!entry.path.IsEmpty()) bad = &entry;
      for (const CString& name : entry.files)
        if (!IsEntryFileName(name)) bad = &entry, badName = &name;
      if (bad) break;
    }
    if (bad) {
      TWINSVC_LOG(service_logger(), LM_ERROR,
                  u"Skip job file '%s': its source '%s' or a file name in it ('%s') leaves its folder.\n",
                  file.GetString(), bad->path.GetString(), badName ? badName->GetString() : u"");
      continue;
    }
    // A user's job runs only while its user may still read its sources and
    // write its destination.
    const std::optional<uid_t> owner = ReadJobOwner(def.id);
    std::shared_ptr<CJob> job = NewJob(std::string(), std::move(def));
    job->set_owner(owner);
    if (owner && !IsJobAdministrator(*owner)) {
      std::optional<platform::UserAccount> user = platform::LookUpUser(*owner);
      if (!user || !job->UsableBy(*user)) {
        TWINSVC_LOG(service_logger(), LM_ERROR,
                    u"Job (%s) is not activated: its user %u may not use its folders any more.\n", file.GetString(),
                    static_cast<unsigned>(*owner));
        Lock lock(job->runtime().lock());
        // Only the loaded definition is switched off here, before AddJob comes to the activation
        // step. An owner whose account cannot be found is treated like one who lost access.
        job->runtime().definition().active = false;
      }
    }
    const HRESULT hr = AddJob(job, false);
    if (FAILED(hr)) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to add the job (%s) to the job controller. hr=%u, %s\n",
                  file.GetString(), static_cast<unsigned>(hr), ResultText(hr).GetString());
    }
  }
}

HRESULT BusService::AddJob(const std::shared_ptr<CJob>& job, bool save) {
  // The job is listed before anything can fail, so it stays in the list on every failure below.
  m_jobs.push_back(job);
  job->set_listed(true);
  job->set_added();
  Job& runtime = job->runtime();
  if (save) {
    std::vector<INT> ids;
    // The job is in the list already and must not count its own old id as taken.
    for (const auto& other : m_jobs)
      if (other != job) ids.push_back(other->id());
    const INT id = AllocateJobFileName(ids);
    JobDefinition def;
    {
      Lock lock(runtime.lock());
      runtime.definition().id = id;
      // A copy is taken so that the files are written without holding the job's lock.
      def = runtime.definition();
    }
    // The owner goes first: a job file without its owner would be the
    // administrators' after a restart.
    bool recorded = true;
    if (job->owner()) {
      recorded = WriteJobOwner(id, *job->owner());
      if (!recorded)
        TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to save job (id=%u). err=%u, %m\n", id,
                    platform::GetLastError());
    } else {
      // Clears an owner record left under this id, which would otherwise give the job to that user
      // at the next load.
      RemoveJobOwner(id);
    }
    if (!recorded || FAILED(SaveJobDefinition(def))) return E_FAIL;
  }
  // Listening starts before the volume is looked up, so one that arrives in between is not missed.
  Disk_Monitor::instance().add_listener(&runtime);
  bool absent = false;
  {
    Lock lock(runtime.lock());
    const JobDefinition& def = runtime.definition();
    CString root;
    // Network destinations and definitions without a volume id have no volume to wait for and go
    // straight to activation.
    absent = !IsUnc(def.destination) && !IsZeroGuid(def.destination_volume_id) &&
             Disk_Monitor::instance().root_of(def.destination_volume_id, root) != 0;
  }
  // Kept in the list, inactive, until its volume arrives.
  if (absent) return kDeviceNotAvailable;
  runtime.resolve_destination();
  return job->ApplyActive();
}

HRESULT BusService::RemoveJob(const std::shared_ptr<CJob>& job) {
  m_jobs.erase(std::remove(m_jobs.begin(), m_jobs.end(), job), m_jobs.end());
  job->set_listed(false);
  Job& runtime = job->runtime();
  INT id;
  {
    Lock lock(runtime.lock());
    JobDefinition& def = runtime.definition();
    id = def.id;
    const bool was = def.active;
    def.active = false;
    // The inactive state is saved although the file is deleted below: should the deletion fail,
    // the leftover file loads as an inactive job. An id of 0 or less has no saved file to update.
    if (was && id > 0) SaveJobDefinition(def);
  }
  // The running pass is stopped and the job deactivated before its log and catalog are deleted.
  if (runtime.has_pass()) runtime.stop_pass();
  runtime.deactivate();
  Disk_Monitor::instance().remove_listener(&runtime);
  const DWORD uid = static_cast<DWORD>(id);
  DeleteJobPath(JobFilePath(id));
  DeleteJobPath(HistoryPath(uid));
  DeleteJobPath(LogPath(uid));
  // A later job given the same id must not find this one's catalog.
  const CString catalog = CatalogPath(uid);
  DeleteJobPath(catalog);
  // Without the check an empty catalog path would turn into the bare name "-journal".
  if (!catalog.IsEmpty()) DeleteJobPath(catalog + u"-journal");
  RemoveJobOwner(id);
  return S_OK;
}

void BusService::ClearJobs() {
  std::vector<std::shared_ptr<CJob>> jobs;
  // The list is emptied first and the local copy keeps the jobs alive through the loop. Unlike
  // RemoveJob, this leaves their files on disk.
  jobs.swap(m_jobs);
  for (const auto& job : jobs) {
    // Nothing of the job may still be under way when its last reference goes.
    Job& runtime = job->runtime();
    if (runtime.has_pass()) runtime.stop_pass();
    runtime.deactivate();
    Disk_Monitor::instance().remove_listener(&runtime);
    job->set_listed(false);
  }
}

void BusService::Shutdown() {
  // Jobs stay listed and their stored active setting is not touched, so they can start again with
  // the next run. The manager is stopped only after all of them are deactivated.
  for (const auto& job : m_jobs) {
    Job& runtime = job->runtime();
    if (runtime.has_pass()) runtime.stop_pass();
    runtime.deactivate();
  }
  if (m_directoryChangesStarted) Directory_Changes_Manager::instance().stop();
}

}  // namespace twinsvc
