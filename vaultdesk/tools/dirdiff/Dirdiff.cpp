/*
 * Compares two directory trees and writes the differences as UTF-16LE text to a descriptor the
 * caller opened. CompareFunc checks its arguments and opens both roots; CompareFolders lists both
 * sides sorted, walks the two lists together and calls itself for folders found on both. Entries
 * are examined and opened relative to their folder's descriptor, while the path strings passed
 * along serve the messages. One Utf16Out goes by reference through the whole recursion, and its
 * failure flag decides the return value.
 */
#include "vaultdesk/tools/dirdiff/Dirdiff.h"

#include "platform/core/String.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class Utf16Out {
 public:
  explicit Utf16Out(int fd) : m_fd(fd) {}
  ~Utf16Out() { Flush(); }
  void Line(const std::string& bytes) {
    const std::u16string text = platform::FileNameFromBytes(bytes);
    for (char16_t c : text) Unit(c);
    Unit(u'\r');
    Unit(u'\n');
  }
  // write may take only part of the buffer, so the loop goes on from `done`. A return of 0 counts
  // as a failure, which keeps the loop from spinning. After a failure the rest is dropped and
  // m_failed stays set, so later calls answer false too.
  bool Flush() {
    size_t done = 0;
    while (done < m_buffer.size()) {
      const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        m_failed = true;
        break;
      }
      done += static_cast<size_t>(n);
    }
    m_buffer.clear();
    return !m_failed;
  }

 private:
  // Low byte first: U+20AC goes out as AC 20.
  void Unit(char16_t c) {
    m_buffer.push_back(static_cast<char>(c & 0xFF));
    m_buffer.push_back(static_cast<char>(c >> 8));
    if (m_buffer.size() >= 65536) Flush();
  }
  int m_fd;
  std::string m_buffer;
  bool m_failed = false;
};

struct Entry {
  std::string name;
  struct stat st;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entries of an open folder, in byte order of their names.
bool ListFolder(int dirFd, std::vector<Entry>* entries) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller's dirFd stays open for the later openat calls. If fdopendir fails, the duplicate is
  // still ours to close.
  const int own = ::dup(dirFd);
  if (own < 0) return false;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    ::close(own);
    return false;
  }
  while (dirent* e = ::readdir(dir.get())) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    Entry entry;
    entry.name = e->d_name;
    // Without following, a link is recorded as a link, which CompareFolders needs to tell it from
    // its target's kind.
    if (::fstatat(dirFd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries->push_back(std::move(entry));
  }
  // CompareFolders merges two such lists, so both need this same order; otherwise a shared name
  // could be reported as missing on a side.
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "regular file";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character special file";
  if (S_ISBLK(mode)) return "block special file";
  return "file";
}

// Succeeds with *got below size when the file ends early; only a read error answers false.
bool ReadFull(int fd, char* buffer, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t n = ::read(fd, buffer + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

// 1 same, 0 differ, -1 cannot read.
int SameContent(int firstDir, int secondDir, const Entry& a, const Entry& b) {
  if (a.st.st_size != b.st.st_size) return 0;
  if (a.st.st_size == 0) return 1;
  // The name may have changed since it was listed: O_NOFOLLOW refuses a link put in its place, and
  // O_NONBLOCK keeps the open from waiting on a fifo.
  const int fa = ::openat(firstDir, a.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fa < 0) return -1;
  const int fb = ::openat(secondDir, b.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fb < 0) {
    ::close(fa);
    return -1;
  }
  static thread_local std::vector<char> bufferA(1 << 16), bufferB(1 << 16);
  // The sizes are known equal: reading that many bytes is the whole
  // compare, with no further read to find the end.
  int result = 1;
  off_t left = a.st.st_size;
  while (left > 0) {
    // 150000 bytes are compared in steps of 65536, 65536 and 18928.
    const size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(bufferA.size())));
    size_t na = 0, nb = 0;
    if (!ReadFull(fa, bufferA.data(), want, &na) || !ReadFull(fb, bufferB.data(), want, &nb)) {
      result = -1;
      break;
    }
    if (na != want || nb != want || std::memcmp(bufferA.data(), bufferB.data(), want) != 0) {
      result = 0;  // different bytes, or a file that shrank while it was read
      break;
    }
    left -= static_cast<off_t>(want);
  }
  ::close(fa);
  ::close(fb);
  return result;
}

std::string LinkTarget(int dirFd, const std::string& name) {
  std::string target(4096, '\0');
  // readlinkat adds no terminating zero, so the returned length alone marks the target's end.
  const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
  return n < 0 ? std::string() : target.substr(0, static_cast<size_t>(n));
}

std::string Under(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

void CompareFolders(int firstDir, int secondDir, const std::string& first, const std::string& second, Utf16Out& out) {
  std::vector<Entry> a, b;
  if (!ListFolder(firstDir, &a)) {
    out.Line("Cannot read " + first + ": " + std::strerror(errno));
    return;
  }
  if (!ListFolder(secondDir, &b)) {
    out.Line("Cannot read " + second + ": " + std::strerror(errno));
    return;
  }
  size_t i = 0, j = 0;
  // With {a, c} and {b, c}, a is reported for the first folder, b for the second, and c goes on to
  // be compared as a pair. Once one list is used up, the rest of the other is one-sided.
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].name < b[j].name)) {
      out.Line("Only in " + first + ": " + a[i++].name);
      continue;
    }
    if (i == a.size() || b[j].name < a[i].name) {
      out.Line("Only in " + second + ": " + b[j++].name);
      continue;
    }
    const Entry& x = a[i++];
    const Entry& y = b[j++];
    const std::string px = Under(first, x.name), py = Under(second, y.name);
    const mode_t tx = x.st.st_mode & S_IFMT, ty = y.st.st_mode & S_IFMT;
    // Only the file type bits count, so differing permissions give no line. Devices, fifos and
    // sockets of the same kind give none either.
    if (tx != ty) {
      out.Line("File " + px + " is a " + KindOf(tx) + " while file " + py + " is a " + KindOf(ty));
    } else if (S_ISDIR(tx)) {
      const int dx = ::openat(firstDir, x.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The second folder is opened only after the first succeeded, so errno belongs to the path
      // named in the message.
      const int dy = dx < 0 ? -1 : ::openat(secondDir, y.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dx < 0 || dy < 0) {
        out.Line("Cannot read " + (dx < 0 ? px : py) + ": " + std::strerror(errno));
      } else {
        CompareFolders(dx, dy, px, py, out);
      }
      if (dx >= 0) ::close(dx);
      if (dy >= 0) ::close(dy);
    } else if (S_ISREG(tx)) {
      const int same = SameContent(firstDir, secondDir, x, y);
      if (same == 0) out.Line("Files " + px + " and " + py + " differ");
      if (same < 0) out.Line("Cannot read " + px + " or " + py + ": " + std::strerror(errno));
    } else if (S_ISLNK(tx)) {
      if (LinkTarget(firstDir, x.name) != LinkTarget(secondDir, y.name))
        out.Line("Symbolic links " + px + " and " + py + " differ");
    }
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int CompareFunc(const char* firstFolder, const char* secondFolder,
                                                                  int resultFd) {
  if (!firstFolder || !secondFolder || resultFd < 0 || ::fcntl(resultFd, F_GETFL) < 0) return 0;
  Utf16Out out(resultFd);
  const int a = ::open(firstFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int b = ::open(secondFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (a < 0) out.Line(std::string("Cannot read ") + firstFolder + ": " + std::strerror(errno));
  else if (b < 0) out.Line(std::string("Cannot read ") + secondFolder + ": " + std::strerror(errno));
  else CompareFolders(a, b, firstFolder, secondFolder, out);
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  // Flushed here rather than left to the destructor, so that a failed last write still turns the
  // answer into 0. An unreadable folder is itself a line of the result and still gives 1. resultFd
  // stays open for the caller.
  return out.Flush() ? 1 : 0;
}
