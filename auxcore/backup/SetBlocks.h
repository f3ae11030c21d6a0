// The fixed-size blocks of a data volume's trailer (SSET, FILE, ESET) and the
// block area in which the engine builds them before it writes them. The
// structs are the stored bytes themselves (packed, little-endian); the area
// is owned by one engine object and used by one thread at a time.
//
// Volume layout: data area | SSET (158) | SSET strings | FILE records | ESET (142).
// Every block starts with the 74-byte common header. SSET strings are UTF-16LE
// with terminator, in this order: volume path, set label, password (encrypted
// sets), volume-name list (spanning sets: names one after another plus one
// more zero character). All string lengths are byte counts with terminator.
// A FILE record is the 130-byte block followed by the entry's path. The ESET
// is always the last 142 bytes; it points back to the SSET.
#pragma once

#include "platform/core/Win32Types.h"

#include <bit>
#include <cstddef>

static_assert(std::endian::native == std::endian::little, "set blocks are stored in host order");

inline constexpr size_t kBlockHeaderSize = 74;
inline constexpr size_t kSsetBlockSize = 158;
inline constexpr size_t kFileBlockSize = 130;
inline constexpr size_t kEsetBlockSize = 142;
inline constexpr BYTE kSetFormatVersion = 5;
inline constexpr WORD kSsetMagic = 0x8888;

// Compression markers and encryption kinds of a set.
inline constexpr WORD kCompressionNone = 0;
inline constexpr WORD kCompressionComponent = 0xC106;
inline constexpr WORD kCompressionLz = 0xC10A;
inline constexpr WORD kEncryptionNone = 0;
inline constexpr WORD kEncryptionAes128 = 129;
inline constexpr WORD kEncryptionAes192 = 193;
inline constexpr WORD kEncryptionAes256 = 257;

// Entry kinds and flags of FILE blocks.
inline constexpr DWORD kEntryKindFile = 100;
inline constexpr DWORD kEntryKindFolder = 101;
inline constexpr DWORD kEntryKindComputer = 102;
inline constexpr DWORD kEntryHasData = 0x01;
inline constexpr DWORD kEntryPieceComplete = 0x02;
inline constexpr DWORD kEntryUnreadable = 0x10;
inline constexpr DWORD kEntryChecksum = 0x20;
inline constexpr DWORD kEntryCompressed = 0x40;
inline constexpr DWORD kEntryEnciphered = 0x80;

// What a file entry (kind 100) is on Linux, in the FILE block's user value
// (offset 102), which sets made before it hold as 0 and older readers pass
// over: a plain file is 0, so its bytes are those of every older set.
inline constexpr DWORD kFileKindPlain = 0;
inline constexpr DWORD kFileKindLink = 1;         // a symbolic link (its text in a reparse stream)
inline constexpr DWORD kFileKindLaterName = 2;    // a later name of a file stored under another entry
inline constexpr DWORD kFileKindSparse = 3;       // a file stored as its data ranges
inline constexpr DWORD kFileKindFifo = 4;
inline constexpr DWORD kFileKindCharDevice = 5;
inline constexpr DWORD kFileKindBlockDevice = 6;
inline constexpr DWORD kFileKindCount = 7;

#pragma pack(push, 1)

struct SetBlockHeader {
  char type[4];           // "SSET", "FILE" or "ESET", no terminator
  DWORD zero4;
  QWORD nextPosition;     // FILE: position just after this record and its path
  WORD zero16;
  QWORD fileSize;         // FILE
  QWORD volumePosition;   // FILE: where this piece's stored data starts
  QWORD storedSize;       // FILE: bytes of this piece in this volume
  QWORD dataOffset;       // FILE: stored bytes of the entry up to the end of this piece
  BYTE volumeNumber;      // FILE
  BYTE pieceCount;        // FILE: volume switches passed when recorded
  WORD zero52;
  DWORD zero54;
  DWORD reserved58;
  DWORD reserved62;
  QWORD blockOffset;      // FILE: data offset at the switch that closed the piece
};

struct SsetBlock {
  SetBlockHeader header;
  DWORD zero74;
  WORD compression;       // 0, 0xC10A or 0xC106
  WORD encryptionCopy;    // copy of encryptionKind (0 in remote sets)
  WORD encryptionKind;    // readers use this one
  WORD magic;             // 0x8888
  WORD volumeNumber;      // first volume is 1
  DWORD pathBytes;        // string 1
  WORD labelBytes;        // string 2
  WORD pathBytes2;        // string 1 again
  WORD passwordBytes;     // 0 without password
  WORD passwordDistance;  // from the end of the SSET block
  WORD zero100;
  WORD zero102;
  QWORD ssetPosition;     // offset of this block in the volume
  BYTE setTime[6];        // UTC
  BYTE version;           // 5
  BYTE zero119;
  LONG bias;              // minutes, UTC = local + bias
  BYTE zero124;
  BYTE zero125;
  BYTE lastVolume;        // 1 in the set's last volume
  WORD listBytes;         // volume-name list, 0 without one
  WORD listDistance;      // from the end of the SSET block
  BYTE zero131[27];
};

struct FileBlock {
  SetBlockHeader header;
  DWORD attributes;
  BYTE lastWriteTime[6];  // local time
  BYTE creationTime[6];   // local time
  BYTE setTime[6];        // as the SSET's
  BYTE lastAccessTime[6]; // local time
  DWORD userValue;        // a file entry's kFileKind* (0: a plain file, and every other entry)
  DWORD ownerNumber;      // 0
  DWORD kind;             // 100, 101, 102
  DWORD pathBytes;        // low 16 bits used
  DWORD checksum;         // CRC-32 of the stored data
  DWORD flags;
  DWORD checksumFlag;     // 1 when checksum holds the CRC
};

struct EsetBlock {
  SetBlockHeader header;
  DWORD zero74;
  WORD compression;       // as the SSET's
  DWORD fileCounter;      // last volume of local and optical sets
  QWORD totalStored;      // last volume of local and optical sets
  QWORD ssetPosition;     // 0 in a map catalog
  WORD volumeNumber;
  WORD lastVolume;        // 1 in the set's last volume
  BYTE setTime[6];
  DWORD zero110;
  WORD zero114;
  BYTE zero116;
  BYTE hasPassword;
  BYTE lastVolume2;
  BYTE spansVolumes;      // the SSET strings hold a volume-name list
  BYTE endMark;           // 1
  BYTE zero121[21];
};

#pragma pack(pop)

static_assert(sizeof(SetBlockHeader) == kBlockHeaderSize);
static_assert(offsetof(SetBlockHeader, zero4) == 4);
static_assert(offsetof(SetBlockHeader, nextPosition) == 8);
static_assert(offsetof(SetBlockHeader, zero16) == 16);
static_assert(offsetof(SetBlockHeader, fileSize) == 18);
static_assert(offsetof(SetBlockHeader, volumePosition) == 26);
static_assert(offsetof(SetBlockHeader, storedSize) == 34);
static_assert(offsetof(SetBlockHeader, dataOffset) == 42);
static_assert(offsetof(SetBlockHeader, volumeNumber) == 50);
static_assert(offsetof(SetBlockHeader, pieceCount) == 51);
static_assert(offsetof(SetBlockHeader, zero52) == 52);
static_assert(offsetof(SetBlockHeader, zero54) == 54);
static_assert(offsetof(SetBlockHeader, reserved58) == 58);
static_assert(offsetof(SetBlockHeader, reserved62) == 62);
static_assert(offsetof(SetBlockHeader, blockOffset) == 66);

static_assert(sizeof(SsetBlock) == kSsetBlockSize);
static_assert(offsetof(SsetBlock, zero74) == 74);
static_assert(offsetof(SsetBlock, compression) == 78);
static_assert(offsetof(SsetBlock, encryptionCopy) == 80);
static_assert(offsetof(SsetBlock, encryptionKind) == 82);
static_assert(offsetof(SsetBlock, magic) == 84);
static_assert(offsetof(SsetBlock, volumeNumber) == 86);
static_assert(offsetof(SsetBlock, pathBytes) == 88);
static_assert(offsetof(SsetBlock, labelBytes) == 92);
static_assert(offsetof(SsetBlock, pathBytes2) == 94);
static_assert(offsetof(SsetBlock, passwordBytes) == 96);
static_assert(offsetof(SsetBlock, passwordDistance) == 98);
static_assert(offsetof(SsetBlock, zero100) == 100);
static_assert(offsetof(SsetBlock, zero102) == 102);
static_assert(offsetof(SsetBlock, ssetPosition) == 104);
static_assert(offsetof(SsetBlock, setTime) == 112);
static_assert(offsetof(SsetBlock, version) == 118);
static_assert(offsetof(SsetBlock, zero119) == 119);
static_assert(offsetof(SsetBlock, bias) == 120);
static_assert(offsetof(SsetBlock, zero124) == 124);
static_assert(offsetof(SsetBlock, lastVolume) == 126);
static_assert(offsetof(SsetBlock, listBytes) == 127);
static_assert(offsetof(SsetBlock, listDistance) == 129);
static_assert(offsetof(SsetBlock, zero131) == 131);

static_assert(sizeof(FileBlock) == kFileBlockSize);
static_assert(offsetof(FileBlock, attributes) == 74);
static_assert(offsetof(FileBlock, lastWriteTime) == 78);
static_assert(offsetof(FileBlock, creationTime) == 84);
static_assert(offsetof(FileBlock, setTime) == 90);
static_assert(offsetof(FileBlock, lastAccessTime) == 96);
static_assert(offsetof(FileBlock, userValue) == 102);
static_assert(offsetof(FileBlock, ownerNumber) == 106);
static_assert(offsetof(FileBlock, kind) == 110);
static_assert(offsetof(FileBlock, pathBytes) == 114);
static_assert(offsetof(FileBlock, checksum) == 118);
static_assert(offsetof(FileBlock, flags) == 122);
static_assert(offsetof(FileBlock, checksumFlag) == 126);

static_assert(sizeof(EsetBlock) == kEsetBlockSize);
static_assert(offsetof(EsetBlock, zero74) == 74);
static_assert(offsetof(EsetBlock, compression) == 78);
static_assert(offsetof(EsetBlock, fileCounter) == 80);
static_assert(offsetof(EsetBlock, totalStored) == 84);
static_assert(offsetof(EsetBlock, ssetPosition) == 92);
static_assert(offsetof(EsetBlock, volumeNumber) == 100);
static_assert(offsetof(EsetBlock, lastVolume) == 102);
static_assert(offsetof(EsetBlock, setTime) == 104);
static_assert(offsetof(EsetBlock, zero110) == 110);
static_assert(offsetof(EsetBlock, zero114) == 114);
static_assert(offsetof(EsetBlock, zero116) == 116);
static_assert(offsetof(EsetBlock, hasPassword) == 117);
static_assert(offsetof(EsetBlock, lastVolume2) == 118);
static_assert(offsetof(EsetBlock, spansVolumes) == 119);
static_assert(offsetof(EsetBlock, endMark) == 120);
static_assert(offsetof(EsetBlock, zero121) == 121);

// The entry fields a FILE block records, as the catalog entry holds them.
struct FileBlockFields {
  DWORD attributes = 0;
  DWORD fileKind = kFileKindPlain;
  FILETIME creationTime{};
  FILETIME lastAccessTime{};
  FILETIME lastWriteTime{};
  DWORD kind = 0;
  DWORD flags = 0;
  DWORD checksum = 0;
  DWORD checksumFlag = 0;
  BYTE volumeNumber = 0;
  BYTE pieceCount = 0;
  QWORD blockOffset = 0;
};

// What an SSET block carries besides its constants.
struct SsetFields {
  WORD compression = 0;
  WORD encryptionKind = 0;
  WORD encryptionCopy = 0;     // the local and optical jobs pass encryptionKind
  WORD volumeNumber = 1;
  WORD pathBytes = 0;
  WORD labelBytes = 0;
  WORD passwordBytes = 0;
  WORD listBytes = 0;
  QWORD ssetPosition = 0;
  BYTE setTime[6]{};
  LONG bias = 0;
  bool lastVolume = false;
};

// Whether the block's first four bytes are the given type.
bool IsBlockType(const void* block, const char (&type)[5]);

// The engine's block area: one common header, one SSET, one FILE and one
// ESET, each zeroed and filled by its builder and then written by the caller.
class CSetBlockArea {
 public:
  CSetBlockArea();

  void MakeBlockHeader(SetBlockHeader* out, const char (&type)[5], DWORD nextPositionLow, DWORD nextPositionHigh,
                       QWORD fileSize, QWORD volumePosition, QWORD storedSize, BYTE volumeNumber, BYTE pieceCount,
                       QWORD dataOffset, DWORD reserved1, DWORD reserved2, QWORD blockOffset);
  // Distances are derived from the lengths: the password follows the two
  // paths, the volume-name list follows the password.
  void MakeSsetBlock(const SsetFields& fields);
  void MakeFileBlock(const FileBlockFields& entry, QWORD nextPosition, QWORD fileSize, QWORD volumePosition,
                     QWORD storedSize, QWORD dataOffset, const BYTE setTime[6], DWORD pathBytes);
  // Fills offsets 78 to 109; SetEsetFlags then fills 110 to 120.
  void MakeEsetBlock(WORD compression, DWORD fileCounter, QWORD totalStored, QWORD ssetPosition, WORD volumeNumber,
                     WORD lastVolume, const BYTE setTime[6]);
  void SetEsetFlags(bool hasPassword, bool lastVolume, bool spansVolumes);

  SetBlockHeader& Header() { return m_header; }
  SsetBlock& Sset() { return m_sset; }
  FileBlock& File() { return m_file; }
  EsetBlock& Eset() { return m_eset; }

 private:
  SetBlockHeader m_header;
  SsetBlock m_sset;
  FileBlock m_file;
  EsetBlock m_eset;
};
