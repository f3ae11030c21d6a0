/*
 * Reads and writes the service manager's small files and decides from a status record whether its
 * service still runs. Files are written whole under a temporary name and then moved into place, so
 * a reader without a lock sees either the old record or the new one. EffectiveStatus combines a
 * record with the process's start time from /proc, so a program that died without reporting is not
 * taken for running.
 */
#include "platform/services/ServiceFiles.h"

#include "platform/core/Errors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform::svc {

namespace {

DWORD FromErrno(int err) { return Win32FromErrno(err); }

// A write may take only part of the data: of 64 bytes it may take 40, and the loop then sends the
// other 24.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<QWORD> ProcessStartTicks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string text;
  if (ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096, &text) != 0) return std::nullopt;
  // The command name is in parentheses and may hold anything, so fields are
  // counted from the last ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  size_t pos = close + 2;
  char state = text[pos];
  // A zombie keeps its /proc entry until it is reaped, but its program has ended, so it counts as
  // gone.
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  // After the name: field 3 is the state; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    // Each pass moves to the next field, 19 passes from field 3 to field 22.
    pos = text.find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  QWORD ticks = 0;
  // Tells a start time of 0 from a field without digits.
  bool any = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    ticks = ticks * 10 + static_cast<QWORD>(text[pos] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return ticks;
}

bool IsSameProcessAlive(pid_t pid, QWORD startTicks) {
  std::optional<QWORD> now = ProcessStartTicks(pid);
  return now && *now == startTicks;
}

std::optional<ServiceStatusRecord> ReadStatusRecord(const std::string& path) {
  std::string text;
  // The limit is one byte over the record size, so a 65-byte file is read and then fails the size
  // test instead of passing as a cut-off record.
  if (ReadSmallFile(path, sizeof(ServiceStatusRecord) + 1, &text) != 0) return std::nullopt;
  if (text.size() != sizeof(ServiceStatusRecord)) return std::nullopt;
  ServiceStatusRecord record;
  std::memcpy(&record, text.data(), sizeof record);
  if (record.magic != kStatusMagic || record.version != kStatusVersion) return std::nullopt;
  return record;
}

DWORD WriteStatusRecord(const std::string& path, const ServiceStatusRecord& record) {
  return ReplaceFile(path, std::string(reinterpret_cast<const char*>(&record), sizeof record), 0644);
}

SERVICE_STATUS_PROCESS EffectiveStatus(const std::optional<ServiceStatusRecord>& record) {
  SERVICE_STATUS_PROCESS out{};
  out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  out.dwCurrentState = SERVICE_STOPPED;
  if (!record) return out;
  const SERVICE_STATUS& s = record->status;
  out.dwServiceType = s.dwServiceType;
  // A reported stop keeps the service's own exit codes, whether or not its process is still there.
  if (s.dwCurrentState == SERVICE_STOPPED) {
    out.dwWin32ExitCode = s.dwWin32ExitCode;
    out.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
    return out;
  }
  if (!IsSameProcessAlive(static_cast<pid_t>(record->processId), record->processStart)) {
    out.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    return out;
  }
  out.dwCurrentState = s.dwCurrentState;
  out.dwControlsAccepted = s.dwControlsAccepted;
  out.dwWin32ExitCode = s.dwWin32ExitCode;
  out.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.dwCheckPoint = s.dwCheckPoint;
  out.dwWaitHint = s.dwWaitHint;
  out.dwProcessId = record->processId;
  return out;
}

DWORD MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  // For "/a/b" this creates "/a", then "/a/b". Folders that exist are accepted, and the final stat
  // catches a path that exists but is not a folder.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return FromErrno(errno);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FromErrno(errno);
  return S_ISDIR(st.st_mode) ? DWORD{0} : DWORD{ERROR_DIRECTORY};
}

DWORD ReadSmallFile(const std::string& path, size_t limit, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FromErrno(errno);
  text->clear();
  char buffer[4096];
  DWORD result = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FromErrno(errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so the text never grows past the limit. On failure it keeps what
    // was read so far.
    if (text->size() + static_cast<size_t>(n) > limit) {
      result = ERROR_INVALID_DATA;
      break;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

DWORD ReplaceFile(const std::string& path, const std::string& data, mode_t mode, bool exclusive, DWORD existsError) {
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep the temporary names of concurrent writers apart, between processes
  // and between threads.
  std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return FromErrno(errno);
  // The mode is meant as given, whatever the caller's umask.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data.data(), data.size());
  // Saved because close may overwrite errno.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  DWORD result = 0;
  if (!ok) {
    result = FromErrno(err);
  } else if (exclusive) {
    // link fails when the name exists, as one atomic step, where rename would replace the file.
    if (::link(temp.c_str(), path.c_str()) != 0) result = errno == EEXIST ? existsError : FromErrno(errno);
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    result = FromErrno(errno);
  }
  // After a link the temporary file is a second name for the same data and must go; after a
  // successful rename it no longer exists.
  if (exclusive || result != 0) ::unlink(temp.c_str());
  return result;
}

FileLock::FileLock(const std::string& path) {
  m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_fd < 0) {
    m_error = FromErrno(errno);
    return;
  }
  while (::flock(m_fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    m_error = FromErrno(errno);
    ::close(m_fd);
    m_fd = -1;
    return;
  }
}

FileLock::~FileLock() {
  // The lock belongs to the open file and ends with its last descriptor. A child forked meanwhile
  // shares it until it execs or exits. The lock file itself stays.
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace platform::svc
