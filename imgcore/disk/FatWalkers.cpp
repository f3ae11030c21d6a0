/*
 * One recursive walk reads FAT directories entry by entry and serves three uses: building a
 * compact copy of the directories with a new allocation table, storing the files' data, and
 * listing the files. The exported functions set up a FatWalk with a mode and its volumes; Walk
 * passes plain files to File, which acts by mode. The counters in ImageStreamJob are the shared
 * state. The same code numbers files and new clusters in each mode, so the numbers of two walks
 * agree if the job is reset between them and the directories have not changed. PrepareFatWalk must
 * run first.
 */
#include "imgcore/disk/FatWalkers.h"

#include "imgcore/ImageReport.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace imgcore {

// The entry width is derived from the cluster count, so the count is set first. With the count
// left at 0, InVolume would refuse even cluster 2 and a walk would stop with 29 at its first
// subdirectory.
void PrepareFatWalk(ImageStreamJob& job, const CVolumeAccess& volume) {
  job.dataClusters = FatDataClusters(job.geometry, volume);
  job.fatBits = FatEntryBits(job.geometry, job.dataClusters);
}

namespace {

// kStructure and kList write the directory stream and table; kData writes neither, but still steps
// the cluster and file counters.
enum class Mode { kStructure, kData, kList };

DWORD Le16(const BYTE* p) { return static_cast<DWORD>(p[0] | p[1] << 8); }

// The 8.3 name part cut at its first blank, bytes widened as the ANSI code
// page's first half maps them.
CString NamePart(const BYTE* bytes, int length) {
  CString text;
  for (int i = 0; i < length && bytes[i] != ' '; ++i) text.AppendChar(static_cast<char16_t>(bytes[i]));
  return text;
}

// Holds one walk's settings and its stack of open directories. The volumes and stores are borrowed
// and must outlive the walk.
class FatWalk {
 public:
  FatWalk(ImageStreamJob& job, Mode mode, bool wide) : m_job(job), m_mode(mode), m_wide(wide) {}

  // With a null or unopened store the writes are skipped but the sizes are still counted, which is
  // how the measuring walk works.
  CMappedFile* stream = nullptr;
  CMappedFile* table = nullptr;
  // May be the same object as fatVolume, so no read may rely on the position that an earlier one
  // left.
  CVolumeAccess* directoryVolume = nullptr;
  CVolumeAccess* fatVolume = nullptr;
  // Dereferenced by File in kData mode only, where it must be set.
  ImageStreamOutput* output = nullptr;

  DWORD Walk(const CString& path, ULONGLONG offset, int depth);

 private:
  const PartitionGeometry& G() const { return m_job.geometry; }
  bool Writes() const { return m_mode != Mode::kData; }
  // Place of a new cluster in the directory stream. Cluster 2 comes first, after the fixed root
  // area on FAT16. With 4096-byte clusters and a 16384-byte root area, cluster 5 lies at 16384 + 3
  // * 4096 = 28672; in the FAT32 stream it lies at 12288. The cluster must be at least 2, or the
  // unsigned subtraction wraps.
  ULONGLONG NewClusterPlace(DWORD cluster) const {
    const ULONGLONG base = m_wide ? 0 : G().rootBytes;
    return base + static_cast<ULONGLONG>(cluster - 2) * G().clusterBytes;
  }
  void WriteStream(ULONGLONG position, const void* bytes, DWORD count) {
    // A high-water mark rather than a sum, because a parent directory may be continued after its
    // children were written further on.
    m_job.directoryStreamBytes = std::max(m_job.directoryStreamBytes, position + count);
    if (stream != nullptr && stream->IsOpen()) {
      stream->Seek(position, 0);
      stream->Write(bytes, count);
    }
  }
  // Goes through WriteStream so that the padding counts towards the measured size too. An empty
  // range does nothing.
  void ZeroStream(ULONGLONG from, ULONGLONG to) {
    static const BYTE zeros[512] = {};
    while (from < to) {
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(to - from, sizeof zeros));
      WriteStream(from, zeros, n);
      from += n;
    }
  }
  // Stores one little-endian entry, 4 bytes wide for FAT32 and 2 otherwise. Cluster 5 goes to
  // offset 20 and raises the table size to at least 24, or to offset 10 and at least 12.
  void WriteTable(DWORD cluster, DWORD value) {
    const DWORD width = m_wide ? 4 : 2;
    const ULONGLONG position = static_cast<ULONGLONG>(cluster) * width;
    m_job.tableBytes = std::max(m_job.tableBytes, position + width);
    if (table != nullptr && table->IsOpen()) {
      BYTE raw[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                     static_cast<BYTE>(value >> 24)};
      table->Seek(position, 0);
      table->Write(raw, width);
    }
  }
  // Data clusters are numbered from 2, so a volume with 100 of them has 2 to 101.
  bool InVolume(DWORD cluster) const { return cluster >= 2 && cluster <= m_job.dataClusters + 1; }
  DWORD ReadFailure(bool tableRead) {
    // Fetched before logging, since a later system call could replace the error.
    const DWORD error = platform::GetLastError();
    if (m_wide && !tableRead && m_mode == Mode::kData) {
      m_job.Log(u"Allocattion table error!", error);
      return 164;
    }
    if (m_wide && !tableRead && m_mode == Mode::kList) return 164;
    m_job.Log(u"Read file error!", error);
    return 1132;
  }
  DWORD File(const CString& path, const BYTE* entry, DWORD ordinal);

  ImageStreamJob& m_job;
  Mode m_mode;
  bool m_wide;
  std::vector<DWORD> m_ancestors;  // old first clusters of the directories being walked
};

// Handles one plain file from its unchanged directory entry; ordinal is the number that Walk gave
// it. The structure walk only counts, and the listing walk also keeps an entry. The data walk
// stores the contents and adds the size to fileBytes only after success.
DWORD FatWalk::File(const CString& directoryPath, const BYTE* entry, DWORD ordinal) {
  // The top byte is widened to DWORD before the shift, as shifting a set top bit into a signed int
  // would overflow.
  const DWORD size = entry[28] | entry[29] << 8 | entry[30] << 16 | static_cast<DWORD>(entry[31]) << 24;
  const DWORD first = (m_wide ? Le16(entry + 20) << 16 : 0) | Le16(entry + 26);
  const DWORD cluster = G().clusterBytes;
  if (m_mode == Mode::kStructure) {
    m_job.fileBytes += size;
    // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters take 2, an empty file takes
    // none. The sum is 64 bits wide, so a size just under 4 GB cannot wrap.
    m_job.clusterCount += static_cast<DWORD>((static_cast<ULONGLONG>(size) + cluster - 1) / cluster);
    return 0;
  }
  CString path = directoryPath;
  path += u"\\";
  path += NamePart(entry, 8);
  path += u".";
  path += NamePart(entry + 8, 3);
  CString display(m_job.driveLetter);
  display += u":";
  display += path;
  m_job.displayPath = display;
  if (m_mode == Mode::kList) {
    m_job.fileBytes += size;
    m_job.clusterCount += static_cast<DWORD>((static_cast<ULONGLONG>(size) + cluster - 1) / cluster);
    auto item = std::make_unique<CImageFileEntry>();
    ImageStreamRecord r{};
    r.recordNumber = ordinal;
    r.origin = static_cast<ULONGLONG>(static_cast<LONGLONG>(static_cast<int32_t>(first)));
    r.kind = kFatFileKind;
    r.streamSize = size;
    item->Assign(r, display);
    // The slot takes ownership of the item and is found by the same number that the stream's
    // directory entry carries.
    m_job.EntrySlot(ordinal) = std::move(item);
    return 0;
  }
  ++m_job.reportCounter;
  m_job.currentPath = path;
  if (m_job.report != nullptr) SendFileNumberAndName(m_job.report, m_job.reportCounter, path);
  const DWORD result =
      m_wide ? StoreFat32File(m_job, ordinal, output->segmentFile, output->tableA, output->recordTable,
                              output->tableB, fatVolume, directoryVolume, first, size)
             : StoreFat16File(m_job, ordinal, output->segmentFile, output->tableA, output->recordTable,
                              output->tableB, fatVolume, directoryVolume, static_cast<WORD>(first), size);
  // A failing FAT16 file returns before the percent line is sent; a failing FAT32 file returns
  // after it.
  if (result != 0 && !m_wide) return result;
  if (m_job.report != nullptr) SendPercent(m_job.report, 0, m_job.progressDone, m_job.progressTotal);
  if (result != 0) return result;
  m_job.fileBytes += size;
  return 0;
}

// Walks one directory and, through recursion, those below it. Offset 0 means the root; any other
// offset is the byte position of the directory's first cluster on the volume. Source entries are
// read in order and the kept ones are packed into new clusters, so read and written advance
// separately. Results other than 0 pass straight up through the levels and end the whole walk.
DWORD FatWalk::Walk(const CString& path, ULONGLONG offset, int depth) {
  if (depth > kFatWalkMaxDepth) return 29;
  const DWORD clusterBytes = G().clusterBytes;
  if (clusterBytes < 512 || G().dataStart == 0) return 29;
  const DWORD perCluster = clusterBytes / 32;
  // The FAT16 root is a fixed area and not a cluster chain: it takes no new cluster, has no table
  // entry and ends after a set number of entries.
  const bool fat16Root = !m_wide && offset == 0;
  DWORD source = 0;  // the source cluster being read (none in the FAT16 root)
  ULONGLONG sourceOffset = 0;
  if (offset == 0) {
    if (m_wide) {
      source = G().rootCluster;
      if (!InVolume(source)) return 29;
      sourceOffset = G().dataStart + static_cast<ULONGLONG>(source - 2) * clusterBytes;
    } else {
      sourceOffset = G().rootOffset;
    }
  } else {
    if (offset < G().dataStart) return 29;
    source = static_cast<DWORD>((offset - G().dataStart) / clusterBytes + 2);
    sourceOffset = offset;
  }
  DWORD current = 0;  // the new cluster being filled
  if (!fat16Root) {
    // The parent has already written this number into its entry as the counter plus one, so
    // nothing may step the counter between that write and this line.
    current = ++m_job.newClusterCounter;
    if (offset == 0 && Writes()) {
      WriteTable(0, m_wide ? 0x0FFFFFF8 : 0xFFF8);
      WriteTable(1, m_wide ? 0x0FFFFFFF : 0xFFFF);
    }
  }
  const DWORD firstNew = current;
  m_ancestors.push_back(source);
  // Removes this directory from the ancestors on each of the many return paths. Siblings may then
  // be checked against the open directories alone.
  struct Pop {
    std::vector<DWORD>& v;
    ~Pop() { v.pop_back(); }
  } pop{m_ancestors};

  if (m_job.IsCancelled()) return 1121;
  const DWORD rootEntries = G().rootBytes / 32u;
  DWORD read = 0, written = 0;
  ULONGLONG steps = 0;
  std::unordered_set<DWORD> visited{source};  // a chain that comes back to a cluster loops
  bool endOfChain = false;
  for (;;) {
    // This test comes before the one for a full new cluster, so a directory that ends with its
    // chain just as the new cluster fills gets no further, empty cluster.
    if (!fat16Root && read == perCluster) {
      DWORD next = 0;
      if (!ReadFatEntry(*fatVolume, G().fatStart, m_job.fatBits, source, &next)) return ReadFailure(true);
      if (m_wide ? next >= 0x0FFFFFF8 : next >= 0xFFF8) {
        endOfChain = true;
        break;
      }
      // Free, bad, out of range or longer than the volume: a damaged chain.
      if (!InVolume(next) || ++steps > m_job.dataClusters || !visited.insert(next).second) return 29;
      source = next;
      sourceOffset = G().dataStart + static_cast<ULONGLONG>(source - 2) * clusterBytes;
      read = 0;
      ++m_job.clusterCount;
    } else if (fat16Root && read == rootEntries) {
      // The end of the root area is reached without a zero entry. Dropped entries have left room
      // at its end, which is cleared to keep the area at its fixed size.
      if (Writes()) ZeroStream(static_cast<ULONGLONG>(written) * 32, G().rootBytes);
      return 0;
    } else if (!fat16Root && written == perCluster) {
      // Subdirectories draw on the same counter, so a directory's new clusters need not be
      // adjacent. If the root holds cluster 2 and a child took 3, the root goes on in 4 and entry
      // 2 of the table becomes 4.
      const DWORD next = ++m_job.newClusterCounter;
      if (Writes()) WriteTable(current, next);
      current = next;
      written = 0;
    } else {
      BYTE entry[32];
      DWORD done = 0;
      // Sought anew for each entry, because table reads, file copies and recursion may have moved
      // the volume's position.
      if (!directoryVolume->Seek(static_cast<LONGLONG>(sourceOffset + static_cast<ULONGLONG>(read) * 32), 0) ||
          directoryVolume->Read(entry, 32, &done) != 0 || done != 32) {
        return ReadFailure(false);
      }
      ++read;
      const ULONGLONG place = fat16Root ? static_cast<ULONGLONG>(written) * 32
                                        : NewClusterPlace(current) + static_cast<ULONGLONG>(written) * 32;
      const BYTE attribute = entry[11];
      // A zero first byte marks the end of the directory; the remaining source entries are not
      // read.
      if (entry[0] == 0) break;
      const bool dot = std::memcmp(entry, ".       ", 8) == 0 || std::memcmp(entry, "..      ", 8) == 0;
      // Dropped entries advance read but not written, so later ones close up. After three entries
      // with one deleted, read is 3 and written is 2.
      if (entry[0] == 0xE5) {
        // deleted: dropped
      } else if (m_wide && std::memcmp(entry, "PAGEFILE", 8) == 0 && (attribute & 0x20) != 0 &&
                 (attribute & 0x18) == 0) {
        // the page file is neither listed nor imaged
      } else if ((attribute & 0x08) != 0) {
        // Long-name slots carry attribute 0x0F and so come here as well. They are copied unchanged
        // and keep their place before the short entry they belong to.
        if (Writes()) WriteStream(place, entry, 32);
        ++written;
      } else if ((attribute & 0x10) != 0 && dot) {
        entry[26] = static_cast<BYTE>(firstNew);
        entry[27] = static_cast<BYTE>(firstNew >> 8);
        entry[20] = static_cast<BYTE>(firstNew >> 16);
        entry[21] = static_cast<BYTE>(firstNew >> 24);
        if (Writes()) WriteStream(place, entry, 32);
        ++written;
      } else if ((attribute & 0x10) != 0) {
        const DWORD old = (m_wide ? Le16(entry + 20) << 16 : 0) | Le16(entry + 26);
        // A link back to an open directory would recurse without end. The 0 that the FAT16 root
        // puts on the stack matches nothing, as InVolume has already refused cluster 0.
        if (!InVolume(old) || std::find(m_ancestors.begin(), m_ancestors.end(), old) != m_ancestors.end()) {
          return 29;
        }
        // Foretells the number that the recursive call will take for its first cluster. The entry
        // is written before that call.
        const DWORD first = m_job.newClusterCounter + 1;
        entry[26] = static_cast<BYTE>(first);
        entry[27] = static_cast<BYTE>(first >> 8);
        entry[20] = static_cast<BYTE>(first >> 16);
        entry[21] = static_cast<BYTE>(first >> 24);
        if (Writes()) WriteStream(place, entry, 32);
        ++written;
        CString child = path;
        child += u"\\";
        child += NamePart(entry, 8);
        const DWORD result = Walk(child, G().dataStart + static_cast<ULONGLONG>(old - 2) * clusterBytes, depth + 1);
        if (result != 0) return result;
      } else {
        const DWORD ordinal = ++m_job.fileOrdinal;
        // File needs the old first cluster, which the lines below overwrite with the file's
        // number.
        BYTE original[32];
        std::memcpy(original, entry, 32);
        // The number is split over the two cluster words: 70000 is 0x11170, so the low word gets
        // 0x1170 and the high word 1. FAT16 entries use both words as well.
        entry[26] = static_cast<BYTE>(ordinal);
        entry[27] = static_cast<BYTE>(ordinal >> 8);
        entry[20] = static_cast<BYTE>(ordinal >> 16);
        entry[21] = static_cast<BYTE>(ordinal >> 24);
        if (Writes()) WriteStream(place, entry, 32);
        ++written;
        const DWORD result = File(path, original, ordinal);
        if (result != 0) return result;
      }
    }
    if (m_job.IsCancelled()) return 1121;
  }
  if (fat16Root) {
    if (Writes()) ZeroStream(static_cast<ULONGLONG>(written) * 32, G().rootBytes);
    return 0;
  }
  if (Writes()) {
    const ULONGLONG place = NewClusterPlace(current);
    // Clears what is left of the last cluster, so that no stale bytes follow the last entry, and
    // then ends the chain in the table.
    ZeroStream(place + static_cast<ULONGLONG>(written) * 32, place + clusterBytes);
    WriteTable(current, m_wide ? 0x0FFFFFFF : 0xFFFF);
  }
  // Followed links were counted in the loop; this adds the last source cluster. The FAT16 data
  // walk adds it only when the chain itself ended, not after a zero entry.
  if (m_wide || m_mode != Mode::kData || endOfChain) ++m_job.clusterCount;
  return 0;
}

}  // namespace

DWORD MapFat16Directory(ImageStreamJob& job, ULONGLONG offset, CMappedFile* directoryStream, CMappedFile* table,
                        CVolumeAccess* volume) {
  FatWalk walk(job, Mode::kStructure, false);
  walk.stream = directoryStream;
  walk.table = table;
  walk.directoryVolume = walk.fatVolume = volume;
  return walk.Walk(CString(), offset, 0);
}

DWORD MapFat32Directory(ImageStreamJob& job, ULONGLONG offset, CMappedFile* directoryStream, CMappedFile* table,
                        CVolumeAccess* volume) {
  FatWalk walk(job, Mode::kStructure, true);
  walk.stream = directoryStream;
  walk.table = table;
  walk.directoryVolume = walk.fatVolume = volume;
  return walk.Walk(CString(), offset, 0);
}

namespace {

// Sets no stores, as the data walk writes no directories. The files' first clusters go to the
// store functions, which get both volumes.
DWORD Backup(ImageStreamJob& job, bool wide, const CString& path, ULONGLONG offset, ImageStreamOutput& output,
             CVolumeAccess* fatVolume, CVolumeAccess* directoryVolume) {
  FatWalk walk(job, Mode::kData, wide);
  walk.output = &output;
  walk.fatVolume = fatVolume;
  walk.directoryVolume = directoryVolume;
  return walk.Walk(path, offset, 0);
}

// Keeps the two volumes apart, unlike the structure walks, which read directories and table
// through one.
DWORD List(ImageStreamJob& job, bool wide, const CString& path, ULONGLONG offset, CMappedFile* directoryStream,
           CMappedFile* table, CVolumeAccess* fatVolume, CVolumeAccess* directoryVolume) {
  FatWalk walk(job, Mode::kList, wide);
  walk.stream = directoryStream;
  walk.table = table;
  walk.fatVolume = fatVolume;
  walk.directoryVolume = directoryVolume;
  return walk.Walk(path, offset, 0);
}

}  // namespace

DWORD BackupFat16Directory(ImageStreamJob& job, const CString& path, ULONGLONG offset, ImageStreamOutput& output,
                           CVolumeAccess* fatVolume, CVolumeAccess* directoryVolume) {
  return Backup(job, false, path, offset, output, fatVolume, directoryVolume);
}

DWORD BackupFat32Directory(ImageStreamJob& job, const CString& path, ULONGLONG offset, ImageStreamOutput& output,
                           CVolumeAccess* fatVolume, CVolumeAccess* directoryVolume) {
  return Backup(job, true, path, offset, output, fatVolume, directoryVolume);
}

DWORD ListFat16DirectoryForDisc(ImageStreamJob& job, const CString& path, ULONGLONG offset,
                                CMappedFile* directoryStream, CMappedFile* table, CVolumeAccess* fatVolume,
                                CVolumeAccess* directoryVolume) {
  return List(job, false, path, offset, directoryStream, table, fatVolume, directoryVolume);
}

DWORD ListFat32DirectoryForDisc(ImageStreamJob& job, const CString& path, ULONGLONG offset,
                                CMappedFile* directoryStream, CMappedFile* table, CVolumeAccess* fatVolume,
                                CVolumeAccess* directoryVolume) {
  return List(job, true, path, offset, directoryStream, table, fatVolume, directoryVolume);
}

DWORD MeasureFatVolume(ImageStreamJob& job, BYTE code, CVolumeAccess& volume, CMappedFile& directoryStream,
                       CMappedFile& table, CMappedFile& records, FatMeasure& measured) {
  PrepareFatWalk(job, volume);
  // Any code other than 2 is walked as FAT16.
  auto map = code == 2 ? MapFat32Directory : MapFat16Directory;
  job.ResetWalk();
  // Null stores make this a pure measurement, so the stores can then be created at their exact
  // size.
  if (const DWORD result = map(job, 0, nullptr, nullptr, &volume)) {
    if (code == 2) job.Log(u"Memory locate error!", platform::GetLastError());
    return result;
  }
  const DWORD files = job.fileOrdinal;
  const ULONGLONG streamBytes = job.directoryStreamBytes, tableBytes = job.tableBytes;
  measured = FatMeasure{files, streamBytes, tableBytes};
  // Stores of size 0 are not created: a FAT16 volume without subdirectories needs no table. The
  // record store has 120 bytes per file and at least 120, so it exists even for a volume without
  // files.
  if ((streamBytes != 0 && directoryStream.Create(streamBytes) != 1) ||
      (tableBytes != 0 && table.Create(tableBytes) != 1) || records.Create(std::max<ULONGLONG>(120ull * files, 120)) != 1) {
    job.Log(u"Memory locate error!", platform::GetLastError());
    return 1130;
  }
  // Totals are taken over before ResetWalk prepares the counters for the walk that follows.
  job.dataTotal = job.fileBytes;
  job.fileCount = files;
  job.ResetWalk();
  return 0;
}

}  // namespace imgcore
