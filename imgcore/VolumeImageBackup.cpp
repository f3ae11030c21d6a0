// The volume image backup of one volume into segment files in a folder: the
// runner, the producer thread with its two block passes (every used cluster,
// or only the clusters that changed since the previous image of a chain),
// the segment writer thread, the read-back check of the written set, and the
// chain lookup of the job set-up. The container layout is told at the tail
// writer (container/SegmentTail.cpp).
//
// The producer and the writer meet over the page ring's three flags. At a
// cut the producer clears the roll-over flag and queues the segment's tail
// (which clears the more-data flag); the writer drains the segment, closes
// it under its numbered name, opens the next and sets more-data and
// roll-over again. Before the last tail the producer sets roll-over itself,
// so the writer ends instead. A writer that fails clears its alive flag; the
// producer then stops after its block and writes no tail.
#include "imgcore/VolumeImageBackup.h"

#include "common/LzCodec.h"
#include "imgcore/BlockPool.h"
#include "imgcore/ClusterScanners.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/FlushBehind.h"
#include "imgcore/ImageReport.h"
#include "imgcore/Md5.h"
#include "imgcore/VolumeAccess.h"
#include "imgcore/disk/DiskBootRecord.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/vssclient/VssClient.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <new>
#include <thread>

using imgcore::GetFreeSpaceForPath;
using imgcore::ImpersonateConsoleUser;
using imgcore::kOutputBufferBytes;
using imgcore::kRollOverFloorBytes;
using imgcore::kTailRecordBytes;
using imgcore::SeekFile64;
using imgcore::SendPercent;
using imgcore::VolumeImagePass;

namespace {

constexpr DWORD kChunkBytes = kImageBlockBytes;
constexpr DWORD kCodecWorkBytes = 32784;
constexpr ULONGLONG kMiB = 1048576;
constexpr ULONGLONG kDosTimeStep = 20000000;  // two seconds in FILETIME units

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The set's file names in the folder of the destination.
CString FolderOf(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  return slash >= 0 ? path.Left(slash + 1) : CString();
}

// The set is written with the job's user's rights and is that user's.
platform::FileHandle CreateSegment(const CString& path) {
  return imgcore::CreateSetFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL);
}

bool RenameSegment(const CString& from, const CString& to) {
  return imgcore::MoveSetFile(from, to, MOVEFILE_REPLACE_EXISTING);
}

bool CutFile(platform::FileHandle& file, ULONGLONG length) {
  return imgcore::SeekFile64(file, static_cast<LONGLONG>(length), FILE_BEGIN) >= 0 &&
         platform::SetEndOfFile(file) != 0;
}

// "<path>: <reason>" of the thread's last error, the system's own word.
CString FailureText(const CString& path) { return path + u": " + CString(platform::LastErrorReason()); }

DWORD WriteErrorCode(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? 1101 : 1133;
}

// `count` bytes of the volume at `offset`: 0, or 1132 for a read that
// failed or came back short (the system's code goes to the caller's log).
DWORD ReadVolume(imgcore::CVolumeAccess* volume, ULONGLONG offset, BYTE* buffer, DWORD count, DWORD* system = nullptr) {
  if (!volume->Seek(static_cast<LONGLONG>(offset), FILE_BEGIN)) {
    if (system) *system = platform::GetLastError();
    return 1132;
  }
  DWORD done = 0;
  const DWORD error = volume->Read(buffer, count, &done);
  if (error == 0 && done == count) return 0;
  // The last cluster of an NTFS volume may reach past the file system's own
  // end (its last sector, the boot sector's copy, is not the volume's):
  // those bytes are none of the volume's and read as zeros.
  if ((error == 0 || error == ERROR_HANDLE_EOF) && done < count &&
      offset + done >= volume->m_totalSectors * 512) {
    std::memset(buffer + done, 0, count - done);
    return 0;
  }
  if (system) *system = error != 0 ? error : ERROR_HANDLE_EOF;
  return 1132;
}

BYTE ReadByteAt(CMappedFile& store, ULONGLONG offset) {
  BYTE value = 0;
  if (offset >= store.GetSize()) return 0;
  store.Seek(offset, 0);
  store.Read(&value, 1);
  return value;
}

DWORD ReadDwordAt(CMappedFile& store, ULONGLONG offset, bool& present) {
  DWORD value = 0;
  present = offset + 4 <= store.GetSize();
  if (!present) return 0;
  store.Seek(offset, 0);
  store.Read(&value, 4);
  return value;
}

struct Run {
  ULONGLONG first;
  ULONGLONG count;
};

// Copies `length` bytes from `offset` of an open file into a fresh store.
DWORD CopyIntoStore(platform::FileHandle& file, ULONGLONG offset, ULONGLONG length, CMappedFile& store,
                    std::vector<BYTE>& piece) {
  if (!store.CreateCommitted(std::max<ULONGLONG>(length, 1))) return 1102;
  store.SetSize(length);
  if (imgcore::SeekFile64(file, static_cast<LONGLONG>(offset), FILE_BEGIN) < 0) return 1132;
  for (ULONGLONG at = 0; at < length;) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(kTailPieceBytes, length - at));
    DWORD got = 0;
    if (!platform::ReadFile(file, piece.data(), n, &got) || got != n) return 1132;
    store.Write(piece.data(), n);
    at += n;
  }
  return store.Failed() ? 1102 : 0;
}

// A cluster of a chained image's block: its place, whether it is read and
// the digest the previous image gives it (zeros for none).
struct Candidate {
  ULONGLONG index;
  bool read;
  BYTE previous[16];
};

// The rank entries a block's walk made, kept until the block is stored: the
// tail of a segment cut at that block holds the index as it stood once the
// block was walked, whatever the walk ahead has met since. Entries of equal
// value in a row (a stretch of free clusters) take one run.
class RankEntries {
 public:
  void Clear() { m_runs.clear(); }
  void Add(ULONGLONG entry, DWORD value) {
    if (!m_runs.empty() && m_runs.back().entry + m_runs.back().count == entry && m_runs.back().value == value) {
      ++m_runs.back().count;
    } else {
      m_runs.push_back({entry, 1, value});
    }
  }
  void WriteInto(CMappedFile& index) const {
    for (const Run& run : m_runs) {
      for (ULONGLONG k = 0; k < run.count; ++k) {
        index.Seek((run.entry + k) * 4, 0);
        index.Write(&run.value, 4);
      }
    }
  }

 private:
  struct Run {
    ULONGLONG entry, count;
    DWORD value;
  };
  std::vector<Run> m_runs;
};

// One block on its way: walked and read by the producer, digested and
// packed by a worker of the pool, stored by the producer in block order.
struct BlockSlot {
  imgcore::AlignedBuffer area;
  BYTE* raw = nullptr;         // the clusters read, in `area`
  std::vector<BYTE> kept;      // a chained image: the changed ones among them
  std::vector<BYTE> packed, codecWork, digests, md5Out;
  std::vector<Candidate> candidates;
  std::vector<std::pair<ULONGLONG, bool>> changeBits;  // a chained image's verdicts, in cluster order
  RankEntries ranks;
  ULONGLONG firstOrdinal = 0;  // of the block's first cluster among the used ones
  ULONGLONG usedAfter = 0;     // used clusters walked up to the block's end
  ULONGLONG highest = 0;       // the last used cluster walked
  DWORD clusters = 0;          // clusters read
  DWORD rawLength = 0;         // bytes to store before packing
  DWORD storedClusters = 0;
  DWORD packedLength = 0;

  // The bytes to store: LZ of `from`, or `from` itself for a stored set.
  void Pack(const BYTE* from, bool compress) {
    if (!compress) {
      packedLength = rawLength;
      return;
    }
    std::memset(codecWork.data(), 0, codecWork.size());
    packedLength = static_cast<DWORD>(LzCompressBlock(from, packed.data(), rawLength, codecWork.data()));
  }
};

// The slots of the blocks in flight and the pool that packs them. The
// producer takes the next free slot (storing the oldest block first when
// every slot is in use), fills it and hands it to a worker.
class BlockLine {
 public:
  BlockLine(bool compress, bool chained, DWORD perBlock, bool device)
      : m_pool(imgcore::CBlockPool::WorkersForCores()) {
    // Two blocks a worker: one packed while the next waits read.
    const std::size_t window = 2 * std::max<std::size_t>(m_pool.Workers(), 1) + 2;
    try {
      for (std::size_t i = 0; i < window; ++i) {
        auto slot = std::make_unique<BlockSlot>();
        // A device is read straight into aligned memory, past the page
        // cache. An image file standing for a volume is read through the
        // cache, where it is likely to be and where a direct read would go
        // past it to the disk below: memory off the sector takes that way.
        if (!slot->area.Allocate(kImageBlockBytes + imgcore::kSectorBytes)) throw std::bad_alloc();
        slot->raw = slot->area.data() + (device ? 0 : 64);
        slot->digests.assign(static_cast<std::size_t>(perBlock) * 16, 0);
        if (compress) {
          slot->packed.assign(kOutputBufferBytes, 0);
          slot->codecWork.assign(kCodecWorkBytes, 0);
        }
        if (chained) {
          slot->kept.assign(kImageBlockBytes, 0);
          slot->md5Out.assign(static_cast<std::size_t>(perBlock) * 16, 0);
          slot->candidates.reserve(perBlock);
          slot->changeBits.reserve(perBlock);
        }
        m_slots.push_back(std::move(slot));
      }
    } catch (const std::bad_alloc&) {
      m_slots.clear();
    }
  }
  // The pool's workers end before the slots they work on go.
  ~BlockLine() { m_pool.Stop(); }
  BlockLine(const BlockLine&) = delete;
  BlockLine& operator=(const BlockLine&) = delete;

  bool Ready() const { return !m_slots.empty(); }

  // The slot of the next block into `slot`: 0, or what storing the oldest
  // block answered.
  template <typename Store>
  DWORD Next(const Store& store, BlockSlot*& slot) {
    if (m_submitted - m_finished == m_slots.size()) {
      if (const DWORD r = Finish(store, true)) return r;
    }
    slot = m_slots[m_submitted % m_slots.size()].get();
    return 0;
  }
  void Submit(imgcore::CBlockPool::Task task) {
    m_pool.Submit(std::move(task));
    ++m_submitted;
  }
  // Every block still in flight: stored in order while `storing` (the
  // first failure ends the storing), else only taken back.
  template <typename Store>
  DWORD Drain(const Store& store, bool storing) {
    DWORD result = 0;
    while (m_finished < m_submitted) {
      const DWORD r = Finish(store, storing && result == 0);
      if (result == 0) result = r;
    }
    return result;
  }

 private:
  template <typename Store>
  DWORD Finish(const Store& store, bool storing) {
    BlockSlot& slot = *m_slots[m_finished % m_slots.size()];
    const bool ran = m_pool.Wait(m_finished);
    ++m_finished;
    // A worker that failed (no memory for its work) ends the pass.
    if (!ran) return 1102;
    return storing ? store(slot) : 0;
  }

  std::vector<std::unique_ptr<BlockSlot>> m_slots;
  imgcore::CBlockPool m_pool;  // after the slots: it stops first
  std::size_t m_submitted = 0, m_finished = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// The block passes.

DWORD CFerrow32Doc::CutSegment(VolumeImagePass& pass, bool pendingCompressed) {
  // A set whose names, lengths or segment numbers would no longer fit its
  // tail is ended here rather than written unreadable.
  if (!CanCutSegment()) return 1101;
  m_segmentList = 1;
  m_ring.m_rollOver.store(0);
  BYTE* scratch = pendingCompressed ? pass.readBuffer.data() : pass.outputBuffer.data();
  const DWORD result = WriteSegmentTail(pass.facts, pass.bitmap, pass.rankIndex, pass.blockTable, pass.md5Table,
                                        m_backupType == 3 ? &pass.change : nullptr, scratch, pass.bootData, 0);
  if (result != 0) return result;
  while (m_ring.m_rollOver.load() != 1) {
    if (m_ring.m_writerAlive.load() != 1) return 0;
    Pause(5);
  }
  m_ring.ResetStaging();
  return 0;
}

ULONGLONG CFerrow32Doc::TailReserve(const VolumeImagePass& pass) const {
  // The names the list will hold once this segment is cut: every name so
  // far, this one's and the next one's.
  ULONGLONG list = 0;
  if (m_segmentNumber + 1 <= kMaxSegments) {
    std::vector<CString> names = m_segmentNames;
    names.push_back(SegmentFileName(m_imagePath, m_segmentNumber, false, false));
    names.push_back(SegmentFileName(m_imagePath, m_segmentNumber + 1, true, false));
    list = SegmentListBytes(names).size();
  }
  return m_fixedTailReserve + list + pass.rankLength + pass.bitmapLength + pass.changeLength + kTailRecordBytes;
}

DWORD CFerrow32Doc::StoreBlock(VolumeImagePass& pass, const BYTE* stored, DWORD rawLength, DWORD storedLength,
                               ULONGLONG firstOrdinal, DWORD clusters) {
  BYTE flags = 0;
  if (m_compression != 1) {
    if (storedLength == 0) return 1103;
    flags = 1;
  }
  const LONGLONG remaining = static_cast<LONGLONG>(m_segmentBudget) -
                             static_cast<LONGLONG>(60 * pass.blocks + 16 * pass.usedSoFar + m_streamLength) -
                             static_cast<LONGLONG>(TailReserve(pass));
  // A segment holds at least one block, so a budget smaller than one block
  // and the tables never cuts without end.
  if ((remaining < 0 || remaining < static_cast<LONGLONG>(storedLength)) && m_streamLength > 0) {
    const DWORD cut = CutSegment(pass, flags != 0);
    if (cut != 0) return cut;
    if (m_ring.m_writerAlive.load() != 1) return 0;
  }
  ImageBlockRecord record{};
  record.number = static_cast<DWORD>(++pass.blocks);
  record.firstOrdinal = firstOrdinal;
  record.segment = static_cast<BYTE>(m_segmentNumber);
  record.flags = flags;
  record.rawLength = rawLength;
  record.storedLength = storedLength;
  record.offset = m_streamLength;
  QueueBytes(stored, storedLength);
  pass.blockTable.Write(&record, sizeof record);
  pass.storedClusters += clusters;
  m_imageBytes += rawLength;
  return 0;
}

// Both passes walk the bitmap and read ahead of the pool: a block's clusters
// are read while the blocks before it are digested and packed on the other
// cores. What the stream and the tables hold of a block (its rank entries,
// digests, change bits, record and bytes) is written when the block is
// stored, in block order, just as if each block had been made alone.
DWORD CFerrow32Doc::ProduceFullImage(VolumeImagePass& pass) {
  const ULONGLONG clusterSize = m_geometry.clusterBytes;
  const ULONGLONG count = m_geometry.clusterCount;
  const DWORD perBlock = kImageBlockBytes / static_cast<DWORD>(clusterSize);
  const ULONGLONG progressEnd = std::max<ULONGLONG>(m_geometry.usedClusters, 1) * clusterSize;
  const bool compress = m_compression != 1;
  pass.bitmap.SeekToBegin();
  pass.md5Table.SeekToBegin();
  pass.blockTable.SeekToBegin();
  pass.rankIndex.SeekToBegin();
  BlockLine line(compress, false, perBlock, pass.volume->IsBlockDevice());
  if (!line.Ready()) return 1102;
  std::vector<Run> runs;
  runs.reserve(perBlock);
  const DWORD zero = 0;
  pass.rankIndex.Write(&zero, 4);
  // A block of a writer that has gone is not stored: the pass ends.
  const auto store = [&](BlockSlot& s) -> DWORD {
    if (m_ring.m_writerAlive.load() != 1) return 0;
    s.ranks.WriteInto(pass.rankIndex);
    pass.usedSoFar = s.usedAfter;
    m_highestCluster = s.highest;
    pass.md5Table.Write(s.digests.data(), s.clusters * 16);
    return StoreBlock(pass, compress ? s.packed.data() : s.raw, s.rawLength, s.packedLength, s.firstOrdinal,
                      s.clusters);
  };
  ULONGLONG index = 0, walked = 0, highest = 0;
  RankEntries trailing;
  DWORD result = 0;
  BYTE byte = 0;
  ULONGLONG byteAt = ~0ull;
  // Every cluster up to the last one is looked at.
  while (m_ring.m_writerAlive.load() == 1 && index < count) {
    if (IsCancelled()) {
      result = 1121;
      break;
    }
    BlockSlot* slot = nullptr;
    if ((result = line.Next(store, slot)) != 0) break;
    BlockSlot& s = *slot;
    s.ranks.Clear();
    runs.clear();
    DWORD gathered = 0;
    while (gathered < perBlock && index < count) {
      if (index % 8 == 0 && index != 0) s.ranks.Add(index / 8, static_cast<DWORD>(walked));
      if (index / 8 != byteAt) {
        byteAt = index / 8;
        byte = ReadByteAt(pass.bitmap, byteAt);
      }
      if (byte == 0 && index % 8 == 0) {
        index += 8;
        continue;
      }
      if ((byte >> (index % 8)) & 1) {
        if (!runs.empty() && runs.back().first + runs.back().count == index) ++runs.back().count;
        else runs.push_back({index, 1});
        ++gathered;
        ++walked;
        highest = index;
      }
      ++index;
    }
    if (gathered == 0) {
      // The walk's last entries go into the index after the blocks before
      // them, as a walk behind them would have written them.
      std::swap(trailing, s.ranks);
      break;
    }
    SendPercent(&m_progressReport, 0, walked * clusterSize, progressEnd);
    DWORD raw = 0;
    for (const Run& run : runs) {
      const DWORD bytes = static_cast<DWORD>(run.count * clusterSize);
      DWORD system = 0;
      result = ReadVolume(pass.volume, m_geometry.dataStart + run.first * clusterSize, s.raw + raw, bytes,
                          &system);
      if (result != 0) {
        JobLog().WriteLine(u"Read volume error!", system);
        break;
      }
      raw += bytes;
    }
    // The first failed read ends the pass: an image with a hole is no image.
    if (result != 0) break;
    s.clusters = gathered;
    s.rawLength = raw;
    s.firstOrdinal = walked - gathered;
    s.usedAfter = walked;
    s.highest = highest;
    line.Submit([&s, clusterSize, compress] {
      MD5DigestPieces(s.raw, clusterSize, s.clusters, s.digests.data());
      s.Pack(s.raw, compress);
    });
  }
  const DWORD drained = line.Drain(store, result == 0);
  if (result == 0) result = drained;
  trailing.WriteInto(pass.rankIndex);
  m_imageClusters = static_cast<DWORD>(pass.storedClusters);
  return result;
}

DWORD CFerrow32Doc::ProduceChangedImage(VolumeImagePass& pass) {
  const ULONGLONG clusterSize = m_geometry.clusterBytes;
  const ULONGLONG count = m_geometry.clusterCount;
  const DWORD perBlock = kImageBlockBytes / static_cast<DWORD>(clusterSize);
  const ULONGLONG progressEnd = std::max<ULONGLONG>(m_geometry.usedClusters, 1) * clusterSize;
  const bool compress = m_compression != 1;
  pass.bitmap.SeekToBegin();
  pass.md5Table.SeekToBegin();
  pass.blockTable.SeekToBegin();
  pass.rankIndex.SeekToBegin();
  BlockLine line(compress, true, perBlock, pass.volume->IsBlockDevice());
  if (!line.Ready()) return 1;
  const DWORD zero = 0;
  pass.rankIndex.Write(&zero, 4);
  const auto store = [&](BlockSlot& s) -> DWORD {
    if (m_ring.m_writerAlive.load() != 1) return 0;
    s.ranks.WriteInto(pass.rankIndex);
    pass.usedSoFar = s.usedAfter;
    m_highestCluster = s.highest;
    pass.md5Table.Write(s.md5Out.data(), static_cast<DWORD>(s.candidates.size() * 16));
    for (const auto& [cluster, changed] : s.changeBits) {
      if (changed) imgcore::SetBitRange(&pass.change, cluster, 1);
      else imgcore::ClearBitRange(&pass.change, cluster, 1);
    }
    if (s.storedClusters == 0) return 0;
    return StoreBlock(pass, compress ? s.packed.data() : s.kept.data(), s.rawLength, s.packedLength,
                      s.usedAfter - s.candidates.size(), s.storedClusters);
  };
  ULONGLONG index = 0, walked = 0, highest = 0;
  RankEntries trailing;
  DWORD result = 0;
  BYTE byte = 0, previousByte = 0, changeByte = 0;
  ULONGLONG byteAt = ~0ull;
  ULONGLONG previousRankBase = 0;
  bool previousRanked = false;
  std::vector<Run> runs;
  while (m_ring.m_writerAlive.load() == 1 && index < count) {
    if (IsCancelled()) {
      result = 1121;
      break;
    }
    BlockSlot* slot = nullptr;
    if ((result = line.Next(store, slot)) != 0) break;
    BlockSlot& s = *slot;
    s.ranks.Clear();
    s.candidates.clear();
    runs.clear();
    while (s.candidates.size() < perBlock && index < count) {
      if (index % 8 == 0 && index != 0) s.ranks.Add(index / 8, static_cast<DWORD>(walked));
      if (index / 8 != byteAt) {
        byteAt = index / 8;
        byte = ReadByteAt(pass.bitmap, byteAt);
        previousByte = ReadByteAt(pass.previousBitmap, byteAt);
        // The walk meets a byte before any block of its clusters is
        // stored, so these are the scan's own bits.
        changeByte = ReadByteAt(pass.change, byteAt);
        // The last partial byte of the bitmap has no rank entry: its
        // clusters count as changed.
        previousRankBase = ReadDwordAt(pass.previousRank, byteAt * 4, previousRanked);
      }
      if (byte == 0 && index % 8 == 0) {
        index += 8;
        continue;
      }
      const DWORD bit = static_cast<DWORD>(index % 8);
      if ((byte >> bit) & 1) {
        Candidate c{index, false, {}};
        const bool previouslyUsed = previousRanked && ((previousByte >> bit) & 1) != 0;
        bool known = false;
        if (previouslyUsed) {
          // The cluster's ordinal in the previous image's digest table.
          const ULONGLONG ordinal = imgcore::RankInByte(previousByte, bit, previousRankBase);
          if ((ordinal + 1) * 16 <= pass.previousMd5.GetSize()) {
            pass.previousMd5.Seek(ordinal * 16, 0);
            known = pass.previousMd5.Read(c.previous, 16) == 16;
          }
        }
        // A cluster the previous image did not hold is always read: a file
        // copied in with an old write time would otherwise be lost.
        c.read = ((changeByte >> bit) & 1) != 0 || !known;
        if (!known) std::memset(c.previous, 0, 16);
        if (c.read) {
          if (!runs.empty() && runs.back().first + runs.back().count == index) ++runs.back().count;
          else runs.push_back({index, 1});
        }
        s.candidates.push_back(c);
        ++walked;
        highest = index;
      }
      ++index;
    }
    if (s.candidates.empty()) {
      std::swap(trailing, s.ranks);
      break;
    }
    SendPercent(&m_progressReport, 0, walked * clusterSize, progressEnd);
    DWORD got = 0;
    for (const Run& run : runs) {
      const DWORD bytes = static_cast<DWORD>(run.count * clusterSize);
      DWORD system = 0;
      result = ReadVolume(pass.volume, m_geometry.dataStart + run.first * clusterSize, s.raw + got, bytes,
                          &system);
      if (result != 0) {
        JobLog().WriteLine(u"Read volume error!", system);
        break;
      }
      got += bytes;
    }
    if (result != 0) break;
    s.clusters = static_cast<DWORD>(got / clusterSize);
    s.usedAfter = walked;
    s.highest = highest;
    // The worker digests what was read, keeps the clusters whose digest
    // differs from the previous image's and packs them.
    line.Submit([&s, clusterSize, compress] {
      MD5DigestPieces(s.raw, clusterSize, s.clusters, s.digests.data());
      s.changeBits.clear();
      DWORD raw = 0, stored = 0, at = 0;
      const BYTE* digest = s.digests.data();
      BYTE* out = s.md5Out.data();
      for (const Candidate& c : s.candidates) {
        if (!c.read) {
          std::memcpy(out, c.previous, 16);
          out += 16;
          continue;
        }
        const BYTE* cluster = s.raw + at;
        at += static_cast<DWORD>(clusterSize);
        const BYTE* mine = digest;
        digest += 16;
        std::memcpy(out, mine, 16);
        out += 16;
        const bool changed = std::memcmp(mine, c.previous, 16) != 0;
        s.changeBits.emplace_back(c.index, changed);
        if (!changed) continue;
        std::memcpy(s.kept.data() + raw, cluster, clusterSize);
        raw += static_cast<DWORD>(clusterSize);
        ++stored;
      }
      s.rawLength = raw;
      s.storedClusters = stored;
      if (stored > 0) s.Pack(s.kept.data(), compress);
    });
  }
  const DWORD drained = line.Drain(store, result == 0);
  if (result == 0) result = drained;
  trailing.WriteInto(pass.rankIndex);
  // Clusters no longer used are not in this image either.
  for (ULONGLONG i = 0; i < count && result == 0; i += 8) {
    const BYTE used = ReadByteAt(pass.bitmap, i / 8);
    const BYTE changed = ReadByteAt(pass.change, i / 8);
    if ((changed & ~used) != 0) {
      const BYTE kept = changed & used;
      pass.change.Seek(i / 8, 0);
      pass.change.Write(&kept, 1);
    }
  }
  m_imageClusters = static_cast<DWORD>(pass.storedClusters);
  return result;
}

DWORD CFerrow32Doc::LoadPreviousImage(VolumeImagePass& pass) {
  // The previous image goes into a set the job's user owns, so it is read
  // with that user's rights; only an optical chain kept by the default map
  // file, in the service's own reports folder, is read as the service.
  const bool serviceOwn = !m_opticalMapNamed && !m_opticalMapFile.IsEmpty();
  platform::FileHandle file =
      serviceOwn ? platform::CreateFileW(m_previousImage, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL)
                 : imgcore::CreateSetFile(m_previousImage, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL);
  if (!file.IsValid()) return 1130;
  SegmentTail tail;
  const DWORD read = ReadSegmentTail(file, tail, TailDepth::Full);
  if (read != 0 || tail.offsets32 || tail.trailer.last != 1) {
    JobLog().WriteLine(u"Read file error!", platform::GetLastError());
    return read == 1132 ? 1132 : 1125;
  }
  // From here on the chain's stamp; until now it held the previous
  // image's creation time, the scan's reference time.
  m_chainStamp = tail.trailer.chainStamp;
  std::vector<BYTE> piece(kTailPieceBytes);
  DWORD r = CopyIntoStore(file, tail.bitmapOffset, tail.info.bitmapBytes, pass.previousBitmap, piece);
  if (r == 0) r = CopyIntoStore(file, tail.rankIndexOffset, tail.info.rankIndexBytes, pass.previousRank, piece);
  if (r == 0) r = CopyIntoStore(file, tail.md5Offset, tail.info.md5Bytes, pass.previousMd5, piece);
  if (r == 1132) JobLog().WriteLine(u"Read file error!", platform::GetLastError());
  return r;
}

DWORD CFerrow32Doc::ImageProducer(VolumeImagePass& pass) {
  m_ring.ResetStaging();
  m_streamLength = 0;
  const ULONGLONG count = m_geometry.clusterCount;
  const DWORD perBlock = kImageBlockBytes / m_geometry.clusterBytes;
  DWORD result = 0;
  if (m_backupType == 3) {
    result = LoadPreviousImage(pass);
    pass.changeLength = pass.change.GetSize();
  }
  if (result == 0) {
    pass.bitmapLength = pass.bitmap.GetSize();
    // An entry for every bitmap byte, the last partial one too: a reader
    // bounded by the length finds the place of the last clusters. (Older
    // images end one entry short; their readers make do without it.)
    pass.rankLength = std::max<ULONGLONG>((count + 7) / 8 * 4, 4);
    if (!pass.rankIndex.CreateCommitted(pass.rankLength) ||
        !pass.blockTable.CreateCommitted((count / perBlock + 1) * sizeof(ImageBlockRecord)) ||
        !pass.md5Table.CreateCommitted((m_geometry.usedClusters + 16) * 16))
      result = 1;
  }
  if (result == 0) result = m_backupType == 3 ? ProduceChangedImage(pass) : ProduceFullImage(pass);
  if (result == 0 && (pass.bitmap.Failed() || pass.rankIndex.Failed() || pass.blockTable.Failed() ||
                      pass.md5Table.Failed() || pass.change.Failed()))
    result = 1102;
  m_ring.m_rollOver.store(1);
  if (result == 0 && m_ring.m_writerAlive.load() == 1) {
    result = WriteSegmentTail(pass.facts, pass.bitmap, pass.rankIndex, pass.blockTable, pass.md5Table,
                              m_backupType == 3 ? &pass.change : nullptr, pass.readBuffer.data(), pass.bootData, 1);
  }
  // A pass that failed or was cancelled leaves its segment without a tail.
  if (result != 0 || m_ring.m_writerAlive.load() != 1) m_ring.m_moreData.store(0);
  return result;
}

// ---------------------------------------------------------------------------
// The segment writer.

DWORD CFerrow32Doc::SegmentWriterThread(platform::FileHandle* file, const CString& destination, BYTE* chunk) {
  VolumeImagePass& pass = *m_pass;
  DWORD error = 0;
  ULONGLONG unhinted = 0;
  // The first failed call on a segment is kept for the closing line.
  const auto failed = [this](const CString& path) {
    if (m_failureText.IsEmpty()) m_failureText = FailureText(path);
  };
  // Each segment is synced behind the writer as it grows, and at its close.
  imgcore::CFlushBehind behind;
  // The syncs behind the writer end before the segment is closed; a failed
  // one fails the segment as its closing sync would.
  const auto settle = [&]() -> bool {
    const int e = behind.Settle();
    if (e == 0) return true;
    platform::SetLastError(platform::Win32FromErrno(e));
    return false;
  };
  *file = CreateSegment(destination);
  pass.destinationCreated = file->IsValid();
  if (!file->IsValid()) {
    failed(destination);
    m_writeFailed = 1;
    error = 1131;
  } else {
    behind.Start(file->Fd());
  }
  while (error == 0) {
    if (!m_ring.RingGetBytes(chunk, kChunkBytes)) {
      JobLog().WriteLine(u"Buffer Empty Error.", ERROR_SUCCESS);
      error = 1133;
      break;
    }
    DWORD written = 0;
    if (!platform::WriteFile(*file, chunk, kChunkBytes, &written)) {
      const DWORD system = platform::GetLastError();
      failed(destination);
      JobLog().WriteLine(u"Write file error! " + FailureText(destination) + u" ", system);
      error = WriteErrorCode(system);
      if (error == 1101) m_writeFailed = 1;
      break;
    }
    m_writtenBytes += written;
    // The segment's data starts on its way to the disk as it is written,
    // so that the sync at its close waits for little.
    behind.Wrote(written);
    unhinted += written;
    if (unhinted >= imgcore::kWriteBehindBytes) {
      ::sync_file_range(file->Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
      unhinted = 0;
    }
    if (m_ring.m_moreData.load() != 0 || m_writtenBytes < m_streamLength) continue;
    if (m_ring.m_rollOver.load() == 1) break;
    // Roll over: the finished segment under its numbered name, on the
    // disk before the set goes on without it, then the next.
    if (!CutFile(*file, m_streamLength)) {
      failed(destination);
      error = WriteErrorCode(platform::GetLastError());
      break;
    }
    if (!settle() || !platform::FlushFileBuffers(*file)) {
      const DWORD system = platform::GetLastError();
      failed(destination);
      JobLog().WriteLine(u"Write file error! " + FailureText(destination) + u" ", system);
      error = WriteErrorCode(system);
      break;
    }
    file->Close();
    const CString closed = FolderOf(destination) + SegmentFileName(destination, m_segmentNumber, false, false);
    if (!RenameSegment(destination, closed)) {
      failed(destination);
      JobLog().WriteLine(u"Rename file error! " + FailureText(destination) + u" ", platform::GetLastError());
      error = 1133;
      break;
    }
    pass.closedSegments.push_back(closed);
    const ULONGLONG free = GetFreeSpaceForPath(destination);
    if (free < kRollOverFloorBytes) {
      m_writeFailed = 1;
      error = 1101;
      break;
    }
    m_segmentBudget = free;
    if (m_spanFlag != 0) m_segmentBudget = std::min(free, SpanBytes());
    ++m_segmentNumber;
    *file = CreateSegment(destination);
    pass.destinationCreated = file->IsValid();
    if (!file->IsValid()) {
      failed(destination);
      m_writeFailed = 1;
      error = 1131;
      break;
    }
    behind.Start(file->Fd());
    m_writtenBytes = 0;
    m_streamLength = 0;
    m_ring.ResetPointers();
    m_ring.m_moreData.store(1);
    m_ring.m_rollOver.store(1);
  }
  if (error != 0) {
    m_ring.m_writerAlive.store(0);
    m_ring.m_moreData.store(0);
    behind.Settle();
    file->Close();
    return error;
  }
  DWORD result = 0;
  if (!CutFile(*file, m_streamLength)) {
    failed(destination);
    result = WriteErrorCode(platform::GetLastError());
  }
  // The last segment, and the names of all, on the disk before the job
  // reports the set.
  if (result == 0) {
    const bool flushed = settle() && platform::FlushFileBuffers(*file) != 0;
    if (!flushed || !imgcore::SyncFolderOf(destination)) {
      const DWORD system = platform::GetLastError();
      const CString folder = FolderOf(destination);
      const CString path = flushed ? folder.Left(std::max(folder.GetLength() - 1, 0)) : destination;
      failed(path);
      JobLog().WriteLine(u"Write file error! " + FailureText(path) + u" ", system);
      result = WriteErrorCode(system);
    }
  }
  behind.Settle();
  file->Close();
  m_ring.m_writerAlive.store(0);
  while (m_ring.m_moreData.load() == 1) Pause(100);
  return result;
}

ULONGLONG CFerrow32Doc::SpanBytes() const {
  return m_spanSizeMiB > ~0ull / kMiB ? ~0ull : m_spanSizeMiB * kMiB;
}

void CFerrow32Doc::StartImageThreads() {
  VolumeImagePass& pass = *m_pass;
  m_ring.ResetPointers();
  m_ring.ResetStaging();
  m_ring.m_rollOver.store(0);
  m_ring.m_writerAlive.store(1);
  m_ring.m_moreData.store(1);
  std::thread producer([this, &pass] { pass.producerResult = ImageProducer(pass); });
  std::thread writer([this, &pass] {
    pass.writerResult = m_opticalDestination != 0
                            ? DiscWriterThread(m_disc, pass.destination, pass.chunkBuffer.data())
                            : SegmentWriterThread(&pass.segmentFile, pass.destination, pass.chunkBuffer.data());
  });
  producer.join();
  writer.join();
}

// ---------------------------------------------------------------------------
// The read-back check: every stored cluster of the set, decoded from its
// segment, has the digest the set's table gives it.

DWORD CFerrow32Doc::VerifyVolumeImage(VolumeImagePass& pass) {
  // The set lies where the job names it: read back as the job's user, as
  // it was written, never with the service's rights.
  platform::FileHandle last = imgcore::OpenSetFileForReading(pass.destination);
  if (!last.IsValid()) return 1130;
  SegmentTail tail;
  if (DWORD r = ReadSegmentTail(last, tail, TailDepth::Full)) return r;
  const DWORD clusterSize = tail.ClusterSize();
  if (clusterSize == 0 || kImageBlockBytes % clusterSize != 0) return 8106;
  std::vector<BYTE> piece(kTailPieceBytes);
  CMappedFile bitmap, md5, change, blocks;
  DWORD r = CopyIntoStore(last, tail.bitmapOffset, tail.info.bitmapBytes, bitmap, piece);
  if (r == 0) r = CopyIntoStore(last, tail.md5Offset, tail.info.md5Bytes, md5, piece);
  if (r == 0 && tail.info.changeBitmapBytes > 0)
    r = CopyIntoStore(last, tail.changeBitmapOffset, tail.info.changeBitmapBytes, change, piece);
  if (r == 0) r = CopyIntoStore(last, tail.blockTableOffset, tail.info.blockTableBytes, blocks, piece);
  if (r != 0) return r;
  const bool chained = tail.info.changeBitmapBytes > 0;
  const ULONGLONG count = m_geometry.clusterCount;
  ULONGLONG index = 0, ordinal = 0;
  // The next stored cluster's ordinal among the used ones.
  auto nextStored = [&](ULONGLONG& at) {
    for (; index < count; ++index) {
      const BYTE used = ReadByteAt(bitmap, index / 8);
      if (((used >> (index % 8)) & 1) == 0) continue;
      const ULONGLONG mine = ordinal++;
      if (chained && ((ReadByteAt(change, index / 8) >> (index % 8)) & 1) == 0) continue;
      at = mine;
      ++index;
      return true;
    }
    return false;
  };
  std::vector<BYTE> stored(kOutputBufferBytes), raw(kImageBlockBytes), work(kLzDecompressWorkSize);
  platform::FileHandle segment;
  DWORD open = 0;
  blocks.SeekToBegin();
  for (ULONGLONG b = 0; b < tail.BlockCount(); ++b) {
    if (IsCancelled()) return 1121;
    ImageBlockRecord record{};
    if (blocks.Read(&record, sizeof record) != sizeof record) return 8106;
    if (record.storedLength > stored.size() || record.rawLength > raw.size() || record.rawLength % clusterSize) return 8106;
    if (record.segment != open) {
      const bool isLast = record.segment == tail.trailer.segmentNumber;
      const CString path = isLast ? pass.destination
                                  : FolderOf(pass.destination) +
                                        SegmentFileName(pass.destination, record.segment, false, false);
      segment = imgcore::OpenSetFileForReading(path);
      if (!segment.IsValid()) return 1130;
      open = record.segment;
    }
    DWORD got = 0;
    if (SeekFile64(segment, static_cast<LONGLONG>(record.offset), FILE_BEGIN) < 0 ||
        !platform::ReadFile(segment, stored.data(), static_cast<DWORD>(record.storedLength), &got) ||
        got != record.storedLength)
      return 1132;
    const BYTE* data = stored.data();
    if (record.flags & 1) {
      if (LzDecompressBlock(stored.data(), got, raw.data(), raw.size(), work.data()) != record.rawLength) return 8106;
      data = raw.data();
    } else if (record.storedLength != record.rawLength) {
      return 8106;
    }
    for (ULONGLONG at = 0; at < record.rawLength; at += clusterSize) {
      ULONGLONG place = 0;
      if (!nextStored(place)) return 8106;
      BYTE digest[16], kept[16] = {};
      MD5Digest(data + at, clusterSize, digest);
      md5.Seek(place * 16, 0);
      if (md5.Read(kept, 16) != 16 || std::memcmp(digest, kept, 16) != 0) {
        // Where the damage lies: the segment file, the block, the cluster
        // in the volume's own numbering (FAT counts from 2).
        const bool isLast = record.segment == tail.trailer.segmentNumber;
        const CString path = isLast ? pass.destination
                                    : FolderOf(pass.destination) +
                                          SegmentFileName(pass.destination, record.segment, false, false);
        const ULONGLONG cluster = index - 1 + (m_geometry.fileSystemCode == 3 ? 0 : 2);
        const std::string where = " " + platform::ToUtf8(path.str()) + ": block " + std::to_string(record.number) +
                                  ", cluster " + std::to_string(cluster) +
                                  " (its bytes differ from the image's MD5 digest)";
        const CString text = LoadImgcoreString(8106) + CString(platform::FromUtf8(where).c_str());
        for (platform::FileHandle* report : {&m_progressReport, &m_summaryReport}) {
          if (report->IsValid()) imgcore::SendStatusLine(report, text);
        }
        return 8106;
      }
    }
  }
  ULONGLONG rest = 0;
  return nextStored(rest) ? 8106 : 0;
}

// ---------------------------------------------------------------------------
// The runner.

DWORD CFerrow32Doc::RunFolderPass(VolumeImagePass& pass, const CString& destination) {
  m_segmentBudget = GetFreeSpaceForPath(destination);
  if (m_segmentBudget == 0) {
    m_writeFailed = 1;
    return 1101;
  }
  m_spanFlag = m_spanSizeMiB != 0 ? 1 : 0;
  if (m_spanFlag != 0) m_segmentBudget = std::min(m_segmentBudget, SpanBytes());
  if (const DWORD prepared = PrepareImagePass(pass, destination)) return prepared;

  StartImageThreads();
  // The first failure tells what went wrong; a sum of two codes tells nothing.
  DWORD result = pass.producerResult != 0 ? pass.producerResult : pass.writerResult;
  m_imageJob.writtenBytes = m_streamBytes;
  if (result == 0 && m_verification != 0) {
    for (platform::FileHandle* report : {&m_progressReport, &m_summaryReport}) imgcore::SendStatusString(report, 1032);
    DWORD verify = VerifyVolumeImage(pass);
    if (verify == 201) verify = 0;
    for (platform::FileHandle* report : {&m_progressReport, &m_summaryReport})
      imgcore::SendStatusString(report, verify == 0 ? 1033 : 1034);
    result = verify;
  }
  return result;
}

DWORD CFerrow32Doc::PrepareImagePass(VolumeImagePass& pass, const CString& destination) {
  m_streamLength = m_writtenBytes = m_tailLength = m_streamBytes = 0;
  m_failureText.Empty();
  m_imageBytes = 0;
  m_imageClusters = 0;
  m_highestCluster = 0;
  m_segmentNumber = 1;
  try {
    pass.readBuffer.assign(kImageBlockBytes, 0);
    pass.chunkBuffer.assign(kChunkBytes, 0);
    pass.outputBuffer.assign(m_compression == 1 ? kImageBlockBytes : kOutputBufferBytes, 0);
    if (m_compression != 1) pass.codecWork.assign(kCodecWorkBytes, 0);
  } catch (const std::bad_alloc&) {
    return 1102;
  }
  ImageVolumeFacts& facts = pass.facts;
  facts.fileSystem = m_geometry.fileSystemCode;
  facts.drive = static_cast<BYTE>(m_sourceDrive);
  facts.clusterSize = m_geometry.clusterBytes;
  facts.rootDirectoryBytes = m_geometry.fileSystemCode == 1 ? m_geometry.rootBytes : 0;
  // The volume's clusters, as its used and free bytes count them.
  facts.totalBytes = m_geometry.usedBytes + m_geometry.freeBytes;
  facts.usedBytes = m_geometry.usedBytes;
  facts.freeBytes = m_geometry.freeBytes;
  facts.ntfsClustersPerRecord = m_geometry.clustersPerRecord;
  facts.ntfsClustersPerIndex = m_geometry.clustersPerIndex;
  imgcore::CVolumeAccess* volume = pass.volume;
  facts.readVolume = [volume](ULONGLONG offset, BYTE* buffer, DWORD count) {
    return ReadVolume(volume, offset, buffer, count) == 0;
  };
  BYTE* record = facts.diskRecord.data();
  std::vector<BYTE> pack(kImageBlockBytes + kLzWorstCaseOverhead), packWork(kCodecWorkBytes);
  facts.located = imgcore::LocateVolumeOnDisk(static_cast<int>(m_sourceDrive), &record, FALSE, &pass.bootData,
                                              pass.readBuffer.data(), pack.data(), packWork.data()) != -1;
  m_fixedTailReserve = static_cast<DWORD>((m_setName.GetLength() + 1) * 2);
  if (m_passwordPresent != 0 && !m_password.IsEmpty())
    m_fixedTailReserve += static_cast<DWORD>(ScrambledPasswordBytes(m_password).size());
  if (facts.located) {
    m_fixedTailReserve += static_cast<DWORD>(kDiskBootRecordBytes + facts.BootSectorBytes());
    if (facts.BootKind() == kBootKindHiddenPartition) m_fixedTailReserve += static_cast<DWORD>(pass.bootData.GetSize());
  }
  pass.destination = destination;

  DWORD scan = 0;
  const BYTE code = m_geometry.fileSystemCode;
  // The image keeps a FAT16 root folder's length in 16 bits: a longer one
  // cannot be imaged.
  if (code == imgcore::kFileSystemFat16) {
    const BYTE* entries = volume->BootField(17);
    if ((static_cast<DWORD>(entries[0] | (entries[1] << 8)) * 32 + 511) / 512 * 512 > 0xFFFF) {
      JobLog().WriteLine(u"Initailize job failed!", ERROR_NOT_SUPPORTED);
      return 1107;
    }
  }
  if (code == imgcore::kFileSystemFat16 || code == imgcore::kFileSystemFat32) {
    imgcore::ClusterScan cluster;
    cluster.cancelWord = m_commandWord;
    cluster.geometry = m_geometry;
    cluster.incremental = m_backupType == 3;
    // DOS times keep even seconds only: a file written within two seconds
    // after the previous image counts as changed (its digest decides).
    cluster.referenceTime = m_chainStamp > kDosTimeStep ? m_chainStamp - kDosTimeStep : 0;
    scan = imgcore::BuildFatBitmap(cluster, volume, &pass.bitmap, &pass.change);
    if (scan == 0) m_geometry = cluster.geometry;
  } else {
    scan = ScanNtfsForImage(pass);
  }
  // A bitmap the scan could not finish is never imaged.
  if (scan != 0) return scan;
  if (m_geometry.clusterBytes == 0 || kImageBlockBytes % m_geometry.clusterBytes != 0) return 29;
  if (m_backupType == 3 && !pass.change.IsOpen()) return 1102;
  return 0;
}

int CFerrow32Doc::RunVolumeImageToFolder(void* /*window*/, const CString& destination, DWORD /*jobId*/,
                                         imgcore::CVolumeAccess* volume, int /*option*/) {
  VolumeImagePass pass;
  pass.volume = volume;
  m_pass = &pass;
  m_writeFailed = 0;
  m_segmentList = 0;
  m_segmentNames.clear();
  imgcore::SetInProgressFlag(1);
  DWORD result = 0;
  try {
    result = RunFolderPass(pass, destination);
  } catch (const std::bad_alloc&) {
    result = 1102;
  }
  if (result != 0) {
    // A set that did not complete is no set: its segments go.
    pass.segmentFile.Close();
    if (pass.destinationCreated) platform::DeleteFileW(pass.destination);
    for (const CString& closed : pass.closedSegments) platform::DeleteFileW(closed);
    m_segmentList = 0;
    m_segmentNames.clear();
  }
  m_pass = nullptr;
  volume->Close();
  EndSnapshot();
  imgcore::SetInProgressFlag(0);
  return static_cast<int>(result);
}

void CFerrow32Doc::EndSnapshot() {
  std::lock_guard<std::mutex> lock(m_snapshotLock);
  if (!m_snapshot) return;
  try {
    m_snapshot->BackupComplete(true);
  } catch (...) {
  }
  m_snapshot.reset();
}

// ---------------------------------------------------------------------------
// The chain lookup.

namespace {

struct TrailerFacts {
  bool chained = false;    // "ESEP", the last segment
  BYTE drive = 0;
  ULONGLONG stamp = 0;
  DWORD position = 0;
  ULONGLONG headerOffset = 0;
};

TrailerFacts ReadTrailerFacts(const CString& path) {
  TrailerFacts facts;
  platform::FileHandle file = platform::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                    FILE_ATTRIBUTE_NORMAL);
  if (!file.IsValid()) return facts;
  SegmentTail tail;
  if (ReadSegmentTail(file, tail, TailDepth::Trailer) != 0) return facts;
  facts.chained = tail.trailer.last == 1;
  facts.drive = tail.trailer.drive;
  facts.stamp = tail.trailer.chainStamp;
  facts.position = tail.trailer.chainPosition;
  facts.headerOffset = tail.headerOffset;
  return facts;
}

// The creation time in the header of the image at `path`; false without
// an "SSEP" header.
bool ReadHeaderTime(const CString& path, ULONGLONG headerOffset, ULONGLONG& time) {
  platform::FileHandle file = platform::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                    FILE_ATTRIBUTE_NORMAL);
  ImageSegmentHeader header{};
  DWORD got = 0;
  if (!file.IsValid() || imgcore::SeekFile64(file, static_cast<LONGLONG>(headerOffset), FILE_BEGIN) < 0 ||
      !platform::ReadFile(file, &header, sizeof header, &got) || got != sizeof header ||
      std::memcmp(header.tag, "SSEP", 4) != 0)
    return false;
  time = header.creationTime;
  return true;
}

template <typename Visit>
void ForEachImageFile(const CString& folder, Visit visit) {
  WIN32_FIND_DATAW data{};
  platform::FindHandle find = platform::FindFirstFileW(folder + u"*.QPF", &data);
  if (!find.IsValid()) return;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    visit(folder + CString(data.cFileName));
  } while (platform::FindNextFileW(find, &data));
}

}  // namespace

namespace imgcore {

int FindImageChain(CString& imageName, DWORD drive, DWORD& backupType, DWORD& chainPosition, CString& previousImage,
                   ULONGLONG& chainStamp, bool fullImageElsewhere, bool asService) {
  const bool impersonated = !asService && ImpersonateConsoleUser() == 0;
  struct Revert {
    bool on;
    ~Revert() {
      if (on) platform::RevertToSelf();
    }
  } revert{impersonated};

  // Nothing a job names is read with the service's rights.
  const TrailerFacts named = asService || impersonated ? ReadTrailerFacts(imageName) : TrailerFacts();
  const bool found = named.chained && named.drive == drive && named.position != 0;
  if (!found) {
    backupType = 1;
    previousImage.Empty();
    chainPosition = 1;
    chainStamp = 0;
    return 0;
  }
  const ULONGLONG stamp = named.stamp;
  const CString folder = FolderOf(imageName);
  DWORD largest = 0;
  CString base;
  ForEachImageFile(folder, [&](const CString& path) {
    const TrailerFacts t = ReadTrailerFacts(path);
    if (!t.chained || t.stamp != stamp || t.drive != drive) return;
    largest = std::max(largest, t.position);
    if (t.position == 1) base = path;
  });
  if (backupType == 1) backupType = 3;
  CString previous;
  TrailerFacts previousFacts;
  ForEachImageFile(folder, [&](const CString& path) {
    const TrailerFacts t = ReadTrailerFacts(path);
    if (previous.IsEmpty() && t.chained && t.stamp == stamp && t.drive == drive && t.position == largest) {
      previous = path;
      previousFacts = t;
    }
  });
  // A chain whose full image is gone cannot be continued.
  if (previous.IsEmpty() || (base.IsEmpty() && !fullImageElsewhere) || largest + 1 > 0xFFFF) {
    backupType = 1;
    return 0;
  }
  previousImage = previous;
  chainPosition = largest + 1;
  if (base.IsEmpty()) base = previous;
  const int dot = base.ReverseFind(u'.');
  imageName.Format(u"%s_%d.QPF", (dot >= 0 ? base.Left(dot) : base).GetString(), static_cast<int>(chainPosition));
  ULONGLONG created = 0;
  if (ReadHeaderTime(previous, previousFacts.headerOffset, created)) {
    chainStamp = created;
  } else {
    FILETIME now = platform::Now();
    chainStamp = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  }
  return 1;
}

}  // namespace imgcore

DWORD CFerrow32Doc::ScanNtfsForImage(imgcore::VolumeImagePass& pass) {
  imgcore::ClusterScan scan;
  scan.cancelWord = m_commandWord;
  scan.geometry = m_geometry;
  scan.incremental = m_backupType == 3;
  scan.referenceTime = m_chainStamp;
  scan.jobLog = &JobLog();
  const DWORD result = imgcore::ScanNtfsVolume(scan, pass.volume, &pass.bitmap, &pass.change);
  if (result == 0) m_geometry = scan.geometry;
  return result;
}
