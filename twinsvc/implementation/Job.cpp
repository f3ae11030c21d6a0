/*
 * Keeps copies of a job's source folders in a destination, either by following change events as
 * they arrive or by running whole passes from a timer. activate opens the status block and the
 * catalog, checks the layout and then registers listeners or a timer, and deactivate takes these
 * back. An event enters at on_change, becomes an addition, change, removal or rename, and ends in
 * a revision, a transfer or a direct change under the destination root, with the pair noted in the
 * catalog. A pass goes from start_pass through the pre-job script to HandOver and ends in
 * EndOfPass. m_lock guards the job's state and m_rootLock the owner, root and readers; where both
 * are needed, m_lock is taken first. Callbacks that may outlive the job hold m_alive weakly and
 * check it before they touch the job.
 */
#include "twinsvc/implementation/Job.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/AsynchFileTransfer.h"
#include "twinsvc/implementation/BackupPass.h"
#include "twinsvc/implementation/ConsoleUserToken.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>

namespace twinsvc {

namespace {

// A packet for the completion port that carries one call and frees itself when handled, so it must
// be made with new and posted once.
class Posted : public Completion_Handler {
 public:
  explicit Posted(std::function<void()> call) : m_call(std::move(call)) {}
  void handle_completion(DWORD, DWORD, void*) override {
    // The call is moved to the stack first, because deleting the packet destroys m_call. The
    // packet is then already gone if the call throws or runs for long.
    auto call = std::move(m_call);
    delete this;
    call();
  }

 private:
  std::function<void()> m_call;
};

void PostLater(Completion_Port_Dispatcher& d, std::function<void()> call) {
  // The call goes through the queue even when the caller is on the dispatcher thread. EndOfPass
  // relies on this to outlive the current stack frame.
  d.port().Post(0, new Posted(std::move(call)), nullptr);
}

// Waits until every packet posted before it has been handled.
void Barrier(Completion_Port_Dispatcher& d) {
  // The dispatcher thread would wait here for a packet that it alone can handle, so there the
  // barrier is no wait at all.
  if (d.on_dispatcher_thread()) return;
  // The promise is shared because std::function needs a callable that can be copied, and a promise
  // can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  PostLater(d, [done] { done->set_value(); });
  future.wait();
}

// Null and short texts are safe to pass: each test stops at the first unit that does not fit.
bool IsUnc(const char16_t* p) { return p && p[0] == u'\\' && p[1] == u'\\'; }

// Gives the extension without its dot, as a view into `name`, which must stay alive as long as the
// result. A dot before the last backslash belongs to a folder: `a.b\file` has no extension,
// `a.b\file.txt` has `txt`.
std::u16string_view ExtensionOf(const char16_t* name) {
  std::u16string_view n(name ? name : u"");
  size_t slash = n.rfind(u'\\');
  size_t dot = n.rfind(u'.');
  if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash)) return {};
  return n.substr(dot + 1);
}

// The entries are given without a dot and compared without regard to case, so `DOCX` matches
// `docx`.
bool ExtensionIn(const char16_t* name, std::initializer_list<std::u16string_view> set) {
  std::u16string_view x = ExtensionOf(name);
  for (auto e : set)
    if (platform::EqualsNoCase(x, e)) return true;
  return false;
}

// 0 missing, 1 file, 2 folder, 3 anything else, 4 a symbolic link (never
// followed).
// A copy's path is mapped from inside the destination `root` (its names
// exact), a source's as the drive table maps it.
int KindOf(const CString& path, const std::shared_ptr<const Job_Owner>& owner, const Destination_Root* root = nullptr) {
  auto linux = root ? root->map(path) : platform::ToLinuxPath(path.str());
  if (!linux) return 0;
  // The look at the file happens under the owner's rights, so a name the owner cannot reach is
  // reported as missing.
  Owner_Scope asOwner(owner);
  if (!asOwner.ok()) return 0;
  ConsoleUserScope asUser(path);
  struct stat st {};
  // Any failure counts as missing, not just an absent name. Callers that delete on absence need a
  // finer test, as the deletion part of resync makes.
  if (::lstat(linux->c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return 1;
  if (S_ISDIR(st.st_mode)) return 2;
  if (S_ISLNK(st.st_mode)) return 4;
  return 3;
}

// A name beside `name` in its folder that no copy, revision or other
// temporary name has; the deletion sync passes over it.
std::string TemporaryName(const std::string& name) {
  // One counter serves the whole process, and with the process id it keeps two threads or jobs
  // from picking the same name. The first name made for `a.txt` in process 812 is
  // `.#a.txt.812-l0.part`; resync recognises the `.#` and `.part` ends.
  static std::atomic<unsigned> counter{0};
  return ".#" + name + "." + std::to_string(::getpid()) + "-l" + std::to_string(counter.fetch_add(1)) + ".part";
}

// The folder and last name of a Linux path.
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  // `/a/b` gives `/a` and `b`, `/a` gives `/` and `a`, and a bare `a` gives `.` and `a`, so the
  // folder part can be opened in each case.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Both paths are expected without a trailing slash. The unit after the common part must be a
// slash, so `/data2` is not under `/data`, while `/data` itself and `/data/x` are.
bool UnderPath(const std::string& path, const std::string& top) {
  if (top == "/") return true;
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// The path with its existing part resolved (links followed) and the rest
// as written.
std::string Resolved(const std::string& linuxPath) {
  // Works from the full path upward: each round that realpath refuses moves the last component
  // from head to tail. If just `/mnt/b` exists and leads to `/media/d`, then `/mnt/b/new/x` ends
  // as `/media/d/new/x`.
  std::string head = linuxPath, tail;
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  for (;;) {
    char buffer[PATH_MAX];
    if (::realpath(head.c_str(), buffer)) {
      std::string out = buffer;
      // A resolved root already ends in a slash, so no second one is put before the tail.
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return out;
    }
    size_t slash = head.rfind('/');
    // Nothing is left to cut off, so the path goes back as it was given.
    if (slash == std::string::npos || head == "/") return linuxPath;
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// An empty result means that the path has no Linux form; CheckLayout tells this from a path that
// merely does not exist yet.
std::string ResolvedWindows(const CString& path) {
  auto linux = platform::ToLinuxPath(path.str());
  return linux ? Resolved(*linux) : std::string();
}

void FormatTime(const SYSTEMTIME& t, CString& out) {
  out.Format(u"%u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// A folder listed with the owner's rights (the service's without one);
// only a top folder may be reached through a link, and an owner's not even
// that.
DIR* OpenListing(const std::string& folder, const std::shared_ptr<const Job_Owner>& owner, bool top) {
  // The rights are needed just for the open; the caller reads the returned listing after this
  // scope has ended and must close it with closedir.
  Owner_Scope asOwner(owner);
  if (!asOwner.ok()) return nullptr;
  // O_NOFOLLOW makes the open fail on a link as the last component. It is left out in one case, a
  // top folder of a job without an owner.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top && !owner ? 0 : O_NOFOLLOW));
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes the descriptor over on success, so it is closed here just when that fails.
  if (!dir) ::close(fd);
  return dir;
}

// Turns a relative Linux path into the backslash form the mapper and the catalog work with.
CString WindowsRel(const std::string& rel) {
  std::u16string out = platform::FileNameFromBytes(rel);
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  return CString(std::move(out));
}

}  // namespace

// These are shared instances that the job uses through plain pointers and never deletes.
Job::Services Job::default_services() {
  Services s;
  s.dispatcher = &Completion_Port_Dispatcher::instance();
  s.watcher = &Directory_Changes_Manager::instance();
  s.transfers = &Transfer_Manager::instance();
  s.disks = &Disk_Monitor::instance();
  return s;
}

// Nothing is opened here; a new job has no status block, catalog or listener until activate. The
// mapper depends on retain_full_path and must be made again when that changes.
Job::Job(JobDefinition definition, Services services)
    : m_def(std::move(definition)), m_services(services), m_mapper(make_mapper(m_def.retain_full_path)) {}

Job::~Job() {
  // Listeners and the timer go first, so that no new pass is started by the timer while the loop
  // below waits for the old one.
  deactivate();
  for (;;) {
    {
      // The inner block releases m_lock before the wait. Holding it through Barrier would deadlock
      // with a dispatcher callback that needs the same lock.
      std::lock_guard<std::recursive_mutex> lock(m_lock);
      if (!m_pass) break;
      // On the dispatcher thread the end of the pass could not be handled while this loop runs, so
      // waiting would never finish.
      if (m_services.dispatcher->on_dispatcher_thread()) break;
    }
    // A pass refers to this job, so it is asked to stop and the queue is drained until EndOfPass
    // has cleared m_pass. Repeated calls are harmless, as stop_pass answers 0 once a stop is under
    // way.
    stop_pass();
    Barrier(*m_services.dispatcher);
  }
  // From here queued callbacks find their weak pointer expired and return. The barrier after it
  // waits for those already queued or running before the members are destroyed.
  m_alive.reset();
  Barrier(*m_services.dispatcher);
}

bool Job::has_pass() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_pass != nullptr;
}

// The mapper, the catalog and the transfers use the copy's plain name; work on the copy in the
// destination needs this one. With compression `a.txt` is kept as `a.txt.gz`.
CString Job::real_copy(const CString& copy) const { return real_copy_path(m_def.compression, copy); }

// Without the owner's rights nothing can be compared, and the copy then counts as changed.
bool Job::unchanged(const CString& copy, const CString& source) const {
  Owner_Scope asOwner(file_owner());
  return asOwner.ok() && unchanged_copy(m_def.compression, copy, source, destination_root().get());
}

bool Job::unchanged_copy(bool compressed, const CString& copy, const CString& source, const Destination_Root* root) {
  // A plain UNC copy or source is read by the console user's reader.
  if (!compressed && (IsUnc(copy) || IsUnc(source))) return same_file(copy, source);
  // From here the comparison uses the name the copy has on disk. A name that cannot be mapped
  // gives false, that is, a copy to be made again.
  const CString real = real_copy_path(compressed, copy);
  std::optional<std::string> linux;
  {
    ConsoleUserScope asUser(real);
    linux = root ? root->map(real) : platform::ToLinuxPath(real.str());
  }
  return linux && unchanged_copy(compressed, real, *linux, source, nullptr);
}

// The copy is read first, so a missing copy is answered without touching the source. sourceLinux,
// when given, spares mapping the source and keeps its exact bytes.
bool Job::unchanged_copy(bool compressed, const CString& real, const std::string& realLinux, const CString& source,
                         const std::string* sourceLinux) {
  FileAttributeData s, d;
  {
    // Copy and source each get their own scope, because one may be a network path and the other a
    // local one.
    ConsoleUserScope asUser(real);
    if (!read_attribute_data_linux(realLinux, d)) return false;
  }
  {
    ConsoleUserScope asUser(source);
    if (sourceLinux ? !read_attribute_data_linux(*sourceLinux, s) : !read_attribute_data(source, s)) return false;
  }
  // A plain copy is the same when the sizes are equal and the times lie within the 2 s that
  // times_match allows.
  if (!compressed) return d.size == s.size && times_match(d.lastWrite, s.lastWrite);
  // gzip: the size is the one its trailer gives, the time the one the copy was given.
  if (d.size < 20) return false;
  // The copy is opened again, so the network user's scope is needed a second time.
  ConsoleUserScope asUser(real);
  int fd = ::open(realLinux.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  unsigned char tail[4];
  // A gzip file ends in the length of its original data, in four bytes. The size check above also
  // keeps this offset from going below zero.
  bool ok = ::pread(fd, tail, 4, static_cast<off_t>(d.size - 4)) == 4;
  ::close(fd);
  if (!ok) return false;
  // The length is stored lowest byte first. The top byte is widened to unsigned before the shift,
  // since a value of 128 or more would reach the sign bit of an int.
  std::uint32_t isize = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<std::uint32_t>(tail[3]) << 24);
  // The trailer holds the length modulo 4 GiB, so the source's size is cut the same way:
  // 5368709120 bytes are compared as 1073741824. The time check carries the rest of the decision.
  return isize == static_cast<std::uint32_t>(s.size) && times_match(d.lastWrite, s.lastWrite);
}

bool Job::passes_filter(const char16_t* name) const {
  // A job without a filter takes any name.
  if (!m_def.filter) return true;
  const File_Filter& f = *m_def.filter;
  std::u16string_view n(name ? name : u"");
  size_t slash = n.rfind(u'\\');
  size_t dot = n.rfind(u'.');
  // A name without an extension counts as not listed: an including filter refuses it and an
  // excluding one lets it through.
  if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash)) return !f.include;
  // Unlike ExtensionOf, this keeps the dot, because the pattern's entries are searched for with
  // theirs.
  std::u16string ext(n.substr(dot));
  // Just the name is lowered; the pattern is searched as it stands, so its entries must be in
  // lower case to match.
  for (char16_t& c : ext) c = platform::DowncaseUnit(c);
  const std::u16string& list = f.pattern.str();
  size_t at = list.find(ext);
  if (at == std::u16string::npos) return !f.include;
  size_t after = at + ext.size();
  bool ends = after == list.size() || list[after] == u';' || list[after] == u',';
  return ends ? f.include : !f.include;
}

// The extension is tested first and saves the file access. A file whose attributes cannot be read
// counts as not temporary.
bool Job::is_temporary(const char16_t* path) {
  if (platform::EqualsNoCase(ExtensionOf(path), u"tmp")) return true;
  ConsoleUserScope asUser(path);
  DWORD attributes = platform::GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_TEMPORARY);
}

// False also covers a destination that cannot be opened and a path that cannot be mapped, so
// callers that test this first leave the destination alone in those cases.
bool Job::confined(const CString& path) const {
  auto root = destination_root();
  if (!root) return false;
  auto linux = root->map(path);
  return linux && root->contains(*linux);
}

std::shared_ptr<const Destination_Root> Job::destination_root() const {
  // This lock is not recursive: nothing called below may come back to file_owner, readers or this
  // method.
  std::lock_guard<std::mutex> lock(m_rootLock);
  // Just an opened root is kept. After a failure the next call tries again, so a destination that
  // turns up later is found without a restart.
  if (m_root) return m_root;
  // An owner's destination is made and opened with the owner's rights.
  Owner_Scope asOwner(m_owner);
  if (!asOwner.ok()) return nullptr;
  ConsoleUserScope asUser(m_def.destination);
  auto linux = platform::ToLinuxPath(m_def.destination.str());
  if (!linux) return nullptr;
  struct stat st {};
  // A destination that does not exist yet is created before it is opened.
  if (::lstat(linux->c_str(), &st) != 0) make_directory_chain(m_def.destination);
  // The root is shared, so a transfer that holds it goes on with it after m_root has been reset.
  m_root = Destination_Root::open(*linux, m_owner, m_def.destination);
  if (!m_root && m_owner) {
    TWINSVC_LOG(service_logger(), LM_ERROR,
                u"The destination '%s' of job(id=%u) is a link or its owner may not write into it. err=%u, %m\n",
                m_def.destination.GetString(), m_def.id, platform::GetLastError());
  }
  return m_root;
}

// The cached root was opened with the former owner's rights, so it is dropped and opened again at
// the next use. An empty user makes the job run with the service's own rights.
void Job::set_file_owner(std::optional<platform::UserAccount> user) {
  std::lock_guard<std::mutex> lock(m_rootLock);
  m_owner = user ? make_job_owner(*user) : nullptr;
  m_root.reset();
}

void Job::set_readers(Job_Readers readers) {
  {
    // The two locks are taken one after the other, not nested. Other methods take m_rootLock while
    // they hold m_lock, and the reverse order here could deadlock.
    std::lock_guard<std::mutex> lock(m_rootLock);
    m_readers = readers;
  }
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Without a status block there is nothing to share yet; activate applies the stored readers when
  // it makes one.
  if (m_statusMade && !m_status.path().empty()) share_job_path(m_status.path(), readers);
}

Job_Readers Job::readers() const {
  std::lock_guard<std::mutex> lock(m_rootLock);
  return m_readers;
}

std::shared_ptr<const Job_Owner> Job::file_owner() const {
  std::lock_guard<std::mutex> lock(m_rootLock);
  return m_owner;
}

// The owner is built anew from its account and the root is opened again. The lock is released
// before destination_root, which takes it itself.
std::shared_ptr<const Destination_Root> Job::reopen_destination() {
  {
    std::lock_guard<std::mutex> lock(m_rootLock);
    if (m_owner) m_owner = make_job_owner(m_owner->account);
    m_root.reset();
  }
  return destination_root();
}

// Makes the copy of a symbolic link as a link with the same text and returns 0 or a Win32 error.
// The text is read and compared first, an older copy is then revised, and the new link is built
// under a temporary name and renamed into place.
DWORD Job::MirrorLink(const CString& src, const CString& dst, const CString& watched, const CString& name,
                      const std::string& srcLinux) {
  if (IsUnc(src)) return ERROR_NOT_SUPPORTED;
  auto root = destination_root();
  if (!root) return ERROR_ACCESS_DENIED;
  const CString real = real_copy(dst);
  // resync passes the Linux path it read from the folder, so that the exact bytes of the name are
  // used; the event methods leave it empty and have it mapped.
  std::optional<std::string> from = srcLinux.empty() ? platform::ToLinuxPath(src.str()) : srcLinux;
  std::optional<std::string> to = root->map(real);
  // The target is checked against the root before any folder is opened or made for it.
  if (!from || !to || !root->contains(*to)) return ERROR_ACCESS_DENIED;
  const auto [folder, last] = SplitLast(*to);
  std::string text;
  struct stat sst {};
  int fd = -1;
  {
    Owner_Scope asOwner(root->owner());
    if (!asOwner.ok()) return ERROR_ACCESS_DENIED;
    // The link itself, as its owner made it: its text, kept byte for byte.
    if (::lstat(from->c_str(), &sst) != 0) return platform::Win32FromErrno(errno);
    // The source may have been replaced since the caller looked at its kind, so it is tested
    // again.
    if (!S_ISLNK(sst.st_mode)) return ERROR_INVALID_FUNCTION;
    // One byte more than PATH_MAX: readlink cuts a long text without an error, and a count above
    // PATH_MAX shows that the text did not fit.
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(from->c_str(), buffer, sizeof buffer);
    if (n < 0) return platform::Win32FromErrno(errno);
    if (n > PATH_MAX) return ERROR_FILENAME_EXCED_RANGE;
    // readlink writes no terminator, so the length must come from its count.
    text.assign(buffer, static_cast<size_t>(n));
    const std::string sourceFolder = SplitLast(*from).first;
    if (int e = root->open_folder(folder, true, &fd, &sourceFolder)) return static_cast<DWORD>(destination_error(e));
  }
  // Closes the folder on each return below. The returns above happen before a folder has been
  // opened.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  {
    Owner_Scope asOwner(root->owner());
    if (!asOwner.ok()) return ERROR_ACCESS_DENIED;
    char old[PATH_MAX + 1];
    // This fails when the name is absent or is not a link, and the work then goes on. An equal
    // text ends here with success, without a needless revision.
    const ssize_t n = ::readlinkat(fd, last.c_str(), old, sizeof old);
    if (n >= 0 && static_cast<size_t>(n) == text.size() && text.compare(0, text.size(), old, text.size()) == 0)
      return 0;  // the copy is that link already
    struct stat dst_st {};
    const bool had = ::fstatat(fd, last.c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0;
    // A folder in the link's place is not replaced; callers see an access error.
    if (had && S_ISDIR(dst_st.st_mode)) return ERROR_ACCESS_DENIED;
  }
  // An older copy (a file or a link of another text) is kept as a revision.
  Revise(dst, watched, name);
  Owner_Scope asOwner(root->owner());
  if (!asOwner.ok()) return ERROR_ACCESS_DENIED;
  // symlinkat cannot replace an existing name, so the link is made beside it and renamed over it.
  // Readers of the folder see either the old copy or the finished link.
  const std::string temporary = TemporaryName(last);
  if (::symlinkat(text.c_str(), fd, temporary.c_str()) != 0) return platform::Win32FromErrno(errno);
  // The link's own owner and times, as far as whoever writes may give them.
  if (::fchownat(fd, temporary.c_str(), sst.st_uid, sst.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) {
    // The error is saved because the clean-up call may change errno.
    const int e = errno;
    ::unlinkat(fd, temporary.c_str(), 0);
    return platform::Win32FromErrno(e);
  }
  // Access and modification time are set on the link itself, and a failure here does not fail the
  // copy.
  const struct timespec times[2] = {sst.st_atim, sst.st_mtim};
  ::utimensat(fd, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW);
  // Within one folder the rename replaces the old name in a single step.
  if (::renameat(fd, temporary.c_str(), fd, last.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(fd, temporary.c_str(), 0);
    return platform::Win32FromErrno(e);
  }
  platform::NoteNameAdded(folder, last, fd);
  return 0;
}

// Clears the way for a folder: a link left in the folder's place would otherwise keep the folder
// from being made there. Any other kind of copy is left untouched.
void Job::SetAsideLinkCopy(const CString& dst, const CString& watched, const CString& name) {
  const auto root = destination_root();
  if (!root || KindOf(dst, file_owner(), root.get()) != 4) return;
  // The link's copy goes to its revision (or away without revisions).
  Revise(dst, watched, name);
  // The kind is looked up again, since the revision may not have taken the link away.
  if (KindOf(dst, file_owner(), root.get()) == 4) RemoveCopy(dst);
}

// Gives the finished copy at firstDst a second name at dst, so that names of one source file share
// one copy. Returns 0 or a Win32 error, and Added answers an error by trying another name or
// copying the file.
DWORD Job::MirrorHardLink(const CString& firstDst, const CString& dst, const CString& watched, const CString& name) {
  auto root = destination_root();
  if (!root) return ERROR_ACCESS_DENIED;
  // With compression both names carry `.gz`, because the link is made between the files as they
  // are kept.
  std::optional<std::string> first = root->map(real_copy(firstDst)), to = root->map(real_copy(dst));
  if (!first || !to || !root->contains(*first) || !root->contains(*to)) return ERROR_ACCESS_DENIED;
  const auto [firstFolder, firstName] = SplitLast(*first);
  const auto [folder, last] = SplitLast(*to);
  int firstFd = -1, fd = -1;
  {
    Owner_Scope asOwner(root->owner());
    if (!asOwner.ok()) return ERROR_ACCESS_DENIED;
    // The first copy's folder must already exist, while the new name's folder is made if needed.
    if (int e = root->open_folder(firstFolder, false, &firstFd)) return static_cast<DWORD>(destination_error(e));
    if (int e = root->open_folder(folder, true, &fd)) {
      ::close(firstFd);
      return static_cast<DWORD>(destination_error(e));
    }
  }
  // Both folders stay open until the end, so that the link and the rename work on the folders that
  // were checked.
  struct Closer {
    int a, b;
    ~Closer() {
      ::close(a);
      ::close(b);
    }
  } closer{firstFd, fd};
  {
    Owner_Scope asOwner(root->owner());
    if (!asOwner.ok()) return ERROR_ACCESS_DENIED;
    struct stat a {}, b {};
    // Only a whole copy of a file is given another name.
    if (::fstatat(firstFd, firstName.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(a.st_mode))
      return ERROR_FILE_NOT_FOUND;
    if (::fstatat(fd, last.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0) {
      // Returning here matters beyond saving work: rename does nothing when both names are already
      // the same file, and the temporary name would be left behind.
      if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return 0;  // already one file
      if (S_ISDIR(b.st_mode)) return ERROR_ACCESS_DENIED;
    }
  }
  Revise(dst, watched, name);
  Owner_Scope asOwner(root->owner());
  if (!asOwner.ok()) return ERROR_ACCESS_DENIED;
  const std::string temporary = TemporaryName(last);
  // linkat refuses an existing name, hence the temporary name and the rename. It also fails when
  // the two folders lie on different file systems.
  if (::linkat(firstFd, firstName.c_str(), fd, temporary.c_str(), 0) != 0) return platform::Win32FromErrno(errno);
  if (::renameat(fd, temporary.c_str(), fd, last.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(fd, temporary.c_str(), 0);
    return platform::Win32FromErrno(e);
  }
  platform::NoteNameAdded(folder, last, fd);
  return 0;
}

// Hands the transfer over together with a share of the root, which stays open for it. `whole` may
// be empty; without a root nothing is started.
void Job::Copy(const CString& src, const CString& dst, std::function<void()> whole) {
  auto root = destination_root();
  if (!root) return;
  m_services.transfers->copy(src, dst, m_def.compression, std::move(root), std::move(whole));
}

void Job::SetNameGroups(std::map<std::pair<dev_t, ino_t>, NameGroup> groups) {
  // The new groups replace the old ones completely, under the lock that readers of m_nameGroups
  // hold.
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_nameGroups = std::move(groups);
}

// Finds the known names of the file behind `src` by device and inode. The pointer leads into
// m_nameGroups, so the caller must hold m_lock and drop the pointer once the map is changed.
const Job::NameGroup* Job::GroupOf(const CString& src, std::pair<dev_t, ino_t>* identity) const {
  // With no groups at all the file is not even looked at.
  if (m_nameGroups.empty() || IsUnc(src)) return nullptr;
  const std::optional<std::string> linux = platform::ToLinuxPath(src.str());
  struct stat st {};
  {
    Owner_Scope asOwner(file_owner());
    if (!asOwner.ok() || !linux || ::lstat(linux->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2)
      return nullptr;
  }
  *identity = {st.st_dev, st.st_ino};
  // The identity is set even when no group is found, and left as it was when the file is not a
  // regular one with at least two names.
  auto found = m_nameGroups.find(*identity);
  return found == m_nameGroups.end() ? nullptr : &found->second;
}

// Called when a changed file's new copy is complete. That copy replaced one name alone, so the
// copies of the other names are linked to it again here.
void Job::RelinkGroup(const CString& watched, const CString& name, const CString& dst) {
  std::pair<dev_t, ino_t> identity{};
  const NameGroup* group = GroupOf(join_path(watched, name), &identity);
  if (!group) return;
  // A copy of the list is walked, so the loop does not depend on the map staying as it is.
  const NameGroup names = *group;
  for (const auto& [otherWatched, otherName] : names) {
    if (otherWatched.str() == watched.str() && otherName.str() == name.str()) continue;
    // Only a name that is still one of this file.
    std::pair<dev_t, ino_t> other{};
    // A program that saves by replacing a file gives that name a new inode. Such a name no longer
    // belongs here and keeps its own copy.
    if (!GroupOf(join_path(otherWatched, otherName), &other) || other != identity) continue;
    CString otherDst;
    if (!m_mapper->map(otherWatched, otherName, m_def.destination, otherDst) || !confined(otherDst)) continue;
    // A name with a transfer of its own under way is left to that transfer.
    if (m_services.transfers->holds(otherDst)) continue;
    if (DWORD e = MirrorHardLink(dst, otherDst, otherWatched, otherName)) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to link copy '%s' of job(id=%u), err=%u, %m\n",
                  otherDst.GetString(), m_def.id, e);
    }
  }
}

// An entry without a list of files selects its whole folder. Otherwise the listed names must equal
// the whole name relative to the watched folder, so `a.txt` does not select `sub\a.txt`. A later
// entry for the same folder may still match.
bool Job::Selected(const CString& watched, const CString& name) const {
  for (const DirectoryEntry& d : m_def.directories) {
    if (!platform::EqualsNoCase(d.path.str(), watched.str())) continue;
    if (d.files.empty()) return true;
    for (const CString& f : d.files)
      if (platform::EqualsNoCase(f.str(), name.str())) return true;
  }
  return false;
}

// The two tests on the name alone come first; the later ones read the disk, and comparing with the
// copy comes last.
bool Job::CopyWanted(const CString& src, const CString& dst, const CString& watched, const CString& name) const {
  Owner_Scope asOwner(file_owner());
  return asOwner.ok() && Selected(watched, name) && passes_filter(name) && !is_temporary(src) && !unchanged(dst, src);
}

// Moves the present copy out of the way before it is replaced. Anything that must be known about
// the old copy has to be asked before this call.
void Job::Revise(const CString& dst, const CString& watched, const CString& name) {
  const CString revName = real_copy(name);
  auto root = destination_root();
  if (!root) return;
  Owner_Scope asOwner(root->owner());
  if (!asOwner.ok()) return;
  move_to_revision(*m_mapper, real_copy(dst), watched, revName, m_def.destination, m_def.revision,
                   static_cast<DWORD>(m_def.id), root.get());
}

// ---------------------------------------------------------------------------

int Job::CheckLayout() {
  {
    std::lock_guard<std::mutex> lock(m_rootLock);
    m_root.reset();  // opened again at its first use, where the destination is now
  }
  // Links are followed on both sides, so that an overlap cannot hide behind one.
  m_destinationReal = ResolvedWindows(m_def.destination);
  if (m_destinationReal.empty()) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  for (size_t i = 0; i < m_def.directories.size(); ++i) {
    const CString& path = m_def.directories[i].path;
    std::string source = ResolvedWindows(path);
    // A source without a Linux form is passed over here; adding its listener is what decides
    // whether it can be watched.
    if (source.empty()) continue;
    // Copies inside a source would be changes of the source again.
    if (UnderPath(m_destinationReal, source) || UnderPath(source, m_destinationReal)) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"The destination '%s' of job(id=%u) and its source '%s' overlap.\n",
                  m_def.destination.GetString(), m_def.id, path.GetString());
      platform::SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
    // Short mapping places a source by its component alone, so two sources with the same one would
    // write over each other. Each source is compared with those before it, which covers each pair
    // once.
    if (!m_def.retain_full_path) {
      for (size_t j = 0; j < i; ++j) {
        if (platform::EqualsNoCase(Short_Path_Mapper::component(path).str(),
                                   Short_Path_Mapper::component(m_def.directories[j].path).str())) {
          TWINSVC_LOG(service_logger(), LM_ERROR,
                      u"The sources '%s' and '%s' of job(id=%u) would share one destination folder.\n",
                      m_def.directories[j].path.GetString(), path.GetString(), m_def.id);
          platform::SetLastError(ERROR_INVALID_PARAMETER);
          return -1;
        }
      }
    }
  }
  return 0;
}

// Sets the timer for the next run. notBefore is the local time of the run that has just come due,
// or 0; afterClockChange affects nothing but the log text.
int Job::Schedule(bool afterClockChange, ULONGLONG notBefore) {
  SYSTEMTIME next{};
  if (m_def.schedule.category == SC_ONCE) {
    next = m_def.schedule.start_time;
    next.wMilliseconds = 0;
    FILETIME ft;
    if (!platform::SystemTimeToFileTime(&next, &ft)) {
      platform::SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return -1;
    }
    // A single run that has passed is no failure: the job stays active without a timer, and 0 is
    // returned.
    if (platform::FileTimeToU64(ft) <= local_now_u64() || platform::FileTimeToU64(ft) <= notBefore) {
      TWINSVC_LOG(service_logger(), LM_INFO, u"The run time of job(id=%u) has passed; it runs only when asked.\n",
                  m_def.id);
      return 0;
    }
  } else {
    std::time_t now = std::time(nullptr);
    // Without this, a timer that fires a little early would find the same run again. For a daily
    // run due at 02:00:00 and handled at 01:59:59, the search starts at 02:00:01 and gives the
    // next day.
    if (notBefore) {
      FILETIME ft = platform::U64ToFileTime(notBefore);
      SYSTEMTIME due;
      if (platform::FileTimeToSystemTime(&ft, &due)) {
        std::tm tm{};
        tm.tm_year = due.wYear - 1900;
        tm.tm_mon = due.wMonth - 1;
        tm.tm_mday = due.wDay;
        tm.tm_hour = due.wHour;
        tm.tm_min = due.wMinute;
        tm.tm_sec = due.wSecond + 1;  // never the same instant again
        // mktime is left to work out whether summer time applies. It also carries a second of 60
        // into the next minute.
        tm.tm_isdst = -1;
        std::time_t t = std::mktime(&tm);
        // The start of the search only moves forward, so runs missed while the clock went on are
        // not made up.
        if (t != static_cast<std::time_t>(-1) && t > now) now = t;
      }
    }
    if (next_run_time(m_def.schedule, now, next) != 0) return -1;
  }
  if (m_services.dispatcher->add_timer_at_local_time(this, next) < 0) return -1;
  CString when;
  FormatTime(next, when);
  if (notBefore == 0 && !afterClockChange) {
    TWINSVC_LOG(service_logger(), LM_INFO, u"Activate job(id=%u). The next run time is %s.\n", m_def.id,
                when.GetString());
  } else if (afterClockChange) {
    TWINSVC_LOG(service_logger(), LM_INFO,
                u"The system time has been changed. The next run time of job(id=%u) is %s.\n", m_def.id,
                when.GetString());
  } else {
    TWINSVC_LOG(service_logger(), LM_INFO, u"The next run time of job(id=%u) is %s.\n", m_def.id, when.GetString());
  }
  return 0;
}

// May be called again on an active job: folders already watched are skipped and a pending timer is
// replaced. The failures after the catalog is open close it again, and with it closed on_change
// ignores events.
int Job::activate() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const DWORD id = static_cast<DWORD>(m_def.id);
  if (!m_statusMade) {
    if (m_status.Open(id, true) != 0) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Fail to create job(id=%u) status shared memory. err=%u, %m\n", id,
                  platform::GetLastError());
      return -1;
    }
    // The block stays open through deactivate, so a job that is activated again goes on with the
    // same one.
    m_statusMade = true;
    share_job_path(m_status.path(), readers());
  }
  if (!m_catalog.is_open()) {
    CString path = CatalogPath(id);
    if (path.IsEmpty() || m_catalog.Open(path) != 0) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Fail to open job(id=%u) catalog database. err=%u\n", id,
                  m_catalog.result_code());
      return -1;
    }
  }
  // Checked before any listener is added, because copies written inside a watched source would
  // raise new events without end.
  if (CheckLayout() != 0) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Fail to activate job(id=%u). err=%u, %m\n", id,
                platform::GetLastError());
    m_catalog.Close();
    return -1;
  }
  if (m_def.schedule.category == SC_CONTINUOUS || m_def.schedule.category == SC_NOW) {
    for (const DirectoryEntry& d : m_def.directories) {
      if (std::find(m_watching.begin(), m_watching.end(), d.path) != m_watching.end()) continue;
      if (m_services.watcher->add_listener(d.path, this) != 0) {
        TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to monitor job (id=%u) source '%s'. err=%u, %m\n", id,
                    d.path.GetString(), platform::GetLastError());
        // One source that cannot be watched does not stop the others. The job fails below when not
        // a single one could be added.
        continue;
      }
      m_watching.push_back(d.path);
    }
    if (m_watching.empty()) {
      // The caller reads the last error, so a code is supplied if none was left, as when the job
      // has no folders.
      if (platform::GetLastError() == 0) platform::SetLastError(ERROR_PATH_NOT_FOUND);
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Fail to activate job(id=%u). err=%u, %m\n", id,
                  platform::GetLastError());
      m_catalog.Close();
      return -1;
    }
    m_status.set_state(JS_ACTIVE);
    TWINSVC_LOG(service_logger(), LM_INFO, u"Activate job(id=%u).\n", id);
    return 0;
  }
  // Cancelled first so that a second activation does not leave two timers for one job.
  if (timer_id >= 0) m_services.dispatcher->cancel_timer(this);
  if (Schedule(false, 0) != 0) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Fail to activate job(id=%u). err=%u, %m\n", id,
                platform::GetLastError());
    m_catalog.Close();
    return -1;
  }
  m_status.set_state(JS_ACTIVE);
  return 0;
}

// Takes back listeners, timer and catalog but leaves a running pass alone; stop_pass ends that.
// Calling it on an inactive job does no harm.
int Job::deactivate() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (const CString& path : m_watching) m_services.watcher->remove_listener(path, this);
  // Worked out before the members are cleared, so that a repeated call writes no second log line.
  const bool wasActive = !m_watching.empty() || timer_id >= 0 || m_catalog.is_open();
  m_watching.clear();
  if (timer_id >= 0) m_services.dispatcher->cancel_timer(this);
  m_catalog.Close();
  if (m_statusMade) m_status.set_state(JS_DEACTIVE);
  if (wasActive) TWINSVC_LOG(service_logger(), LM_INFO, u"Deactivate job(id=%u).\n", m_def.id);
  return 0;
}

// ---------------------------------------------------------------------------

void Job::on_change(DWORD action, const char16_t* watched, const char16_t* name, const char16_t* new_name) {
  if (!name) return;  // a watch that ended
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // An event can still arrive after deactivate or a failed activate and is dropped here.
  if (!m_catalog.is_open()) return;
  if (in_system_volume_information(watched)) return;
  const CString w(watched), n(name);
  // The numbers are the Win32 FILE_ACTION values. A rename comes as one call with both names, and
  // without the new name it is ignored.
  switch (action) {
    case 1: Added(w, n); break;
    case 2: Removed(w, n); break;
    case 3: Modified(w, n); break;
    case 4:
      if (new_name) Renamed(w, n, CString(new_name));
      break;
    // Here `name` is the subtree whose single events cannot be relied on, so it is compared as a
    // whole.
    case Directory_Changes_Manager::kRescan: resync(w, n); break;
    default: break;
  }
}

DWORD Job::MakeFolder(const CString& dst, const CString& src) const {
  auto root = destination_root();
  auto linux = root ? root->map(dst) : std::nullopt;
  if (!root || !linux) return ERROR_PATH_NOT_FOUND;
  // The source folder's path goes along when it is local; for a network source none is given.
  std::optional<std::string> source = IsUnc(src) ? std::nullopt : platform::ToLinuxPath(src.str());
  ConsoleUserScope asUser(dst);
  int fd = -1;
  // The folder is opened just to have it made, so the descriptor is closed at once.
  int e = root->open_folder(*linux, true, &fd, source ? &*source : nullptr);
  if (e) return static_cast<DWORD>(destination_error(e));
  ::close(fd);
  return ERROR_SUCCESS;
}

// Works on the path exactly as given: callers pass the plain name for a folder and the real_copy
// name for a file. A missing copy has its own code, which Removed may overlook.
DWORD Job::RemoveCopy(const CString& dst) const {
  auto root = destination_root();
  auto linux = root ? root->map(dst) : std::nullopt;
  if (!root || !linux) return ERROR_PATH_NOT_FOUND;
  ConsoleUserScope asUser(dst);
  int e = root->remove(*linux);
  if (e == ENOENT) return ERROR_FILE_NOT_FOUND;
  return e ? static_cast<DWORD>(destination_error(e)) : ERROR_SUCCESS;
}

// Any failure is answered with false and no log, because Renamed then falls back to a fresh copy.
bool Job::MoveCopy(const CString& from, const CString& to) const {
  auto root = destination_root();
  if (!root) return false;
  auto a = root->map(from), b = root->map(to);
  if (!a || !b) return false;
  ConsoleUserScope asUser(from);
  return root->rename(*a, *b, true, false) == 0;
}

void Job::Added(const CString& watched, const CString& name) {
  const CString src = join_path(watched, name);
  CString dst;
  if (!m_mapper->map(watched, name, m_def.destination, dst)) return;
  // Tested before anything is written, as the checks that follow lead straight to work in the
  // destination.
  if (!confined(dst)) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Copy '%s' of job(id=%u) would leave the destination; not made.\n",
                dst.GetString(), m_def.id);
    return;
  }
  // The kind is taken from the disk now, not from the event. A name that has vanished again or is
  // a device or socket ends at the test for regular files below.
  const int kind = KindOf(src, file_owner());
  if (kind == 2) {
    SetAsideLinkCopy(dst, watched, name);
    if (DWORD e = MakeFolder(dst, src)) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to create directory '%s'.Job id=%u, err=%u, %m\n",
                  dst.GetString(), m_def.id, e);
    }
    m_catalog.AddDirectoryPair(src, dst);
    return;
  }
  if (kind == 4) {
    // Links skip CopyWanted, since its comparison reads files; MirrorLink compares the link texts
    // itself.
    if (!Selected(watched, name) || !passes_filter(name)) return;
    if (DWORD e = MirrorLink(src, dst, watched, name)) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to copy link '%s' of job(id=%u), err=%u, %m\n",
                  src.GetString(), m_def.id, e);
      return;
    }
    m_catalog.AddFilePair(src, dst);
    return;
  }
  if (kind != 1 || !CopyWanted(src, dst, watched, name)) return;
  // A new name of a file whose other names have their copy: it becomes a
  // name of that copy, as the next pass would make it.
  std::pair<dev_t, ino_t> identity{};
  if (const NameGroup* group = GroupOf(src, &identity)) {
    for (const auto& [otherWatched, otherName] : *group) {
      std::pair<dev_t, ino_t> other{};
      CString otherDst;
      // The other name must still be this file, and its copy must not be under way, as a link to
      // an unfinished or soon replaced copy would be wrong. If linking fails, the next name is
      // tried and in the end the file is copied.
      if (!GroupOf(join_path(otherWatched, otherName), &other) || other != identity ||
          !m_mapper->map(otherWatched, otherName, m_def.destination, otherDst) || otherDst.str() == dst.str() ||
          m_services.transfers->holds(otherDst) || MirrorHardLink(otherDst, dst, watched, name) != 0)
        continue;
      // Adding to the group may move its entries, so the loop's references are not used again and
      // the method returns.
      m_nameGroups[identity].emplace_back(watched, name);
      m_catalog.AddFilePair(src, dst);
      return;
    }
  }
  // Seen twice (a folder's listing and the file's own event): the copy
  // under way starts over rather than a second one beside it.
  if (m_services.transfers->restart_for(dst) != 0) {
    // Reached when no transfer for this copy could be restarted. The old copy must be moved away
    // before the new transfer is started.
    Revise(dst, watched, name);
    Copy(src, dst);
  }
  m_catalog.AddFilePair(src, dst);
}

void Job::Modified(const CString& watched, const CString& name) {
  const CString src = join_path(watched, name);
  CString dst;
  if (!m_mapper->map(watched, name, m_def.destination, dst) || !confined(dst)) return;
  // Changes reported for folders and links are ignored; so is a change after which the copy still
  // matches.
  if (KindOf(src, file_owner()) != 1 || !CopyWanted(src, dst, watched, name)) return;
  // A running transfer just begins again, and the steps below were taken when it was first
  // started.
  if (m_services.transfers->restart_for(dst) == 0) return;
  // Asked before Revise, which moves the old copy away and would make the answer false.
  const bool hadCopy = KindOf(real_copy(dst), file_owner(), destination_root().get()) == 1;
  Revise(dst, watched, name);
  // A file of several names: the copies of its other names stay names of
  // this one, so that each shows the change at once.
  std::pair<dev_t, ino_t> identity{};
  std::function<void()> whole;
  if (GroupOf(src, &identity)) {
    // The transfer may end after the job is gone, so the callback checks m_alive before it touches
    // `this` and carries its own copies of the names.
    std::weak_ptr<int> alive = m_alive;
    whole = [this, alive, watched, name, dst] {
      if (!alive.lock()) return;
      std::lock_guard<std::recursive_mutex> l(m_lock);
      // A job deactivated in the meantime has its catalog closed and makes no more links.
      if (m_catalog.is_open()) RelinkGroup(watched, name, dst);
    };
  }
  Copy(src, dst, std::move(whole));
  // A file changed before the job watched it gets its pair with its first copy.
  if (!hadCopy) m_catalog.AddFilePair(src, dst);
}

void Job::Removed(const CString& watched, const CString& name) {
  if (!m_def.synch_deletion) return;
  CString dst;
  if (!m_mapper->map(watched, name, m_def.destination, dst)) return;
  if (!confined(dst)) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to remove file '%s'.Job id=%u, err=%u, %m\n", dst.GetString(),
                m_def.id, ERROR_ACCESS_DENIED);
    return;
  }
  // The source is gone, so the copy tells whether this was a folder. A compressed file is not
  // found under its plain name and goes on to the file part.
  if (KindOf(dst, file_owner(), destination_root().get()) == 2) {
    if (DWORD e = RemoveCopy(dst)) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to remove directory '%s'.Job id=%u, err=%u, %m\n",
                  dst.GetString(), m_def.id, e);
    }
    m_catalog.RemoveDirectoryTree(dst);
    return;
  }
  // The transfer is dropped before the copy is removed, or it could put the copy back. A negative
  // answer means there was none.
  const int dropped = m_services.transfers->drop_for(dst);
  // A copy abandoned half-way leaves the old copy in place: it goes too,
  // and so does the pair, whether or not a transfer was running.
  const CString real = real_copy(dst);
  DWORD e = RemoveCopy(real);
  // A missing copy is expected when a transfer was dropped, since it may have been the first for
  // that file. Without one, the failure is logged.
  if (e != ERROR_SUCCESS && !(dropped >= 0 && (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND))) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to remove file '%s'.Job id=%u, err=%u, %m\n", real.GetString(),
                m_def.id, e);
  }
  m_catalog.RemoveFilePair(dst);
}

void Job::Renamed(const CString& watched, const CString& oldName, const CString& newName) {
  CString dstOld, dstNew;
  if (!m_mapper->map(watched, oldName, m_def.destination, dstOld) ||
      !m_mapper->map(watched, newName, m_def.destination, dstNew))
    return;
  if (!confined(dstOld) || !confined(dstNew)) return;
  const CString srcOld = join_path(watched, oldName), srcNew = join_path(watched, newName);
  // If the old name's copy is still on its way, changing the transfer's target is all the rename
  // needs.
  if (m_services.transfers->retarget(srcNew, dstOld, dstNew) == 0) return;
  bool newTemporary = false;
  {
    Owner_Scope asOwner(file_owner());
    newTemporary = asOwner.ok() && is_temporary(srcNew);
  }
  // An Office save renames the document to a temporary name first; the
  // saved document arrives by a later event.
  if (ExtensionIn(oldName, {u"docx", u"xlsx", u"pptx"}) && newTemporary) {
    // When `report.docx` becomes a temporary file, its copy is kept as a revision and no copy of
    // the temporary name is made.
    Revise(dstOld, watched, oldName);
    return;
  }
  if ((ExtensionIn(oldName, {u"doc", u"xls", u"ppt"}) && newTemporary) || ExtensionIn(newName, {u"doc", u"xls", u"ppt"}))
    Revise(dstOld, watched, oldName);
  // Asked of the new name, because the old one no longer exists on the source side.
  const int kind = KindOf(srcNew, file_owner());
  // The first attempt uses the names as kept, with `.gz` under compression. Folders never carry
  // that ending, so they get a second attempt with plain names.
  if (MoveCopy(real_copy(dstOld), real_copy(dstNew)) || (kind == 2 && MoveCopy(dstOld, dstNew))) {
    m_catalog.RenameFilePair(srcOld, srcNew, dstOld, dstNew);
    // A change just before the rename found its name gone and was dropped:
    // the moved copy is then behind its source and is made again.
    if (kind == 1 && Selected(watched, newName) && passes_filter(newName) && !newTemporary && !unchanged(dstNew, srcNew))
      Copy(srcNew, dstNew);
    return;
  }
  if (kind == 1) {
    // No old copy could be moved, so the file is copied under its new name and the old pair is
    // exchanged for a new one.
    Copy(srcNew, dstNew);
    m_catalog.RemoveFilePair(dstOld);
    m_catalog.AddFilePair(srcNew, dstNew);
  } else if (kind == 4) {
    // The old pair goes only after the link has been made; on failure the catalog stays as it was.
    if (MirrorLink(srcNew, dstNew, watched, newName) == 0) {
      m_catalog.RemoveFilePair(dstOld);
      m_catalog.AddFilePair(srcNew, dstNew);
    }
  } else if (kind == 2) {
    // A folder whose copy could not follow: its content is copied anew.
    resync(watched, newName);
  }
}

// Compares a subtree with its copies in two walks, first making what is missing or outdated, then
// removing copies without a source if deletions are followed. An empty subtree means the whole
// watched folder.
void Job::resync(const CString& watched, const CString& subtree) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_catalog.is_open()) return;
  const CString top = join_path(watched, subtree);
  auto linuxTop = platform::ToLinuxPath(top.str());
  if (!linuxTop) return;
  std::string base = *linuxTop;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::shared_ptr<const Job_Owner> owner = file_owner();
  // Both walks use paths relative to the subtree, while the mapper wants names relative to the
  // watched folder: in subtree `docs`, `a/b.txt` becomes `docs\a\b.txt`.
  auto relName = [&](const std::string& rel) {
    CString r = WindowsRel(rel);
    return subtree.IsEmpty() ? r : (r.IsEmpty() ? subtree : join_path(subtree, r));
  };
  // Sources: whatever is not in the destination as it is now is copied.
  std::deque<std::string> queue{""};
  // Folders already listed, by device and inode. A folder reachable by two ways, such as through a
  // bind mount, is walked once and cannot cause an endless loop.
  std::set<std::pair<dev_t, ino_t>> seen;
  while (!queue.empty()) {
    std::string rel = queue.front();
    queue.pop_front();
    std::string folder = rel.empty() ? base : base + "/" + rel;
    DIR* dir = OpenListing(folder, owner, rel.empty());
    // A folder that cannot be opened is passed over and the walk goes on.
    if (!dir) continue;
    struct stat self {};
    if (::fstat(::dirfd(dir), &self) != 0 || !seen.insert({self.st_dev, self.st_ino}).second) {
      ::closedir(dir);
      continue;
    }
    // Subfolders are queued after the listing is closed, so one listing is open at a time however
    // deep the tree is.
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(dir)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      struct stat st {};
      // The entry may have disappeared since it was listed.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string child = rel.empty() ? e->d_name : rel + "/" + e->d_name;
      const CString name = relName(child);
      if (S_ISDIR(st.st_mode)) {
        // The folder's copy is made here; the catalog learns the folder with
        // its first file, one transaction rather than one per folder.
        CString dst;
        // Work is done only where no folder stands yet, so a repeated resync leaves existing
        // folders alone.
        if (m_mapper->map(watched, name, m_def.destination, dst) && confined(dst) &&
            KindOf(dst, owner, destination_root().get()) != 2) {
          SetAsideLinkCopy(dst, watched, name);
          MakeFolder(dst, join_path(watched, name));
        }
        subdirs.push_back(child);
      } else if (S_ISLNK(st.st_mode)) {
        // A link's copy is a link of its text, never what it names.
        CString dst;
        const CString src = join_path(watched, name);
        if (!m_mapper->map(watched, name, m_def.destination, dst) || !confined(dst) || !Selected(watched, name) ||
            !passes_filter(name))
          continue;
        // The path is built from the bytes readdir gave, so it names this very entry whatever the
        // conversion to UTF-16 does.
        if (MirrorLink(src, dst, watched, name, folder + "/" + e->d_name) == 0) m_catalog.AddFilePair(src, dst);
      } else if (S_ISREG(st.st_mode)) {
        CString dst;
        if (!m_mapper->map(watched, name, m_def.destination, dst)) continue;
        // A copy already on its way is not made twice.
        if (!confined(dst) || m_services.transfers->holds(dst) ||
            !CopyWanted(join_path(watched, name), dst, watched, name))
          continue;
        // As in Modified, this must be known before the old copy is revised.
        const bool hadCopy = KindOf(real_copy(dst), file_owner(), destination_root().get()) == 1;
        Revise(dst, watched, name);
        Copy(join_path(watched, name), dst);
        if (!hadCopy) m_catalog.AddFilePair(join_path(watched, name), dst);
      }
    }
    ::closedir(dir);
    for (auto& s : subdirs) queue.push_back(std::move(s));
  }
  if (!m_def.synch_deletion) return;
  // Copies: whatever has no source any more goes.
  CString dstTop;
  // The second walk goes through the destination and looks for each copy's source by the same
  // relative path.
  if (!m_mapper->map(watched, subtree, m_def.destination, dstTop)) return;
  auto dstRoot = destination_root();
  auto linuxDst = dstRoot ? dstRoot->map(dstTop) : std::nullopt;
  if (!linuxDst) return;
  std::string dstBase = *linuxDst;
  while (dstBase.size() > 1 && dstBase.back() == '/') dstBase.pop_back();
  queue.assign(1, "");
  while (!queue.empty()) {
    std::string rel = queue.front();
    queue.pop_front();
    std::string folder = rel.empty() ? dstBase : dstBase + "/" + rel;
    DIR* dir = OpenListing(folder, owner, rel.empty());
    if (!dir) continue;
    std::vector<std::string> subdirs;
    // Collected first and removed after the listing is closed, so that the folder is not changed
    // while it is being read.
    std::vector<CString> gone;
    while (dirent* e = ::readdir(dir)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string entry = e->d_name;
      // Files in the making, such as `.#a.txt.812-l0.part`, have no source of that name and would
      // otherwise be deleted under their writer.
      if (entry.rfind(".#", 0) == 0 && entry.size() > 5 && entry.compare(entry.size() - 5, 5, ".part") == 0) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string sourceEntry = entry;
      if (!S_ISDIR(st.st_mode) && m_def.compression) {
        // With compression a file's copy ends in `.gz`, so other files are left alone.
        // `report.txt.gz` is checked against `report.txt`, and a file named just `.gz` is skipped.
        if (entry.size() <= 3 || entry.compare(entry.size() - 3, 3, ".gz") != 0) continue;
        sourceEntry = entry.substr(0, entry.size() - 3);
      }
      std::string child = rel.empty() ? sourceEntry : rel + "/" + sourceEntry;
      std::string sourcePath = base + "/" + child;
      struct stat sst {};
      // Gone when the owner finds no such name; kept when it is not known.
      int missing = -1;
      {
        Owner_Scope asOwner(owner);
        if (asOwner.ok()) {
          // The look is made with the owner's rights, and just two errors prove absence. With a
          // refused permission, for example, the value stays -1 and the copy is kept.
          if (::lstat(sourcePath.c_str(), &sst) == 0) missing = 0;
          else if (errno == ENOENT || errno == ENOTDIR) missing = 1;
        }
      }
      if (missing < 0) continue;
      if (missing) {
        gone.push_back(relName(child));
      } else if (S_ISDIR(st.st_mode) && S_ISDIR(sst.st_mode)) {
        // The walk goes deeper only where both sides are folders. A folder listed in `gone` is not
        // queued, since it is removed as a whole.
        subdirs.push_back(rel.empty() ? entry : rel + "/" + entry);
      }
    }
    ::closedir(dir);
    // Removed does the same work as for a live event, including dropping a transfer and the
    // catalog entry.
    for (const CString& name : gone) Removed(watched, name);
    for (auto& s : subdirs) queue.push_back(std::move(s));
  }
}

// ---------------------------------------------------------------------------

void Job::handle_timeout(DWORD due_low, DWORD due_high) {
  // The timer has fired and is used up, so there is nothing left to cancel; Schedule sets a new
  // one.
  timer_id = -1;
  // Both halves with all bits set are the dispatcher's sign for a changed clock. No pass is
  // started then, and the next run is worked out from the new time.
  const bool clockChanged = due_low == 0xFFFFFFFFu && due_high == 0xFFFFFFFFu;
  const ULONGLONG due = static_cast<ULONGLONG>(due_high) << 32 | due_low;
  // If a pass is still running, start_pass refuses and this run is left out; the next one is
  // scheduled all the same.
  if (!clockChanged) start_pass();
  if (Schedule(clockChanged, clockChanged ? 0 : due) != 0) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to schedule the job(id=%u). err=%u, %m\n", m_def.id,
                platform::GetLastError());
  }
}

void Job::on_volume(const char16_t* drive, bool arrived) {
  GUID id{};
  if (!m_services.disks || m_services.disks->uuid_of(drive, id) != 0) return;
  // A job without a recorded volume id does not react to drives coming and going.
  if (IsZeroGuid(m_def.destination_volume_id) || !(id == m_def.destination_volume_id)) return;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (arrived) {
    // The volume may return under another letter: with `F:` arriving, `E:\Backup` becomes
    // `F:\Backup`. Network destinations are not changed.
    if (!IsUnc(m_def.destination) && m_def.destination.GetLength() >= 2 && m_def.destination[1] == u':')
      m_def.destination = CString(drive) + m_def.destination.Mid(2);
    m_destinationReal = ResolvedWindows(m_def.destination);
    {
      std::lock_guard<std::mutex> rootLock(m_rootLock);
      // The cached root belongs to the place where the volume was before, so it is opened again at
      // the next use.
      m_root.reset();
    }
    if (m_def.active && (!m_statusMade || m_status.state() != JS_ACTIVE)) activate();
  } else if (m_statusMade && m_status.state() != JS_DEACTIVE) {
    deactivate();
  }
}

void Job::set_retain_full_path(bool retain) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Copies already made stay where the old mapping put them; only later mappings use the new rule.
  if (retain == m_def.retain_full_path) return;
  m_def.retain_full_path = retain;
  m_mapper = make_mapper(retain);
}

void Job::resolve_destination() {
  if (IsUnc(m_def.destination) || IsZeroGuid(m_def.destination_volume_id) || !m_services.disks) return;
  CString root;
  // A volume that is not present leaves the destination as it was written.
  if (m_services.disks->root_of(m_def.destination_volume_id, root) != 0) return;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_def.destination.GetLength() >= 2 && m_def.destination[1] == u':')
    m_def.destination = root + m_def.destination.Mid(2);
}

// ---------------------------------------------------------------------------

int Job::start_pass() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A job that was never activated or is deactivated takes no pass.
  if (!m_statusMade || m_status.state() == JS_DEACTIVE) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // One pass at a time: m_pass stays set until EndOfPass, even after a stop has been asked for.
  if (m_pass) {
    platform::SetLastError(ERROR_ALREADY_EXISTS);
    return -1;
  }
  // The pass is owned through this pointer until EndOfPass posts its deletion.
  m_pass = new Asynch_Backup_Transfer_T(*this, *m_services.dispatcher, *m_services.transfers);
  m_passStopped = false;
  m_handedOver = false;
  if (on_pass_begin) on_pass_begin();
  m_status.set_state(JS_BACKING_UP);
  // The pointer is kept for the script's callback, which compares it with m_pass to see whether
  // its pass is still the current one.
  Asynch_Backup_Transfer_T* pass = m_pass;
  std::weak_ptr<int> alive = m_alive;
  // The pass gets its place once the pre-job script has ended.
  run_script(static_cast<DWORD>(m_def.id), m_def.pre_job_script,
             [this, pass, alive](DWORD) {
               if (alive.lock()) HandOver(pass);
             },
             m_services.dispatcher, script_user ? &*script_user : nullptr);
  TWINSVC_LOG(service_logger(), LM_INFO, u"Start backup job(id=%u).\n", m_def.id);
  return 0;
}

void Job::HandOver(Asynch_Backup_Transfer_T* pass) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The pass may have ended or been replaced while the script ran.
  if (m_pass != pass) return;
  m_handedOver = true;
  // The stop came during the script, before the transfers knew the pass. It is therefore stopped
  // directly and not handed to them.
  if (m_passStopped) {
    pass->stop(true);
    return;
  }
  m_services.transfers->run_pass(pass);
}

// Asks for the stop and returns before the pass has ended; has_pass answers true until EndOfPass
// has run.
int Job::stop_pass() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_pass) {
    platform::SetLastError(ERROR_NOT_FOUND);
    return -1;
  }
  if (m_passStopped) return 0;
  m_passStopped = true;
  Asynch_Backup_Transfer_T* pass = m_pass;
  std::weak_ptr<int> alive = m_alive;
  run_on_dispatcher(*m_services.dispatcher, [this, pass, alive] {
    if (!alive.lock()) return;
    std::lock_guard<std::recursive_mutex> l(m_lock);
    // Checked when the call runs, not when it was queued. A pass not yet handed over is left to
    // HandOver, which sees m_passStopped.
    if (m_pass == pass && m_handedOver) m_services.transfers->stop_pass(pass);
  });
  m_status.set_state(JS_ACTIVE);
  TWINSVC_LOG(service_logger(), LM_INFO, u"Stop backup job(id=%u).\n", m_def.id);
  return 0;
}

void Job::EndOfPass(Asynch_Backup_Transfer_T* pass) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The history is written from the status block while it still holds this pass's result.
  if (m_status.is_open()) {
    const Job_Readers who = readers();
    append_history(static_cast<DWORD>(m_def.id), *m_status.block(), &who);
  }
  // The pass is still on the stack of its own last step: it goes later.
  PostLater(*m_services.dispatcher, [pass] { delete pass; });
  // From here a new pass may start, even while the post-job script runs, and the destructor's loop
  // can end.
  if (m_pass == pass) m_pass = nullptr;
  std::weak_ptr<int> alive = m_alive;
  run_script(static_cast<DWORD>(m_def.id), m_def.post_job_script,
             [this, alive](DWORD) {
               if (!alive.lock()) return;
               std::lock_guard<std::recursive_mutex> l(m_lock);
               if (on_pass_end) on_pass_end();
               // A state set in the meantime, such as JS_DEACTIVE, is kept; only a job still
               // marked as backing up returns to active.
               if (m_status.state() == JS_BACKING_UP) m_status.set_state(JS_ACTIVE);
               TWINSVC_LOG(service_logger(), LM_INFO, u"Finish backup job(id=%u).\n", m_def.id);
             },
             m_services.dispatcher, script_user ? &*script_user : nullptr);
}

}  // namespace twinsvc
