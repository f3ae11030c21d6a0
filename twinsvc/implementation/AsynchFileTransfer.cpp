/*
 * Copies files, plain or gzip-compressed, in a chain of asynchronous steps, and queues copies and
 * backup passes behind a limit. start() hands OpenFiles to the dispatcher and its completion
 * arrives in OnOpened; from there Read, OnRead, Write and OnWrite lead to one another until the
 * source ends, and End renames the result and calls on_finished. Data goes into a temporary file
 * beside the target, so a partial copy does not take the target's name. m_state tells what a
 * completion has to do next, and while m_pending is set a cancel or restart is only noted there
 * for the completion to act on. Transfer_Manager keeps its running and waiting entries under one
 * recursive lock, because starting or ending an entry can call back into it.
 */
#include "twinsvc/implementation/AsynchFileTransfer.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/ConsoleUserToken.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace twinsvc {

namespace {

constexpr DWORD ERROR_INTERNAL_ERROR = 1359;

// With these defaults a busy destination is waited for up to 30 times, 5000 ms each, so about 150
// seconds pass before the copy fails. Both values are read again at each wait, so a change through
// set_retry also reaches copies already under way.
std::atomic<DWORD> g_retryDelayMs{5000};
std::atomic<int> g_retryTries{30};
std::atomic<std::uint64_t> g_tempCounter{0};
std::atomic<pid_t> g_processId{0};

// The process's id, read once per process: a child of a fork reads its own.
pid_t ProcessId() {
  // Zero means "not read yet". Relaxed order is enough: threads that race here all store the same
  // id.
  pid_t id = g_processId.load(std::memory_order_relaxed);
  if (id == 0) {
    // The static's initializer runs once, and it runs before the id is stored, so a fork cannot
    // give a child a cached id without the handler that clears it.
    static const int registered =
        ::pthread_atfork(nullptr, nullptr, [] { g_processId.store(0, std::memory_order_relaxed); });
    (void)registered;
    id = ::getpid();
    g_processId.store(id, std::memory_order_relaxed);
  }
  return id;
}

// Carries a function through the completion port to the dispatcher's thread. It must be made with
// new, because it deletes itself when handled.
class CallPacket : public Completion_Handler {
 public:
  explicit CallPacket(std::function<void()> call) : m_call(std::move(call)) {}
  void handle_completion(DWORD, DWORD, void*) override {
    // The function is moved out first: after the delete m_call no longer exists, and the packet is
    // freed even if the call runs for long.
    auto call = std::move(m_call);
    delete this;
    call();
  }

 private:
  std::function<void()> m_call;
};

// A copy of the continuous runtime: it tells the manager when it ends and
// goes away.
class Continuous_Copy : public Asynch_File_Transfer_T {
 public:
  // Must be made with new, since on_finished deletes it. The manager and the dispatcher are kept
  // by reference and have to outlive the copy.
  Continuous_Copy(bool compressed, Transfer_Manager& manager, Completion_Port_Dispatcher& d,
                  std::function<void()> whole)
      : Asynch_File_Transfer_T(compressed, d), m_manager(manager), m_whole(std::move(whole)) {}
  void on_finished() override {
    // What follows a whole copy is done before the manager counts it ended,
    // so that an idle manager means every such step is done too.
    if (succeeded() && m_whole) m_whole();
    // The manager forgets the pointer before the object goes, so no list is left holding a deleted
    // copy. This call may also start the next waiting entry.
    m_manager.finished(this);
    delete this;
  }

 private:
  Transfer_Manager& m_manager;
  std::function<void()> m_whole;
};

// Copies' paths are made by one mapping from their sources' names, which on
// Linux are exact: "X.h" and "x.h" are two copies, never one.
bool EqualPaths(const CString& a, const CString& b) { return a.str() == b.str(); }

// Splits a 64-bit offset into the two halves of an OVERLAPPED: 5 GiB, 0x140000000, becomes Offset
// 0x40000000 and OffsetHigh 1.
void SetOffset(OVERLAPPED& o, std::uint64_t offset) {
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// A source with none of these bits costs no attribute write when its copy is sealed.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

// On the dispatcher's thread the call has run when this returns; from another thread it is only
// posted and runs later, so such a caller cannot count on its effects yet.
void run_on_dispatcher(Completion_Port_Dispatcher& dispatcher, std::function<void()> call) {
  if (dispatcher.on_dispatcher_thread()) {
    call();
    return;
  }
  dispatcher.port().Post(0, new CallPacket(std::move(call)), nullptr);
}

// ---------------------------------------------------------------------------

Asynch_File_Transfer_T::Asynch_File_Transfer_T(bool compressed, Completion_Port_Dispatcher& dispatcher)
    : m_dispatcher(dispatcher), m_gzip(compressed) {}

// A timer left behind would fire into a dead object, and a temporary file left behind would stay
// in the destination folder; both go here.
Asynch_File_Transfer_T::~Asynch_File_Transfer_T() {
  if (timer_id >= 0) m_dispatcher.cancel_timer(this);
  CloseFiles(false);
}

// The name the finished copy gets, derived anew from m_destination at each call. The manager's
// searches compare m_destination, not this name.
CString Asynch_File_Transfer_T::target() const { return real_copy_path(m_gzip, m_destination); }

// One transfer has three keys, so that a completion tells which request it belongs to: the
// source's read, the destination's write or the open.
void Asynch_File_Transfer_T::Key::handle_completion(DWORD error, DWORD bytes, void*) {
  switch (m_kind) {
    case kSource: m_t.OnRead(error, bytes); break;
    case kDestination: m_t.OnWrite(error, bytes); break;
    case kOpen: m_t.OnOpened(error, bytes); break;
  }
}

void Asynch_File_Transfer_T::on_finished() {}
void Asynch_File_Transfer_T::on_opened() {}
// Gets (0, bytes) after data or the gzip header is written and (error, 0) from Fail. The last
// compressed output and the trailer are not reported, so the sum can be less than the copy's size.
void Asynch_File_Transfer_T::on_progress(DWORD, DWORD) {}

// Only records and reports the failure. Closing the files and calling on_finished is End's work,
// which the callers go on to or are already in.
void Asynch_File_Transfer_T::Fail(DWORD error, const char16_t* format, const char16_t* path) {
  m_failed = true;
  m_error = error;
  platform::SetLastError(error);
  TWINSVC_LOG(service_logger(), LM_ERROR, format, path, error);
  on_progress(error, 0);
}

// Opens the source and notes its size, owner, mode, times and attributes for SealTemporary. On
// failure o.format and o.onSource tell OnOpened which message and which path to report.
DWORD Asynch_File_Transfer_T::OpenSource(Opening& o) {
  auto linux = o.sourceLinux.empty() ? platform::ToLinuxPath(o.source.str()) : std::optional<std::string>(o.sourceLinux);
  int fd = -1;
  int e = ENOENT;
  {
    // The scope closes right after the open: the later calls work on the descriptor and need no
    // right to the path.
    ConsoleUserScope asUser(o.source);
    if (linux) e = platform::CurrentEnv().Open(*linux, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0, &fd);
  }
  o.onSource = true;
  if (e) {
    // Without a mapped path nothing was opened and e still holds its initial ENOENT; the last
    // error is reported then instead of a translation of e.
    DWORD error = linux ? (e == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(e)) : platform::GetLastError();
    if (e == ELOOP) error = ERROR_ACCESS_DENIED;  // a link is not followed out of the tree
    o.format = u"Fail to open source file '%s'. err=%u, %m\n";
    return error;
  }
  // m_in owns the descriptor from here, so the error return below leaves the closing to
  // CloseFiles.
  m_in = platform::FileHandle::Adopt(fd, *linux, true, false, false);
  platform::FileStat st;
  if (int se = platform::CurrentEnv().StatFd(fd, &st); se != 0 || S_ISDIR(st.mode)) {
    o.format = u"Fail to get attribute of file '%s'. err=%u, %m\n";
    return se ? platform::Win32FromErrno(se) : ERROR_ACCESS_DENIED;
  }
  m_sourceSize = st.size;
  m_sourceUid = st.uid;
  m_sourceGid = st.gid;
  // Drops the file type and keeps the permission, set-ID and sticky bits: 0100644 becomes 0644.
  m_sourceMode = st.mode & 07777;
  m_sourceAccess = platform::TimespecToFileTime(st.accessTime);
  m_sourceWrite = platform::TimespecToFileTime(st.writeTime);
  // A compressed copy takes no attributes. The invalid value is turned into 0 because, tested as a
  // bit mask, it would look like every attribute at once.
  m_sourceAttributes = m_gzip ? 0 : platform::GetFileAttributesLinux(fd, *linux, st);
  if (m_sourceAttributes == INVALID_FILE_ATTRIBUTES) m_sourceAttributes = 0;
  return 0;
}

// 0 opened; else the error, with o.busy when a later try may succeed.
DWORD Asynch_File_Transfer_T::OpenDestination(Opening& o) {
  // Makes the temporary file in the target's folder. The first attempt may use the path found
  // earlier; the second maps the name again, after missing folders were made or a read-only
  // attribute was cleared.
  const CString& finalPath = o.target;
  o.onSource = false;
  o.format = u"Fail to open destination file '%s'. err=%u, %m\n";
  DWORD error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ConsoleUserScope asUser(finalPath);
    auto linux = attempt == 0 && !o.targetKnown.empty() ? std::optional<std::string>(o.targetKnown)
                                                         : o.root ? o.root->map(finalPath)
                                                                  : platform::ToLinuxPath(finalPath.str());
    if (!linux) {
      error = platform::GetLastError();
      break;
    }
    m_targetLinux = *linux;
    // Splits the path for the calls relative to a folder: "/data/a.txt" gives "/data" and "a.txt",
    // while "/a.txt" has its slash at 0 and gives "/" and "a.txt".
    size_t slash = m_targetLinux.rfind('/');
    m_folderLinux = slash == 0 ? "/" : m_targetLinux.substr(0, slash);
    m_finalName = m_targetLinux.substr(slash + 1);
    // Beside its place, under a name no copy and no revision ever has.
    m_tempName = ".#" + m_finalName + "." + std::to_string(ProcessId()) + "-" +
                 std::to_string(g_tempCounter.fetch_add(1)) + ".part";
    // For "a.txt", process 812 and counter 7 the temporary name is ".#a.txt.812-7.part". From here
    // a non-empty m_tempLinux stands for a temporary file that has to be removed, so every failure
    // below clears it.
    m_tempLinux = m_folderLinux + (m_folderLinux == "/" ? "" : "/") + m_tempName;
    // The folder is opened once and every later step goes from it: inside
    // a job's destination, walked from its root without following a link.
    int e = 0;
    if (m_folderFd < 0) {
      if (o.root) {
        // Folders made on the way take their source folders' owner and mode.
        std::string sourceFolder;
        if (m_in.IsValid()) {
          const std::string& from = m_in.LinuxPath();
          const size_t cut = from.rfind('/');
          if (cut != std::string::npos && cut > 0) sourceFolder = from.substr(0, cut);
        }
        e = o.root->open_folder(m_folderLinux, true, &m_folderFd, sourceFolder.empty() ? nullptr : &sourceFolder);
      } else {
        // O_PATH gives a handle that serves only as the base of later calls, so the folder itself
        // need not be readable.
        m_folderFd = ::open(m_folderLinux.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_folderFd < 0) e = errno;
      }
    }
    int fd = -1;
    // e still holds the folder's error, if there was one, and then no file is made. O_EXCL makes
    // an existing file of that name an error instead of something to overwrite.
    if (e == 0)
      // Only ours until it is sealed with the source's owner and mode.
      e = platform::CurrentEnv().OpenAt(m_folderFd, m_folderLinux, m_tempName,
                                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600, &fd);
    if (e == 0) {
      // The folder's name index stays current, so that the next copy into
      // it finds its name without listing the folder again.
      platform::NoteNameAdded(m_folderLinux, m_tempName, m_folderFd);
      m_out = platform::FileHandle::Adopt(fd, m_tempLinux, false, true, false);
      o.format = nullptr;
      return 0;
    }
    if (e == ELOOP || e == EXDEV) {
      // A link where a folder of the destination should be: nothing is
      // made through it, and waiting does not help.
      m_tempLinux.clear();
      return ERROR_ACCESS_DENIED;
    }
    error = e == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(e);
    // A missing folder is made once and the open tried again. With a root this is not needed,
    // since open_folder was already asked to make the folders on the way.
    if ((error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) && attempt == 0 && !o.root) {
      make_directory_chain(parent_folder(finalPath));
      continue;
    }
    if (error == ERROR_ACCESS_DENIED && attempt == 0) {
      // A read-only old copy never stops the rename over it; a file of a
      // job's destination is not touched through its path.
      if (!o.root) {
        DWORD attributes = platform::GetFileAttributesW(finalPath);
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
          platform::SetFileAttributesW(finalPath, FILE_ATTRIBUTE_NORMAL);
      }
      continue;
    }
    break;
  }
  m_tempLinux.clear();
  // A destination its owner may no longer write into is not busy: waiting
  // does not give the right back.
  const bool lostRights = error == ERROR_ACCESS_DENIED && o.root && o.root->owner() && !o.root->writable();
  // Only a denied access or a sharing violation is worth the timed retry in OnOpened. Other
  // errors, such as a full disk, end the copy at once.
  o.busy = (error == ERROR_ACCESS_DENIED && !lostRights) || error == ERROR_SHARING_VIOLATION;
  return error;
}

// Gives the temporary file the source's times, attributes, owner and mode and closes it. Returns 0
// or an errno value; the rename must not follow a failure. Pass true when m_out is associated with
// the completion port.
int Asynch_File_Transfer_T::SealTemporary(bool associated) {
  platform::Env& env = platform::CurrentEnv();
  struct timespec access = platform::FileTimeToTimespec(m_sourceAccess);
  struct timespec write = platform::FileTimeToTimespec(m_sourceWrite);
  // All data must be written by now: a later write would move the modification time away from the
  // source's.
  int e = env.FSetTimes(m_out.Fd(), &access, &write);
  // The attributes go onto the file while it is ours alone, before its
  // name is visible.
  if (e == 0 && !m_gzip && (m_sourceAttributes & kKeptAttributes)) {
    bool stored = false;
    platform::SetNewFileAttributesLinux(m_out.Fd(), m_tempLinux, m_sourceAttributes & ~FILE_ATTRIBUTE_DIRECTORY,
                                        &stored);
  }
  // The copy is never wider than its source: its owner, group and mode,
  // as far as whoever writes may give them; else it stays 0600 and ours.
  if (e == 0) {
    // The owner goes before the mode, because a change of owner can clear the set-user-ID and
    // set-group-ID bits, which fchmod then sets. EPERM is no failure: both steps are left out and
    // the file keeps 0600.
    if (::fchown(m_out.Fd(), m_sourceUid, m_sourceGid) == 0) {
      if (::fchmod(m_out.Fd(), m_sourceMode) != 0) e = errno;
    } else if (errno != EPERM) {
      e = errno;
    }
  }
  // Before the close, because the system may give the same descriptor number to the next open at
  // once.
  if (associated) m_dispatcher.disassociate(m_out.Fd());
  // Closing can report a late write error, so it counts as a failure, but an earlier error is the
  // one returned.
  if (!m_out.Close() && e == 0) e = EIO;
  return e;
}

// Reads, each written straight out, until a read meets the end of the file
// (or a short read completes the size the open found) or the buffer's worth
// is copied (the file grew: the copy goes on in steps); a whole copy is
// sealed here too. A read after the first that fails is left to the copy's
// next read, which reports it as a read's failure.
DWORD Asynch_File_Transfer_T::CopySmallFile(Opening& o) {
  // For a source of 100 bytes the first read gives 100, fewer than asked; after the write o.copied
  // equals m_sourceSize and the loop ends without another read. If the file has shrunk to 80, the
  // sizes differ and a second read meets the end.
  size_t done = 0;
  DWORD asked = kBufferSize;
  DWORD error = Completion_Port_Dispatcher::Transfer(m_in.Fd(), false, m_buffer.get(), asked, 0, done);
  // An empty source ends here: the loop below is skipped and an empty file is sealed.
  if (error == ERROR_HANDLE_EOF) {
    o.endOfFile = true;
  } else if (error) {
    o.format = u"Fail to complete reading file '%s', err=%u, %m\n";
    o.onSource = true;
    return error;
  }
  while (!o.endOfFile) {
    size_t written = 0;
    error = Completion_Port_Dispatcher::Transfer(m_out.Fd(), true, m_buffer.get(), static_cast<DWORD>(done),
                                                 static_cast<off_t>(o.copied), written);
    o.copied += static_cast<DWORD>(written);
    if (error) {
      o.format = u"Fail to complete writing file '%s', err=%u, %m\n";
      return error;
    }
    // Returns without o.sealed, so OnOpened sees the byte count and goes on with Read from that
    // offset.
    if (o.copied >= kBufferSize) return 0;
    // A read that gave less than it asked for and brought the copy to the
    // size the open found has met the end; another read would only say so.
    if (done < asked && o.copied == m_sourceSize) break;
    asked = kBufferSize - o.copied;
    DWORD readError = Completion_Port_Dispatcher::Transfer(m_in.Fd(), false, m_buffer.get(), asked,
                                                           static_cast<off_t>(o.copied), done);
    if (readError == ERROR_HANDLE_EOF) o.endOfFile = true;
    else if (readError) return 0;
  }
  // The scope is needed again for sealing, since the one in OpenDestination ended with that call.
  ConsoleUserScope asUser(o.target);
  if (int e = SealTemporary(false)) {
    o.format = u"Fail to complete writing file '%s', err=%u, %m\n";
    return platform::Win32FromErrno(e);
  }
  o.sealed = true;
  m_in.Close();  // read to its end: only the rename is left
  return 0;
}

// The work behind start(), run through the dispatcher's run_io. Results travel in m_opening, and
// bytes is set only when a small file was copied here. The source is opened first, so a missing
// source leaves no temporary file or new folder behind.
DWORD Asynch_File_Transfer_T::OpenFiles(DWORD& bytes) {
  Opening& o = m_opening;
  // What the job may touch is what its owner may: every step of the open
  // is made with the owner's rights, checked by the kernel at this copy.
  Owner_Scope asOwner(o.root ? o.root->owner() : nullptr);
  if (!asOwner.ok()) {
    o.format = u"Fail to open source file '%s'. err=%u, %m\n";
    o.onSource = true;
    return ERROR_ACCESS_DENIED;
  }
  // The check runs before anything is opened. An answer other than kCheckCopy is not an error, so
  // 0 is returned and OnOpened finds the answer in o.checkResult.
  if (o.check && m_checker) {
    o.checkResult = m_checker(o.source, o.sourceLinux, o.destination, o.target, o.targetKnown);
    if (o.checkResult != kCheckCopy) return 0;
  }
  if (DWORD error = OpenSource(o)) return error;
  if (DWORD error = OpenDestination(o)) return error;
  // Compressed copies, and sources that fill the buffer or more, go through the asynchronous steps
  // instead.
  if (m_gzip || m_sourceSize >= kBufferSize) return 0;
  DWORD error = CopySmallFile(o);
  bytes = o.copied;
  return error;
}

// Returns 0 once the open is under way and -1 when it could not be requested. On -1 on_finished
// has not been called, so the caller has to end the copy, as StartOver and StartEntry do.
int Asynch_File_Transfer_T::start() {
  if (m_source.IsEmpty() || m_destination.IsEmpty()) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Buffers come with the first start: a queued copy costs only its names.
  if (!m_buffer) m_buffer.reset(new unsigned char[kBufferSize]);
  if (m_gzip && !m_output) m_output.reset(new unsigned char[kOutputSize]);
  // Removes what an earlier run left. m_retries is not reset below, because each retry comes
  // through here and would otherwise never use up its tries.
  CloseFiles(false);
  m_failed = false;
  m_succeeded = false;
  m_error = 0;
  m_sourceOffset = 0;
  m_destOffset = 0;
  m_dataStart = m_dataEnd = 0;
  m_checkResult = kCheckCopy;
  // The open works on its own copies of the names, since retarget may change the members while it
  // runs.
  m_opening = Opening{m_source, target(), m_sourceLinux, m_targetKnown, m_root, m_destination, m_check};
  m_state = kOpening;
  // Set before the request goes out, since its completion clears both flags and must not be
  // overtaken by these lines.
  m_pending = true;
  m_openPending = true;
  // False together with ERROR_IO_PENDING is a request under way; only other errors mean that no
  // completion will come.
  if (!m_dispatcher.run_io(&m_openKey, &m_openOverlapped, [this](DWORD& bytes) { return OpenFiles(bytes); }) &&
      platform::GetLastError() != ERROR_IO_PENDING) {
    m_pending = m_openPending = false;
    m_state = kIdle;
    return -1;
  }
  return 0;
}

void Asynch_File_Transfer_T::OnOpened(DWORD error, DWORD bytes) {
  m_pending = false;
  m_openPending = false;
  Opening& o = m_opening;
  // Drops the names and the root, which are no longer needed. The results in m_opening are still
  // read below, and o.sealed even by End.
  o.source = o.target = o.destination = CString();
  o.root.reset();
  // A restart asked for during the open wins over its result, good or bad: the names may have
  // changed meanwhile.
  if (m_state == kRestart) {
    StartOver();
    return;
  }
  // End finds a state other than kEndOfSource here, so it discards the temporary file instead of
  // renaming it.
  if (m_state == kCancelled || error == ERROR_OPERATION_ABORTED) {
    End();
    return;
  }
  if (o.checkResult != kCheckCopy) {
    // Nothing was opened: the copy is not made.
    m_checkResult = o.checkResult;
    m_state = kIdle;
    on_finished();
    return;
  }
  if (error && o.busy) {
    CloseFiles(false);
    // With 30 tries, m_retries goes from 0 to 30 over thirty waits; the next busy open falls
    // through to Fail.
    if (m_retries < g_retryTries.load()) {
      ++m_retries;
      m_state = kWaitingRetry;
      // The due time counts units of 100 ns: 5000 ms times 10000 is 50,000,000 units, or 5
      // seconds.
      m_dispatcher.add_timer(this, g_retryDelayMs.load(), local_now_u64() + g_retryDelayMs.load() * 10000ull);
      return;
    }
  }
  if (error) {
    Fail(error, o.format ? o.format : u"Fail to open destination file '%s'. err=%u, %m\n",
         o.onSource ? m_source : target());
    End();
    return;
  }
  // The tries count for one stretch of waiting, so a successful open gives a later restart the
  // full number again.
  m_retries = 0;
  on_opened();
  if (o.sealed) {
    // A small file, copied whole by the open: only the rename is left.
    m_sourceOffset = m_destOffset = bytes;
    if (bytes) on_progress(0, bytes);
    m_state = kEndOfSource;
    End();
    return;
  }
  if (!m_dispatcher.associate(m_in.Fd(), &m_inKey)) {
    Fail(platform::GetLastError(), u"Fail to register source file '%s' handle to I/O completion port. err=%u, %m\n",
         m_source);
    End();
    return;
  }
  if (!m_dispatcher.associate(m_out.Fd(), &m_outKey)) {
    Fail(platform::GetLastError(),
         u"Fail to register destination file '%s' handle to I/O completion port. err=%u, %m\n", target());
    End();
    return;
  }
  if (bytes) {
    // A small file that grew while the open copied it: the rest in steps.
    m_sourceOffset = m_destOffset = bytes;
    on_progress(0, bytes);
    Read();
    return;
  }
  if (m_gzip) {
    std::memset(&m_zstream, 0, sizeof m_zstream);
    // Negative window bits make raw deflate data without any wrapper, so the gzip header is
    // written here and the checksum and length by Finish.
    if (deflateInit2(&m_zstream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      Fail(ERROR_INTERNAL_ERROR, u"Fail to open destination file '%s'. err=%u, %m\n", target());
      End();
      return;
    }
    m_zActive = true;
    m_crc = crc32(0, nullptr, 0);
    m_count = 0;
    m_zResult = Z_OK;
    m_outputUsed = 0;
    static constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(m_small, kHeader, sizeof kHeader);
    m_state = kWritingHeader;
    WriteOut(m_small, 10);
    return;
  }
  Read();
}

// Asks for the next piece of the source. Its callers have emptied the buffer, so it is filled from
// the start, and the answer comes to OnRead.
void Asynch_File_Transfer_T::Read() {
  m_state = kReading;
  SetOffset(m_inOverlapped, m_sourceOffset);
  m_pending = true;
  // Either way out, success or ERROR_IO_PENDING, leaves the rest to the completion. An end of file
  // reported at once brings none, so Finish is called directly below.
  if (m_dispatcher.read_file(m_in.Fd(), m_buffer.get() + m_dataEnd, kBufferSize - m_dataEnd, &m_inOverlapped)) return;
  DWORD e = platform::GetLastError();
  if (e == ERROR_IO_PENDING) return;
  m_pending = false;
  if (e == ERROR_HANDLE_EOF) {
    m_state = kEndOfSource;
    Finish();
    return;
  }
  Fail(e, u"Fail to initiate reading '%s'. err=%u, %m\n", m_source);
  End();
}

void Asynch_File_Transfer_T::OnRead(DWORD error, DWORD bytes) {
  m_pending = false;
  if (m_state == kRestart && (error == 0 || error == ERROR_OPERATION_ABORTED || error == ERROR_HANDLE_EOF)) {
    StartOver();
    return;
  }
  if (m_state == kCancelled) {
    End();
    return;
  }
  if (error == 0) {
    // m_dataEnd marks how much of the buffer waits to be written; m_sourceOffset is the place in
    // the file for the next read.
    m_dataEnd += bytes;
    m_sourceOffset += bytes;
    Write();
    return;
  }
  if (error == ERROR_HANDLE_EOF) {
    m_state = kEndOfSource;
    Finish();
    return;
  }
  if (error == ERROR_OPERATION_ABORTED) {
    End();
    return;
  }
  Fail(error, u"Fail to complete reading file '%s', err=%u, %m\n", m_source);
  End();
}

// The caller sets m_state first: it chooses the message on failure and tells OnWrite what was
// written. The data must stay in place until OnWrite comes.
void Asynch_File_Transfer_T::WriteOut(const void* data, DWORD bytes) {
  SetOffset(m_outOverlapped, m_destOffset);
  m_pending = true;
  if (m_dispatcher.write_file(m_out.Fd(), data, bytes, &m_outOverlapped)) return;
  DWORD e = platform::GetLastError();
  if (e == ERROR_IO_PENDING) return;
  m_pending = false;
  const CString t = target();
  if (m_state == kWritingHeader) Fail(e, u"Fail to write header '%s'. err=%u, %m\n", t);
  else if (m_state == kFinishing) Fail(e, u"Fail to finalize writing '%s'. err=%u, %m\n", t);
  else if (m_state == kWritingTrailer) Fail(e, u"Fail to write tailer of '%s'. err=%u, %m\n", t);
  else Fail(e, u"Fail to initiate writing '%s'. err=%u, %m\n", t);
  End();
}

void Asynch_File_Transfer_T::Write() {
  m_state = kWritingData;
  if (!m_gzip) {
    DWORD n = m_dataEnd - m_dataStart;
    const unsigned char* at = m_buffer.get() + m_dataStart;
    // Marks the buffer as used up, so that OnWrite goes on with Read. Its bytes stay untouched
    // until then, because no read is requested while the write is out.
    m_dataStart = m_dataEnd = 0;
    WriteOut(at, n);
    return;
  }
  // Output is written only when m_output is full; a partly filled one is carried over to the next
  // read. A full one interrupts the loop, and OnWrite calls Write again for the rest of the input.
  while (m_dataStart < m_dataEnd) {
    m_zstream.next_in = m_buffer.get() + m_dataStart;
    m_zstream.avail_in = m_dataEnd - m_dataStart;
    m_zstream.next_out = m_output.get() + m_outputUsed;
    m_zstream.avail_out = kOutputSize - m_outputUsed;
    int r = deflate(&m_zstream, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) {
      Fail(ERROR_INTERNAL_ERROR, u"Fail to initiate writing '%s'. err=%u, %m\n", target());
      End();
      return;
    }
    m_zResult = r;
    // If 1000 bytes were offered and deflate left 300, 700 were consumed; only those enter the
    // checksum and the length, and m_dataStart moves on by 700.
    DWORD consumed = (m_dataEnd - m_dataStart) - m_zstream.avail_in;
    m_crc = crc32(m_crc, m_buffer.get() + m_dataStart, consumed);
    m_count += consumed;
    m_dataStart += consumed;
    m_outputUsed = kOutputSize - m_zstream.avail_out;
    if (m_zstream.avail_out == 0) {
      WriteOut(m_output.get(), kOutputSize);
      return;
    }
  }
  m_dataStart = m_dataEnd = 0;
  Read();
}

void Asynch_File_Transfer_T::OnWrite(DWORD error, DWORD bytes) {
  m_pending = false;
  if (m_state == kRestart && (error == 0 || error == ERROR_OPERATION_ABORTED)) {
    StartOver();
    return;
  }
  if (m_state == kCancelled) {
    End();
    return;
  }
  if (error == ERROR_OPERATION_ABORTED) {
    End();
    return;
  }
  if (error != 0) {
    Fail(error, u"Fail to complete writing file '%s', err=%u, %m\n", target());
    End();
    return;
  }
  // Counts compressed bytes for a gzip copy, so it may differ from m_sourceOffset.
  m_destOffset += bytes;
  if (m_state == kFinishing) {
    m_outputUsed = 0;
    Finish();
    return;
  }
  if (m_state == kWritingTrailer) {
    // The trailer was the last write, and this state is End's sign that the copy is whole.
    m_state = kEndOfSource;
    End();
    return;
  }
  // Not earlier, since m_output must keep its content while the write is out.
  if (m_gzip && m_state == kWritingData) m_outputUsed = 0;
  on_progress(0, bytes);
  if (m_dataStart < m_dataEnd) Write();
  else {
    m_dataStart = m_dataEnd = 0;
    Read();
  }
}

// Runs once for each piece of output left in deflate. If the rest fills one buffer and part of a
// second, three calls are made: two write data, and the third, with the stream ended and nothing
// left, writes the trailer.
void Asynch_File_Transfer_T::Finish() {
  if (!m_gzip) {
    m_state = kEndOfSource;
    End();
    return;
  }
  m_state = kFinishing;
  while (m_zResult != Z_STREAM_END) {
    m_zstream.next_in = nullptr;
    m_zstream.avail_in = 0;
    m_zstream.next_out = m_output.get() + m_outputUsed;
    m_zstream.avail_out = kOutputSize - m_outputUsed;
    int r = deflate(&m_zstream, Z_FINISH);
    if (r != Z_OK && r != Z_STREAM_END) {
      Fail(ERROR_INTERNAL_ERROR, u"Fail to finalize writing '%s'. err=%u, %m\n", target());
      End();
      return;
    }
    m_zResult = r;
    m_outputUsed = kOutputSize - m_zstream.avail_out;
    if (m_zstream.avail_out == 0) break;
  }
  if (m_outputUsed > 0) {
    WriteOut(m_output.get(), m_outputUsed);
    return;
  }
  m_state = kWritingTrailer;
  const std::uint32_t crc = static_cast<std::uint32_t>(m_crc);
  for (int i = 0; i < 4; ++i) {
    // Both numbers go low byte first: a checksum of 0x12345678 is written as 78 56 34 12. Gzip
    // stores the length modulo 2^32, so 5 GiB is recorded as 0x40000000.
    m_small[i] = static_cast<unsigned char>(crc >> (8 * i));
    m_small[4 + i] = static_cast<unsigned char>(m_count >> (8 * i));
  }
  WriteOut(m_small, 8);
}

// Does nothing once m_tempLinux is empty, which is how a renamed copy is kept from removal.
void Asynch_File_Transfer_T::DiscardTemporary() {
  if (m_tempLinux.empty()) return;
  if (m_folderFd >= 0) platform::CurrentEnv().UnlinkAt(m_folderFd, m_folderLinux, m_tempName, false);
  platform::NotePathRemoved(m_tempLinux);
  m_tempLinux.clear();
}

// Can be called repeatedly, as each part checks whether it still has something to release. The
// folder's descriptor is closed after the temporary file is gone, because the unlink goes through
// it.
void Asynch_File_Transfer_T::CloseFiles(bool keepTemporary) {
  if (m_in.IsValid()) {
    m_dispatcher.disassociate(m_in.Fd());
    m_in.Close();
  }
  if (m_out.IsValid()) {
    m_dispatcher.disassociate(m_out.Fd());
    m_out.Close();
  }
  if (!keepTemporary) DiscardTemporary();
  if (m_folderFd >= 0 && m_tempLinux.empty()) {
    ::close(m_folderFd);
    m_folderFd = -1;
  }
  if (m_zActive) {
    deflateEnd(&m_zstream);
    m_zActive = false;
  }
}

// Renames a whole copy into place or discards a partial one, then reports. Must not be called
// while a request is pending, as it closes the files that request uses.
void Asynch_File_Transfer_T::End() {
  const bool whole = m_state == kEndOfSource && !m_failed;
  if (timer_id >= 0) m_dispatcher.cancel_timer(this);
  bool ok = false;
  // A small file's temporary file was sealed by its open.
  const bool sealed = m_opening.sealed;
  m_opening.sealed = false;
  if (whole && (m_out.IsValid() || sealed) && !m_tempLinux.empty()) {
    const CString finalPath = target();
    Owner_Scope asOwner(m_root ? m_root->owner() : nullptr);
    ConsoleUserScope asUser(finalPath);
    platform::Env& env = platform::CurrentEnv();
    // A copy made in steps still has m_out open and is sealed here. One sealed by the open has it
    // closed and needs only the rename.
    int e = !asOwner.ok() ? EACCES : m_out.IsValid() ? SealTemporary(true) : 0;
    // Both names lie in the one opened folder, so the rename replaces an old copy in a single
    // step, without a moment when the target is missing.
    if (e == 0) e = env.RenameAt(m_folderFd, m_folderLinux, m_tempName, m_folderFd, m_folderLinux, m_finalName, true);
    if (e == 0) {
      platform::NoteNameRenamed(m_folderLinux, m_tempName, m_finalName, m_folderFd);
      m_tempLinux.clear();
      ok = true;
    } else {
      // m_tempLinux stays set on this path, so CloseFiles below removes the file that could not be
      // renamed.
      Fail(platform::Win32FromErrno(e), u"Fail to complete writing file '%s', err=%u, %m\n", finalPath);
    }
  }
  CloseFiles(false);
  m_succeeded = ok;
  m_state = kIdle;
  // Must stay last: Continuous_Copy deletes itself in on_finished. For the same reason, callers of
  // End return without touching a member.
  on_finished();
}

// Begins again from the first byte with the names now set. If the start fails, End still brings
// on_finished, so the copy does not vanish without a report.
void Asynch_File_Transfer_T::StartOver() {
  CloseFiles(false);
  m_state = kIdle;
  if (start() != 0) End();
}

void Asynch_File_Transfer_T::CancelIo() {
  // While the I/O threads open the files, the files are theirs: only the
  // request is taken back.
  if (m_openPending) {
    m_dispatcher.cancel_key(&m_openKey);
    return;
  }
  if (m_in.IsValid()) m_dispatcher.cancel_io(m_in.Fd());
  if (m_out.IsValid()) m_dispatcher.cancel_io(m_out.Fd());
}

// Returns 0 when the copy will begin again, through the pending completion or the retry timer, and
// -1 when nothing is under way.
int Asynch_File_Transfer_T::restart() {
  if (m_pending) {
    m_state = kRestart;
    CancelIo();
    return 0;
  }
  if (m_state == kWaitingRetry || m_state == kRestart) return 0;
  return -1;
}

// With a request pending, the end comes with its completion, whatever finish says. Otherwise
// finish ends the copy inside this call, which may delete the object before it returns.
int Asynch_File_Transfer_T::cancel(bool finish) {
  if (m_state == kCancelled && !finish) return 0;
  if (m_pending) {
    m_state = kCancelled;
    CancelIo();
    return 0;
  }
  if (!finish && m_state == kWaitingRetry) {
    m_state = kCancelled;  // its timer ends it
    return 0;
  }
  m_state = kCancelled;
  End();
  return 0;
}

void Asynch_File_Transfer_T::handle_timeout(DWORD, DWORD) {
  // The timer has fired, so End must not find an id to cancel.
  timer_id = -1;
  if (m_state == kCancelled) {
    End();
    return;
  }
  StartOver();
}

// ---------------------------------------------------------------------------

Transfer_Manager& Transfer_Manager::instance() {
  static Transfer_Manager manager(Completion_Port_Dispatcher::instance());
  return manager;
}

void Transfer_Manager::set_retry(DWORD delayMs, int tries) {
  g_retryDelayMs = delayMs;
  g_retryTries = tries;
}
DWORD Transfer_Manager::retry_delay() { return g_retryDelayMs.load(); }
int Transfer_Manager::retry_tries() { return g_retryTries.load(); }

// A failed start is ended at once, and the transfer's on_finished may then take this entry out of
// m_running. Callers may pass a reference into that list, so the entry is not read after that.
void Transfer_Manager::StartEntry(const Entry& entry) {
  if (entry.transfer) {
    if (entry.transfer->start() != 0) entry.transfer->cancel(true);
  } else if (entry.pass) {
    if (entry.pass->begin() != 0) entry.pass->stop(true);
  }
}

// Returns 0 before the outcome is known. The copy is made on the dispatcher's thread and deletes
// itself when it ends.
int Transfer_Manager::copy(const CString& source, const CString& destination, bool compressed,
                           std::shared_ptr<const Destination_Root> root, std::function<void()> whole) {
  run_on_dispatcher(m_dispatcher, [this, source, destination, compressed, root = std::move(root),
                                   whole = std::move(whole)]() mutable {
    auto* t = new Continuous_Copy(compressed, *this, m_dispatcher, std::move(whole));
    t->set_source(source);
    t->set_destination(destination);
    t->set_root(root);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // At the limit the copy waits in order of arrival and has opened nothing yet.
    if (m_running.size() >= kMaxRunning) {
      m_waiting.push_back(Entry{t, nullptr});
      return;
    }
    m_running.push_back(Entry{t, nullptr});
    StartEntry(m_running.back());
  });
  return 0;
}

// A pass already waiting keeps its place and is not queued twice.
int Transfer_Manager::run_pass(Backup_Pass* pass) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (const Entry& e : m_waiting)
    if (e.pass == pass) return 0;
  if (m_running.size() >= kMaxRunning) {
    m_waiting.push_back(Entry{nullptr, pass});
    return 0;
  }
  m_running.push_back(Entry{nullptr, pass});
  StartEntry(m_running.back());
  return 0;
}

// Adds a transfer its caller started, without looking at kMaxRunning. The count may thus exceed
// the limit, and StartNext then starts nothing until it has dropped below.
void Transfer_Manager::register_running(Asynch_File_Transfer_T* transfer) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (const Entry& e : m_running)
    if (e.transfer == transfer) return;
  m_running.push_back(Entry{transfer, nullptr});
}

// The entry is copied and put into m_running before its start, so that a start that fails at once
// can remove it through finished(). The loop then checks the limit anew and takes the next one.
void Transfer_Manager::StartNext() {
  while (m_running.size() < kMaxRunning && !m_waiting.empty()) {
    Entry next = m_waiting.front();
    m_waiting.pop_front();
    m_running.push_back(next);
    StartEntry(next);
  }
}

void Transfer_Manager::finished(Asynch_File_Transfer_T* transfer) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_running.remove_if([&](const Entry& e) { return e.transfer == transfer; });
  m_waiting.remove_if([&](const Entry& e) { return e.transfer == transfer; });
  StartNext();
}

void Transfer_Manager::pass_finished(Backup_Pass* pass) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_running.remove_if([&](const Entry& e) { return e.pass == pass; });
  m_waiting.remove_if([&](const Entry& e) { return e.pass == pass; });
  StartNext();
}

// Entries that hold a pass have no transfer and are skipped.
Asynch_File_Transfer_T* Transfer_Manager::Find(std::list<Entry>& list, const CString& destination) {
  for (const Entry& e : list)
    if (e.transfer && EqualPaths(e.transfer->destination(), destination)) return e.transfer;
  return nullptr;
}

Asynch_File_Transfer_T* Transfer_Manager::FindRunning(const CString& destination) {
  if (auto* t = Find(m_running, destination)) return t;
  return Find(m_passCopies, destination);
}

// Copies made by a pass are listed apart: they can be found by destination but do not count toward
// kMaxRunning, running_count() or idle().
void Transfer_Manager::pass_copy_started(Asynch_File_Transfer_T* transfer) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (const Entry& e : m_passCopies)
    if (e.transfer == transfer) return;
  m_passCopies.push_back(Entry{transfer, nullptr});
}

void Transfer_Manager::pass_copy_ended(Asynch_File_Transfer_T* transfer) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_passCopies.remove_if([&](const Entry& e) { return e.transfer == transfer; });
}

// A waiting copy needs no restart, since it reads the source only when its turn comes. The result
// is -1 when no copy for this destination is held.
int Transfer_Manager::restart_for(const CString& destination) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (auto* t = FindRunning(destination)) {
    t->restart();
    return 0;
  }
  return Find(m_waiting, destination) ? 0 : -1;
}

// Returns 0 for a started copy, 1 for one that was still waiting and -1 for none. After 0 the copy
// may still be ending, if a request was pending.
int Transfer_Manager::drop_for(const CString& destination) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (auto* t = FindRunning(destination)) {
    t->cancel(true);  // its partial copy goes with it
    return 0;
  }
  if (auto* t = Find(m_waiting, destination)) {
    // The entry leaves the list before the cancel, which ends the copy at once and may delete it.
    m_waiting.remove_if([&](const Entry& e) { return e.transfer == t; });
    t->cancel(true);
    return 1;
  }
  return -1;
}

int Transfer_Manager::retarget(const CString& newSource, const CString& oldDestination, const CString& newDestination) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (auto* t = FindRunning(oldDestination)) {
    // Taken before the names change, because target() is computed from the current destination.
    const CString oldTarget = t->target();
    t->set_source(newSource);
    t->set_destination(newDestination);
    // The old copy would outlive its source's name: it goes (from inside
    // the job's destination, when the copy has one).
    if (const auto& root = t->root()) {
      if (auto linux = root->map(oldTarget)) root->remove(*linux);
    } else {
      remove_file(oldTarget);
    }
    if (t->restart() != 0) {
      // Between its steps (a busy destination's wait): the timer starts it
      // over on the new names.
    }
    return 0;
  }
  // A waiting copy has written nothing, so new names are enough and there is no old file to
  // remove.
  if (auto* t = Find(m_waiting, oldDestination)) {
    t->set_source(newSource);
    t->set_destination(newDestination);
    return 0;
  }
  return -1;
}

void Transfer_Manager::stop_pass(Backup_Pass* pass) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
    if (it->pass == pass) {
      // The erase makes the iterator invalid, hence the return inside the loop.
      m_waiting.erase(it);
      pass->stop(true);
      return;
    }
  }
  pass->stop(true);
}

bool Transfer_Manager::holds(const CString& destination) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return FindRunning(destination) || Find(m_waiting, destination);
}

size_t Transfer_Manager::running_count() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_running.size();
}

size_t Transfer_Manager::waiting_count() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_waiting.size();
}

// Copies that another thread has asked for through copy() are not seen until the dispatcher has
// run the posted call.
bool Transfer_Manager::idle() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_running.empty() && m_waiting.empty();
}

}  // namespace twinsvc
