// The streams of a whole-disk partition image: every file of a FAT
// partition becomes one stream, imploded or stored into the open segment
// file, and one 60-byte record of the partition's record table says where it
// lies. The per-stream context travels as the opaque parameter of the codec's
// read and write callbacks. ImageStreamJob holds what the job document carries
// across streams and walks (geometry, counters, the working record, the
// entry array). One job thread.
#pragma once

#include "common/JobContext.h"
#include "imgcore/disk/ImageJobSetup.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

class CMappedFile;
class CJobLog;

namespace imgcore {

class CFlushBehind;
class CVolumeAccess;

#pragma pack(push, 1)
struct ImageStreamRecord {
  DWORD recordNumber = 0;
  DWORD reserved = 0;
  ULONGLONG origin = 0;
  BYTE segmentNumber = 0;
  BYTE pieceCount = 0;
  BYTE flags = 0;
  BYTE kind = 0;
  ULONGLONG streamSize = 0;
  ULONGLONG earlierBytes = 0;
  ULONGLONG segmentBytes = 0;
  ULONGLONG spanned = 0;
  ULONGLONG streamOffset = 0;
};
#pragma pack(pop)
static_assert(sizeof(ImageStreamRecord) == 60);
static_assert(offsetof(ImageStreamRecord, origin) == 8);
static_assert(offsetof(ImageStreamRecord, segmentNumber) == 16);
static_assert(offsetof(ImageStreamRecord, pieceCount) == 17);
static_assert(offsetof(ImageStreamRecord, flags) == 18);
static_assert(offsetof(ImageStreamRecord, kind) == 19);
static_assert(offsetof(ImageStreamRecord, streamSize) == 20);
static_assert(offsetof(ImageStreamRecord, earlierBytes) == 28);
static_assert(offsetof(ImageStreamRecord, segmentBytes) == 36);
static_assert(offsetof(ImageStreamRecord, spanned) == 44);
static_assert(offsetof(ImageStreamRecord, streamOffset) == 52);

inline constexpr BYTE kFatFileKind = 0x1F;
inline constexpr BYTE kFatShortFileKind = 0x2F;

class CImageFileEntry {
 public:
  CImageFileEntry() = default;
  void Assign(ImageStreamRecord record, CString displayPath) {
    m_record = record;
    m_displayPath = std::move(displayPath);
  }
  CString GetDisplayPath() const { return m_displayPath; }
  const ImageStreamRecord& Record() const { return m_record; }
  ImageStreamRecord& Record() { return m_record; }
  WORD m_attributeOffset = 0;

 private:
  ImageStreamRecord m_record{};
  CString m_displayPath;
};

struct ImageStreamJob;

struct ImageStreamContext {
  DWORD enforceBudget = 0;
  DWORD compressType = 0;
  DWORD dictionarySize = 0;
  DWORD shortTransfer = 0;
  char16_t* segmentPath = nullptr;
  platform::FileHandle* verifySegmentFile = nullptr;
  platform::FileHandle* segmentFile = nullptr;
  CMappedFile* metadataTableA = nullptr;
  CMappedFile* recordTable = nullptr;
  CMappedFile* metadataTableB = nullptr;
  CVolumeAccess* volume = nullptr;
  CVolumeAccess* fatVolume = nullptr;
  void* discSession = nullptr;
  ImageStreamJob* document = nullptr;
  DWORD runCount = 0;
  const ULONGLONG* currentRun = nullptr;  // NTFS: pairs of starting cluster and length
  CImageFileEntry* recordObject = nullptr;
  BYTE fileSystemKind = 0;  // 1 FAT12/16, 2 FAT32, 3 NTFS
  DWORD clusterSize = 0;
  ULONGLONG fatOffset = 0;
  ULONGLONG dataAreaOffset = 0;
  WORD currentCluster16 = 0;
  DWORD currentCluster32 = 0;
  ULONGLONG progressDone = 0;
  ULONGLONG progressTotal = 0;
  ULONGLONG lastOverallPercent = 0;
  ULONGLONG segmentBytes = 0;
  ULONGLONG unhintedBytes = 0;  // written since the last write-behind hint
  ULONGLONG bytesLeft = 0;
  ULONGLONG segmentBudget = 0;
  DWORD segmentCut = 0;
  ULONGLONG streamSize = 0;
  BYTE pieceCount = 0;
  BYTE segmentNumber = 0;
  ULONGLONG streamOffset = 0;
  ULONGLONG recordNumber = 0;
  ULONGLONG clusterBytes = 0;
  DWORD errorCode = 0;
  ULONGLONG resumeStart = 0;
  ULONGLONG runBytesLeft = 0;
  // Clusters followed so far in this stream's chain: a chain may not visit
  // more clusters than the volume has.
  ULONGLONG chainSteps = 0;
  int fatBits = 16;           // 12, 16 or 32
  DWORD dataClusters = 0;     // valid clusters are 2 to dataClusters + 1
  // Read-back verification: the compared-byte position at which the
  // current NTFS run ends, the bytes compared (FAT: in the current cluster,
  // kept in clusterBytes; NTFS: in the stream), the compare buffer, and
  // where the stream's further pieces lie (pieceCount: pieces still to come).
  ULONGLONG runEnd = 0;
  ULONGLONG compared = 0;
  BYTE* compareBuffer = nullptr;
  DWORD compareBufferBytes = 0;
  struct VerifyPieces* pieces = nullptr;
  // Read ahead: the volume bytes [aheadStart, aheadStart + aheadLength) of
  // this stream's clusters, read in one go into the job's readAhead buffer.
  ULONGLONG aheadStart = 0;
  ULONGLONG aheadLength = 0;
};

// What the job document keeps for the FAT and NTFS walkers and streams.
struct ImageStreamJob {
  const JobCommandWord* cancelWord = nullptr;
  CJobLog* jobLog = nullptr;             // none: failures are not logged
  platform::FileHandle* report = nullptr;  // none: no report lines
  PartitionGeometry geometry;
  char16_t driveLetter = u'C';
  DWORD dataClusters = 0;  // FatDataClusters of the walked volume
  int fatBits = 16;

  // Segments.
  DWORD compression = 3;  // 1 stored, 3 imploded
  ULONGLONG segmentCapacity = 0;
  DWORD tailReserve = 0;
  DWORD tableABytes = 0;
  DWORD tableBBytes = 0;
  ULONGLONG bytesInSegment = 0;
  WORD segmentNumber = 1;
  // Cuts the segment when a piece would pass the budget; 0 or its result.
  // SpanToNextFile (SegmentCut.h) unless a test puts its own here.
  std::function<DWORD(ImageStreamContext&)> spanToNextFile;
  // The disc's segment writer: when set, stream bytes go there instead of
  // the segment file (0, or a code that becomes the stream's error).
  std::function<DWORD(const void* bytes, DWORD count)> writeSegment;
  // A stream written again after its segment failed: its first `skip`
  // output bytes lie in earlier segments and are dropped, and its piece in
  // the open segment is piece `pieceCount`. The next stream to start takes it.
  struct ResumeStream {
    bool active = false;
    ULONGLONG skip = 0;
    BYTE pieceCount = 1;
  } resume;

  // The set and its segments, for the cut and the tails.
  CString destinationPath;            // the segment being written (Windows path)
  std::vector<CString> destinations;  // the job's destination list
  size_t nextDestination = 0;         // the entry after the one in use
  ULONGLONG spanSizeMiB = 0;          // 0: no span size
  std::vector<CString> segmentNames;  // closed segments, full paths, in order
  bool multiSegment = false;
  CString setName;
  CString password;                   // plain; only its scrambled form is stored
  BYTE packedTime[6] = {};
  ULONGLONG dataTotal = 0;            // FAT: the file bytes of the structure walk
  ULONGLONG writtenBytes = 0;         // data of the closed segments
  // Free bytes for a file at a path: GetFreeSpaceForPath unless set.
  std::function<ULONGLONG(const CString&)> freeSpace;

  // Progress.
  ULONGLONG progressDone = 0;
  ULONGLONG progressTotal = 0;
  ULONGLONG lastOverallPercent = 0;
  ULONGLONG streamDone = 0;
  ULONGLONG lastFilePercent = 0;

  // Walk counters, reset by the driver before each walk.
  DWORD newClusterCounter = 1;
  DWORD fileOrdinal = 0;
  DWORD clusterCount = 0;
  ULONGLONG fileBytes = 0;
  DWORD reportCounter = 0;
  CString currentPath;
  CString displayPath;
  // Bytes the structure walk put (or would put) into the directory stream
  // and the new table: how the measuring walk sizes the stores.
  ULONGLONG directoryStreamBytes = 0;
  ULONGLONG tableBytes = 0;

  ImageStreamRecord working;
  std::vector<std::unique_ptr<CImageFileEntry>> entries;  // index = record number - 1
  std::vector<BYTE> workBuffer;
  // A stream's bytes for its segment file, gathered into large writes: the
  // codec hands them over a cluster or less at a time. Written out before
  // the segment is cut and when the stream ends (FlushStreamWrites).
  std::vector<BYTE> pendingWrites;
  std::size_t pendingBytes = 0;
  // The syncs behind the writer of the open segment file, when a segment
  // file is written: counted at each gathered write, settled before the
  // segment's closing sync (SettleSyncsBehind), started on each new one.
  CFlushBehind* syncBehind = nullptr;
  // "<path>: <reason>" of the segment whose sync failed, for the report.
  CString failureText;
  // The stream's next clusters, read ahead where its chain or run goes on
  // in order on the volume: the codec asks for a cluster or less at a time.
  std::vector<BYTE> readAhead;

  // NTFS: what the MFT read learnt, and the walk's counters.
  DWORD mftRecordSize = 0;
  ULONGLONG mftRecordCount = 0;
  ULONGLONG mftStoreBytes = 0;     // lengths of the MFT copy and its bitmap
  ULONGLONG mftBitmapBytes = 0;
  std::vector<ULONGLONG> mftExtensionRecords;  // named by the MFT's attribute list, ascending
  bool mftHasAttributeList = false;
  ULONGLONG pagefileRecord = 0;
  ULONGLONG hiberfilRecord = 0;
  DWORD attributeCounter = 0;      // numbered NTFS streams so far
  DWORD fileCount = 0;

  bool IsCancelled() const { return IsJobCancelled(cancelWord); }
  void ResetWalk() {
    newClusterCounter = 1;
    fileOrdinal = 0;
    clusterCount = 0;
    fileBytes = 0;
    reportCounter = 0;
    directoryStreamBytes = 0;
    tableBytes = 0;
  }
  // The job log line with the system error, when there is a log.
  void Log(const char16_t* text, DWORD error);
  // The entry array slot of a record number, grown when needed.
  std::unique_ptr<CImageFileEntry>& EntrySlot(ULONGLONG recordNumber);
};

// Where the data walks put their streams: the open segment file (replaced
// at a cut) and the tables every segment tail copies.
struct ImageStreamOutput {
  platform::FileHandle* segmentFile = nullptr;
  CMappedFile* tableA = nullptr;
  CMappedFile* recordTable = nullptr;
  CMappedFile* tableB = nullptr;
};

// The data clusters of the volume (cluster numbers 2 to count + 1) and the
// table's entry width, 12 below 4,085 clusters, from the geometry and the
// volume's size.
DWORD FatDataClusters(const PartitionGeometry& geometry, const CVolumeAccess& volume);
int FatEntryBits(const PartitionGeometry& geometry, DWORD dataClusters);

// The allocation-table entry of `cluster` through `volume`: FAT12 at its own
// 12-bit stride with its end and bad values widened to FAT16's, FAT32 masked
// to 28 bits. False when the read fails.
bool ReadFatEntry(CVolumeAccess& volume, ULONGLONG fatOffset, int bits, DWORD cluster, DWORD* next);

// Hands a pending resume (job.resume) to the context of the stream that starts.
void TakeResume(ImageStreamJob& job, ImageStreamContext& c);

// The codec's callbacks over the partition (reads) and the segment file
// (writes).
unsigned ReadVolumeDataCallback(char* buffer, unsigned* size, void* context);
void SpanningFileWriteCallback(char* buffer, unsigned* size, void* context);
// Writes out what SpanningFileWriteCallback gathered for the segment file;
// every caller of the codec calls it once the codec returns. A write that
// fails makes the stream's error 1133, as it would have been at its turn.
void FlushStreamWrites(ImageStreamContext& context);
// Waits for the syncs behind the writer of the job's open segment: true, or
// false with the last error of the first that failed, which the segment's
// closing sync no longer reports, so the segment fails as that sync would.
bool SettleSyncsBehind(ImageStreamJob& job);
// The segment file at `path` could not be synced: its failure text, from
// the last error, unless one is kept already.
void SegmentSyncFailed(ImageStreamJob& job, const CString& path);
// The verification's callbacks: the stream's stored bytes from its segment
// files (moving to the segment of its next piece), and the comparison of
// each decoded piece with the partition.
unsigned ReadImageDataCallback(char* buffer, unsigned* size, void* context);
void CompareVolumeDataCallback(char* buffer, unsigned* size, void* context);
// The next stored bytes of the piece being checked, from its segment file
// or its disc (ImageVerify.cpp): false on a read error.
bool ReadPieceBytes(ImageStreamContext& context, char* buffer, DWORD count, DWORD* done);
// Opens the segment of the stream's next piece (ImageVerify.cpp): 0 or a code.
DWORD OpenNextStreamPiece(ImageStreamContext& context);
// The FAT file streams: 0 or a result code.
DWORD StoreFat32File(ImageStreamJob& job, DWORD recordNumber, platform::FileHandle*& segmentFile,
                     CMappedFile* tableA, CMappedFile* recordTable, CMappedFile* tableB, CVolumeAccess* fatVolume,
                     CVolumeAccess* volume, DWORD firstCluster, DWORD fileSize);
DWORD StoreFat16File(ImageStreamJob& job, DWORD recordNumber, platform::FileHandle*& segmentFile,
                     CMappedFile* tableA, CMappedFile* recordTable, CMappedFile* tableB, CVolumeAccess* fatVolume,
                     CVolumeAccess* volume, WORD firstCluster, DWORD fileSize);

}  // namespace imgcore
