#include "jobkick/SchedulerClient.h"

#include "agendasvc/CommandChannel.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace {

constexpr DWORD kLockPollMs = 10;

void Diagnostic(const char16_t* format, const CString& text, DWORD error) {
  CString system(platform::Win32ErrorText(error));
  system.Remove(u'\r');
  system.Remove(u'\n');
  CString line;
  if (text.IsEmpty())
    line.Format(format, system.GetString());
  else
    line.Format(format, text.GetString(), system.GetString());
  SchedulerDebugOutput(line);
}

// The client lock of one exchange: the lock file opened and checked, its
// client byte held until the object goes.
class CClientLock {
 public:
  ~CClientLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing drops the record lock
  }
  // ERROR_FILE_NOT_FOUND when no scheduler serves, ERROR_TIMEOUT when
  // another client kept the lock too long.
  DWORD Acquire(DWORD timeoutMs) {
    const std::string path = CommandLockPath();
    m_fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return errno == ENOENT ? DWORD{ERROR_FILE_NOT_FOUND} : platform::Win32FromErrno(errno);
    struct stat st {};
    // Only a lock file of root's (or of our own uid, which can only fool
    // itself) is trusted, as for every other object of the channel.
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()))
      return ERROR_ACCESS_DENIED;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kServerLockByte;
    probe.l_len = 1;
    if (::fcntl(m_fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return ERROR_FILE_NOT_FOUND;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = kClientLockByte;
      lock.l_len = 1;
      if (::fcntl(m_fd, F_SETLK, &lock) == 0) return NumberCommand();
      if (errno != EACCES && errno != EAGAIN && errno != EINTR) return platform::Win32FromErrno(errno);
      if (std::chrono::steady_clock::now() >= deadline) return ERROR_TIMEOUT;
      platform::Sleep(kLockPollMs);
    }
  }

  // Whether the scheduler has answered this exchange's command.
  bool Answered() const {
    std::uint64_t answered = 0;
    return ReadCommandNumber(m_fd, kAnsweredNumberOffset, answered) && answered == m_number;
  }

 private:
  // The next command number, written while this client holds the lock.
  DWORD NumberCommand() {
    std::uint64_t last = 0;
    if (!ReadCommandNumber(m_fd, kRequestNumberOffset, last)) return ERROR_INVALID_DATA;
    m_number = last + 1;
    if (!WriteCommandNumber(m_fd, kRequestNumberOffset, m_number)) return platform::Win32FromErrno(errno);
    return 0;
  }

  int m_fd = -1;
  std::uint64_t m_number = 0;
};

// Record locks belong to the process, so the threads of this process take
// turns here first.
std::timed_mutex& ProcessLock() {
  static std::timed_mutex lock;
  return lock;
}

}  // namespace

bool EncodeCommandText(const CString& text, std::string& bytes) {
  if (text.GetLength() >= static_cast<int>(kCommandBlockSize)) return false;
  bytes = platform::ToCodePage(text.str());
  return bytes.size() < kCommandBlockSize && bytes.find('\0') == std::string::npos;
}

int SendSchedulerCommand(const CString& text, const SchedulerClientTimeouts& timeouts) {
  std::string bytes;
  if (!EncodeCommandText(text, bytes)) {
    Diagnostic(u"can not Write msg[%s] to  Qvr Agendasvc[%s]", text, ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  std::unique_lock<std::timed_mutex> process(ProcessLock(), std::defer_lock);
  if (!process.try_lock_for(std::chrono::milliseconds(timeouts.lockMs))) {
    Diagnostic(u"unable to send msg to  Qvr Agendasvc[%s]", CString(), ERROR_TIMEOUT);
    return -1;
  }
  CClientLock lock;
  if (const DWORD error = lock.Acquire(timeouts.lockMs)) {
    Diagnostic(u"unable to send msg to  Qvr Agendasvc[%s]", CString(), error);
    return -1;
  }
  auto request = platform::NamedEvent::Open(kRequestEventName);
  if (!request) {
    Diagnostic(u"unable to send msg to  Qvr Agendasvc[%s]", CString(), platform::GetLastError());
    return -1;
  }
  Diagnostic(u"can send msg[%s] to  Qvr Agendasvc[%s]", text, 0);
  auto block = platform::SharedMapping::Open(kCommandBlockName, platform::ObjectAccess::kReadWrite, {},
                                             kCommandBlockSize);
  std::optional<platform::MappedView> view;
  if (block) view = block->MapView(platform::ObjectAccess::kReadWrite);
  if (!view) {
    Diagnostic(u"can not Write msg[%s] to  Qvr Agendasvc[%s]", text, platform::GetLastError());
    return -1;
  }
  auto reply = platform::NamedEvent::Open(kReplyEventName);
  if (!reply) {
    Diagnostic(u"unable to read data from  Qvr Agendasvc[%s]", CString(), platform::GetLastError());
    return -1;
  }
  // A reply left set by a client that gave up must not answer this command.
  reply->Reset();
  char buffer[kCommandBlockSize] = {};
  std::memcpy(buffer, bytes.data(), bytes.size());
  std::memcpy(view->Data(), buffer, kCommandBlockSize);
  if (!request->Set()) {
    Diagnostic(u"unable to send msg[%s] to  Qvr Agendasvc[%s]", text, platform::GetLastError());
    return -1;
  }
  Diagnostic(u"waiting replay from  Qvr Agendasvc[%s]", CString(), 0);
  // A reply for another command (one whose client gave up before the
  // scheduler got to it) is passed over; the wait goes on to the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts.replyMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = left.count() > 0 ? reply->Wait(static_cast<DWORD>(left.count())) : DWORD{WAIT_TIMEOUT};
    if (wait == WAIT_OBJECT_0 && lock.Answered()) break;
    if (wait != WAIT_OBJECT_0) {
      Diagnostic(u"unable to read data from  Qvr Agendasvc[%s]", CString(), wait);
      return -1;
    }
  }
  Diagnostic(u"waited replay from  Qvr Agendasvc[%s]", CString(), 0);
  return 0;
}
