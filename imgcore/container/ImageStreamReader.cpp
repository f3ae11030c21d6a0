/*
 * Presents the volume held by a full image set as a seekable byte stream, in which clusters the
 * image does not hold read as zeros. Opening loads the block table, used-cluster bitmap and rank
 * index into mapped stores, reads the boot sector through the stream itself and, for NTFS, gathers
 * $MFT and its bitmap into two more stores. A read goes from position to cluster, to the cluster's
 * rank among the used ones, to a block, which is decoded from its segment, checked against MD5
 * digests and kept until another block is wanted. Position, decoded block and buffers are shared
 * state that reads change, so calls on one reader must not overlap. The block decoder and the run
 * list parser are free functions working on what the caller passes.
 */
#include "imgcore/container/ImageStreamReader.h"

#include "common/DclCodec.h"
#include "common/LzCodec.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Md5.h"
#include "imgcore/SegmentFiles.h"
#include "platform/files/Files.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The bound on a stored block for codes 1 and 5: 400 bytes more than the 262144 of a decoded
// block, so a coded block may be slightly longer than its plain data.
constexpr DWORD kStoredBlockBytes = 262544;
// Imploded blocks of data that does not compress grow by up to a ninth.
constexpr DWORD kImplodedBlockBytes = 2 * kImageBlockBytes;
// Also the size m_io is given in Open, so no transfer through m_io may ask for more than this.
constexpr DWORD kPiece = 65536;
// NTFS attribute type codes as they stand in a file record; the last is the marker that ends a
// record's attributes.
constexpr DWORD kAttrData = 0x80;
constexpr DWORD kAttrBitmap = 0xB0;
constexpr DWORD kAttrList = 0x20;
constexpr DWORD kAttrEnd = 0xFFFFFFFF;
// An attribute list read from its runs is kept in memory: bound it.
constexpr ULONGLONG kMaxAttributeList = 16u << 20;

// Explode from the stored block into the decoded block, never past either.
struct ExplodeBuffers {
  const BYTE* in;
  std::size_t inLength;
  std::size_t inAt = 0;
  BYTE* out;
  std::size_t outCapacity;
  std::size_t outLength = 0;
  bool overflow = false;
};
// Input callback of the explode codec. At the end of the stored bytes it returns 0, which the
// codec takes as end of input, so a cut-off block ends in an error instead of a read past the
// buffer.
unsigned ExplodeRead(char* buffer, unsigned* size, void* context) {
  auto* b = static_cast<ExplodeBuffers*>(context);
  const std::size_t n = std::min<std::size_t>(*size, b->inLength - b->inAt);
  std::memcpy(buffer, b->in + b->inAt, n);
  b->inAt += n;
  return static_cast<unsigned>(n);
}
// Output callback of the explode codec. It has no return value to stop the codec with, so bytes
// that do not fit are dropped and noted in `overflow`, which the caller must test besides the
// codec's own result.
void ExplodeWrite(char* buffer, unsigned* size, void* context) {
  auto* b = static_cast<ExplodeBuffers*>(context);
  const std::size_t n = std::min<std::size_t>(*size, b->outCapacity - b->outLength);
  if (n < *size) b->overflow = true;
  std::memcpy(b->out + b->outLength, buffer, n);
  b->outLength += n;
}

WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
// The top byte is widened to DWORD before its shift: as an int, a byte of 0x80 or more would be
// shifted into the sign bit and then spoil the upper half of Le64.
DWORD Le32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }
ULONGLONG Le64(const BYTE* p) { return Le32(p) | (static_cast<ULONGLONG>(Le32(p + 4)) << 32); }

// A short read counts as a failure, so callers never work on a partly filled buffer. The file
// pointer is moved each time, so no caller may rely on where it stood.
bool ReadAt(platform::FileHandle& file, ULONGLONG offset, void* buffer, DWORD count) {
  if (imgcore::SeekFile64(file, static_cast<LONGLONG>(offset), FILE_BEGIN) < 0) return false;
  DWORD got = 0;
  return platform::ReadFile(file, buffer, count, &got) && got == count;
}

}  // namespace

// Turns NTFS mapping pairs into runs numbered from `vcn`. The low nibble of each first byte gives
// the size of the length field, the high nibble that of the offset field. Bytes 21 18 34 56 00
// give a length of 0x18 = 24 clusters at cluster 0x5634 = 22068; the next run would start at vcn +
// 24, and the 00 ends the list. A list that fills `size` without a 00 is accepted too. On false,
// `runs` may already hold the runs before the bad one.
bool DecodeNtfsRunList(const BYTE* list, std::size_t size, ULONGLONG vcn, std::vector<NtfsRun>& runs) {
  std::size_t at = 0;
  LONGLONG lcn = 0;
  while (at < size && list[at] != 0) {
    const int lengthBytes = list[at] & 0x0F;
    const int offsetBytes = list[at] >> 4;
    // Tested before either field is read: both must lie inside the list, and more than 8 bytes
    // would not fit the 64-bit values they are gathered into.
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || at + 1 + lengthBytes + offsetBytes > size) {
      return false;
    }
    ULONGLONG length = 0;
    for (int i = lengthBytes - 1; i >= 0; --i) length = (length << 8) | list[at + 1 + static_cast<std::size_t>(i)];
    if (length == 0) return false;
    LONGLONG delta = 0;
    if (offsetBytes > 0) {
      ULONGLONG raw = 0;
      for (int i = offsetBytes - 1; i >= 0; --i) {
        raw = (raw << 8) | list[at + 1 + static_cast<std::size_t>(lengthBytes + i)];
      }
      // Offsets are signed and relative to the previous run, so a short one is sign-extended: the
      // single byte F0 has bit 7 set and becomes -16. Eight bytes need no extension, and a shift
      // by 64 would be undefined.
      if (offsetBytes < 8 && (raw >> (offsetBytes * 8 - 1)) & 1) raw |= ~0ull << (offsetBytes * 8);
      delta = static_cast<LONGLONG>(raw);
      lcn += delta;
      runs.push_back({vcn, length, lcn});
    } else {
      // No offset field means a sparse run. It is marked with -1 while `lcn` stays as it was,
      // because the next offset counts from the last run that has a place on the volume.
      runs.push_back({vcn, length, -1});
    }
    vcn += length;
    at += 1 + static_cast<std::size_t>(lengthBytes + offsetBytes);
  }
  return true;
}

std::size_t StoredBlockBytes(DWORD compression) {
  return compression == 1 || compression == 5 ? kStoredBlockBytes : kImplodedBlockBytes;
}

std::size_t CodecWorkBytes(DWORD compression) {
  if (compression == 5) return kLzDecompressWorkSize;
  return compression == 1 ? 0 : dcl::kExplodeWorkSize;  // any other code: the implode codec
}

// Decodes one block of the segment open in `file`, whose tail is `tail`, into `decoded`. The three
// buffers are only ever enlarged, so a caller can pass the same ones for many blocks. 1132 means
// the bytes could not be read, 8106 that the record or the data does not hold together;
// `*plainOut` stays 0 in both cases.
DWORD DecodeImageBlock(platform::FileHandle& file, const SegmentTail& tail, const ImageBlockRecord& r,
                       std::vector<BYTE>& stored, std::vector<BYTE>& decoded, std::vector<BYTE>& work,
                       std::size_t* plainOut) {
  *plainOut = 0;
  const DWORD compression = tail.header.compression;
  if (stored.size() < StoredBlockBytes(compression)) stored.resize(StoredBlockBytes(compression));
  if (decoded.size() < kImageBlockBytes) decoded.resize(kImageBlockBytes);
  if (work.size() < CodecWorkBytes(compression)) work.resize(CodecWorkBytes(compression));
  // The record comes from the file, so nothing is read by it before this test. A block must end at
  // or before the segment's header offset; testing the offset first keeps the subtraction from
  // wrapping below zero.
  if (r.storedLength > stored.size() || r.rawLength > kImageBlockBytes || r.offset > tail.headerOffset ||
      r.storedLength > tail.headerOffset - r.offset) {
    return 8106;
  }
  const DWORD length = static_cast<DWORD>(r.storedLength);
  // From format level 5 on, each block says for itself whether it went through the codec. Below
  // that level the header decides: code 5 means coded, and blocks of other codes are taken as
  // plain bytes.
  const bool coded = tail.header.formatLevel >= 5 ? (r.flags & 1) != 0 : compression == 5;
  if (!coded || compression == 1) {
    // Plain bytes are read where they are wanted.
    if (length > kImageBlockBytes) return 8106;
    if (!ReadAt(file, r.offset, decoded.data(), length)) return 1132;
    if (length != r.rawLength) return 8106;
    *plainOut = length;
    return 0;
  }
  if (!ReadAt(file, r.offset, stored.data(), length)) return 1132;
  std::size_t plain = length;
  if (compression == 5) {
    // One or more chunks, each whole inside the stored bytes.
    plain = 0;
    // Each chunk's header must be wholly present before its length can be read from it, and the
    // chunk must then end inside the stored bytes. The room offered to the decompressor shrinks by
    // what earlier chunks produced, so together they cannot exceed one block.
    for (std::size_t at = 0; at < length;) {
      const std::size_t header = LzChunkHeaderLength(stored[at]);
      if (length - at < header) return 8106;
      const std::size_t chunk = LzChunkLength(stored.data() + at);
      if (chunk < header || chunk > length - at) return 8106;
      const std::size_t n =
          LzDecompressBlock(stored.data() + at, chunk, decoded.data() + plain, kImageBlockBytes - plain, work.data());
      if (n == 0) return 8106;
      plain += n;
      at += chunk;
    }
  } else {
    ExplodeBuffers b{stored.data(), length, 0, decoded.data(), kImageBlockBytes};
    if (dcl::explode(ExplodeRead, ExplodeWrite, reinterpret_cast<char*>(work.data()), &b) != dcl::kOk ||
        b.overflow) {
      return 8106;
    }
    plain = b.outLength;
  }
  // The codec may end without an error and still give too few or too many bytes; the record's raw
  // length is the measure.
  if (plain != r.rawLength) return 8106;
  *plainOut = plain;
  return 0;
}

// LoadMft reads through the tables and sizes that Open sets up, so it runs only after Open
// succeeded. m_result keeps the first failure, since a constructor has no return value.
CImageStreamReader::CImageStreamReader(const CString& imagePath) : m_path(imagePath) {
  m_result = Open();
  if (m_result == 0) m_result = LoadMft();
}

CImageStreamReader::~CImageStreamReader() { Close(); }

void CImageStreamReader::Close() {
  m_file.Close();
  m_segments.clear();
  m_io.clear();
  m_stored.clear();
  m_decoded.clear();
  m_lzWork.clear();
  m_dataEntries.clear();
  m_mftBitmap.Close();
  m_mftRecords.Close();
  m_rankIndex.Close();
  m_blockTable.Close();
  m_usedBitmap.Close();
}

// Copies a table of the open segment into a mapped store, piece by piece through m_io: 150000
// bytes go as 65536, 65536 and 18928. An empty table leaves the store uncreated and is no error.
// 1132 stands for a failed read, 1102 for a store that cannot be created or filled.
DWORD CImageStreamReader::LoadTable(CMappedFile& store, ULONGLONG offset, ULONGLONG length) {
  if (length == 0) return 0;
  if (!store.Create(length)) return 1102;
  for (ULONGLONG done = 0; done < length;) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(kPiece, length - done));
    if (!ReadAt(m_file, offset + done, m_io.data(), n)) return 1132;
    if (store.Write(m_io.data(), n) != n) return 1102;
    done += n;
  }
  return 0;
}

DWORD CImageStreamReader::Open() {
  // Only read, and as the job's user: the image is never changed through
  // this reader, and a set the user may not read is not read for him.
  m_file = imgcore::CreateSetFile(m_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL);
  if (!m_file.IsValid()) return platform::GetLastError();
  m_io.resize(kPiece);
  const DWORD tail = ReadSegmentTail(m_file, m_tail, TailDepth::Full);
  if (tail == 336) return 8106;
  if (tail != 0) return tail;
  // This call gets both m_file and m_tail, and all sizes and offsets used below are taken from
  // them afterwards, so nothing of the tail may be evaluated earlier except the result of reading
  // it.
  if (DWORD r = imgcore::FindLastSegment(m_path, m_file, m_tail)) return r;
  // Differential and incremental images (types 2 and 3) are refused along with older layouts:
  // DecodeBlock relies on the blocks holding all used clusters in unbroken order, which is so in a
  // full image.
  if (m_tail.offsets32 || m_tail.info.hasBlockTable != 1 || m_tail.header.backupType > 1) return 1125;
  m_clusterSize = m_tail.ClusterSize();
  // A power of two no larger than a block means that a block holds a whole number of clusters, at
  // least one. The divisions in Locate and DecodeBlock depend on it.
  if (m_clusterSize == 0 || m_clusterSize > kImageBlockBytes || !std::has_single_bit(m_clusterSize)) return 8106;
  if (m_tail.header.compression == 5) {
    m_lzWork.resize(kLzDecompressWorkSize);
  } else if (m_tail.header.compression != 1) {
    m_lzWork.resize(dcl::kExplodeWorkSize);  // any other code: the implode codec
  }
  m_stored.resize(m_tail.header.compression == 1 || m_tail.header.compression == 5 ? kStoredBlockBytes
                                                                                  : kImplodedBlockBytes);
  m_decoded.resize(kImageBlockBytes);
  if (DWORD r = LoadTable(m_blockTable, m_tail.blockTableOffset, m_tail.info.blockTableBytes)) return r;
  if (DWORD r = LoadTable(m_usedBitmap, m_tail.bitmapOffset, m_tail.info.bitmapBytes)) return r;
  if (DWORD r = LoadTable(m_rankIndex, m_tail.rankIndexOffset, m_tail.info.rankIndexBytes)) return r;
  // The clusters whose place the tables can tell: each needs its bitmap
  // byte and that byte's rank entry. Older engines wrote one entry too few
  // (none for a last partial byte): that entry follows from the one before.
  const ULONGLONG entries = m_tail.info.rankIndexBytes / 4;
  // For example, 1001 bitmap bytes with 4000 bytes of rank index (1000 entries) give min(1001,
  // 1001) * 8 = 8008 clusters, the last 8 of them through the missing entry. Without any entry the
  // count is 0, and every cluster reads as zeros.
  m_clusterCount = std::min<ULONGLONG>(m_tail.info.bitmapBytes, entries == 0 ? 0 : entries + 1) * 8;

  BYTE boot[512];
  DWORD got = 0;
  // The boot sector is read through the image's own stream, so the cluster size, the tables and
  // m_clusterCount must be in place by now.
  if (DWORD r = Seek(0); r != 0) return r;
  if (DWORD r = Read(boot, sizeof boot, &got); r != 0) return r;
  m_bytesPerSector = Le16(boot + 0x0B);
  m_mftCluster = Le64(boot + 0x30);
  // A signed byte: positive values count clusters, negative ones are a power of two. F6 is -10,
  // which gives 1 << 10 = 1024 bytes. The lower limit below keeps the shift at 30 or less, and 0
  // leaves m_recordSize unchanged.
  const auto perRecord = static_cast<signed char>(boot[0x40]);
  const auto perIndex = static_cast<signed char>(boot[0x44]);
  m_clustersPerIndex = static_cast<DWORD>(perIndex);
  // The record size as the volume's boot sector gives it, not a fixed 1024.
  if (perRecord > 0) {
    m_recordSize = static_cast<DWORD>(perRecord) * m_clusterSize;
  } else if (perRecord < 0 && perRecord > -31) {
    m_recordSize = 1u << (-perRecord);
  }
  return 0;
}

// Finds the block that holds a cluster, and its place there, from the number of used clusters
// before it. Take cluster 101 with 4096-byte clusters: bitmap byte 12, bit 5. If that byte is 0x2D
// and its rank entry 70, four bits are set up to and including bit 5, so the ordinal is 70 + 4 - 1
// = 73; with 64 clusters a block this is block 1, index 9. False with `error` 0 makes Read supply
// zeros, while a nonzero `error` ends the read.
bool CImageStreamReader::Locate(ULONGLONG cluster, ULONGLONG& block, DWORD& indexInBlock, DWORD& error) {
  error = 0;
  if (cluster >= m_clusterCount) return false;
  BYTE byte = 0;
  DWORD rank = 0;
  const ULONGLONG entry = cluster / 8;
  if (entry * 4 + 4 <= m_tail.info.rankIndexBytes) {
    m_rankIndex.Seek(entry * 4, 0);
    if (m_rankIndex.Read(&rank, 4) != 4) return false;
  } else {
    // The entry an older image lacks: the one before and its byte's clusters.
    BYTE before = 0;
    // `entry` is at least 1 here: with an empty rank index m_clusterCount is 0 and the function
    // has already returned, and with one entry or more, entry 0 takes the other branch.
    m_rankIndex.Seek((entry - 1) * 4, 0);
    m_usedBitmap.Seek(entry - 1, 0);
    if (m_rankIndex.Read(&rank, 4) != 4 || m_usedBitmap.Read(&before, 1) != 1) return false;
    rank += static_cast<DWORD>(std::popcount(static_cast<unsigned>(before)));
  }
  m_usedBitmap.Seek(entry, 0);
  if (m_usedBitmap.Read(&byte, 1) != 1) return false;
  const unsigned bit = static_cast<unsigned>(cluster % 8);
  if (((byte >> bit) & 1) == 0) return false;
  // The mask covers the cluster's own bit as well, hence the - 1. For bit 7 it is (2 << 7) - 1 =
  // 255, the whole byte.
  const ULONGLONG ordinal = rank + static_cast<ULONGLONG>(std::popcount(static_cast<unsigned>(byte & ((2u << bit) - 1)))) - 1;
  const DWORD perBlock = kImageBlockBytes / m_clusterSize;
  block = ordinal / perBlock;
  indexInBlock = static_cast<DWORD>(ordinal % perBlock);
  // The rank comes from the file, so the block number is checked before it is used as an index
  // into the block table.
  if (block >= m_tail.BlockCount()) {
    error = 8106;
    return false;
  }
  return true;
}

// Makes block `index` the one in m_decoded, with its record in m_current. Asking again for the
// same block costs nothing, which is what makes small reads in sequence cheap.
DWORD CImageStreamReader::DecodeBlock(ULONGLONG index) {
  if (index == m_decodedBlock) return 0;
  // Forgotten before any work starts: a failure further down leaves m_current and m_decoded
  // overwritten, and a later call for the previous block must not take them for its data.
  m_decodedBlock = ~0ull;
  m_blockTable.Seek(index * sizeof(ImageBlockRecord), 0);
  if (m_blockTable.Read(&m_current, sizeof m_current) != sizeof m_current) return 8106;
  platform::FileHandle* file = &m_file;
  const SegmentTail* tail = &m_tail;
  if (m_current.segment != m_tail.trailer.segmentNumber) {
    if (DWORD r = SegmentOf(m_current.segment, file, tail)) return r;
  }
  std::size_t plain = 0;
  if (DWORD r = DecodeImageBlock(*file, *tail, m_current, m_stored, m_decoded, m_lzWork, &plain)) return r;
  // Its clusters against their digests in the set's MD5 table: a full
  // image's block holds the used clusters from its first ordinal on.
  const ULONGLONG clusters = plain / m_clusterSize;
  const ULONGLONG first = m_current.firstOrdinal;
  // With 4096-byte clusters, block 3 must begin at ordinal 192, and its digests, 16 bytes each,
  // begin 3072 bytes into the MD5 table. A record that disagrees would be compared with the
  // digests of other clusters.
  if (first != index * (kImageBlockBytes / m_clusterSize) || (first + clusters) * 16 > m_tail.info.md5Bytes) return 8106;
  m_digests.resize(static_cast<std::size_t>(clusters * 16));
  // Read from m_file even if the block itself lies in another segment, because md5Offset belongs
  // to m_tail.
  if (!ReadAt(m_file, m_tail.md5Offset + first * 16, m_digests.data(), static_cast<DWORD>(m_digests.size())))
    return 1132;
  m_made.resize(m_digests.size());
  MD5DigestPieces(m_decoded.data(), m_clusterSize, static_cast<std::size_t>(clusters), m_made.data());
  if (std::memcmp(m_made.data(), m_digests.data(), m_digests.size()) != 0) return 8106;
  // Set only once the digests agree, so a block that failed is decoded and checked again at the
  // next request.
  m_decodedBlock = index;
  return 0;
}

// Opens an earlier segment at its first use and keeps it in slot number - 1. The slots hold
// pointers, so enlarging the vector does not move a Segment whose file and tail were handed out;
// they stay valid until Close. If opening fails, the slot remains empty and the next call tries
// again.
DWORD CImageStreamReader::SegmentOf(DWORD number, platform::FileHandle*& file, const SegmentTail*& tail) {
  // Blocks lie in the segments before the last one or in the last itself.
  if (number == 0 || number >= m_tail.trailer.segmentNumber) return 8106;
  if (m_segments.size() < number) m_segments.resize(number);
  std::unique_ptr<Segment>& s = m_segments[number - 1];
  if (!s) {
    auto opened = std::make_unique<Segment>();
    if (DWORD r = imgcore::OpenSetSegment(m_path, m_tail, number, opened->file, opened->tail)) return r;
    s = std::move(opened);
  }
  file = &s->file;
  tail = &s->tail;
  return 0;
}

// Origin 1 is relative, any other value absolute. The position is not checked against the volume:
// a cluster past m_clusterCount simply reads as zeros.
DWORD CImageStreamReader::Seek(ULONGLONG position, DWORD origin) {
  m_position = origin == 1 ? m_position + position : position;
  return 0;
}

// Copies cluster by cluster, since neighbours on the volume may lie in different blocks or not be
// in the image at all. With 4096-byte clusters, 8000 bytes from position 5000 go as 3192, 4096 and
// 712. On an error, `*read` and m_position tell how far the copy got.
DWORD CImageStreamReader::Read(void* buffer, DWORD count, DWORD* read) {
  if (read) *read = 0;
  BYTE* out = static_cast<BYTE*>(buffer);
  DWORD done = 0;
  while (done < count) {
    const ULONGLONG cluster = m_position / m_clusterSize;
    const DWORD within = static_cast<DWORD>(m_position % m_clusterSize);
    const DWORD n = std::min<DWORD>(count - done, m_clusterSize - within);
    ULONGLONG block = 0;
    DWORD index = 0, error = 0;
    if (m_clusterSize != 0 && Locate(cluster, block, index, error)) {
      if (DWORD r = DecodeBlock(block)) return r;
      const ULONGLONG at = static_cast<ULONGLONG>(index) * m_clusterSize + within;
      // A block may hold less than 262144 bytes, and m_decoded can still contain older data behind
      // its end.
      if (at + n > m_current.rawLength) return 8106;
      std::memcpy(out + done, m_decoded.data() + at, n);
    } else {
      if (error != 0) return error;
      std::memset(out + done, 0, n);  // a cluster the image does not hold
    }
    done += n;
    m_position += n;
    if (read) *read = done;
  }
  return 0;
}

// Gives the record as it lies on the volume, with the update sequence still in its sectors;
// LoadMft undoes that before it looks at any attribute. The way through the volume moves
// m_position.
DWORD CImageStreamReader::ReadRecord(ULONGLONG number, std::vector<BYTE>& record) {
  record.assign(m_recordSize, 0);
  const ULONGLONG at = number * m_recordSize;
  // Records loaded so far come from the store, record 0 and the extension
  // records of a list not yet loaded from the volume where $MFT starts.
  if (m_mftRecords.IsOpen() && at + m_recordSize <= m_mftRecords.GetSize()) {
    m_mftRecords.Seek(at, 0);
    if (m_mftRecords.Read(record.data(), m_recordSize) == m_recordSize) return 0;
  }
  Seek(m_mftCluster * m_clusterSize + at);
  DWORD got = 0;
  return Read(record.data(), m_recordSize, &got);
}

// Copies the clusters of one extent of $MFT's data or bitmap to their place in the matching store.
// The extent that starts at VCN 0 creates the store at the full allocated size; later extents only
// fill in their part. Resident attributes and headers shorter than 0x40 bytes are passed over
// without an error.
DWORD CImageStreamReader::LoadAttributeIntoStore(const BYTE* record, DWORD attributeOffset, ULONGLONG startVcn) {
  const BYTE* a = record + attributeOffset;
  const DWORD length = Le32(a + 4);
  const DWORD type = Le32(a);
  if (a[8] == 0 || length < 0x40 || attributeOffset + length > m_recordSize) return 0;
  CMappedFile& store = type == kAttrBitmap ? m_mftBitmap : m_mftRecords;
  const ULONGLONG allocated = Le64(a + 0x28);
  const ULONGLONG lastVcn = Le64(a + 0x18);
  if (Le64(a + 0x10) == 0 && startVcn == 0) {
    // No table of the volume is larger than the volume.
    if (allocated == 0 || allocated > m_tail.info.totalBytes) return 8106;
    if (!store.Create(allocated)) return 1102;
    // The bitmap has one bit for each file record, so its data size in bytes times 8 is the number
    // of records.
    if (type == kAttrBitmap) m_mftRecordCount = Le64(a + 0x30) * 8;
  }
  if (!store.IsOpen() && store.GetCapacity() == 0) return 0;
  const WORD runsAt = Le16(a + 0x20);
  if (runsAt >= length) return 8106;
  std::vector<NtfsRun> runs;
  // Run numbering starts at the extent's own first VCN, so the runs of an extension record land
  // behind those of the base record and not on top of them.
  if (!DecodeNtfsRunList(a + runsAt, length - runsAt, Le64(a + 0x10), runs)) return 8106;
  for (const NtfsRun& run : runs) {
    if (run.vcn > lastVcn) break;
    if (run.lcn < 0) continue;
    const ULONGLONG bytes = run.length * m_clusterSize;
    for (ULONGLONG done = 0; done < bytes;) {
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(kPiece, bytes - done));
      Seek(static_cast<ULONGLONG>(run.lcn) * m_clusterSize + done);
      DWORD got = 0;
      if (DWORD r = Read(m_io.data(), n, &got)) return r;
      store.Seek(run.vcn * m_clusterSize + done, 0);
      // Leaves this run only; the loop over the runs goes on.
      if (store.Write(m_io.data(), n) == 0) break;  // past the store's end
      done += n;
    }
  }
  return 0;
}

// Walks the attributes of record 0 and then, if it has an attribute list, the extension records
// which that list names for $DATA. The base record has to come first, because its extent at VCN 0
// creates the store the others write to. A record 0 without the "FILE" mark is no error: the
// stream stays usable, with no $MFT loaded.
DWORD CImageStreamReader::LoadMft() {
  // Only an NTFS volume has a $MFT to load.
  if (m_tail.info.fileSystem != 3 && m_tail.info.fileSystem != 4) return 0;
  if (m_recordSize < 512 || m_recordSize > 65536) return 8106;
  std::vector<BYTE> record;
  if (DWORD r = ReadRecord(0, record)) return r;
  if (std::memcmp(record.data(), "FILE", 4) != 0) return 0;
  if (imgcore::FixUpdateSequence(m_recordSize, Le16(record.data() + 4), record.data()) != 1) return 8106;

  bool hasList = false;
  // Walks one record whose update sequence has been undone. `listOnly` is set for extension
  // records and makes the walk ignore attribute lists, while extents are still loaded.
  auto walk = [&](const std::vector<BYTE>& rec, bool listOnly, ULONGLONG startVcn) -> DWORD {
    DWORD at = Le16(rec.data() + 0x14);
    while (at + 16 <= m_recordSize) {
      const DWORD type = Le32(rec.data() + at);
      const DWORD length = Le32(rec.data() + at + 4);
      // A length below 16 is refused because a zero would keep the walk on the same attribute
      // forever.
      if (type == kAttrEnd || length < 16 || at + length > m_recordSize) break;
      const bool nonResident = rec[at + 8] != 0;
      const bool unnamed = rec[at + 9] == 0;
      if (type == kAttrList && !listOnly) {
        hasList = true;
        std::vector<BYTE> value;
        if (!nonResident) {
          const DWORD valueLength = Le32(rec.data() + at + 0x10);
          const WORD valueAt = Le16(rec.data() + at + 0x14);
          if (valueAt + valueLength > length) return 8106;
          value.assign(rec.data() + at + valueAt, rec.data() + at + valueAt + valueLength);
        } else {
          const ULONGLONG size = Le64(rec.data() + at + 0x30);
          const WORD runsAt = Le16(rec.data() + at + 0x20);
          std::vector<NtfsRun> runs;
          if (size > kMaxAttributeList || runsAt >= length ||
              !DecodeNtfsRunList(rec.data() + at + runsAt, length - runsAt, 0, runs)) {
            return 8106;
          }
          for (const NtfsRun& run : runs) {
            if (run.lcn < 0) continue;
            // Runs cover whole clusters, so the last one is cut to the list's real size: a list of
            // 5000 bytes in two 4096-byte clusters takes 4096 bytes and then 904.
            const ULONGLONG bytes = std::min<ULONGLONG>(run.length * m_clusterSize, size - value.size());
            std::vector<BYTE> piece(bytes);
            Seek(static_cast<ULONGLONG>(run.lcn) * m_clusterSize);
            DWORD got = 0;
            if (DWORD r = Read(piece.data(), static_cast<DWORD>(bytes), &got)) return r;
            value.insert(value.end(), piece.begin(), piece.end());
            if (value.size() >= size) break;
          }
        }
        for (std::size_t e = 0; e + 26 <= value.size();) {
          const WORD entryLength = Le16(value.data() + e + 4);
          if (entryLength < 26) break;  // a zero length would never end
          if (Le32(value.data() + e) == kAttrData) {
            // The entry's start VCN, and the file reference without its upper 16 bits, which are a
            // sequence number and not part of the record number.
            m_dataEntries.push_back({Le64(value.data() + e + 8), Le64(value.data() + e + 16) & 0xFFFFFFFFFFFFull});
          }
          e += entryLength;
        }
      } else if (nonResident && unnamed && (type == kAttrData || type == kAttrBitmap)) {
        if (DWORD r = LoadAttributeIntoStore(rec.data(), at, startVcn)) return r;
      }
      at += length;
    }
    return 0;
  };
  if (DWORD r = walk(record, false, 0)) return r;
  if (!hasList) return 0;
  // The walks in this loop do not add to m_dataEntries, since they ignore attribute lists;
  // otherwise the vector could be reallocated under the iteration.
  for (const ListEntry& entry : m_dataEntries) {
    // Record 0 lists itself too, and its extents are already loaded.
    if (entry.record == 0) continue;
    std::vector<BYTE> extension;
    if (DWORD r = ReadRecord(entry.record, extension)) return r;
    // Unlike for record 0, a missing mark is an error here: the list names this record as holding
    // a part of $MFT, and without it the store would have a gap.
    if (std::memcmp(extension.data(), "FILE", 4) != 0) return 8106;
    if (imgcore::FixUpdateSequence(m_recordSize, Le16(extension.data() + 4), extension.data()) != 1) return 8106;
    if (DWORD r = walk(extension, true, entry.startVcn)) return r;
  }
  return 0;
}
