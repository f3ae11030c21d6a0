#include "imgcore/disk/RestoreToPartition.h"

#include "common/JobLog.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageReport.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/SegmentFiles.h"
#include "imgcore/VolumeAccess.h"
#include "imgcore/VolumeFormatter.h"
#include "imgcore/VolumeImageRestore.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/disk/FatRebuild.h"
#include "imgcore/disk/DiskTools.h"
#include "imgcore/disk/NtfsRebuild.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace imgcore {

namespace {

constexpr DWORD kSector = 512;
constexpr DWORD kUnsupported = 1123;
constexpr DWORD kDamaged = 8106;

// The first and the last segment of the set, their tails read: the first
// holds the start of the data and the directory stream, the last the disk
// record and the boot area.
struct SetSegments {
  CString firstPath, lastPath;
  SegmentTail first, last;
  platform::FileHandle firstFile;
};

DWORD TailResult(DWORD read) { return read == 1132 ? 1132 : read == 0 ? 0 : kDamaged; }

// Segment `number` of the set named `setName`, found by its tail in the
// folder of `near`.
DWORD FindSegment(const CString& near, const std::vector<BYTE>& setName, DWORD number, CString& path,
                  platform::FileHandle& file, SegmentTail& tail) {
  CString found = FolderOf(near);
  if (FindSegmentInFolder(found, setName, number) != 1) return kImgIdsCannotOpenFile;
  file = OpenSetFileForReading(found);
  if (!file.IsValid()) return kImgIdsCannotOpenFile;
  if (DWORD r = TailResult(ReadRebuildTail(file, tail))) return r;
  if (tail.trailer.segmentNumber != number || tail.nameBytes != setName) return kDamaged;
  path = found;
  return 0;
}

DWORD LocateSet(const CString& imagePath, SetSegments& s) {
  platform::FileHandle given = OpenSetFileForReading(imagePath);
  if (!given.IsValid()) return kImgIdsCannotOpenFile;
  SegmentTail tail;
  if (DWORD r = TailResult(ReadRebuildTail(given, tail))) return r;
  const DWORD number = tail.trailer.segmentNumber;
  if (tail.trailer.last == 1) {
    s.last = tail;
    s.lastPath = imagePath;
  } else {
    for (DWORD n = number + 1; s.lastPath.IsEmpty(); ++n) {
      if (n > kMaxSegments) return kDamaged;
      platform::FileHandle file;
      SegmentTail next;
      CString path;
      if (DWORD r = FindSegment(imagePath, tail.nameBytes, n, path, file, next)) return r;
      if (next.trailer.last == 1) {
        s.last = std::move(next);
        s.lastPath = path;
      }
    }
  }
  if (number == 1) {
    s.first = std::move(tail);
    s.firstPath = imagePath;
    s.firstFile = std::move(given);
    return 0;
  }
  const std::vector<BYTE> name = tail.nameBytes;
  return FindSegment(imagePath, name, 1, s.firstPath, s.firstFile, s.first);
}

DWORD ReadBytes(platform::FileHandle& file, ULONGLONG at, ULONGLONG count, std::vector<BYTE>& out) {
  out.assign(static_cast<std::size_t>(count), 0);
  if (count == 0) return 0;
  DWORD got = 0;
  if (SeekFile64(file, static_cast<LONGLONG>(at), FILE_BEGIN) < 0 ||
      !platform::ReadFile(file, out.data(), static_cast<DWORD>(count), &got) || got != count) {
    return 1132;
  }
  return 0;
}

// The image's boot code onto a target of the same file system; the
// target keeps its own boot parameters, its FSInfo sector and its backup
// boot sectors, and nothing is written past its reserved sectors. A FAT16
// boot code does not start a FAT32 volume: that pair keeps the target's.
void WriteBootCode(const SetSegments& s, CVolumeAccess& v, const TargetLayout& t, DWORD imageCode) {
  const SegmentTail& last = s.last;
  const DWORD bytes = last.info.bootSectorBytes;
  if (last.diskRecord.empty() || bytes <= kSector || imageCode != t.fileSystem || last.tailDataStart < bytes) return;
  platform::FileHandle file = OpenSetFileForReading(s.lastPath);
  std::vector<BYTE> boot;
  if (!file.IsValid() || ReadBytes(file, last.tailDataStart - bytes, bytes, boot) != 0) return;
  BYTE own[kSector];
  if (!ReadTarget(v, 0, own, kSector)) return;
  if (t.fileSystem == 1) {
    WriteTarget(v, 80, boot.data() + 80, 510 - 80);
    WriteTarget(v, kSector, boot.data() + kSector, bytes - kSector);
    return;
  }
  WriteTarget(v, 90, boot.data() + 90, 510 - 90);
  const DWORD reserved = Le16(own + 14);
  const DWORD info = Le16(own + 48);
  const DWORD backup = Le16(own + 50);
  for (DWORD k = 1; k < bytes / kSector && k < reserved; ++k) {
    if (k == info || k == backup || k == backup + 1) continue;
    WriteTarget(v, static_cast<ULONGLONG>(k) * kSector, boot.data() + k * kSector, kSector);
  }
}

// A FAT32 target's backup boot sector made a copy of its boot sector again.
void MirrorBootSector(CVolumeAccess& v, const TargetLayout& t) {
  if (t.fileSystem != 2) return;
  BYTE boot[kSector];
  if (!ReadTarget(v, 0, boot, kSector)) return;
  const DWORD backup = Le16(boot + 50);
  if (backup == 0 || backup == 0xFFFF || backup >= Le16(boot + 14)) return;
  WriteTarget(v, static_cast<ULONGLONG>(backup) * kSector, boot, kSector);
}

bool ZeroFirstFat(CVolumeAccess& v, const TargetLayout& t) {
  std::vector<BYTE> zero(65536, 0);
  for (ULONGLONG done = 0; done < t.fatBytes;) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(zero.size(), t.fatBytes - done));
    if (!WriteTarget(v, t.fatStart + done, zero.data(), n)) return false;
    done += n;
  }
  return true;
}

// The rebuild dispatcher: the walker of the pair (image file system,
// target file system).
DWORD RebuildFileSystem(FatRebuild& rebuild, DWORD imageCode, DWORD targetCode) {
  if (imageCode == 1 && targetCode == 1) return RebuildFat16Volume(rebuild);
  if (imageCode == 2 && targetCode == 2) return RebuildFat32Volume(rebuild);
  if (imageCode == 1 && targetCode == 2) return RebuildFat16OntoFat32Volume(rebuild);
  // NTFS onto NTFS is rebuilt record by record, not by these walkers.
  return kUnsupported;
}

// The image side of a rebuild from a partition image of the file-based
// layout: its first segment open, its record table found, its two tables
// (the directory stream and its chains, or the saved MFT and its record
// bitmap) read.
DWORD OpenRebuildImage(CFerrow32Doc& doc, SetSegments& s, DWORD imageCode, FatRebuild& r) {
  const SegmentTail& t = s.first;
  // Only an image of the file-based layout holds a directory stream and
  // file records; a cluster image restores cluster for cluster.
  if (t.info.hasBlockTable == 1 || t.header.backupType != 0) return kImgIdsWrongImageFile;
  r.doc = &doc;
  FatRebuildImage& image = r.image;
  image.fileSystem = imageCode;
  image.clusterSize = t.ClusterSize();
  image.rootBytes = imageCode == 1 ? t.info.rootDirectoryBytes : 0;
  image.compression = t.header.compression;
  image.perRecordCompression = t.header.formatLevel == 5;
  image.totalBytes = s.last.info.imageBytes;
  const DWORD cs = image.clusterSize;
  if (cs < kSector || cs > 65536 || (cs & (cs - 1)) != 0 || image.rootBytes % 32 != 0) return kDamaged;
  try {
    if (DWORD e = ReadBytes(s.firstFile, t.bitmapOffset, t.info.bitmapBytes, image.directories)) return e;
    if (DWORD e = ReadBytes(s.firstFile, t.rankIndexOffset, t.info.rankIndexBytes, image.table)) return e;
  } catch (const std::bad_alloc&) {
    doc.JobLog().WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
    return kImgIdsMemoryFailed;
  }
  image.segment = std::move(s.firstFile);
  image.segmentPath = s.firstPath;
  image.setName = t.nameBytes;
  UseRebuildSegment(image, t);
  doc.m_setName = t.SetName();
  doc.m_segmentPath = s.firstPath;
  return 0;
}

DWORD RebuildFat(CFerrow32Doc& doc, CVolumeAccess& target, const TargetLayout& layout, SetSegments& s,
                 DWORD imageCode, bool& changed) {
  FatRebuild r;
  if (DWORD e = OpenRebuildImage(doc, s, imageCode, r)) return e;
  r.volume = &target;
  r.target = layout;
  changed = true;
  if (!ZeroFirstFat(target, layout)) return platform::GetLastError() != 0 ? platform::GetLastError() : 1133;
  DWORD result = 0;
  try {
    result = RebuildFileSystem(r, imageCode, layout.fileSystem);
  } catch (const std::bad_alloc&) {
    doc.JobLog().WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
    result = kImgIdsMemoryFailed;
  }
  return result;
}

// The NTFS boot code of the image behind the target's own boot parameters
// (bytes 80 to 509 and the sectors after the first), then the backup boot
// sector made a copy of sector 0 again.
void WriteNtfsBootCode(const SetSegments& s, CVolumeAccess& v) {
  const SegmentTail& last = s.last;
  const DWORD bytes = last.info.bootSectorBytes;
  if (!last.diskRecord.empty() && bytes > kSector && bytes <= 8192 && last.tailDataStart >= bytes) {
    platform::FileHandle file = OpenSetFileForReading(s.lastPath);
    std::vector<BYTE> boot;
    if (file.IsValid() && ReadBytes(file, last.tailDataStart - bytes, bytes, boot) == 0) {
      WriteTarget(v, 80, boot.data() + 80, 510 - 80);
      WriteTarget(v, kSector, boot.data() + kSector, bytes - kSector);
    }
  }
  CopyNtfsBootToBackup(v);
}

// What an NTFS rebuild that ended part way left: the walk had begun to
// write the target, whose $MFT and bitmaps then no longer agree.
struct NtfsOutcome {
  bool unfinished = false;
  DWORD clusterSize = 0;
};

// NTFS onto NTFS, record by record: an image of the current layout through
// the image stream reader, a partition image through its stream records.
DWORD RebuildNtfs(CFerrow32Doc& doc, CVolumeAccess& target, SetSegments& s, const NtfsPartitionWalk& walk,
                  NtfsOutcome* outcome) {
  NtfsRebuildJob job;
  job.stream.cancelWord = doc.m_commandWord;
  job.stream.jobLog = &doc.JobLog();
  if (doc.m_progressReport.IsValid()) job.stream.report = &doc.m_progressReport;
  job.totalBytes = s.last.info.usedBytes;
  DWORD result = kUnsupported;
  try {
    if (s.first.info.hasBlockTable == 1) {
      result = RebuildNtfsFromImageStream(job, s.lastPath, target);
    } else {
      FatRebuild r;
      r.volume = &target;
      result = OpenRebuildImage(doc, s, 3, r);
      if (result == 0) {
        result = walk ? walk(job, r, s.first, target)
                      : RebuildNtfsFromSegments(job, r, s.first, r.image.directories, r.image.table, target);
      }
    }
  } catch (const std::bad_alloc&) {
    doc.JobLog().WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
    result = kImgIdsMemoryFailed;
  }
  doc.m_restoredBytes += job.restoredBytes;
  if (result == kUnsupported) ReportRestoreLine(doc, kUnsupported);
  // Record 0's data is the walk's first attribute: nothing is written
  // before it is counted.
  if (outcome != nullptr && result != 0 && job.itemCounter != 0) {
    outcome->unfinished = true;
    outcome->clusterSize = job.clusterSize;
  }
  if (result != 0) return result;
  WriteNtfsBootCode(s, target);
  MarkBootPartition(s.last, target);
  return 0;
}

int RestoreOnTarget(CFerrow32Doc& doc, CVolumeAccess& target, const CString& imagePath,
                    const NtfsPartitionWalk& ntfsWalk, NtfsOutcome* outcome) {
  doc.m_ioFailed = 0;
  TargetLayout layout;
  const bool laidOut = ReadTargetLayout(target, layout);
  SetSegments s;
  if (DWORD e = LocateSet(imagePath, s)) return static_cast<int>(e);
  const DWORD imageCode = s.first.info.fileSystem == 4 ? 3 : s.first.info.fileSystem;
  // A pair without a walker is refused before anything of the target is
  // touched.
  if (!laidOut || !RebuildPairSupported(imageCode, layout.fileSystem)) {
    ReportRestoreLine(doc, kUnsupported);
    return kUnsupported;
  }
  // The rebuild's writes are synced behind it as it goes, so that the flush
  // at its end finds little left; a sync that fails fails that flush.
  target.SyncBehind();
  if (imageCode == 3) {
    const DWORD rebuilt = RebuildNtfs(doc, target, s, ntfsWalk, outcome);
    return static_cast<int>(rebuilt != 0 ? rebuilt : FlushRestoreTarget(doc, target));
  }
  bool changed = false;
  DWORD result = RebuildFat(doc, target, layout, s, imageCode, changed);
  if (result == 0) {
    WriteBootCode(s, target, layout, imageCode);
    MarkBootPartition(s.last, target);
    // The target keeps its own boot parameters: its label and free-count
    // hints become those of the rebuilt root and tables. One that did not
    // reach the target fails the restore.
    bool written = CopyFirstFat(target, layout);
    written &= RefreshFatHints(target, layout);
    MirrorBootSector(target, layout);
    if (!written) result = ERROR_WRITE_FAULT;
    if (result == 0) result = FlushRestoreTarget(doc, target);
  } else if (changed) {
    EmptyFatLayout(target, layout);
    MirrorBootSector(target, layout);
  }
  return static_cast<int>(result);
}

// The partition of a whole disk whose NTFS rebuild ended part way is
// formatted empty again, as the restore found it, and the report says so
// with the reason: no tool finds a volume there whose $MFT, mirror and
// bitmaps disagree.
void EmptyUnfinishedNtfs(CFerrow32Doc& doc, const CString& imagePath, const NtfsOutcome& outcome, int result) {
  VolumeFormatRecord record;
  record.driveNumber = static_cast<int>(doc.m_sourceDrive);
  const bool emptied = FormatVolume(record, kFileSystemNtfs, outcome.clusterSize) == 1;
  CString line;
  line.Format(u"The NTFS partition of drive %c: (%s) is not restored: its rebuild ended with %d %s; ",
              static_cast<int>(u'A' + doc.m_sourceDrive - 1), imagePath.GetString(), result,
              LoadImgcoreString(static_cast<DWORD>(result)).GetString());
  line += emptied ? CString(u"it is left an empty NTFS volume.") : CString(u"it could not be formatted empty again.");
  if (!emptied) doc.JobLog().WriteLine(u"Format volume failed!", platform::GetLastError());
  for (platform::FileHandle* f : {&doc.m_progressReport, &doc.m_summaryReport}) {
    if (f->IsValid()) SendStatusLine(f, line);
  }
}

}  // namespace

int RestoreToPartitionOn(CFerrow32Doc& doc, CVolumeAccess& target, const CString& imagePath, DWORD jobId,
                         DWORD flag, const NtfsPartitionWalk& ntfsWalk) {
  (void)jobId;
  (void)flag;
  return RestoreOnTarget(doc, target, imagePath, ntfsWalk, nullptr);
}

int RestoreToPartition(CFerrow32Doc& doc, const CString& imagePath, DWORD jobId, DWORD flag) {
  if (doc.m_restoreTarget) return RestoreToPartitionOn(doc, *doc.m_restoreTarget, imagePath, jobId, flag);
  CVolumeAccess target(static_cast<UINT>(doc.m_sourceDrive));
  if (target.m_valid != 1) return kImgIdsInitializeFailed;
  if (!target.LockNTVolume()) return kImgIdsCannotLockVolume;
  target.Initial(65536);
  const bool ntfs = target.m_fileSystem == 3 || target.m_fileSystem == 4;
  NtfsOutcome outcome;
  const int result = RestoreOnTarget(doc, target, imagePath, {}, &outcome);
  target.UnlockNTVolume();
  target.Close();
  if (outcome.unfinished) EmptyUnfinishedNtfs(doc, imagePath, outcome, result);
  // An NTFS target is checked whatever the result, once it is free again.
  if (ntfs) RunChkdsk(static_cast<int>(doc.m_sourceDrive));
  return result;
}

}  // namespace imgcore
