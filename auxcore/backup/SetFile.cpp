#include "auxcore/backup/SetFile.h"

#include "platform/core/Errors.h"
#include "platform/files/Env.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Volumes hold the set's password and data: no access for other users.
constexpr mode_t kVolumeMode = 0640;
constexpr QWORD kWriteBehindBytes = 8u << 20;

std::optional<std::string> LinuxPath(const CString& path) { return platform::ToLinuxPath(path.str()); }

// Every call goes through the file layer's current Env, so that the faults
// of a full disk, a failed rename or a process killed mid-write can be
// tried on real sets.
platform::Env& Files() { return platform::CurrentEnv(); }

// The real Env is made when the library is loaded, not at the first set
// file a job opens: made there, in a process that loads the library by
// path, LeakSanitizer's thread-local tracking faults at exit (seen in the
// exports tests), a fault of the sanitizer and not of this code.
[[maybe_unused]] platform::Env& g_realEnv = platform::RealEnv();

std::uint64_t NextOpenIdentity() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool Fail(int error) {
  errno = error;
  platform::SetLastErrorFromErrno();
  return false;
}

}  // namespace

CSetFile::~CSetFile() { Close(); }

CSetFile::CSetFile(CSetFile&& other) noexcept
    : m_fd(other.m_fd),
      m_identity(other.m_identity),
      m_position(other.m_position),
      m_fdPosition(other.m_fdPosition),
      m_writtenBehind(other.m_writtenBehind),
      m_hintBehind(other.m_hintBehind),
      m_gather(std::move(other.m_gather)),
      m_gatherSize(other.m_gatherSize),
      m_gathered(other.m_gathered),
      m_gatherAt(other.m_gatherAt) {
  other.m_fd = -1;
  other.m_identity = 0;
  other.m_position = 0;
  other.m_fdPosition = 0;
  other.m_writtenBehind = 0;
  other.m_gatherSize = 0;
  other.m_gathered = 0;
  other.m_gatherAt = 0;
}

bool CSetFile::Open(const CString& path, Mode mode) {
  Close();
  const auto native = LinuxPath(path);
  if (!native) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  const int flags = mode == Mode::kRead ? O_RDONLY : (O_RDWR | O_CREAT | O_TRUNC);
  int fd = -1;
  if (const int e = Files().Open(*native, flags | O_CLOEXEC, kVolumeMode, &fd)) return Fail(e);
  platform::FileStat st;
  if (Files().StatFd(fd, &st) != 0 || !S_ISREG(st.mode)) {
    Files().Close(fd);
    platform::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  Adopt(fd);
  return true;
}

void CSetFile::Adopt(int fd) {
  m_fd = fd;
  m_identity = NextOpenIdentity();
  m_position = 0;
  m_fdPosition = 0;
  m_writtenBehind = 0;
}

bool CSetFile::OpenSameFile(const CSetFile& other) {
  Close();
  if (other.m_fd < 0) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  int fd = -1;
  if (const int e = Files().Open("/proc/self/fd/" + std::to_string(other.m_fd), O_RDONLY | O_CLOEXEC, 0, &fd))
    return Fail(e);
  Adopt(fd);
  return true;
}

void CSetFile::Close() {
  // A writer that gathers syncs before it closes, which writes the buffer
  // and answers its failure; here it only goes where it belongs.
  if (m_fd >= 0) FlushGathered();
  m_gathered = 0;
  if (m_fd >= 0) Files().Close(m_fd);
  m_fd = -1;
  m_identity = 0;
  m_position = 0;
  m_fdPosition = 0;
  m_writtenBehind = 0;
}

QWORD CSetFile::Size() const {
  platform::FileStat st;
  if (m_fd < 0 || Files().StatFd(m_fd, &st) != 0) return 0;
  return m_gathered != 0 ? std::max<QWORD>(st.size, m_gatherAt + m_gathered) : st.size;
}

void CSetFile::GatherSmallWrites(size_t bytes) {
  if (bytes == m_gatherSize || !FlushGathered()) return;
  m_gather.reset(bytes != 0 ? new BYTE[bytes] : nullptr);
  m_gatherSize = bytes;
}

bool CSetFile::FlushGathered() {
  if (m_gathered == 0) return true;
  const size_t n = m_gathered;
  m_gathered = 0;
  m_position = m_gatherAt;
  return WriteThrough(m_gather.get(), n);
}

bool CSetFile::MoveTo(QWORD offset) {
  if (offset == m_fdPosition) return true;
  std::int64_t at = 0;
  if (offset > static_cast<QWORD>(INT64_MAX)) return Fail(EINVAL);
  if (const int e = Files().Seek(m_fd, static_cast<std::int64_t>(offset), SEEK_SET, &at)) return Fail(e);
  m_fdPosition = static_cast<QWORD>(at);
  return true;
}

bool CSetFile::ReadAt(QWORD offset, void* buffer, size_t count) {
  if (!FlushGathered()) return false;
  BYTE* p = static_cast<BYTE*>(buffer);
  if (count > 0 && !MoveTo(offset)) return false;
  while (count > 0) {
    size_t n = 0;
    const int e = Files().Read(m_fd, p, count, &n);
    if (e == EINTR) continue;
    if (e != 0) {
      m_fdPosition = ~QWORD{0};  // unknown after a failed call
      return Fail(e);
    }
    if (n == 0) {
      platform::SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    p += n;
    m_fdPosition += n;
    count -= n;
  }
  return true;
}

bool CSetFile::Write(const void* data, size_t count) {
  if (count == 0) return true;
  if (m_gatherSize == 0 || count >= m_gatherSize / 4 || m_fd < 0) {
    if (!FlushGathered()) return false;
    return WriteThrough(data, count);
  }
  if (m_gathered + count > m_gatherSize && !FlushGathered()) return false;
  if (m_gathered == 0) m_gatherAt = m_position;
  std::memcpy(m_gather.get() + m_gathered, data, count);
  m_gathered += count;
  m_position += count;
  return true;
}

bool CSetFile::WriteThrough(const void* data, size_t count) {
  const BYTE* p = static_cast<const BYTE*>(data);
  if (count > 0 && !MoveTo(m_position)) return false;
  while (count > 0) {
    size_t n = 0;
    const int e = Files().Write(m_fd, p, count, &n);
    if (e == EINTR) continue;
    if (e != 0) {
      m_fdPosition = ~QWORD{0};
      return Fail(e);
    }
    if (n == 0) {
      platform::SetLastError(ERROR_DISK_FULL);
      return false;
    }
    p += n;
    m_position += n;
    m_fdPosition += n;
    count -= n;
  }
  // A volume's data starts on its way to the disk as it is written, so that
  // the sync at its close waits for little: a hint that asks nothing of the
  // file layer, as the sync itself is what counts.
  if (m_hintBehind && m_position >= m_writtenBehind + kWriteBehindBytes) {
    ::sync_file_range(m_fd, static_cast<off64_t>(m_writtenBehind), static_cast<off64_t>(m_position - m_writtenBehind),
                      SYNC_FILE_RANGE_WRITE);
    m_writtenBehind = m_position;
  }
  return true;
}

bool CSetFile::Seek(QWORD position) {
  if (m_fd < 0) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!FlushGathered()) return false;
  m_position = position;
  return true;
}

bool CSetFile::Exists(const CString& path) {
  const auto native = LinuxPath(path);
  platform::FileStat st;
  return native && Files().Stat(*native, &st) == 0 && S_ISREG(st.mode);
}

bool CSetFile::Rename(const CString& from, const CString& to) {
  const auto a = LinuxPath(from);
  const auto b = LinuxPath(to);
  if (!a || !b) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (const int e = Files().Rename(*a, *b, true)) return Fail(e);
  return true;
}

bool CSetFile::Sync() {
  if (m_fd < 0) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!FlushGathered()) return false;
  if (const int e = Files().Sync(m_fd)) return Fail(e);
  return true;
}

std::function<int()> CSetFile::SyncWrittenLater() const {
  return [fd = m_fd] { return fd < 0 ? EBADF : Files().Sync(fd); };
}

bool CSetFile::SyncFolderOf(const CString& path) {
  int fd = -1;
  return OpenFolderOf(path, &fd) && SyncAndCloseFolder(fd);
}

bool CSetFile::OpenFolderOf(const CString& path, int* fd) {
  *fd = -1;
  const auto native = LinuxPath(path);
  if (!native) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  const std::size_t slash = native->rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : native->substr(0, slash);
  if (const int e = Files().Open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, fd)) return Fail(e);
  return true;
}

bool CSetFile::SyncAndCloseFolder(int fd) {
  const int e = Files().Sync(fd);
  Files().Close(fd);
  return e == 0 || Fail(e);
}

bool CSetFile::Delete(const CString& path) {
  const auto native = LinuxPath(path);
  if (!native) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (const int e = Files().Unlink(*native)) return Fail(e);
  return true;
}

bool CSetFile::ListFolder(const CString& folder, std::vector<CString>* names) {
  names->clear();
  const auto native = LinuxPath(folder);
  if (!native) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::vector<std::string> entries;
  if (const int e = Files().ReadDir(*native, &entries)) return Fail(e);
  for (const std::string& name : entries) names->push_back(CString(platform::FileNameFromBytes(name)));
  return true;
}

bool CSetFile::ReadWholeFile(const CString& path, size_t maxBytes, std::vector<BYTE>* out) {
  out->clear();
  CSetFile file;
  if (!file.Open(path, Mode::kRead)) return false;
  const QWORD size = file.Size();
  if (size > maxBytes) {
    platform::SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  out->resize(static_cast<size_t>(size));
  return size == 0 || file.ReadAt(0, out->data(), out->size());
}

CString SystemFailureText(const CString& path) {
  // No error recorded: the path alone, never "completed successfully".
  if (platform::GetLastError() == ERROR_SUCCESS) return path;
  return path + u": " + CString(platform::LastErrorReason());
}
