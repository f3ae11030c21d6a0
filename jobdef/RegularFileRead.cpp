/*
 * Reads a whole regular file into a string and turns a failure into an HRESULT with an optional
 * sentence for the user. ReadRegularFile opens the path, checks type and size on the descriptor,
 * then reads in blocks. The bytes gather in a local string that moves to the caller only after the
 * end of the file, so a failed call leaves `out` empty.
 */
#include "jobdef/RegularFileRead.h"

#include "platform/core/Errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jobdef {

namespace {

HRESULT Refuse(HRESULT hr, std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return hr;
}

}  // namespace

const char* FileKindWords(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISREG(mode)) return "a regular file";
  return "not a file";
}

HRESULT ReadRegularFile(const std::string& path, std::string& out, off_t limit, std::string* reason) {
  out.clear();
  // O_NONBLOCK: the open of a FIFO without a writer returns at once; the
  // check below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // errno is copied first because the calls that build the message may change it.
    const int err = errno;
    return Refuse(HRESULT_FROM_WIN32(platform::Win32FromErrno(err)), reason,
                  path + " cannot be opened: " + std::strerror(err));
  }
  // Closes the descriptor on each return below, refusals included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer describes the file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    return Refuse(HRESULT_FROM_WIN32(platform::Win32FromErrno(err)), reason,
                  path + " cannot be read: " + std::strerror(err));
  }
  if (!S_ISREG(info.st_mode))
    return Refuse(HRESULT_FROM_WIN32(S_ISDIR(info.st_mode) ? ERROR_ACCESS_DENIED : ERROR_INVALID_DATA), reason,
                  path + " is " + FileKindWords(info.st_mode) + ", not a regular file; it was not read (put a file " +
                      "there or remove it)");
  const auto tooLarge = [&] {
    return Refuse(E_OUTOFMEMORY, reason,
                  path + " is larger than " + std::to_string(limit) + " bytes; it was not read (remove it)");
  };
  // A file of exactly `limit` bytes passes, one byte more is refused. The test comes before the
  // reserve, which therefore never asks for more than the limit.
  if (info.st_size > limit) return tooLarge();
  std::string data;
  data.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Refuse(HRESULT_FROM_WIN32(platform::Win32FromErrno(err)), reason,
                    path + " cannot be read: " + std::strerror(err));
    }
    if (got == 0) break;
    // A file that grows while it is read is held to the limit as well.
    if (data.size() + static_cast<size_t>(got) > static_cast<size_t>(limit)) return tooLarge();
    data.append(buffer, static_cast<size_t>(got));
  }
  out = std::move(data);
  return S_OK;
}

}  // namespace jobdef
