/*
 * Serves a directory source, a path with a list of file names, as an object on the bus. The object
 * either holds its own entry or is a view onto an entry inside a job. Each bus method first passes
 * Allow, which admits only the client that created the object, and those that touch the entry then
 * go through WithEntry, which picks the right one and holds the job's lock while a view's entry is
 * used. Invoke offers the path by number and ends in the same getter and setter.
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

// Directory sources: a client's own entry, or a view onto a job's.

CDirectorySource::CDirectorySource(BusService& service, sdbus::IConnection& connection, std::string path,
                                   std::string creator)
    : BusObjectBase(service, path), AdaptorInterfaces(connection, path), m_creator(std::move(creator)) {
  // Last step of construction, since calls may arrive as soon as the object is registered.
  registerAdaptor();
}

// The view holds only weak references, so it does not keep the job or its entry alive; the token
// identifies the entry within the job.
CDirectorySource::CDirectorySource(BusService& service, sdbus::IConnection& connection, std::string path,
                                   std::string creator, std::weak_ptr<CJob> job, std::weak_ptr<int> token)
    : BusObjectBase(service, path),
      AdaptorInterfaces(connection, path),
      m_creator(std::move(creator)),
      m_view(true),
      m_job(std::move(job)),
      m_token(std::move(token)) {
  registerAdaptor();
}

// Taken off the bus before the members are destroyed, so that no call meets a half-destroyed
// object.
CDirectorySource::~CDirectorySource() { unregisterAdaptor(); }

template <typename F>
auto CDirectorySource::WithEntry(F&& change) {
  // An own entry belongs to this object alone, so no job lock is involved.
  if (!m_view) return change(m_own);
  std::shared_ptr<CJob> job = m_job.lock();
  std::shared_ptr<int> token = m_token.lock();
  // The job's entry was removed or the job has gone: the view answers so.
  if (!job || !token) Fail(kObjectDisconnected);
  Lock lock(job->runtime().lock());
  // Looked up afresh under the lock at each call. The reference must not outlive the lock, so the
  // callbacks return copies of what they read.
  DirectoryEntry* entry = job->EntryOf(token);
  if (!entry) Fail(kObjectDisconnected);
  return change(*entry);
}

const Caller& CDirectorySource::Allow(const char* member) {
  const Caller& caller = m_service.CallerOf(getObject());
  // Released: it only waits to be taken off the bus.
  if (Unused()) Fail(kObjectDisconnected);
  // Administrators get no exception here: the sender must be the creator itself.
  if (caller.sender != m_creator) m_service.Deny(caller, member, m_path);
  return caller;
}

// Copies the entry in one step and, unlike the bus methods, does not check a caller.
DirectoryEntry CDirectorySource::Snapshot() {
  return WithEntry([](DirectoryEntry& e) { return e; });
}

void CDirectorySource::Release() {
  const Caller& caller = Allow("Release");
  // A sender that does not hold the object, for instance one releasing twice, gets an error.
  if (!m_holders.erase(caller.sender)) Fail(kUnexpected);
}

std::vector<int32_t> CDirectorySource::GetIDsOfNames(const std::vector<std::string>& names) {
  Allow("GetIDsOfNames");
  // The number must match the one Invoke accepts.
  return LookUpNames(names, {{"Path", 1}}, {}, false);
}

sdbus::Variant CDirectorySource::Invoke(const int32_t& dispid, const uint16_t& flags,
                                        const std::vector<sdbus::Variant>& args) {
  Allow("Invoke");
  if (dispid != 1) Fail(kMemberNotFound);
  // The put flag wins if others are set as well; without it the call is a read and must carry no
  // arguments.
  if (flags & kDispatchPut) {
    ArgCount(args, 1);
    put_Path(StringArg(args, 0));
    return sdbus::Variant(int32_t{0});
  }
  ArgCount(args, 0);
  return sdbus::Variant(get_Path());
}

std::string CDirectorySource::get_Path() {
  Allow("get_Path");
  return WithEntry([](DirectoryEntry& e) { return ToBus(e.path); });
}

void CDirectorySource::put_Path(const std::string& newVal) {
  const Caller& caller = Allow("put_Path");
  CString normal;
  // Normalized first, so that the rights check and the stored value use the same form of the path.
  if (!NormalizePath(FromBus(newVal), normal)) Fail(E_INVALIDARG);
  // A job's own entry changes what the job reads: its user must be able to.
  if (std::shared_ptr<CJob> job = m_view ? m_job.lock() : nullptr; job && job->listed() && !caller.admin) {
    std::optional<platform::UserAccount> user = platform::LookUpUser(caller.uid);
    if (!user || !UserMayRead(*user, normal)) m_service.Deny(caller, "put_Path", m_path);
  }
  WithEntry([&](DirectoryEntry& e) {
    e.path = normal;
    return 0;
  });
}

std::vector<std::string> CDirectorySource::Items() {
  Allow("Items");
  // The whole list is copied under one lock, whereas a client looping over Count and Item may see
  // it change between calls.
  return WithEntry([](DirectoryEntry& e) {
    std::vector<std::string> out;
    for (const CString& f : e.files) out.push_back(ToBus(f));
    return out;
  });
}

std::string CDirectorySource::Item(const int32_t& Index) {
  Allow("Item");
  return WithEntry([&](DirectoryEntry& e) {
    // Indexes count from 1: with three files 1 to 3 are valid, and 3 reads files[2]. Testing for
    // less than 1 first keeps negative values away from the unsigned cast.
    if (Index < 1 || static_cast<size_t>(Index) > e.files.size()) Fail(E_INVALIDARG);
    return ToBus(e.files[Index - 1]);
  });
}

int32_t CDirectorySource::Count() {
  Allow("Count");
  return WithEntry([](DirectoryEntry& e) { return static_cast<int32_t>(e.files.size()); });
}

void CDirectorySource::Clear() {
  Allow("Clear");
  WithEntry([](DirectoryEntry& e) {
    // Only the names go; the path stays.
    e.files.clear();
    return 0;
  });
}

void CDirectorySource::Remove(const int32_t& Index) {
  Allow("Remove");
  WithEntry([&](DirectoryEntry& e) {
    if (Index < 1 || static_cast<size_t>(Index) > e.files.size()) Fail(E_INVALIDARG);
    // Later names move down by one, so a client removing several should start from the highest
    // index.
    e.files.erase(e.files.begin() + (Index - 1));
    return 0;
  });
}

void CDirectorySource::Add(const std::string& val) {
  Allow("Add");
  // A name that climbs out of its folder or names another root would have
  // the service read a file the entry does not hold.
  const CString name = FromBus(val);
  if (!IsEntryFileName(name)) Fail(E_INVALIDARG);
  WithEntry([&](DirectoryEntry& e) {
    // Appended without looking for duplicates, so the new name's index equals the new Count.
    e.files.push_back(name);
    return 0;
  });
}

}  // namespace twinsvc
