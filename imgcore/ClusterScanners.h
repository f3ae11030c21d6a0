// The used-cluster scanners of a volume image: which clusters of a volume
// carry data and, for a chained image, which of them may have changed since
// the reference time. Bit i of a bitmap (byte i / 8, bit i mod 8, least
// significant first) is cluster index i; FAT cluster number n is index
// n - 2, NTFS logical cluster n is index n.
//
// FAT volumes (FAT12 read at its own 12-bit stride, FAT16, FAT32) are walked
// from the root over a copy of the first allocation table. The volume is
// hostile: chains are bounded by the cluster count and stop at a cluster
// already taken (a cycle or a cross-link), directories nest at most 128 deep
// and one met twice is refused, and every next cluster must be a data
// cluster. Results: 0, 29 damaged structure, 1102 no store, 1121 cancelled,
// 1132 a volume read failed.
//
// NTFS volumes give their own $Bitmap, read through the MFT copy of the
// disk walkers, minus the root's page and hibernation files and the bad
// clusters; the change bitmap leaves out the clusters of files whose record
// has not changed since the reference time. A record that fails its checks
// is skipped; a damaged MFT, a $Bitmap that cannot be read whole or boot
// figures that do not fit the volume give 164.
#pragma once

#include "common/JobContext.h"
#include "imgcore/disk/ImageJobSetup.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

class CMappedFile;
class CJobLog;

namespace imgcore {

class CVolumeAccess;

inline constexpr DWORD kScanDamaged = 29;
inline constexpr DWORD kScanDamagedMft = 164;
inline constexpr int kScanMaxDepth = 128;

// base - 1 + the set bits among bits 0..k of the byte; base - 1 for k > 7.
ULONGLONG RankInByte(BYTE value, DWORD k, ULONGLONG base);
// Clears `count` bits from `firstBit` within one byte of the store.
void ClearBitsInByte(CMappedFile* store, ULONGLONG firstBit, DWORD count);
// Clears or sets bits first .. first + count - 1 of the store.
void ClearBitRange(CMappedFile* store, ULONGLONG firstBit, ULONGLONG count);
void SetBitRange(CMappedFile* store, ULONGLONG firstBit, ULONGLONG count);
bool TestBit(CMappedFile* store, ULONGLONG bit);

// What a scan reads of the job and what it counts.
struct ClusterScan {
  const JobCommandWord* cancelWord = nullptr;
  PartitionGeometry geometry;  // fileSystemCode 1 FAT16, 2 FAT32
  bool incremental = false;    // backup type 3: the change bitmap is built
  ULONGLONG referenceTime = 0; // FILETIME (UTC) of the previous image
  // Counters of the walk.
  DWORD files = 0;
  ULONGLONG clusters = 0;      // directory clusters one by one, files by size
  ULONGLONG fileBytes = 0;
  ULONGLONG usedClusters = 0;  // bits set below the cluster count
  // NTFS: what the MFT read and the record walk learnt.
  CJobLog* jobLog = nullptr;   // failures of the MFT read are logged when set
  DWORD mftRecordSize = 0;
  ULONGLONG mftRecordCount = 0;
  ULONGLONG pagefileRecord = 0;  // the root's "pagefile.sys", 0 when none
  ULONGLONG hiberfilRecord = 0;  // the root's "hiberfil.sys"
  ULONGLONG bitmapAllocatedBytes = 0;  // $Bitmap's allocated and data lengths
  ULONGLONG bitmapDataBytes = 0;
};

// The position record the directory walkers push while descending.
struct CDirStackEntry {
  DWORD m_position[15] = {};
  WORD m_entry = 0;
  CString m_path;
};

// One directory and, recursively, its subdirectories (offset 0 = the root).
// `fat` holds a copy of the first table; `change` may be null.
DWORD ScanFat16Directory(ClusterScan& scan, ULONGLONG offset, CMappedFile* bitmap, CMappedFile* fat,
                         CVolumeAccess* volume, CMappedFile* change);
DWORD ScanFat32Directory(ClusterScan& scan, ULONGLONG offset, CMappedFile* bitmap, CMappedFile* fat,
                         CVolumeAccess* volume, CMappedFile* change);

// The bitmap of a FAT volume as the image stores it: the bitmap area (cluster
// count / 8 rounded up, then to whole clusters; the bits from the cluster
// count to the next multiple of 64 set), the first table after it and, for
// FAT16, the root directory after that. `change` (incremental only) gets the
// bitmap area's length. Stores are created here; the used-cluster count goes
// into scan.usedClusters and the geometry.
DWORD BuildFatBitmap(ClusterScan& scan, CVolumeAccess* volume, CMappedFile* bitmap, CMappedFile* change);

// Bitmap area bytes of a FAT volume.
ULONGLONG FatBitmapAreaBytes(const PartitionGeometry& geometry);

// The bitmap of an NTFS volume (and, incremental, its change bitmap), both
// created here with $Bitmap's allocated length (at least the cluster count's
// bytes). The used-cluster count after the exclusions goes into
// scan.usedClusters and the geometry; used and free bytes are adjusted.
// 0, 164, 1102, 1121, 1132.
DWORD ScanNtfsVolume(ClusterScan& scan, CVolumeAccess* volume, CMappedFile* bitmap, CMappedFile* change);

// Creates `store` with the allocated length of the non-resident attribute at
// `attributeOffset` of the fixed-up `record` and copies each run's clusters
// to its place. 0, 164 (lengths or runs that do not fit the volume, a run
// past the volume's end), 1102, 1132.
DWORD ReadNtfsAttributeRuns(ClusterScan& scan, CVolumeAccess* volume, CMappedFile* store, const BYTE* record,
                            DWORD attributeOffset);

// Clears every run of that attribute in `bitmap` (a damaged run list clears
// nothing). With `adjust`, the clusters it found set leave the used-cluster
// count and, unless MFT record `recordNumber` is the page or hibernation
// file, move their bytes from the used to the free bytes.
void ExcludeNtfsAttributeRuns(ClusterScan& scan, CMappedFile* bitmap, const BYTE* record, DWORD attributeOffset,
                              ULONGLONG recordNumber, bool adjust);

}  // namespace imgcore
