/*
 * Lets D-Bus clients work with the shared list of jobs and create new job objects. The service
 * owns the jobs; the methods here look up the caller, check what it may touch and pass the work
 * on. Calls by number go through Invoke to the same methods as direct calls, so both routes meet
 * the same checks. Code after a Fail or Deny relies on those calls not returning.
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

// The controller and the class factory.

CJobController::CJobController(BusService& service, sdbus::IConnection& connection)
    : BusObjectBase(service, service.ControllerPath()), AdaptorInterfaces(connection, service.ControllerPath()) {
  // Registration stands in the body, once the bases are built, because bus calls may reach the
  // methods from here on; the destructor unregisters before any part of the object goes away.
  registerAdaptor();
}

CJobController::~CJobController() { unregisterAdaptor(); }

namespace {

// The jobs of the list the caller may see, in list order.
std::vector<std::shared_ptr<CJob>> VisibleJobs(BusService& service, const Caller& caller) {
  // Copying the shared pointers keeps each job alive while the result is in use. List order is
  // kept so that Items, Item and Count agree for the same caller.
  std::vector<std::shared_ptr<CJob>> out;
  for (const auto& job : service.jobs())
    if (job->Visible(caller)) out.push_back(job);
  return out;
}

// The first listed job a variant names: an id (32-bit only), a name (with
// case), or a job object; none for anything else.
std::shared_ptr<CJob> FindByVariant(BusService& service, const sdbus::Variant& index) {
  const std::string type = index.peekValueType();
  if (type == "i") {
    const int32_t id = index.get<int32_t>();
    for (const auto& job : service.jobs())
      if (job->id() == id) return job;
  } else if (type == "s") {
    const CString name = FromBus(index.get<std::string>());
    for (const auto& job : service.jobs())
      if (job->name() == name) return job;
  } else if (type == "o") {
    std::shared_ptr<CJob> named = service.FindJob(index.get<sdbus::ObjectPath>());
    if (!named) return nullptr;
    const INT id = named->id();
    for (const auto& job : service.jobs())
      if (job->id() == id) return job;
  }
  return nullptr;
}

}  // namespace

void CJobController::Release() {
  const Caller& caller = m_service.CallerOf(getObject());
  m_holders.erase(caller.sender);
}

std::vector<int32_t> CJobController::GetIDsOfNames(const std::vector<std::string>& names) {
  // The numbers 0 to 5 must stay in step with the cases in Invoke.
  return LookUpNames(names,
                     {{"_NewEnum", -4}, {"Item", 0}, {"Count", 1}, {"Clear", 2}, {"Remove", 3}, {"Add", 4},
                      {"Backup", 5}},
                     {{"Index", 0}, {"pJob", 0}, {"pcount", 0}, {"fStart", 1}}, false);
}

// Arguments arrive last first: Backup(3, true) comes as {true, 3}, so args[1] is the index and
// args[0] the start flag. The comma operator runs ArgCount before an argument is read, and methods
// without a result answer the integer 0.
sdbus::Variant CJobController::Invoke(const int32_t& dispid, const uint16_t&, const std::vector<sdbus::Variant>& args) {
  const sdbus::Variant done(int32_t{0});
  switch (dispid) {
    case 0:
      return ArgCount(args, 1), sdbus::Variant(Item(static_cast<int32_t>(NumberArg(args, 0))));
    case 1:
      return ArgCount(args, 0), sdbus::Variant(Count());
    case 2:
      return ArgCount(args, 0), Clear(), done;
    case 3:
      return ArgCount(args, 1), Remove(args[0]), done;
    case 4:
      ArgCount(args, 1);
      if (args[0].peekValueType() != "o") Fail(kTypeMismatch);
      return Add(args[0].get<sdbus::ObjectPath>()), done;
    case 5:
      return ArgCount(args, 2), Backup(args[1], BoolArg(args, 0)), done;
    default:
      Fail(kMemberNotFound);
  }
}

std::vector<sdbus::ObjectPath> CJobController::Items() {
  const Caller& caller = m_service.CallerOf(getObject());
  std::vector<sdbus::ObjectPath> out;
  for (const auto& job : VisibleJobs(m_service, caller)) {
    job->holders().insert(caller.sender);
    out.emplace_back(job->path());
  }
  return out;
}

sdbus::ObjectPath CJobController::Item(const int32_t& Index) {
  const Caller& caller = m_service.CallerOf(getObject());
  std::vector<std::shared_ptr<CJob>> jobs = VisibleJobs(m_service, caller);
  // Positions start at 1 and count visible jobs only: with three, 1 to 3 are valid and 3 reads
  // jobs[2]. The same number can therefore mean different jobs to two callers.
  if (Index < 1 || static_cast<size_t>(Index) > jobs.size()) Fail(E_INVALIDARG);
  jobs[Index - 1]->holders().insert(caller.sender);
  return sdbus::ObjectPath(jobs[Index - 1]->path());
}

int32_t CJobController::Count() {
  const Caller& caller = m_service.CallerOf(getObject());
  return static_cast<int32_t>(VisibleJobs(m_service, caller).size());
}

void CJobController::Clear() {
  const Caller& caller = m_service.CallerOf(getObject());
  // The list is everyone's: only those who see every job may empty it.
  if (!caller.admin) m_service.Deny(caller, "Clear", m_path);
  m_service.ClearJobs();
}

void CJobController::Remove(const sdbus::Variant& Index) {
  const Caller& caller = m_service.CallerOf(getObject());
  std::shared_ptr<CJob> job = FindByVariant(m_service, Index);
  if (!job) Fail(E_INVALIDARG);
  // FindByVariant searches the whole list, not the caller's view, so visibility has to be tested
  // on what it found.
  if (!job->Visible(caller)) m_service.Deny(caller, "Remove", job->path());
  Check(m_service.RemoveJob(job));
}

void CJobController::Add(const sdbus::ObjectPath& pJob) {
  const Caller& caller = m_service.CallerOf(getObject());
  std::shared_ptr<CJob> job = m_service.FindJob(pJob);
  if (!job) Fail(E_INVALIDARG);
  if (!job->Visible(caller)) m_service.Deny(caller, "Add", pJob);
  // A job listed already would get a second id and file beside its first.
  if (job->listed()) Fail(E_INVALIDARG);
  // Seeing the job is not enough here: a caller who is not an admin must also have an account that
  // the job is usable by. A uid with no account is refused.
  if (!caller.admin) {
    std::optional<platform::UserAccount> user = platform::LookUpUser(caller.uid);
    if (!user || !job->UsableBy(*user)) m_service.Deny(caller, "Add", pJob);
  }
  // Root leaves the job without an owner; another uid, an admin's included, becomes the owner.
  // This is set before AddJob so that the job is listed with its owner in place.
  job->set_owner(caller.uid != 0 ? std::optional<uid_t>(caller.uid) : std::nullopt);
  Check(m_service.AddJob(job, true));
}

void CJobController::Backup(const sdbus::Variant& Index, const int16_t& fStart) {
  const Caller& caller = m_service.CallerOf(getObject());
  std::shared_ptr<CJob> job = FindByVariant(m_service, Index);
  if (!job) Fail(E_INVALIDARG);
  if (!job->Visible(caller)) m_service.Deny(caller, "Backup", job->path());
  // Both calls leave the reason for a failure in the last error, so it is turned into the answer
  // at once, before another call can overwrite it.
  const int result = IsTrue(fStart) ? job->runtime().start_pass() : job->runtime().stop_pass();
  if (result != 0) Fail(HResultOfLastError());
}

// ---------------------------------------------------------------------------
// The class factory

CClassFactory::CClassFactory(BusService& service, sdbus::IConnection& connection)
    : AdaptorInterfaces(connection, "/Twinsvc"), m_service(service) {
  registerAdaptor();
}

CClassFactory::~CClassFactory() { unregisterAdaptor(); }

sdbus::ObjectPath CClassFactory::CreateObject(const std::string& progId) {
  const Caller& caller = m_service.CallerOf(getObject());
  auto is = [&](const char* name) {
    return SameName(progId, name) || SameName(progId, (std::string(name) + ".1").c_str());
  };
  if (is("Twinsvc.Job")) return sdbus::ObjectPath(m_service.NewJob(caller.sender, JobDefinition{})->path());
  if (is("Twinsvc.DirectorySource")) return sdbus::ObjectPath(m_service.NewSource(caller.sender)->path());
  // Nothing is created here: callers are given the path of the service's one controller, while the
  // two cases above make a new object for the sender on each call.
  if (is("Twinsvc.JobController")) return sdbus::ObjectPath(m_service.ControllerPath());
  Fail(kClassNotRegistered);
}

}  // namespace twinsvc
