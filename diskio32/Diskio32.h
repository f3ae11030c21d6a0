// CDiskio32, the class that the Diskio32 library exports: the sectors of one
// drive's volume read and written at byte positions inside the volume, with
// the volume's file system, size, free and used bytes and partition place.
// A drive number opens the image file or block device that the drive table
// names for its letter, through the image engine's volume window
// (imgcore/disk/VolumeAccess.h), so every transfer goes through the file
// layer's Env. Only the NT way exists here: the Windows 9x member is 0 and
// the VWIN32 operations answer their failure values without any I/O. One
// object serves one thread at a time; a copy has a descriptor and a sector
// buffer of its own.
#pragma once

#include "imgcore/disk/DiskDevice.h"
#include "platform/core/Win32Types.h"

#include <memory>

namespace imgcore {
class CVolumeAccess;
}

#pragma pack(push, 1)
// The media id record of the DOS drive IOCTL (25 bytes).
struct _MID {
  WORD midInfoLevel;
  DWORD midSerialNum;
  BYTE midVolLabel[11];
  BYTE midFileSysType[8];
};
// An absolute disk transfer of the DOS calls (10 bytes).
struct _DISKIO {
  DWORD dwStartSector;
  WORD wSectors;
  DWORD dwBuffer;
};
#pragma pack(pop)
static_assert(sizeof(_MID) == 25);
static_assert(sizeof(_DISKIO) == 10);

// The registers of a VWIN32 call (28 bytes).
struct _DEVIOCTL_REGISTERS {
  DWORD reg_EBX, reg_EDX, reg_ECX, reg_EAX, reg_EDI, reg_ESI, reg_Flags;
};
static_assert(sizeof(_DEVIOCTL_REGISTERS) == 28);

// The device parameters of the FAT32 DOS IOCTL; the 32-bit total sector
// count lies at byte 28.
struct EA_DEVICEPARAMETERS {
  BYTE bytes[80];
};

using _DISK_GEOMETRY = imgcore::DISK_GEOMETRY;
using _PARTITION_INFORMATION = imgcore::PARTITION_INFORMATION;

// The extended partition information (144 bytes): the common part, then the
// MBR form of the partition (the GPT form is not kept).
struct _PARTITION_INFORMATION_EX {
  DWORD PartitionStyle;  // 0: MBR
  DWORD reserved;
  LONGLONG StartingOffset;
  LONGLONG PartitionLength;
  DWORD PartitionNumber;
  BYTE RewritePartition;
  BYTE pad[3];
  struct {
    BYTE PartitionType;
    BYTE BootIndicator;
    BYTE RecognizedPartition;
    BYTE pad;
    DWORD HiddenSectors;
    BYTE rest[104];
  } Mbr;
};
static_assert(sizeof(_PARTITION_INFORMATION_EX) == 144);

struct _SET_PARTITION_INFORMATION {
  BYTE PartitionType;
};

using HANDLE_FD = int;  // the volume's descriptor in place of a handle
inline constexpr HANDLE_FD kInvalidDiskHandle = -1;

class CDiskio32 {
 public:
  CDiskio32();
  explicit CDiskio32(unsigned drive);
  CDiskio32(const CDiskio32& other);
  CDiskio32& operator=(const CDiskio32& other);
  virtual ~CDiskio32();

  // A sector buffer of `size` bytes (0: nothing); open becomes 0 when it
  // cannot be had.
  void Initial(unsigned long size);
  int VersionIsW95_40950();
  int Is9XOSVersion();
  // Total and free bytes of the drive's root (ANSI "X:\"), by statvfs of its
  // folder. 1/0.
  int MyGetDiskFreeSpaceEx(const char* root, ULONGLONG* total, ULONGLONG* free);
  // The first sector's boot parameters (bytes 11 to 83); the read's result.
  int GetDiskInfo();
  // BLKGETSIZE64 and HDIO_GETGEO of a block device; 255 heads of 63 sectors
  // made up for an image.
  int GetGeometry(_DISK_GEOMETRY* geometry);
  int GetGeometry(EA_DEVICEPARAMETERS* parameters, unsigned drive);
  int GetMediaID(_MID* mid, unsigned drive);
  int GetPartitionInfo(_PARTITION_INFORMATION* info);
  int GetPartitionInfoEx(_PARTITION_INFORMATION_EX* info);
  // Writes the partition type into the volume's entry of its disk's table
  // (master or extended boot record); 0 for a volume that is no partition
  // of a disk of the disk table, a type 0 or a link type, or tables that no
  // longer hold the volume where it was opened.
  int SetPartitionInfo(_SET_PARTITION_INFORMATION* info);
  // An exclusive open of a block device, flock of an image.
  int LockNTVolume();
  int UnlockNTVolume();
  int DoIOCTL(_DEVIOCTL_REGISTERS* registers);
  int LockVolume(unsigned drive, unsigned level);
  int UnlockVolume(unsigned drive);
  int GetCurrentLockState(unsigned drive);
  int NewReadSector(_DISKIO* io, unsigned drive);
  int NewWriteSector(_DISKIO* io, unsigned drive, int kind);
  // Moves a descriptor's file pointer: the new position, or -1.
  LONGLONG DriveSeek(HANDLE_FD handle, LONGLONG offset, unsigned long method);

  int SeekW(LONGLONG offset, int origin);
  int Seek2K(LONGLONG offset, int origin);
  int SeekNT(LONGLONG offset, int origin);
  // 0 success, 1 no sector buffer (ReadW), 10 the read failed (the position
  // then stays and *read is 0). *read gets the bytes delivered.
  unsigned long ReadW(void* buffer, unsigned long size, unsigned long* read);
  unsigned long Read2K(void* buffer, unsigned long size, unsigned long* read);
  unsigned long ReadNT(void* buffer, unsigned long size, unsigned long* read);
  // As above, but the bytes stay in the sector buffer: *inBuffer gets where.
  unsigned long Read2K(void* buffer, unsigned long size, unsigned long* read, BYTE** inBuffer);
  unsigned long ReadNT(void* buffer, unsigned long size, unsigned long* read, BYTE** inBuffer);
  // The bytes written, 0 when nothing was to be written, 0xFFFFFFFF on a
  // failure (the position then stays).
  unsigned long WriteDataW(const void* data, unsigned long size);
  unsigned long WriteFatDataW(const void* data, unsigned long size);
  unsigned long WriteDirDataW(const void* data, unsigned long size);
  unsigned long Write2K(const void* data, unsigned long size);
  unsigned long WriteNT(const void* data, unsigned long size);

  DWORD m_driveNumber = 0;
  _MID m_mediaId{};
  _PARTITION_INFORMATION m_partitionInfo{};
  BYTE m_bootParameters[73] = {};
  DWORD m_open = 0;
  DWORD m_fileSystem = 0;
  ULONGLONG m_partitionStart = 0;
  ULONGLONG m_totalSectors = 0;
  ULONGLONG m_freeBytes = 0;
  ULONGLONG m_volumeSize = 0;
  ULONGLONG m_usedBytes = 0;
  ULONGLONG m_position = 0;
  ULONGLONG m_currentSector = 0;
  DWORD m_win9x = 0;
  DWORD m_cacheValid = 0;
  ULONGLONG m_cacheStart = 0;
  ULONGLONG m_cacheLength = 0;
  ULONGLONG m_bufferSize = 0;
  HANDLE_FD m_deviceHandle = kInvalidDiskHandle;
  BYTE* m_sectorBuffer = nullptr;

 private:
  void Pull();
  unsigned long Read(void* buffer, unsigned long size, unsigned long* read, bool cached);
  std::unique_ptr<imgcore::CVolumeAccess> m_volume;
};

// SetFilePointerEx on a descriptor: 1/0.
int MySetFilePointerEx(HANDLE_FD handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, unsigned long method);

extern "C" {
int fnDiskio32();
extern int nDiskio32;
}
