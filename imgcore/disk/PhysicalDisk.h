// Whole sectors of the physical disks of the disk table and boot sectors of
// the drive table's volumes. Every routine opens its disk or volume, moves
// whole 512-byte sectors through page-aligned memory and closes it again, so
// nothing stays open between calls. Geometry is synthesised: 255 heads, 63
// sectors per track, cylinders = size / (255 x 63 x 512). Any thread.
#pragma once

#include "imgcore/disk/DiskDevice.h"
#include "platform/core/Win32Types.h"

#include <string>

namespace imgcore {

// Non-zero when the read moved all count x 512 bytes.
int ReadDiskSectors(int disk, void* buffer, DWORD sector, DWORD count);
int WriteDiskSectors(int disk, const void* buffer, DWORD sector, DWORD count);
// BLKRRPART on a block device (the kernel rereads the tables); an image
// file has nothing to refresh. Non-zero on success.
int UpdateDiskProperties(int disk);

BOOL ReadPhysicalSectors(int disk, void* dest, ULONGLONG sector, DWORD count);
// The whole sectors that cover `length` bytes at the sector-aligned byte
// offset; `bufferOffset + length` must fit in them.
BOOL ReadPhysicalDisk(int disk, void* dest, ULONGLONG offset, DWORD bufferOffset, DWORD length);
// Read-modify-write of those sectors.
BOOL WritePhysicalDisk(int disk, const void* src, ULONGLONG offset, DWORD bufferOffset, DWORD length);
// Zero sectors [sector, sector + count) in large writes.
BOOL ZeroPhysicalSectors(int disk, ULONGLONG sector, ULONGLONG count);
BOOL GetPhysicalDriveGeometry(int disk, DISK_GEOMETRY* geometry);
// What was written to the disk, through any of these routines or a window
// onto one of its partitions, flushed onto its medium (fsync of the disk,
// which also empties the drive's write cache). On a failure, false with the
// last error and `*path` (when given) the disk's device or image path.
BOOL FlushPhysicalDrive(int disk, std::string* path = nullptr);

// The first 512 bytes of drive `drive`'s volume (1 = A); 0 or -1.
int ReadVolumeBootSector(int drive, BYTE* buffer);
// The drive (1 = A, never A: or B:) whose volume is the partition at sector
// `startSector` of disk `disk` and whose first sector equals `bootSector`;
// -1 when none is, or more than one.
int FindDriveOfBootSector(const BYTE* bootSector, int disk, ULONGLONG startSector);

}  // namespace imgcore
