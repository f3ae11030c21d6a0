// The image engine's job document: every setting and every piece of working
// state of one entry point call. Each call creates one, runs its job or
// query on it and deletes it before returning, so nothing but the library's
// own tables outlives a call. Owned by the calling thread; the engine's
// worker threads of one job share it while the job thread waits for them.
#pragma once

#include "common/JobContext.h"
#include "common/JobLog.h"
#include "imgcore/container/PageRing.h"
#include "imgcore/disk/DiscBurn.h"
#include "imgcore/disk/ImageJobSetup.h"
#include "imgcore/disk/ImageStreams.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <array>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

class CMappedFile;
class CJobDefXml;
class CDiscImageReader;
class VssClient;
struct ImageBlockRecord;
struct ImageVolumeFacts;
namespace imgcore {
class CVolumeAccess;
struct VolumeImagePass;
}

class CFerrow32Doc {
 public:
  CFerrow32Doc();
  ~CFerrow32Doc();
  CFerrow32Doc(const CFerrow32Doc&) = delete;
  CFerrow32Doc& operator=(const CFerrow32Doc&) = delete;

  // The default settings of a new job: title from the image path, the
  // title as job and optical drive name, and the initial values.
  void Reset();
  // Reset, after the image path became the default name for drive C.
  bool OnNewDocument();

  // "<machine>_<L>_Drive_mm-dd-yyyy_hh-mm-ss AM.QPF" from the machine's
  // name and the local time; empty when the time is no valid date or the
  // name is no valid file name.
  static CString DefaultImageName(char16_t driveLetter);
  // The title of an image path: "Untitled" when empty, else the path in
  // lower case without any ".qpf".
  static CString TitleOfImagePath(const CString& imagePath);

  // Points the cancel word at the job slot's and opens the job log with the
  // service's lock (frame step of every job entry point).
  void AttachJobContext(const JobRunControl* context, DWORD jobId);
  bool IsCancelled() const { return IsJobCancelled(m_commandWord); }
  CJobLog& JobLog() { return m_jobLog; }

  // The stored password of an image container or whole-disk set file into
  // the caller's buffer of *size characters: the characters copied, 0 when
  // the file has no password, -1 on failure (GetFilePassword).
  int ReadFilePassword(const char16_t* imagePath, char16_t* buffer, const DWORD* size);

  // An image job's status and report files, their header (0, 1107 when a
  // volume, an image name or a report title is missing or the volume's
  // parameters are not sound, 1131 when a file cannot be created), and the
  // partition geometry of `volume`.
  int InitImageJob(const CString& jobName, const CString& reportTitle, const CString& imageName,
                   imgcore::CVolumeAccess* volume);
  // Gives the volume a 262,144-byte buffer and fills m_geometry from it: 0,
  // or 1107 for a volume of no known file system or with an unsound boot
  // parameter block (the geometry then stays as it was). NTFS5 leaves it too.
  int SetVolumeGeometry(imgcore::CVolumeAccess* volume);
  // The footer of both report files, then both are closed.
  void CloseReport(int result, BOOL wholeJob);

  // Whole-disk backup to a folder or network place (disk/DiskBackup.cpp).
  // RunDiskBackup: -1 before the report exists, else the job's result (0,
  // or the id of the report text of its failure). ImagePartitionToFile: one
  // partition's image set (0 or a result code).
  using DiskProgress = DWORD (*)(ULONGLONG done, ULONGLONG total, int);
  int RunDiskBackup(int jobId);
  int ImagePartitionToFile(void* mainWindow, const CString& imageFileName, int jobId,
                           imgcore::CVolumeAccess* sourceVolume, DiskProgress progress);
  imgcore::ImageStreamJob m_diskImage;   // the partition being imaged
  DiskProgress m_diskProgress = nullptr;
  // A fresh image job of the partition at hand, for either writer.
  void BeginPartitionImage(const CString& imageFileName, DiskProgress progress);
  std::vector<BYTE> m_diskRecord;
  BYTE m_diskRecordFound = 0;

  // Whole-disk backup to optical media (disk/DiscBurn.cpp,
  // disk/DiskBackupToDisc.cpp). ImagePartitionToDisc: one partition's image
  // burnt onto the discs of the job's drive: 0, 1102, 1107, 1121, 1130,
  // 1135 (a verification failed), 1137, or the walkers', the burn's or the
  // disc library's code. The others are its steps; each answers 0 or a code.
  int RunDiskBackupToDisc(int jobId);
  int ImagePartitionToDisc(void* mainWindow, const CString& imageFileName, int jobId,
                           imgcore::CVolumeAccess* sourceVolume, DiskProgress progress);
  DWORD GetDiscFreeSpace(ULONGLONG* freeBytes, BYTE writeMethod);
  DWORD OpenDiscSession(const CString& segmentName, bool openNew);
  DWORD RequestNextDisc(DWORD code, bool reopen, const CString& segmentName);
  DWORD PrepareRewritableDisc(platform::CDrive* drive);
  DWORD BurnPartitionToDisc(const CString& imageFileName, CMappedFile* tableA, CMappedFile* recordTable,
                            CMappedFile* tableB, imgcore::CVolumeAccess* fatVolume,
                            imgcore::CVolumeAccess* sourceVolume);
  DWORD SpanToNextDisc(imgcore::ImageStreamContext& context);
  DWORD WriteDiscSegmentTail(CMappedFile* recordTable, CMappedFile* tableA, CMappedFile* tableB, bool last);
  // The same, a random-write segment's tail going into a plain file of `tailName`.
  DWORD WriteDiscSegmentTail(CMappedFile* recordTable, CMappedFile* tableA, CMappedFile* tableB, bool last,
                             const CString& tailName);
  DWORD CloseDiscSegment(const CString& finalName);
  // ImagePartitionToDisc without an image name: a disc that holds the boot
  // image alone, with percent lines 1 to 99 and the report's two lines.
  DWORD BurnBootOnlyDisc();
  DWORD VerifyDiscSegment(DWORD segmentNumber, CMappedFile* mft, imgcore::CarriedCheck* carriedOut = nullptr);
  // The job's "optical_disk" options into m_disc; the set file from the
  // temporary folder onto the disc under `discName` (0, 1107, 1121, 1132, 1133).
  void ReadOpticalOptions(CJobDefXml& job);
  DWORD BurnSetFile(const CString& tempSet, const CString& discName);
  // The job's writer from the drive table, held in m_disc: 0 or 1107.
  DWORD FindDiscWriter();
  imgcore::DiscJobState m_disc;
  std::vector<BYTE> m_discBootArea;  // the partition's boot area for its last tail
  // The whole-disk job's temporary folder for its optical set file.
  CString m_hdTempFolder;

  // Whole-disk restore (disk/WholeDiskRestore.cpp): the set file's
  // partition table onto the job's target disk, then each imaged partition
  // formatted and rebuilt from its image. -1 without the formatters, the job
  // file or the report file; 1125 without a source; 0 otherwise (the
  // outcome is in the report).
  int RunWholeDiskRestore(int jobId);

  // Volume image restore (VolumeImageRestore.cpp), onto drive m_sourceDrive
  // (1 = A) from m_imagePath. RunVolumeRestore: the set-up's code, else the
  // runner's result (the report is closed with it). InitVolumeRestore: 0,
  // 1102, 1131. PrepareRestoreTarget: locks the target first and keeps it
  // locked in m_restoreTarget for the runner, formats it when its file
  // system or cluster size differs from the image's: 0, 1101, 1102, 1123,
  // 1125, 1126, 1130, 1132. VerifyRestoreTarget: 1 when the image can be
  // restored onto the drive (message boxes tell why not), else 0.
  int RunVolumeRestore(const CString& jobName, DWORD jobId);
  int InitVolumeRestore(const CString& jobName);
  int PrepareRestoreTarget(DWORD drive, const CString& imagePath, int checkFirst);
  int VerifyRestoreTarget(DWORD drive, const CString& imagePath);
  std::shared_ptr<imgcore::CVolumeAccess> m_restoreTarget;
  DWORD m_targetFileSystem = 2;     // 1 FAT16, 2 FAT32, 3 NTFS

  // Record images of the set being read or written.
  static constexpr std::size_t kSegmentHeaderBytes = 70;
  static constexpr std::size_t kInfoRecordBytes = 107;
  static constexpr std::size_t kSegmentTrailerBytes = 52;
  static constexpr std::size_t kDiskSetHeaderBytes = 68;
  // The largest stored password the reader takes: 259 characters and a NUL.
  static constexpr std::size_t kPasswordBufferChars = 260;

  // Image containers (container/SegmentTail.cpp). The tail of the current
  // segment into the ring, in file order, after its block data: 0, or 1133
  // when the set has reached what its 16-bit lengths and 8-bit segment
  // numbers can describe (nothing is queued then). A cancelled job queues
  // nothing either.
  DWORD WriteSegmentTail(const ImageVolumeFacts& volume, CMappedFile& bitmap, CMappedFile& rankIndex,
                         CMappedFile& blockTable, CMappedFile& md5Table, CMappedFile* changeBitmap, BYTE* scratch,
                         CMappedFile& bootData, int last);
  // The map file of an optical image, written from offset 0 of `file`: 0,
  // or 1133 when a write fails.
  DWORD WriteMapFile(const ImageVolumeFacts& volume, platform::FileHandle& file, CMappedFile& bitmap,
                     CMappedFile& rankIndex, CMappedFile& md5Table, BYTE* buffer);
  // Whether one more segment may be cut: its number and the names listed
  // so far (with the next and the last) still fit the tail's fields.
  bool CanCutSegment() const;
  // Bytes into the ring, counted in the stream counters.
  void QueueBytes(const void* bytes, DWORD count);

  // Image set information (SetLocation.cpp). ReadImageInfo: 0 or -1, the
  // record copies filled. FindFirstSegment: 1 when `path` now names the
  // first segment of a readable set (messages as boxes when `interactive`,
  // else as prompts). IsDiscOfCurrentSet: 3 when the disc in the job's
  // optical drive carries the job's set, 0 after asking for it, 201 when
  // the user gave up.
  int ReadImageInfo(const CString& imagePath);
  int FindFirstSegment(CString& path, int interactive);
  int IsDiscOfCurrentSet(int ask);
  DWORD m_bootKind = 0;                       // of the disk record read
  std::array<BYTE, 8> m_diskSignature{};      // disk bytes 436 to 443

  // Segment readers (container/SegmentReaders.cpp). OpenNextSegment: the
  // next segment of the set in the folder of `path`, positioned at the
  // piece of `recordNumber`: 0, 1130, 1132. OpenSegmentForRecord: segment
  // `wanted` in the folders of the segment list (else of `path`): 0, 24 (not
  // found), 1130, 1132. SwitchToNextSegment: the spanning step of a record
  // that goes on in the next segment, asking the user for it: 0, 1102,
  // 1121, 1130, 1132, 8106.
  DWORD OpenNextSegment(const CString& path, ULONGLONG recordNumber, platform::FileHandle& handle,
                        BYTE& segmentNumber, BYTE& continues, DWORD& finalPiece, ULONGLONG& pieceLength);
  DWORD OpenSegmentForRecord(platform::FileHandle& handle, const CString& path, BYTE wanted,
                             ULONGLONG& tailDataStart, ImageBlockRecord& record);
  DWORD SwitchToNextSegment(DWORD passThrough, platform::FileHandle& handle, DWORD& lastPiece,
                            ULONGLONG& pieceLength, BYTE& segmentNumber, ULONGLONG recordNumber,
                            ULONGLONG& remaining, ULONGLONG* readPosition);
  CString m_segmentPath;                      // the segment being read
  ULONGLONG m_tailDataStart = 0;
  bool m_opticalSource = false;
  std::unique_ptr<CDiscImageReader> m_discReader;
  std::array<BYTE, 82> m_discLocation{};
  std::array<BYTE, 82> m_discLink{};
  DWORD m_ioFailed = 0;                       // this job's read failure
  ULONGLONG m_restoredBytes = 0;

  CPageRing m_ring;
  CString m_setName;                // as the volume set-up composed it
  ULONGLONG m_creationTime = 0;     // FILETIME of this image
  DWORD m_segmentNumber = 1;
  ULONGLONG m_streamLength = 0;     // bytes of the current segment
  ULONGLONG m_streamBytes = 0;      // bytes of the whole job
  ULONGLONG m_tailLength = 0;
  ULONGLONG m_highestCluster = 0;   // the producer's
  ULONGLONG m_imageBytes = 0;
  DWORD m_imageClusters = 0;

  // Settings and state, by role.
  CString m_title;
  bool m_isNew = true;
  bool m_modified = false;
  bool m_silent = false;
  CString m_jobName;
  CString m_imagePath;
  CString m_opticalMapFile;
  // The map file's path was named by the job (written as its user), not
  // the default beside the service's reports.
  bool m_opticalMapNamed = false;
  CString m_opticalDriveName;
  DWORD m_sourceDrive = 0;          // 1 = A
  char16_t m_sourceLetter = 0;
  char16_t m_destinationLetter = 0;
  DWORD m_bootableDisc = 0;
  DWORD m_reservedValue = 0;
  DWORD m_opticalDestination = 0;
  BYTE m_packetWriting = 0xFF;
  DWORD m_writeSpeed = 0;
  DWORD m_deviceInterface = 0;      // 2 "scsi", 1 otherwise
  BYTE m_eject = 0;
  BYTE m_discWriteMode = 'e';       // 'e' append, 'f' overwrite, 'g' ask
  BYTE m_verification = 0;
  BYTE m_reservedByte = 0;
  DWORD m_reservedWords[2] = {};
  DWORD m_reservedTwo = 2;
  DWORD m_restoreFlag = 0;
  DWORD m_compression = 1;          // 1 stored, 5 compressed
  DWORD m_passwordPresent = 0;
  BYTE m_passwordPresentByte = 0;
  BYTE m_passwordPresentCopy = 0;
  CString m_password;
  ULONGLONG m_spanSizeMiB = 0;
  DWORD m_backupType = 0;           // 1 full, 3 chained
  DWORD m_chainPosition = 0;
  ULONGLONG m_chainStamp = 0;
  CString m_previousImage;
  CString m_destinationHost;
  std::vector<CString> m_destinationPaths;
  DWORD m_coverForge = 0;
  DWORD m_firstVolume = 0;
  DWORD m_lastVolume = 0;
  DWORD m_volumeDone = 0;
  std::vector<CString> m_segmentNames;
  DWORD m_segmentList = 0;
  CString m_dataFolder;
  CString m_tempFolder;
  CString m_bootFolder;
  CString m_reportPath;
  platform::FileHandle m_progressReport;  // "<computer>_<L>.txt"
  platform::FileHandle m_summaryReport;   // "<computer>_<L>_report.txt"
  std::array<BYTE, kSegmentHeaderBytes> m_segmentHeader{};
  std::array<BYTE, kInfoRecordBytes> m_infoRecord{};
  std::array<BYTE, kSegmentTrailerBytes> m_segmentTrailer{};
  DWORD m_offsets32 = 0;            // the set's trailer says 32-bit offsets
  const JobCommandWord* m_commandWord = nullptr;
  std::mutex m_snapshotLock;
  imgcore::PartitionGeometry m_geometry;
  imgcore::ImageJobState m_imageJob;

  // Volume image backup into a folder (VolumeImageBackup.cpp). The runner:
  // 0, 1101 (no room), 1102, the scan's code (29 damaged, 1121 cancelled,
  // 1132), the producer's or else the writer's code (1121, 1130, 1131,
  // 1132, 1133, a volume read's error), or the read-back check's (8106).
  // A set that did not complete is removed.
  int RunVolumeImageToFolder(void* window, const CString& destination, DWORD jobId, imgcore::CVolumeAccess* volume,
                             int option);
  // Volume image backup onto the discs of the job's optical drive
  // (VolumeImageToDisc.cpp): `destination` is the image's name on the disc
  // (empty: the disc only gets the boot image). 0, 1102, 1107, 1121, 1131,
  // 1133, 1137, or the scan's, the producer's or the writer's code.
  int RunVolumeImageToDisc(void* window, const CString& destination, DWORD jobId, imgcore::CVolumeAccess* volume,
                           int option);
  // The disc writer: the ring's chunks into the open disc file, a new file
  // (and, when the disc is full, a new disc) at every cut.
  DWORD DiscWriterThread(imgcore::DiscJobState& disc, const CString& destination, BYTE* chunk);
  // A first open of the disc session that failed: asks for another disc
  // until one opens; 0, or 1121 when the user gives up.
  DWORD HandleDiscOpenFailure(DWORD code, const CString& segmentName);
  // Starts the producer and the writer over the ring and waits for both.
  void StartImageThreads();
  DWORD ImageProducer(imgcore::VolumeImagePass& pass);
  DWORD SegmentWriterThread(platform::FileHandle* file, const CString& destination, BYTE* chunk);
  DWORD ProduceFullImage(imgcore::VolumeImagePass& pass);
  DWORD ProduceChangedImage(imgcore::VolumeImagePass& pass);
  // Every stored cluster of the written set against its digest: 0 or 8106.
  DWORD VerifyVolumeImage(imgcore::VolumeImagePass& pass);
  // Completes and releases the job's snapshot, when it holds one.
  void EndSnapshot();
  std::unique_ptr<VssClient> m_snapshot;      // under m_snapshotLock
  imgcore::VolumeImagePass* m_pass = nullptr; // the runner's, while it runs
  ULONGLONG m_segmentBudget = 0;
  ULONGLONG m_writtenBytes = 0;     // into the current segment
  DWORD m_spanFlag = 0;
  DWORD m_fixedTailReserve = 0;
  DWORD m_writeFailed = 0;          // a segment could not be made, or no room
  // The file and the system's reason ("<path>: <reason>") of the failed
  // system call on a segment or set that ended the volume's image or
  // restore, for its closing line; empty for none.
  CString m_failureText;

 private:
  void CopyBootMedia(const CString& imageFileName, ULONGLONG& budget);
  DWORD RunFolderPass(imgcore::VolumeImagePass& pass, const CString& destination);
  // Buffers, volume facts, tail reserve and the used-cluster scan of either runner.
  DWORD PrepareImagePass(imgcore::VolumeImagePass& pass, const CString& destination);
  DWORD AskForNextImageDisc(imgcore::DiscJobState& disc, DWORD pending);
  DWORD WriteImageMapFile(imgcore::VolumeImagePass& pass);
  DWORD ScanNtfsForImage(imgcore::VolumeImagePass& pass);
  DWORD LoadPreviousImage(imgcore::VolumeImagePass& pass);
  DWORD CutSegment(imgcore::VolumeImagePass& pass, bool pendingCompressed);
  ULONGLONG TailReserve(const imgcore::VolumeImagePass& pass) const;
  // A block's `stored` bytes (LZ, or the raw ones when the set is not
  // compressed; a stored length of 0 is a codec that failed) into the ring
  // and its record into the block table, cutting the segment first when it
  // would not fit.
  DWORD StoreBlock(imgcore::VolumeImagePass& pass, const BYTE* stored, DWORD rawLength, DWORD storedLength,
                   ULONGLONG firstOrdinal, DWORD clusters);
  ULONGLONG SpanBytes() const;

  CJobLog m_jobLog{JobLogHome::ProgramFolder};
};
