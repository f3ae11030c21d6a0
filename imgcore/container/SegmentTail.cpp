// The image container, the one definition of the format for the whole
// engine. A volume image is a set of segment files ("*.QPF"); each is
// self-describing and is read from its end:
//
//   block data        H bytes: the stored blocks written into this segment
//   header            ImageSegmentHeader, 70 bytes, at offset H
//   set name          UTF-16 with its NUL (header +18 bytes)
//   password          scrambled UTF-16 with one NUL (header +22 bytes),
//                     only when trailer +20 is 1
//   segment list      the names of all segments written so far, each UTF-16
//                     with its NUL, then one NUL (header +39 bytes), only
//                     once the set has been cut (trailer +26 is 1)
//   info record       ImageInfoRecord, 107 bytes
//   disk record       676 bytes, then info +71 bytes of boot sectors read
//                     from volume offset 0; only in the last segment of a
//                     volume whose disk was located (info +73 is 676)
//   block table       60-byte ImageBlockRecord per block over the whole set
//                     (info +58 bytes; 32-byte records in older images)
//   used bitmap store bit i = cluster index i of the data area, LSB first;
//                     FAT: bitmap, first FAT, FAT16 root directory (info +54)
//   rank index        u32 per bitmap byte: used clusters before it (info +62)
//   MD5 table         16 bytes per used cluster in cluster order (info +86)
//   change bitmap     chained images: clusters stored here (info +90)
//   boot data         hidden boot partition, last segment only (info +103)
//   trailer           ImageSegmentTrailer, the file's last 52 bytes,
//                     pointing back to the header (+8 low, +21 high half)
//
// All numbers little-endian, records packed. Segments of a folder set are
// "<name>_00<n>.QPF" (so the tenth ends in "_0010.QPF") and the last one
// keeps the destination's name; a set's complete tables are those of its
// last segment. The length fields are 16 bits and the block records hold an
// 8-bit segment number, so a set stops being cut before either would
// overflow: a tail that cannot describe its set is never written.
//
// The map file of an optical image is the last tail without block data and
// block table: header, name, password, list, info (+4 the engine's own code,
// +58, +90 and +103 zero), disk record and boot sectors when located, used
// bitmap, rank index, MD5 table and a trailer with header offset 0.
#include "imgcore/container/SegmentTail.h"

#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "platform/files/Files.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr DWORD kPieceBytes = kTailPieceBytes;

// The name of the destination between its last "\" and its last "." (the
// whole text when it has no "\" or no "." after it), or with the extension.
CString DestinationFileName(const CString& destination, bool withExtension) {
  const int slash = destination.ReverseFind(u'\\');
  const int dot = destination.ReverseFind(u'.');
  if (slash < 0 || dot < slash) return destination;
  if (withExtension) return destination.Mid(slash + 1, dot + 4 - (slash + 1));
  return destination.Mid(slash + 1, dot - (slash + 1));
}

std::vector<BYTE> PasswordBytes(const CString& password) {
  std::u16string units = password.str();
  imgcore::ScramblePassword(units);
  const std::size_t length = std::find(units.begin(), units.end(), u'\0') - units.begin();
  std::vector<BYTE> bytes((length + 1) * 2, 0);
  std::memcpy(bytes.data(), units.data(), length * 2);
  volatile char16_t* wipe = units.data();
  for (std::size_t i = 0; i < units.size(); ++i) wipe[i] = 0;
  return bytes;
}

std::vector<BYTE> NameBytes(const CString& name) {
  std::vector<BYTE> bytes((static_cast<std::size_t>(name.GetLength()) + 1) * 2, 0);
  std::memcpy(bytes.data(), name.GetString(), static_cast<std::size_t>(name.GetLength()) * 2);
  return bytes;
}

// Every byte of `store` from its start to its size, through `scratch`.
template <typename Sink>
bool CopyStore(CMappedFile& store, BYTE* scratch, Sink sink) {
  store.SeekToBegin();
  for (;;) {
    DWORD n = store.Read(scratch, kPieceBytes);
    if (n == 0) return true;
    if (!sink(scratch, n)) return false;
  }
}

ImageInfoRecord InfoRecordOf(const CFerrow32Doc& doc, const ImageVolumeFacts& volume, CMappedFile& bitmap,
                             CMappedFile& rankIndex, ULONGLONG blockTableBytes, CMappedFile& md5Table,
                             ULONGLONG changeBytes) {
  ImageInfoRecord info{};
  std::memcpy(info.tag, "DIMG", 4);
  info.fileSystem = volume.fileSystem;
  info.drive = volume.drive;
  info.clusterSizeLow = static_cast<WORD>(volume.clusterSize & 0xFFFF);
  info.clusterSizeHigh = static_cast<WORD>(volume.clusterSize >> 16);
  info.rootDirectoryBytes = volume.fileSystem == 1 ? volume.rootDirectoryBytes : 0;
  info.highestCluster = doc.m_highestCluster;
  info.totalBytes = volume.totalBytes;
  info.usedBytes = volume.usedBytes;
  info.freeBytes = volume.freeBytes;
  info.imageBytes = doc.m_imageBytes;
  info.clusterCount = doc.m_imageClusters;
  info.bitmapBytes = static_cast<DWORD>(bitmap.GetSize());
  info.blockTableBytes = static_cast<DWORD>(blockTableBytes);
  info.rankIndexBytes = static_cast<DWORD>(rankIndex.GetSize());
  info.bootIndicator = 0xFF;
  const bool ntfs = volume.fileSystem == 3 || volume.fileSystem == 4;
  info.ntfsClustersPerRecord = ntfs ? volume.ntfsClustersPerRecord : 0;
  info.ntfsClustersPerIndex = ntfs ? volume.ntfsClustersPerIndex : 0;
  info.hasBlockTable = 1;
  info.md5Bytes = static_cast<DWORD>(md5Table.GetSize());
  info.changeBitmapBytes = static_cast<DWORD>(changeBytes);
  info.backupType = static_cast<BYTE>(doc.m_backupType);
  info.creationTime = doc.m_creationTime;
  return info;
}

// Marks the disk record in the info record; false when the file system
// gives no boot area to follow it (the record is then left out).
bool MarkDiskRecord(ImageInfoRecord& info, const ImageVolumeFacts& volume) {
  const WORD bootBytes = volume.BootSectorBytes();
  if (!volume.located || bootBytes == 0) return false;
  info.bootIndicator = volume.BootKind() == kBootKindHiddenPartition ? 0 : volume.diskRecord[66];
  info.diskRecordMark = kDiskBootRecordBytes;
  info.bootSectorBytes = bootBytes;
  info.diskRecordBytes = kDiskBootRecordBytes;
  return true;
}

// The disk record and the boot sectors, read in 512-byte pieces.
template <typename Sink>
bool EmitDiskRecord(const ImageVolumeFacts& volume, BYTE* scratch, Sink sink) {
  if (!sink(volume.diskRecord.data(), kDiskBootRecordBytes)) return false;
  const WORD bootBytes = volume.BootSectorBytes();
  std::memset(scratch, 0, bootBytes);
  for (DWORD at = 0; at < bootBytes; at += 512) {
    // A sector that cannot be read is stored as zeros: the restore then
    // rewrites no boot code rather than garbage.
    if (!volume.readVolume || !volume.readVolume(at, scratch + at, 512)) std::memset(scratch + at, 0, 512);
  }
  return sink(scratch, bootBytes);
}

ImageSegmentHeader HeaderOf(const CFerrow32Doc& doc, WORD nameBytes, WORD passwordBytes, WORD listBytes) {
  ImageSegmentHeader h{};
  std::memcpy(h.tag, "SSEP", 4);
  h.compression = static_cast<WORD>(doc.m_compression & 0xFFFF);
  h.magic = 0x8888;
  h.chainPosition = static_cast<WORD>(doc.m_chainPosition & 0xFFFF);
  h.nameBytes = nameBytes;
  h.passwordBytes = passwordBytes;
  h.passwordOffset = passwordBytes != 0 ? nameBytes : 0;
  h.nameEncoding = 5;
  h.formatLevel = 5;
  h.one38 = 1;
  h.listBytes = listBytes;
  h.listOffset = listBytes != 0 ? static_cast<WORD>(nameBytes + passwordBytes) : 0;
  h.backupType = static_cast<BYTE>(doc.m_backupType);
  h.creationTime = doc.m_creationTime;
  return h;
}

ImageSegmentTrailer TrailerOf(const CFerrow32Doc& doc, ULONGLONG headerOffset, DWORD segment, bool last,
                              bool optical, bool password, bool list, BYTE drive) {
  ImageSegmentTrailer t{};
  std::memcpy(t.tag, "ESEP", 4);
  t.headerOffsetLow = static_cast<DWORD>(headerOffset);
  t.headerOffsetHigh = static_cast<DWORD>(headerOffset >> 32);
  t.segmentNumber = static_cast<WORD>(segment);
  t.last = last ? 1 : 0;
  t.optical = optical ? 1 : 0;
  t.one18 = 1;
  t.password = password ? 1 : 0;
  t.offsets64 = 1;
  t.segmentList = list ? 1 : 0;
  t.chainStamp = doc.m_chainStamp;
  t.chainPosition = doc.m_chainPosition;
  t.drive = drive;
  return t;
}

bool Fits16(std::size_t bytes) { return bytes <= 0xFFFF; }

}  // namespace

DWORD ImageVolumeFacts::BootKind() const {
  return static_cast<DWORD>(diskRecord[13]) | (static_cast<DWORD>(diskRecord[14]) << 8) |
         (static_cast<DWORD>(diskRecord[15]) << 16) | (static_cast<DWORD>(diskRecord[16]) << 24);
}

WORD ImageVolumeFacts::BootSectorBytes() const {
  switch (fileSystem) {
    case 1: return 512;
    case 2: return 16384;
    case 3:
    case 4: return 4608;
    default: return 0;
  }
}

CString SegmentFileName(const CString& destination, DWORD number, bool last, bool optical) {
  if (optical) {
    if (last) return destination;
    const int dot = destination.ReverseFind(u'.');
    CString name;
    name.Format(u"%s_00%d.QPF", (dot >= 0 ? destination.Left(dot) : destination).GetString(), number);
    return name;
  }
  if (last) return DestinationFileName(destination, true);
  CString name;
  name.Format(u"%s_00%d.QPF", DestinationFileName(destination, false).GetString(), number);
  return name;
}

std::vector<BYTE> ScrambledPasswordBytes(const CString& password) { return PasswordBytes(password); }

std::vector<BYTE> SegmentListBytes(const std::vector<CString>& names) {
  std::vector<BYTE> bytes;
  for (const CString& name : names) {
    std::vector<BYTE> one = NameBytes(name);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

void CFerrow32Doc::QueueBytes(const void* bytes, DWORD count) {
  m_ring.RingPutBytes(bytes, count);
  m_streamLength += count;
  m_streamBytes += count;
}

bool CFerrow32Doc::CanCutSegment() const {
  if (m_segmentNumber + 1 > kMaxSegments) return false;
  std::vector<CString> names = m_segmentNames;
  const bool optical = m_opticalDestination != 0;
  names.push_back(SegmentFileName(m_imagePath, m_segmentNumber, false, optical));
  names.push_back(SegmentFileName(m_imagePath, m_segmentNumber + 1, true, optical));
  return Fits16(SegmentListBytes(names).size());
}

DWORD CFerrow32Doc::WriteSegmentTail(const ImageVolumeFacts& volume, CMappedFile& bitmap, CMappedFile& rankIndex,
                                     CMappedFile& blockTable, CMappedFile& md5Table, CMappedFile* changeBitmap,
                                     BYTE* scratch, CMappedFile& bootData, int last) {
  blockTable.SetSize(blockTable.GetPosition());
  md5Table.SetSize(md5Table.GetPosition());
  auto giveBack = [&] {
    blockTable.SetSize(blockTable.GetCapacity());
    md5Table.SetSize(md5Table.GetCapacity());
  };
  if (IsCancelled()) {
    m_ring.m_moreData.store(0);
    giveBack();
    return 0;
  }

  const ULONGLONG headerOffset = m_streamLength;
  const bool optical = m_opticalDestination != 0;
  std::vector<CString> names = m_segmentNames;
  std::vector<BYTE> list;
  if (m_segmentList != 0) {
    names.push_back(SegmentFileName(m_imagePath, m_segmentNumber, last != 0, optical));
    list = SegmentListBytes(names);
  }
  const std::vector<BYTE> name = NameBytes(m_setName);
  std::vector<BYTE> password;
  const bool hasPassword = m_passwordPresent != 0 && !m_password.IsEmpty();
  if (hasPassword) password = PasswordBytes(m_password);
  if (m_segmentNumber == 0 || m_segmentNumber > kMaxSegments || !Fits16(list.size()) || !Fits16(name.size()) ||
      !Fits16(name.size() + password.size())) {
    giveBack();
    return 1133;
  }
  m_segmentNames = names;

  ImageSegmentHeader header = HeaderOf(*this, static_cast<WORD>(name.size()), static_cast<WORD>(password.size()),
                                       static_cast<WORD>(list.size()));
  std::memcpy(m_segmentHeader.data(), &header, sizeof header);
  QueueBytes(&header, sizeof header);
  QueueBytes(name.data(), static_cast<DWORD>(name.size()));
  if (!password.empty()) QueueBytes(password.data(), static_cast<DWORD>(password.size()));
  if (!list.empty()) QueueBytes(list.data(), static_cast<DWORD>(list.size()));

  const ULONGLONG changeBytes = changeBitmap != nullptr ? changeBitmap->GetSize() : 0;
  ImageInfoRecord info =
      InfoRecordOf(*this, volume, bitmap, rankIndex, blockTable.GetSize(), md5Table, changeBytes);
  const bool diskRecord = last != 0 && MarkDiskRecord(info, volume);
  const bool bootDataFollows = diskRecord && volume.BootKind() == kBootKindHiddenPartition;
  if (bootDataFollows) info.bootDataBytes = static_cast<DWORD>(bootData.GetSize());
  std::memcpy(m_infoRecord.data(), &info, sizeof info);
  QueueBytes(&info, sizeof info);
  auto queue = [this](const BYTE* p, DWORD n) {
    QueueBytes(p, n);
    return true;
  };
  if (diskRecord) EmitDiskRecord(volume, scratch, queue);

  CopyStore(blockTable, scratch, queue);
  CopyStore(bitmap, scratch, queue);
  CopyStore(rankIndex, scratch, queue);
  CopyStore(md5Table, scratch, queue);
  if (changeBitmap != nullptr && changeBytes > 0) CopyStore(*changeBitmap, scratch, queue);
  if (bootDataFollows) CopyStore(bootData, scratch, queue);

  if (m_backupType == 1) m_chainStamp = m_creationTime;
  ImageSegmentTrailer trailer = TrailerOf(*this, headerOffset, m_segmentNumber, last != 0, optical, hasPassword,
                                          m_segmentList != 0, volume.drive);
  std::memcpy(m_segmentTrailer.data(), &trailer, sizeof trailer);
  QueueBytes(&trailer, sizeof trailer);

  if (m_ring.StagedBytes() > 0) m_ring.FlushStagingPage();
  m_tailLength = m_streamLength - headerOffset;
  m_ring.m_moreData.store(0);
  giveBack();
  return 0;
}

DWORD CFerrow32Doc::WriteMapFile(const ImageVolumeFacts& volume, platform::FileHandle& file, CMappedFile& bitmap,
                                 CMappedFile& rankIndex, CMappedFile& md5Table, BYTE* buffer) {
  // The caller's buffer is only promised one cluster; pieces and the boot
  // area need more.
  (void)buffer;
  std::vector<BYTE> work(kPieceBytes);
  buffer = work.data();
  auto write = [&file](const BYTE* p, DWORD n) {
    DWORD written = 0;
    return platform::WriteFile(file, p, n, &written) && written == n;
  };
  if (imgcore::SeekFile64(file, 0, FILE_BEGIN) != 0) return 1133;

  const std::vector<BYTE> name = NameBytes(m_setName);
  std::vector<BYTE> password;
  const bool hasPassword = m_passwordPresent != 0 && !m_password.IsEmpty();
  if (hasPassword) password = PasswordBytes(m_password);
  std::vector<BYTE> list;
  if (m_segmentList != 0) list = SegmentListBytes(m_segmentNames);
  if (!Fits16(list.size()) || !Fits16(name.size() + password.size())) return 1133;
  // The header as the last tail built it, from the same settings, with this
  // file's own lengths.
  ImageSegmentHeader header = HeaderOf(*this, static_cast<WORD>(name.size()), static_cast<WORD>(password.size()),
                                       static_cast<WORD>(list.size()));
  if (!write(reinterpret_cast<const BYTE*>(&header), sizeof header)) return 1133;
  if (!write(name.data(), static_cast<DWORD>(name.size()))) return 1133;
  if (!password.empty() && !write(password.data(), static_cast<DWORD>(password.size()))) return 1133;
  if (!list.empty() && !write(list.data(), static_cast<DWORD>(list.size()))) return 1133;

  md5Table.SetSize(md5Table.GetPosition());
  ImageInfoRecord info = InfoRecordOf(*this, volume, bitmap, rankIndex, 0, md5Table, 0);
  info.fileSystem = volume.fileSystem == 4 ? 3 : volume.fileSystem;
  const bool diskRecord = MarkDiskRecord(info, volume);
  bool ok = write(reinterpret_cast<const BYTE*>(&info), sizeof info) &&
            (!diskRecord || EmitDiskRecord(volume, buffer, write)) && CopyStore(bitmap, buffer, write) &&
            CopyStore(rankIndex, buffer, write);
  const bool md5 = ok && CopyStore(md5Table, buffer, write);
  md5Table.SetSize(md5Table.GetCapacity());
  if (!md5) return 1133;

  ImageSegmentTrailer trailer = TrailerOf(*this, 0, 1, true, true, hasPassword, m_segmentList != 0, volume.drive);
  if (!write(reinterpret_cast<const BYTE*>(&trailer), sizeof trailer)) return 1133;
  return platform::SetEndOfFile(file) ? 0 : 1133;
}

// ---- reading ----

namespace {

bool ReadAt(platform::FileHandle& file, ULONGLONG offset, void* buffer, DWORD count) {
  if (imgcore::SeekFile64(file, static_cast<LONGLONG>(offset), FILE_BEGIN) < 0) return false;
  DWORD got = 0;
  return platform::ReadFile(file, buffer, count, &got) && got == count;
}

}  // namespace

bool IsPlainSegmentName(const CString& name) {
  CString rest = name;
  if (rest.GetLength() >= 3 && rest[1] == u':' && rest[2] == u'\\' &&
      ((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z'))) {
    rest = rest.Mid(3);
  }
  if (rest.IsEmpty() || rest.Compare(u".") == 0 || rest.Compare(u"..") == 0) return false;
  for (int i = 0; i < rest.GetLength(); ++i) {
    const char16_t c = rest[i];
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':') return false;
  }
  return true;
}

CString SegmentTail::SetName() const {
  if (header.nameEncoding >= 5) {
    std::u16string units(nameBytes.size() / 2, u'\0');
    // A tail may store no name at all; memcpy must not see its null data.
    if (!units.empty()) std::memcpy(units.data(), nameBytes.data(), units.size() * 2);
    units.resize(std::find(units.begin(), units.end(), u'\0') - units.begin());
    return CString(units);
  }
  std::string bytes(nameBytes.begin(), nameBytes.end());
  bytes.resize(std::find(bytes.begin(), bytes.end(), '\0') - bytes.begin());
  if (bytes.size() > 1024) bytes.resize(1024);
  return CString(platform::FromCodePage(bytes));
}

DWORD SegmentTail::ClusterSize() const {
  DWORD size = info.clusterSizeLow;
  if (header.formatLevel >= 2) size |= static_cast<DWORD>(info.clusterSizeHigh) << 16;
  return size;
}

DWORD ReadSegmentTail(platform::FileHandle& file, SegmentTail& tail, TailDepth depth) {
  tail = SegmentTail{};
  LARGE_INTEGER size{};
  if (!platform::GetFileSizeEx(file, &size)) return 1132;
  if (size.QuadPart < static_cast<LONGLONG>(sizeof(ImageSegmentTrailer))) return 336;
  tail.fileSize = static_cast<ULONGLONG>(size.QuadPart);
  const ULONGLONG trailerAt = tail.fileSize - sizeof(ImageSegmentTrailer);
  if (!ReadAt(file, trailerAt, &tail.trailer, sizeof tail.trailer)) return 1132;
  if (std::memcmp(tail.trailer.tag, "ESEP", 4) != 0) return 336;
  tail.offsets32 = tail.trailer.offsets64 != 1;
  tail.headerOffset = tail.trailer.headerOffsetLow;
  if (!tail.offsets32) tail.headerOffset |= static_cast<ULONGLONG>(tail.trailer.headerOffsetHigh) << 32;
  if (depth == TailDepth::Trailer) return 0;

  if (tail.trailer.segmentNumber == 0 || tail.trailer.segmentNumber > kMaxSegments) return 8106;
  // Everything of the tail lies between the header and the trailer.
  if (tail.headerOffset > trailerAt || trailerAt - tail.headerOffset < sizeof(ImageSegmentHeader)) return 8106;
  if (!ReadAt(file, tail.headerOffset, &tail.header, sizeof tail.header)) return 1132;
  if (std::memcmp(tail.header.tag, "SSEP", 4) != 0) return 8106;
  ULONGLONG at = tail.headerOffset + sizeof(ImageSegmentHeader);
  auto take = [&](std::vector<BYTE>& into, ULONGLONG count) -> DWORD {
    if (count > trailerAt - at) return 8106;
    into.resize(static_cast<std::size_t>(count));
    if (count != 0 && !ReadAt(file, at, into.data(), static_cast<DWORD>(count))) return 1132;
    at += count;
    return 0;
  };
  if (DWORD r = take(tail.nameBytes, tail.header.nameBytes)) return r;
  if (depth == TailDepth::Header) return 0;
  if (tail.trailer.password == 1) {
    if (DWORD r = take(tail.passwordBytes, tail.header.passwordBytes)) return r;
  }
  if (tail.trailer.segmentList != 0) {
    std::vector<BYTE> list;
    if (DWORD r = take(list, tail.header.listBytes)) return r;
    std::u16string units(list.size() / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), list.data(), units.size() * 2);
    std::size_t from = 0;
    while (from < units.size() && units[from] != u'\0') {
      std::size_t end = units.find(u'\0', from);
      if (end == std::u16string::npos) return 8106;
      CString name(units.substr(from, end - from));
      if (!IsPlainSegmentName(name) || tail.segmentNames.size() >= kMaxSegments) return 8106;
      tail.segmentNames.push_back(name);
      from = end + 1;
    }
    if (tail.segmentNames.empty()) return 8106;
  }
  if (trailerAt - at < sizeof(ImageInfoRecord)) return 8106;
  tail.infoOffset = at;
  if (!ReadAt(file, at, &tail.info, sizeof tail.info)) return 1132;
  if (std::memcmp(tail.info.tag, "DIMG", 4) != 0) return 8106;
  at += sizeof(ImageInfoRecord);
  const ULONGLONG area = static_cast<ULONGLONG>(tail.info.bootSectorBytes) + tail.info.diskRecordBytes;
  if (area > trailerAt - at) return 8106;
  if (tail.info.diskRecordBytes == kDiskBootRecordBytes) {
    tail.diskRecord.resize(kDiskBootRecordBytes);
    if (!ReadAt(file, at, tail.diskRecord.data(), kDiskBootRecordBytes)) return 1132;
  }
  at += area;
  tail.tailDataStart = at;
  const ULONGLONG lengths[] = {tail.info.blockTableBytes, tail.info.bitmapBytes, tail.info.rankIndexBytes,
                               tail.info.md5Bytes, tail.info.changeBitmapBytes, tail.info.bootDataBytes};
  ULONGLONG* places[] = {&tail.blockTableOffset, &tail.bitmapOffset, &tail.rankIndexOffset,
                         &tail.md5Offset, &tail.changeBitmapOffset, &tail.bootDataOffset};
  for (std::size_t i = 0; i < 6; ++i) {
    *places[i] = at;
    if (lengths[i] > trailerAt - at) return 8106;
    at += lengths[i];
  }
  if (tail.info.blockTableBytes % tail.BlockRecordBytes() != 0) return 8106;
  return 0;
}
