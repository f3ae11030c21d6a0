// CVolumeAccess: the image engine's byte-addressed window onto one volume
// (a drive letter's raw volume or a snapshot's device path), read and
// written at any byte offset while the device sees only whole 512-byte
// sectors at sector offsets from page-aligned memory. One sector buffer is
// also a one-window read cache. The size limit (total sectors x 512, never
// past the window) bounds every seek, read and write. One thread at a time;
// callers that read two places at once open two objects.
#pragma once

#include "imgcore/disk/DiskDevice.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace imgcore {

class CVolumeAccess {
 public:
  CVolumeAccess();
  explicit CVolumeAccess(UINT drive);
  virtual ~CVolumeAccess();
  CVolumeAccess(const CVolumeAccess&) = delete;
  CVolumeAccess& operator=(const CVolumeAccess&) = delete;

  // Opens drive `drive` (1 = A) through the drive table; answers the valid flag.
  DWORD Open(UINT drive);
  // The same over a device or image path (a snapshot), while the file-system
  // questions go to the drive's own volume.
  DWORD OpenPath(const CString& devicePath, UINT drive);
  // The same volume once more: every field, a dup() of the descriptor and a
  // sector buffer of its own with the same contents. FALSE when `other` has
  // no open volume or the copy cannot be had (the object is then closed).
  BOOL OpenCopyOf(const CVolumeAccess& other);
  // A sector buffer of `size` bytes (a multiple of 512); 0 keeps the one there is.
  void Initial(DWORD size);
  void Close();

  // flock on an image file, an exclusive open on a block device (and its
  // flock, which the share lock below sees).
  BOOL LockNTVolume();
  BOOL UnlockNTVolume();
  BOOL GetPartitionInfo();
  // The first sector into the boot parameter copy.
  BOOL GetDiskInfo();
  // Places the descriptor's file pointer (bytes within the window); the new
  // position, or -1.
  LONGLONG DriveSeek(LONGLONG offset, DWORD moveMethod);

  BOOL Seek(LONGLONG offset, DWORD origin);
  // 0 or an error code (10 without a handle); *done gets the bytes read,
  // shorter at the size limit.
  DWORD Read(void* buffer, DWORD size, DWORD* done = nullptr);
  DWORD ReadRaw(void* buffer, DWORD size, DWORD* done = nullptr);
  // The bytes written, 0 when nothing was to be written, -1 on a failure.
  // Reads exactly the sectors that hold the next `size` bytes into the sector
  // buffer (no reading ahead) and answers where in the buffer they start,
  // instead of copying them out; the position moves on by `size`. 0, or 10
  // when they do not fit the buffer, the device fails or the read is short
  // (the position then stays).
  DWORD ReadInBuffer(DWORD size, const BYTE** address, DWORD* done = nullptr);
  int Write(const void* buffer, DWORD size);
  int WriteRaw(const void* buffer, DWORD size);
  // Everything written so far onto the medium (DeviceFile::Flush); false
  // with the last error.
  bool Flush() { return m_device.Flush(); }
  // The volume's file is synced behind the writer until it is closed
  // (DeviceFile::SyncBehind); a sync that failed fails the next Flush.
  void SyncBehind() { m_device.SyncBehind(); }

  // Where the volume lies (its file, offset, disk).
  const VolumeWindow& Window() const { return m_window; }
  // The open descriptor of the volume, -1 when none.
  int DeviceFd() const { return m_device.IsOpen() ? m_device.Fd() : -1; }
  bool IsBlockDevice() const { return m_device.IsOpen() && m_device.IsBlockDevice(); }
  // The sector buffer (none before Initial).
  BYTE* SectorBuffer() const { return m_buffer.data(); }
  // A boot-parameter field by its boot-sector offset (11..83).
  const BYTE* BootField(DWORD bootOffset) const { return m_bootParameters + (bootOffset - 11); }

  DWORD m_drive = 0;
  PARTITION_INFORMATION m_partitionInfo{};
  BYTE m_bootParameters[73] = {};  // boot-sector bytes 11..83
  DWORD m_valid = 0;
  BYTE m_fileSystem = 0;
  ULONGLONG m_partitionStart = 0;
  ULONGLONG m_totalSectors = 0;
  ULONGLONG m_freeBytes = 0;
  ULONGLONG m_usedBytes = 0;
  ULONGLONG m_sizeLimit = 0;
  ULONGLONG m_position = 0;
  ULONGLONG m_positionSector = 0;
  DWORD m_win9x = 0;
  DWORD m_cacheValid = 0;
  ULONGLONG m_cacheStart = 0;
  ULONGLONG m_cacheLength = 0;
  ULONGLONG m_bufferSize = 0;

 private:
  DWORD OpenWindow(std::optional<VolumeWindow> window, UINT drive);
  bool ReadDevice(ULONGLONG offset, void* buffer, std::size_t count, std::size_t* done);
  bool WriteDevice(ULONGLONG offset, const void* buffer, std::size_t count);
  DWORD ReadThroughBuffer(BYTE* out, DWORD n);
  int WriteThroughBuffer(const BYTE* in, DWORD n);

  VolumeWindow m_window;
  DeviceFile m_device;
  AlignedBuffer m_buffer;
  int m_lockFd = -1;
  bool m_flocked = false;
};

// A job that reads a drive's raw volume (a backup of the volume or of its
// disk) holds it shared for the job: a restore's exclusive lock and this
// exclude each other, so no volume is imaged while a restore writes it, nor
// written while it is imaged. One object per job thread.
class CVolumeShareLock {
 public:
  CVolumeShareLock() = default;
  ~CVolumeShareLock() { Release(); }
  CVolumeShareLock(const CVolumeShareLock&) = delete;
  CVolumeShareLock& operator=(const CVolumeShareLock&) = delete;
  // TRUE when held, or when the drive names no raw volume (there is nothing
  // a restore could lock); FALSE, with the last error, while a restore holds
  // the volume.
  BOOL Take(UINT drive);
  void Release();

 private:
  int m_fd = -1;
};

}  // namespace imgcore
