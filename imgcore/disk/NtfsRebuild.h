// The NTFS rebuild: an imaged NTFS volume written onto a freshly formatted
// NTFS target record by record, every non-resident attribute placed in new
// clusters of the target (metadata at fixed places, the system files' data
// behind the $MFTMirr cluster, file data first between $MFT and $MFTMirr,
// then behind the metadata), its data copied from the image and its run list
// rewritten. Then the mirror, both bitmaps and the boot sector are written.
//
// The image is outside input: record numbers, run lists (inside the image's
// and the target's cluster counts), attribute-list entries (a zero length is
// a damaged list) and run-list growth (never past the record's allocated
// bytes) are checked before use, and every write lands inside the target.
// One job thread; the job's state travels in NtfsRebuildJob.
#pragma once

#include "imgcore/container/ImageStreamReader.h"
#include "imgcore/disk/ImageStreams.h"
#include "imgcore/disk/MemoryFile.h"

#include <functional>
#include <vector>

namespace imgcore {

class CVolumeAccess;
struct FatRebuild;

// A $DATA entry of $MFT's attribute list: its first 26 bytes as stored, and
// the whole target cluster where the extent it names goes.
struct NtfsListEntry {
  BYTE raw[26] = {};
  ULONGLONG cluster = 0;
  DWORD Type() const { return raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<DWORD>(raw[3]) << 24); }
  ULONGLONG StartVcn() const;
  DWORD RecordLow() const { return raw[16] | (raw[17] << 8) | (raw[18] << 16) | (static_cast<DWORD>(raw[19]) << 24); }
};

// What the job document keeps for one NTFS rebuild.
struct NtfsRebuildJob {
  // Cancel word, job log, report, record size, the current file name and
  // the page and hibernation files' records, for the shared NTFS helpers.
  ImageStreamJob stream;

  // Target layout.
  DWORD clusterSize = 0;
  ULONGLONG clusterCount = 0;     // clusters the target's boot sector counts
  ULONGLONG totalSectors = 0;     // the target's boot sector's count
  ULONGLONG mftCluster = 0;
  ULONGLONG mftMirrorCluster = 0;
  ULONGLONG imageClusterCount = 0;  // clusters of the imaged volume

  // Allocation: the next free cluster of the metadata area, the data
  // cursor and the first-data-region flag.
  ULONGLONG lastAllocated = 0;
  ULONGLONG dataCursor = 0;
  DWORD firstDataRegion = 0;
  // Clusters left free behind $MFT for its growth: 4096 where the target
  // spares four times as many beyond what the image places, a quarter of
  // the spare ones where it does not, so that a target of the image's own
  // size takes it.
  ULONGLONG mftZone = 4096;
  ULONGLONG mftBitmapCluster = 0;
  ULONGLONG bitmapCluster = 0;
  ULONGLONG mftClusters = 0;       // $MFT's allocated clusters
  DWORD newBitmapBytes = 0;        // target bitmap bytes rounded up to 8
  DWORD newBitmapAllocated = 0;    // the same rounded up to whole clusters

  // $MFT's attribute list ($DATA entries) and its cursor.
  bool listPresent = false;
  std::vector<NtfsListEntry> list;
  std::size_t listCursor = 0;

  // Progress.
  ULONGLONG restoredBytes = 0;
  ULONGLONG totalBytes = 0;
  ULONGLONG itemDone = 0;
  DWORD itemCounter = 0;

  std::vector<BYTE> transfer;      // 256 KiB
};

// The target clusters an attribute's data goes to, written in order.
class CNtfsTargetWriter {
 public:
  CNtfsTargetWriter(CVolumeAccess& volume, DWORD clusterSize) : m_volume(volume), m_clusterSize(clusterSize) {}
  void AddRun(ULONGLONG cluster, ULONGLONG count) { m_runs.push_back({cluster, count}); }
  // False when the runs are full or the volume write fails.
  bool Write(const BYTE* bytes, DWORD count);

 private:
  struct Run {
    ULONGLONG cluster, count;
  };
  CVolumeAccess& m_volume;
  DWORD m_clusterSize;
  std::vector<Run> m_runs;
  std::size_t m_run = 0;
  ULONGLONG m_done = 0;  // bytes of the current run
};

// Where the walker takes attribute data from: the image stream reader, the
// stream records of an old-layout segment, or the restore's page ring.
class INtfsAttributeSource {
 public:
  virtual ~INtfsAttributeSource() = default;
  // A non-resident attribute of record `recordNumber` comes next in the walk.
  virtual void BeginAttribute(ULONGLONG recordNumber, const BYTE* attribute) {}
  // `bytes` of the attribute's data (its allocated source `runs` in order)
  // into `out`: 0 or a code.
  virtual DWORD Feed(NtfsRebuildJob& job, const std::vector<NtfsRun>& runs, ULONGLONG bytes,
                     CNtfsTargetWriter& out) = 0;
  // The content of $MFT's non-resident attribute list at `attribute`
  // (`realSize` bytes): 0 or a code.
  virtual DWORD ListContent(NtfsRebuildJob& job, const BYTE* attribute, ULONGLONG realSize,
                            std::vector<BYTE>& out) = 0;
};

// The saved MFT of the image: its records, its record bitmap and the count.
struct NtfsSavedMft {
  CMappedFile* records = nullptr;
  CMappedFile* bitmap = nullptr;
  ULONGLONG count = 0;
  DWORD recordSize = 0;
};

// Bytes a mapping-pair field needs for a non-negative value (0 to 8).
DWORD RunFieldSize(ULONGLONG value);

// Update-sequence protection of a fixed-up record of 1,024, 2,048 or 4,096
// bytes (other sizes stay as they are).
void ProtectNtfsRecord(BYTE* record, DWORD recordSize);

// The run-list writers over the attribute at `attributeOffset` of `record`
// (fixed up, the job's record size). A list that needs more room than the
// attribute has moves the rest of the record up, never past the record's
// allocated bytes: 1102 when it would.
DWORD WriteUniformRuns(NtfsRebuildJob& job, BYTE* record, DWORD attributeOffset, ULONGLONG startVcn,
                       ULONGLONG lastVcn, ULONGLONG runLength, ULONGLONG runOffset);
DWORD WriteTwoRunMapping(NtfsRebuildJob& job, BYTE* record, DWORD attributeOffset, ULONGLONG firstCluster,
                         ULONGLONG totalClusters, ULONGLONG firstRunLength);
// The allocated runs moved to follow each other from `newFirstCluster`,
// sparse runs kept: 0, 10 (a damaged list) or 1102.
DWORD RebaseRunList(NtfsRebuildJob& job, BYTE* record, DWORD attributeOffset, ULONGLONG startVcn,
                    ULONGLONG lastVcn, ULONGLONG newFirstCluster);

// $MFT's attribute list from its fixed-up record 0: 1 when there is one, 0
// when not, -1 when an entry is damaged (a length of 0 or one that leaves
// the list). The non-resident content comes from `source`; a failed read
// gives -1 too.
int CollectAttributeList(NtfsRebuildJob& job, const BYTE* record, INtfsAttributeSource& source);
// A list was collected and the entry under the cursor names the record.
BOOL CurrentListEntryIs(const NtfsRebuildJob& job, ULONGLONG recordNumber);

// Bits of a bitmap file (bit 0 of a byte is its lowest).
BYTE TestFileBit(ULONGLONG bit, CMemoryFile& file);
void SetFileBits(CMemoryFile& file, ULONGLONG first, DWORD count);
void SetFileBitRange(CMemoryFile& file, ULONGLONG first, ULONGLONG count);

// Places one non-resident attribute of record `recordNumber` (the record
// fixed up), copies its data through `source`, rewrites its run list and
// sizes and reserves its clusters in `bitmap`: 0, 10 (a damaged run list or
// one that leaves the image), 1101 (past the target or into a region kept
// for another), 1102, or the source's code.
DWORD PlaceNtfsAttribute(NtfsRebuildJob& job, BYTE* record, DWORD attributeOffset, ULONGLONG recordNumber,
                         INtfsAttributeSource& source, CMemoryFile& bitmap, CVolumeAccess& target);

// The walk over the saved MFT and the mirror, bitmaps and boot sector
// after it: 0, 10 (the first saved record is no FILE record, or $MFT's
// attribute list is damaged), 1101, 1102, 1121 (cancel, looked at per
// record), 1133 (a target write), or a source's code.
DWORD RebuildNtfsVolume(NtfsRebuildJob& job, const NtfsSavedMft& mft, INtfsAttributeSource& source,
                        CMemoryFile& bitmap, CVolumeAccess& target);

// The target's layout for an image of `imageClusterSize`-byte clusters,
// from its own NTFS boot sector, and its empty bitmap: 0, or 1123 when the
// target holds no NTFS volume, 1101 when the layout does not fit it.
DWORD LayOutNtfsTarget(NtfsRebuildJob& job, CVolumeAccess& target, DWORD imageClusterSize, CMemoryFile& bitmap);

// The rebuild from an image of the current layout, read through the image
// stream reader, onto the open and locked NTFS target: 0 or a code (also
// the reader's).
DWORD RebuildNtfsFromImageStream(NtfsRebuildJob& job, const CString& imagePath, CVolumeAccess& target);

// The rebuild from a partition image of the file-based layout (the
// whole-disk backup's): the saved MFT and its record bitmap as its first
// segment `first` stores them, every attribute's data from its stream
// record through `image` (segment open, record table found): 0 or a code.
DWORD RebuildNtfsFromSegments(NtfsRebuildJob& job, FatRebuild& image, const SegmentTail& first,
                              const std::vector<BYTE>& mftArea, const std::vector<BYTE>& mftBitmap,
                              CVolumeAccess& target);

// Stream record `number` of a partition image of the file-based layout,
// decoded and handed to `sink` piece by piece: 0 or a code.
using NtfsStreamRecords =
    std::function<DWORD(DWORD number, const std::function<DWORD(const BYTE*, DWORD)>& sink)>;

// The same rebuild with the stream records taken from `records`, the walk
// asking for each attribute's record in ascending order.
DWORD RebuildNtfsFromSavedMft(NtfsRebuildJob& job, const SegmentTail& first, const std::vector<BYTE>& mftArea,
                              const std::vector<BYTE>& mftBitmap, const NtfsStreamRecords& records,
                              CVolumeAccess& target);

// Sector 0 of an NTFS target onto its backup boot sector (behind the last
// counted sector): false when either cannot be had.
bool CopyNtfsBootToBackup(CVolumeAccess& target);

}  // namespace imgcore
