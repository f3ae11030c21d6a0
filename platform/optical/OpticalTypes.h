// Records, medium codes and result codes of the optical drive layer: what
// the drive library fills for its callers (who zero each record first) and
// the codes its operations answer. In-process records, but callers read
// them by byte offset, so the named offsets are fixed with static_asserts.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstddef>

namespace platform {

// Result codes. 0 is success; the others carry the meanings of the disc
// library's error-text table.
constexpr DWORD kOptOk = 0;
constexpr DWORD kOptNoMemory = 1;
constexpr DWORD kOptNotEnoughSpace = 2;      // the data does not fit on the disc
constexpr DWORD kOptFileExists = 3;          // a file of that name is in the session
constexpr DWORD kOptIncompatibleSession = 14;  // closed disc, or no further session possible
constexpr DWORD kOptFileNotFound = 15;
constexpr DWORD kOptNoRecorder = 17;
constexpr DWORD kOptOpenDeviceFailed = 18;
constexpr DWORD kOptDeviceIoError = 19;      // drive or disc state files unreadable or damaged
constexpr DWORD kOptInvalidParameter = 200;
constexpr DWORD kOptFormatNotSupported = 411;
constexpr DWORD kOptMediumNotReady = 416;    // a session opening found the medium not yet told; ask again
constexpr DWORD kOptBusy = 1002;
constexpr DWORD kOptMediumError = 1003;      // a block could not be read
constexpr DWORD kOptIllegalRequest = 1005;   // erase of a write-once disc, read past the written area
constexpr DWORD kOptWrongWritingMethod = 1013;
constexpr DWORD kOptWriteError = 1014;
constexpr DWORD kOptNoDisc = 1015;

// Medium-type codes. CD codes are this layer's choice (the CD group of the
// callers is 0, 12 and 13).
constexpr BYTE kMediumDvdMinusR = 1;
constexpr BYTE kMediumDvdMinusRw = 2;
constexpr BYTE kMediumDvdPlusRw = 3;
constexpr BYTE kMediumDvdPlusR = 4;
constexpr BYTE kMediumDvdRam = 6;
constexpr BYTE kMediumCdR = 12;
constexpr BYTE kMediumCdRw = 13;
constexpr BYTE kMediumBdR = 31;     // BD-R in sequential recording
constexpr BYTE kMediumBdRRrm = 32;  // BD-R in random recording
constexpr BYTE kMediumBdRe = 33;
constexpr BYTE kMediumNone = 0xFF;

// Disc class byte of DISC_SESSION_TRACK_INFO (10 selects the DVD profiles).
constexpr BYTE kDiscClassCdR = 2;
constexpr BYTE kDiscClassCdRw = 3;
constexpr BYTE kDiscClassDvd = 10;

// Disc status bits (DISC_SESSION_TRACK_INFO byte 18,609, MMC_DISC_INFO byte 2,
// DISC_TOC_INFO byte 2).
constexpr BYTE kDiscStatusEmpty = 0;
constexpr BYTE kDiscStatusAppendable = 1;
constexpr BYTE kDiscStatusClosed = 2;
constexpr BYTE kDiscStatusMask = 0x03;
constexpr BYTE kDiscStatusErasable = 0x10;   // rewritable medium

#pragma pack(push, 1)

// Drive identity and capabilities; callers zero 129 bytes.
struct DRIVE_INFO {
  char name[59];            // 0: vendor and product, 8-bit text
  char revision[14];        // 59: firmware revision, 8-bit text
  char driveLetter;         // 73
  BYTE reserved74[2];
  WORD driveClass;          // 76: 1 writer, 10 a drive that cannot write
  WORD modelCode;           // 78
  BYTE reserved80[4];
  BYTE canErase;            // 84: also the writer flag
  BYTE reserved85[2];
  BYTE capabilityD;         // 87: capability flags of the drive, one byte each
  BYTE capabilityC;         // 88: also: the rewritable-CD mask is valid
  BYTE capabilityB;         // 89
  BYTE capabilityA;         // 90
  DWORD writeSpeedMask;     // 91: general (CD-R); one bit per speed
  DWORD cdRwSpeedMask;      // 95: rewritable CD
  BYTE reserved99[5];
  BYTE capabilityE;         // 104
  BYTE reserved105[4];
  DWORD dvdRSpeedMask;      // 109: types 1 and 4; its bits 0 and 1 double as capability flags
  DWORD dvdRwSpeedMask;     // 113: types 2, 3 and 6
  DWORD bdSpeedMask;        // 117: Blu-ray types
  BYTE reserved121[5];
  BYTE capabilityF;         // 126
  BYTE capabilityG;         // 127
  BYTE driveSetting;         // 128: the drive setting (CDrive::SetDriveSetting)
};
static_assert(sizeof(DRIVE_INFO) == 129);
static_assert(offsetof(DRIVE_INFO, revision) == 59);
static_assert(offsetof(DRIVE_INFO, driveLetter) == 73);
static_assert(offsetof(DRIVE_INFO, driveClass) == 76);
static_assert(offsetof(DRIVE_INFO, modelCode) == 78);
static_assert(offsetof(DRIVE_INFO, canErase) == 84);
static_assert(offsetof(DRIVE_INFO, writeSpeedMask) == 91);
static_assert(offsetof(DRIVE_INFO, cdRwSpeedMask) == 95);
static_assert(offsetof(DRIVE_INFO, dvdRSpeedMask) == 109);
static_assert(offsetof(DRIVE_INFO, dvdRwSpeedMask) == 113);
static_assert(offsetof(DRIVE_INFO, capabilityD) == 87);
static_assert(offsetof(DRIVE_INFO, capabilityA) == 90);
static_assert(offsetof(DRIVE_INFO, capabilityE) == 104);
static_assert(offsetof(DRIVE_INFO, bdSpeedMask) == 117);
static_assert(offsetof(DRIVE_INFO, capabilityF) == 126);
static_assert(offsetof(DRIVE_INFO, capabilityG) == 127);
static_assert(offsetof(DRIVE_INFO, driveSetting) == 128);

// One track of the disc: every session holds one data track.
struct DISC_TRACK_ENTRY {
  WORD session;             // from 1
  WORD track;               // from 1
  DWORD start;              // first block
  DWORD blocks;
  BYTE mode;                // 12: 1 and 2 data (mode 1, mode 2), 3 and 15 audio
  BYTE dataForm;            // 13
  BYTE flags;               // 14: bit 2 a data track (the control nibble's data bit)
  BYTE sessionFormat;       // 15: of the track's session (0x10 CD-I, 0x20 CD-ROM XA)
};
static_assert(sizeof(DISC_TRACK_ENTRY) == 16);
static_assert(offsetof(DISC_TRACK_ENTRY, mode) == 12);
static_assert(offsetof(DISC_TRACK_ENTRY, sessionFormat) == 15);
constexpr BYTE kTrackFlagData = 0x04;

// MODE SENSE page 0x2A (capabilities and mechanical status) as the drive
// answers it; ModeSensePage fills at most 22 bytes.
constexpr BYTE kModePageCapabilities = 0x2A;
constexpr DWORD kCapabilitiesPageBytes = 22;
constexpr BYTE kCapabilityReadsCdR = 0x01;   // byte 2
constexpr BYTE kCapabilityReadsCdRw = 0x02;  // byte 2
constexpr BYTE kCapabilityReadsDvd = 0x08;   // byte 2

constexpr size_t kMaxDiscTracks = 99;

// Disc, session and track information.
struct DISC_SESSION_TRACK_INFO {
  BYTE reserved0[4];
  BYTE discClass;           // 4
  BYTE reserved5[9];
  DWORD usedBlocks;         // 14: blocks up to the end of the last session
  DWORD capacityBlocks;     // 18
  DWORD nextWritable;       // 22: first block of the next session, 0 when none can follow
  DWORD freeBlocks;         // 26: writable blocks (as the free-block query answers)
  WORD sessionCount;        // 30
  WORD trackCount;          // 32
  BYTE reserved34[7];
  BYTE mediumType;          // 41
  BYTE reserved42[22];
  DISC_TRACK_ENTRY tracks[kMaxDiscTracks];  // 64
  BYTE reserved1648[18609 - 1648];
  BYTE discStatus;          // 18,609: bits 0-1 status, bit 4 rewritable
  BYTE reserved18610[23441 - 18610];
};
static_assert(sizeof(DISC_SESSION_TRACK_INFO) == 23441);
static_assert(offsetof(DISC_SESSION_TRACK_INFO, discClass) == 4);
static_assert(offsetof(DISC_SESSION_TRACK_INFO, usedBlocks) == 14);
static_assert(offsetof(DISC_SESSION_TRACK_INFO, mediumType) == 41);
static_assert(offsetof(DISC_SESSION_TRACK_INFO, tracks) == 64);
static_assert(offsetof(DISC_SESSION_TRACK_INFO, discStatus) == 18609);

// Table of contents; callers zero 102 bytes.
struct DISC_TOC_INFO {
  BYTE reserved0[2];
  BYTE discStatus;          // 2: bits 0-1 status, bit 4 erasable
  BYTE firstTrack;          // 3
  BYTE lastTrack;           // 4
  BYTE sessionCount;        // 5
  BYTE reserved6[2];
  struct Entry {            // 8: up to ten tracks
    BYTE session;
    BYTE track;
    BYTE reserved[2];
    DWORD start;
  } entries[10];
  BYTE reserved88;
  DWORD freeBlocks;         // 89: first size value
  DWORD reserved93;
  DWORD usedBlocks;         // 97: second size value
  BYTE mediumType;          // 101
};
static_assert(sizeof(DISC_TOC_INFO) == 102);
static_assert(offsetof(DISC_TOC_INFO, entries) == 8);
static_assert(offsetof(DISC_TOC_INFO, freeBlocks) == 89);
static_assert(offsetof(DISC_TOC_INFO, usedBlocks) == 97);
static_assert(offsetof(DISC_TOC_INFO, mediumType) == 101);

// READ DISC INFORMATION as a drive answers it (multi-byte fields big-endian).
struct MMC_DISC_INFO {
  BYTE length[2];
  BYTE status;              // 2: bits 0-1 disc status, bits 2-3 last session state, bit 4 erasable
  BYTE firstTrack;          // 3
  BYTE sessionsLsb;         // 4
  BYTE firstTrackLastSession;  // 5
  BYTE lastTrackLastSession;   // 6
  BYTE flags;               // 7: bits 0-1 background format status (BackgroundFormat)
  BYTE discType;            // 8
  BYTE reserved9[7];
  BYTE lastLeadIn[4];       // 16
  BYTE lastLeadOut[4];      // 20
  BYTE reserved24[10];
};
static_assert(sizeof(MMC_DISC_INFO) == 34);

// READ TRACK INFORMATION (multi-byte fields big-endian).
struct MMC_TRACK_INFO {
  BYTE length[2];
  BYTE trackLsb;            // 2
  BYTE sessionLsb;          // 3
  BYTE reserved4;
  BYTE trackMode;           // 5: bits 0-3 track mode
  BYTE dataMode;            // 6: bit 5 packet, bit 6 blank
  BYTE validFlags;          // 7: bit 0 next writable address valid
  BYTE start[4];            // 8
  BYTE nextWritable[4];     // 12
  BYTE freeBlocks[4];       // 16
  BYTE packetSize[4];       // 20
  BYTE size[4];             // 24
  BYTE reserved28[8];
};
static_assert(sizeof(MMC_TRACK_INFO) == 36);

// READ FORMAT CAPACITIES; callers pass 108 bytes.
struct FORMAT_CAPACITY_DATA {
  BYTE reserved0[3];
  BYTE listLength;          // 3
  BYTE currentBlocks[4];    // 4
  BYTE currentType;         // 8
  BYTE currentBlockLength[3];
  struct Descriptor {       // 12
    BYTE blocks[4];
    BYTE formatType;        // bits 7-2 type, 1-0 subtype
    BYTE parameter[3];
  } descriptors[12];
};
static_assert(sizeof(FORMAT_CAPACITY_DATA) == 108);
static_assert(offsetof(FORMAT_CAPACITY_DATA, descriptors) == 12);

// Link extents reported by random writes.
struct LINK_BLOCK_INFO {
  DWORD valid;
  DWORD first;
  DWORD second;
};
static_assert(sizeof(LINK_BLOCK_INFO) == 12);

// Write parameters handed to a format.
struct MMC_WRITE_MODE_PAGE_INFO {
  DWORD blockSize;
  BYTE afterBlockSize;
  BYTE trackMode;
  BYTE fixedPackets;
  BYTE dataBlockType;
  BYTE sessionFormat;
  BYTE subHeader[4];
  BYTE reserved;
  DWORD packetSize;
  WORD audioPauseLength;
  BYTE reserved2[14];
};

// A request block of a drive command as the format and blank callbacks see it.
constexpr BYTE kSrbPending = 0;
constexpr BYTE kSrbComplete = 1;
constexpr BYTE kSrbError = 4;
struct SRB_ExecSCSICmd {
  BYTE command;             // 2: execute a command
  BYTE status;              // 1: kSrbPending, kSrbComplete or kSrbError
  BYTE cdbLength;
  BYTE reserved;
  DWORD errorCode;          // the library's code when status is kSrbError
  BYTE cdb[16];             // cdb[0] is the command's operation code
};

using OpticalCallback = void (*)(SRB_ExecSCSICmd* request);

#pragma pack(pop)

}  // namespace platform
