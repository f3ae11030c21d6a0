/*
 * Fills the trailer blocks of a volume in memory and writes nothing itself. Each builder clears
 * its block, has MakeBlockHeader stamp the common header, then copies the caller's values into the
 * packed fields without checking them. An ESET takes two calls, MakeEsetBlock and then
 * SetEsetFlags, because the first clears what the second sets.
 */
#include "auxcore/backup/SetBlocks.h"

#include "auxcore/backup/SetTime.h"

#include <cstring>

// The array parameter accepts four letters plus their terminator; only the four are compared, as
// blocks store none. The block must have four readable bytes.
bool IsBlockType(const void* block, const char (&type)[5]) {
  return std::memcmp(block, type, 4) == 0;
}

// The block structs have no initializers, so without this their bytes would be indeterminate until
// a builder runs.
CSetBlockArea::CSetBlockArea() {
  std::memset(&m_header, 0, sizeof m_header);
  std::memset(&m_sset, 0, sizeof m_sset);
  std::memset(&m_file, 0, sizeof m_file);
  std::memset(&m_eset, 0, sizeof m_eset);
}

void CSetBlockArea::MakeBlockHeader(SetBlockHeader* out, const char (&type)[5], DWORD nextPositionLow,
                                    DWORD nextPositionHigh, QWORD fileSize, QWORD volumePosition, QWORD storedSize,
                                    BYTE volumeNumber, BYTE pieceCount, QWORD dataOffset, DWORD reserved1,
                                    DWORD reserved2, QWORD blockOffset) {
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->type, type, 4);
  // Joins the halves: high 1 and low 0x10 give 0x100000010.
  out->nextPosition = (static_cast<QWORD>(nextPositionHigh) << 32) | nextPositionLow;
  out->fileSize = fileSize;
  out->volumePosition = volumePosition;
  out->storedSize = storedSize;
  out->dataOffset = dataOffset;
  out->volumeNumber = volumeNumber;
  out->pieceCount = pieceCount;
  out->reserved58 = reserved1;
  out->reserved62 = reserved2;
  out->blockOffset = blockOffset;
}

void CSetBlockArea::MakeSsetBlock(const SsetFields& f) {
  std::memset(&m_sset, 0, sizeof m_sset);
  MakeBlockHeader(&m_sset.header, "SSET", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  m_sset.compression = f.compression;
  m_sset.encryptionCopy = f.encryptionCopy;
  m_sset.encryptionKind = f.encryptionKind;
  m_sset.magic = kSsetMagic;
  m_sset.volumeNumber = f.volumeNumber;
  m_sset.pathBytes = f.pathBytes;
  m_sset.labelBytes = f.labelBytes;
  m_sset.pathBytes2 = f.pathBytes;
  m_sset.passwordBytes = f.passwordBytes;
  // Path 20, label 10 and password 8 bytes put the password at 30 and the list at 38. The sums
  // must fit 16 bits.
  m_sset.passwordDistance = f.passwordBytes != 0 ? static_cast<WORD>(f.pathBytes + f.labelBytes) : 0;
  m_sset.ssetPosition = f.ssetPosition;
  std::memcpy(m_sset.setTime, f.setTime, kSetTimeBytes);
  m_sset.version = kSetFormatVersion;
  m_sset.bias = f.bias;
  m_sset.lastVolume = f.lastVolume ? 1 : 0;
  m_sset.listBytes = f.listBytes;
  m_sset.listDistance =
      f.listBytes != 0 ? static_cast<WORD>(f.pathBytes + f.labelBytes + f.passwordBytes) : 0;
}

void CSetBlockArea::MakeFileBlock(const FileBlockFields& e, QWORD nextPosition, QWORD fileSize,
                                  QWORD volumePosition, QWORD storedSize, QWORD dataOffset, const BYTE setTime[6],
                                  DWORD pathBytes) {
  std::memset(&m_file, 0, sizeof m_file);
  // The position is split only to suit the parameters; MakeBlockHeader joins it again unchanged.
  MakeBlockHeader(&m_file.header, "FILE", static_cast<DWORD>(nextPosition), static_cast<DWORD>(nextPosition >> 32),
                  fileSize, volumePosition, storedSize, e.volumeNumber, e.pieceCount, dataOffset, 0, 0,
                  e.blockOffset);
  m_file.attributes = e.attributes;
  // One buffer serves three times in turn, so each must be copied out before the next is packed.
  BYTE packed[kSetTimeBytes];
  PackFileTime(e.lastWriteTime, packed);
  std::memcpy(m_file.lastWriteTime, packed, kSetTimeBytes);
  PackFileTime(e.creationTime, packed);
  std::memcpy(m_file.creationTime, packed, kSetTimeBytes);
  std::memcpy(m_file.setTime, setTime, kSetTimeBytes);
  PackFileTime(e.lastAccessTime, packed);
  std::memcpy(m_file.lastAccessTime, packed, kSetTimeBytes);
  m_file.kind = e.kind;
  // A FIFO entry keeps its 4 here; a folder gets 0 whatever fileKind says.
  m_file.userValue = e.kind == kEntryKindFile ? e.fileKind : 0;
  m_file.pathBytes = pathBytes;
  m_file.checksum = e.checksum;
  m_file.flags = e.flags;
  m_file.checksumFlag = e.checksumFlag;
}

void CSetBlockArea::MakeEsetBlock(WORD compression, DWORD fileCounter, QWORD totalStored, QWORD ssetPosition,
                                  WORD volumeNumber, WORD lastVolume, const BYTE setTime[6]) {
  std::memset(&m_eset, 0, sizeof m_eset);
  MakeBlockHeader(&m_eset.header, "ESET", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  m_eset.compression = compression;
  m_eset.fileCounter = fileCounter;
  m_eset.totalStored = totalStored;
  m_eset.ssetPosition = ssetPosition;
  m_eset.volumeNumber = volumeNumber;
  m_eset.lastVolume = lastVolume;
  std::memcpy(m_eset.setTime, setTime, kSetTimeBytes);
}

// Changes only the flag bytes and the end mark, which stays 0 until this runs. The last-volume
// flag is stored apart from the one given to MakeEsetBlock, so callers must pass both calls the
// same answer.
void CSetBlockArea::SetEsetFlags(bool hasPassword, bool lastVolume, bool spansVolumes) {
  m_eset.zero110 = 0;
  m_eset.zero114 = 0;
  m_eset.zero116 = 0;
  m_eset.hasPassword = hasPassword ? 1 : 0;
  m_eset.lastVolume2 = lastVolume ? 1 : 0;
  m_eset.spansVolumes = spansVolumes ? 1 : 0;
  m_eset.endMark = 1;
}
