// Reads a file of the disc in the writer drive block by block through the
// drive library, skipping the link blocks that follow every packet of a
// packet-written file: where the file lies comes from the disc-image
// library, the blocks from the drive. The read-back check of every engine
// that writes files onto discs (the disc backup's verification, the
// migration's check before a source is deleted); one thread, one file at a
// time.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/optical/Drive.h"
#include "platform/optical/Nodetree.h"

#include <cstddef>
#include <memory>

inline constexpr DWORD kDiscReadRunBlocks = 16;
// The reader's large buffer: room for one read of 240 blocks, allocated at
// the first open and kept for the reader's life. The reads here go run by
// run through the block buffer.
inline constexpr size_t kDiscReaderLargeBuffer = 240 * 2048;

// The disc block that holds byte `position` of a file starting at `start`
// whose packets of P data blocks are each followed by L link blocks (P 0:
// contiguous).
DWORD DiscBlockOfPosition(DWORD start, QWORD position, BYTE packetBlocks, BYTE linkBlocks);

class CDiscFileReader {
 public:
  // Opens the drive and sets it to 2048-byte blocks.
  CDiscFileReader(platform::CNodetree32* image, platform::CDrive* drive);
  ~CDiscFileReader();
  CDiscFileReader(const CDiscFileReader&) = delete;
  CDiscFileReader& operator=(const CDiscFileReader&) = delete;

  // 0, 17 without a disc image, 1102 without memory for its buffers (the
  // caller tells the user), or the library's answer.
  DWORD Open(const CString& name);
  // Reads up to `count` bytes at the position: 0 with *read (0 at the end),
  // or the drive's answer.
  DWORD Read(void* buffer, DWORD count, DWORD* read);
  void Seek(QWORD position);
  QWORD Size() const { return m_size; }
  QWORD Position() const { return m_position; }

 private:
  platform::CNodetree32* m_image;
  platform::CDrive* m_drive;
  std::unique_ptr<BYTE[]> m_large;
  std::unique_ptr<BYTE[]> m_blocks;
  DWORD m_start = 0;
  QWORD m_size = 0;
  BYTE m_packet = 0;
  BYTE m_link = 0;
  QWORD m_position = 0;
};
