#include "auxcore/backup/SetFile.h"

#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace {

// Volumes hold the set's password and data: no access for other users.
constexpr mode_t kVolumeMode = 0640;

std::optional<std::string> LinuxPath(const CString& path) { return platform::ToLinuxPath(path.str()); }

}  // namespace

CSetFile::~CSetFile() { Close(); }

bool CSetFile::Open(const CString& path, Mode mode) {
  Close();
  const auto native = LinuxPath(path);
  if (!native) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  const int flags = mode == Mode::kRead ? O_RDONLY : (O_RDWR | O_CREAT | O_TRUNC);
  const int fd = ::open(native->c_str(), flags | O_CLOEXEC, kVolumeMode);
  if (fd < 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    platform::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  m_fd = fd;
  m_position = 0;
  return true;
}

void CSetFile::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_position = 0;
}

QWORD CSetFile::Size() const {
  struct stat st{};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return 0;
  return static_cast<QWORD>(st.st_size);
}

bool CSetFile::ReadAt(QWORD offset, void* buffer, size_t count) {
  BYTE* p = static_cast<BYTE*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pread(m_fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) platform::SetLastErrorFromErrno();
      else platform::SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    p += n;
    offset += static_cast<QWORD>(n);
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool CSetFile::Write(const void* data, size_t count) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (count > 0) {
    const ssize_t n = ::pwrite(m_fd, p, count, static_cast<off_t>(m_position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) platform::SetLastErrorFromErrno();
      else platform::SetLastError(ERROR_DISK_FULL);
      return false;
    }
    p += n;
    m_position += static_cast<QWORD>(n);
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool CSetFile::Seek(QWORD position) {
  if (m_fd < 0) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  m_position = position;
  return true;
}

bool CSetFile::Exists(const CString& path) {
  const auto native = LinuxPath(path);
  struct stat st{};
  return native && ::stat(native->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CSetFile::Rename(const CString& from, const CString& to) {
  const auto a = LinuxPath(from);
  const auto b = LinuxPath(to);
  if (!a || !b) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (::rename(a->c_str(), b->c_str()) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool CSetFile::Delete(const CString& path) {
  const auto native = LinuxPath(path);
  if (!native || ::unlink(native->c_str()) != 0) {
    if (native) platform::SetLastErrorFromErrno();
    else platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

bool CSetFile::ListFolder(const CString& folder, std::vector<CString>* names) {
  names->clear();
  const auto native = LinuxPath(folder);
  if (!native) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  DIR* dir = ::opendir(native->c_str());
  if (dir == nullptr) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(CString(platform::FileNameFromBytes(name)));
  }
  ::closedir(dir);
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
