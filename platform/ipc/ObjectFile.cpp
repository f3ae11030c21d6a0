/*
 * Creates, opens, maps and removes the files behind the named objects. CreateObjectFile picks a
 * course from the disposition and hands over to Build, which fills a temporary file, marks it
 * ready and gives it its final name in one atomic step. OpenObjectFile goes the other way: it
 * checks owner, type and header through the descriptor before mapping. Both end in MapObjectFd,
 * whose ObjectFile then owns the mapping and the descriptor. Results are reported through the last
 * error, which is cleared on a plain success and set to ERROR_ALREADY_EXISTS on reuse.
 */
#include "platform/ipc/ObjectFile.h"

#include "platform/core/Errors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

static_assert(std::endian::native == std::endian::little, "object headers are stored little-endian");

namespace platform::ipc_detail {

namespace {

// Bounds the kOpenOrCreate loop when other processes keep creating and removing the same name.
constexpr int kCreateAttempts = 8;

DWORD Fail(DWORD error) {
  SetLastError(error);
  return error;
}

// Makes the object folder and checks that nobody but its owner (the caller or
// root) can place files in it, unless it is sticky.
bool EnsureFolder() {
  std::string folder = KernelObjectFolder();
  std::string partial;
  std::size_t pos = 0;
  // Creates the path one level at a time: "/run", then "/run/keepline", then the whole string once
  // find returns npos. An existing level is fine, so concurrent creators do not disturb each
  // other.
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    partial = folder.substr(0, pos);
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno();
      return false;
    }
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder fails the directory
  // test below.
  if (lstat(folder.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  bool ownerOk = st.st_uid == 0 || st.st_uid == geteuid();
  // 022 are the write bits of group and others. Mode 0755 passes, 0775 is refused, and 01777
  // passes because the sticky bit stops users from renaming or deleting each other's files.
  bool othersCannotPlace = (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
  if (!S_ISDIR(st.st_mode) || !ownerOk || !othersCannotPlace) {
    Fail(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// For "/run/keepline/ipc/a.map", process 42 and a counter of 0 this gives
// "/run/keepline/ipc/#a.map.42.0". Staying in the same folder keeps the later rename within one
// file system; the process id and the counter keep processes and threads apart.
std::string TemporaryPath(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  std::size_t slash = path.rfind('/');
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".%ld.%u", static_cast<long>(getpid()), counter.fetch_add(1));
  return path.substr(0, slash + 1) + "#" + path.substr(slash + 1) + suffix;
}

// On failure errno is left for Build, which turns EEXIST into ERROR_ALREADY_EXISTS.
bool Publish(const std::string& temp, const std::string& path, bool replace) {
  if (replace) return rename(temp.c_str(), path.c_str()) == 0;
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing
  // name just as atomically.
  if (link(temp.c_str(), path.c_str()) != 0) return false;
  unlink(temp.c_str());
  return true;
}

enum class Existing { kNone, kOurs, kForeign };

// The answer is only a snapshot, since the name can appear or vanish right after it. A failing
// lstat counts as kNone, and the creation that follows then reports the real error.
Existing Inspect(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Existing::kNone;
  return st.st_uid == geteuid() ? Existing::kOurs : Existing::kForeign;
}

}  // namespace

ObjectFile& ObjectFile::operator=(ObjectFile&& other) noexcept {
  if (this != &other) {
    // Release what this one holds; its members stay alive to take the others'.
    if (m_base) munmap(m_base, m_length);
    m_base = nullptr;
    CloseFd();
    // The source is left without descriptor or mapping, so its destructor releases nothing that
    // now belongs here.
    m_fd = std::exchange(other.m_fd, -1);
    m_base = std::exchange(other.m_base, nullptr);
    m_length = std::exchange(other.m_length, 0);
    m_dataSize = other.m_dataSize;
    m_path = std::move(other.m_path);
    m_dev = other.m_dev;
    m_ino = other.m_ino;
    m_writable = other.m_writable;
  }
  return *this;
}

ObjectFile::~ObjectFile() {
  if (m_base) munmap(m_base, m_length);
  m_base = nullptr;
  CloseFd();
}

void ObjectFile::CloseFd() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool ObjectFile::Unlink() const {
  struct stat st {};
  if (m_path.empty() || lstat(m_path.c_str(), &st) != 0) return false;
  // The path may by now lead to a newer object that replaced this one. Comparing device and inode
  // with those recorded at mapping time leaves such a successor in place.
  if (st.st_dev != m_dev || st.st_ino != m_ino) return false;
  return unlink(m_path.c_str()) == 0;
}

bool ObjectFile::HeaderIntact(KernelObjectKind kind) const {
  if (!m_base) return false;
  // A copy first: another process may be writing the bytes right now.
  ObjectHeader header {};
  std::memcpy(&header, m_base, sizeof header);
  return header.magic == kObjectMagic && header.version == kObjectVersion &&
         header.kind == static_cast<std::uint16_t>(kind) && header.state == kStateReady &&
         header.headerSize == sizeof header && header.dataSize == m_dataSize;
}

// Takes ownership of fd only on success: m_fd is set at the very end, so after a failure the
// caller still has to close it.
std::optional<ObjectFile> MapObjectFd(int fd, std::string path, std::uint64_t dataSize, bool writable) {
  ObjectFile file;
  file.m_path = std::move(path);
  file.m_dataSize = dataSize;
  file.m_writable = writable;
  // The mapping covers header and data together; an event with 96 data bytes behind the 64-byte
  // header maps 160.
  file.m_length = static_cast<std::size_t>(sizeof(ObjectHeader) + dataSize);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    SetLastErrorFromErrno();
    return std::nullopt;
  }
  file.m_dev = st.st_dev;
  file.m_ino = st.st_ino;
  void* base = mmap(nullptr, file.m_length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    SetLastErrorFromErrno();
    return std::nullopt;
  }
  file.m_base = base;
  file.m_fd = fd;
  return file;
}

namespace {

// One attempt at building and publishing; nullopt with ERROR_ALREADY_EXISTS
// when the name was taken meanwhile and `replace` was not asked.
std::optional<ObjectFile> Build(const std::string& path, KernelObjectKind kind, std::uint64_t dataSize,
                                const CreateOptions& options, bool replace, const std::function<bool(void*)>& init,
                                const std::function<void(void*)>& undo) {
  std::string temp = TemporaryPath(path);
  // O_EXCL refuses a leftover or planted file of that name, and 0600 keeps others out until the
  // requested mode is applied.
  int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return std::nullopt;
  }
  // Removes the temporary name on every early return below, until publishing disarms it.
  struct TempGuard {
    const std::string& name;
    bool armed = true;
    ~TempGuard() {
      if (armed) unlink(name.c_str());
    }
  } guard{temp};

  // The group is changed before the mode, so group bits such as those of 0660 are never granted to
  // the file's initial group. ftruncate extends the empty file with zeros, which InitMutex relies
  // on for its owner fields.
  bool prepared = (!options.group || fchown(fd, static_cast<uid_t>(-1), *options.group) == 0) &&
                  fchmod(fd, options.mode & 0777) == 0 &&
                  ftruncate(fd, static_cast<off_t>(sizeof(ObjectHeader) + dataSize)) == 0;
  if (!prepared) {
    SetLastErrorFromErrno();
    close(fd);
    return std::nullopt;
  }
  auto file = MapObjectFd(fd, path, dataSize, true);
  if (!file) {
    close(fd);
    return std::nullopt;
  }
  // Data() points just past the header, so the header is found by stepping back its size. From
  // here on the ObjectFile closes the descriptor, and the returns below must not.
  auto* header = static_cast<ObjectHeader*>(static_cast<void*>(static_cast<char*>(file->Data()) - sizeof(ObjectHeader)));
  header->magic = kObjectMagic;
  header->version = kObjectVersion;
  header->kind = static_cast<std::uint16_t>(kind);
  header->headerSize = sizeof(ObjectHeader);
  header->dataSize = dataSize;
  if (init && !init(file->Data())) return std::nullopt;
  // The state is written last, with release order, so that the header fields and the initialised
  // data come before it. Openers refuse any other state.
  std::atomic_ref<std::uint32_t>(header->state).store(kStateReady, std::memory_order_release);

  if (!Publish(temp, path, replace)) {
    // errno is read before undo runs, because the calls made there could change it. Undo needs the
    // mapping, which lives until this function returns.
    DWORD error = errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32FromErrno(errno);
    if (undo) undo(file->Data());
    SetLastError(error);
    return std::nullopt;
  }
  guard.armed = false;
  SetLastError(ERROR_SUCCESS);
  return file;
}

}  // namespace

std::optional<ObjectFile> CreateObjectFile(std::u16string_view name, KernelObjectKind kind, std::uint64_t dataSize,
                                           const CreateOptions& options, const std::function<bool(void*)>& init,
                                           const std::function<void(void*)>& undo, bool& reused) {
  reused = false;
  // Keeps header plus data within off_t, so neither the sum nor the cast given to ftruncate can
  // overflow.
  if (dataSize > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - sizeof(ObjectHeader)) {
    Fail(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  auto path = KernelObjectPath(name, kind);
  if (!path || !EnsureFolder()) return std::nullopt;

  switch (options.disposition) {
    case CreateDisposition::kCreateNew:
      return Build(*path, kind, dataSize, options, false, init, undo);

    case CreateDisposition::kCreateAlways:
      if (Inspect(*path) == Existing::kForeign) {
        Fail(ERROR_ACCESS_DENIED);
        return std::nullopt;
      }
      return Build(*path, kind, dataSize, options, true, init, undo);

    case CreateDisposition::kOpenOrCreate:
      // Another process can act between the inspection and the open or build. A name that
      // vanished, or one that appeared first, starts a new round with a fresh inspection instead
      // of failing.
      for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        Existing existing = Inspect(*path);
        if (existing == Existing::kForeign) {
          Fail(ERROR_ACCESS_DENIED);
          return std::nullopt;
        }
        if (existing == Existing::kOurs) {
          OpenOptions mine;
          mine.owner = geteuid();
          auto file = OpenObjectFile(name, kind, ObjectAccess::kReadWrite, mine, dataSize);
          if (file) {
            reused = true;
            SetLastError(ERROR_ALREADY_EXISTS);
            return file;
          }
          if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;  // removed meanwhile
          // Ours but damaged or of another layout: replace it.
          auto built = Build(*path, kind, dataSize, options, true, init, undo);
          if (built || GetLastError() != ERROR_ALREADY_EXISTS) return built;
          continue;
        }
        auto built = Build(*path, kind, dataSize, options, false, init, undo);
        if (built || GetLastError() != ERROR_ALREADY_EXISTS) return built;
      }
      Fail(ERROR_BUSY);
      return std::nullopt;
  }
  Fail(ERROR_INVALID_PARAMETER);
  return std::nullopt;
}

std::optional<ObjectFile> OpenObjectFile(std::u16string_view name, KernelObjectKind kind, ObjectAccess access,
                                         const OpenOptions& options, std::uint64_t dataSize) {
  auto path = KernelObjectPath(name, kind);
  if (!path) return std::nullopt;
  bool writable = access == ObjectAccess::kReadWrite;
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  int fd = open(path->c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW a symbolic link under the name gives ELOOP, which is reported as a refusal.
    Fail(errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(errno));
    return std::nullopt;
  }
  auto refuse = [fd](DWORD error) -> std::optional<ObjectFile> {
    close(fd);
    Fail(error);
    return std::nullopt;
  };
  struct stat st {};
  // The checks use the descriptor rather than the path, so the file examined is the one that gets
  // mapped even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0) return refuse(Win32FromErrno(errno));
  bool ownerOk = options.owner ? st.st_uid == *options.owner : (st.st_uid == 0 || st.st_uid == geteuid());
  if (!S_ISREG(st.st_mode) || !ownerOk) return refuse(ERROR_ACCESS_DENIED);

  ObjectHeader header {};
  if (st.st_size < static_cast<off_t>(sizeof header) || pread(fd, &header, sizeof header, 0) != sizeof header) {
    return refuse(ERROR_INVALID_DATA);
  }
  // The size was found to be at least one header, so the subtraction cannot wrap, and testing
  // dataSize against it first keeps the following sum from wrapping too. The sizes must match
  // exactly: 160 bytes need a dataSize of 96. Touching a page mapped beyond the end of a file
  // would raise SIGBUS. A dataSize argument of 0 accepts any size.
  bool valid = header.magic == kObjectMagic && header.version == kObjectVersion &&
               header.kind == static_cast<std::uint16_t>(kind) && header.state == kStateReady &&
               header.headerSize == sizeof header &&
               header.dataSize <= static_cast<std::uint64_t>(st.st_size) - sizeof header &&
               static_cast<std::uint64_t>(st.st_size) == sizeof header + header.dataSize &&
               (dataSize == 0 || header.dataSize == dataSize);
  if (!valid) return refuse(ERROR_INVALID_DATA);

  auto file = MapObjectFd(fd, *path, header.dataSize, writable);
  if (!file) {
    DWORD error = GetLastError();
    close(fd);
    Fail(error);
    return std::nullopt;
  }
  SetLastError(ERROR_SUCCESS);
  return file;
}

// Gives an absolute time, as the timed pthread waits expect. From 10 s 700,000,000 ns, 2500 ms
// first yields 12 s 1,200,000,000 ns and then carries to 13 s 200,000,000 ns. One carry is enough,
// since both nanosecond parts are below a second.
struct timespec DeadlineAfter(DWORD ms) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  now.tv_sec += static_cast<time_t>(ms / 1000);
  now.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (now.tv_nsec >= 1000000000L) {
    now.tv_sec += 1;
    now.tv_nsec -= 1000000000L;
  }
  return now;
}

}  // namespace platform::ipc_detail
