// Test helper: writes an image set of a volume held in memory through the
// engine's own tail writer and page ring, the way the block producer does
// (blocks queued, block records, the MD5 digest of every used cluster in
// its order, cuts), and gives the files back.
#pragma once

#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/SegmentTail.h"

#include <string>
#include <vector>

namespace imagecheck {

struct SetSpec {
  CString destination;                 // Windows path of the set's last segment
  CString setName = u"C:\\sets\\name.QPF on 12/17/26 at 5:00:00 AM";
  BYTE fileSystem = 3;
  BYTE drive = 3;
  DWORD clusterSize = 4096;
  std::vector<BYTE> volume;            // the whole volume
  std::vector<bool> used;              // per cluster; empty: every cluster
  std::vector<bool> changed;           // chained images only: clusters stored
  std::vector<DWORD> cutAfterBlocks;   // block counts after which a segment is cut
  CString password;                    // empty: none
  bool located = false;
  DWORD bootKind = 0;
  BYTE bootIndicator = 0x80;
  DWORD compression = 1;               // 1 stored, 5 LZ
  DWORD backupType = 1;
  DWORD chainPosition = 1;
  ULONGLONG chainStamp = 0;            // of a chained image
  ULONGLONG creationTime = 0x01DB000000000000ull;
  std::vector<BYTE> bootData;          // boot kind 9
  WORD rootDirectoryBytes = 512;       // FAT16
  std::vector<BYTE> bitmapTail;        // after the bitmap: a FAT image's table copy and root
  std::vector<BYTE> bootArea;          // boot sectors read at volume offset 0; empty: from `volume`
  bool olderRankLength = false;        // the rank index one entry short, as older engines wrote it
};

struct WrittenSet {
  std::vector<std::string> files;      // Linux paths, segment 1 first
  std::vector<CString> names;          // the file names written
  ImageVolumeFacts facts;
  ULONGLONG chainStamp = 0;
};

// Writes the set into `linuxFolder`; file names follow the segment-name
// rules of the destination.
WrittenSet WriteImageSet(const SetSpec& spec, const std::string& linuxFolder);

// The set that images the NTFS volume of drive `drive`, whose raw volume is the
// file `linuxImage`: its bytes, with the clusters the NTFS scanner finds in
// use marked, imaged with `compression`.
SetSpec NtfsVolumeSpec(BYTE drive, const std::string& linuxImage, DWORD clusterSize, DWORD compression);

// The engine's own read-back check (a job's verification) of the set that
// WriteImageSet wrote from `spec`: every stored cluster, decoded from its
// segment, against its digest in the set's MD5 table. 0, or the engine's
// code (8106: a cluster and its digest differ). Reads as the job's user.
// Only for the blocks the engine writes (stored or LZ).
DWORD VerifyWithEngine(const SetSpec& spec);

// A volume of `clusters` clusters whose bytes tell where they came from.
std::vector<BYTE> PatternVolume(DWORD clusters, DWORD clusterSize, unsigned seed);

}  // namespace imagecheck
