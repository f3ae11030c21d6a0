/*
 * Turns a volume held in memory into the files of an image set. WriteImageSet groups used clusters
 * into blocks, queues them on a document's page ring, records each block and digest in side
 * tables, and lets the document write the tail that closes each segment. No second thread runs, so
 * pages are taken out between steps and gather in a string until Drain writes the file. The
 * document's m_streamLength ties this together: it gives block offsets, tells how many drained
 * bytes count, and returns to zero at a cut. The other functions make patterned volumes, derive a
 * spec from an NTFS scan and run the engine's check on a written set.
 */
#include "imgcore/container/tests/ImageSetMaker.h"

#include "imgcore/Md5.h"

#include "imgcore/ClusterScanners.h"
#include "imgcore/VolumeImageBackup.h"
#include "imgcore/disk/VolumeAccess.h"
#include "testing/TestSupport.h"

#include "common/DclCodec.h"
#include "common/LzCodec.h"
#include "imgcore/container/MappedFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

namespace imagecheck {
namespace {

// Takes the whole pages the ring holds, as the writer thread would.
void TakePages(CFerrow32Doc& doc, std::string& bytes) {
  // A failed ASSERT returns from this helper only; the caller goes on with the bytes gathered so
  // far.
  std::vector<BYTE> page(CPageRing::kPageBytes);
  while (doc.m_ring.PagesHeld() > 0) {
    ASSERT_EQ(doc.m_ring.RingGetPage(page.data()), 1);
    bytes.append(reinterpret_cast<const char*>(page.data()), page.size());
  }
}

// Finishes one segment: takes pages until they cover m_streamLength, then cuts off what the last
// page holds beyond it. A stream of two and a half pages takes three pages and drops half of one.
// Call it after the tail is written, when the length is final. Clearing the string lets the next
// segment start empty.
void Drain(CFerrow32Doc& doc, std::string& bytes, const std::string& path) {
  std::vector<BYTE> page(CPageRing::kPageBytes);
  while (bytes.size() < doc.m_streamLength) {
    ASSERT_EQ(doc.m_ring.RingGetPage(page.data()), 1);
    bytes.append(reinterpret_cast<const char*>(page.data()), page.size());
  }
  bytes.resize(doc.m_streamLength);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  bytes.clear();
}

}  // namespace

// The same seed gives the same bytes, since mt19937's sequence is fixed by the standard. Words are
// copied four bytes at a time, so the volume's size must be a multiple of 4.
std::vector<BYTE> PatternVolume(DWORD clusters, DWORD clusterSize, unsigned seed) {
  std::vector<BYTE> v(static_cast<std::size_t>(clusters) * clusterSize);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < v.size(); i += 4) {
    DWORD x = random();
    std::memcpy(&v[i], &x, 4);
  }
  // Each cluster starts with its own number, so no two are alike and a misplaced one shows.
  for (DWORD c = 0; c < clusters; ++c) std::memcpy(&v[static_cast<std::size_t>(c) * clusterSize], &c, 4);
  return v;
}

WrittenSet WriteImageSet(const SetSpec& spec, const std::string& linuxFolder) {
  WrittenSet out;
  // Only whole clusters count. A non-empty `used` or `changed` list needs an entry for each of
  // them.
  const DWORD clusters = static_cast<DWORD>(spec.volume.size() / spec.clusterSize);
  auto used = [&](DWORD c) { return spec.used.empty() || spec.used[c]; };
  const bool chained = !spec.changed.empty();

  auto doc = std::make_unique<CFerrow32Doc>();
  doc->m_imagePath = spec.destination;
  doc->m_setName = spec.setName;
  doc->m_compression = spec.compression;
  doc->m_passwordPresent = spec.password.IsEmpty() ? 0 : 1;
  doc->m_password = spec.password;
  doc->m_backupType = spec.backupType;
  doc->m_chainPosition = spec.chainPosition;
  doc->m_chainStamp = spec.chainStamp;
  doc->m_creationTime = spec.creationTime;
  doc->m_segmentNumber = 1;
  // No writer thread is started, so the ring's flags are set by hand and this thread takes the
  // pages.
  doc->m_ring.m_writerAlive = 1;
  doc->m_ring.m_moreData = 1;

  ImageVolumeFacts& facts = out.facts;
  facts.fileSystem = spec.fileSystem;
  facts.drive = spec.drive;
  facts.clusterSize = spec.clusterSize;
  facts.rootDirectoryBytes = spec.fileSystem == 1 ? spec.rootDirectoryBytes : 0;
  facts.totalBytes = spec.volume.size();
  facts.ntfsClustersPerRecord = 0xF6;
  facts.ntfsClustersPerIndex = 1;
  facts.located = spec.located;
  facts.diskRecord[13] = static_cast<BYTE>(spec.bootKind);
  facts.diskRecord[66] = spec.bootIndicator;
  // Each byte holds the low byte of its own index, so a shifted copy of the record can be noticed.
  for (std::size_t i = 100; i < facts.diskRecord.size(); ++i) facts.diskRecord[i] = static_cast<BYTE>(i);
  const std::vector<BYTE>* volume = spec.bootArea.empty() ? &spec.volume : &spec.bootArea;
  // The reader holds a pointer into `spec`, and `facts` is returned to the caller, so `spec` must
  // outlive any later call. A read that passes the end is refused whole, not shortened.
  facts.readVolume = [volume](ULONGLONG offset, BYTE* buffer, DWORD count) {
    if (offset + count > volume->size()) return false;
    std::memcpy(buffer, volume->data() + offset, count);
    return true;
  };

  // One bit per cluster, rounded up: 9 clusters take 2 bytes.
  const DWORD bitmapBytes = (clusters + 7) / 8;
  CMappedFile bitmap, rank, blocks, md5, change, bootData;
  // A FAT image's bitmap area is rounded up to whole clusters, its tables follow.
  const DWORD bitmapArea = spec.bitmapTail.empty() ? bitmapBytes
                                                   : (bitmapBytes + spec.clusterSize - 1) / spec.clusterSize * spec.clusterSize;
  // With 4096-byte clusters a 5000-byte bitmap gets an area of 8192 bytes and the tail starts
  // there.
  EXPECT_EQ(bitmap.Create(bitmapArea + spec.bitmapTail.size()), 1);
  // As the engine writes it (one entry per bitmap byte), or as older
  // engines did (the last partial byte without one).
  EXPECT_EQ(rank.Create(std::max<DWORD>((spec.olderRankLength ? clusters / 8 : (clusters + 7) / 8) * 4, 4)), 1);
  EXPECT_EQ(blocks.Create(1 << 20), 1);
  EXPECT_EQ(md5.Create(static_cast<ULONGLONG>(clusters) * 16 + 16), 1);
  if (chained) {
    EXPECT_EQ(change.Create(bitmapBytes), 1);
  }
  EXPECT_EQ(bootData.Create(spec.bootData.empty() ? 1 : spec.bootData.size()), 1);
  if (!spec.bootData.empty()) bootData.Write(spec.bootData.data(), static_cast<DWORD>(spec.bootData.size()));

  std::vector<BYTE> bits(bitmapBytes, 0), changeBits(bitmapBytes, 0);
  DWORD usedCount = 0;
  std::vector<DWORD> ranks;
  for (DWORD c = 0; c < clusters; ++c) {
    // The entry is taken before this group is counted, so it holds the used clusters in front of
    // it. The first is 0; if 5 of clusters 0 to 7 are used, the second is 5.
    if (c % 8 == 0) ranks.push_back(usedCount);
    if (used(c)) {
      bits[c / 8] |= static_cast<BYTE>(1u << (c % 8));
      ++usedCount;
      facts.usedBytes += spec.clusterSize;
      doc->m_highestCluster = c;
    }
    if (chained && spec.changed[c]) changeBits[c / 8] |= static_cast<BYTE>(1u << (c % 8));
  }
  facts.freeBytes = facts.totalBytes - facts.usedBytes;
  bitmap.Write(bits.data(), bitmapBytes);
  if (!spec.bitmapTail.empty()) {
    bitmap.Seek(bitmapArea, 0);
    bitmap.Write(spec.bitmapTail.data(), static_cast<DWORD>(spec.bitmapTail.size()));
  }
  // In the older form the store is smaller than the list, and the limit drops the last entry.
  rank.Write(ranks.data(), static_cast<DWORD>(std::min<std::size_t>(ranks.size() * 4, rank.GetSize())));
  if (chained) change.Write(changeBits.data(), bitmapBytes);

  std::vector<BYTE> scratch(65536);
  std::vector<BYTE> lzWork(kLzWorkMemorySize);
  const DWORD perBlock = kImageBlockBytes / spec.clusterSize;
  // A position in this list is a cluster's ordinal among the used ones, which is what firstOrdinal
  // records.
  std::vector<DWORD> order;
  for (DWORD c = 0; c < clusters; ++c) {
    if (used(c)) order.push_back(c);
  }
  DWORD blockNumber = 0;
  std::size_t nextCut = 0;
  std::string pending;
  // The tail must go in before Drain, which relies on the final m_streamLength, and the name
  // depends on the current segment number, so that is raised only afterwards.
  auto finishSegment = [&](bool last) {
    EXPECT_EQ(doc->WriteSegmentTail(facts, bitmap, rank, blocks, md5, chained ? &change : nullptr, scratch.data(),
                                    bootData, last ? 1 : 0),
              0u);
    CString name = SegmentFileName(spec.destination, doc->m_segmentNumber, last, false);
    out.names.push_back(name);
    std::string path = linuxFolder + "/" + platform::ToUtf8(name.str());
    Drain(*doc, pending, path);
    out.files.push_back(path);
  };
  for (std::size_t first = 0; first < order.size(); first += perBlock) {
    const std::size_t end = std::min(order.size(), first + perBlock);
    std::vector<BYTE> raw;
    for (std::size_t k = first; k < end; ++k) {
      const DWORD c = order[k];
      const BYTE* at = spec.volume.data() + static_cast<std::size_t>(c) * spec.clusterSize;
      // A chained image skips the bytes of an unchanged cluster but still writes its digest, so
      // digest k belongs to order[k].
      if (!chained || spec.changed[c]) raw.insert(raw.end(), at, at + spec.clusterSize);
      BYTE digest[16];
      MD5Digest(at, spec.clusterSize, digest);
      md5.Write(digest, 16);
    }
    // A group with nothing changed gets no block and no number; numbers stay consecutive while
    // firstOrdinal jumps ahead.
    if (raw.empty()) continue;
    std::vector<BYTE> stored = raw;
    BYTE flags = 0;
    if (spec.compression == 5) {
      // Compressed data can be longer than its input, so the buffer is enlarged first and then cut
      // to the length returned.
      stored.resize(raw.size() + kLzWorstCaseOverhead);
      stored.resize(LzCompressBlock(raw.data(), stored.data(), raw.size(), lzWork.data()));
      flags = 1;
    } else if (spec.compression != 1) {
      struct Io {
        const std::vector<BYTE>* in;
        std::size_t at;
        std::vector<BYTE> out;
      } io{&raw, 0, {}};
      // Hands out at most what is left of the block; a return of 0 tells implode that the input
      // has ended.
      auto read = [](char* b, unsigned* n, void* c) -> unsigned {
        auto* x = static_cast<Io*>(c);
        const unsigned k = static_cast<unsigned>(std::min<std::size_t>(*n, x->in->size() - x->at));
        std::memcpy(b, x->in->data() + x->at, k);
        x->at += k;
        return k;
      };
      auto write = [](char* b, unsigned* n, void* c) {
        auto* x = static_cast<Io*>(c);
        x->out.insert(x->out.end(), b, b + *n);
      };
      const unsigned type = dcl::kBinary, dict = 4096;
      dcl::implode(read, write, &io, &type, &dict);
      stored = io.out;
      flags = 1;
    }
    ImageBlockRecord record{};
    record.number = ++blockNumber;
    record.firstOrdinal = first;
    record.segment = static_cast<BYTE>(doc->m_segmentNumber);
    record.flags = flags;
    record.rawLength = raw.size();
    record.storedLength = stored.size();
    // Taken before the block is queued, so it is the block's start within its own segment.
    record.offset = doc->m_streamLength;
    doc->QueueBytes(stored.data(), static_cast<DWORD>(stored.size()));
    TakePages(*doc, pending);  // as the writer thread would, so the ring never fills
    blocks.Write(&record, sizeof record);
    doc->m_imageBytes += raw.size();
    doc->m_imageClusters += static_cast<DWORD>(raw.size() / spec.clusterSize);
    // Only the next entry is compared, so the list must ascend: {2, 5} cuts after blocks 2 and 5.
    // A cut after the last block leaves a final segment without block data.
    if (nextCut < spec.cutAfterBlocks.size() && spec.cutAfterBlocks[nextCut] == blockNumber) {
      ++nextCut;
      doc->m_segmentList = 1;
      finishSegment(false);
      doc->m_ring.ResetPointers();
      doc->m_ring.ResetStaging();
      doc->m_ring.m_moreData = 1;
      // Offsets start again at zero in the new segment, while block numbers and the tables carry
      // on across the set.
      doc->m_streamLength = 0;
      ++doc->m_segmentNumber;
    }
  }
  // Runs even when no cluster is used, so a set has at least one segment.
  finishSegment(true);
  out.chainStamp = doc->m_chainStamp;
  return out;
}

// A fresh document gets only the geometry and the destination, so nothing left over from writing
// can help the check pass.
DWORD VerifyWithEngine(const SetSpec& spec) {
  auto doc = std::make_unique<CFerrow32Doc>();
  doc->m_geometry.fileSystemCode = spec.fileSystem;
  doc->m_geometry.clusterBytes = spec.clusterSize;
  doc->m_geometry.clusterCount = spec.volume.size() / spec.clusterSize;
  imgcore::VolumeImagePass pass;
  pass.destination = spec.destination;
  return doc->VerifyVolumeImage(pass);
}

SetSpec NtfsVolumeSpec(BYTE drive, const std::string& linuxImage, DWORD clusterSize, DWORD compression) {
  CFerrow32Doc doc;
  imgcore::CVolumeAccess volume(drive);
  EXPECT_EQ(doc.SetVolumeGeometry(&volume), 0);
  imgcore::ClusterScan scan;
  // The scan works on a copy of the geometry, so SetVolumeGeometry has to come first.
  scan.geometry = doc.m_geometry;
  CMappedFile bitmap;
  imgcore::CVolumeAccess reader(drive);
  reader.Initial(32768);
  EXPECT_EQ(imgcore::ScanNtfsVolume(scan, &reader, &bitmap, nullptr), 0u);
  std::string bits(bitmap.GetSize(), '\0');
  bitmap.SeekToBegin();
  bitmap.Read(bits.data(), static_cast<DWORD>(bits.size()));
  const std::string bytes = keepline::testing::ReadWholeFile(linuxImage);
  SetSpec spec;
  spec.fileSystem = 3;
  spec.drive = drive;
  spec.clusterSize = clusterSize;
  spec.compression = compression;
  spec.volume.assign(bytes.begin(), bytes.end());
  const std::size_t clusters = bytes.size() / clusterSize;
  spec.used.assign(clusters, false);
  // Lowest bit first, as in WriteImageSet: cluster 10 is bit 2 of byte 1. Clusters beyond the
  // bitmap's end stay unused. The destination is left for the caller to fill in.
  for (std::size_t i = 0; i < clusters && i / 8 < bits.size(); ++i) spec.used[i] = (bits[i / 8] >> (i % 8)) & 1;
  return spec;
}

}  // namespace imagecheck
