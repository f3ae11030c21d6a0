// What a whole-disk job keeps of the optical drive while it burns partition
// images onto discs: the writer, the disc session, the write mode and the
// flags that carry from one partition to the next, the disc's free bytes,
// the resume point of a Retry, and the waits. The burning itself is
// CFerrow32Doc's (DiscBurn.cpp): segments are written through the disc
// library's file writes, each closed segment is burnt as a session of its
// own, so a disc in the drive always holds whole, readable segments, and a
// segment that fails is written again from its start on a fresh disc.
// The job's thread.
#pragma once

#include "imgcore/disk/ImageVerify.h"
#include "platform/core/MessageBoxCodes.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/optical/Drive.h"
#include "platform/optical/Nodetree.h"

#include <functional>
#include <utility>
#include <vector>

namespace imgcore {

// Message-box styles and answers of the disc prompts (the suite's own set).
inline constexpr DWORD kMbOkCancel = msgbox::kOkCancel;
inline constexpr DWORD kMbRetryCancel = msgbox::kRetryCancel;
inline constexpr DWORD kMbIconHand = msgbox::kIconStop;
inline constexpr DWORD kMbIconInformation = msgbox::kIconInformation;
inline constexpr DWORD kMbTopmost = msgbox::kTopmost;
inline constexpr int kIdOk = msgbox::kIdOk;
inline constexpr int kIdRetry = msgbox::kIdRetry;

// A disc with this much free or less takes no segment.
inline constexpr ULONGLONG kDiscMinimumFree = 6291456;
// After a cut, more than this keeps the next segment on the same disc.
inline constexpr ULONGLONG kDiscSameDiscFree = 6293504;
inline constexpr ULONGLONG kDiscReservedBlocks = 3072;
inline constexpr ULONGLONG kDiscFreeCeiling = 4294705151ull;  // 4 GiB - 256 KiB - 1
inline constexpr DWORD kDiscHeaderReserve = 1400000;
inline constexpr DWORD kDiscWaitAfterNewDiscMs = 10000;
inline constexpr size_t kDiscWriteGather = 262144;
inline constexpr DWORD kDiscBusyWaitMs = 2000;
// The link slots a random write fills.
inline constexpr int kDiscLinkSlots = 32;

// Whether a disc of this medium-type code takes segments in random-write
// mode (the data in the session's virtual file, the tail in a plain file
// with the DLBA and LINK records): the media that record at random, BD-R
// in random recording and BD-RE, written by packets.
bool UsesRandomWrite(BYTE mediumType, BYTE writeMethod);
// The largest segment a random-write disc takes: its tail counts the link
// values in 16 bits, and the drive reports at most one link range per
// packet of `packetBlocks`.
ULONGLONG RandomSegmentCeiling(DWORD packetBlocks);

// The usable bytes of a disc with `freeBlocks` writable blocks: less the
// drive's reserve and, for packet writing, 7 link blocks per packet of
// `packetBlocks`; 0 when nothing is left.
ULONGLONG DiscUsableBytes(ULONGLONG freeBlocks, bool packetWriting, DWORD packetBlocks);

// 1 when the disc in the drive holds no data, else 0 (also without a drive,
// after three busy answers or on any failure).
int IsMediumBlank(platform::CDrive* drive, const std::function<void(DWORD)>& sleep);

struct DiscJobState {
  char16_t letter = 0;
  platform::CDrive* drive = nullptr;
  platform::CNodetree32 session;
  bool libraryHeld = false;  // the drive library is initialised for the job
  bool sessionOpen = false;
  bool fileOpen = false;
  BYTE writeMethod = 1;      // 0 track-at-once
  CString discName;
  BYTE writeMode = 'g';      // 'e' append, 'f' overwrite, 'g' ask
  bool eject = false;
  bool printCover = false;
  bool firstPartitionDone = false;
  bool eraseNeeded = false;
  bool lastPartition = false;
  bool bootable = false;
  ULONGLONG bootReserved = 0;
  ULONGLONG freeBytes = 0;
  DWORD headerReserve = kDiscHeaderReserve;
  ULONGLONG totalOnDiscs = 0;
  BYTE speed = 8;
  // Random-write mode of the open segment: its data go to the session's
  // virtual file from `virtualStart`, `virtualBytes` so far, and every
  // random write's link ranges are kept (first, second, ...) for the tail.
  bool randomWrite = false;
  DWORD virtualStart = 0;
  ULONGLONG virtualBytes = 0;
  std::vector<DWORD> linkExtents;
  // The file being opened is the set file: always a plain file.
  bool plainFile = false;
  // The boot image a bootable job's discs receive, and whether it exists.
  CString bootImage;
  // A verification of a segment before the last failed: the job fails at
  // its end (1135) though it goes on writing.
  bool verifyFailed = false;
  // The check of the stream that goes on in the open segment, carried from
  // the verification of the segment before (none when it was not verified).
  CarriedCheck carried;
  // The segments of the current partition on the disc in the drive, by
  // number, with their names on the disc.
  std::vector<std::pair<DWORD, CString>> segmentsOnDisc;

  // Where a Retry starts again: the stream that was being written when the
  // open segment began, and what of it lies in earlier segments.
  struct Resume {
    bool set = false;
    size_t index = 0;          // in the entry array
    ULONGLONG earlierBytes = 0;
    BYTE pieceCount = 1;       // the piece number of the open segment's piece
    WORD segment = 1;
    ULONGLONG progressBefore = 0;
  } resume;
  ULONGLONG streamStartProgress = 0;  // the job's progress when the current stream began

  // Seams. Every wait (10 s after a new disc, 2 s for a busy drive) goes
  // through `sleep`; `prepareRewritableDisc` prepares a disc before it is
  // written (a DVD-RW is formatted); `measureFree`, when set, answers the
  // free-space measure in place of the drive (0 or 1101 with the bytes).
  std::function<void(DWORD milliseconds)> sleep;
  std::function<DWORD(platform::CDrive* drive)> prepareRewritableDisc;
  std::function<DWORD(ULONGLONG* bytes)> measureFree;

  // What the open segment file has been given and the library not yet:
  // pieces gathered to kDiscWriteGather bytes, so that the image's small
  // pieces reach the drive as few large writes. A write fault of the
  // gathered bytes fails the open segment as one of its own would.
  std::vector<BYTE> pending;

  void Wait(DWORD milliseconds) const;
  // Appends to the open segment file; 0 or the library's code.
  DWORD Write(const void* bytes, DWORD count);
  // Hands the gathered bytes to the library; 0 or its code.
  DWORD Flush();
  // Appends the link ranges of the valid slots (up to the first invalid one).
  void AddLinkExtents(const platform::LINK_BLOCK_INFO* slots, int count);
  // Closes the virtual file of a random-write segment, its last link ranges
  // kept: 0 or the library's code.
  DWORD CloseVirtualFile();
  // Drops the open session unburnt, with what was gathered for it.
  void AbandonSession();
  // Drops the writer and the library's hold: the job's end.
  void Release();
};

}  // namespace imgcore
