// Read-back verification of a whole-disk partition image in a folder: the
// set's last segment is found by its tail (set name and segment number,
// never its file name), and every stored stream is read back from its
// segments, exploded where imploded, and compared byte for byte with the
// partition, following the FAT chain or the NTFS runs again. A stream that
// differs is a report line ("File check failed :" and its name), and the
// verification as a whole then fails: its result is not success. The
// job's thread, after the partition's image is closed.
#pragma once

#include "common/DclCodec.h"
#include "imgcore/disk/DiscImageReaders.h"
#include "imgcore/disk/ImageStreams.h"

#include <memory>
#include <utility>

namespace imgcore {

// Where the pieces of the stream being checked lie: the folders of the
// set's segments, the set's stored name, the segment being read.
struct VerifyPieces {
  std::vector<CString> folders;
  std::vector<BYTE> setName;  // UTF-16 with NUL, as the tails store it
  std::vector<std::pair<DWORD, CString>> found;  // segment number -> file
  platform::FileHandle handle;  // the open segment
  DWORD openNumber = 0;
  ULONGLONG headerAt = 0;       // its tail's header: stream data lies before it
  ULONGLONG tableAt = 0;        // its record table
  ULONGLONG records = 0;
  std::vector<BYTE> compare, work;
  // Segments on a disc, read through the drive; `found` then names the
  // segments the disc holds by their names on it.
  platform::CNodetree32* discSession = nullptr;
  platform::CDrive* discDrive = nullptr;
  std::unique_ptr<CDiscImageReader> disc;
  // A segment written in random-write mode: its data in the virtual file
  // its DLBA and LINK records place (the tail file holds only the tail).
  std::unique_ptr<CLinkedDiscReader> linked;
  ULONGLONG dataEnd = 0;        // stream data lie before it
};

// The check of a stream whose piece in the segment being verified is not
// its last. It goes on at the verification of the segment that holds the
// next piece, which may lie on the next disc once this one has left the
// drive, from where it stopped: the decoder's state, where the compare
// stands on the partition, the stored bytes read so far. A copy goes on
// the same way, so a segment written again after a Retry is checked from
// the same place.
struct CarriedCheck {
  bool set = false;
  ULONGLONG recordNumber = 0;
  DWORD nextSegment = 0;
  ULONGLONG storedRead = 0;
  ImageStreamContext context;   // its pointers are set again when it goes on
  std::vector<ULONGLONG> runs;  // NTFS: the attribute's runs, the current one at runAt
  size_t runAt = 0;
  ULONGLONG volumeAt = 0;
  dcl::Exploder decoder;
};

// The check of one FAT stream (record `record`) or NTFS stream (its
// attribute at `attributeOffset` of its record body in the MFT copy).
// The context holds the segment file positioned at the stream's first piece
// and its piece counters. 0; 1034 for a stream that differs (after its
// report line); 1121; 1132. With `carry`, the stream goes on past the
// pieces the context reaches: unless it differs already, its check is kept
// there (0).
DWORD VerifyFatStream(ImageStreamJob& job, CVolumeAccess* volume, CVolumeAccess* fatVolume,
                      ImageStreamContext& context, const ImageStreamRecord& record, const CString& name,
                      CarriedCheck* carry = nullptr);
DWORD VerifyNtfsStream(ImageStreamJob& job, CVolumeAccess* volume, ImageStreamContext& context,
                       const ImageStreamRecord& record, WORD attributeOffset, CMappedFile* mft, const CString& name,
                       CarriedCheck* carry = nullptr);

// Verifies the set whose segment `setPath` names (its folder and those of
// the job's segment list are searched for segment `lastSegment`; setPath
// becomes that file). Report lines 1032, then 1033 on success; else the
// failure's text (or the 1135 lines of the streams that differ) and 1034.
// 0; 1135 when a stream differs; 1102, 1121, 1130, 1132 otherwise.
DWORD VerifyPartitionImage(ImageStreamJob& job, CString& setPath, CMappedFile* mft, DWORD lastSegment);

// Verifies segment `segmentNumber` of a partition image on the disc in
// `drive`, whose segments `onDisc` lists: every stream with a piece in it.
// A stream continued from an earlier segment goes on from `carriedIn`
// (else it is read from its first piece when this disc holds them all, or
// left out); the stream that goes on in the next segment leaves its check
// in `carriedOut` (none: it is left out). Report lines and results as above.
DWORD VerifyDiscSegment(ImageStreamJob& job, platform::CNodetree32* session, platform::CDrive* drive,
                        const std::vector<std::pair<DWORD, CString>>& onDisc, DWORD segmentNumber,
                        CMappedFile* mft, const CarriedCheck* carriedIn = nullptr,
                        CarriedCheck* carriedOut = nullptr);

}  // namespace imgcore
