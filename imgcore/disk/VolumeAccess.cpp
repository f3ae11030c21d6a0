/*
 * Gives byte-wise access to a volume that lies as a window inside a device or image file, and
 * finds out its file system and its used and free space on opening. Read, Write and Seek share one
 * position, counted from the window's start and kept within m_sizeLimit. Whole-sector transfers go
 * straight to the device, others through a sector-aligned buffer that also serves as read cache,
 * so writing invalidates it. The open calls meet in OpenWindow, which first closes what was open;
 * locking is a separate step on an open device, and CVolumeShareLock is its shared counterpart.
 */
#include "imgcore/disk/VolumeAccess.h"

#include "imgcore/EngineSupport.h"
#include "imgcore/disk/VolumeProbe.h"
#include "platform/core/Errors.h"
#include "platform/files/Env.h"
#include "platform/files/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace imgcore {

CVolumeAccess::CVolumeAccess() { m_win9x = IsWin9x() ? 1 : 0; }

CVolumeAccess::CVolumeAccess(UINT drive) : CVolumeAccess() { Open(drive); }

CVolumeAccess::~CVolumeAccess() { Close(); }

DWORD CVolumeAccess::Open(UINT drive) {
  return OpenWindow(DriveVolumeWindow(static_cast<int>(drive)), drive);
}

DWORD CVolumeAccess::OpenPath(const CString& devicePath, UINT drive) {
  std::string path = platform::ToUtf8(devicePath.str());
  if (path.empty() || path.front() != '/') {
    // "\\.\X:" and the like name the drive's own volume.
    return OpenWindow(std::nullopt, drive);
  }
  return OpenWindow(PathVolumeWindow(path, static_cast<int>(drive)), drive);
}

// The result is 1 only once the device is open and its boot sector read. Without a window the
// space figures may be filled in while the result stays 0, as Close has cleared m_valid.
DWORD CVolumeAccess::OpenWindow(std::optional<VolumeWindow> window, UINT drive) {
  Close();
  m_win9x = IsWin9x() ? 1 : 0;
  m_drive = drive;
  if (!window) {
    // Only a mounted folder: the system's free-space query, and no handle.
    CString root;
    root.Format(u"%c:\\", static_cast<char16_t>(u'A' + drive - 1));
    ULARGE_INTEGER available{}, total{}, free{};
    // Drive 3 asks about C:\. The range test keeps numbers that make no drive letter away from the
    // query.
    if (drive >= 1 && drive <= 26 && platform::GetDiskFreeSpaceExW(root.str().c_str(), &available, &total, &free)) {
      m_freeBytes = free.QuadPart;
      m_usedBytes = total.QuadPart - free.QuadPart;
    }
    return m_valid;
  }
  m_window = *window;
  if (!m_device.Open(m_window.path, true, true)) {
    const DWORD error = platform::GetLastError();
    // Only a refusal of write access is worth a second try; opening read-only would not cure a
    // missing device.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_WRITE_PROTECT) return m_valid;
    // A read-only snapshot or image still reads; its writes fail.
    if (!m_device.Open(m_window.path, false, true)) return m_valid;
  }
  if (!GetPartitionInfo() || !GetDiskInfo()) {
    m_device.Close();
    return m_valid = 0;
  }
  m_valid = 1;
  AlignedBuffer boot(kSectorBytes);
  std::size_t got = 0;
  // Reads the device directly, because Read is bounded by m_sizeLimit, which is worked out from
  // this very sector.
  if (!boot || !ReadDevice(m_window.offset, boot.data(), kSectorBytes, &got) || got != kSectorBytes) {
    m_device.Close();
    return m_valid = 0;
  }
  const std::string name = FileSystemNameOfBootSector(boot.data());
  m_fileSystem = static_cast<BYTE>(FileSystemCodeOfName(platform::FromUtf8(name)));
  m_partitionStart = static_cast<ULONGLONG>(m_partitionInfo.StartingOffset);
  const BYTE* s = boot.data();
  switch (m_fileSystem) {
    case 3:
      // NTFS keeps its sector count as 64 bits at byte 40 of the boot sector.
      m_totalSectors = Le64(s + 40);
      break;
    case 1:
    case 2:
      // Small FAT volumes keep their count only in the 16-bit field.
      m_totalSectors = Le32(s + 32) != 0 ? Le32(s + 32) : Le16(s + 19);
      break;
    default:
      // Without a known file system the window decides, less one sector: 1,000 sectors count as
      // 999. A window shorter than a sector gives 0 instead of wrapping around.
      m_totalSectors = m_window.length / kSectorBytes > 0 ? m_window.length / kSectorBytes - 1 : 0;
      break;
  }
  // A boot sector that claims more than the window never reaches past it.
  m_sizeLimit = std::min<ULONGLONG>(m_totalSectors * kSectorBytes, m_window.length / kSectorBytes * kSectorBytes);

  // Free and used bytes from the volume's own allocation data.
  VolumeSectorReader reader = [this](ULONGLONG sector, DWORD count, BYTE* out) {
    const std::size_t bytes = static_cast<std::size_t>(count) * kSectorBytes;
    AlignedBuffer block(bytes);
    std::size_t n = 0;
    // Sector numbers here count from the window's start, and a request that would leave the window
    // is refused. The data takes a detour through an aligned block, since `out` may have any
    // alignment.
    if (!block || (sector + count) * kSectorBytes > m_window.length) return false;
    if (!ReadDevice(m_window.offset + sector * kSectorBytes, block.data(), bytes, &n) || n != bytes) return false;
    std::memcpy(out, block.data(), bytes);
    return true;
  };
  ULONGLONG total = 0, free = 0;
  if (VolumeSpaceOf(s, reader, &total, &free)) {
    m_freeBytes = free;
    m_usedBytes = total - free;
  } else {
    // When the allocation data cannot be read, the whole volume counts as used, so nothing is
    // taken for free space.
    m_freeBytes = 0;
    m_usedBytes = m_sizeLimit;
  }
  return m_valid;
}

// Takes over the position and the cached bytes as well as the device, so the copy goes on reading
// where `other` stands. The lock members are not copied: unlocking stays with the object that
// locked. On failure this object is left closed.
BOOL CVolumeAccess::OpenCopyOf(const CVolumeAccess& other) {
  // A copy onto itself must not reach Close, which would drop the device to be duplicated.
  if (this == &other) return other.m_device.IsOpen();
  Close();
  if (!other.m_device.IsOpen() || !m_device.Duplicate(other.m_device)) return FALSE;
  if (other.m_bufferSize != 0) {
    if (!m_buffer.Allocate(static_cast<std::size_t>(other.m_bufferSize))) {
      m_device.Close();
      return FALSE;
    }
    // The cache range copied below describes these bytes, so both have to be taken over together.
    std::memcpy(m_buffer.data(), other.m_buffer.data(), static_cast<std::size_t>(other.m_bufferSize));
  }
  m_window = other.m_window;
  m_drive = other.m_drive;
  m_partitionInfo = other.m_partitionInfo;
  std::memcpy(m_bootParameters, other.m_bootParameters, sizeof m_bootParameters);
  m_valid = other.m_valid;
  m_fileSystem = other.m_fileSystem;
  m_partitionStart = other.m_partitionStart;
  m_totalSectors = other.m_totalSectors;
  m_freeBytes = other.m_freeBytes;
  m_usedBytes = other.m_usedBytes;
  m_sizeLimit = other.m_sizeLimit;
  m_position = other.m_position;
  m_positionSector = other.m_positionSector;
  m_win9x = other.m_win9x;
  m_cacheValid = other.m_cacheValid;
  m_cacheStart = other.m_cacheStart;
  m_cacheLength = other.m_cacheLength;
  m_bufferSize = other.m_bufferSize;
  return TRUE;
}

// Rounds the size up to whole sectors; with 512-byte sectors, 1,000 becomes 1,024. A size of 0
// changes nothing. If the allocation fails, the volume is marked invalid and the buffer size is 0,
// which the buffered methods test for.
void CVolumeAccess::Initial(DWORD size) {
  if (size == 0) return;
  size = (size + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
  if (!m_buffer.Allocate(size)) {
    m_valid = 0;
    m_bufferSize = 0;
    return;
  }
  m_bufferSize = size;
  m_cacheValid = 0;
}

void CVolumeAccess::Close() {
  // Has to come before the device is closed: UnlockNTVolume does nothing without an open device,
  // and an image file's lock sits on the device's own descriptor.
  UnlockNTVolume();
  m_drive = 0;
  m_valid = 0;
  m_position = 0;
  m_positionSector = 0;
  m_partitionInfo = {};
  std::memset(m_bootParameters, 0, sizeof m_bootParameters);
  m_device.Close();
  m_buffer.Free();
  m_bufferSize = 0;
  m_cacheValid = 0;
}

// Does not wait: a volume in use elsewhere gives FALSE at once, with the last error set. A block
// device is locked through a second descriptor, an image file through the one already open.
BOOL CVolumeAccess::LockNTVolume() {
  if (!m_device.IsOpen()) return FALSE;
  if (m_device.IsBlockDevice()) {
    // A repeated call keeps the lock already held.
    if (m_lockFd >= 0) return TRUE;
    // An exclusive open fails while the kernel or anyone else holds the device.
    m_lockFd = ::open(m_window.path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (m_lockFd < 0) {
      platform::SetLastErrorFromErrno();
      return FALSE;
    }
    // O_EXCL keeps out mounts and other exclusive opens; the flock keeps
    // out this engine's backups, which open the device shared.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
      // The error is saved before close, which may change errno.
      platform::SetLastErrorFromErrno();
      ::close(m_lockFd);
      m_lockFd = -1;
      return FALSE;
    }
    return TRUE;
  }
  // O_EXCL on a plain open has a defined meaning only for block devices, so an image file gets the
  // flock alone.
  if (::flock(m_device.Fd(), LOCK_EX | LOCK_NB) != 0) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  m_flocked = true;
  return TRUE;
}

BOOL CVolumeAccess::UnlockNTVolume() {
  if (!m_device.IsOpen()) return FALSE;
  // Closing this descriptor gives up the exclusive open and the flock taken on it together.
  if (m_lockFd >= 0) {
    ::close(m_lockFd);
    m_lockFd = -1;
  }
  if (m_flocked) ::flock(m_device.Fd(), LOCK_UN);
  m_flocked = false;
  return TRUE;
}

// The shared flock lets several holders read side by side but conflicts with the exclusive one
// from LockNTVolume. FALSE means only that the flock was refused; TRUE may also mean that nothing
// is held, as for a drive without a window.
BOOL CVolumeShareLock::Take(UINT drive) {
  Release();
  const std::optional<VolumeWindow> window = DriveVolumeWindow(static_cast<int>(drive));
  if (!window) return TRUE;
  m_fd = ::open(window->path.c_str(), O_RDONLY | O_CLOEXEC);
  // A volume this process cannot open it will not read either: the job's
  // own open reports that.
  if (m_fd < 0) return TRUE;
  if (::flock(m_fd, LOCK_SH | LOCK_NB) == 0) return TRUE;
  platform::SetLastErrorFromErrno();
  ::close(m_fd);
  m_fd = -1;
  return FALSE;
}

void CVolumeShareLock::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

BOOL CVolumeAccess::GetPartitionInfo() {
  if (!m_device.IsOpen()) return FALSE;
  m_partitionInfo = m_window.info;
  return TRUE;
}

BOOL CVolumeAccess::GetDiskInfo() {
  AlignedBuffer sector(kSectorBytes);
  std::size_t got = 0;
  if (!sector || !ReadDevice(m_window.offset, sector.data(), kSectorBytes, &got) || got == 0) return FALSE;
  // The BIOS parameter block starts at byte 11, behind the jump instruction and the OEM name.
  std::memcpy(m_bootParameters, sector.data() + 11, sizeof m_bootParameters);
  return TRUE;
}

// Moves the descriptor's own position, not m_position; Read and Write pass explicit offsets and do
// not follow it. The result is relative to the window: with a window at 1,048,576, method 0 and
// offset 512 seek to 1,049,088 and return 512.
LONGLONG CVolumeAccess::DriveSeek(LONGLONG offset, DWORD method) {
  if (!m_device.IsOpen()) return -1;
  std::int64_t position = 0;
  int whence = method == 0 ? SEEK_SET : method == 1 ? SEEK_CUR : SEEK_END;
  LONGLONG target = method == 0 ? offset + static_cast<LONGLONG>(m_window.offset) : offset;
  if (platform::CurrentEnv().Seek(m_device.Fd(), target, whence, &position) != 0) return -1;
  return position - static_cast<LONGLONG>(m_window.offset);
}

// Only sets m_position and does not touch the device. A refused seek leaves the position as it
// was. The limit itself is a valid target, where reads then deliver 0 bytes.
BOOL CVolumeAccess::Seek(LONGLONG offset, DWORD origin) {
  ULONGLONG target = 0;
  switch (origin) {
    case 0:
      if (offset < 0) return FALSE;
      target = static_cast<ULONGLONG>(offset);
      break;
    case 1:
      // Unsigned arithmetic: the most negative offset has no positive twin.
      if (offset < 0 && 0 - static_cast<ULONGLONG>(offset) > m_position) return FALSE;
      // Compared with the room left, not as a sum, so a huge offset cannot overflow. This relies
      // on m_position never exceeding m_sizeLimit.
      if (offset > 0 && static_cast<ULONGLONG>(offset) > m_sizeLimit - m_position) return FALSE;
      // A negative offset works through unsigned wraparound: position 1,000 and offset -200 give
      // 800.
      target = m_position + static_cast<ULONGLONG>(offset);
      break;
    case 2:
      if (offset > 0 || 0 - static_cast<ULONGLONG>(offset) > m_sizeLimit) return FALSE;
      // With a limit of 1,000,000, offset -512 gives 999,488.
      target = m_sizeLimit - (0 - static_cast<ULONGLONG>(offset));
      break;
    default:
      return FALSE;
  }
  if (target > m_sizeLimit) return FALSE;
  m_position = target;
  m_positionSector = target / kSectorBytes;
  return TRUE;
}

// Offsets here count from the start of the device, so callers add m_window.offset themselves.
bool CVolumeAccess::ReadDevice(ULONGLONG offset, void* buffer, std::size_t count, std::size_t* done) {
  return m_device.ReadAt(offset, buffer, count, done);
}

bool CVolumeAccess::WriteDevice(ULONGLONG offset, const void* buffer, std::size_t count) {
  std::size_t done = 0;
  return m_device.WriteAt(offset, buffer, count, &done) && done == count;
}

DWORD CVolumeAccess::Read(void* buffer, DWORD size, DWORD* done) {
  // A hit needs the whole request inside the cache. With bytes 512 to 1,023 cached, 100 bytes at
  // 1,000 end at 1,100 and are read anew.
  if (m_cacheValid && m_position >= m_cacheStart && m_position + size <= m_cacheStart + m_cacheLength) {
    std::memcpy(buffer, m_buffer.data() + (m_position - m_cacheStart), size);
    m_position += size;
    m_positionSector = m_position / kSectorBytes;
    if (done) *done = size;
    return 0;
  }
  m_cacheValid = 0;
  return ReadRaw(buffer, size, done);
}

// A request that crosses the limit is shortened and still returns 0, so callers have to look at
// `done`: with a limit of 10,000, asking for 500 bytes at 9,800 delivers 200. At the limit, `done`
// is 0.
DWORD CVolumeAccess::ReadRaw(void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  if (m_position >= m_sizeLimit) return 0;
  const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(size, m_sizeLimit - m_position));
  if (n == 0) return 0;
  if (!m_device.IsOpen()) return 10;
  const ULONGLONG head = m_position % kSectorBytes;
  const ULONGLONG end = head + n;
  // Only a request that starts and ends on sector boundaries can skip the buffer.
  if (head == 0 && end % kSectorBytes == 0) {
    std::size_t got = 0;
    if (!ReadDevice(m_window.offset + m_position, buffer, n, &got)) return platform::GetLastError();
    if (got < n) return ERROR_HANDLE_EOF;
    m_position += n;
    m_positionSector = m_position / kSectorBytes;
    m_cacheValid = 0;
    if (done) *done = n;
    return 0;
  }
  DWORD r = ReadThroughBuffer(static_cast<BYTE*>(buffer), n);
  if (r == 0 && done) *done = n;
  return r;
}

DWORD CVolumeAccess::ReadThroughBuffer(BYTE* out, DWORD n) {
  if (m_bufferSize == 0) Initial(kSectorBytes);
  if (m_bufferSize == 0) return ERROR_NOT_ENOUGH_MEMORY;
  // A request larger than the buffer is served in buffer-sized pieces.
  while (n > 0) {
    const ULONGLONG head = m_position % kSectorBytes;
    // The first piece ends at the buffer's end, so later pieces start on a sector boundary. With
    // 512-byte sectors and a 1,024-byte buffer, 1,000 bytes at 700 are served as 836 (head 188)
    // and then 164 from 1,536.
    const DWORD piece = static_cast<DWORD>(std::min<ULONGLONG>(n, m_bufferSize - head));
    const ULONGLONG needed = (head + piece + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    // Fills the whole buffer while enough of the volume remains, so that small reads that follow
    // hit the cache. Near the end only the needed sectors are read, which keeps the request within
    // the limit.
    const ULONGLONG bytes = m_sizeLimit - m_position >= m_bufferSize ? m_bufferSize : needed;
    const ULONGLONG start = m_position - head;
    std::size_t got = 0;
    // Cleared before the read, since a failed one may leave the buffer partly overwritten.
    m_cacheValid = 0;
    if (!ReadDevice(m_window.offset + start, m_buffer.data(), static_cast<std::size_t>(bytes), &got))
      return platform::GetLastError();
    if (got < head + piece) return ERROR_HANDLE_EOF;
    m_cacheStart = start;
    m_cacheLength = got / kSectorBytes * kSectorBytes;
    m_cacheValid = 1;
    std::memcpy(out, m_buffer.data() + head, piece);
    out += piece;
    n -= piece;
    m_position += piece;
  }
  m_positionSector = m_position / kSectorBytes;
  return 0;
}

// Hands out a pointer into m_buffer instead of copying, so the bytes last only until the buffer is
// next filled, reallocated or freed. At the limit it succeeds with 0 bytes.
DWORD CVolumeAccess::ReadInBuffer(DWORD size, const BYTE** address, DWORD* done) {
  if (done) *done = 0;
  *address = nullptr;
  if (!m_device.IsOpen()) return 10;
  if (m_bufferSize == 0) Initial(kSectorBytes);
  if (m_bufferSize == 0) return 10;
  const DWORD n = m_position >= m_sizeLimit ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(size, m_sizeLimit - m_position));
  const ULONGLONG head = m_position % kSectorBytes;
  const ULONGLONG bytes = (head + n + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
  // Unlike ReadThroughBuffer, this cannot work in pieces: with a 4,096-byte buffer and 512-byte
  // sectors, 4,000 bytes at position 100 need 4,608 and are refused.
  if (bytes > m_bufferSize) return 10;
  const ULONGLONG start = m_position - head;
  m_cacheValid = 0;
  std::size_t got = 0;
  if (bytes > 0 && (!ReadDevice(m_window.offset + start, m_buffer.data(), static_cast<std::size_t>(bytes), &got) ||
                    got < head + n))
    return 10;
  m_cacheStart = start;
  m_cacheLength = got / kSectorBytes * kSectorBytes;
  m_cacheValid = got > 0 ? 1 : 0;
  *address = m_buffer.data() + head;
  m_position += n;
  m_positionSector = m_position / kSectorBytes;
  if (done) *done = n;
  return 0;
}

int CVolumeAccess::Write(const void* buffer, DWORD size) {
  // Otherwise a later Read could return the bytes from before this write.
  m_cacheValid = 0;
  return WriteRaw(buffer, size);
}

// Returns the number of bytes written, or -1 on failure, where ReadRaw returns an error code. A
// write that crosses the limit is shortened, and one at the limit gives 0.
int CVolumeAccess::WriteRaw(const void* buffer, DWORD size) {
  if (m_position >= m_sizeLimit) return 0;
  const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(size, m_sizeLimit - m_position));
  if (n == 0) return 0;
  if (!m_device.IsOpen()) return -1;
  const ULONGLONG head = m_position % kSectorBytes;
  if (head == 0 && n % kSectorBytes == 0) {
    if (!WriteDevice(m_window.offset + m_position, buffer, n)) return -1;
    m_position += n;
    m_positionSector = m_position / kSectorBytes;
    return static_cast<int>(n);
  }
  return WriteThroughBuffer(static_cast<const BYTE*>(buffer), n) == 0 ? static_cast<int>(n) : -1;
}

// Reads the sectors touched, replaces the caller's part and writes them back, so neighbouring
// bytes survive. With 512-byte sectors, 100 bytes at 700 rewrite bytes 512 to 1,023 and change
// only 700 to 799.
int CVolumeAccess::WriteThroughBuffer(const BYTE* in, DWORD n) {
  if (m_bufferSize == 0) Initial(kSectorBytes);
  if (m_bufferSize == 0) return -1;
  m_cacheValid = 0;
  while (n > 0) {
    const ULONGLONG head = m_position % kSectorBytes;
    const DWORD piece = static_cast<DWORD>(std::min<ULONGLONG>(n, m_bufferSize - head));
    const ULONGLONG bytes = (head + piece + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    const ULONGLONG start = m_position - head;
    std::size_t got = 0;
    // A short read fails here, because the rest of the buffer would otherwise go to the device as
    // stale bytes.
    if (!ReadDevice(m_window.offset + start, m_buffer.data(), static_cast<std::size_t>(bytes), &got) || got != bytes)
      return -1;
    std::memcpy(m_buffer.data() + head, in, piece);
    if (!WriteDevice(m_window.offset + start, m_buffer.data(), static_cast<std::size_t>(bytes))) return -1;
    in += piece;
    n -= piece;
    m_position += piece;
  }
  m_positionSector = m_position / kSectorBytes;
  return 0;
}

}  // namespace imgcore
