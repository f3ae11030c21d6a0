/*
 * Reads 2048-byte disc blocks through the drive object and presents them as one run of file bytes.
 * A seek turns a file position into a disc block and an offset within it; the reading code walks
 * forward from there and asks NextBlock to step over link blocks. Both readers share the two
 * gather templates, which take that step as a callback and leave the reader's position alone. Open
 * must succeed before the first read, as it supplies start block, size and buffers; a linked
 * reader needs its link values added before Open.
 */
#include "imgcore/disk/DiscImageReaders.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace imgcore {

namespace {

constexpr DWORD kNoDrive = 17;
constexpr DWORD kNoMemory = 1102;
constexpr DWORD kBadParameter = 200;
constexpr DWORD kAllOnes = 0xFFFFFFFF;

// The target of a seek, or -1 outside 0 to size.
LONGLONG SeekTarget(LONGLONG offset, int origin, ULONGLONG position, ULONGLONG size) {
  LONGLONG base = 0;
  if (origin == 1) base = static_cast<LONGLONG>(position);
  else if (origin == 2) {
    // Seeking past the end is refused, seeking to it is not: with size 5000, offset -904 from the
    // end gives 4096 and offset 0 gives 5000.
    if (offset > 0) return -1;
    base = static_cast<LONGLONG>(size);
  } else if (origin != 0) {
    return -1;
  }
  if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base + offset < 0)) return -1;
  const LONGLONG target = base + offset;
  return static_cast<ULONGLONG>(target) > size ? -1 : target;
}

DWORD Clamp32(ULONGLONG value) { return static_cast<DWORD>(std::min<ULONGLONG>(value, kAllOnes)); }

// Reads `amount` bytes from the block after the position's (`first`,
// `offset` into it) in runs of up to `runBlocks` consecutive blocks that
// `next` tells, each through the run buffer. The drive's result; *copied
// holds the bytes copied before any error.
template <typename Next>
DWORD GatherInRuns(platform::CDrive* drive, BYTE* runBuffer, DWORD runBlocks, DWORD first, DWORD offset,
                   ULONGLONG amount, BYTE* out, ULONGLONG* copied, const Next& next) {
  *copied = 0;
  // Counts the blocks touched: offset 100 and 4000 bytes reach 4100 bytes in, so (4100 + 2047) /
  // 2048 gives 3.
  ULONGLONG blocksLeft = (offset + amount + kDiscBlock - 1) / kDiscBlock;
  DWORD block = first;
  DWORD skip = offset;
  while (blocksLeft > 0 && *copied < amount) {
    // A run grows while the following block maps to itself, that is, while no link block
    // interrupts it; block + n > block stops it where the 32-bit number would wrap.
    DWORD n = 1;
    while (n < runBlocks && n < blocksLeft && block + n > block && next(block + n) == block + n) ++n;
    if (DWORD rc = drive->Read(block, runBuffer, n, kDiscBlock, nullptr, kAllOnes)) return rc;
    const ULONGLONG take = std::min<ULONGLONG>(static_cast<ULONGLONG>(n) * kDiscBlock - skip, amount - *copied);
    std::memcpy(out + *copied, runBuffer + skip, static_cast<size_t>(take));
    *copied += take;
    skip = 0;
    blocksLeft -= n;
    block = next(block + n);
  }
  return 0;
}

// The same bytes, read faster: the whole blocks that the request covers go
// from the drive straight into `out`, in runs of up to kDirectRunBlocks;
// only a block the request takes part of passes through the run buffer.
// After a drive error the request is read again as above, so that what a
// failing read copies and answers is the same.
template <typename Next>
DWORD GatherBlocks(platform::CDrive* drive, BYTE* runBuffer, DWORD runBlocks, DWORD first, DWORD offset,
                   ULONGLONG amount, BYTE* out, ULONGLONG* copied, const Next& next) {
  ULONGLONG done = 0;
  DWORD block = first;
  DWORD skip = offset;
  DWORD rc = 0;
  while (done < amount) {
    // A direct read needs a block boundary and a full block still wanted, or the drive would write
    // past the caller's memory. With offset 100 and 6000 bytes, 1948 come through the run buffer,
    // 2048 go straight to out, and the last 2004 use the run buffer again.
    const ULONGLONG whole = skip == 0 ? (amount - done) / kDiscBlock : 0;
    DWORD n = 1;
    if (whole > 0) {
      while (n < kDirectRunBlocks && n < whole && block + n > block && next(block + n) == block + n) ++n;
      if ((rc = drive->Read(block, out + done, n, kDiscBlock, nullptr, kAllOnes)) != 0) break;
      done += static_cast<ULONGLONG>(n) * kDiscBlock;
    } else {
      if ((rc = drive->Read(block, runBuffer, 1, kDiscBlock, nullptr, kAllOnes)) != 0) break;
      const ULONGLONG take = std::min<ULONGLONG>(kDiscBlock - skip, amount - done);
      std::memcpy(out + done, runBuffer + skip, static_cast<size_t>(take));
      done += take;
      skip = 0;
    }
    block = next(block + n);
  }
  if (rc == 0) {
    *copied = done;
    return 0;
  }
  // The second pass starts from first, not from where the fast one stopped, and overwrites out;
  // *copied counts its bytes alone.
  return GatherInRuns(drive, runBuffer, runBlocks, first, offset, amount, out, copied, next);
}

}  // namespace

CDiscImageReader::CDiscImageReader(platform::CNodetree32* session, platform::CDrive* drive)
    : m_session(session), m_drive(drive) {
  if (m_drive != nullptr) {
    m_drive->OpenDevice();
    m_drive->SetBlockSize(kDiscBlock, 1);
  }
}

CDiscImageReader::~CDiscImageReader() {
  if (m_drive != nullptr) m_drive->CloseDevice();
}

DWORD CDiscImageReader::Open(const CString& fileName) {
  if (m_drive == nullptr || m_session == nullptr) return kNoDrive;
  const int packetValue = static_cast<int>(PacketSizeFromCode(m_drive->GetPacketSizeForKPL()));
  DWORD start = 0;
  ULONGLONG size = 0;
  BYTE data = 0, link = 0;
  if (DWORD rc = m_session->GetFileCDInfo(m_drive, packetValue, fileName.GetString(), &start, &size, &data, &link)) {
    return rc;
  }
  // Buffers are kept from one Open to the next. The file's fields are assigned further down, so an
  // Open that fails leaves the former start and size in place.
  if (!m_data) m_data.reset(new (std::nothrow) BYTE[kDiscImageBufferBytes]);
  if (!m_read) m_read.reset(new (std::nothrow) BYTE[kDiscImageRunBlocks * kDiscBlock]);
  if (!m_data || !m_read) return kNoMemory;
  m_startBlock = start;
  m_fileSize = size;
  // A packet layout needs both counts; one without data blocks is contiguous.
  m_dataBlocks = data != 0 ? data : 0;
  m_linkBlocks = data != 0 ? link : 0;
  m_bufferIndex = kDiscImageBufferBytes;
  m_filled = 0;
  Seek(0, 0);
  return 0;
}

int CDiscImageReader::Seek(LONGLONG offset, int origin) {
  const LONGLONG target = SeekTarget(offset, origin, m_position, m_fileSize);
  if (target < 0) return 0;
  m_position = static_cast<ULONGLONG>(target);
  ULONGLONG block = m_startBlock + m_position / kDiscBlock;
  // Adds the link blocks of the packets wholly before the position. With start 1000, 32 data and 7
  // link blocks, position 65536 is data block 32 and gives 1000 + 32 + 7 = 1039.
  if (m_dataBlocks != 0) block += static_cast<ULONGLONG>(m_linkBlocks) * (m_position / (m_dataBlocks * kDiscBlock));
  m_currentBlock = Clamp32(block);
  m_offsetInBlock = static_cast<DWORD>(m_position % kDiscBlock);
  return 1;
}

DWORD CDiscImageReader::NextBlock(DWORD block) const {
  if (m_dataBlocks == 0 || block < m_startBlock) return block;
  const DWORD period = static_cast<DWORD>(m_dataBlocks) + m_linkBlocks;
  const DWORD place = (block - m_startBlock) % period;
  // A step from the last data block lands on the first link block, so adding the link count
  // reaches the next packet. With start 1000, 32 data and 7 link blocks, 1032 has place 32 and
  // becomes 1039, the block Seek finds for that byte.
  return place < m_dataBlocks ? block : Clamp32(static_cast<ULONGLONG>(block) + m_linkBlocks);
}

DWORD CDiscImageReader::Gather(BYTE* out, ULONGLONG amount, ULONGLONG* copied) {
  return GatherBlocks(m_drive, m_read.get(), kDiscImageRunBlocks, NextBlock(m_currentBlock), m_offsetInBlock, amount,
                      out, copied, [this](DWORD b) { return NextBlock(b); });
}

DWORD CDiscImageReader::Read(void* buffer, DWORD count, DWORD* read) {
  *read = 0;
  // These cases answer 0 with *read at 0, so the end of the file shows in *read and not in the
  // result.
  if (!m_read || m_position >= m_fileSize || count == 0) return 0;
  const ULONGLONG amount = std::min<ULONGLONG>(count, m_fileSize - m_position);
  ULONGLONG copied = 0;
  const DWORD rc = Gather(static_cast<BYTE*>(buffer), amount, &copied);
  // Only what was copied counts as read, also after a drive error.
  *read = static_cast<DWORD>(copied);
  Seek(static_cast<LONGLONG>(copied), 1);
  return rc;
}

DWORD CDiscImageReader::FillBuffer(LONGLONG offset, int origin) {
  if (!m_data || Seek(offset, origin) == 0) return kBadParameter;
  const ULONGLONG at = m_position;
  const ULONGLONG amount = std::min<ULONGLONG>(kDiscImageBufferBytes, m_fileSize - at);
  m_filled = 0;
  DWORD rc = 0;
  // At the end of the file amount is 0: no attempt is made, and the answer is 0 with an empty
  // buffer. After three failures m_filled stays 0, so BufferedBytes offers no partly read data.
  for (int attempt = 0; attempt < kDiscFillAttempts && amount > 0; ++attempt) {
    ULONGLONG copied = 0;
    rc = Gather(m_data.get(), amount, &copied);
    Seek(static_cast<LONGLONG>(at), 0);
    if (rc == 0) {
      m_filled = static_cast<DWORD>(amount);
      break;
    }
  }
  m_bufferIndex = 0;
  return rc;
}

CLinkedDiscReader::CLinkedDiscReader(platform::CDrive* drive) : m_drive(drive) {
  if (m_drive != nullptr) m_drive->OpenDevice();
}

CLinkedDiscReader::~CLinkedDiscReader() {
  if (m_drive != nullptr) m_drive->CloseDevice();
}

bool CLinkedDiscReader::AddLinkValue(DWORD value) {
  if (m_links.size() >= kMaxLinkValues) return false;
  m_links.push_back(value);
  return true;
}

DWORD CLinkedDiscReader::Open(DWORD startBlock, DWORD sizeLow, DWORD sizeHigh, DWORD linkValueCount) {
  if (m_drive == nullptr) return kNoDrive;
  // The tail's count and the LINK records it carries must agree.
  if (linkValueCount % 2 != 0 || linkValueCount != m_links.size()) return kBadParameter;
  if (!m_data) m_data.reset(new (std::nothrow) BYTE[kLinkedBufferBytes]);
  if (!m_read) m_read.reset(new (std::nothrow) BYTE[kLinkedRunBlocks * kDiscBlock]);
  if (!m_data || !m_read) return kNoMemory;
  m_startBlock = startBlock;
  m_size = sizeLow | static_cast<ULONGLONG>(sizeHigh) << 32;
  m_linkValueCount = linkValueCount;
  m_bufferIndex = kLinkedBufferBytes;
  m_filled = 0;
  // SetPosition maps through the start block and the link count, so both must be set before it.
  SetPosition(0);
  m_drive->SetBlockSize(kDiscBlock, 1);
  return 0;
}

// Walks the pairs (first and last block of a link range) and shifts b at each range it has
// reached, so later pairs meet an already shifted address. With ranges 100-109 and 200-204, block
// 150 becomes 160, while 195 becomes 205 and then 210. A range that starts beyond b, or has its
// ends reversed, stops the walk.
DWORD CLinkedDiscReader::MapBlock(DWORD block) const {
  ULONGLONG b = block;
  for (size_t i = 0; i + 1 < m_links.size() && i < m_linkValueCount; i += 2) {
    const DWORD first = m_links[i], second = m_links[i + 1];
    if (second < first || b < first) break;
    // A block at or past a link range moves behind it by the range's length.
    b = b > second ? b + (second - first + 1ull) : second + 1ull + (b - first);
  }
  return Clamp32(b);
}

DWORD CLinkedDiscReader::NextBlock(DWORD block) const {
  for (size_t i = 0; i + 1 < m_links.size() && i < m_linkValueCount; i += 2) {
    if (block >= m_links[i] && block <= m_links[i + 1]) return Clamp32(m_links[i + 1] + 1ull);
  }
  return block;
}

int CLinkedDiscReader::Seek(LONGLONG offset, int origin) {
  const LONGLONG target = SeekTarget(offset, origin, m_position, m_size);
  if (target < 0) return 0;
  // The buffer holds the bytes from the position of its fill on.
  if (static_cast<ULONGLONG>(target) != m_position) m_filled = 0;
  SetPosition(static_cast<ULONGLONG>(target));
  return 1;
}

void CLinkedDiscReader::SetPosition(ULONGLONG position) {
  m_position = position;
  m_currentBlock = MapBlock(Clamp32(m_startBlock + m_position / kDiscBlock));
  m_offsetInBlock = static_cast<DWORD>(m_position % kDiscBlock);
}

int CLinkedDiscReader::FillBuffer(LONGLONG offset, int origin) {
  if (!m_data || Seek(offset, origin) == 0) return 0;
  const ULONGLONG at = m_position;
  const ULONGLONG amount = std::min<ULONGLONG>(kLinkedBufferBytes, m_size - at);
  m_filled = 0;
  // Nothing left to read counts as a successful fill, which is why Read also tests m_filled.
  bool filled = amount == 0;
  for (int attempt = 0; attempt < kDiscFillAttempts && !filled; ++attempt) {
    ULONGLONG copied = 0;
    m_lastDriveResult = GatherBlocks(m_drive, m_read.get(), kLinkedRunBlocks, NextBlock(m_currentBlock),
                                     m_offsetInBlock, amount, m_data.get(), &copied,
                                     [this](DWORD b) { return NextBlock(b); });
    filled = m_lastDriveResult == 0;
  }
  if (filled) m_filled = static_cast<DWORD>(amount);
  SetPosition(at);
  m_bufferIndex = 0;
  return filled ? 1 : 0;
}

DWORD CLinkedDiscReader::Read(void* buffer, DWORD count) {
  BYTE* out = static_cast<BYTE*>(buffer);
  ULONGLONG remaining = m_position < m_size ? std::min<ULONGLONG>(count, m_size - m_position) : 0;
  DWORD total = 0;
  while (remaining > 0) {
    if (m_bufferIndex >= m_filled) {
      // Refills from the current position. On failure the bytes that earlier pieces delivered are
      // still answered.
      if (FillBuffer(0, 1) == 0 || m_filled == 0) return total;
    }
    const DWORD take = static_cast<DWORD>(std::min<ULONGLONG>(remaining, m_filled - m_bufferIndex));
    std::memcpy(out + total, m_data.get() + m_bufferIndex, take);
    m_bufferIndex += take;
    total += take;
    remaining -= take;
    // Keeps the position in step with the buffer index. Seek would also set m_filled to 0 and so
    // force a disc read for the next piece.
    SetPosition(m_position + take);
  }
  return total;
}

}  // namespace imgcore
