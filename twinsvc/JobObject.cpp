/*
 * Puts one backup job on the bus, so that remote callers can edit its definition, switch it on and
 * off, walk its directory list and subscribe to its events. A call passes through Allow, which
 * identifies the caller and turns away those who may not see the job, and then works on the
 * definition under the job's lock. m_tokens runs parallel to the definition's directory list, one
 * token per entry, so the two must change together. Events start in the job's callbacks, are
 * posted to the service by path, and leave through EmitTo for one connection at a time.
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
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace twinsvc {

using namespace bus;

// Jobs.

CJob::CJob(BusService& service, sdbus::IConnection& connection, std::string path, std::string creator,
           JobDefinition definition)
    : BusObjectBase(service, path),
      AdaptorInterfaces(connection, path),
      m_job(std::make_unique<Job>(std::move(definition))),
      m_creator(std::move(creator)) {
  RebuildTokens();
  BusService* svc = &m_service;
  const std::string self = m_path;
  {
    Lock lock(m_job->lock());
    // The callbacks capture the service pointer and a copy of the path, not this object. 0 and 2
    // are the places of OnBeginBackup and OnEndBackup in the kNames table of EmitTo.
    m_job->on_pass_begin = [svc, self] { svc->PostEvent(self, 0); };
    m_job->on_pass_end = [svc, self] { svc->PostEvent(self, 2); };
  }
  // Registration comes last because bus calls can arrive from here on, and they need the tokens
  // and the job to be ready.
  registerAdaptor();
}

// Teardown runs in the reverse order: first no new bus calls, then no more pass events, then no
// disk notices, and only then is the job destroyed.
CJob::~CJob() {
  unregisterAdaptor();
  {
    // The inner scope matters: the lock belongs to the job, so it must be released before
    // m_job.reset() destroys it.
    Lock lock(m_job->lock());
    m_job->on_pass_begin = nullptr;
    m_job->on_pass_end = nullptr;
  }
  Disk_Monitor::instance().remove_listener(m_job.get());
  m_job.reset();
}

// Gives every directory entry a fresh token. Only the identity of the shared_ptr counts, the int
// inside is not used. A view made with an earlier token no longer matches any entry, and while it
// holds that token the address cannot be reused for a new one.
void CJob::RebuildTokens() {
  Lock lock(m_job->lock());
  m_tokens.clear();
  for (size_t i = 0; i < m_job->definition().directories.size(); ++i) m_tokens.push_back(std::make_shared<int>(0));
}

// Holds the lock for this read alone, so the path and history lookups that take the number run
// without it.
INT CJob::id() {
  Lock lock(m_job->lock());
  return m_job->definition().id;
}

CString CJob::name() {
  Lock lock(m_job->lock());
  return m_job->definition().name;
}

// Before the job is added only the connection that created it may see it, and an administrator on
// another connection may not. Once added, the creator counts for nothing: administrators and the
// owner's uid may see it, and a job without an owner is left to administrators.
bool CJob::Visible(const Caller& caller) const {
  if (!m_added) return caller.sender == m_creator;
  return caller.admin || (m_owner && *m_owner == caller.uid);
}

// Derives three things from the owner: the account for scripts, the account for file access, and
// the readers. No owner and uid 0 both leave script_user and the extra reader empty.
void CJob::set_owner(std::optional<uid_t> owner) {
  m_owner = owner;
  Lock lock(m_job->lock());
  m_job->script_user.reset();
  if (owner && *owner != 0) m_job->script_user = platform::LookUpUser(*owner);
  // An ordinary user's job touches files with that user's rights only; a
  // user whose account is gone gets no rights at all.
  std::optional<platform::UserAccount> files;
  // files stays empty for a job with no owner or an administrator's job. An ordinary owner whose
  // lookup failed must not end up with the same empty value, hence the stand-alone account built
  // below.
  if (owner && !IsJobAdministrator(*owner)) {
    files = m_job->script_user;
    if (!files) {
      files = platform::UserAccount{};
      // The cast wraps around: with the 32-bit uid_t of Linux, -2 becomes 4294967294, for the user
      // and the group alike.
      files->uid = files->gid = static_cast<uid_t>(-2);
    }
  }
  m_job->set_file_owner(std::move(files));
  m_job->set_readers(Job_Readers{AdministratorsGroupId(), owner && *owner != 0 ? owner : std::nullopt});
}

// Returns the connections that want job events. Freed slots and property-notify subscriptions are
// left out; a connection that subscribed twice is listed twice.
std::vector<std::string> CJob::Sinks() const {
  std::vector<std::string> out;
  for (const Sink& s : m_sinks)
    if (!s.connection.empty() && s.events) out.push_back(s.connection);
  return out;
}

// Empties the slots of a connection instead of erasing them, since a cookie is a position in
// m_sinks and erasing would shift the cookies of other subscribers.
void CJob::DropSink(const std::string& connection) {
  for (Sink& s : m_sinks)
    if (s.connection == connection) s = Sink{};
}

// Sends one event to one connection only. event.kind indexes kNames and so must lie in 0 to 3; the
// arguments written must agree with the signature of the signal of that name.
void CJob::EmitTo(const std::string& connection, const JobEvent& event) {
  static const char* const kNames[] = {"OnBeginBackup", "OnBackupComplete", "OnEndBackup", "OnBackupError"};
  sdbus::Signal signal = getObject().createSignal(kEventsInterface, kNames[event.kind]);
  signal.setDestination(connection);
  auto word = [&](int i) { return static_cast<int32_t>(event.words[i]); };
  // Kind 1 carries the file and six words, kind 3 the file and one word; kinds 0 and 2 go out
  // without arguments.
  if (event.kind == 1) signal << event.file << word(0) << word(1) << word(2) << word(3) << word(4) << word(5);
  if (event.kind == 3) signal << event.file << word(0);
  getObject().emitSignal(signal);
}

// Finds the entry a view stands for by token, not by index, so a view survives the removal of
// others: with A, B and C, removing A moves B to index 0 and B's token still finds it. Returns
// null once the entry is gone. It takes no lock itself: hold the job's lock for the call and for
// as long as the pointer is used, because any change to the list can invalidate it.
DirectoryEntry* CJob::EntryOf(const std::shared_ptr<int>& token) {
  for (size_t i = 0; i < m_tokens.size(); ++i)
    if (m_tokens[i] == token && i < m_job->definition().directories.size()) return &m_job->definition().directories[i];
  return nullptr;
}

// Brings the running state in line with the definition's active flag. It does nothing if the two
// agree already, so it can be called repeatedly. A status that is not open counts as inactive.
HRESULT CJob::ApplyActive() {
  Lock lock(m_job->lock());
  CContinuousJobStatus& status = m_job->status();
  if (m_job->definition().active) {
    if (status.is_open() && status.state() == JS_ACTIVE) return S_OK;
    // The last error is read at once, before another call can replace it.
    if (m_job->activate() != 0) return HResultOfLastError();
  } else {
    if (!status.is_open() || status.state() == JS_DEACTIVE) return S_OK;
    if (m_job->deactivate() != 0) return HResultOfLastError();
  }
  return S_OK;
}

// Tells whether the user may read every source directory and write to the destination. An empty
// destination fails; an empty directory list does not.
bool CJob::UsableBy(const platform::UserAccount& user) {
  JobDefinition def;
  {
    Lock lock(m_job->lock());
    // The definition is copied so that the file checks, which can be slow on a remote or sleeping
    // disk, run without the job's lock.
    def = m_job->definition();
  }
  for (const DirectoryEntry& d : def.directories)
    if (!UserMayRead(user, d.path)) return false;
  return !def.destination.IsEmpty() && UserMayWrite(user, def.destination);
}

// The gate for bus calls: call it before touching the job. An object no longer in use is reported
// as disconnected before visibility is looked at. member is the name handed on with a refusal.
const Caller& CJob::Allow(const char* member) {
  const Caller& caller = m_service.CallerOf(getObject());
  if (Unused()) Fail(kObjectDisconnected);
  if (!Visible(caller)) m_service.Deny(caller, member, m_path);
  return caller;
}

// Returns the account whose file rights must be checked, or nothing if no check applies: for
// administrators, and for a job not yet added. Call sites therefore test "user && !UserMay...". A
// caller whose uid has no account is denied instead of being passed on as unchecked.
std::optional<platform::UserAccount> CJob::CheckedUser(const Caller& caller) {
  if (caller.admin || !m_added) return std::nullopt;
  std::optional<platform::UserAccount> user = platform::LookUpUser(caller.uid);
  if (!user) m_service.Deny(caller, "lookup", m_path);
  return user;
}

// Gives up the caller's hold on the job. A connection that is not among the holders, for instance
// after an earlier Release, gets kUnexpected.
void CJob::Release() {
  const Caller& caller = Allow("Release");
  if (!m_holders.erase(caller.sender)) Fail(kUnexpected);
}

// Maps member and argument names to numbers. A member's number must be the same here and in the
// switch of Invoke, and clients may have stored it, so existing numbers should not be reused.
std::vector<int32_t> CJob::GetIDsOfNames(const std::vector<std::string>& names) {
  Allow("GetIDsOfNames");
  return LookUpNames(names,
                     {{"Id", 1}, {"Name", 2}, {"Destination", 3}, {"Revision", 4}, {"Compression", 5},
                      {"Activate", 6}, {"GetFilterPattern", 7}, {"SetFilterPattern", 8},
                      {"GetLastBackupStatus", 9}, {"LogPath", 10}, {"RetainFullPath", 11}, {"SynchDeletion", 12},
                      {"State", 13}, {"CatalogPath", 14}, {"Description", 15}, {"PreJobScript", 16},
                      {"PostJobScript", 17}},
                     {{"pVal", 0}, {"newVal", 0}, {"fActive", 0}, {"pfInclude", 0}, {"fInclude", 0},
                      {"startTime", 0}, {"finishTime", 1}, {"uErr", 2}},
                     true);
}

// Late-bound entry: the number picks the member, the flags tell a write from a read or a method
// call. The work is done by the ordinary members, which run Allow again under their own names.
sdbus::Variant CJob::Invoke(const int32_t& dispid, const uint16_t& flags, const std::vector<sdbus::Variant>& args) {
  Allow("Invoke");
  const bool put = flags & kDispatchPut;
  // The result of writes and methods, which have no value of their own to return.
  const sdbus::Variant done(int32_t{0});
  switch (dispid) {
    case 1:
      if (put) Fail(kMemberNotFound);
      ArgCount(args, 0);
      return sdbus::Variant(get_Id());
    case 2:
      // The comma operator fixes the order: the argument count is checked before an argument is
      // read, then the setter runs, and done is what gets returned.
      if (put) return ArgCount(args, 1), put_Name(StringArg(args, 0)), done;
      return ArgCount(args, 0), sdbus::Variant(get_Name());
    case 3:
      if (put) return ArgCount(args, 1), put_Destination(StringArg(args, 0)), done;
      return ArgCount(args, 0), sdbus::Variant(get_Destination());
    case 4:
      if (put) return ArgCount(args, 1), put_Revision(static_cast<uint32_t>(NumberArg(args, 0))), done;
      return ArgCount(args, 0), sdbus::Variant(get_Revision());
    case 5:
      if (put) return ArgCount(args, 1), put_Compression(BoolArg(args, 0)), done;
      return ArgCount(args, 0), sdbus::Variant(get_Compression());
    case 6:
      // Methods insist on the method flag, so reading Activate like a property is refused instead
      // of switching the job.
      if (!(flags & kDispatchMethod)) Fail(kMemberNotFound);
      return ArgCount(args, 1), Activate(BoolArg(args, 0)), done;
    case 8:
      if (!(flags & kDispatchMethod)) Fail(kMemberNotFound);
      // Arguments come last first.
      return ArgCount(args, 2), SetFilterPattern(BoolArg(args, 1), StringArg(args, 0)), done;
    case 10:
      if (put) Fail(kMemberNotFound);
      return ArgCount(args, 0), sdbus::Variant(get_LogPath());
    case 11:
      if (put) return ArgCount(args, 1), put_RetainFullPath(BoolArg(args, 0)), done;
      return ArgCount(args, 0), sdbus::Variant(get_RetainFullPath());
    case 12:
      if (put) return ArgCount(args, 1), put_SynchDeletion(BoolArg(args, 0)), done;
      return ArgCount(args, 0), sdbus::Variant(get_SynchDeletion());
    case 13:
      if (put) Fail(kMemberNotFound);
      return ArgCount(args, 0), sdbus::Variant(get_State());
    case 14:
      if (put) Fail(kMemberNotFound);
      return ArgCount(args, 0), sdbus::Variant(get_CatalogPath());
    case 15:
      if (put) return ArgCount(args, 1), put_Description(StringArg(args, 0)), done;
      return ArgCount(args, 0), sdbus::Variant(get_Description());
    case 16:
      if (put) return ArgCount(args, 1), put_PreJobScript(StringArg(args, 0)), done;
      return ArgCount(args, 0), sdbus::Variant(get_PreJobScript());
    case 17:
      if (put) return ArgCount(args, 1), put_PostJobScript(StringArg(args, 0)), done;
      return ArgCount(args, 0), sdbus::Variant(get_PostJobScript());
    default:
      Fail(kMemberNotFound);
  }
}

int32_t CJob::get_Id() {
  Allow("get_Id");
  return id();
}

// Shared body of the text getters. The pointer to member picks the field, and member lets a
// refusal name the property that was really asked for.
std::string CJob::GetString(CString JobDefinition::*field, const char* member) {
  Allow(member);
  Lock lock(m_job->lock());
  return ToBus(m_job->definition().*field);
}

void CJob::PutString(CString JobDefinition::*field, const std::string& value, const char* member) {
  Allow(member);
  Lock lock(m_job->lock());
  m_job->definition().*field = FromBus(value);
}

std::string CJob::get_Name() {
  Allow("get_Name");
  return ToBus(name());
}

void CJob::put_Name(const std::string& newVal) { PutString(&JobDefinition::name, newVal, "put_Name"); }

std::string CJob::get_Destination() { return GetString(&JobDefinition::destination, "get_Destination"); }

// Stores the normalized form of the path, not the caller's spelling. All checks and the volume
// lookup are finished before the lock is taken, so a refused call leaves the definition as it was.
void CJob::put_Destination(const std::string& newVal) {
  const Caller& caller = Allow("put_Destination");
  CString normal;
  if (!NormalizePath(FromBus(newVal), normal)) Fail(E_INVALIDARG);
  if (std::optional<platform::UserAccount> user = CheckedUser(caller); user && !UserMayWrite(*user, normal))
    m_service.Deny(caller, "put_Destination", m_path);
  // The volume's identity lets the job find its destination under another
  // drive letter later.
  CString root;
  GUID volume{};
  bool known = false;
  if (GetPathRoot(normal, root)) {
    // Drops the closing backslash for the lookup: "C:\" has length 3 and becomes "C:". A root of
    // one or two characters is left alone.
    if (root.GetLength() > 2 && root[root.GetLength() - 1] == u'\\') root = root.Left(root.GetLength() - 1);
    known = Disk_Monitor::instance().uuid_of(root.GetString(), volume) == 0;
  }
  Lock lock(m_job->lock());
  m_job->definition().destination = normal;
  if (known) m_job->definition().destination_volume_id = volume;
}

uint32_t CJob::get_Revision() {
  Allow("get_Revision");
  Lock lock(m_job->lock());
  return m_job->definition().revision;
}

void CJob::put_Revision(const uint32_t& newVal) {
  Allow("put_Revision");
  Lock lock(m_job->lock());
  m_job->definition().revision = newVal;
}

int16_t CJob::get_Compression() {
  Allow("get_Compression");
  Lock lock(m_job->lock());
  // A VARIANT_BOOL holds true as -1 and false as 0, so the C++ flag is converted and not just
  // cast.
  return ToVariantBool(m_job->definition().compression);
}

void CJob::put_Compression(const int16_t& newVal) {
  Allow("put_Compression");
  Lock lock(m_job->lock());
  m_job->definition().compression = IsTrue(newVal);
}

// Sets the active flag, saves it, and applies it if the job is listed. Only switching on checks
// the caller's file rights; switching off is open to whoever may see the job.
void CJob::Activate(const int16_t& fActive) {
  const Caller& caller = Allow("Activate");
  const bool active = IsTrue(fActive);
  if (active) {
    if (std::optional<platform::UserAccount> user = CheckedUser(caller); user && !UsableBy(*user))
      m_service.Deny(caller, "Activate", m_path);
  }
  HRESULT saved = S_OK;
  {
    Lock lock(m_job->lock());
    JobDefinition& def = m_job->definition();
    const bool old = def.active;
    def.active = active;
    // Compared as the flag is written: any value other than 0 and -1 counts
    // as a change.
    if (fActive != ToVariantBool(old) && def.id > 0 && FAILED(SaveJobDefinition(def))) saved = HResultOfLastError();
  }
  // A job that is not listed only has its flag changed; it is not started or stopped here.
  if (!m_listed) {
    Check(saved);
    return;
  }
  Check(ApplyActive());
  // The change is made, but a state that is not kept must not read as kept.
  Check(saved);
}

// A job without a filter reads as false with an empty pattern. SetFilterPattern refuses an empty
// pattern, so the empty text marks "no filter" for filters set there.
std::tuple<int16_t, std::string> CJob::GetFilterPattern() {
  Allow("GetFilterPattern");
  Lock lock(m_job->lock());
  const auto& filter = m_job->definition().filter;
  if (!filter) return {VARIANT_FALSE, std::string()};
  return {ToVariantBool(filter->include), ToBus(filter->pattern)};
}

void CJob::SetFilterPattern(const int16_t& fInclude, const std::string& newVal) {
  Allow("SetFilterPattern");
  if (newVal.empty()) Fail(E_INVALIDARG);
  Lock lock(m_job->lock());
  m_job->definition().set_filter(IsTrue(fInclude), FromBus(newVal));
}

// Returns start, finish and error of the last recorded run, with both times turned from 64-bit
// file times into variant dates. A job with no history fails with kErrorNoMoreItems.
std::tuple<double, double, uint32_t> CJob::GetLastBackupStatus() {
  Allow("GetLastBackupStatus");
  std::optional<HistoryEntry> last = read_last_history(static_cast<DWORD>(id()));
  if (!last) Fail(kErrorNoMoreItems);
  return {filetime_to_variant_time(platform::U64ToFileTime(last->start)),
          filetime_to_variant_time(platform::U64ToFileTime(last->finish)), last->error};
}

std::string CJob::get_LogPath() {
  Allow("get_LogPath");
  CString path = LogPath(static_cast<DWORD>(id()));
  if (path.IsEmpty()) Fail(HResultOfLastError());
  return ToBus(path);
}

int16_t CJob::get_RetainFullPath() {
  Allow("get_RetainFullPath");
  Lock lock(m_job->lock());
  return ToVariantBool(m_job->definition().retain_full_path);
}

// Goes through the job's own setter, unlike the other flags, which are written straight into the
// definition.
void CJob::put_RetainFullPath(const int16_t& newVal) {
  Allow("put_RetainFullPath");
  m_job->set_retain_full_path(IsTrue(newVal));
}

int16_t CJob::get_SynchDeletion() {
  Allow("get_SynchDeletion");
  Lock lock(m_job->lock());
  return ToVariantBool(m_job->definition().synch_deletion);
}

void CJob::put_SynchDeletion(const int16_t& newVal) {
  Allow("put_SynchDeletion");
  Lock lock(m_job->lock());
  m_job->definition().synch_deletion = IsTrue(newVal);
}

// Reports JS_DEACTIVE while the status is not open, as there is no state to read then.
int32_t CJob::get_State() {
  Allow("get_State");
  Lock lock(m_job->lock());
  return m_job->status().is_open() ? static_cast<int32_t>(m_job->status().state()) : JS_DEACTIVE;
}

std::string CJob::get_CatalogPath() {
  Allow("get_CatalogPath");
  CString path = CatalogPath(static_cast<DWORD>(id()));
  if (path.IsEmpty()) Fail(HResultOfLastError());
  return ToBus(path);
}

// The catalog for a caller who may read the job: the folder it lies in is
// root's alone, so the caller gets an open descriptor, read-only, of the
// file itself (never of a link put in its place).
sdbus::UnixFd CJob::OpenCatalog() {
  Allow("OpenCatalog");
  CString path = CatalogPath(static_cast<DWORD>(id()));
  if (path.IsEmpty()) Fail(HResultOfLastError());
  std::optional<std::string> linux = platform::ToLinuxPath(path.str());
  if (!linux) Fail(HResultOfLastError());
  // O_CLOEXEC keeps the descriptor from passing to programs the service starts.
  const int fd = ::open(linux->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Fail(HRESULT_FROM_WIN32(platform::Win32FromErrno(errno)));
  // adopt_fd hands ownership to the UnixFd, which closes the descriptor; closing it here as well
  // would be a double close.
  return sdbus::UnixFd(fd, sdbus::adopt_fd);
}

std::string CJob::get_Description() { return GetString(&JobDefinition::description, "get_Description"); }

void CJob::put_Description(const std::string& newVal) {
  PutString(&JobDefinition::description, newVal, "put_Description");
}

std::string CJob::get_PreJobScript() { return GetString(&JobDefinition::pre_job_script, "get_PreJobScript"); }

void CJob::put_PreJobScript(const std::string& newVal) {
  PutString(&JobDefinition::pre_job_script, newVal, "put_PreJobScript");
}

std::string CJob::get_PostJobScript() { return GetString(&JobDefinition::post_job_script, "get_PostJobScript"); }

void CJob::put_PostJobScript(const std::string& newVal) {
  PutString(&JobDefinition::post_job_script, newVal, "put_PostJobScript");
}

int32_t CJob::get_Category() {
  Allow("get_Category");
  Lock lock(m_job->lock());
  return m_job->definition().schedule.category;
}

void CJob::put_Category(const int32_t& newVal) {
  Allow("put_Category");
  Lock lock(m_job->lock());
  m_job->definition().set_category(static_cast<ScheduleCategory>(newVal));
}

uint8_t CJob::get_Weekday() {
  Allow("get_Weekday");
  Lock lock(m_job->lock());
  return m_job->definition().schedule.weekday;
}

void CJob::put_Weekday(const uint8_t& newVal) {
  Allow("put_Weekday");
  Lock lock(m_job->lock());
  m_job->definition().schedule.weekday = newVal;
}

double CJob::get_StartAt() {
  Allow("get_StartAt");
  Lock lock(m_job->lock());
  SYSTEMTIME st = m_job->definition().schedule.start_time;
  // StartAt works in whole seconds, so stored milliseconds are cut from the copy before the
  // conversion.
  st.wMilliseconds = 0;
  DATE d = 0.0;
  // A stored time that is no date (a day without year and month) reads as
  // 0.0 rather than as whatever the caller's variable held.
  if (!SystemTimeToVariantTime(st, d)) d = 0.0;
  return d;
}

// A number that is no valid date is ignored: the call succeeds and the stored time stays.
// Otherwise date and time are copied down to the second.
void CJob::put_StartAt(const double& newVal) {
  Allow("put_StartAt");
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(newVal, st)) return;
  Lock lock(m_job->lock());
  SYSTEMTIME& t = m_job->definition().schedule.start_time;
  t.wYear = st.wYear;
  t.wMonth = st.wMonth;
  t.wDay = st.wDay;
  t.wHour = st.wHour;
  t.wMinute = st.wMinute;
  t.wSecond = st.wSecond;
}

uint16_t CJob::get_Day() {
  Allow("get_Day");
  Lock lock(m_job->lock());
  return m_job->definition().schedule.start_time.wDay;
}

// Stores a day of the month, 1 to 31, in the date part of the start time.
void CJob::put_Day(const uint16_t& newVal) {
  Allow("put_Day");
  if (newVal == 0 || newVal >= 32) Fail(E_INVALIDARG);
  Lock lock(m_job->lock());
  SYSTEMTIME& t = m_job->definition().schedule.start_time;
  t.wDay = newVal;
  // Year and month are cleared to leave a bare day, while the time of day stays. StartAt reads as
  // 0.0 after this, until a full date is stored again.
  t.wYear = 0;
  t.wMonth = 0;
}

// Packs the interval into one number, hours in the upper 16 bits and minutes in the lower: 2 hours
// 30 minutes gives 2 * 65536 + 30 = 131102.
uint32_t CJob::get_EveryTime() {
  Allow("get_EveryTime");
  Lock lock(m_job->lock());
  const JobSchedule& s = m_job->definition().schedule;
  return static_cast<uint32_t>(s.every_hours) << 16 | s.every_minutes;
}

void CJob::put_EveryTime(const uint32_t& newVal) {
  Allow("put_EveryTime");
  const uint32_t hours = newVal >> 16, minutes = newVal & 0xFFFFu;
  // Accepts 1 to 23 hours with 0 to 59 minutes, or 0 hours with 1 to 59 minutes. An interval of
  // zero and one of 24 hours are both refused.
  if (minutes >= 60 || !((hours >= 1 && hours <= 23) || (hours == 0 && minutes != 0))) Fail(E_INVALIDARG);
  Lock lock(m_job->lock());
  m_job->definition().schedule.every_hours = static_cast<WORD>(hours);
  m_job->definition().schedule.every_minutes = static_cast<WORD>(minutes);
}

// Makes a new view for each directory, in list order, on behalf of the calling connection.
std::vector<sdbus::ObjectPath> CJob::Items() {
  const Caller& caller = Allow("Items");
  std::vector<sdbus::ObjectPath> out;
  std::vector<std::shared_ptr<int>> tokens;
  {
    Lock lock(m_job->lock());
    // The tokens are copied so that NewView runs without the job's lock. An entry removed in the
    // meantime leaves a view whose token finds nothing.
    tokens = m_tokens;
  }
  for (const auto& token : tokens) out.emplace_back(m_service.NewView(caller.sender, shared_from_this(), token)->path());
  return out;
}

sdbus::ObjectPath CJob::Item(const int32_t& Index) {
  const Caller& caller = Allow("Item");
  std::shared_ptr<int> token;
  {
    Lock lock(m_job->lock());
    // Indexes on the bus start at 1. The test for less than 1 comes first, as a negative number
    // cast to size_t would turn huge.
    if (Index < 1 || static_cast<size_t>(Index) > m_tokens.size()) Fail(E_INVALIDARG);
    token = m_tokens[Index - 1];
  }
  return sdbus::ObjectPath(m_service.NewView(caller.sender, shared_from_this(), token)->path());
}

int32_t CJob::Count() {
  Allow("Count");
  Lock lock(m_job->lock());
  return static_cast<int32_t>(m_job->definition().directories.size());
}

void CJob::Clear() {
  Allow("Clear");
  Lock lock(m_job->lock());
  m_job->definition().directories.clear();
  // Dropping the tokens too makes views of the old entries resolve to nothing.
  m_tokens.clear();
}

void CJob::Remove(const int32_t& Index) {
  Allow("Remove");
  Lock lock(m_job->lock());
  auto& dirs = m_job->definition().directories;
  if (Index < 1 || static_cast<size_t>(Index) > dirs.size()) Fail(E_INVALIDARG);
  dirs.erase(dirs.begin() + (Index - 1));
  // The same position must go from both lists, or later tokens would point at their neighbours'
  // entries.
  m_tokens.erase(m_tokens.begin() + (Index - 1));
}

// Copies a directory source into the job. The source must have been created by the same
// connection, and where CheckedUser names a user, that user must be able to read the path.
void CJob::Add(const sdbus::ObjectPath& val) {
  const Caller& caller = Allow("Add");
  // Only a directory source of this service, found by its path, is read.
  std::shared_ptr<CDirectorySource> source = m_service.FindSource(val);
  if (!source) Fail(E_INVALIDARG);
  if (source->creator() != caller.sender) m_service.Deny(caller, "Add", val);
  // A snapshot is taken once, so the path that is checked is the path that is stored.
  DirectoryEntry entry = source->Snapshot();
  if (std::optional<platform::UserAccount> user = CheckedUser(caller); user && !UserMayRead(*user, entry.path))
    m_service.Deny(caller, "Add", m_path);
  Lock lock(m_job->lock());
  m_job->definition().directories.push_back(std::move(entry));
  m_tokens.push_back(std::make_shared<int>(0));
}

// Subscribes the caller and returns a cookie, which is the slot's index plus 1. Property-notify
// subscriptions take a slot and a cookie but are skipped by Sinks.
uint32_t CJob::Advise(const std::string& eventInterface) {
  const Caller& caller = Allow("Advise");
  bool events;
  if (eventInterface == kEventsInterface || eventInterface == "_IJobEvents")
    events = true;
  else if (eventInterface == "IPropertyNotifySink")
    events = false;
  else
    Fail(kNoConnection);
  // Free slots are used first: with cookies 1, 2 and 3 given out and 2 returned, the next
  // subscriber gets 2. The limit is only tested when no slot is free.
  for (size_t i = 0; i < m_sinks.size(); ++i) {
    if (m_sinks[i].connection.empty()) {
      m_sinks[i] = Sink{caller.sender, events};
      return static_cast<uint32_t>(i + 1);
    }
  }
  if (m_sinks.size() >= kMaxSinks) Fail(kAdviseLimit);
  m_sinks.push_back(Sink{caller.sender, events});
  return static_cast<uint32_t>(m_sinks.size());
}

void CJob::Unadvise(const uint32_t& cookie) {
  const Caller& caller = Allow("Unadvise");
  // Testing for 0 first keeps cookie - 1 from wrapping. A cookie of another connection is answered
  // like an unknown one.
  if (cookie < 1 || cookie > m_sinks.size() || m_sinks[cookie - 1].connection != caller.sender) Fail(kNoConnection);
  m_sinks[cookie - 1] = Sink{};
}

}  // namespace twinsvc
