// The raw devices of the image engine: the physical disks of the disk table
// ("\\.\PHYSICALDRIVE<n>" is entry n of [disks], nothing else) and the volume
// windows of the drive table (a whole image file or device, or a partition
// of a disk). Every transfer goes through the file layer's Env, the one seam
// that tests count and fail. Page-aligned buffers always; O_DIRECT where the
// file system takes it. Stateless apart from the open descriptor of a
// DeviceFile; a DeviceFile serves one thread at a time.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace imgcore {

class CFlushBehind;

inline constexpr DWORD kSectorBytes = 512;

#pragma pack(push, 1)
// The answer of the drive-geometry request (24 bytes).
struct DISK_GEOMETRY {
  LONGLONG Cylinders;
  DWORD MediaType;  // 12: fixed medium
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
#pragma pack(pop)
// The answer of the partition-information request (32 bytes, the last four
// padding).
struct PARTITION_INFORMATION {
  LONGLONG StartingOffset;   // bytes from the start of the disk
  LONGLONG PartitionLength;  // bytes
  DWORD HiddenSectors;       // start relative to the table sector that holds the entry
  DWORD PartitionNumber;     // Linux numbering: 1..4 primary, 5.. logical
  BYTE PartitionType;
  BYTE BootIndicator;
  BYTE RecognizedPartition;
  BYTE RewritePartition;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(sizeof(PARTITION_INFORMATION) == 32);

// Synthesised geometry of every disk: 255 heads of 63 sectors of 512 bytes.
inline constexpr DWORD kGeometryHeads = 255;
inline constexpr DWORD kGeometrySectorsPerTrack = 63;

// A page-aligned, zeroed allocation, freed with the object.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t bytes) { Allocate(bytes); }
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  // False (last error 8) when the pages cannot be had; the old block is freed.
  bool Allocate(std::size_t bytes);
  void Free();
  BYTE* data() const { return m_data; }
  std::size_t size() const { return m_size; }
  explicit operator bool() const { return m_data != nullptr; }

 private:
  BYTE* m_data = nullptr;
  std::size_t m_size = 0;
};

// A device or image file opened through the current Env.
class DeviceFile {
 public:
  DeviceFile();
  ~DeviceFile();
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // Read and write, or read only; `direct` asks for O_DIRECT and quietly
  // goes without where the file system refuses it. False with the last error.
  bool Open(const std::string& path, bool writable, bool direct);
  // A second descriptor of the same open file (dup): its own to close.
  bool Duplicate(const DeviceFile& other);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  const std::string& Path() const { return m_path; }
  bool IsBlockDevice() const { return m_block; }

  // Whole transfers at a byte offset; *done gets the bytes moved. A read
  // that meets the end of the file answers true with fewer bytes done.
  // False with the last error on a failure.
  bool ReadAt(ULONGLONG offset, void* buffer, std::size_t count, std::size_t* done);
  bool WriteAt(ULONGLONG offset, const void* buffer, std::size_t count, std::size_t* done);
  // The size in bytes: BLKGETSIZE64 on a block device, else the file's size.
  bool Size(ULONGLONG* bytes);
  // fsync: what was written reaches the medium, out of the page cache and,
  // on a block device, out of the drive's write cache too (direct writes
  // leave it there). False with the last error, also when a sync behind
  // the writer failed since the last flush.
  bool Flush();
  // From here until the file is closed, it is also synced on a thread of
  // its own every few MiB written (CFlushBehind), so that the disk writes
  // out its cache beside the writer and the flush at the end waits for
  // little. The system reports a failed write-back to one sync only: the
  // next Flush fails with it.
  void SyncBehind();

 private:
  bool Transfer(bool write, ULONGLONG offset, void* buffer, std::size_t count, std::size_t* done);
  // A second descriptor of the file without O_DIRECT, opened at the first
  // transfer that O_DIRECT cannot take (memory, offset or length off the
  // sector): switching the flag of the one descriptor costs calls on every
  // such transfer and would switch it for its duplicates too.
  int CachedFd();
  std::unique_ptr<CFlushBehind> m_behind;
  int m_fd = -1;
  int m_cachedFd = -1;
  bool m_writable = false;
  bool m_direct = false;
  bool m_block = false;
  std::string m_path;
};

// The Linux path of disk n of the disk table; nullopt (last error 2) when
// the table has no such disk.
std::optional<std::string> PhysicalDrivePath(int disk);
// Opens disk n, read and write (read only when `writable` is false).
bool OpenPhysicalDrive(int disk, DeviceFile& file, bool writable = true);
// The disk's size in bytes; false when it cannot be opened.
bool GetPhysicalDriveSize(int disk, ULONGLONG* bytes);

// Where a drive letter's raw bytes lie.
struct VolumeWindow {
  std::string path;        // the file or device to open
  ULONGLONG offset = 0;    // first byte of the volume in that file
  ULONGLONG length = 0;    // bytes of the volume
  int disk = -1;           // the disk-table disk it is a partition of, or -1
  PARTITION_INFORMATION info{};
};

// The window of drive number `drive` (1 = A): the drive table's image or
// device as a whole, or the partition its disk and partition numbers name,
// placed from that disk's tables. nullopt (last error 2, 15 or 1168) when
// the drive has no raw volume or its partition cannot be found.
std::optional<VolumeWindow> DriveVolumeWindow(int drive);
// A window over a whole file or device (a snapshot's device path), with
// the partition information of drive `drive` when it has a window.
std::optional<VolumeWindow> PathVolumeWindow(const std::string& path, int drive);

// `count` sectors from sector `sector` of the window, read through `file`
// (open on the window's path) into `out`; false past the window's end or
// on a short read.
bool ReadWindowSectors(const VolumeWindow& window, DeviceFile& file, ULONGLONG sector, DWORD count, BYTE* out);

// One log line of the disk routines (refused table entries and the like):
// syslog, and the hook a test installs.
void DiskLogLine(const std::string& text);
// Installs a hook (empty: none) and answers the previous one.
std::function<void(const std::string&)> SetDiskLogHook(std::function<void(const std::string&)> hook);

inline WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD Le32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
inline ULONGLONG Le64(const BYTE* p) { return Le32(p) | (static_cast<ULONGLONG>(Le32(p + 4)) << 32); }
inline void Put16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void Put32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

}  // namespace imgcore
