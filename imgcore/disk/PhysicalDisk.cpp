/*
 * Moves whole sectors between callers' buffers and a disk, with helpers that zero, flush, measure
 * and match volumes to drive letters. The plain read and write routines go through Transfer, which
 * turns a short transfer into a failure, while a read-modify-write, a zeroing run or a flush holds
 * its own handle for its whole run. Callers' memory never reaches the device directly: data is
 * copied through an aligned buffer. No state is shared between calls, so what one call wrote is
 * only forced onto the medium by FlushPhysicalDrive.
 */
#include "imgcore/disk/PhysicalDisk.h"

#include "platform/core/Errors.h"
#include "platform/paths/DiskDiscovery.h"
#include "platform/paths/PathMap.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

namespace imgcore {

namespace {

bool Transfer(int disk, bool write, void* buffer, ULONGLONG offset, std::size_t bytes) {
  DeviceFile file;
  if (!OpenPhysicalDrive(disk, file, write)) return false;
  std::size_t done = 0;
  bool ok = write ? file.WriteAt(offset, buffer, bytes, &done) : file.ReadAt(offset, buffer, bytes, &done);
  // A transfer that stops early still counts as success for the file call, so the last error is
  // set here; a read past the end of the disk ends as ERROR_HANDLE_EOF.
  if (ok && done != bytes) {
    platform::SetLastError(write ? ERROR_WRITE_FAULT : ERROR_HANDLE_EOF);
    ok = false;
  }
  return ok;
}

// `dest` is filled only after the complete read, so a failed read leaves it as it was.
bool ReadSectorsInto(int disk, void* dest, ULONGLONG offset, std::size_t bytes) {
  AlignedBuffer buffer(bytes);
  if (!buffer || !Transfer(disk, false, buffer.data(), offset, bytes)) return false;
  std::memcpy(dest, buffer.data(), bytes);
  return true;
}

}  // namespace

// The sector is widened before the multiplication: sector 8388608 lies at byte 4294967296, which
// no longer fits 32 bits. A count of 0 returns 0, which callers see as a failure.
int ReadDiskSectors(int disk, void* buffer, DWORD sector, DWORD count) {
  if (count == 0) return 0;
  return ReadSectorsInto(disk, buffer, static_cast<ULONGLONG>(sector) * kSectorBytes,
                         static_cast<std::size_t>(count) * kSectorBytes);
}

int WriteDiskSectors(int disk, const void* buffer, DWORD sector, DWORD count) {
  if (count == 0) return 0;
  const std::size_t bytes = static_cast<std::size_t>(count) * kSectorBytes;
  AlignedBuffer aligned(bytes);
  if (!aligned) return 0;
  std::memcpy(aligned.data(), buffer, bytes);
  return Transfer(disk, true, aligned.data(), static_cast<ULONGLONG>(sector) * kSectorBytes, bytes);
}

int UpdateDiskProperties(int disk) {
  DeviceFile file;
  if (!OpenPhysicalDrive(disk, file, false)) return 0;
  if (!file.IsBlockDevice()) return 1;
  // The kernel refuses this with EBUSY while a partition of the disk is in use, for example
  // mounted; the tables on the disk are then still written, only the kernel's view is old.
  if (::ioctl(file.Fd(), BLKRRPART) != 0) {
    platform::SetLastErrorFromErrno();
    return 0;
  }
  return 1;
}

// Takes a 64-bit sector, so it also reaches past the 2 TiB that a DWORD sector number can address.
BOOL ReadPhysicalSectors(int disk, void* dest, ULONGLONG sector, DWORD count) {
  if (count == 0) return FALSE;
  return ReadSectorsInto(disk, dest, sector * kSectorBytes, static_cast<std::size_t>(count) * kSectorBytes);
}

BOOL ReadPhysicalDisk(int disk, void* dest, ULONGLONG offset, DWORD bufferOffset, DWORD length) {
  // The length alone is rounded up, without `bufferOffset`: 700 bytes give 1024, so the offset may
  // be at most 324, and a length of 512 allows only offset 0.
  const std::size_t bytes = (static_cast<std::size_t>(length) + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
  if (length == 0 || offset % kSectorBytes != 0 || static_cast<std::size_t>(bufferOffset) + length > bytes) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  AlignedBuffer buffer(bytes);
  if (!buffer || !Transfer(disk, false, buffer.data(), offset, bytes)) return FALSE;
  std::memcpy(dest, buffer.data() + bufferOffset, length);
  return TRUE;
}

BOOL WritePhysicalDisk(int disk, const void* src, ULONGLONG offset, DWORD bufferOffset, DWORD length) {
  const std::size_t bytes = (static_cast<std::size_t>(length) + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
  if (length == 0 || offset % kSectorBytes != 0 || static_cast<std::size_t>(bufferOffset) + length > bytes) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DeviceFile file;
  AlignedBuffer buffer(bytes);
  if (!buffer || !OpenPhysicalDrive(disk, file, true)) return FALSE;
  std::size_t done = 0;
  // The old sectors must arrive whole before anything is written, since the bytes around `src` go
  // back as read: 100 bytes at offset 200 keep bytes 0 to 199 and 300 to 511.
  if (!file.ReadAt(offset, buffer.data(), bytes, &done) || done != bytes) return FALSE;
  std::memcpy(buffer.data() + bufferOffset, src, length);
  return file.WriteAt(offset, buffer.data(), bytes, &done) && done == bytes;
}

BOOL ZeroPhysicalSectors(int disk, ULONGLONG sector, ULONGLONG count) {
  constexpr std::size_t kChunk = 1 << 20;
  DeviceFile file;
  AlignedBuffer zeros(kChunk);
  if (!zeros || !OpenPhysicalDrive(disk, file, true)) return FALSE;
  ULONGLONG offset = sector * kSectorBytes;
  ULONGLONG left = count * kSectorBytes;
  while (left > 0) {
    // 5000 sectors go out as 2048, 2048 and 904. A failure part way leaves the earlier chunks
    // zeroed.
    const std::size_t n = static_cast<std::size_t>(std::min<ULONGLONG>(left, kChunk));
    std::size_t done = 0;
    if (!file.WriteAt(offset, zeros.data(), n, &done) || done != n) return FALSE;
    offset += n;
    left -= n;
  }
  return TRUE;
}

BOOL FlushPhysicalDrive(int disk, std::string* path) {
  const auto where = PhysicalDrivePath(disk);
  // Set before the open, so the caller can name the disk even when opening it fails.
  if (path && where) *path = *where;
  DeviceFile file;
  return OpenPhysicalDrive(disk, file, true) && file.Flush();
}

BOOL GetPhysicalDriveGeometry(int disk, DISK_GEOMETRY* geometry) {
  ULONGLONG size = 0;
  if (!GetPhysicalDriveSize(disk, &size)) return FALSE;
  geometry->BytesPerSector = kSectorBytes;
  geometry->SectorsPerTrack = kGeometrySectorsPerTrack;
  geometry->TracksPerCylinder = kGeometryHeads;
  geometry->MediaType = 12;
  // The division drops a partial cylinder: 1 GiB gives 130 cylinders of 8225280 bytes, and the
  // last 8702 sectors are not counted.
  geometry->Cylinders = static_cast<LONGLONG>(size / (kGeometryHeads * kGeometrySectorsPerTrack * kSectorBytes));
  return TRUE;
}

int ReadVolumeBootSector(int drive, BYTE* buffer) {
  auto window = DriveVolumeWindow(drive);
  if (!window) return -1;
  DeviceFile file;
  AlignedBuffer sector(kSectorBytes);
  std::size_t done = 0;
  if (!sector || !file.Open(window->path, false, true) ||
      !file.ReadAt(window->offset, sector.data(), kSectorBytes, &done) || done != kSectorBytes)
    return -1;
  std::memcpy(buffer, sector.data(), kSectorBytes);
  return 0;
}

int FindDriveOfBootSector(const BYTE* bootSector, int disk, ULONGLONG startSector) {
  // The drive table is configuration: a letter shows at once, so one round
  // over it is enough.
  int found = -1;
  const auto diskEntry = platform::FindDisk(disk);
  // A letter with a block device is the partition when the disk table knows
  // that device as the partition of this disk at this start.
  auto isThePartition = [&](const std::string& device) {
    if (!diskEntry || device.empty()) return false;
    for (const auto& p : diskEntry->partitions)
      if (p.start == startSector * kSectorBytes && platform::SameDevice(p.device, device)) return true;
    return false;
  };
  for (const auto& entry : platform::DriveTable()) {
    const int drive = entry.letter - u'A' + 1;
    // C is 3, so A and B drop out here. A letter without a disk number must pass the device test;
    // one with a disk number is compared by disk and byte offset below.
    if (drive <= 2 || (entry.disk < 0 && !isThePartition(entry.device))) continue;
    auto window = DriveVolumeWindow(drive);
    if (!window) continue;
    if (entry.disk >= 0 && (window->disk != disk || window->offset != startSector * kSectorBytes)) continue;
    BYTE sector[kSectorBytes];
    // The content check comes last because it costs a disk read; a letter that fits by place but
    // whose sector cannot be read or differs is passed over.
    if (ReadVolumeBootSector(drive, sector) != 0 || std::memcmp(sector, bootSector, kSectorBytes) != 0) continue;
    if (found != -1) return -1;  // two letters on one partition: not ours to choose
    found = drive;
  }
  return found;
}

}  // namespace imgcore
