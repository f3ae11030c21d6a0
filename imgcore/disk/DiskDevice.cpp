/*
 * Opens disks, partitions and image files as byte-addressed files and works out which byte range
 * of them a drive letter covers. Lookups in the platform's disk and drive tables give a path and a
 * window (offset, length, partition information), and callers then read through a DeviceFile at
 * window offset plus their own position. Reads and writes share one transfer routine, which picks
 * between a direct descriptor and a page-cached one opened on first need. Failures mostly come
 * back as false or an empty optional, with the reason in the Win32 last error. The log hook is the
 * one piece of state shared across objects, and it has its own mutex.
 */
#include "imgcore/disk/DiskDevice.h"

#include "imgcore/FlushBehind.h"
#include "imgcore/disk/PartitionChain.h"
#include "platform/core/Errors.h"
#include "platform/files/Env.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace imgcore {

namespace {

constexpr std::size_t kPageBytes = 4096;

void SetError(int err) { platform::SetLastError(platform::Win32FromErrno(err)); }

std::string AbsoluteTablePath(const std::string& path) {
  return path.empty() || path.front() == '/' ? path : platform::UnderMachineRoot(path);
}

// Guards g_logHook alone; it is released before the hook runs.
std::mutex g_logMutex;
std::function<void(const std::string&)> g_logHook;

}  // namespace

AlignedBuffer::~AlignedBuffer() { Free(); }

// Rounds the allocation up to whole pages, while the recorded size and the zeroed range stay as
// asked: 5000 bytes allocate 8192 and report 5000. The old block is freed first, so a failed call,
// including one for zero bytes, leaves the buffer empty.
bool AlignedBuffer::Allocate(std::size_t bytes) {
  Free();
  void* p = nullptr;
  if (bytes == 0 || ::posix_memalign(&p, kPageBytes, (bytes + kPageBytes - 1) / kPageBytes * kPageBytes) != 0) {
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::memset(p, 0, bytes);
  m_data = static_cast<BYTE*>(p);
  m_size = bytes;
  return true;
}

void AlignedBuffer::Free() {
  std::free(m_data);
  m_data = nullptr;
  m_size = 0;
}

DeviceFile::DeviceFile() = default;

DeviceFile::~DeviceFile() { Close(); }

// Whatever was open is closed first, so a failed open leaves the object closed. The members are
// set only once both the open and the stat have succeeded.
bool DeviceFile::Open(const std::string& path, bool writable, bool direct) {
  Close();
  platform::Env& env = platform::CurrentEnv();
  int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  int fd = -1;
  int err = env.Open(path, flags | (direct ? O_DIRECT : 0), 0, &fd);
  // A file system without direct I/O answers O_DIRECT with EINVAL. The second try goes without the
  // flag, and m_direct then records what was really obtained.
  if (err == EINVAL && direct) {
    direct = false;
    err = env.Open(path, flags, 0, &fd);
  }
  if (err != 0) {
    SetError(err);
    return false;
  }
  platform::FileStat st;
  if ((err = env.StatFd(fd, &st)) != 0) {
    env.Close(fd);
    SetError(err);
    return false;
  }
  m_fd = fd;
  m_writable = writable;
  m_direct = direct;
  m_block = S_ISBLK(st.mode);
  m_path = path;
  return true;
}

void DeviceFile::Close() {
  // The syncs behind the writer end before their descriptor does.
  if (m_behind) m_behind->Settle();
  m_behind.reset();
  if (m_fd >= 0) platform::CurrentEnv().Close(m_fd);
  if (m_cachedFd >= 0) platform::CurrentEnv().Close(m_cachedFd);
  m_fd = -1;
  m_cachedFd = -1;
  m_direct = false;
  m_block = false;
}

// Moves up to `count` bytes and reports the number moved in `done`, even on failure. A read that
// meets the end of the file succeeds with a short count, so callers that need it all must compare
// `done`; a short write is an error.
bool DeviceFile::Transfer(bool write, ULONGLONG offset, void* buffer, std::size_t count, std::size_t* done) {
  if (done) *done = 0;
  if (m_fd < 0) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  platform::Env& env = platform::CurrentEnv();
  // O_DIRECT takes only sector-aligned memory, offsets and lengths; anything
  // else goes through the page cache for this one call.
  const bool aligned = reinterpret_cast<std::uintptr_t>(buffer) % kSectorBytes == 0 && offset % kSectorBytes == 0 &&
                       count % kSectorBytes == 0;
  const bool bypass = m_direct && !aligned;
  const int fd = bypass ? CachedFd() : m_fd;
  std::size_t moved = 0;
  // CachedFd leaves its reason in errno, which is picked up here so that the steps below are
  // skipped.
  int err = fd < 0 ? errno : 0;
  std::int64_t position = 0;
  if (err == 0) err = env.Seek(fd, static_cast<std::int64_t>(offset), SEEK_SET, &position);
  while (err == 0 && moved < count) {
    std::size_t n = 0;
    BYTE* at = static_cast<BYTE*>(buffer) + moved;
    err = write ? env.Write(fd, at, count - moved, &n) : env.Read(fd, at, count - moved, &n);
    // Clears the flag on the open descriptor and repeats the rest from offset + moved, since
    // earlier rounds may have succeeded. With m_direct now false this branch cannot be taken
    // again, so a second EINVAL ends the loop as an error.
    if (err == EINVAL && m_direct && !bypass) {
      // The file system takes no direct transfers after all.
      ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_DIRECT);
      m_direct = false;
      err = env.Seek(fd, static_cast<std::int64_t>(offset + moved), SEEK_SET, &position);
      continue;
    }
    if (err != 0 || n == 0) break;
    moved += n;
  }
  if (done) *done = moved;
  if (err != 0) {
    SetError(err);
    return false;
  }
  if (write && moved < count) {
    platform::SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  if (write && m_behind) m_behind->Wrote(moved);
  return true;
}

bool DeviceFile::Flush() {
  if (m_fd < 0) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // A sync behind the writer that failed lost what it covered, which this
  // one would not report: the flush still runs for the rest, and fails.
  int behind = 0;
  // Settling collects the result of the background syncs so far, then they start again for later
  // writes. That earlier error takes precedence over the one from the sync below.
  if (m_behind) {
    behind = m_behind->Settle();
    m_behind->Start(m_fd);
  }
  // One descriptor's fsync covers the file's cached writes made through the
  // other as well: both are the same inode.
  const int err = platform::CurrentEnv().Sync(m_fd);
  if (behind != 0 || err != 0) {
    SetError(behind != 0 ? behind : err);
    return false;
  }
  return true;
}

// Does nothing on a closed file or when already running. Close ends it, and Open and Duplicate
// both close first, so it has to be requested again after either.
void DeviceFile::SyncBehind() {
  if (m_fd < 0 || m_behind) return;
  m_behind = std::make_unique<CFlushBehind>();
  m_behind->Start(m_fd);
}

// Opened at the first unaligned transfer on a direct file and kept until Close. It reopens by path
// with the same access mode but without O_DIRECT.
int DeviceFile::CachedFd() {
  if (m_cachedFd >= 0) return m_cachedFd;
  int fd = -1;
  const int err = platform::CurrentEnv().Open(m_path, (m_writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0, &fd);
  if (err != 0) {
    errno = err;
    return -1;
  }
  m_cachedFd = fd;
  return fd;
}

// The new descriptor shares its file position with the source, and Transfer seeks before it moves
// data, so transfers on the two must not overlap in time. The cached descriptor and the background
// syncs are not carried over.
bool DeviceFile::Duplicate(const DeviceFile& other) {
  Close();
  if (other.m_fd < 0) return false;
  m_fd = ::fcntl(other.m_fd, F_DUPFD_CLOEXEC, 0);
  if (m_fd < 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  m_writable = other.m_writable;
  m_direct = other.m_direct;
  m_block = other.m_block;
  m_path = other.m_path;
  return true;
}

bool DeviceFile::ReadAt(ULONGLONG offset, void* buffer, std::size_t count, std::size_t* done) {
  return Transfer(false, offset, buffer, count, done);
}

bool DeviceFile::WriteAt(ULONGLONG offset, const void* buffer, std::size_t count, std::size_t* done) {
  return Transfer(true, offset, const_cast<void*>(buffer), count, done);
}

bool DeviceFile::Size(ULONGLONG* bytes) {
  if (m_fd < 0) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // stat reports no useful size for a block device, so the kernel is asked for its length in
  // bytes.
  if (m_block) {
    std::uint64_t size = 0;
    if (::ioctl(m_fd, BLKGETSIZE64, &size) != 0) {
      platform::SetLastErrorFromErrno();
      return false;
    }
    *bytes = size;
    return true;
  }
  platform::FileStat st;
  int err = platform::CurrentEnv().StatFd(m_fd, &st);
  if (err != 0) {
    SetError(err);
    return false;
  }
  *bytes = st.size;
  return true;
}

std::optional<std::string> PhysicalDrivePath(int disk) {
  auto entry = platform::FindDisk(disk);
  if (disk < 0 || !entry || entry->path.empty()) {
    platform::SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  return AbsoluteTablePath(entry->path);
}

bool OpenPhysicalDrive(int disk, DeviceFile& file, bool writable) {
  auto path = PhysicalDrivePath(disk);
  return path && file.Open(*path, writable, true);
}

bool GetPhysicalDriveSize(int disk, ULONGLONG* bytes) {
  DeviceFile file;
  return OpenPhysicalDrive(disk, file, false) && file.Size(bytes);
}

// A drive (1 = A) maps either to a partition of a listed disk or to a whole image or device. For a
// partition, the start and count in sectors become bytes: with 512-byte sectors, start 2048 gives
// offset 1,048,576.
std::optional<VolumeWindow> DriveVolumeWindow(int drive) {
  if (drive < 1 || drive > 26) {
    platform::SetLastError(ERROR_INVALID_DRIVE);
    return std::nullopt;
  }
  auto entry = platform::FindDrive(static_cast<char16_t>(u'A' + drive - 1));
  if (!entry) {
    platform::SetLastError(ERROR_INVALID_DRIVE);
    return std::nullopt;
  }
  VolumeWindow window;
  if (entry->disk >= 0) {
    DiskPartition partition;
    auto path = PhysicalDrivePath(entry->disk);
    if (!path) return std::nullopt;
    if (!FindDiskPartition(entry->disk, entry->partition, &partition)) return std::nullopt;
    window.path = *path;
    window.offset = partition.start * kSectorBytes;
    window.length = partition.count * kSectorBytes;
    window.disk = entry->disk;
    window.info = PartitionInformationOf(partition);
    return window;
  }
  // An image takes precedence over a device when the entry names both.
  const std::string& raw = !entry->image.empty() ? entry->image : entry->device;
  if (raw.empty()) {
    platform::SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  window.path = AbsoluteTablePath(raw);
  // Opened only to measure the length; the file closes when the function returns.
  DeviceFile file;
  if (!file.Open(window.path, false, false) || !file.Size(&window.length)) return std::nullopt;
  window.info.PartitionLength = static_cast<LONGLONG>(window.length);
  return window;
}

// Takes the partition information from the drive if it has any, but the extent from the file at
// `path`. A failed drive lookup is not an error here. The disk becomes -1 because the data no
// longer comes from the drive's own disk.
std::optional<VolumeWindow> PathVolumeWindow(const std::string& path, int drive) {
  VolumeWindow window;
  if (auto of = DriveVolumeWindow(drive)) window = *of;
  window.path = path;
  window.offset = 0;
  window.disk = -1;
  DeviceFile file;
  if (!file.Open(path, false, false) || !file.Size(&window.length)) return std::nullopt;
  window.info.PartitionLength = static_cast<LONGLONG>(window.length);
  return window;
}

void DiskLogLine(const std::string& text) {
  ::syslog(LOG_DAEMON | LOG_WARNING, "%s", text.c_str());
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock and called outside it, so it may itself log or replace the
    // hook without deadlocking.
    std::lock_guard<std::mutex> lock(g_logMutex);
    hook = g_logHook;
  }
  if (hook) hook(text);
}

// Returns the previous hook so a caller can restore it; an empty function turns the hook off. A
// thread that has already copied the old hook may still call it after this returns.
std::function<void(const std::string&)> SetDiskLogHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::swap(hook, g_logHook);
  return hook;
}

bool ReadWindowSectors(const VolumeWindow& window, DeviceFile& file, ULONGLONG sector, DWORD count, BYTE* out) {
  const std::size_t bytes = static_cast<std::size_t>(count) * kSectorBytes;
  // The range must end within the window: with 512-byte sectors and a 1,048,576-byte window,
  // sector 2047 can be read alone but not together with the next.
  if ((sector + count) * kSectorBytes > window.length) return false;
  // Reading into an aligned block first lets the transfer stay direct whatever the alignment of
  // `out`, which is written only after a complete read.
  AlignedBuffer block(bytes);
  std::size_t done = 0;
  if (!block || !file.ReadAt(window.offset + sector * kSectorBytes, block.data(), bytes, &done) || done != bytes)
    return false;
  std::memcpy(out, block.data(), bytes);
  return true;
}

}  // namespace imgcore
