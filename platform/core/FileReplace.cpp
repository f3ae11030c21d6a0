/*
 * Builds the new content in a temporary file in the target's own folder, because rename cannot
 * cross file systems, and swaps it in as the last step.
 */
#include "platform/core/FileReplace.h"

#include "platform/core/Errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

DWORD ReplaceFileContents(const std::string& linuxPath, std::string_view bytes, mode_t mode) {
  size_t slash = linuxPath.rfind('/');
  // "/a/b" gives the template "/a/.b.XXXXXX", and a bare "b" gives "./.b.XXXXXX".
  std::string folder = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : linuxPath.substr(0, slash));
  std::string base = slash == std::string::npos ? linuxPath : linuxPath.substr(slash + 1);
  std::string temp = (folder == "/" ? std::string("/") : folder + "/") + "." + base + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno == ENOENT ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : Win32FromErrno(errno);

  // Until the rename succeeds the temporary file is ours to remove.
  struct TempGuard {
    const std::string& name;
    bool armed = true;
    ~TempGuard() { if (armed) ::unlink(name.c_str()); }
  } guard{temp};

  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The code is taken before close, which may overwrite errno.
      DWORD e = Win32FromErrno(errno);
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    DWORD e = Win32FromErrno(errno);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return Win32FromErrno(errno);
  if (::rename(temp.c_str(), linuxPath.c_str()) != 0) return Win32FromErrno(errno);
  guard.armed = false;
  return ERROR_SUCCESS;
}

}  // namespace platform
