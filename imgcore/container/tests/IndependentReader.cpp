/*
 * Parses an image segment from its end backwards and then forwards: the 52-byte trailer gives the
 * header's offset, and from there each part's length leads to the next until the tables meet the
 * trailer again. ReadSegment does this on a file's bytes in memory and returns plain fields for
 * tests to compare. KeepSet stands apart and copies finished sets to a folder for later use.
 */
#include "imgcore/container/tests/IndependentReader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace imagecheck {
namespace {

// Reads a little-endian number of up to 8 bytes, from the highest byte down: 34 12 gives 0x1234.
// It checks no range itself.
uint64_t Le(const std::string& b, uint64_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<uint64_t>(i)]);
  return v;
}

// An odd last byte is ignored: 5 bytes give 2 units.
std::u16string Utf16(const std::string& b, uint64_t at, uint64_t bytes) {
  std::u16string s;
  for (uint64_t i = 0; i + 1 < bytes; i += 2) s += static_cast<char16_t>(Le(b, at + i, 2));
  return s;
}

}  // namespace

// An error that leaves the next position unknown ends the parse at once. A wrong field value is
// only noted and parsing goes on, so `error` holds the last problem found, and fields are filled
// even when it is set.
Segment ReadSegment(const std::string& b) {
  Segment s;
  const uint64_t size = b.size();
  if (size < 52) {
    s.error = "shorter than a trailer";
    return s;
  }
  const uint64_t t = size - 52;
  if (b.compare(t, 4, "ESEP") != 0) {
    s.error = "no ESEP";
    return s;
  }
  // The offset is split: the low half is at +8 and the high half at +21, which counts only when
  // +25 is 1. Low 0x10 with high 1 gives 0x100000010.
  s.headerOffset = Le(b, t + 8, 4) | (Le(b, t + 25, 1) == 1 ? Le(b, t + 21, 4) << 32 : 0);
  s.segmentNumber = static_cast<uint16_t>(Le(b, t + 12, 2));
  s.last = static_cast<uint8_t>(Le(b, t + 14, 1));
  s.optical = static_cast<uint8_t>(Le(b, t + 17, 1));
  s.passwordFlag = static_cast<uint8_t>(Le(b, t + 20, 1));
  s.listFlag = static_cast<uint8_t>(Le(b, t + 26, 1));
  s.chainStamp = Le(b, t + 27, 8);
  s.chainPosition = static_cast<uint32_t>(Le(b, t + 35, 4));
  s.trailerDrive = static_cast<uint8_t>(Le(b, t + 39, 1));
  if (Le(b, t + 18, 1) != 1 || Le(b, t + 25, 1) != 1) s.error = "trailer +18/+25 not 1";
  for (int i = 40; i < 52; ++i) {
    if (b[t + static_cast<uint64_t>(i)] != 0) s.error = "trailer tail bytes not zero";
  }

  uint64_t h = s.headerOffset;
  // The fixed header takes 70 bytes and must end before the trailer begins.
  if (h + 70 > t || b.compare(h, 4, "SSEP") != 0) {
    s.error = "no SSEP at the header offset";
    return s;
  }
  s.compression = static_cast<uint16_t>(Le(b, h + 4, 2));
  if (Le(b, h + 10, 2) != 0x8888) s.error = "header +10 not 0x8888";
  s.chainPositionHeader = static_cast<uint16_t>(Le(b, h + 12, 2));
  s.nameBytes = static_cast<uint16_t>(Le(b, h + 18, 2));
  s.passwordBytes = static_cast<uint16_t>(Le(b, h + 22, 2));
  s.passwordOffset = static_cast<uint16_t>(Le(b, h + 24, 2));
  s.encoding = static_cast<uint8_t>(Le(b, h + 36, 1));
  s.level = static_cast<uint8_t>(Le(b, h + 37, 1));
  if (Le(b, h + 38, 1) != 1) s.error = "header +38 not 1";
  s.listBytes = static_cast<uint16_t>(Le(b, h + 39, 2));
  s.listOffset = static_cast<uint16_t>(Le(b, h + 41, 2));
  s.backupTypeHeader = static_cast<uint8_t>(Le(b, h + 43, 1));
  s.creationHeader = Le(b, h + 44, 8);
  for (int i : {6, 8, 14, 16, 20, 26, 28, 30, 32, 34}) {
    if (Le(b, h + static_cast<uint64_t>(i), 2) != 0) s.error = "header reserved field not zero";
  }
  for (int i = 52; i < 70; ++i) {
    if (b[h + static_cast<uint64_t>(i)] != 0) s.error = "header +52.. not zero";
  }

  uint64_t at = h + 70;
  if (at + s.nameBytes > t) {
    s.error = "name past the tail";
    return s;
  }
  s.setName = Utf16(b, at, s.nameBytes);
  // The stored length counts the closing NUL, which is dropped so tests can compare plain text.
  if (!s.setName.empty() && s.setName.back() == 0) s.setName.pop_back();
  at += s.nameBytes;
  if (s.passwordFlag == 1) {
    // Offsets in the header count from the start of the name, so the password, which follows it,
    // starts at the name's length.
    if (s.passwordOffset != s.nameBytes) s.error = "password offset is not the name length";
    // Stops one unit early to leave out the NUL: 10 bytes give 4 units.
    for (uint64_t i = 0; i + 2 < s.passwordBytes; i += 2) s.password.push_back(static_cast<uint16_t>(Le(b, at + i, 2)));
    at += s.passwordBytes;
  } else if (s.passwordBytes != 0 || s.passwordOffset != 0) {
    s.error = "password lengths without a password";
  }
  if (s.listFlag == 1) {
    // With 20 bytes of name and 10 of password, the list must start at 30.
    if (s.listOffset != s.nameBytes + s.passwordBytes) s.error = "list offset wrong";
    std::u16string list = Utf16(b, at, s.listBytes);
    std::size_t from = 0;
    // Each name ends with a NUL and an empty name closes the list. For "A", NUL, "B", NUL, NUL the
    // loop stops at index 4, and 4 + 1 equals the size of 5.
    while (from < list.size() && list[from] != 0) {
      std::size_t end = list.find(u'\0', from);
      s.segmentNames.push_back(list.substr(from, end - from));
      from = end + 1;
    }
    if (from + 1 != list.size()) s.error = "list not ended by one empty name";
    at += s.listBytes;
  } else if (s.listBytes != 0 || s.listOffset != 0) {
    s.error = "list lengths without a list";
  }

  // The info record has a fixed 107 bytes; the lengths of everything after it are read from here.
  if (at + 107 > t || b.compare(at, 4, "DIMG") != 0) {
    s.error = "no DIMG";
    return s;
  }
  const uint64_t i = at;
  s.fileSystem = static_cast<uint8_t>(Le(b, i + 4, 1));
  s.drive = static_cast<uint8_t>(Le(b, i + 5, 1));
  // The cluster size is split as well: 65536 is stored as 0 at +6 and 1 at +75.
  s.clusterSize = static_cast<uint32_t>(Le(b, i + 6, 2) | (Le(b, i + 75, 2) << 16));
  s.rootBytes = static_cast<uint16_t>(Le(b, i + 8, 2));
  s.highest = Le(b, i + 10, 8);
  s.total = Le(b, i + 18, 8);
  s.used = Le(b, i + 26, 8);
  s.freeBytes = Le(b, i + 34, 8);
  s.imageBytes = Le(b, i + 42, 8);
  s.clusters = static_cast<uint32_t>(Le(b, i + 50, 4));
  s.bitmapBytes = static_cast<uint32_t>(Le(b, i + 54, 4));
  s.blockBytes = static_cast<uint32_t>(Le(b, i + 58, 4));
  s.rankBytes = static_cast<uint32_t>(Le(b, i + 62, 4));
  s.bootIndicator = static_cast<uint8_t>(Le(b, i + 66, 1));
  s.diskMark = static_cast<uint16_t>(Le(b, i + 67, 2));
  s.bootSectorBytes = static_cast<uint16_t>(Le(b, i + 71, 2));
  s.diskRecordBytes = static_cast<uint16_t>(Le(b, i + 73, 2));
  s.ntfsRecord = static_cast<uint32_t>(Le(b, i + 77, 4));
  s.ntfsIndex = static_cast<uint32_t>(Le(b, i + 81, 4));
  if (Le(b, i + 85, 1) != 1) s.error = "info +85 not 1";
  s.md5Bytes = static_cast<uint32_t>(Le(b, i + 86, 4));
  s.changeBytes = static_cast<uint32_t>(Le(b, i + 90, 4));
  s.backupTypeInfo = static_cast<uint8_t>(Le(b, i + 94, 1));
  s.creationInfo = Le(b, i + 95, 8);
  s.bootDataBytes = static_cast<uint32_t>(Le(b, i + 103, 4));
  at += 107;

  s.diskRecord = b.substr(at, s.diskRecordBytes);
  at += s.diskRecordBytes;
  s.bootSectors = b.substr(at, s.bootSectorBytes);
  at += s.bootSectorBytes;
  // Summed in 64 bits, since six 32-bit lengths could overflow. The exact match with the trailer
  // rules out both gaps and overlaps, and keeps the cuts below inside the file.
  const uint64_t tables = uint64_t{s.blockBytes} + s.bitmapBytes + s.rankBytes + s.md5Bytes + s.changeBytes +
                          s.bootDataBytes;
  if (at + tables != t) {
    s.error = "tables do not end at the trailer";
    return s;
  }
  if (s.blockBytes % 60 != 0) s.error = "block table not whole records";
  // Records are 60 bytes. The fields at +4, +28 and +44 must be zero.
  for (uint64_t r = at; r < at + s.blockBytes; r += 60) {
    Block blk{static_cast<uint32_t>(Le(b, r, 4)), Le(b, r + 8, 8), static_cast<uint8_t>(Le(b, r + 16, 1)),
              static_cast<uint8_t>(Le(b, r + 18, 1)), Le(b, r + 20, 8), Le(b, r + 36, 8), Le(b, r + 52, 8)};
    if (Le(b, r + 4, 4) != 0 || Le(b, r + 28, 8) != 0 || Le(b, r + 44, 8) != 0) s.error = "block zero fields";
    s.blocks.push_back(blk);
  }
  // The tables carry no marks of their own, so this order alone tells them apart: blocks, bitmap,
  // rank, digests, change bits, boot data.
  at += s.blockBytes;
  s.bitmap = b.substr(at, s.bitmapBytes);
  at += s.bitmapBytes;
  s.rank = b.substr(at, s.rankBytes);
  at += s.rankBytes;
  s.md5 = b.substr(at, s.md5Bytes);
  at += s.md5Bytes;
  s.change = b.substr(at, s.changeBytes);
  at += s.changeBytes;
  s.bootData = b.substr(at, s.bootDataBytes);
  return s;
}

// Does nothing when the variable is unset or empty. The results of mkdir are ignored, so existing
// folders are fine, but the parent of the named folder must exist.
void KeepSet(const std::string& caseName, const std::vector<std::string>& linuxPaths) {
  const char* keep = std::getenv("KEEPLINE_KEEP_IMAGES");
  if (keep == nullptr || *keep == 0) return;
  std::string folder = std::string(keep) + "/" + caseName;
  mkdir(keep, 0755);
  mkdir(folder.c_str(), 0755);
  for (const std::string& path : linuxPaths) {
    std::ifstream in(path, std::ios::binary);
    // The cut keeps the slash, so "/tmp/a.img" lands as "/a.img" under the folder. Each path needs
    // at least one slash.
    std::ofstream out(folder + path.substr(path.rfind('/')), std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
}

}  // namespace imagecheck
