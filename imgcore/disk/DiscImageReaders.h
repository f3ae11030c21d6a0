// Readers of image segments on an optical disc, block by block through the
// drive library rather than the file system. CDiscImageReader reads a file
// of the disc that may be packet-written (the disc-image library tells where
// it starts and how its packets lie; the link blocks between packets are
// skipped). CLinkedDiscReader reads the random-write virtual file of a
// segment from its start address and the link extents of its tail, through
// a large buffer refilled from the disc.
//
// Everything a reader is told comes from a disc and is bounded: positions
// stay inside the file's size, a read never hands out more bytes than it
// copied from the disc, and the link list holds at most kMaxLinkValues
// values. One reader per verification or restore; the job's thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/optical/Drive.h"
#include "platform/optical/Nodetree.h"

#include <memory>
#include <vector>

namespace imgcore {

inline constexpr DWORD kDiscBlock = 2048;
inline constexpr DWORD kDiscImageBufferBytes = 491520;
inline constexpr DWORD kDiscImageRunBlocks = 16;
inline constexpr DWORD kLinkedBufferBytes = 1310720;
inline constexpr DWORD kLinkedRunBlocks = 32;
// The longest run of whole blocks read from the drive straight into the
// caller's memory (1 MiB).
inline constexpr DWORD kDirectRunBlocks = 512;
inline constexpr int kDiscFillAttempts = 3;
// A segment's tail carries its link count in 16 bits.
inline constexpr DWORD kMaxLinkValues = 0xFFFF;

// The packet value the disc library is asked with for a drive's packet code.
inline DWORD PacketSizeFromCode(BYTE code) { return code >= 35 && code <= 38 ? 120 : 240; }

class CDiscImageReader {
 public:
  // Opens the drive and sets 2048-byte blocks; no buffers yet.
  CDiscImageReader(platform::CNodetree32* session, platform::CDrive* drive);
  ~CDiscImageReader();
  CDiscImageReader(const CDiscImageReader&) = delete;
  CDiscImageReader& operator=(const CDiscImageReader&) = delete;

  // 0, 17 without a drive or session, 1102 when a buffer cannot be had, or
  // the disc library's answer for the file.
  DWORD Open(const CString& fileName);
  // 1, or 0 when the target lies outside 0 to the size (origin 0 start,
  // 1 position, 2 end).
  int Seek(LONGLONG offset, int origin);
  // Up to `count` bytes at the position: the drive's result; *read holds the
  // bytes copied, also after a drive error, and the position moves by them.
  DWORD Read(void* buffer, DWORD count, DWORD* read);
  // Fills the data buffer from the target (three attempts); the position
  // stays at the start of the filled data. The drive's result.
  DWORD FillBuffer(LONGLONG offset, int origin);

  // The disc block after `block` in file order (skipping link blocks).
  DWORD NextBlock(DWORD block) const;
  ULONGLONG Size() const { return m_fileSize; }
  ULONGLONG Position() const { return m_position; }
  DWORD CurrentBlock() const { return m_currentBlock; }
  DWORD StartBlock() const { return m_startBlock; }
  // The filled bytes of the data buffer from the position of the last fill.
  const BYTE* Buffered() const { return m_data.get(); }
  DWORD BufferedBytes() const { return m_filled; }

 private:
  // Copies `amount` bytes from the position into out: the drive's result,
  // *copied the bytes copied before any error.
  DWORD Gather(BYTE* out, ULONGLONG amount, ULONGLONG* copied);

  platform::CNodetree32* m_session;
  std::unique_ptr<BYTE[]> m_data;
  std::unique_ptr<BYTE[]> m_read;
  platform::CDrive* m_drive;
  DWORD m_startBlock = 0;
  ULONGLONG m_fileSize = 0;
  BYTE m_dataBlocks = 0;
  BYTE m_linkBlocks = 0;
  DWORD m_currentBlock = 0;
  DWORD m_offsetInBlock = 0;
  ULONGLONG m_position = 0;
  DWORD m_bufferIndex = kDiscImageBufferBytes;
  DWORD m_filled = 0;
};

class CLinkedDiscReader {
 public:
  explicit CLinkedDiscReader(platform::CDrive* drive);
  ~CLinkedDiscReader();
  CLinkedDiscReader(const CLinkedDiscReader&) = delete;
  CLinkedDiscReader& operator=(const CLinkedDiscReader&) = delete;

  // Appends one LINK value; false once the list holds kMaxLinkValues.
  bool AddLinkValue(DWORD value);
  const std::vector<DWORD>& LinkList() const { return m_links; }

  // 0, or 1102 when a buffer cannot be had, 17 without a drive, 200 when
  // the count disagrees with the link list (odd, or more than it holds).
  DWORD Open(DWORD startBlock, DWORD sizeLow, DWORD sizeHigh, DWORD linkValueCount);
  int Seek(LONGLONG offset, int origin);
  // Fills the buffer from the target: 1, or 0 when the seek or every
  // attempt to read failed (LastDriveResult tells the drive's answer).
  int FillBuffer(LONGLONG offset, int origin);
  // Up to `count` bytes at the position, refilled in buffer-sized pieces as
  // needed: the bytes copied (fewer at the end of the file), 0 when a
  // needed refill failed.
  DWORD Read(void* buffer, DWORD count);

  // The link arithmetic: the disc block of a logical block, and the block
  // after a link range.
  DWORD MapBlock(DWORD block) const;
  DWORD NextBlock(DWORD block) const;

  ULONGLONG Size() const { return m_size; }
  ULONGLONG Position() const { return m_position; }
  DWORD CurrentBlock() const { return m_currentBlock; }
  DWORD LastDriveResult() const { return m_lastDriveResult; }

 private:
  void SetPosition(ULONGLONG position);

  std::vector<DWORD> m_links;
  DWORD m_startBlock = 0;
  ULONGLONG m_size = 0;
  DWORD m_linkValueCount = 0;
  DWORD m_currentBlock = 0;
  DWORD m_offsetInBlock = 0;
  ULONGLONG m_position = 0;
  DWORD m_bufferIndex = kLinkedBufferBytes;
  DWORD m_filled = 0;
  std::unique_ptr<BYTE[]> m_data;
  std::unique_ptr<BYTE[]> m_read;
  platform::CDrive* m_drive;
  DWORD m_lastDriveResult = 0;
};

}  // namespace imgcore
