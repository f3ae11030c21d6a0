#include "imgcore/VolumeImageRestore.h"

#include "common/ConsoleUser.h"
#include "imgcore/BlockPool.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/FlushBehind.h"
#include "imgcore/ImageReport.h"
#include "imgcore/Md5.h"
#include "imgcore/SegmentFiles.h"
#include "imgcore/SetLocation.h"
#include "imgcore/VolumeAccess.h"
#include "imgcore/VolumeFormatter.h"
#include "imgcore/container/ImageStreamReader.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/disk/DiskBootRecord.h"
#include "imgcore/disk/DiskTools.h"
#include "imgcore/disk/FatRebuild.h"
#include "imgcore/disk/NtfsRebuild.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/PhysicalDisk.h"
#include "imgcore/disk/RestoreToPartition.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/Files.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace imgcore {

namespace {

constexpr DWORD kPage = CPageRing::kPageBytes;
constexpr DWORD kSector = 512;
constexpr DWORD kFormatMismatchLine = kImgIdsTargetFormatted;
constexpr DWORD kImageOnTarget = kImgIdsImageOnTarget;
constexpr DWORD kIncompatible = 1123;
constexpr DWORD kDamaged = 8106;

// The bytes of the target's raw volume: an NTFS volume's backup boot sector
// lies past its counted sectors.
ULONGLONG VolumeBytes(const CVolumeAccess& v) { return std::max<ULONGLONG>(v.m_sizeLimit, v.Window().length); }

// Neither the header's image kind nor the info record's current-layout
// byte is set: the older, file-based layout.
bool FileBasedImage(const CString& path) {
  platform::FileHandle file = OpenSetFileForReading(path);
  SegmentTail tail;
  return file.IsValid() && ReadRebuildTail(file, tail) == 0 && tail.header.backupType == 0 &&
         tail.info.hasBlockTable != 1;
}

}  // namespace

void ReportRestoreLine(CFerrow32Doc& doc, DWORD id) {
  const CString text = LoadImgcoreString(id);
  for (platform::FileHandle* f : {&doc.m_progressReport, &doc.m_summaryReport}) {
    if (f->IsValid()) SendStatusLine(f, text);
  }
}

namespace {

// A flush of the target that failed with system error `e`: logged, named
// in the reports, a write fault.
DWORD FlushFailed(CFerrow32Doc& doc, CVolumeAccess& volume, DWORD e) {
  doc.JobLog().WriteLine(u"Flush volume failed!", e);
  const CString text(platform::FromUtf8(FlushFailureLine(volume.Window().path, e)).c_str());
  for (platform::FileHandle* f : {&doc.m_progressReport, &doc.m_summaryReport}) {
    if (f->IsValid()) SendStatusLine(f, text);
  }
  return ERROR_WRITE_FAULT;
}

}  // namespace

DWORD FlushRestoreTarget(CFerrow32Doc& doc, CVolumeAccess& volume) {
  if (volume.Flush()) return 0;
  return FlushFailed(doc, volume, platform::GetLastError());
}

std::string FlushFailureLine(const std::string& path, DWORD error) {
  return "What the restore wrote did not reach " + path + ": its flush failed with system error " +
         std::to_string(error) + ".";
}

bool ReadTarget(CVolumeAccess& v, ULONGLONG at, void* buffer, DWORD count) {
  DWORD done = 0;
  return at + count <= v.m_sizeLimit && v.Seek(static_cast<LONGLONG>(at), 0) && v.Read(buffer, count, &done) == 0 &&
         done == count;
}

bool WriteTarget(CVolumeAccess& v, ULONGLONG at, const void* buffer, DWORD count) {
  if (count == 0) return true;
  if (at + count > v.m_sizeLimit) return false;
  v.m_cacheValid = 0;
  return v.Seek(static_cast<LONGLONG>(at), 0) && v.Write(buffer, count) == static_cast<int>(count);
}

namespace {

bool LayoutOfBootSector(const BYTE* boot, TargetLayout& t) {
  t = {};
  t.fileSystem = FileSystemCodeOfBootSector(boot);
  const DWORD spc = boot[13];
  t.clusterSize = spc * kSector;
  if (Le16(boot + 11) != kSector || spc == 0 || (spc & (spc - 1)) != 0) return false;
  if (t.fileSystem == kFileSystemNtfs || t.fileSystem == kFileSystemNtfs5) {
    t.fileSystem = kFileSystemNtfs;
    ULONGLONG total = 0;
    std::memcpy(&total, boot + 40, 8);
    t.totalSectors = total;
    t.clusterCount = (total + 1) / spc;
    return true;
  }
  if (t.fileSystem != kFileSystemFat16 && t.fileSystem != kFileSystemFat32) return false;
  const bool wide = t.fileSystem == kFileSystemFat32;
  const ULONGLONG total = Le16(boot + 19) != 0 ? Le16(boot + 19) : Le32(boot + 32);
  t.totalSectors = total;
  t.fatCount = boot[16];
  t.fatStart = static_cast<ULONGLONG>(Le16(boot + 14)) * kSector;
  t.fatBytes = (wide ? Le32(boot + 36) : Le16(boot + 22)) * kSector;
  const ULONGLONG tables = t.fatStart + static_cast<ULONGLONG>(t.fatCount) * t.fatBytes;
  if (wide) {
    t.dataStart = tables;
    t.rootCluster = Le32(boot + 44);
    t.rootOffset = t.dataStart + (static_cast<ULONGLONG>(t.rootCluster) - 2) * t.clusterSize;
    t.rootBytes = t.clusterSize;
  } else {
    t.rootOffset = tables;
    t.rootBytes = (Le16(boot + 17) * 32u + kSector - 1) / kSector * kSector;
    t.dataStart = t.rootOffset + t.rootBytes;
  }
  if (t.fatCount == 0 || t.fatBytes == 0 || t.dataStart / kSector >= total) return false;
  t.clusterCount = (total - t.dataStart / kSector) / spc;
  // A FAT of fewer than 4,085 clusters has 12-bit entries, whatever its
  // boot sector's name field says.
  t.fatBits = wide ? 32 : t.clusterCount < 4085 ? 12 : 16;
  return true;
}

// The width of a FAT volume's table entries, as its cluster count tells it.
DWORD FatBitsOf(const TargetLayout& t) {
  if (t.fileSystem == kFileSystemFat32) return 32;
  return t.clusterCount < 4085 ? 12 : 16;
}

// The image's own FAT layout: from its boot sector when the set carries it,
// else from its volume size and the used-cluster store (the bitmap area
// rounded up to whole clusters, the first FAT, the FAT16 root).
struct ImageFat {
  ULONGLONG clusters = 0;
  ULONGLONG bitmapArea = 0;
  DWORD fatBytes = 0;
  DWORD rootBytes = 0;
  DWORD bits = 0;
};

bool ImageFatOf(const SegmentTail& tail, const std::vector<BYTE>& bootArea, ImageFat& f) {
  f = {};
  const DWORD cs = tail.ClusterSize();
  const DWORD code = tail.info.fileSystem;
  if (cs == 0 || (code != kFileSystemFat16 && code != kFileSystemFat32)) return false;
  f.rootBytes = code == kFileSystemFat16 ? tail.info.rootDirectoryBytes : 0;
  TargetLayout own;
  if (bootArea.size() >= kSector && LayoutOfBootSector(bootArea.data(), own) && own.fileSystem == code &&
      own.clusterSize == cs) {
    f.clusters = own.clusterCount;
    f.fatBytes = own.fatBytes;
  } else {
    f.clusters = tail.info.totalBytes / cs;
  }
  f.bitmapArea = ((f.clusters + 7) / 8 + cs - 1) / cs * cs;
  const ULONGLONG store = tail.info.bitmapBytes;
  if (f.fatBytes == 0) {
    if (store <= f.bitmapArea + f.rootBytes) return false;
    f.fatBytes = static_cast<DWORD>(std::min<ULONGLONG>(store - f.bitmapArea - f.rootBytes, 0xFFFFFFFFu));
  }
  if (static_cast<ULONGLONG>(f.fatBytes) + f.rootBytes > store) return false;
  f.bitmapArea = store - f.fatBytes - f.rootBytes;
  f.bits = code == kFileSystemFat32 ? 32 : f.clusters < 4085 ? 12 : 16;
  return true;
}

// Whether a target whose boot sector is `boot` has a place for every used
// cluster of the image and room for its first FAT. The image's used-cluster
// store holds its bitmap (rounded up to whole clusters), then that FAT and
// the FAT16 root.
bool TargetHoldsImage(const BYTE* boot, const SegmentTail& image) {
  TargetLayout t;
  if (!LayoutOfBootSector(boot, t)) return false;
  if (image.info.hasBlockTable == 1 && image.info.highestCluster >= t.clusterCount) return false;
  if (t.fileSystem != kFileSystemFat16 && t.fileSystem != kFileSystemFat32) return true;
  const ULONGLONG cluster = image.ClusterSize();
  if (cluster == 0) return false;
  const ULONGLONG clusters = image.info.totalBytes / cluster;
  const ULONGLONG bitmap = ((clusters + 7) / 8 + cluster - 1) / cluster * cluster;
  const ULONGLONG root = t.fileSystem == kFileSystemFat16 ? image.info.rootDirectoryBytes : 0;
  const ULONGLONG store = image.info.bitmapBytes;
  return store <= bitmap + root || store - bitmap - root <= t.fatBytes;
}

}  // namespace

bool ReadTargetLayout(CVolumeAccess& v, TargetLayout& t) {
  BYTE boot[kSector];
  v.m_cacheValid = 0;
  if (!ReadTarget(v, 0, boot, kSector)) return false;
  return LayoutOfBootSector(boot, t);
}

namespace {

// One image file of a chain, opened for reading: its segments, their tails
// and the complete block table of its last segment.
struct ImageSet {
  CString lastPath;                 // the set's last segment
  SegmentTail last;                 // the complete tables
  std::vector<BYTE> blockTable;
  std::vector<BYTE> usedStore;      // bitmap, then FAT copy and FAT16 root
  std::vector<BYTE> clusterMap;     // used bitmap (full) or change bitmap
  std::vector<BYTE> bootArea;
  ULONGLONG streamBytes = 0;        // the blocks' plain bytes
  DWORD clusterSize = 0;
  ImageFat fat;                     // FAT images: the image's own tables
  ULONGLONG usedBits = 0;           // bits of the used-cluster bitmap
  // Per block: the index of the cluster its first ordinal names (~0: none),
  // from where its clusters' digests are found.
  std::vector<ULONGLONG> blockStart;
};

DWORD ReadTableOf(platform::FileHandle& f, ULONGLONG offset, ULONGLONG length, std::vector<BYTE>& out) {
  out.assign(static_cast<std::size_t>(length), 0);
  if (length == 0) return 0;
  if (SeekFile64(f, static_cast<LONGLONG>(offset), FILE_BEGIN) < 0) return 1132;
  DWORD got = 0;
  if (!platform::ReadFile(f, out.data(), static_cast<DWORD>(length), &got) || got != length) return 1132;
  return 0;
}

DWORD OpenSegmentFile(const CString& path, platform::FileHandle& f) {
  f = OpenSetFileForReading(path);
  return f.IsValid() ? 0 : static_cast<DWORD>(kImgIdsCannotOpenFile);
}

// The last segment of the set that `path` belongs to, its tables read whole.
DWORD OpenImageSet(const CString& path, ImageSet& set) {
  set.lastPath = path;
  platform::FileHandle f;
  if (DWORD r = OpenSegmentFile(path, f)) return r;
  DWORD r = ReadSegmentTail(f, set.last, TailDepth::Full);
  if (r == 336) return kImgIdsWrongImageFile;
  if (r != 0) return r;
  // A path to an earlier segment: the set's last one lies beside it.
  if (DWORD e = FindLastSegment(set.lastPath, f, set.last)) return e;
  const SegmentTail& t = set.last;
  // Older layouts are rebuilt file by file (RestoreToPartition), never
  // restored cluster for cluster.
  if (t.offsets32 || t.info.hasBlockTable != 1) return kImgIdsWrongImageFile;
  set.clusterSize = t.ClusterSize();
  if (set.clusterSize < kSector || set.clusterSize > 65536 || (set.clusterSize & (set.clusterSize - 1)) != 0)
    return kDamaged;
  if (DWORD e = ReadTableOf(f, t.blockTableOffset, t.info.blockTableBytes, set.blockTable)) return e;
  if (DWORD e = ReadTableOf(f, t.bitmapOffset, t.info.bitmapBytes, set.usedStore)) return e;
  if (t.header.backupType >= 2) {
    if (DWORD e = ReadTableOf(f, t.changeBitmapOffset, t.info.changeBitmapBytes, set.clusterMap)) return e;
  } else {
    set.clusterMap = set.usedStore;
  }
  if (t.info.bootSectorBytes != 0 && !t.diskRecord.empty() && t.tailDataStart >= t.info.bootSectorBytes) {
    if (DWORD e = ReadTableOf(f, t.tailDataStart - t.info.bootSectorBytes, t.info.bootSectorBytes, set.bootArea))
      return e;
  }
  if ((t.info.fileSystem == kFileSystemFat16 || t.info.fileSystem == kFileSystemFat32) &&
      !ImageFatOf(t, set.bootArea, set.fat))
    return kDamaged;
  for (std::size_t at = 0; at + sizeof(ImageBlockRecord) <= set.blockTable.size(); at += sizeof(ImageBlockRecord)) {
    ImageBlockRecord r;
    std::memcpy(&r, set.blockTable.data() + at, sizeof r);
    if (r.rawLength > kImageBlockBytes || r.rawLength % set.clusterSize != 0) return kDamaged;
    set.streamBytes += r.rawLength;
  }
  // Each block's first used cluster, in one walk over the bitmap: the
  // blocks' ordinals ascend.
  const bool fatImage = t.info.fileSystem == kFileSystemFat16 || t.info.fileSystem == kFileSystemFat32;
  const ULONGLONG bitmapBytes = std::min<ULONGLONG>(set.usedStore.size(), fatImage ? set.fat.bitmapArea : ~0ull);
  set.usedBits = bitmapBytes * 8;
  const std::size_t blocks = set.blockTable.size() / sizeof(ImageBlockRecord);
  set.blockStart.assign(blocks, ~0ull);
  ULONGLONG before = 0;  // used clusters in the bytes before `byte`
  std::size_t byte = 0;
  for (std::size_t n = 0; n < blocks; ++n) {
    ImageBlockRecord r;
    std::memcpy(&r, set.blockTable.data() + n * sizeof r, sizeof r);
    if (r.firstOrdinal < before) continue;
    for (; byte < bitmapBytes; ++byte) {
      const unsigned ones = static_cast<unsigned>(std::popcount(static_cast<unsigned>(set.usedStore[byte])));
      if (before + ones > r.firstOrdinal) break;
      before += ones;
    }
    if (byte >= bitmapBytes) break;
    ULONGLONG k = r.firstOrdinal - before;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (((set.usedStore[byte] >> bit) & 1) == 0) continue;
      if (k-- == 0) {
        set.blockStart[n] = byte * 8ull + bit;
        break;
      }
    }
  }
  return 0;
}

// Where a block that fails its check lies.
struct DamagedPlace {
  bool set = false;
  DWORD segment = 0;
  DWORD block = 0;
  ULONGLONG firstCluster = 0, lastCluster = 0;  // in the volume's own numbering
  bool digest = false;                          // its bytes differ from their digests
};

// The number a volume gives cluster-map index `i`: FAT counts from 2.
ULONGLONG VolumeCluster(const ImageSet& set, ULONGLONG i) {
  const DWORD code = set.last.info.fileSystem;
  return code == kFileSystemFat16 || code == kFileSystemFat32 ? i + 2 : i;
}

// Every cluster of block `n` (its decoded bytes `plain`) against its digest
// in the set's MD5 table, read from the last segment's tail: the first
// cluster of a full image's block is its first ordinal, the next used ones
// follow; a chained image's block holds the changed ones among them.
// 0, or 8106 with the place.
DWORD CheckBlockDigests(const ImageSet& set, std::size_t n, const ImageBlockRecord& r, const BYTE* plain,
                        std::size_t length, platform::FileHandle& table, std::vector<BYTE>& digests,
                        DamagedPlace& place) {
  const DWORD cs = set.clusterSize;
  const ULONGLONG clusters = length / cs;
  place = {};
  place.set = true;
  place.segment = r.segment;
  place.block = r.number;
  const ULONGLONG start = n < set.blockStart.size() ? set.blockStart[n] : ~0ull;
  if (clusters == 0) return 0;
  if (start == ~0ull) return kDamaged;
  const bool chained = set.last.header.backupType >= 2;
  const std::vector<BYTE>& used = set.usedStore;
  const std::vector<BYTE>& change = set.clusterMap;
  const ULONGLONG perBlock = kImageBlockBytes / cs;
  // The stored clusters' indexes and ordinals.
  std::vector<std::pair<ULONGLONG, ULONGLONG>> stored;
  stored.reserve(static_cast<std::size_t>(clusters));
  ULONGLONG c = start, ordinal = r.firstOrdinal;
  while (stored.size() < clusters) {
    while (c < set.usedBits && ((used[c / 8] >> (c % 8)) & 1) == 0) c += (c % 8 == 0 && used[c / 8] == 0) ? 8 : 1;
    if (c >= set.usedBits || ordinal - r.firstOrdinal >= perBlock) {
      place.firstCluster = VolumeCluster(set, start);
      place.lastCluster = VolumeCluster(set, std::min(c, set.usedBits) - (c > start ? 1 : 0));
      return kDamaged;
    }
    if (!chained || (c / 8 < change.size() && ((change[c / 8] >> (c % 8)) & 1) != 0)) stored.emplace_back(c, ordinal);
    ++ordinal;
    ++c;
  }
  place.firstCluster = VolumeCluster(set, stored.front().first);
  place.lastCluster = VolumeCluster(set, stored.back().first);
  const ULONGLONG first = stored.front().second, bytes = (stored.back().second - first + 1) * 16;
  DWORD got = 0;
  digests.resize(static_cast<std::size_t>(bytes));
  if (first * 16 + bytes > set.last.info.md5Bytes) return kDamaged;
  if (!table.IsValid()) table = OpenSetFileForReading(set.lastPath);
  if (!table.IsValid() || SeekFile64(table, static_cast<LONGLONG>(set.last.md5Offset + first * 16), FILE_BEGIN) < 0 ||
      !platform::ReadFile(table, digests.data(), static_cast<DWORD>(bytes), &got) || got != bytes)
    return kImgIdsCannotReadFile;
  // The block's clusters side by side (the lanes of one thread), then each
  // against its ordinal's entry.
  std::vector<BYTE> made(stored.size() * 16);
  MD5DigestPieces(plain, cs, stored.size(), made.data());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    if (std::memcmp(made.data() + 16 * k, digests.data() + (stored[k].second - first) * 16, 16) != 0) {
      place.firstCluster = place.lastCluster = VolumeCluster(set, stored[k].first);
      place.digest = true;
      return kDamaged;
    }
  }
  place.set = false;
  return 0;
}

// What the two threads share while one image file is restored.
struct RestorePass {
  CFerrow32Doc* doc = nullptr;
  ImageSet* set = nullptr;
  CVolumeAccess* target = nullptr;
  TargetLayout layout;
  ULONGLONG mapClusters = 0;          // map bits the writer looks at
  // Progress: this image's bytes and the chain's, with the last percents
  // written.
  ULONGLONG chainTotal = 0;
  ULONGLONG chainDone = 0;
  ULONGLONG imageDone = 0;
  ULONGLONG lastImagePercent = 0;
  ULONGLONG lastChainPercent = 0;
  std::atomic<ULONGLONG> pagesPut{0};  // pages the reader handed to the ring
  std::atomic<ULONGLONG> bytesPut{0};  // stream bytes in those pages and the staging page
  std::atomic<bool> readerDone{false};
  std::atomic<DWORD> readerResult{0};
  DamagedPlace damaged;               // the reader's, read once it has ended
  std::mutex lock;
  std::condition_variable moved;

  void Notify() {
    std::lock_guard<std::mutex> hold(lock);
    moved.notify_all();
  }
};

// The segment of block data being read, opened on demand in segment order.
struct SegmentCursor {
  DWORD number = 0;
  platform::FileHandle file;
  SegmentTail tail;
};

DWORD OpenSegmentNumber(const ImageSet& set, DWORD number, SegmentCursor& c) {
  c.number = 0;
  if (DWORD e = OpenSetSegment(set.lastPath, set.last, number, c.file, c.tail)) return e;
  c.number = number;
  return 0;
}

// One decoder: its segment cursor and buffers.
struct DecodeLane {
  SegmentCursor cursor;
  std::vector<BYTE> stored, decoded, work, digests;
  platform::FileHandle table;  // the last segment, for its digests
  std::size_t plain = 0;
  DamagedPlace place;

  // Block `n`, decoded and checked against its digests before any of it
  // reaches the target.
  DWORD Decode(const ImageSet& set, std::size_t n, const ImageBlockRecord& r) {
    try {
      DWORD e = 0;
      if (r.segment != cursor.number) e = OpenSegmentNumber(set, r.segment, cursor);
      if (e == 0) e = DecodeImageBlock(cursor.file, cursor.tail, r, stored, decoded, work, &plain);
      if (e == kDamaged) {
        place = {};
        place.set = true;
        place.segment = r.segment;
        place.block = r.number;
        const ULONGLONG start = n < set.blockStart.size() ? set.blockStart[n] : ~0ull;
        if (start != ~0ull) place.firstCluster = place.lastCluster = VolumeCluster(set, start);
      }
      if (e != 0) return e;
      return CheckBlockDigests(set, n, r, decoded.data(), plain, table, digests, place);
    } catch (const std::bad_alloc&) {
      return kImgIdsMemoryFailed;
    }
  }
};

ImageBlockRecord BlockRecord(const ImageSet& set, std::size_t n) {
  ImageBlockRecord r;
  std::memcpy(&r, set.blockTable.data() + n * sizeof r, sizeof r);
  return r;
}

// The blocks before the first record that breaks the set's order: blocks
// are numbered from 1 over the set and lie in ascending segments.
std::size_t SoundBlocks(const ImageSet& set) {
  const std::size_t count = set.blockTable.size() / sizeof(ImageBlockRecord);
  const DWORD lastNumber = set.last.trailer.segmentNumber;
  DWORD segment = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const ImageBlockRecord r = BlockRecord(set, n);
    if (r.number != n + 1 || r.segment == 0 || r.segment > lastNumber || r.segment < segment) return n;
    segment = r.segment;
  }
  return count;
}

// A reader's end: its last bytes handed over, its result for the writer.
void EndReader(RestorePass& pass, ULONGLONG put, DWORD result) {
  CPageRing& ring = pass.doc->m_ring;
  if (ring.StagedBytes() > 0 && ring.FlushStagingPage()) pass.pagesPut.store((put + kPage - 1) / kPage);
  ring.m_moreData.store(0);
  pass.readerResult.store(result);
  pass.readerDone.store(true);
  pass.Notify();
}

// The ring empty, for a reader and a writer about to start.
void StartRing(CPageRing& ring) {
  ring.ResetPointers();
  ring.ResetStaging();
  ring.m_writerAlive.store(1);
  ring.m_moreData.store(1);
  ring.m_rollOver.store(0);
}

// Decodes the set's blocks, in block order, into the ring as one byte stream
// without padding: the writer takes each run's exact bytes from it. The
// blocks are decoded and checked on a pool of workers (one per core, at
// least two), each in a lane of its own, a few blocks ahead; this thread
// hands them to the ring in order.
DWORD ReaderThread(RestorePass& pass) {
  CFerrow32Doc& doc = *pass.doc;
  const ImageSet& set = *pass.set;
  CPageRing& ring = doc.m_ring;
  const std::size_t count = set.blockTable.size() / sizeof(ImageBlockRecord);
  const std::size_t sound = SoundBlocks(set);
  const unsigned workers = CBlockPool::WorkersForCores();
  // Two lanes a worker: one decoded while the one before waits for the ring.
  std::vector<DecodeLane> lanes(2 * static_cast<std::size_t>(workers));
  std::vector<DWORD> results(lanes.size(), 0);
  DWORD result = 0;
  ULONGLONG put = 0;
  {
    // Later segments are opened on the workers too: as the job's user. The
    // pool ends before the lanes it decodes into.
    CBlockPool pool(workers, [bound = CurrentJobBinding()](const std::function<void()>& run) {
      CJobUserScope job(bound);
      run();
    });
    std::size_t submitted = 0;
    const auto submitUpTo = [&](std::size_t end) {
      for (end = std::min(end, sound); submitted < end; ++submitted) {
        const std::size_t n = submitted, lane = n % lanes.size();
        pool.Submit([&, n, lane] { results[lane] = lanes[lane].Decode(set, n, BlockRecord(set, n)); });
      }
    };
    for (std::size_t n = 0; n < count && ring.m_writerAlive.load() == 1; ++n) {
      if (doc.IsCancelled()) {
        result = kImgIdsUserCancelled;
        break;
      }
      if (n >= sound) {
        result = kDamaged;
        break;
      }
      submitUpTo(n + lanes.size());
      DecodeLane& lane = lanes[n % lanes.size()];
      if (!pool.Wait(n)) {
        result = kImgIdsMemoryFailed;
        break;
      }
      if ((result = results[n % lanes.size()]) != 0) {
        pass.damaged = lane.place;
        break;
      }
      ring.RingPutBytes(lane.decoded.data(), static_cast<DWORD>(lane.plain));
      put += lane.plain;
      pass.bytesPut.store(put);
      pass.pagesPut.store((put - ring.StagedBytes()) / kPage);
      pass.Notify();
    }
    pool.Stop();
  }
  EndReader(pass, put, result);
  return result;
}

// Takes exact byte counts out of the ring's pages, never a page the reader
// did not hand over.
class RingBytes {
 public:
  explicit RingBytes(RestorePass& pass) : m_pass(pass), m_page(kPage) {}
  bool Take(BYTE* out, DWORD count) {
    while (count > 0) {
      if (m_at == kPage || !m_have) {
        // Between pages, whole ones go straight to the caller.
        if (count >= kPage) {
          if (!NextPage(out)) return false;
          out += kPage;
          count -= kPage;
          continue;
        }
        if (!NextPage(m_page.data())) return false;
        m_at = 0;
        m_have = true;
      }
      const DWORD n = std::min<DWORD>(count, kPage - m_at);
      std::memcpy(out, m_page.data() + m_at, n);
      m_at += n;
      out += n;
      count -= n;
    }
    return true;
  }

 private:
  bool NextPage(BYTE* into) {
    for (;;) {
      if (m_taken < m_pass.pagesPut.load() && m_pass.doc->m_ring.RingGetPage(into) == 1) break;
      std::unique_lock<std::mutex> hold(m_pass.lock);
      if (m_pass.readerDone.load() && m_taken >= m_pass.pagesPut.load()) return false;
      m_pass.moved.wait_for(hold, std::chrono::milliseconds(20));
    }
    ++m_taken;
    return true;
  }
  RestorePass& m_pass;
  std::vector<BYTE> m_page;
  ULONGLONG m_taken = 0;
  DWORD m_at = 0;
  bool m_have = false;
};

DWORD WriteFailure() {
  const DWORD e = platform::GetLastError();
  return e != 0 ? e : ERROR_WRITE_FAULT;
}

// Walks the cluster map and writes every run of set bits, up to 256 KiB at a
// time, at data start + cluster x cluster size. Only the bytes the stream
// holds are taken: a set bit past the stream's end is not restored.
DWORD WriterThread(RestorePass& pass) {
  const ImageSet& set = *pass.set;
  const DWORD cs = set.clusterSize;
  const DWORD perBlock = kImageBlockBytes / cs;
  // A device takes the runs straight from page-aligned memory. An image
  // file standing for the target takes them through the page cache (memory
  // off the sector goes that way), each run started on its way to the disk
  // as it is written and all on the disk before the writer ends: a direct
  // write into a file waits for the file system to place each of its
  // blocks, one write at a time.
  const bool device = pass.target->IsBlockDevice();
  AlignedBuffer area(kImageBlockBytes + kSectorBytes);
  if (!area) return kImgIdsMemoryFailed;
  BYTE* const buffer = area.data() + (device ? 0 : 64);
  // The file is also synced behind the writer, so that the flush at the
  // restore's end waits for little; a failed sync fails the restore.
  CFlushBehind behind;
  if (!device) behind.Start(pass.target->DeviceFd());
  const auto settled = [&](DWORD result) -> DWORD {
    const int e = behind.Settle();
    if (e == 0 || result != 0) return result;
    return FlushFailed(*pass.doc, *pass.target, platform::Win32FromErrno(e));
  };
  RingBytes ring(pass);
  ULONGLONG left = set.streamBytes / cs;  // clusters the stream holds
  const std::vector<BYTE>& map = set.clusterMap;
  ULONGLONG i = 0;
  while (i < pass.mapClusters && left > 0) {
    // The next run of set bits, at most one block long.
    while (i < pass.mapClusters && (i / 8 >= map.size() || ((map[i / 8] >> (i % 8)) & 1) == 0)) {
      if (i % 8 == 0 && i / 8 < map.size() && map[i / 8] == 0) {
        i += 8;
      } else {
        ++i;
      }
    }
    if (i >= pass.mapClusters) break;
    const ULONGLONG first = i;
    ULONGLONG length = 0;
    while (i < pass.mapClusters && length < perBlock && length < left && ((map[i / 8] >> (i % 8)) & 1) != 0) {
      ++length;
      ++i;
    }
    const DWORD bytes = static_cast<DWORD>(length * cs);
    pass.imageDone += bytes;
    pass.chainDone += bytes;
    SendFilePercent(&pass.doc->m_progressReport, set.streamBytes, pass.imageDone, pass.chainTotal, pass.chainDone,
                    &pass.lastImagePercent, &pass.lastChainPercent);
    if (!ring.Take(buffer, bytes)) {
      // The reader stopped early: its result tells why.
      const DWORD r = pass.readerResult.load();
      return settled(r != 0 ? 0 : kDamaged);
    }
    const ULONGLONG at = pass.layout.dataStart + first * cs;
    if (!WriteTarget(*pass.target, at, buffer, bytes)) return settled(WriteFailure());
    if (!device) {
      ::sync_file_range(pass.target->DeviceFd(), static_cast<off_t>(at), bytes, SYNC_FILE_RANGE_WRITE);
      behind.Wrote(bytes);
    }
    left -= length;
    pass.doc->m_restoredBytes += bytes;
  }
  return settled(0);
}

// The report line of a damaged block: the segment file that holds it, its
// number and its clusters, so that the damage can be found and the set
// judged by it.
void ReportDamagedPlace(CFerrow32Doc& doc, const ImageSet& set, const DamagedPlace& place) {
  CString file;
  if (place.segment == set.last.trailer.segmentNumber) {
    file = FolderOf(set.lastPath) + FileNameOf(set.lastPath);
  } else if (place.segment >= 1 && place.segment <= set.last.segmentNames.size()) {
    file = FolderOf(set.lastPath) + set.last.segmentNames[place.segment - 1];
  }
  std::string where = " " + (file.IsEmpty() ? "segment " + std::to_string(place.segment) : platform::ToUtf8(file.str())) +
                      ": block " + std::to_string(place.block);
  if (place.firstCluster != 0 || place.lastCluster != 0)
    where += place.firstCluster == place.lastCluster
                 ? ", cluster " + std::to_string(place.firstCluster)
                 : ", clusters " + std::to_string(place.firstCluster) + " to " + std::to_string(place.lastCluster);
  if (place.digest) where += " (its bytes differ from the image's MD5 digest)";
  const CString text = LoadImgcoreString(kDamaged) + CString(platform::FromUtf8(where).c_str());
  for (platform::FileHandle* f : {&doc.m_progressReport, &doc.m_summaryReport}) {
    if (f->IsValid()) SendStatusLine(f, text);
  }
  doc.JobLog().WriteLine(text, ERROR_INVALID_DATA);
}

// Runs the reader and the writer over the ring for one image file; the first
// non-zero of their results.
DWORD RestoreImageFile(RestorePass& pass) {
  CPageRing& ring = pass.doc->m_ring;
  StartRing(ring);
  DWORD readerResult = 0;
  // The reader opens the set's later segments: as the job's user.
  std::thread reader([&, bound = CurrentJobBinding()] {
    CJobUserScope job(bound);
    readerResult = ReaderThread(pass);
  });
  DWORD writerResult = 0;
  try {
    writerResult = WriterThread(pass);
  } catch (...) {
    writerResult = kImgIdsMemoryFailed;
  }
  // The reader stops feeding a writer that is gone.
  ring.m_writerAlive.store(0);
  reader.join();
  if (readerResult == kDamaged && pass.damaged.set) ReportDamagedPlace(*pass.doc, *pass.set, pass.damaged);
  return readerResult != 0 ? readerResult : writerResult;
}

// ---------------------------------------------------------------------------
// An NTFS partition image of the file-based layout: the reader decodes its
// stream records in order into the ring, every piece behind the record's
// number and the piece's length and every record closed by an end mark;
// the walker takes each attribute's record from there, passing over the
// records it does not ask for. Number 0 marks the reader's end.

constexpr DWORD kRecordEnd = 0xFFFFFFFF;
constexpr DWORD kWriterGone = 0xFFFFFFFF;

DWORD StreamRecordReader(RestorePass& pass, FatRebuild& image) {
  CFerrow32Doc& doc = *pass.doc;
  CPageRing& ring = doc.m_ring;
  ULONGLONG put = 0;
  auto send = [&](DWORD number, const BYTE* bytes, DWORD count) {
    BYTE head[8];
    Put32(head, number);
    Put32(head + 4, bytes != nullptr ? count : kRecordEnd);
    ring.RingPutBytes(head, sizeof head);
    if (bytes != nullptr) ring.RingPutBytes(bytes, count);
    put += sizeof head + (bytes != nullptr ? count : 0);
    pass.bytesPut.store(put);
    pass.pagesPut.store((put - ring.StagedBytes()) / kPage);
    pass.Notify();
  };
  DWORD result = 0;
  try {
    // A spanned set's later segments number their records on.
    for (DWORD number = 1; number <= image.image.records && ring.m_writerAlive.load() == 1; ++number) {
      if (doc.IsCancelled()) {
        result = kImgIdsUserCancelled;
        break;
      }
      const std::function<DWORD(const BYTE*, DWORD)> sink = [&](const BYTE* piece, DWORD n) -> DWORD {
        if (ring.m_writerAlive.load() != 1) return kWriterGone;
        if (n > 0) send(number, piece, n);
        return 0;
      };
      result = ReadStreamRecordData(image, number, sink);
      if (result != 0) break;
      send(number, nullptr, 0);
    }
  } catch (const std::bad_alloc&) {
    doc.JobLog().WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
    result = kImgIdsMemoryFailed;
  }
  if (result == kWriterGone) result = 0;
  // The end of what was sent, with the result set before it: the rest of
  // the last page is no frame.
  pass.readerResult.store(result);
  send(0, nullptr, 0);
  EndReader(pass, put, result);
  return result;
}

// The walker's side: stream record `number` out of the ring. A reader that
// ended before it gives its own code.
class RingStreamRecords {
 public:
  explicit RingStreamRecords(RestorePass& pass) : m_pass(pass), m_ring(pass), m_piece(65536) {}

  DWORD operator()(DWORD number, const std::function<DWORD(const BYTE*, DWORD)>& sink) {
    for (;;) {
      BYTE head[8];
      if (m_ended || !m_ring.Take(head, sizeof head)) return Ended();
      const DWORD from = Le32(head), count = Le32(head + 4);
      if (from == 0) {
        m_ended = true;  // what follows in the page is no frame
        return Ended();
      }
      if (from > number) return kImgIdsCannotReadFile;  // the record was passed over
      if (count == kRecordEnd) {
        if (from == number) return 0;
        continue;
      }
      for (DWORD done = 0; done < count;) {
        const DWORD n = std::min<DWORD>(count - done, static_cast<DWORD>(m_piece.size()));
        if (!m_ring.Take(m_piece.data(), n)) return Ended();
        if (from == number) {
          if (DWORD r = sink(m_piece.data(), n)) return r;
        }
        done += n;
      }
    }
  }

 private:
  DWORD Ended() const {
    const DWORD r = m_pass.readerResult.load();
    return r != 0 ? r : kImgIdsCannotReadFile;
  }
  RestorePass& m_pass;
  RingBytes m_ring;
  std::vector<BYTE> m_piece;
  bool m_ended = false;
};

// The walk on this thread, the writer's, while the reader thread feeds the
// ring; the walk's result (a reader's failure it met among them).
DWORD RebuildNtfsThroughRing(CFerrow32Doc& doc, NtfsRebuildJob& job, FatRebuild& image, const SegmentTail& first,
                             CVolumeAccess& target) {
  RestorePass pass;
  pass.doc = &doc;
  pass.target = &target;
  CPageRing& ring = doc.m_ring;
  StartRing(ring);
  std::thread reader([&, bound = CurrentJobBinding()] {
    CJobUserScope job(bound);
    StreamRecordReader(pass, image);
  });
  DWORD result = 0;
  try {
    RingStreamRecords records(pass);
    const NtfsStreamRecords feed = [&](DWORD number, const std::function<DWORD(const BYTE*, DWORD)>& sink) {
      return records(number, sink);
    };
    result = RebuildNtfsFromSavedMft(job, first, image.image.directories, image.image.table, feed, target);
  } catch (const std::bad_alloc&) {
    result = kImgIdsMemoryFailed;
  }
  ring.m_writerAlive.store(0);
  reader.join();
  return result;
}

bool CopyTargetBytes(CVolumeAccess& v, ULONGLONG from, ULONGLONG to, ULONGLONG bytes) {
  std::vector<BYTE> piece(65536);
  for (ULONGLONG done = 0; done < bytes;) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(piece.size(), bytes - done));
    if (!ReadTarget(v, from + done, piece.data(), n) || !WriteTarget(v, to + done, piece.data(), n)) return false;
    done += n;
  }
  return true;
}

// Entry `i` of a FAT12 or FAT16 table.
DWORD FatEntry(const BYTE* fat, DWORD bits, ULONGLONG i) {
  if (bits == 16) return Le16(fat + i * 2);
  const DWORD pair = Le16(fat + i * 3 / 2);
  return i % 2 == 0 ? pair & 0xFFF : pair >> 4;
}

void PutFatEntry(BYTE* fat, DWORD bits, ULONGLONG i, DWORD value) {
  if (bits == 16) {
    Put16(fat + i * 2, static_cast<WORD>(value));
    return;
  }
  BYTE* at = fat + i * 3 / 2;
  WORD pair = Le16(at);
  pair = i % 2 == 0 ? static_cast<WORD>((pair & 0xF000) | (value & 0xFFF))
                    : static_cast<WORD>((pair & 0x000F) | ((value & 0xFFF) << 4));
  Put16(at, pair);
}

// The image's first FAT (and FAT16 root directory) from the end of its used
// bitmap store, at the target's places. A larger target has larger tables:
// the rest of its FAT is free and the rest of its root empty, whatever the
// target held before. A FAT12 image onto a FAT16 target (a target too large
// for twelve bits) gets its entries widened, and the other way round.
DWORD WriteFatTables(const ImageSet& set, CVolumeAccess& v, const TargetLayout& t) {
  const std::vector<BYTE>& store = set.usedStore;
  const ImageFat& f = set.fat;
  const DWORD targetBits = FatBitsOf(t);
  if (f.fatBytes == 0 || f.bitmapArea * 8 < std::min(f.clusters, t.clusterCount) ||
      static_cast<ULONGLONG>(f.fatBytes) + f.rootBytes + f.bitmapArea != store.size())
    return kDamaged;
  // What the target's tables cannot take is a fault of the target.
  if (f.rootBytes > t.rootBytes || (f.bits == 32) != (targetBits == 32)) return kIncompatible;
  const BYTE* fat = store.data() + f.bitmapArea;
  const std::vector<BYTE> zero(65536, 0);
  auto fill = [&](ULONGLONG at, ULONGLONG bytes) {
    for (ULONGLONG done = 0; done < bytes;) {
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(zero.size(), bytes - done));
      if (!WriteTarget(v, at + done, zero.data(), n)) return false;
      done += n;
    }
    return true;
  };
  if (f.bits == targetBits) {
    // Entries past the target's last cluster are no part of its table.
    const DWORD bytes = std::min(f.fatBytes, t.fatBytes);
    if (!WriteTarget(v, t.fatStart, fat, bytes) || !fill(t.fatStart + bytes, t.fatBytes - bytes)) return WriteFailure();
  } else {
    // Widened or narrowed, entry by entry: the chain marks (free, bad, end)
    // keep their meaning, cluster numbers stay.
    const ULONGLONG entries = std::min<ULONGLONG>(f.fatBytes * 8ull / f.bits, t.clusterCount + 2);
    std::vector<BYTE> out(t.fatBytes, 0);
    if ((entries * targetBits + 7) / 8 > out.size()) return kIncompatible;
    const DWORD fromMark = f.bits == 12 ? 0xFF7 : 0xFFF7;
    for (ULONGLONG i = 0; i < entries; ++i) {
      DWORD e = FatEntry(fat, f.bits, i);
      if (e >= fromMark) {
        e = targetBits == 12 ? (e & 0xFFF) : (e | 0xF000);
      } else if (e >= (targetBits == 12 ? 0xFF7u : 0xFFF7u)) {
        return kIncompatible;
      }
      PutFatEntry(out.data(), targetBits, i, e);
    }
    if (!WriteTarget(v, t.fatStart, out.data(), t.fatBytes)) return WriteFailure();
  }
  if (t.fileSystem == kFileSystemFat16) {
    if (f.rootBytes > 0 && !WriteTarget(v, t.rootOffset, fat + f.fatBytes, f.rootBytes)) return WriteFailure();
    if (!fill(t.rootOffset + f.rootBytes, t.rootBytes - f.rootBytes)) return WriteFailure();
  }
  return 0;
}

// A set bit of the cluster map at or past `limit` that can stand for a
// cluster. A full FAT image's map is followed by its FAT copy and FAT16 root
// in the same store. The backup marks a FAT map's bits past its last cluster
// up to the next 64 as used, and may count one cluster more than the volume
// has (its count rounds its data area's sectors up): the bits at or past the
// image's own cluster count are never data.
bool MapReachesPast(const ImageSet& set, const TargetLayout& t, ULONGLONG limit) {
  const std::vector<BYTE>& map = set.clusterMap;
  ULONGLONG bytes = map.size();
  const bool fat = t.fileSystem != kFileSystemNtfs;
  if (fat && set.last.header.backupType < 2) bytes = std::min(bytes, set.fat.bitmapArea);
  const ULONGLONG end = fat ? std::min(bytes * 8, set.fat.clusters) : bytes * 8;
  for (ULONGLONG i = limit; i < end; ++i) {
    if (i % 8 == 0 && map[i / 8] == 0) {
      i += 7;
      continue;
    }
    if ((map[i / 8] >> (i % 8)) & 1) return true;
  }
  return false;
}

// The boot code and the rest of the boot area of the image: the target keeps
// its own boot parameter block and signature.
void WriteBootArea(const ImageSet& set, CVolumeAccess& v) {
  const std::vector<BYTE>& boot = set.bootArea;
  if (boot.size() <= kSector) return;
  WriteTarget(v, 80, boot.data() + 80, 510 - 80);
  WriteTarget(v, kSector, boot.data() + kSector, static_cast<DWORD>(boot.size() - kSector));
}

}  // namespace

// An image of a boot partition onto a partition of a disk of the disk
// table: its entry in the table sector that describes it becomes the boot
// entry, and that sector gets the master boot code of the image's boot kind
// and the image's disk bytes 436 to 443. The partition table itself and the
// other entries stay as they are.
void MarkBootPartition(const SegmentTail& image, const CVolumeAccess& v) {
  const std::vector<BYTE>& record = image.diskRecord;
  const VolumeWindow& w = v.Window();
  if (image.info.bootIndicator != 0x80 || record.size() < 25 || w.disk < 0) return;
  const LONGLONG table = w.info.StartingOffset - static_cast<LONGLONG>(w.info.HiddenSectors) * kSector;
  if (table < 0) return;
  BYTE sector[kSector];
  if (!ReadPhysicalDisk(w.disk, sector, static_cast<ULONGLONG>(table), 0, kSector)) return;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return;
  int entry = -1;
  for (int e = 0; e < 4 && entry < 0; ++e) {
    const BYTE* p = sector + 446 + 16 * e;
    if (p[4] != 0 && Le32(p + 8) == w.info.HiddenSectors) entry = e;
  }
  if (entry < 0) return;
  sector[446 + 16 * entry] = 0x80;
  const BYTE* code = nullptr;
  const std::size_t length = MasterBootCode(Le32(record.data() + 13), &code);
  std::memcpy(sector, code, length);
  std::memcpy(sector + 436, record.data() + 17, 8);
  WritePhysicalDisk(w.disk, sector, static_cast<ULONGLONG>(table), 0, kSector);
}

namespace {

// A FAT boot sector written back; FAT32 keeps its backup copy equal.
bool WriteFatBootSector(CVolumeAccess& v, const TargetLayout& t, const BYTE* boot) {
  bool ok = WriteTarget(v, 0, boot, kSector);
  if (t.fileSystem == kFileSystemFat32) {
    const DWORD backup = Le16(boot + 50);
    if (backup != 0 && backup != 0xFFFF && backup < Le16(boot + 14))
      ok &= WriteTarget(v, static_cast<ULONGLONG>(backup) * kSector, boot, kSector);
  }
  return ok;
}

}  // namespace

// After a FAT restore: the free-count hints are unknown now and the boot
// sector's label is the root directory's.
bool RefreshFatHints(CVolumeAccess& v, const TargetLayout& t) {
  BYTE boot[kSector];
  if (!ReadTarget(v, 0, boot, kSector)) return false;
  std::vector<BYTE> root(t.rootBytes);
  if (!ReadTarget(v, t.rootOffset, root.data(), t.rootBytes)) return false;
  const std::size_t labelAt = t.fileSystem == kFileSystemFat32 ? 71 : 43;
  BYTE label[11];
  std::memcpy(label, "NO NAME    ", 11);
  for (std::size_t e = 0; e + 32 <= root.size() && root[e] != 0; e += 32) {
    if (root[e] != 0xE5 && (root[e + 11] & 0x3F) == 0x08) {
      std::memcpy(label, root.data() + e, 11);
      break;
    }
  }
  std::memcpy(boot + labelAt, label, 11);
  bool ok = WriteFatBootSector(v, t, boot);
  ok &= ClearFsInfoHints(v, t);
  return ok;
}

bool ClearFsInfoHints(CVolumeAccess& v, const TargetLayout& t) {
  if (t.fileSystem != kFileSystemFat32) return true;
  BYTE boot[kSector];
  if (!ReadTarget(v, 0, boot, kSector)) return false;
  const DWORD infoSector = Le16(boot + 48);
  // A volume without an FSInfo sector has no hints to clear.
  if (infoSector == 0 || infoSector == 0xFFFF) return true;
  BYTE info[kSector];
  if (!ReadTarget(v, infoSector * kSector, info, kSector)) return false;
  if (Le32(info) != 0x41615252) return true;
  Put32(info + 488, 0xFFFFFFFF);
  Put32(info + 492, 0xFFFFFFFF);
  return WriteTarget(v, static_cast<ULONGLONG>(infoSector) * kSector, info, kSector);
}

bool CopyFirstFat(CVolumeAccess& v, const TargetLayout& t) {
  bool ok = true;
  for (DWORD k = 1; k < t.fatCount; ++k) {
    ok &= CopyTargetBytes(v, t.fatStart, t.fatStart + static_cast<ULONGLONG>(k) * t.fatBytes, t.fatBytes);
  }
  return ok;
}

bool EmptyFatLayout(CVolumeAccess& v, const TargetLayout& t) {
  if (t.fileSystem != kFileSystemFat16 && t.fileSystem != kFileSystemFat32) return false;
  std::vector<BYTE> zero(65536, 0);
  bool ok = true;
  for (ULONGLONG done = 0; done < t.fatBytes;) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(zero.size(), t.fatBytes - done));
    ok &= WriteTarget(v, t.fatStart + done, zero.data(), n);
    done += n;
  }
  // The two reserved entries, and for FAT32 the root directory's one
  // cluster as a chain of its own; nothing else is in use (a third FAT16
  // entry would mark a cluster no file owns).
  BYTE head[8] = {};
  if (t.fileSystem == kFileSystemFat32) {
    Put32(head, 0x0FFFFFF8);
    Put32(head + 4, 0x0FFFFFFF);
    ok &= WriteTarget(v, t.fatStart, head, 8);
    BYTE end[4];
    Put32(end, 0x0FFFFFFF);
    if (t.rootCluster >= 2 && static_cast<ULONGLONG>(t.rootCluster) * 4 + 4 <= t.fatBytes)
      ok &= WriteTarget(v, t.fatStart + static_cast<ULONGLONG>(t.rootCluster) * 4, end, 4);
  } else if (t.fatBits == 12) {
    // Entries 0 and 1 (FF8h, FFFh) fill three bytes; a fourth would mark
    // cluster 2.
    const BYTE entries[3] = {0xF8, 0xFF, 0xFF};
    ok &= WriteTarget(v, t.fatStart, entries, 3);
  } else {
    const WORD entries[2] = {0xFFF8, 0xFFFF};
    std::memcpy(head, entries, 4);
    ok &= WriteTarget(v, t.fatStart, head, 4);
  }
  for (ULONGLONG done = 0; done < t.rootBytes;) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(zero.size(), t.rootBytes - done));
    ok &= WriteTarget(v, t.rootOffset + done, zero.data(), n);
    done += n;
  }
  ok &= CopyFirstFat(v, t);
  // No label is left in the boot sector without its root entry, and the
  // FAT32 free-count hints are unknown.
  BYTE boot[kSector];
  if (ReadTarget(v, 0, boot, kSector)) {
    std::memcpy(boot + (t.fileSystem == kFileSystemFat32 ? 71 : 43), "NO NAME    ", 11);
    ok &= WriteFatBootSector(v, t, boot);
  }
  ok &= ClearFsInfoHints(v, t);
  return ok;
}

namespace {

// The NTFS boot sector with the target's own geometry, and its backup copy
// behind the last sector.
void FixNtfsBoot(CVolumeAccess& v, const BYTE* targetBoot) {
  BYTE boot[kSector];
  if (!ReadTarget(v, 0, boot, kSector) || boot[510] != 0x55 || boot[511] != 0xAA) return;
  std::memcpy(boot + 24, targetBoot + 24, 8);  // sectors per track, heads, hidden sectors
  std::memcpy(boot + 40, targetBoot + 40, 8);  // total sectors
  WriteTarget(v, 0, boot, kSector);
  ULONGLONG total = 0;
  std::memcpy(&total, boot + 40, 8);
  const ULONGLONG backup = total * kSector;
  if (backup + kSector <= v.m_sizeLimit) {
    WriteTarget(v, backup, boot, kSector);
  } else if (v.Window().length >= backup + kSector) {
    // The backup copy lies just past the volume's last counted sector.
    v.m_cacheValid = 0;
    const ULONGLONG limit = v.m_sizeLimit;
    v.m_sizeLimit = backup + kSector;
    WriteTarget(v, backup, boot, kSector);
    v.m_sizeLimit = limit;
  }
}

// ---------------------------------------------------------------------------
// NTFS after the clusters: files whose clusters the image does not hold (the
// page and hibernation files the backup leaves out) would keep records that
// point at the target's old bytes. Each such attribute is truncated, its
// clusters are freed in $Bitmap, and the changed records and $Bitmap are
// written back through the runs of $MFT and $Bitmap. A preallocated file
// (initialized size 0) whose clusters were imaged is left whole.

class NtfsFixup {
 public:
  NtfsFixup(CFerrow32Doc& doc, CVolumeAccess& v, const std::vector<BYTE>& held, ULONGLONG heldClusters)
      : m_doc(doc), m_v(v), m_held(held), m_heldClusters(heldClusters) {}

  // 0, or 164 for an MFT that cannot be read, 1102, 1132, or a system error
  // of a write.
  DWORD Run() {
    BYTE boot[kSector];
    if (!ReadTarget(m_v, 0, boot, kSector)) return kImgIdsCannotReadFile;
    PartitionGeometry& g = m_job.geometry;
    g.fileSystemCode = kFileSystemNtfs;
    g.clusterBytes = boot[13] * kSector;
    ULONGLONG total = 0;
    std::memcpy(&total, boot + 40, 8);
    if (g.clusterBytes == 0) return 164;
    g.clusterCount = total / boot[13];
    std::memcpy(&g.mftCluster, boot + 48, 8);
    std::memcpy(&g.mftMirrorCluster, boot + 56, 8);
    g.clustersPerRecord = Le32(boot + 64);
    m_job.jobLog = &m_doc.JobLog();
    CMappedFile mft, mftBitmap;
    if (DWORD r = ReadMftRecord(m_job, &mft, &mftBitmap, nullptr, &m_v)) return r;
    if (!LoadMftRuns(mft) || !LoadBitmap(mft)) return 164;
    const DWORD size = m_job.mftRecordSize;
    std::vector<BYTE> record(size);
    std::vector<DWORD> attributes;
    bool bitmapChanged = false;
    std::size_t extension = 0;
    // The system files below record 16 are always imaged whole ($BadClus's
    // sparse stream has no clusters to lose), and the mirror of the first
    // records stays as it is.
    for (ULONGLONG number = 16; number < m_job.mftRecordCount; ++number) {
      if (!IsClusterUsed(number, &mftBitmap)) continue;
      while (extension < m_job.mftExtensionRecords.size() && m_job.mftExtensionRecords[extension] < number)
        ++extension;
      if (extension < m_job.mftExtensionRecords.size() && m_job.mftExtensionRecords[extension] == number) continue;
      if (!LoadCopiedRecord(m_job, &mft, number, record)) continue;
      if (!ListNtfsAttributes(record.data(), size, attributes)) continue;
      // Only whole attributes are cut: a file whose attributes spread over
      // extension records (it has an attribute list) is left as it is.
      if ((Le64(record.data() + 32) & 0x0000FFFFFFFFFFFFull) != 0) continue;
      if (std::any_of(attributes.begin(), attributes.end(),
                      [&](DWORD at) { return Le32(record.data() + at) == 0x20; }))
        continue;
      bool changed = false, dataCut = false;
      for (const DWORD at : attributes) {
        BYTE* a = record.data() + at;
        if (a[8] == 0 || Le64(a + 16) != 0) continue;
        std::vector<NtfsRun> runs;
        if (!NtfsAttributeRunList(m_job, a, runs) || runs.empty() || HoldsAll(runs)) continue;
        for (const NtfsRun& run : runs) ClearBits(static_cast<ULONGLONG>(run.lcn), run.length);
        Truncate(a);
        if (Le32(a) == 0x80 && a[9] == 0) dataCut = true;
        changed = bitmapChanged = true;
      }
      if (!changed) continue;
      // The record's own file names give the sizes of its unnamed data.
      if (dataCut) {
        for (const DWORD at : attributes) {
          BYTE* a = record.data() + at;
          if (Le32(a) != 0x30 || a[8] != 0 || Le32(a + 16) < 66) continue;
          std::memset(a + Le16(a + 20) + 40, 0, 16);
        }
      }
      if (DWORD r = WriteRecord(number, record)) return r;
    }
    if (bitmapChanged) {
      if (DWORD r = WriteBitmap()) return r;
    }
    return 0;
  }

 private:
  // The image holds every cluster of the runs.
  bool HoldsAll(const std::vector<NtfsRun>& runs) const {
    for (const NtfsRun& run : runs) {
      for (ULONGLONG c = static_cast<ULONGLONG>(run.lcn), end = c + run.length; c < end; ++c) {
        if (c >= m_heldClusters || c / 8 >= m_held.size() || ((m_held[c / 8] >> (c % 8)) & 1) == 0) return false;
      }
    }
    return true;
  }

  void ClearBits(ULONGLONG first, ULONGLONG count) {
    for (ULONGLONG c = first; c < first + count && c / 8 < m_bitmap.size(); ++c)
      m_bitmap[c / 8] = static_cast<BYTE>(m_bitmap[c / 8] & ~(1u << (c % 8)));
  }

  // An empty non-resident attribute: no clusters, no runs.
  static void Truncate(BYTE* a) {
    const ULONGLONG none = ~0ull;
    std::memcpy(a + 24, &none, 8);  // last VCN: none
    std::memset(a + 40, 0, 24);     // allocated, data and initialized size
    if (Le16(a + 32) >= 72) std::memset(a + 64, 0, 8);  // compressed size of a compressed or sparse one
    a[Le16(a + 32)] = 0;
  }

  bool RunsOf(const BYTE* record, std::vector<NtfsRun>& out, DWORD type) {
    std::vector<DWORD> attributes;
    if (!ListNtfsAttributes(record, m_job.mftRecordSize, attributes)) return false;
    for (const DWORD at : attributes) {
      const BYTE* a = record + at;
      if (Le32(a) != type || a[9] != 0 || a[8] == 0) continue;
      std::vector<NtfsRun> runs;
      if (!NtfsAttributeRunList(m_job, a, runs)) return false;
      out.insert(out.end(), runs.begin(), runs.end());
      if (type == 0x80 && Le64(a + 16) == 0) m_dataBytes = Le64(a + 48);
    }
    return true;
  }

  // The clusters of $MFT: record 0's $DATA and its continuations.
  bool LoadMftRuns(CMappedFile& mft) {
    std::vector<BYTE> record(m_job.mftRecordSize);
    if (!LoadCopiedRecord(m_job, &mft, 0, record) || !RunsOf(record.data(), m_mftRuns, 0x80)) return false;
    for (const ULONGLONG number : m_job.mftExtensionRecords) {
      if (!LoadCopiedRecord(m_job, &mft, number, record) || !RunsOf(record.data(), m_mftRuns, 0x80)) return false;
    }
    return !m_mftRuns.empty();
  }

  // $Bitmap's contents, from the target.
  bool LoadBitmap(CMappedFile& mft) {
    std::vector<BYTE> record(m_job.mftRecordSize);
    if (!LoadCopiedRecord(m_job, &mft, 6, record) || !RunsOf(record.data(), m_bitmapRuns, 0x80)) return false;
    const ULONGLONG bytes = m_dataBytes;
    const DWORD cs = m_job.geometry.clusterBytes;
    if (bytes == 0 || bytes > (m_job.geometry.clusterCount + 7) / 8 + cs) return false;
    m_bitmap.assign(static_cast<std::size_t>(bytes), 0);
    for (const NtfsRun& run : m_bitmapRuns) {
      for (ULONGLONG k = 0; k < run.length; ++k) {
        const ULONGLONG at = (run.vcn + k) * cs;
        if (at >= bytes) break;
        const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(cs, bytes - at));
        if (!ReadTarget(m_v, (static_cast<ULONGLONG>(run.lcn) + k) * cs, m_bitmap.data() + at, n)) return false;
      }
    }
    return true;
  }

  // The volume offset of byte `at` of a stream laid out by `runs`.
  bool Place(const std::vector<NtfsRun>& runs, ULONGLONG at, ULONGLONG& where) const {
    const DWORD cs = m_job.geometry.clusterBytes;
    const ULONGLONG vcn = at / cs;
    for (const NtfsRun& run : runs) {
      if (vcn >= run.vcn && vcn < run.vcn + run.length) {
        where = (static_cast<ULONGLONG>(run.lcn) + (vcn - run.vcn)) * cs + at % cs;
        return true;
      }
    }
    return false;
  }

  // The record protected again by its update sequence (same sequence
  // number), sector by sector at its place in $MFT.
  DWORD WriteRecord(ULONGLONG number, std::vector<BYTE>& record) {
    const DWORD size = m_job.mftRecordSize;
    const DWORD usa = Le16(record.data() + 4);
    const WORD sequence = Le16(record.data() + usa);
    for (DWORD k = 1; k <= size / kSector; ++k) {
      BYTE* end = record.data() + k * kSector - 2;
      std::memcpy(record.data() + usa + 2 * k, end, 2);
      std::memcpy(end, &sequence, 2);
    }
    for (DWORD k = 0; k < size / kSector; ++k) {
      ULONGLONG where = 0;
      if (!Place(m_mftRuns, number * size + k * kSector, where)) return kDamaged;
      if (!WriteTarget(m_v, where, record.data() + k * kSector, kSector)) return WriteFailure();
    }
    return 0;
  }

  DWORD WriteBitmap() {
    for (ULONGLONG at = 0; at < m_bitmap.size(); at += kSector) {
      ULONGLONG where = 0;
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(kSector, m_bitmap.size() - at));
      if (!Place(m_bitmapRuns, at, where)) return kDamaged;
      if (!WriteTarget(m_v, where, m_bitmap.data() + at, n)) return WriteFailure();
    }
    return 0;
  }

  CFerrow32Doc& m_doc;
  CVolumeAccess& m_v;
  const std::vector<BYTE>& m_held;
  ULONGLONG m_heldClusters;
  ImageStreamJob m_job;
  std::vector<NtfsRun> m_mftRuns, m_bitmapRuns;
  std::vector<BYTE> m_bitmap;
  ULONGLONG m_dataBytes = 0;
};

}  // namespace

namespace {

// A report line that says what the target volume lacks for the image.
void ReportTargetLack(CFerrow32Doc& doc, const std::string& why) {
  const CString text =
      CString(u"The target volume cannot take the image: ") + CString(platform::FromUtf8(why).c_str()) + CString(u".");
  for (platform::FileHandle* f : {&doc.m_progressReport, &doc.m_summaryReport}) {
    if (f->IsValid()) SendStatusLine(f, text);
  }
}

// Why a target of fewer clusters than the image's used ones is refused.
std::string TooFewClusters(const TargetLayout& t) {
  return "it has " + std::to_string(t.clusterCount) + " clusters of " + std::to_string(t.clusterSize) +
         " bytes, fewer than the image's used clusters need: restore onto a target with more, or onto a blank one "
         "of the image's size, which the restore formats to fit";
}

}  // namespace

bool EmptyFatFileSystem(CVolumeAccess& volume) {
  TargetLayout t;
  return ReadTargetLayout(volume, t) && EmptyFatLayout(volume, t);
}

int RunRestoreRunner(CFerrow32Doc& doc) {
  doc.m_ioFailed = 0;
  const DWORD drive = doc.m_sourceDrive;
  int result = doc.PrepareRestoreTarget(drive, doc.m_imagePath, 1);
  if (result != 0) return result;
  std::shared_ptr<CVolumeAccess> held = std::move(doc.m_restoreTarget);
  CVolumeAccess& target = *held;
  TargetLayout layout;
  target.Initial(65536);
  if (!ReadTargetLayout(target, layout)) return kImgIdsInitializeFailed;
  BYTE targetBoot[kSector];
  if (!ReadTarget(target, 0, targetBoot, kSector)) return kImgIdsInitializeFailed;

  // An image of the file-based layout, and an NTFS image larger than its
  // target, are restored file by file onto a rebuilt file system.
  auto rebuild = [&] {
    // An NTFS partition image's attributes reach the walk through the ring.
    const NtfsPartitionWalk throughRing = [&doc](NtfsRebuildJob& job, FatRebuild& image, const SegmentTail& first,
                                                 CVolumeAccess& on) {
      return RebuildNtfsThroughRing(doc, job, image, first, on);
    };
    const int r = RestoreToPartitionOn(doc, target, doc.m_imagePath, 0, 0, throughRing);
    target.UnlockNTVolume();
    target.Close();
    held.reset();
    if (layout.fileSystem == kFileSystemNtfs) RunChkdsk(static_cast<int>(drive));
    return r;
  };
  if (FileBasedImage(doc.m_imagePath)) return rebuild();
  std::vector<CString> chain;
  ULONGLONG chainBytes = 0;
  const int collected = CollectImageChain(doc.m_imagePath, layout.clusterCount, chain, chainBytes);
  if (collected == 0) return rebuild();
  if (collected == -2) {
    ReportTargetLack(doc, TooFewClusters(layout));
    ReportRestoreLine(doc, kImgIdsNotEnoughSpace);
    return kImgIdsNotEnoughSpace;
  }
  if (collected != 1) return 336;

  const bool fat = layout.fileSystem == kFileSystemFat16 || layout.fileSystem == kFileSystemFat32;
  bool changed = false;  // the target has been written to
  ImageSet first;
  ULONGLONG chainDone = 0;
  std::vector<BYTE> imaged;  // the used clusters of the last image
  ULONGLONG imagedClusters = 0;
  result = 0;
  for (const CString& path : chain) {
    ImageSet set;
    result = static_cast<int>(OpenImageSet(path, set));
    if (result == 0 && (set.last.info.fileSystem != layout.fileSystem || set.clusterSize != layout.clusterSize))
      result = kIncompatible;
    if (result == 0 && set.last.info.totalBytes > VolumeBytes(target)) result = kImgIdsNotEnoughSpace;
    // Every used cluster needs its own place on the target, to the last one.
    if (result == 0 && set.last.info.highestCluster >= layout.clusterCount) {
      ReportTargetLack(doc, TooFewClusters(layout));
      result = kImgIdsNotEnoughSpace;
    }
    if (result != 0) break;
    RestorePass pass;
    pass.doc = &doc;
    pass.set = &set;
    pass.target = &target;
    pass.layout = layout;
    pass.layout.dataStart = fat ? layout.dataStart : 0;
    // Only clusters the image and the target both have.
    const ULONGLONG imageClusters = set.last.info.totalBytes / set.clusterSize;
    pass.mapClusters = std::min({fat ? layout.clusterCount : imageClusters, layout.clusterCount + (fat ? 0 : 1),
                                 static_cast<ULONGLONG>(set.clusterMap.size()) * 8});
    if (!fat) pass.mapClusters = std::min(pass.mapClusters, target.m_sizeLimit / set.clusterSize);
    // A FAT map's bits end with its bitmap area: its FAT copy follows.
    if (fat) pass.mapClusters = std::min(pass.mapClusters, set.fat.bitmapArea * 8);
    // A map that names clusters the target does not have is no image of a
    // volume that fits it: nothing of it is written. The scanner marks the
    // bits up to the next 64 past the last cluster, which hold no data; a
    // FAT map is bounded by the image's cluster count instead.
    const ULONGLONG mapEnd = fat ? layout.clusterCount : pass.mapClusters;
    if (MapReachesPast(set, layout, fat ? mapEnd : (mapEnd + 63) / 64 * 64)) {
      result = kDamaged;
      break;
    }
    // A target whose tables cannot take the image's is refused before
    // anything of it is written: its fixed root is too small, or its table
    // width is not the image's kind.
    if (fat && (set.fat.rootBytes > layout.rootBytes || (set.fat.bits == 32) != (FatBitsOf(layout) == 32))) {
      const std::string why =
          set.fat.rootBytes > layout.rootBytes
              ? "its root directory holds " + std::to_string(layout.rootBytes / 32) + " entries, the image's " +
                    std::to_string(set.fat.rootBytes / 32) + ": format it with at least as many"
              : "its allocation table is of another width than the image's";
      ReportTargetLack(doc, why);
      result = kIncompatible;
      break;
    }
    changed = true;
    if (fat && (result = static_cast<int>(WriteFatTables(set, target, layout))) != 0) break;
    pass.chainTotal = std::max(chainBytes, chainDone + set.streamBytes);
    pass.chainDone = chainDone;
    result = static_cast<int>(RestoreImageFile(pass));
    chainDone = pass.chainDone;
    if (result != 0) break;
    imaged = set.usedStore;
    imagedClusters = set.last.info.totalBytes / set.clusterSize;
    if (first.lastPath.IsEmpty()) first = std::move(set);
  }
  if (result == 0) {
    WriteBootArea(first, target);
    if (layout.fileSystem == kFileSystemNtfs) {
      FixNtfsBoot(target, targetBoot);
      // The last image tells which clusters the target now holds.
      result = static_cast<int>(NtfsFixup(doc, target, imaged, imagedClusters).Run());
      if (result != 0) doc.JobLog().WriteLine(u"NTFS fix-up failed!", static_cast<DWORD>(result));
    }
  }
  if (result == 0) MarkBootPartition(first.last, target);
  if (fat && changed && result != 0) EmptyFatLayout(target, layout);
  if (fat && result == 0) {
    // The target keeps its own boot parameters, so its label and free-count
    // hints are made those of the restored tables and root. A copy or hint
    // that did not reach the target fails the restore: a second table that
    // disagrees with the first is a damaged file system to its checker.
    bool written = CopyFirstFat(target, layout);
    written &= RefreshFatHints(target, layout);
    if (!written) result = static_cast<int>(ERROR_WRITE_FAULT);
  }
  if (result == 0) result = static_cast<int>(FlushRestoreTarget(doc, target));
  target.UnlockNTVolume();
  target.Close();
  held.reset();
  if (result == 0 && layout.fileSystem == kFileSystemNtfs) RunChkdsk(static_cast<int>(drive));
  return result;
}

}  // namespace imgcore

// ---------------------------------------------------------------------------
// The job document's steps.

using namespace imgcore;

namespace {

void LogLine(CFerrow32Doc& doc, const char16_t* text) { doc.JobLog().WriteLine(text, platform::GetLastError()); }

// The first letter of a Windows path, upper case; 0 for none.
char16_t DriveLetterOfPath(const CString& path) {
  if (path.GetLength() < 2 || path[1] != u':') return 0;
  const char16_t c = path[0];
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

}  // namespace

int CFerrow32Doc::InitVolumeRestore(const CString& jobName) {
  try {
    m_imageJob.startTime = static_cast<LONGLONG>(std::time(nullptr));
    m_failureText.Empty();
    if (!CreateReportFiles(m_reportPath, m_sourceLetter, m_progressReport, m_summaryReport)) {
      LogLine(*this, u"Create file error!");
      return kImgIdsCannotCreateFile;
    }
    FILETIME now = platform::Now();
    CString date, time;
    FormatDateText(date, now);
    FormatTimeText(time, now);
    for (platform::FileHandle* file : {&m_progressReport, &m_summaryReport}) {
      WriteReportHeader(file, jobName, date, time, m_compression, m_passwordPresent, CString(), 0);
    }
    CVolumeAccess volume(m_sourceDrive);
    volume.Initial(65536);
    const DWORD code = volume.m_valid ? volume.m_fileSystem : 0;
    if (code == 1 || code == 3) {
      m_targetFileSystem = code;
    } else if (code == 0 || code == 2) {
      m_targetFileSystem = 2;
    }
    m_restoredBytes = 0;
    m_opticalSource = false;
    m_offsets32 = 0;
    return 0;
  } catch (const std::exception&) {
    return kImgIdsMemoryFailed;
  }
}

int CFerrow32Doc::RunVolumeRestore(const CString& jobName, DWORD jobId) {
  (void)jobId;
  const int setup = InitVolumeRestore(jobName);
  if (setup != 0) {
    LogLine(*this, u"Initalize job failed!");
    return setup;
  }
  int result = kImgIdsCannotReadFile;
  try {
    result = RunRestoreRunner(*this);
  } catch (...) {
    LogLine(*this, u"Read file error!");
    result = kImgIdsCannotReadFile;
  }
  m_restoreTarget.reset();
  // The closing total is what this restore wrote onto the target.
  m_imageJob.writtenBytes = m_restoredBytes;
  CloseReport(result, FALSE);
  return result;
}

int CFerrow32Doc::PrepareRestoreTarget(DWORD drive, const CString& imagePath, int checkFirst) {
  m_restoreTarget.reset();
  CString path = imagePath;
  if (path.IsEmpty()) return kImgIdsWrongImageFile;
  // The image may not lie on the volume it is restored onto.
  if (DriveLetterOfPath(path) == DriveLetterOf(drive)) {
    ReportRestoreLine(*this, kImageOnTarget);
    return kImgIdsWrongImageFile;
  }
  // The rebuild finds the segments of a file-based image by their tails
  // itself (a whole-disk set lists whole paths, which the set search refuses).
  if (checkFirst && !FileBasedImage(path) && FindFirstSegment(path, 0) == 0) return kImgIdsWrongImageFile;
  platform::FileHandle file = OpenSetFileForReading(imagePath);
  if (!file.IsValid()) {
    const DWORD error = platform::GetLastError();
    // The set and the system's reason, for the closing line too.
    m_failureText = imagePath + u": " + CString(platform::LastErrorReason());
    JobLog().WriteLine(u"Open file error! " + m_failureText + u" ", error);
    return kImgIdsCannotOpenFile;
  }
  SegmentTail tail;
  // Only the records are taken here; the set itself is read strictly later.
  const DWORD read = ReadRebuildTail(file, tail);
  // A FAT image's boot sector tells whether its table is FAT12 or FAT16.
  std::vector<BYTE> imageBoot;
  if (read == 0 && tail.info.bootSectorBytes >= kSector && !tail.diskRecord.empty() &&
      tail.tailDataStart >= tail.info.bootSectorBytes &&
      ReadTableOf(file, tail.tailDataStart - tail.info.bootSectorBytes, kSector, imageBoot) != 0)
    imageBoot.clear();
  file.Close();
  if (read == 1132) LogLine(*this, u"Read file error!");
  if (read != 0) return kImgIdsCannotReadFile;
  const DWORD imageCode = tail.info.fileSystem == 4 ? 3 : tail.info.fileSystem;
  const DWORD imageCluster = tail.ClusterSize();
  ImageFat imageFat;
  const DWORD imageBits = ImageFatOf(tail, imageBoot, imageFat) ? imageFat.bits : 0;
  // What is rebuilt file by file needs room for its used bytes only.
  const bool rebuilt = (tail.header.backupType == 0 && tail.info.hasBlockTable != 1) ||
                       (imageCode == 3 && tail.trailer.chainPosition == 1);

  // Locked first: a volume another job or program holds is never formatted.
  auto volume = std::make_shared<CVolumeAccess>(drive);
  if (!volume->m_valid && !RawVolumePath(static_cast<int>(drive))) return kImgIdsCannotLockVolume;
  if (!volume->LockNTVolume()) return kImgIdsCannotLockVolume;
  if (tail.info.usedBytes >= volume->m_sizeLimit || (!rebuilt && tail.info.totalBytes > VolumeBytes(*volume))) {
    ReportRestoreLine(*this, kImgIdsNotEnoughSpace);
    return kImgIdsNotEnoughSpace;
  }
  BYTE boot[kSector] = {};
  DWORD done = 0;
  volume->m_cacheValid = 0;
  const bool readable = volume->Seek(0, 0) && volume->ReadRaw(boot, kSector, &done) == 0 && done == kSector;
  DWORD code = readable ? FileSystemCodeOfBootSector(boot) : 0;
  if (code == 4) code = 3;
  const DWORD cluster = readable ? boot[13] * kSector : 0;
  if (code != imageCode || cluster != imageCluster) {
    ReportRestoreLine(*this, kFormatMismatchLine);
    struct stat st{};
    // The formatter opens a whole block device exclusively itself: let go
    // of it just for the format. A partition of a disk is formatted through
    // a scratch file and stays locked.
    const bool device = volume->Window().disk < 0 && ::stat(volume->Window().path.c_str(), &st) == 0 &&
                        S_ISBLK(st.st_mode);
    // The image's own FAT count when its boot sector tells it (else the
    // formatter's two) and its own root directory, so that a target of its
    // size gets its cluster count. Two FATs take room of the data area: an
    // image of a volume with one may need that room for its used clusters
    // or its larger FAT, so then the target gets one FAT as well.
    const DWORD imageFats =
        imageBoot.size() >= kSector && (imageBoot[16] == 1 || imageBoot[16] == 2) ? imageBoot[16] : 0;
    const DWORD rootEntries = imageCode == kFileSystemFat16 ? tail.info.rootDirectoryBytes / 32u : 0;
    for (const DWORD fats : {imageFats, 1u}) {
      if (fats == 1 && (imageCode == 3 || imageFats == 1 || TargetHoldsImage(boot, tail))) break;
      if (device) volume->UnlockNTVolume();
      VolumeFormatRecord record;
      record.driveNumber = static_cast<int>(drive);
      // The image's own table width first; a FAT12 image's target too large
      // for twelve bits (or a FAT16 one too small for sixteen) gets the
      // other, and the restore converts the table's entries.
      int formatted = FormatVolume(record, imageCode, imageCluster, fats, imageBits, rootEntries);
      if (formatted != 1 && imageCode == kFileSystemFat16 && imageBits != 0)
        formatted = FormatVolume(record, imageCode, imageCluster, fats, imageBits == 12 ? 16 : 12, rootEntries);
      if (formatted != 1) {
        const std::string missing = MissingFormatterLine(imageCode);
        if (!missing.empty()) {
          const CString text(platform::FromUtf8(missing).c_str());
          for (platform::FileHandle* f : {&m_progressReport, &m_summaryReport})
            if (f->IsValid()) SendStatusLine(f, text);
        }
      }
      // Opened anew, so that its size and file system are the new format's.
      if (formatted == 1 && volume->Open(drive) != 1) return kIncompatible;
      if ((device || formatted == 1) && !volume->LockNTVolume()) return kImgIdsCannotLockVolume;
      volume->m_cacheValid = 0;
      done = 0;
      if (formatted != 1 || !volume->Seek(0, 0) || volume->ReadRaw(boot, kSector, &done) != 0 || done != kSector)
        return kIncompatible;
      code = FileSystemCodeOfBootSector(boot);
      if (code == 4) code = 3;
      if (code != imageCode || boot[13] * kSector != imageCluster) return kIncompatible;
      m_targetFileSystem = code;
    }
  }
  // Partitions that can never take the image.
  const bool bootImage = tail.info.bootIndicator == 0x80;
  if ((imageCode == 1 && code == 2 && bootImage) || (imageCode == 2 && code == 1) ||
      ((imageCode == 1 || imageCode == 2) && code == 3))
    return kIncompatible;
  m_restoreTarget = std::move(volume);
  return 0;
}

int CFerrow32Doc::VerifyRestoreTarget(DWORD drive, const CString& imagePath) {
  CString path = imagePath;
  if (path.IsEmpty()) return 0;
  if (DriveLetterOfPath(path) == DriveLetterOf(drive)) return 0;
  platform::FileHandle file = OpenSetFileForReading(imagePath);
  if (!file.IsValid()) return 0;
  SegmentTail tail;
  if (ReadSegmentTail(file, tail, TailDepth::Full) != 0) return 0;
  file.Close();
  CVolumeAccess volume(drive);
  if (!volume.m_valid) return 0;
  const DWORD imageCode = tail.info.fileSystem == 4 ? 3 : tail.info.fileSystem;
  // The same answer as the restore's own check: what is rebuilt file by
  // file needs room for its used bytes only, the rest the image's size.
  const bool rebuilt = (tail.header.backupType == 0 && tail.info.hasBlockTable != 1) ||
                       (imageCode == 3 && tail.trailer.chainPosition == 1);
  if (tail.info.usedBytes >= volume.m_sizeLimit || (!rebuilt && tail.info.totalBytes > VolumeBytes(volume))) return 0;
  BYTE boot[kSector] = {};
  DWORD done = 0;
  volume.m_cacheValid = 0;
  const bool readable = volume.Seek(0, 0) && volume.ReadRaw(boot, kSector, &done) == 0 && done == kSector;
  const DWORD code = readable ? (FileSystemCodeOfBootSector(boot) == 4 ? 3 : FileSystemCodeOfBootSector(boot)) : 0;
  // A target of another file system or cluster size (a blank one too) is
  // formatted by the restore with the image's.
  if (code != imageCode || boot[13] * kSector != tail.ClusterSize()) return 1;
  // A FAT target kept as it is must have a place for every used cluster of
  // the image, its root directory and its table width.
  if (!rebuilt && (imageCode == kFileSystemFat16 || imageCode == kFileSystemFat32)) {
    TargetLayout t;
    if (!LayoutOfBootSector(boot, t)) return 0;
    if (tail.info.hasBlockTable == 1 && tail.info.highestCluster >= t.clusterCount) return 0;
    ImageFat f;
    if (ImageFatOf(tail, {}, f) && (f.rootBytes > t.rootBytes || (f.bits == 32) != (FatBitsOf(t) == 32))) return 0;
  }
  return 1;
}
