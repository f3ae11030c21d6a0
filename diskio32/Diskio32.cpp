#include "diskio32/Diskio32.h"

#include "imgcore/disk/PartitionChain.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"
#include "platform/files/Env.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

int nDiskio32 = 0;

int fnDiskio32() { return 42; }

namespace {

constexpr unsigned long kReadFailed = 10;
constexpr unsigned long kNoBuffer = 1;
constexpr unsigned long kWriteFailed = 0xFFFFFFFFul;

int WhenceOf(unsigned long method) { return method == 0 ? SEEK_SET : method == 1 ? SEEK_CUR : SEEK_END; }

// The partition start of a partition device from sysfs, in bytes; 0 for a
// whole disk.
ULONGLONG SysfsStart(dev_t device) {
  std::ifstream in("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/start");
  unsigned long long sectors = 0;
  return in >> sectors ? sectors * 512ull : 0;
}

}  // namespace

CDiskio32::CDiskio32() = default;

CDiskio32::CDiskio32(unsigned drive) : m_volume(std::make_unique<imgcore::CVolumeAccess>()) {
  m_driveNumber = drive;
  if (drive < 1 || drive > 26) return;
  if (!m_volume->Open(drive)) {
    Pull();
    m_open = 0;
    return;
  }
  Pull();
  // A volume that the system has mounted tells its own free space; any
  // other is measured from its allocation data.
  const auto entry = platform::FindDrive(static_cast<char16_t>(u'A' + drive - 1));
  struct stat folder {}, device {};
  if (entry && !entry->folder.empty() && m_volume->IsBlockDevice() && ::stat(entry->folder.c_str(), &folder) == 0 &&
      ::fstat(m_volume->DeviceFd(), &device) == 0 && folder.st_dev == device.st_rdev) {
    struct statvfs vfs {};
    if (::statvfs(entry->folder.c_str(), &vfs) == 0) {
      m_freeBytes = static_cast<ULONGLONG>(vfs.f_bfree) * vfs.f_frsize;
      m_usedBytes = static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize - m_freeBytes;
      m_volume->m_freeBytes = m_freeBytes;
      m_volume->m_usedBytes = m_usedBytes;
    }
  }
}

CDiskio32::CDiskio32(const CDiskio32& other) { *this = other; }

CDiskio32& CDiskio32::operator=(const CDiskio32& other) {
  if (this == &other) return *this;
  m_volume.reset();
  m_mediaId = other.m_mediaId;
  if (other.m_volume) {
    m_volume = std::make_unique<imgcore::CVolumeAccess>();
    if (!m_volume->OpenCopyOf(*other.m_volume)) m_volume.reset();
  }
  Pull();
  if (!m_volume) {
    // Nothing to share: the copy knows the volume but has no way to it.
    m_driveNumber = other.m_driveNumber;
    m_open = 0;
  }
  return *this;
}

CDiskio32::~CDiskio32() {
  m_open = 0;
  m_position = 0;
}

void CDiskio32::Pull() {
  if (!m_volume) {
    m_open = 0;
    m_deviceHandle = kInvalidDiskHandle;
    m_sectorBuffer = nullptr;
    m_bufferSize = 0;
    m_cacheValid = 0;
    return;
  }
  const imgcore::CVolumeAccess& v = *m_volume;
  m_driveNumber = v.m_drive ? v.m_drive : m_driveNumber;
  m_partitionInfo = v.m_partitionInfo;
  std::memcpy(m_bootParameters, v.m_bootParameters, sizeof m_bootParameters);
  m_open = v.m_valid;
  m_fileSystem = v.m_fileSystem;
  m_partitionStart = v.m_partitionStart;
  m_totalSectors = v.m_totalSectors;
  m_freeBytes = v.m_freeBytes;
  m_volumeSize = v.m_sizeLimit;
  m_usedBytes = v.m_usedBytes;
  m_position = v.m_position;
  m_currentSector = v.m_positionSector;
  m_win9x = 0;
  m_cacheValid = v.m_cacheValid;
  m_cacheStart = v.m_cacheStart;
  m_cacheLength = v.m_cacheLength;
  m_bufferSize = v.m_bufferSize;
  m_deviceHandle = v.DeviceFd();
  m_sectorBuffer = v.SectorBuffer();
  // A partition device knows its place on the disk from sysfs.
  struct stat st {};
  if (v.IsBlockDevice() && ::fstat(v.DeviceFd(), &st) == 0 && S_ISBLK(st.st_mode)) {
    m_partitionStart = SysfsStart(st.st_rdev);
    m_partitionInfo.StartingOffset = static_cast<LONGLONG>(m_partitionStart);
  }
}

void CDiskio32::Initial(unsigned long size) {
  if (size == 0 || !m_volume) return;
  m_volume->Initial(static_cast<DWORD>(size));
  Pull();
}

int CDiskio32::VersionIsW95_40950() { return 0; }
int CDiskio32::Is9XOSVersion() { return 0; }

int CDiskio32::MyGetDiskFreeSpaceEx(const char* root, ULONGLONG* total, ULONGLONG* free) {
  if (total) *total = 0;
  if (free) *free = 0;
  if (!root) return 0;
  const std::u16string path = platform::FromUtf8(root);
  ULARGE_INTEGER available{}, all{}, left{};
  if (!platform::GetDiskFreeSpaceExW(path.c_str(), &available, &all, &left)) return 0;
  if (total) *total = all.QuadPart;
  if (free) *free = left.QuadPart;
  return 1;
}

int CDiskio32::GetDiskInfo() {
  if (!m_volume || m_volume->DeviceFd() < 0) return 0;
  const int rc = m_volume->GetDiskInfo() ? 1 : 0;
  Pull();
  return rc;
}

int CDiskio32::GetGeometry(_DISK_GEOMETRY* geometry) {
  if (!geometry || !m_volume || m_volume->DeviceFd() < 0) return 0;
  std::memset(geometry, 0, sizeof *geometry);
  DWORD heads = imgcore::kGeometryHeads, sectors = imgcore::kGeometrySectorsPerTrack;
  ULONGLONG bytes = m_volume->Window().length;
  if (m_volume->IsBlockDevice()) {
    std::uint64_t size = 0;
    if (::ioctl(m_volume->DeviceFd(), BLKGETSIZE64, &size) == 0) bytes = size;
    hd_geometry geo{};
    if (::ioctl(m_volume->DeviceFd(), HDIO_GETGEO, &geo) == 0 && geo.heads != 0 && geo.sectors != 0) {
      heads = geo.heads;
      sectors = geo.sectors;
    }
  }
  geometry->MediaType = 12;
  geometry->TracksPerCylinder = heads;
  geometry->SectorsPerTrack = sectors;
  geometry->BytesPerSector = imgcore::kSectorBytes;
  geometry->Cylinders = static_cast<LONGLONG>(bytes / (static_cast<ULONGLONG>(heads) * sectors * imgcore::kSectorBytes));
  return 1;
}

int CDiskio32::GetGeometry(EA_DEVICEPARAMETERS*, unsigned) { return 0; }
int CDiskio32::GetMediaID(_MID*, unsigned) { return 0; }

int CDiskio32::GetPartitionInfo(_PARTITION_INFORMATION* info) {
  if (!info || !m_volume || m_volume->DeviceFd() < 0) return 0;
  *info = m_partitionInfo;
  return 1;
}

int CDiskio32::GetPartitionInfoEx(_PARTITION_INFORMATION_EX* info) {
  if (!info || !m_volume || m_volume->DeviceFd() < 0) return 0;
  std::memset(info, 0, sizeof *info);
  info->StartingOffset = m_partitionInfo.StartingOffset;
  info->PartitionLength = m_partitionInfo.PartitionLength;
  info->PartitionNumber = m_partitionInfo.PartitionNumber;
  info->RewritePartition = m_partitionInfo.RewritePartition;
  info->Mbr.PartitionType = m_partitionInfo.PartitionType;
  info->Mbr.BootIndicator = m_partitionInfo.BootIndicator;
  info->Mbr.RecognizedPartition = m_partitionInfo.RecognizedPartition;
  info->Mbr.HiddenSectors = m_partitionInfo.HiddenSectors;
  return 1;
}

int CDiskio32::SetPartitionInfo(_SET_PARTITION_INFORMATION* info) {
  if (!info || !m_volume || m_volume->DeviceFd() < 0) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The type byte lives in the entry of the table that holds the partition:
  // the master boot record for a primary, its extended boot record for a
  // logical drive. Only a partition of a disk of the disk table has one.
  const imgcore::VolumeWindow& window = m_volume->Window();
  if (window.disk < 0 || window.info.PartitionNumber == 0) {
    platform::SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
  }
  // An empty entry would drop the partition from the table, a link type
  // would make it a chain of further tables.
  if (info->PartitionType == 0 || imgcore::IsLinkType(info->PartitionType)) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The tables as they are now; the entry must still describe this volume.
  imgcore::DiskPartition partition;
  if (!imgcore::FindDiskPartition(window.disk, static_cast<int>(window.info.PartitionNumber), &partition)) return 0;
  if (partition.start * imgcore::kSectorBytes != window.offset) {
    platform::SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  imgcore::DeviceFile disk;
  if (!imgcore::OpenPhysicalDrive(window.disk, disk, true)) return 0;
  imgcore::AlignedBuffer sector(imgcore::kSectorBytes);
  if (!sector) return 0;
  const ULONGLONG at = partition.tableSector * imgcore::kSectorBytes;
  std::size_t done = 0;
  if (!disk.ReadAt(at, sector.data(), imgcore::kSectorBytes, &done)) return 0;
  if (done != imgcore::kSectorBytes || !imgcore::HasBootSignature(sector.data())) {
    platform::SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  imgcore::PartitionTableEntry entry = imgcore::EntryOf(sector.data(), partition.entryIndex);
  entry.type = info->PartitionType;
  imgcore::PutEntry(sector.data(), partition.entryIndex, entry);
  if (!disk.WriteAt(at, sector.data(), imgcore::kSectorBytes, &done)) return 0;
  if (done != imgcore::kSectorBytes) {
    platform::SetLastError(ERROR_WRITE_FAULT);
    return 0;
  }
  if (::fsync(disk.Fd()) != 0) {
    platform::SetLastErrorFromErrno();
    return 0;
  }
  m_volume->m_partitionInfo.PartitionType = info->PartitionType;
  m_volume->m_partitionInfo.RecognizedPartition =
      imgcore::ClassOfType(info->PartitionType) != imgcore::PartitionClass::Unknown;
  Pull();
  return 1;
}

int CDiskio32::LockNTVolume() { return m_volume && m_volume->LockNTVolume() ? 1 : 0; }
int CDiskio32::UnlockNTVolume() { return m_volume && m_volume->UnlockNTVolume() ? 1 : 0; }

// The VWIN32 device of Windows 9x does not exist here.
int CDiskio32::DoIOCTL(_DEVIOCTL_REGISTERS*) { return 0; }
int CDiskio32::LockVolume(unsigned, unsigned) { return 0; }
int CDiskio32::UnlockVolume(unsigned) { return 0; }
int CDiskio32::GetCurrentLockState(unsigned) { return -1; }
int CDiskio32::NewReadSector(_DISKIO*, unsigned) { return 0; }
int CDiskio32::NewWriteSector(_DISKIO*, unsigned, int) { return 0; }

LONGLONG CDiskio32::DriveSeek(HANDLE_FD handle, LONGLONG offset, unsigned long method) {
  if (handle < 0) return -1;
  if (m_volume && handle == m_volume->DeviceFd()) return m_volume->DriveSeek(offset, static_cast<DWORD>(method));
  std::int64_t position = 0;
  if (platform::CurrentEnv().Seek(handle, offset, WhenceOf(method), &position) != 0) return -1;
  return position;
}

int CDiskio32::SeekW(LONGLONG offset, int origin) {
  if (!m_volume || origin < 0) return 0;
  const int rc = m_volume->Seek(offset, static_cast<DWORD>(origin)) ? 1 : 0;
  Pull();
  return rc;
}

int CDiskio32::Seek2K(LONGLONG offset, int origin) {
  if (!m_volume || origin < 0 || !m_volume->Seek(offset, static_cast<DWORD>(origin))) return 0;
  Pull();
  // Transfers name their offsets; the descriptor's pointer follows for
  // callers that look at it.
  return DriveSeek(m_deviceHandle, static_cast<LONGLONG>(m_currentSector * imgcore::kSectorBytes), 0) < 0 ? 0 : 1;
}

int CDiskio32::SeekNT(LONGLONG offset, int origin) { return Seek2K(offset, origin); }

unsigned long CDiskio32::Read(void* buffer, unsigned long size, unsigned long* read, bool cached) {
  if (read) *read = 0;
  if (!m_volume || m_volume->DeviceFd() < 0 || (!buffer && size != 0)) return kReadFailed;
  const ULONGLONG position = m_volume->m_position;
  DWORD done = 0;
  const DWORD rc = cached ? m_volume->Read(buffer, static_cast<DWORD>(size), &done)
                          : m_volume->ReadRaw(buffer, static_cast<DWORD>(size), &done);
  if (rc != 0) {
    // A failed read leaves the position where it was.
    m_volume->Seek(static_cast<LONGLONG>(position), 0);
    Pull();
    return kReadFailed;
  }
  Pull();
  if (read) *read = done;
  return 0;
}

unsigned long CDiskio32::ReadW(void*, unsigned long, unsigned long* read) {
  if (read) *read = 0;
  return m_bufferSize == 0 ? kNoBuffer : kReadFailed;
}

unsigned long CDiskio32::Read2K(void* buffer, unsigned long size, unsigned long* read) {
  return Read(buffer, size, read, false);
}

unsigned long CDiskio32::ReadNT(void* buffer, unsigned long size, unsigned long* read) {
  return Read(buffer, size, read, true);
}

unsigned long CDiskio32::Read2K(void*, unsigned long size, unsigned long* read, BYTE** inBuffer) {
  if (read) *read = 0;
  if (inBuffer) *inBuffer = nullptr;
  if (!m_volume) return kReadFailed;
  const BYTE* at = nullptr;
  DWORD done = 0;
  const DWORD rc = m_volume->ReadInBuffer(static_cast<DWORD>(size), &at, &done);
  Pull();
  if (rc != 0) return kReadFailed;
  if (inBuffer) *inBuffer = const_cast<BYTE*>(at);
  if (read) *read = done;
  return 0;
}

unsigned long CDiskio32::ReadNT(void* buffer, unsigned long size, unsigned long* read, BYTE** inBuffer) {
  return Read2K(buffer, size, read, inBuffer);
}

unsigned long CDiskio32::WriteDataW(const void*, unsigned long) { return kWriteFailed; }
unsigned long CDiskio32::WriteFatDataW(const void*, unsigned long) { return kWriteFailed; }
unsigned long CDiskio32::WriteDirDataW(const void*, unsigned long) { return kWriteFailed; }

unsigned long CDiskio32::Write2K(const void* data, unsigned long size) {
  if (!m_volume || m_volume->DeviceFd() < 0 || (!data && size != 0)) return kWriteFailed;
  const ULONGLONG position = m_volume->m_position;
  // The sector buffer never keeps what the write replaced.
  const int n = m_volume->Write(data, static_cast<DWORD>(size));
  if (n < 0) {
    m_volume->Seek(static_cast<LONGLONG>(position), 0);
    Pull();
    return kWriteFailed;
  }
  Pull();
  return static_cast<unsigned long>(n);
}

unsigned long CDiskio32::WriteNT(const void* data, unsigned long size) { return Write2K(data, size); }

int MySetFilePointerEx(HANDLE_FD handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, unsigned long method) {
  if (handle < 0) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::int64_t position = 0;
  if (const int e = platform::CurrentEnv().Seek(handle, distance.QuadPart, WhenceOf(method), &position)) {
    platform::SetLastError(platform::Win32FromErrno(e));
    return 0;
  }
  if (newPosition) newPosition->QuadPart = position;
  return 1;
}
