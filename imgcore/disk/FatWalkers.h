// The walkers of a FAT12, FAT16 or FAT32 partition, read below the file
// system: the structure walk rebuilds the directories into a compact
// directory stream and a directory-only allocation table (files numbered in
// walk order, their first-cluster words holding the number), the data walk
// stores one stream per file in the same order, and the listing walk does
// the structure walk's work and keeps one entry per file for a later burn.
// Everything read from the disk is bounded: chains by the cluster count,
// next clusters to 2 .. count + 1, recursion to 128 levels, and a directory
// that names itself or an ancestor is refused (29). Results: 0, 1121
// cancelled, 1132 read error, 164 (FAT32 data walk read error), 29 damaged
// structure, or a file stream's result.
#pragma once

#include "imgcore/disk/ImageStreams.h"

namespace imgcore {

inline constexpr int kFatWalkMaxDepth = 128;

// Sets the job's data-cluster count and table width from its geometry and
// the volume; the walkers need both.
void PrepareFatWalk(ImageStreamJob& job, const CVolumeAccess& volume);

// Structure walks. A store that is not open is not written: that walk only
// measures (job.directoryStreamBytes, job.tableBytes, counters).
DWORD MapFat16Directory(ImageStreamJob& job, ULONGLONG offset, CMappedFile* directoryStream, CMappedFile* table,
                        CVolumeAccess* volume);
DWORD MapFat32Directory(ImageStreamJob& job, ULONGLONG offset, CMappedFile* directoryStream, CMappedFile* table,
                        CVolumeAccess* volume);

// The measuring walk of a FAT16 (code 1) or FAT32 (code 2) volume, then
// its three stores created to the measured sizes; the job's data total and
// file count set and its walk reset for the next walk; what the walk
// measured in `measured`. 0, the walk's code, or 1130 when a store cannot
// be created.
struct FatMeasure {
  DWORD files = 0;
  ULONGLONG streamBytes = 0;
  ULONGLONG tableBytes = 0;
};
DWORD MeasureFatVolume(ImageStreamJob& job, BYTE code, CVolumeAccess& volume, CMappedFile& directoryStream,
                       CMappedFile& table, CMappedFile& records, FatMeasure& measured);

// Data walks: one stream per file into *segmentFile (replaced at a cut),
// records into recordTable.
DWORD BackupFat16Directory(ImageStreamJob& job, const CString& path, ULONGLONG offset, ImageStreamOutput& output,
                           CVolumeAccess* fatVolume, CVolumeAccess* directoryVolume);
DWORD BackupFat32Directory(ImageStreamJob& job, const CString& path, ULONGLONG offset, ImageStreamOutput& output,
                           CVolumeAccess* fatVolume, CVolumeAccess* directoryVolume);

// Listing walks: the structure walk plus one CImageFileEntry per file.
DWORD ListFat16DirectoryForDisc(ImageStreamJob& job, const CString& path, ULONGLONG offset,
                                CMappedFile* directoryStream, CMappedFile* table, CVolumeAccess* fatVolume,
                                CVolumeAccess* directoryVolume);
DWORD ListFat32DirectoryForDisc(ImageStreamJob& job, const CString& path, ULONGLONG offset,
                                CMappedFile* directoryStream, CMappedFile* table, CVolumeAccess* fatVolume,
                                CVolumeAccess* directoryVolume);

}  // namespace imgcore
