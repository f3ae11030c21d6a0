/*
 * Serves the job service on the bus: clients create jobs and directory sources, edit them, and
 * have the controller list, run and remove jobs. BusService owns the exported objects by path and,
 * separately, the list of jobs in service. A call on a job first checks its caller and then works
 * on the definition under that job's lock. AddJob and RemoveJob tie a listed job to its files, the
 * disk monitor and its activation. Passes queue events with PostEvent, and DeliverEvents sends
 * them to the sinks. Export has to run before calls can be served.
 */
#include "twinsvc/BusObjects.h"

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

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The error message carries the code itself, for example 0x80070057 for E_INVALIDARG, so a client
// can turn the text back into a result.
[[noreturn]] void Fail(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  throw sdbus::Error(kErrorName, text);
}

void Check(HRESULT hr) {
  if (FAILED(hr)) Fail(hr);
}

CString FromBus(const std::string& s) { return CString(platform::FromUtf8(s)); }
std::string ToBus(const CString& s) { return platform::ToUtf8(s.str()); }

// The text a log line shows for a result.
CString ResultText(HRESULT hr) {
  std::u16string text;
  // A Win32 result keeps the system error in its low 16 bits: 0x80070005 looks up the text of
  // error 5. The line ends of that text are then cut, as the log adds its own.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) text = platform::Win32ErrorText(HRESULT_CODE(hr));
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  CString out(text);
  if (out.IsEmpty()) {
    const DWORD code = static_cast<DWORD>(hr);
    // 0x80040201 prints as "IDispatch error #1". This branch is reached when no system text was
    // found.
    if (code >= 0x80040200u && code <= 0x8004FFFFu && (code & 0xFFFFu) != 0x0200u)
      out.Format(u"IDispatch error #%d", static_cast<int>(code & 0xFFFFu) - 0x200);
    else
      out.Format(u"Unknown error 0x%0lX", static_cast<unsigned long>(code));
  }
  return out;
}

bool IsUnc(const CString& p) { return p.GetLength() >= 2 && p[0] == u'\\' && p[1] == u'\\'; }

// Removes a job's file, or a folder standing in its place; failures are
// not acted on.
void DeleteJobPath(const CString& path) {
  // Stops an empty path here, so that neither delete call is made with it.
  if (path.IsEmpty()) return;
  if (remove_file(path) != ERROR_SUCCESS) delete_tree(path);
}

// A case-insensitive name table of one interface.
struct NameEntry {
  const char* name;
  int32_t dispid;
};

bool SameName(const std::string& a, const char* b) {
  return platform::EqualsNoCase(platform::FromUtf8(a), platform::FromUtf8(b));
}

// Members come before parameters, so a name in both tables resolves to the member. With accessors
// on, "get_Name" and "PUT_name" both give the id of Name; the length test keeps a bare "get_" from
// matching.
std::vector<int32_t> LookUpNames(const std::vector<std::string>& names, std::initializer_list<NameEntry> members,
                                 std::initializer_list<NameEntry> params, bool accessors) {
  std::vector<int32_t> out;
  for (const std::string& n : names) {
    std::optional<int32_t> found;
    for (const NameEntry& m : members) {
      if (SameName(n, m.name)) found = m.dispid;
      if (!found && accessors && n.size() > 4 &&
          (SameName(n.substr(0, 4), "get_") || SameName(n.substr(0, 4), "put_")) && SameName(n.substr(4), m.name))
        found = m.dispid;
      if (found) break;
    }
    if (!found) {
      for (const NameEntry& p : params)
        if (SameName(n, p.name)) {
          found = p.dispid;
          break;
        }
    }
    if (!found) Fail(kUnknownName);
    out.push_back(*found);
  }
  return out;
}

constexpr uint16_t kDispatchMethod = 1, kDispatchGet = 2, kDispatchPut = 4;

// The conversions of an argument to a member's type.
std::optional<int64_t> NumberOf(const sdbus::Variant& v) {
  const std::string t = v.peekValueType();
  if (t == "i") return v.get<int32_t>();
  if (t == "u") return v.get<uint32_t>();
  if (t == "n") return v.get<int16_t>();
  if (t == "q") return v.get<uint16_t>();
  if (t == "y") return v.get<uint8_t>();
  if (t == "x") return v.get<int64_t>();
  // Uses -1 for true, as VARIANT_TRUE does. StringArg therefore turns a true boolean into the text
  // "-1".
  if (t == "b") return v.get<bool>() ? -1 : 0;
  if (t == "s") {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use; requiring the end of the text there
    // refuses "7 days" instead of reading it as 7.
    if (!s.empty() && end && *end == 0) return n;
  }
  return std::nullopt;
}

// Text passes unchanged and a number is written in decimal, so 42 arrives as "42". The position is
// trusted to exist, which is why the Invoke methods call ArgCount first.
std::string StringArg(const std::vector<sdbus::Variant>& args, size_t i) {
  const sdbus::Variant& v = args[i];
  if (v.peekValueType() == "s") return v.get<std::string>();
  if (auto n = NumberOf(v)) return std::to_string(*n);
  Fail(kTypeMismatch);
}

int64_t NumberArg(const std::vector<sdbus::Variant>& args, size_t i) {
  if (auto n = NumberOf(args[i])) return *n;
  Fail(kTypeMismatch);
}

// A VARIANT_BOOL converted the way a variant is: any non-zero value is true.
int16_t BoolArg(const std::vector<sdbus::Variant>& args, size_t i) {
  return NumberArg(args, i) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
}

void ArgCount(const std::vector<sdbus::Variant>& args, size_t n) {
  if (args.size() != n) Fail(kBadParamCount);
}

}  // namespace

// ---------------------------------------------------------------------------
// Directory sources

CDirectorySource::CDirectorySource(BusService& service, sdbus::IConnection& connection, std::string path,
                                   std::string creator)
    : BusObjectBase(service, path), AdaptorInterfaces(connection, path), m_creator(std::move(creator)) {
  // Registration comes last, once the members are set, because the object can receive calls from
  // then on.
  registerAdaptor();
}

// Makes a view on an entry inside a job. Both pointers are weak, so the view does not keep the job
// alive, and the token rather than an index names the entry, so the view still finds it after
// entries before it are removed.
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

// sdbus-c++ needs the adaptor taken off the bus here, while the object is still whole, so that no
// call reaches a partly destroyed one.
CDirectorySource::~CDirectorySource() { unregisterAdaptor(); }

// Runs the change on the source's own entry, or for a view on the job's entry under the job's
// lock. The reference points into the job's vector and is good only inside the callback, so
// results are copied out. A Fail thrown in the callback releases the lock as it unwinds.
template <typename F>
auto CDirectorySource::WithEntry(F&& change) {
  if (!m_view) return change(m_own);
  std::shared_ptr<CJob> job = m_job.lock();
  std::shared_ptr<int> token = m_token.lock();
  // The job's entry was removed or the job has gone: the view answers so.
  if (!job || !token) Fail(kObjectDisconnected);
  Lock lock(job->runtime().lock());
  DirectoryEntry* entry = job->EntryOf(token);
  // The entry may have been taken off between locking the weak token and getting the job's lock,
  // so a live token alone does not prove that the entry is still there.
  if (!entry) Fail(kObjectDisconnected);
  return change(*entry);
}

const Caller& CDirectorySource::Allow(const char* member) {
  const Caller& caller = m_service.CallerOf(getObject());
  // Released: it only waits to be taken off the bus.
  if (Unused()) Fail(kObjectDisconnected);
  // Access goes by connection and not by user: another connection is refused even if it belongs to
  // the same user or to an administrator.
  if (caller.sender != m_creator) m_service.Deny(caller, member, m_path);
  return caller;
}

// Returns a copy, so the caller can go on without the job's lock. It does not check who asks;
// CJob::Add compares the creator before it calls this.
DirectoryEntry CDirectorySource::Snapshot() {
  return WithEntry([](DirectoryEntry& e) { return e; });
}

void CDirectorySource::Release() {
  const Caller& caller = Allow("Release");
  // Erasing by name drops the connection's whole hold in one step. The object itself stays in the
  // service's map until Collect removes it.
  if (!m_holders.erase(caller.sender)) Fail(kUnexpected);
}

std::vector<int32_t> CDirectorySource::GetIDsOfNames(const std::vector<std::string>& names) {
  Allow("GetIDsOfNames");
  return LookUpNames(names, {{"Path", 1}}, {}, false);
}

sdbus::Variant CDirectorySource::Invoke(const int32_t& dispid, const uint16_t& flags,
                                        const std::vector<sdbus::Variant>& args) {
  Allow("Invoke");
  if (dispid != 1) Fail(kMemberNotFound);
  // The put flag decides between writing and reading, and anything else counts as a read. The
  // accessor called here checks the caller again under its own name.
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
  // The path is normalised before the rights check, so what is checked is the same text that gets
  // stored.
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
  return WithEntry([](DirectoryEntry& e) {
    std::vector<std::string> out;
    for (const CString& f : e.files) out.push_back(ToBus(f));
    return out;
  });
}

std::string CDirectorySource::Item(const int32_t& Index) {
  Allow("Item");
  return WithEntry([&](DirectoryEntry& e) {
    // Indexes start at 1. Testing the lower bound first matters, because a negative Index cast to
    // size_t would become a huge number.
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
    e.files.clear();
    return 0;
  });
}

void CDirectorySource::Remove(const int32_t& Index) {
  Allow("Remove");
  WithEntry([&](DirectoryEntry& e) {
    if (Index < 1 || static_cast<size_t>(Index) > e.files.size()) Fail(E_INVALIDARG);
    // Later names move down by one: after removing 2 of three, the former third answers to 2. A
    // client that removes several should go from the end.
    e.files.erase(e.files.begin() + (Index - 1));
    return 0;
  });
}

void CDirectorySource::Add(const std::string& val) {
  Allow("Add");
  WithEntry([&](DirectoryEntry& e) {
    e.files.push_back(FromBus(val));
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Jobs

CJob::CJob(BusService& service, sdbus::IConnection& connection, std::string path, std::string creator,
           JobDefinition definition)
    : BusObjectBase(service, path),
      AdaptorInterfaces(connection, path),
      m_job(std::make_unique<Job>(std::move(definition))),
      m_creator(std::move(creator)) {
  // The definition may arrive with directories already in it, as for loaded jobs, so their tokens
  // are made before a client can ask for views.
  RebuildTokens();
  BusService* svc = &m_service;
  // The callbacks capture the path and not the job. A queued event thus cannot keep the job alive,
  // and DeliverEvents looks the path up again and drops the event if the job has gone.
  const std::string self = m_path;
  {
    Lock lock(m_job->lock());
    // The numbers index the signal names in EmitTo: 0 is OnBeginBackup and 2 is OnEndBackup.
    m_job->on_pass_begin = [svc, self] { svc->PostEvent(self, 0); };
    m_job->on_pass_end = [svc, self] { svc->PostEvent(self, 2); };
  }
  registerAdaptor();
}

// The order closes off the ways in before the runtime is destroyed: first bus calls, then pass
// callbacks, then disk notices. Resetting m_job earlier would leave the lock and the listener
// pointer without an object.
CJob::~CJob() {
  unregisterAdaptor();
  {
    Lock lock(m_job->lock());
    m_job->on_pass_begin = nullptr;
    m_job->on_pass_end = nullptr;
  }
  Disk_Monitor::instance().remove_listener(m_job.get());
  m_job.reset();
}

// Token i stands for directories[i], so both vectors have to change together under the lock, as in
// Add, Remove and Clear. The pointer's identity counts, not the 0 it holds. Making new tokens
// disconnects existing views, whose weak pointers expire.
void CJob::RebuildTokens() {
  Lock lock(m_job->lock());
  m_tokens.clear();
  for (size_t i = 0; i < m_job->definition().directories.size(); ++i) m_tokens.push_back(std::make_shared<int>(0));
}

INT CJob::id() {
  Lock lock(m_job->lock());
  return m_job->definition().id;
}

CString CJob::name() {
  Lock lock(m_job->lock());
  return m_job->definition().name;
}

bool CJob::Visible(const Caller& caller) const {
  // Until the job is added, it belongs to the connection that created it. After that the user
  // counts, whatever the connection, and a job without an owner is seen by administrators only.
  // RemoveJob does not undo this.
  if (!m_added) return caller.sender == m_creator;
  return caller.admin || (m_owner && *m_owner == caller.uid);
}

void CJob::set_owner(std::optional<uid_t> owner) {
  m_owner = owner;
  Lock lock(m_job->lock());
  m_job->script_user.reset();
  if (owner && *owner != 0) m_job->script_user = platform::LookUpUser(*owner);
}

// Returns a copy, so DeliverEvents may drop a sink while it walks the result. Empty slots and
// property-notification sinks are left out.
std::vector<std::string> CJob::Sinks() const {
  std::vector<std::string> out;
  for (const Sink& s : m_sinks)
    if (!s.connection.empty() && s.events) out.push_back(s.connection);
  return out;
}

void CJob::DropSink(const std::string& connection) {
  // Slots are emptied rather than erased, because a cookie is a position in this vector and
  // erasing would shift those of the other sinks.
  for (Sink& s : m_sinks)
    if (s.connection == connection) s = Sink{};
}

// The kind indexes kNames and has to be 0 to 3, which DeliverEvents checks beforehand. The signal
// goes to one connection instead of being broadcast. Kinds 0 and 2 carry no arguments, kind 1 a
// file and six words, kind 3 a file and one word.
void CJob::EmitTo(const std::string& connection, const JobEvent& event) {
  static const char* const kNames[] = {"OnBeginBackup", "OnBackupComplete", "OnEndBackup", "OnBackupError"};
  sdbus::Signal signal = getObject().createSignal(kEventsInterface, kNames[event.kind]);
  signal.setDestination(connection);
  auto word = [&](int i) { return static_cast<int32_t>(event.words[i]); };
  if (event.kind == 1) signal << event.file << word(0) << word(1) << word(2) << word(3) << word(4) << word(5);
  if (event.kind == 3) signal << event.file << word(0);
  getObject().emitSignal(signal);
}

// Compares pointers, so it finds the entry wherever it has moved. The caller must hold the job's
// lock for as long as it uses the answer, since a change of the vector can invalidate it.
DirectoryEntry* CJob::EntryOf(const std::shared_ptr<int>& token) {
  for (size_t i = 0; i < m_tokens.size(); ++i)
    if (m_tokens[i] == token && i < m_job->definition().directories.size()) return &m_job->definition().directories[i];
  return nullptr;
}

// Brings the running state in line with the definition's flag and does nothing if they agree
// already, so it can be called repeatedly. A status that is not open counts as inactive.
HRESULT CJob::ApplyActive() {
  Lock lock(m_job->lock());
  CContinuousJobStatus& status = m_job->status();
  if (m_job->definition().active) {
    if (status.is_open() && status.state() == JS_ACTIVE) return S_OK;
    if (m_job->activate() != 0) return HResultOfLastError();
  } else {
    if (!status.is_open() || status.state() == JS_DEACTIVE) return S_OK;
    if (m_job->deactivate() != 0) return HResultOfLastError();
  }
  return S_OK;
}

bool CJob::UsableBy(const platform::UserAccount& user) {
  JobDefinition def;
  {
    Lock lock(m_job->lock());
    // Copies the definition so that the file rights of each folder are checked without holding up
    // whoever else needs the job's lock.
    def = m_job->definition();
  }
  for (const DirectoryEntry& d : def.directories)
    if (!UserMayRead(user, d.path)) return false;
  // With no directories the loop passes and the destination alone decides; an empty destination
  // makes the job unusable.
  return !def.destination.IsEmpty() && UserMayWrite(user, def.destination);
}

const Caller& CJob::Allow(const char* member) {
  const Caller& caller = m_service.CallerOf(getObject());
  // Refuses a released object before looking at rights, so a late call gets the answer for a gone
  // object and not a denial.
  if (Unused()) Fail(kObjectDisconnected);
  if (!Visible(caller)) m_service.Deny(caller, member, m_path);
  return caller;
}

std::optional<platform::UserAccount> CJob::CheckedUser(const Caller& caller) {
  // No value means that no check is needed: the caller is an administrator, or the job is not
  // added yet and CJobController::Add will examine it as a whole.
  if (caller.admin || !m_added) return std::nullopt;
  std::optional<platform::UserAccount> user = platform::LookUpUser(caller.uid);
  // An unknown user must not come back as no value, since callers would take that as leave to go
  // on. Deny throws instead.
  if (!user) m_service.Deny(caller, "lookup", m_path);
  return user;
}

void CJob::Release() {
  const Caller& caller = Allow("Release");
  if (!m_holders.erase(caller.sender)) Fail(kUnexpected);
}

std::vector<int32_t> CJob::GetIDsOfNames(const std::vector<std::string>& names) {
  Allow("GetIDsOfNames");
  // Parameter ids count within their own method, which is why several names share 0; startTime,
  // finishTime and uErr are 0, 1 and 2 of GetLastBackupStatus. The member ids have to agree with
  // the cases in Invoke.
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

sdbus::Variant CJob::Invoke(const int32_t& dispid, const uint16_t& flags, const std::vector<sdbus::Variant>& args) {
  Allow("Invoke");
  const bool put = flags & kDispatchPut;
  const sdbus::Variant done(int32_t{0});
  switch (dispid) {
    case 1:
      if (put) Fail(kMemberNotFound);
      ArgCount(args, 0);
      return sdbus::Variant(get_Id());
    case 2:
      // The comma operator runs its parts from left to right, so the count is checked before
      // args[0] is touched. The same form is used throughout the switch, and the accessor called
      // does its own caller check.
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
      // Activate is a method and not a property, so a call flagged as a plain get or put is
      // refused.
      if (!(flags & kDispatchMethod)) Fail(kMemberNotFound);
      return ArgCount(args, 1), Activate(BoolArg(args, 0)), done;
    // A call SetFilterPattern(true, "*.tmp") arrives with "*.tmp" in args[0] and the boolean in
    // args[1].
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

// A pointer to the definition's field lets the string properties share one path for check, lock
// and conversion. The member name serves the refusal message.
std::string CJob::GetString(CString JobDefinition::*field, const char* member) {
  Allow(member);
  Lock lock(m_job->lock());
  return ToBus(m_job->definition().*field);
}

// Changes the definition in memory only. The file follows when the whole definition is next saved,
// for example when Activate changes the flag.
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

void CJob::put_Destination(const std::string& newVal) {
  const Caller& caller = Allow("put_Destination");
  CString normal;
  if (!NormalizePath(FromBus(newVal), normal)) Fail(E_INVALIDARG);
  // Checks the normalised path, the one that is stored. For a job not added yet CheckedUser gives
  // nothing, and the check waits for CJobController::Add.
  if (std::optional<platform::UserAccount> user = CheckedUser(caller); user && !UserMayWrite(*user, normal))
    m_service.Deny(caller, "put_Destination", m_path);
  // The volume's identity lets the job find its destination under another
  // drive letter later.
  CString root;
  GUID volume{};
  bool known = false;
  if (GetPathRoot(normal, root)) {
    // Cuts the final backslash for the disk monitor, so "D:\" with its three characters becomes
    // "D:".
    if (root.GetLength() > 2 && root[root.GetLength() - 1] == u'\\') root = root.Left(root.GetLength() - 1);
    // Asked before the job's lock is taken, so a lookup in the monitor does not hold up the job.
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
  return ToVariantBool(m_job->definition().compression);
}

void CJob::put_Compression(const int16_t& newVal) {
  Allow("put_Compression");
  Lock lock(m_job->lock());
  m_job->definition().compression = IsTrue(newVal);
}

void CJob::Activate(const int16_t& fActive) {
  const Caller& caller = Allow("Activate");
  const bool active = IsTrue(fActive);
  // Only switching on needs rights to the folders. A user who has lost them can still pause the
  // job.
  if (active) {
    if (std::optional<platform::UserAccount> user = CheckedUser(caller); user && !UsableBy(*user))
      m_service.Deny(caller, "Activate", m_path);
  }
  // A failed save is remembered rather than thrown at once, so that a listed job still takes on
  // the requested state first.
  HRESULT saved = S_OK;
  {
    Lock lock(m_job->lock());
    JobDefinition& def = m_job->definition();
    // With the job active and fActive 1, the comparison is 1 against -1, so the definition is
    // saved although the flag stays true. A job with id 0 has no file yet and is not written.
    const bool old = def.active;
    def.active = active;
    // Compared as the flag is written: any value other than 0 and -1 counts
    // as a change.
    if (fActive != ToVariantBool(old) && def.id > 0 && FAILED(SaveJobDefinition(def))) saved = HResultOfLastError();
  }
  // A job outside the list keeps just the flag; AddJob applies it later through ApplyActive.
  if (!m_listed) {
    Check(saved);
    return;
  }
  Check(ApplyActive());
  // The change is made, but a state that is not kept must not read as kept.
  Check(saved);
}

std::tuple<int16_t, std::string> CJob::GetFilterPattern() {
  Allow("GetFilterPattern");
  Lock lock(m_job->lock());
  const auto& filter = m_job->definition().filter;
  // A job without a filter reads as false with an empty pattern. SetFilterPattern refuses an empty
  // pattern, so a client cannot use it to write this answer back.
  if (!filter) return {VARIANT_FALSE, std::string()};
  return {ToVariantBool(filter->include), ToBus(filter->pattern)};
}

void CJob::SetFilterPattern(const int16_t& fInclude, const std::string& newVal) {
  Allow("SetFilterPattern");
  if (newVal.empty()) Fail(E_INVALIDARG);
  Lock lock(m_job->lock());
  m_job->definition().set_filter(IsTrue(fInclude), FromBus(newVal));
}

std::tuple<double, double, uint32_t> CJob::GetLastBackupStatus() {
  Allow("GetLastBackupStatus");
  // Comes from the stored history of the job's id and not from the running job. With no entry yet
  // the call fails instead of returning zero times.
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

int32_t CJob::get_State() {
  Allow("get_State");
  Lock lock(m_job->lock());
  // Uses the same rule as ApplyActive: a status that is not open reads as inactive.
  return m_job->status().is_open() ? static_cast<int32_t>(m_job->status().state()) : JS_DEACTIVE;
}

std::string CJob::get_CatalogPath() {
  Allow("get_CatalogPath");
  CString path = CatalogPath(static_cast<DWORD>(id()));
  if (path.IsEmpty()) Fail(HResultOfLastError());
  return ToBus(path);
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
  // Cleared on a copy, so that the date converts to whole seconds while the stored time stays as
  // it is.
  st.wMilliseconds = 0;
  DATE d = 0.0;
  // A stored time that is no date (a day without year and month) reads as
  // 0.0 rather than as whatever the caller's variable held.
  if (!SystemTimeToVariantTime(st, d)) d = 0.0;
  return d;
}

void CJob::put_StartAt(const double& newVal) {
  Allow("put_StartAt");
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(newVal, st)) return;
  Lock lock(m_job->lock());
  // Copies the fields one by one, leaving the stored day of the week and milliseconds alone.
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

void CJob::put_Day(const uint16_t& newVal) {
  Allow("put_Day");
  if (newVal == 0 || newVal >= 32) Fail(E_INVALIDARG);
  Lock lock(m_job->lock());
  // The day shares its field with StartAt. Setting day 3 on a start time of 08:30 keeps the 08:30
  // but clears year and month, after which get_StartAt no longer has a full date to convert.
  SYSTEMTIME& t = m_job->definition().schedule.start_time;
  t.wDay = newVal;
  t.wYear = 0;
  t.wMonth = 0;
}

uint32_t CJob::get_EveryTime() {
  Allow("get_EveryTime");
  Lock lock(m_job->lock());
  const JobSchedule& s = m_job->definition().schedule;
  // Packs hours into the high 16 bits and minutes into the low ones: 1 hour 30 minutes is
  // 0x0001001E, or 65566.
  return static_cast<uint32_t>(s.every_hours) << 16 | s.every_minutes;
}

void CJob::put_EveryTime(const uint32_t& newVal) {
  Allow("put_EveryTime");
  const uint32_t hours = newVal >> 16, minutes = newVal & 0xFFFFu;
  // Accepts 0:01 to 23:59. Zero time, 60 or more minutes and 24 or more hours are refused, so
  // 0x0000003C has to be sent as 0x00010000.
  if (minutes >= 60 || !((hours >= 1 && hours <= 23) || (hours == 0 && minutes != 0))) Fail(E_INVALIDARG);
  Lock lock(m_job->lock());
  m_job->definition().schedule.every_hours = static_cast<WORD>(hours);
  m_job->definition().schedule.every_minutes = static_cast<WORD>(minutes);
}

std::vector<sdbus::ObjectPath> CJob::Items() {
  const Caller& caller = Allow("Items");
  std::vector<sdbus::ObjectPath> out;
  std::vector<std::shared_ptr<int>> tokens;
  {
    Lock lock(m_job->lock());
    // Copied under the lock, after which the views are made without it. An entry removed in
    // between still gets a view, which then answers as disconnected.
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
    if (Index < 1 || static_cast<size_t>(Index) > m_tokens.size()) Fail(E_INVALIDARG);
    token = m_tokens[Index - 1];
  }
  // Each call exports a new view, so asking twice for one index gives two paths for the same
  // entry. The caller holds each until it releases it or leaves the bus.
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
  // Dropping the tokens makes the weak pointers of existing views expire, so they fail instead of
  // reaching an entry added later.
  m_tokens.clear();
}

void CJob::Remove(const int32_t& Index) {
  Allow("Remove");
  Lock lock(m_job->lock());
  auto& dirs = m_job->definition().directories;
  // Tests the length of directories alone and then erases from both vectors, which relies on their
  // having the same length.
  if (Index < 1 || static_cast<size_t>(Index) > dirs.size()) Fail(E_INVALIDARG);
  dirs.erase(dirs.begin() + (Index - 1));
  m_tokens.erase(m_tokens.begin() + (Index - 1));
}

void CJob::Add(const sdbus::ObjectPath& val) {
  const Caller& caller = Allow("Add");
  // Only a directory source of this service, found by its path, is read.
  std::shared_ptr<CDirectorySource> source = m_service.FindSource(val);
  if (!source) Fail(E_INVALIDARG);
  if (source->creator() != caller.sender) m_service.Deny(caller, "Add", val);
  // The job gets a copy of the entry, so later changes to the source do not reach it. To edit the
  // job's own entry, a client asks for a view through Item or Items.
  DirectoryEntry entry = source->Snapshot();
  if (std::optional<platform::UserAccount> user = CheckedUser(caller); user && !UserMayRead(*user, entry.path))
    m_service.Deny(caller, "Add", m_path);
  Lock lock(m_job->lock());
  m_job->definition().directories.push_back(std::move(entry));
  m_tokens.push_back(std::make_shared<int>(0));
}

uint32_t CJob::Advise(const std::string& eventInterface) {
  const Caller& caller = Allow("Advise");
  bool events;
  if (eventInterface == kEventsInterface || eventInterface == "_IJobEvents")
    events = true;
  else if (eventInterface == "IPropertyNotifySink")
    events = false;
  else
    Fail(kNoConnection);
  // The cookie is the slot's position plus one, so 0 is no valid cookie. Slots freed by Unadvise
  // or DropSink are used again before the vector grows, and the limit matters only when none is
  // free.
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
  // A connection can end only its own subscription. The slot is emptied below, so a second call
  // with the same cookie no longer matches the sender and fails.
  if (cookie < 1 || cookie > m_sinks.size() || m_sinks[cookie - 1].connection != caller.sender) Fail(kNoConnection);
  m_sinks[cookie - 1] = Sink{};
}

// ---------------------------------------------------------------------------
// The controller

CJobController::CJobController(BusService& service, sdbus::IConnection& connection)
    : BusObjectBase(service, service.ControllerPath()), AdaptorInterfaces(connection, service.ControllerPath()) {
  registerAdaptor();
}

CJobController::~CJobController() { unregisterAdaptor(); }

namespace {

// The jobs of the list the caller may see, in list order.
std::vector<std::shared_ptr<CJob>> VisibleJobs(BusService& service, const Caller& caller) {
  std::vector<std::shared_ptr<CJob>> out;
  for (const auto& job : service.jobs())
    if (job->Visible(caller)) out.push_back(job);
  return out;
}

// The first listed job a variant names: an id (32-bit only), a name (with
// case), or a job object; none for anything else.
std::shared_ptr<CJob> FindByVariant(BusService& service, const sdbus::Variant& index) {
  // Looks through the whole list, other users' jobs included, so Remove and Backup test Visible on
  // the answer before they act on it.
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
  // Unlike a job's Release, this does not fail when the caller held nothing: the one controller
  // lives as long as the service, whoever holds it.
  m_holders.erase(caller.sender);
}

std::vector<int32_t> CJobController::GetIDsOfNames(const std::vector<std::string>& names) {
  return LookUpNames(names,
                     {{"_NewEnum", -4}, {"Item", 0}, {"Count", 1}, {"Clear", 2}, {"Remove", 3}, {"Add", 4},
                      {"Backup", 5}},
                     {{"Index", 0}, {"pJob", 0}, {"pcount", 0}, {"fStart", 1}}, false);
}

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
      // Passes the variant on unconverted, because Remove tells an id, a name and a job object
      // apart by its type.
      return ArgCount(args, 1), Remove(args[0]), done;
    case 4:
      ArgCount(args, 1);
      if (args[0].peekValueType() != "o") Fail(kTypeMismatch);
      return Add(args[0].get<sdbus::ObjectPath>()), done;
    case 5:
      // Arguments are reversed here too: args[1] is the job and args[0] the start flag.
      return ArgCount(args, 2), Backup(args[1], BoolArg(args, 0)), done;
    default:
      Fail(kMemberNotFound);
  }
}

std::vector<sdbus::ObjectPath> CJobController::Items() {
  const Caller& caller = m_service.CallerOf(getObject());
  std::vector<sdbus::ObjectPath> out;
  for (const auto& job : VisibleJobs(m_service, caller)) {
    // Records the caller as a holder before its path goes out, so the object has a holder by the
    // time the client uses it.
    job->holders().insert(caller.sender);
    out.emplace_back(job->path());
  }
  return out;
}

sdbus::ObjectPath CJobController::Item(const int32_t& Index) {
  const Caller& caller = m_service.CallerOf(getObject());
  std::vector<std::shared_ptr<CJob>> jobs = VisibleJobs(m_service, caller);
  // The position counts within what this caller may see. If the second of three jobs belongs to
  // someone else, Item(2) gives the third, so positions differ between users and are no substitute
  // for ids.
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
  if (!caller.admin) {
    std::optional<platform::UserAccount> user = platform::LookUpUser(caller.uid);
    if (!user || !job->UsableBy(*user)) m_service.Deny(caller, "Add", pJob);
  }
  // Has to come before AddJob, which writes the owner beside the job file and makes Visible go by
  // it. A job added by uid 0 has no owner and so belongs to the administrators.
  job->set_owner(caller.uid != 0 ? std::optional<uid_t>(caller.uid) : std::nullopt);
  Check(m_service.AddJob(job, true));
}

void CJobController::Backup(const sdbus::Variant& Index, const int16_t& fStart) {
  const Caller& caller = m_service.CallerOf(getObject());
  std::shared_ptr<CJob> job = FindByVariant(m_service, Index);
  if (!job) Fail(E_INVALIDARG);
  if (!job->Visible(caller)) m_service.Deny(caller, "Backup", job->path());
  // Both calls answer 0 for success; the reason for anything else is read from the last error
  // straight afterwards.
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
  // Accepts a name with or without the version suffix and in any case, so "twinsvc.job.1" works
  // like "Twinsvc.Job". The controller is not created anew: its one shared path is returned.
  auto is = [&](const char* name) {
    return SameName(progId, name) || SameName(progId, (std::string(name) + ".1").c_str());
  };
  if (is("Twinsvc.Job")) return sdbus::ObjectPath(m_service.NewJob(caller.sender, JobDefinition{})->path());
  if (is("Twinsvc.DirectorySource")) return sdbus::ObjectPath(m_service.NewSource(caller.sender)->path());
  if (is("Twinsvc.JobController")) return sdbus::ObjectPath(m_service.ControllerPath());
  Fail(kClassNotRegistered);
}

// ---------------------------------------------------------------------------
// The service

BusService::BusService(sdbus::IConnection& connection) : m_connection(connection) {
  // Non-blocking on purpose: the read loop in DeliverEvents ends when the counter is empty, and a
  // pass that posts an event cannot get stuck in the write.
  m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The exported objects use the service and its connection, so they go first. Jobs sit in both
// m_jobs and m_jobObjects and die when the last reference goes. The event descriptor is closed at
// the end, because a job's callbacks may write to it until its destructor clears them.
BusService::~BusService() {
  m_controller.reset();
  m_factory.reset();
  m_jobs.clear();
  m_sources.clear();
  m_jobObjects.clear();
  m_bus.reset();
  if (m_eventFd >= 0) ::close(m_eventFd);
}

void BusService::Export() {
  // The watch for departing connections is set up before the factory and the controller appear, so
  // no caller can be remembered whose leaving would go unnoticed. CallerOf needs this proxy as
  // well.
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

const Caller& BusService::CallerOf(sdbus::IObject& object) {
  const sdbus::Message* message = object.getCurrentlyProcessedMessage();
  const std::string sender = message ? message->getSender() : std::string();
  auto it = m_callers.find(sender);
  // The user is asked for once per connection and kept until that connection leaves. Administrator
  // status is kept with it, so a change of rights takes effect on a new connection. A failed
  // lookup is not stored, so the next call asks again.
  if (it != m_callers.end()) return it->second;
  Caller caller;
  caller.sender = sender;
  uint32_t uid = static_cast<uint32_t>(-1);
  try {
    m_bus->callMethod("GetConnectionUnixUser").onInterface("org.freedesktop.DBus").withArguments(sender).storeResultsTo(uid);
  } catch (const sdbus::Error& e) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to learn the user of caller '%s': %s\n",
                CString(platform::FromUtf8(sender)).GetString(), CString(platform::FromUtf8(e.getMessage())).GetString());
    throw sdbus::Error(kAccessDenied, "The caller's user is not known.");
  }
  caller.uid = uid;
  caller.admin = IsJobAdministrator(uid);
  return m_callers.emplace(sender, caller).first->second;
}

// Does not return: it logs and throws. The checks that call it rely on this, as the code after
// them runs on as for an allowed caller.
void BusService::Deny(const Caller& caller, const char* member, const std::string& path) {
  TWINSVC_LOG(service_logger(), LM_WARNING, u"Refused %s on '%s' to uid %u (%s).\n",
              CString(platform::FromUtf8(member)).GetString(), CString(platform::FromUtf8(path)).GetString(),
              static_cast<unsigned>(caller.uid), CString(platform::FromUtf8(caller.sender)).GetString());
  throw sdbus::Error(kAccessDenied, std::string("Not allowed: ") + member);
}

void BusService::OnNameOwnerChanged(const std::string& name, const std::string&, const std::string& newOwner) {
  // An empty new owner means the name has left the bus, and a leading colon marks a connection's
  // unique name. Well-known names that change hands are ignored.
  if (!newOwner.empty() || name.empty() || name[0] != ':') return;
  // The connection left: whatever it held is let go, its sinks are gone.
  m_callers.erase(name);
  for (auto& [path, job] : m_jobObjects) {
    job->holders().erase(name);
    job->DropSink(name);
  }
  for (auto& [path, source] : m_sources) source->holders().erase(name);
  if (m_controller) m_controller->holders().erase(name);
}

std::shared_ptr<CJob> BusService::NewJob(const std::string& creator, JobDefinition definition) {
  // The number in the path is a running counter and not the job's id, which can be 0 or change
  // when the job is added.
  const std::string path = "/Twinsvc/Job/" + std::to_string(m_nextJob++);
  auto job = std::make_shared<CJob>(*this, m_connection, path, creator, std::move(definition));
  // Jobs loaded from disk have an empty creator and start without a holder; clients become holders
  // when they fetch them.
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
  // Views share the counter and the map with plain sources, so FindSource finds both and a view's
  // path can be handed to CJob::Add.
  const std::string path = "/Twinsvc/DirectorySource/" + std::to_string(m_nextSource++);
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

// Release only drops a hold, and the objects go here instead. Run it between calls and not from a
// member of these objects, since erasing the last reference destroys the object. A listed job has
// a second reference in m_jobs.
void BusService::Collect() {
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
    std::lock_guard<std::mutex> lock(m_eventLock);
    // Queued before the descriptor is written, so a loop woken by the write finds the event.
    // Nothing here uses the bus, which lets a pass post from its own thread.
    m_events.push_back(std::move(event));
  }
  const std::uint64_t one = 1;
  if (::write(m_eventFd, &one, sizeof one) < 0) {
    // The counter is full: the loop is behind and reads it anyway.
  }
}

void BusService::DeliverEvents() {
  std::uint64_t count;
  // The counter is drained before the queue is taken. An event posted after the swap writes to the
  // descriptor after this drain and wakes the loop again; in the other order its wake-up could be
  // swallowed.
  while (::read(m_eventFd, &count, sizeof count) > 0) {
  }
  std::deque<JobEvent> events;
  {
    std::lock_guard<std::mutex> lock(m_eventLock);
    // The swap keeps the lock short, and the signals are sent without it, so passes can go on
    // posting meanwhile.
    events.swap(m_events);
  }
  for (const JobEvent& event : events) {
    std::shared_ptr<CJob> job = FindJob(event.job);
    if (!job || event.kind < 0 || event.kind > 3) continue;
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
  // Has to run before the jobs are loaded, as AddJob may activate them at once. A job that fails
  // to load is logged and does not fail the start.
  if (Directory_Changes_Manager::instance().start() != 0) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to initialize directory changes manager. err=%u, %m\n",
                platform::GetLastError());
    return HResultOfLastError();
  }
  m_directoryChangesStarted = true;
  LoadJobs();
  return S_OK;
}

void BusService::LoadJobs() {
  auto folder = platform::ToLinuxPath(JobFolder().str());
  if (!folder) return;
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) return;
  // The names keep the order readdir gives, which is not sorted. That order decides which of two
  // files with the same id counts as the first.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    // Compares the last four characters without case, so "a.XML" is taken; a file named just
    // ".xml" is too short and is passed over.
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
        // Switched off in memory only, since this load does not save. The file keeps its flag, and
        // the next start checks the user's rights afresh.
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

// From here on Visible goes by the owner and not by the creating connection, so the owner must be
// set before the call. With save the job gets a new id and its files; without it the id from its
// file stays.
HRESULT BusService::AddJob(const std::shared_ptr<CJob>& job, bool save) {
  m_jobs.push_back(job);
  job->set_listed(true);
  job->set_added();
  Job& runtime = job->runtime();
  if (save) {
    std::vector<INT> ids;
    for (const auto& other : m_jobs)
      if (other != job) ids.push_back(other->id());
    const INT id = AllocateJobFileName(ids);
    JobDefinition def;
    {
      Lock lock(runtime.lock());
      runtime.definition().id = id;
      // The id is set and the definition copied in one locked step, so the files can be written
      // without the lock from a consistent copy.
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
      // Clears an owner record left under this id, which would otherwise hand the job to that user
      // at the next start.
      RemoveJobOwner(id);
    }
    if (!recorded || FAILED(SaveJobDefinition(def))) return E_FAIL;
  }
  // Registered before the volume is looked for, so a disk that arrives during the check is not
  // missed.
  Disk_Monitor::instance().add_listener(&runtime);
  bool absent = false;
  {
    Lock lock(runtime.lock());
    const JobDefinition& def = runtime.definition();
    CString root;
    // Network paths and destinations without a recorded volume are not treated as absent here;
    // only a known volume that the monitor cannot place is.
    absent = !IsUnc(def.destination) && !IsZeroGuid(def.destination_volume_id) &&
             Disk_Monitor::instance().root_of(def.destination_volume_id, root) != 0;
  }
  // Kept in the list, inactive, until its volume arrives.
  if (absent) return kDeviceNotAvailable;
  // The destination is settled before activation, so the job does not start on a path about to
  // change.
  runtime.resolve_destination();
  return job->ApplyActive();
}

// The job is taken out of use before its files are deleted, as a job still at work could write its
// log, history or catalog again.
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
    // The inactive flag is written even though the file is soon deleted: if the service ends in
    // between, the file that remains loads as an inactive job.
    if (was && id > 0) SaveJobDefinition(def);
  }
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
  // SQLite keeps a rollback journal under this name and could apply a leftover one to a new
  // catalog at the same path. The test keeps an empty catalog path from turning into a file named
  // just "-journal".
  if (!catalog.IsEmpty()) DeleteJobPath(catalog + u"-journal");
  // Goes after the job file, mirroring the order in AddJob: a job file that outlives its owner
  // record would fall to the administrators.
  RemoveJobOwner(id);
  return S_OK;
}

// Empties the list but deletes no files and saves no flag, so the jobs come back at the next
// start, unlike after RemoveJob. The swap leaves m_jobs empty before the first job is stopped.
void BusService::ClearJobs() {
  std::vector<std::shared_ptr<CJob>> jobs;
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

// Stops the work and leaves list, files and active flags alone, so the next start takes the jobs
// up again. Jobs are deactivated before the directory changes manager stops, and that is stopped
// only if StartController got it running.
void BusService::Shutdown() {
  for (const auto& job : m_jobs) {
    Job& runtime = job->runtime();
    if (runtime.has_pass()) runtime.stop_pass();
    runtime.deactivate();
  }
  if (m_directoryChangesStarted) Directory_Changes_Manager::instance().stop();
}

}  // namespace twinsvc
