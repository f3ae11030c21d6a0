/*
 * Turns byte ranges of one disc file into whole-block drive reads. Open must succeed first: it
 * takes the file's start block, size and packet layout from the image and resets the position.
 * Read maps that position to a disc block, reads a run into the block buffer and copies out the
 * wanted part, until the request or the file ends.
 */
#include "common/DiscFileReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr DWORD kBlock = 2048;
constexpr DWORD kNoImage = 17;
constexpr DWORD kNoMemory = 1102;

}  // namespace

DWORD DiscBlockOfPosition(DWORD start, QWORD position, BYTE packetBlocks, BYTE linkBlocks) {
  QWORD block = start + position / kBlock;
  // Counts link blocks only for packets that lie wholly before the position. With start 1000,
  // packets of 32 and 7 link blocks, position 70000 is file block 34, one packet is passed, and
  // the result is 1041.
  if (packetBlocks != 0) block += static_cast<QWORD>(linkBlocks) * (position / (static_cast<QWORD>(packetBlocks) * kBlock));
  return static_cast<DWORD>(block);
}

CDiscFileReader::CDiscFileReader(platform::CNodetree32* image, platform::CDrive* drive)
    : m_image(image), m_drive(drive) {
  if (m_drive) {
    m_drive->OpenDevice();
    m_drive->SetBlockSize(kBlock, 1);
  }
}

CDiscFileReader::~CDiscFileReader() = default;

DWORD CDiscFileReader::Open(const CString& name) {
  if (!m_image) return kNoImage;
  const BYTE packet = m_drive ? m_drive->GetPacketSizeForKPL() : 0;
  const int blocksPerRead = packet >= 35 && packet <= 38 ? 120 : 240;
  DWORD start = 0;
  ULONGLONG size = 0;
  BYTE p = 0, l = 0;
  // On failure the previous file's layout and position stay in place.
  if (DWORD rc = m_image->GetFileCDInfo(m_drive, blocksPerRead, name.GetString(), &start, &size, &p, &l)) return rc;
  m_start = start;
  m_size = size;
  m_packet = p;
  m_link = l;
  m_position = 0;
  if (!m_large) m_large.reset(new (std::nothrow) BYTE[kDiscReaderLargeBuffer]);
  if (!m_blocks) m_blocks.reset(new (std::nothrow) BYTE[kDiscReadRunBlocks * kBlock]);
  if (!m_large || !m_blocks) return kNoMemory;
  return 0;
}

void CDiscFileReader::Seek(QWORD position) { m_position = std::min(position, m_size); }

DWORD CDiscFileReader::Read(void* buffer, DWORD count, DWORD* read) {
  *read = 0;
  if (m_position >= m_size) return 0;
  const QWORD n = std::min<QWORD>(count, m_size - m_position);
  BYTE* out = static_cast<BYTE*>(buffer);
  QWORD done = 0;
  QWORD position = m_position;
  while (done < n) {
    // One run: consecutive blocks up to 16, ending where a packet ends.
    const DWORD first = DiscBlockOfPosition(m_start, position, m_packet, m_link);
    const DWORD offset = static_cast<DWORD>(position % kBlock);
    // Rounds up to cover a partial first block: 2000 bytes from offset 100 need 2 blocks.
    QWORD blocks = (n - done + offset + kBlock - 1) / kBlock;
    blocks = std::min<QWORD>(blocks, kDiscReadRunBlocks);
    if (m_packet != 0) {
      const QWORD inPacket = (position / kBlock) % m_packet;
      // Link blocks follow the packet's last block, so a longer run would copy them as file data.
      blocks = std::min<QWORD>(blocks, m_packet - inPacket);
    }
    if (DWORD rc = m_drive->Read(first, m_blocks.get(), static_cast<DWORD>(blocks), kBlock, nullptr, 0xFFFFFFFF)) {
      *read = static_cast<DWORD>(n);
      return rc;
    }
    const QWORD take = std::min<QWORD>(blocks * kBlock - offset, n - done);
    std::memcpy(out + done, m_blocks.get() + offset, static_cast<size_t>(take));
    done += take;
    position += take;
  }
  // Moves only after every run succeeded, so a failed read leaves the position unchanged.
  m_position += n;
  *read = static_cast<DWORD>(n);
  return 0;
}
