// A reader of image segments for the tests, written from the format's rules
// with raw byte offsets only (none of the engine's record structs or its
// tail reader), so that what the writer produces is checked by other code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagecheck {

struct Block {
  uint32_t number;
  uint64_t firstOrdinal;
  uint8_t segment;
  uint8_t flags;
  uint64_t rawLength;
  uint64_t storedLength;
  uint64_t offset;
};

struct Segment {
  std::string error;  // empty when the segment is well formed
  uint64_t headerOffset = 0;
  // header
  uint16_t compression = 0, chainPositionHeader = 0, nameBytes = 0, passwordBytes = 0, passwordOffset = 0;
  uint16_t listBytes = 0, listOffset = 0;
  uint8_t encoding = 0, level = 0, backupTypeHeader = 0;
  uint64_t creationHeader = 0;
  std::u16string setName;
  std::vector<uint16_t> password;       // scrambled units, NUL dropped
  std::vector<std::u16string> segmentNames;
  // info
  uint8_t fileSystem = 0, drive = 0, bootIndicator = 0, backupTypeInfo = 0;
  uint32_t clusterSize = 0;
  uint16_t rootBytes = 0, diskMark = 0, bootSectorBytes = 0, diskRecordBytes = 0;
  uint64_t highest = 0, total = 0, used = 0, freeBytes = 0, imageBytes = 0, creationInfo = 0;
  uint32_t clusters = 0, bitmapBytes = 0, blockBytes = 0, rankBytes = 0, md5Bytes = 0, changeBytes = 0,
           bootDataBytes = 0, ntfsRecord = 0, ntfsIndex = 0;
  std::string diskRecord, bootSectors;
  std::vector<Block> blocks;
  std::string bitmap, rank, md5, change, bootData;
  // trailer
  uint16_t segmentNumber = 0;
  uint8_t last = 0, optical = 0, passwordFlag = 0, listFlag = 0;
  uint64_t chainStamp = 0;
  uint32_t chainPosition = 0;
  uint8_t trailerDrive = 0;
};

// Parses the whole file; error says what broke the rules.
Segment ReadSegment(const std::string& bytes);

// Copies the files of a well-formed set into a folder of its own under the
// folder that KEEPLINE_KEEP_IMAGES names, when it is set.
void KeepSet(const std::string& caseName, const std::vector<std::string>& linuxPaths);

}  // namespace imagecheck
