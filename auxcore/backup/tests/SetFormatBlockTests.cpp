// Byte-level tests of the set format: 6-byte times, block builders, the
// trailer encoder and reader over memory, descriptors, naming and budgets.
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/backup/SetVolumeWriter.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "platform/core/FileTime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies a packed field, so that no reference binds to it.
template <class T>
T V(T value) {
  return value;
}

// The loop starts at the highest byte and works down, so the value comes out little-endian: the
// bytes 0A C1 with width 2 give 0xC1 and then 0xC10A. The width must stay within 1 to 8. An offset
// past the vector makes b.at throw, which fails the test instead of reading outside the bytes.
QWORD Le(const std::vector<BYTE>& b, size_t offset, int width) {
  QWORD v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(offset + static_cast<size_t>(i));
  return v;
}

// Unlike Le this checks no bounds, so four bytes must exist at the offset. The explicit length
// keeps a zero byte in the result instead of ending the string there.
std::string Text4(const std::vector<BYTE>& b, size_t offset) {
  return std::string(reinterpret_cast<const char*>(b.data() + offset), 4);
}

// 31 March 2010 was a Wednesday, so day of week 3 is the true one; the packed form stores it in
// bits of its own. Milliseconds stay 0 because the packed form has no place for them.
SYSTEMTIME Sample() {
  SYSTEMTIME st{};
  st.wYear = 2010;
  st.wMonth = 3;
  st.wDayOfWeek = 3;
  st.wDay = 31;
  st.wHour = 18;
  st.wMinute = 3;
  st.wSecond = 32;
  return st;
}

// A single-volume set without password or volume list, which the tests extend before building. The
// sizes in the entries need not agree with the data length given to Build: the file claims 300
// stored bytes, yet its trailer is also laid behind 10 or 64 bytes and still reads back.
TrailerContent SmallSet() {
  TrailerContent c;
  c.compression = kCompressionLz;
  c.volumeNumber = 1;
  c.bias = -60;
  PackSetTime(Sample(), c.setTime);
  c.volumePath = u"C:\\dest\\Daily_a_b.QBF";
  c.label = u"C:\\dest on 3/31/2010 at 6:03 PM";
  c.fileCounter = 2;
  c.totalStored = 300;
  TrailerEntry folder;
  folder.fields.kind = kEntryKindFolder;
  folder.fields.flags = kEntryHasData | kEntryPieceComplete;
  folder.fields.volumeNumber = 1;
  folder.path = u"C:\\src";
  c.entries.push_back(folder);
  TrailerEntry file;
  file.fields.kind = kEntryKindFile;
  file.fields.flags = kEntryHasData | kEntryPieceComplete | kEntryChecksum | kEntryCompressed;
  file.fields.volumeNumber = 1;
  file.fields.checksum = 0xCAFEBABE;
  file.fields.checksumFlag = 1;
  file.fields.attributes = 0x20;
  file.path = u"a.txt";
  file.fileSize = 1000;
  file.volumePosition = 0;
  file.storedSize = 300;
  file.dataOffset = 300;
  c.entries.push_back(file);
  return c;
}

// The data length also tells BuildTrailer where the trailer will stand, so the positions inside
// the blocks are true offsets in the returned volume: with 300 the SSET starts at byte 300. EXPECT
// is used because a gtest ASSERT needs a function that returns void.
std::vector<BYTE> Build(const TrailerContent& c, QWORD dataBytes) {
  std::vector<BYTE> trailer;
  EXPECT_TRUE(BuildTrailer(c, dataBytes, &trailer));
  std::vector<BYTE> volume(dataBytes, 0x5A);
  volume.insert(volume.end(), trailer.begin(), trailer.end());
  return volume;
}

}  // namespace

TEST(SetTimeTest, PacksThePublishedExample) {
  BYTE packed[6];
  PackSetTime(Sample(), packed);
  // The fields are packed from high to low and written top byte first: 2010<<29 | 3<<25 | 3<<22 |
  // 31<<17 | 18<<12 | 3<<6 | 32 is 0xFB46FF20E0, which fills six bytes with a leading zero.
  const BYTE expected[6] = {0x00, 0xFB, 0x46, 0xFF, 0x20, 0xE0};
  EXPECT_EQ(0, std::memcmp(packed, expected, 6));

  SYSTEMTIME back{};
  UnpackSetTimeFields(packed, &back);
  EXPECT_EQ(2010, back.wYear);
  EXPECT_EQ(3, back.wMonth);
  EXPECT_EQ(3, back.wDayOfWeek);
  EXPECT_EQ(31, back.wDay);
  EXPECT_EQ(18, back.wHour);
  EXPECT_EQ(3, back.wMinute);
  EXPECT_EQ(32, back.wSecond);
  EXPECT_EQ(0, back.wMilliseconds);
}

TEST(SetTimeTest, UnpacksAsUtcOrFromLocalAndRejectsInvalidDates) {
  BYTE packed[6];
  PackSetTime(Sample(), packed);
  FILETIME asStored{}, fromLocal{};
  // The last argument chooses the reading: 0 takes the packed fields as they stand, 1 takes them
  // as local time and converts them to UTC. The second result is therefore checked against the
  // converted first one, which holds in whatever time zone the test runs.
  ASSERT_TRUE(UnpackSetTime(packed, &asStored, 0));
  SYSTEMTIME st = Sample();
  FILETIME expected{};
  ASSERT_TRUE(platform::SystemTimeToFileTime(&st, &expected));
  EXPECT_EQ(platform::FileTimeToU64(expected), platform::FileTimeToU64(asStored));
  ASSERT_TRUE(UnpackSetTime(packed, &fromLocal, 1));
  FILETIME utc{};
  ASSERT_TRUE(platform::LocalFileTimeToFileTime(&asStored, &utc));
  EXPECT_EQ(platform::FileTimeToU64(utc), platform::FileTimeToU64(fromLocal));

  const BYTE zero[6] = {};
  // The non-zero start value shows that a refused unpack also clears its output. Six zero bytes
  // are refused because month 0 and day 0 make no date.
  FILETIME ft{1, 1};
  EXPECT_FALSE(UnpackSetTime(zero, &ft, 0));
  EXPECT_EQ(0u, platform::FileTimeToU64(ft));
  SYSTEMTIME bad = Sample();
  // Month 13 still fits the four bits of the month, so packing carries it along and the refusal
  // has to come from unpacking.
  bad.wMonth = 13;
  PackSetTime(bad, packed);
  EXPECT_FALSE(UnpackSetTime(packed, &ft, 0));
}

TEST(SetTimeTest, FileTimesArePackedInLocalTime) {
  SYSTEMTIME st = Sample();
  FILETIME utc{};
  ASSERT_TRUE(platform::SystemTimeToFileTime(&st, &utc));
  BYTE packed[6];
  PackFileTime(utc, packed);
  FILETIME back{};
  // PackFileTime went from UTC to local time, and the 1 goes back again, so both ends must be the
  // same instant. The match is exact because the sample has whole seconds; a fraction would be
  // lost in packing.
  ASSERT_TRUE(UnpackSetTime(packed, &back, 1));
  EXPECT_EQ(platform::FileTimeToU64(utc), platform::FileTimeToU64(back));
}

TEST(SetBlocksTest, BuildersPutEveryFieldAtItsOffset) {
  // One area serves for three blocks in turn. Each is copied out to plain bytes before the next is
  // built, so the offsets are tested without relying on the struct's own members.
  CSetBlockArea area;
  SsetFields f;
  f.compression = kCompressionLz;
  f.encryptionKind = kEncryptionAes256;
  f.encryptionCopy = kEncryptionAes256;
  f.volumeNumber = 3;
  f.pathBytes = 40;
  f.labelBytes = 20;
  f.passwordBytes = 10;
  f.listBytes = 8;
  // This position needs more than 32 bits, so a field narrower than eight bytes would lose digits.
  f.ssetPosition = 0x123456789AULL;
  PackSetTime(Sample(), f.setTime);
  f.bias = -120;
  f.lastVolume = true;
  area.MakeSsetBlock(f);
  std::vector<BYTE> s(kSsetBlockSize);
  std::memcpy(s.data(), &area.Sset(), kSsetBlockSize);
  EXPECT_EQ("SSET", Text4(s, 0));
  // One byte is sampled at each of these offsets, which this block leaves zero; the streamed
  // offset names the one that failed.
  for (size_t off : {4, 8, 16, 18, 26, 34, 42, 50, 51, 52, 54, 58, 62, 66, 74, 100, 102, 119, 124, 125}) {
    EXPECT_EQ(0u, s[off]) << off;
  }
  EXPECT_EQ(0xC10Au, Le(s, 78, 2));
  EXPECT_EQ(257u, Le(s, 80, 2));
  EXPECT_EQ(257u, Le(s, 82, 2));
  EXPECT_EQ(0x8888u, Le(s, 84, 2));
  EXPECT_EQ(3u, Le(s, 86, 2));
  EXPECT_EQ(40u, Le(s, 88, 4));
  EXPECT_EQ(20u, Le(s, 92, 2));
  // Distances count from the start of the string area, where path, label, password and volume list
  // follow one another: the label is at 40, the password at 40 + 20 = 60 and the list at 40 + 20 +
  // 10 = 70.
  EXPECT_EQ(40u, Le(s, 94, 2));
  EXPECT_EQ(10u, Le(s, 96, 2));
  EXPECT_EQ(60u, Le(s, 98, 2));
  EXPECT_EQ(0x123456789AULL, Le(s, 104, 8));
  EXPECT_EQ(0x00u, s[112]);
  EXPECT_EQ(0xFBu, s[113]);
  EXPECT_EQ(0xE0u, s[117]);
  EXPECT_EQ(5u, s[118]);
  // -120 is stored as the 32-bit value 0xFFFFFF88, and Le does not extend the sign. The inner cast
  // to DWORD keeps the expected value at 32 bits too; a direct cast to QWORD would fill the upper
  // half with ones.
  EXPECT_EQ(static_cast<QWORD>(static_cast<DWORD>(-120)), Le(s, 120, 4));
  EXPECT_EQ(1u, s[126]);
  EXPECT_EQ(8u, Le(s, 127, 2));
  EXPECT_EQ(70u, Le(s, 129, 2));
  for (size_t off = 131; off < 158; ++off) EXPECT_EQ(0u, s[off]) << off;

  FileBlockFields e;
  e.attributes = 0x21;
  e.kind = kEntryKindFile;
  e.flags = 0xE3;
  e.checksum = 0x11223344;
  e.checksumFlag = 1;
  e.volumeNumber = 2;
  e.pieceCount = 1;
  e.blockOffset = 0x55;
  // The numbers passed here all differ, so two swapped fields would show up at the wrong offsets.
  // The first needs more than 32 bits, and the last is the path length in bytes, found at offset
  // 114.
  area.MakeFileBlock(e, 0x1000000002ULL, 7000, 64, 500, 900, f.setTime, 12);
  std::vector<BYTE> b(kFileBlockSize);
  std::memcpy(b.data(), &area.File(), kFileBlockSize);
  EXPECT_EQ("FILE", Text4(b, 0));
  EXPECT_EQ(0x1000000002ULL, Le(b, 8, 8));
  EXPECT_EQ(7000u, Le(b, 18, 8));
  EXPECT_EQ(64u, Le(b, 26, 8));
  EXPECT_EQ(500u, Le(b, 34, 8));
  EXPECT_EQ(900u, Le(b, 42, 8));
  EXPECT_EQ(2u, b[50]);
  EXPECT_EQ(1u, b[51]);
  EXPECT_EQ(0x55u, Le(b, 66, 8));
  EXPECT_EQ(0x21u, Le(b, 74, 4));
  EXPECT_EQ(0, std::memcmp(b.data() + 90, f.setTime, 6));
  EXPECT_EQ(0u, Le(b, 102, 4));
  EXPECT_EQ(0u, Le(b, 106, 4));
  EXPECT_EQ(100u, Le(b, 110, 4));
  EXPECT_EQ(12u, Le(b, 114, 4));
  EXPECT_EQ(0x11223344u, Le(b, 118, 4));
  EXPECT_EQ(0xE3u, Le(b, 122, 4));
  EXPECT_EQ(1u, Le(b, 126, 4));

  area.MakeEsetBlock(kCompressionLz, 17, 0xABCDEF, 0x4000, 3, 1, f.setTime);
  // Two flags are set and one is cleared, so that bytes 117 to 119 must read 1, 1, 0 and not
  // simply all alike.
  area.SetEsetFlags(true, true, false);
  std::vector<BYTE> t(kEsetBlockSize);
  std::memcpy(t.data(), &area.Eset(), kEsetBlockSize);
  EXPECT_EQ("ESET", Text4(t, 0));
  EXPECT_EQ(0xC10Au, Le(t, 78, 2));
  EXPECT_EQ(17u, Le(t, 80, 4));
  EXPECT_EQ(0xABCDEFu, Le(t, 84, 8));
  EXPECT_EQ(0x4000u, Le(t, 92, 8));
  EXPECT_EQ(3u, Le(t, 100, 2));
  EXPECT_EQ(1u, Le(t, 102, 2));
  EXPECT_EQ(0, std::memcmp(t.data() + 104, f.setTime, 6));
  // Joining the three reads with "or" tests bytes 110 to 116 at once, since a single set bit makes
  // the result non-zero.
  EXPECT_EQ(0u, Le(t, 110, 4) | Le(t, 114, 2) | t[116]);
  EXPECT_EQ(1u, t[117]);
  EXPECT_EQ(1u, t[118]);
  EXPECT_EQ(0u, t[119]);
  EXPECT_EQ(1u, t[120]);
  for (size_t off = 121; off < 142; ++off) EXPECT_EQ(0u, t[off]) << off;
}

TEST(VolumeTrailerTest, SingleVolumeSetReadsBackWithoutListOrPassword) {
  const TrailerContent c = SmallSet();
  const std::vector<BYTE> volume = Build(c, 300);
  CMemoryByteSource source(volume);
  VolumeTrailer t;
  ASSERT_EQ(0, ReadVolumeTrailer(source, &t));
  EXPECT_EQ(300u, V(t.eset.ssetPosition));
  EXPECT_EQ(1, V(t.eset.lastVolume));
  EXPECT_EQ(1, V(t.eset.lastVolume2));
  EXPECT_EQ(0, V(t.eset.spansVolumes));
  EXPECT_EQ(0, V(t.sset.listBytes));
  // An absent list or password has distance 0 as well as length 0, not the distance to where it
  // would have stood.
  EXPECT_EQ(0, V(t.sset.listDistance));
  EXPECT_EQ(0, V(t.sset.passwordBytes));
  EXPECT_EQ(0, V(t.sset.passwordDistance));
  EXPECT_FALSE(t.hasPassword);
  EXPECT_TRUE(t.volumeNames.empty());
  EXPECT_EQ(CString(u"C:\\dest\\Daily_a_b.QBF"), t.volumePath);
  EXPECT_EQ(c.label, t.label);
  ASSERT_EQ(2u, t.records.size());
  EXPECT_EQ(CString(u"C:\\src"), t.records[0].path);
  EXPECT_EQ(CString(u"a.txt"), t.records[1].path);
  EXPECT_EQ(1000u, V(t.records[1].block.header.fileSize));
  EXPECT_EQ(0xCAFEBABEu, V(t.records[1].block.checksum));
  // A record's next position is where it ends: the fixed block plus the path C:\src, which is six
  // characters and a terminator at two bytes each, 14 in all. For the last record that place is
  // the start of the ESET.
  EXPECT_EQ(t.recordsPosition + kFileBlockSize + 14, V(t.records[0].block.header.nextPosition));
  EXPECT_EQ(volume.size() - kEsetBlockSize, V(t.records[1].block.header.nextPosition));
}

TEST(VolumeTrailerTest, PasswordAndVolumeListAreFoundByTheirDistances) {
  TrailerContent c = SmallSet();
  c.password = u"c2NyYW1ibGVk";
  c.encryptionKind = c.encryptionCopy = kEncryptionAes128;
  c.volumeNames = {u"C:\\dest\\Daily_a_b_001.QBF", u"C:\\dest\\Daily_a_b_002.QBF"};
  const std::vector<BYTE> volume = Build(c, 10);
  CMemoryByteSource source(volume);
  VolumeTrailer t;
  ASSERT_EQ(0, ReadVolumeTrailer(source, &t));
  EXPECT_TRUE(t.hasPassword);
  EXPECT_EQ(c.password, t.Password());
  EXPECT_EQ(1, V(t.eset.hasPassword));
  EXPECT_EQ(1, V(t.eset.spansVolumes));
  EXPECT_EQ(c.volumeNames, t.volumeNames);
  // Each name counts with its terminator, and one more terminator closes the list. Both names have
  // 25 characters, so the list takes (26 + 26 + 1) * 2 = 106 bytes.
  EXPECT_EQ((c.volumeNames[0].GetLength() + 1 + c.volumeNames[1].GetLength() + 1 + 1) * 2, V(t.sset.listBytes));
  EXPECT_EQ(2u, t.records.size());
}

TEST(VolumeTrailerTest, OversizedStringAreaIsRefusedByTheBuilder) {
  TrailerContent c = SmallSet();
  // 33000 characters and a terminator take 66002 bytes, more than the 65535 that the two-byte
  // label length can hold. The builder has to refuse rather than store a wrapped length.
  c.label = CString(u'x', 33000);
  std::vector<BYTE> out;
  EXPECT_FALSE(BuildTrailer(c, 0, &out));
}

// Every truncation of a volume and every single-bit change of its trailer
// gives a clean answer: 0 for changes a reader cannot tell, 8106 or 1132
// otherwise, and never a crash or a read outside the bytes (sanitizers).
TEST(VolumeTrailerTest, TruncatedAndBitFlippedVolumesAreRejectedCleanly) {
  TrailerContent c = SmallSet();
  // With a password and a volume list present, the cuts and flips below reach every kind of string
  // in the trailer.
  c.password = u"pw";
  c.volumeNames = {u"C:\\d\\x_001.QBF"};
  const std::vector<BYTE> volume = Build(c, 64);
  for (size_t cut = 0; cut < volume.size(); ++cut) {
    // The ESET is looked for at the very end of the volume, so a cut of even one byte puts
    // something else in its place.
    std::vector<BYTE> shorter(volume.begin(), volume.begin() + static_cast<long>(cut));
    CMemoryByteSource source(shorter);
    VolumeTrailer t;
    EXPECT_EQ(kSetResultNotVolume, ReadVolumeTrailer(source, &t)) << "cut at " << cut;
  }
  size_t rejected = 0;
  // Starting at 64 skips the data bytes. Each flip works on a fresh copy, so exactly one bit
  // differs from the good volume.
  for (size_t byte = 64; byte < volume.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<BYTE> flipped = volume;
      flipped[byte] ^= static_cast<BYTE>(1u << bit);
      CMemoryByteSource source(flipped);
      VolumeTrailer t;
      const int rc = ReadVolumeTrailer(source, &t);
      ASSERT_TRUE(rc == 0 || rc == kSetResultNotVolume) << byte << ":" << bit;
      if (rc != 0) ++rejected;
    }
  }
  // Flips that a reader cannot tell count as accepted, so no exact number is expected; the bound
  // catches a reader that accepts nearly everything.
  EXPECT_GT(rejected, 100u);
}

TEST(VolumeTrailerTest, DamagedFieldsGiveNotAVolume) {
  TrailerContent c = SmallSet();
  c.password = u"pw";
  const std::vector<BYTE> good = Build(c, 32);
  const size_t eset = good.size() - kEsetBlockSize;
  const size_t sset = 32;
  // SSET, path, label and password come before the first record. The two lengths are read from the
  // good volume, and 6 is the password "pw" with its terminator at two bytes each. Two of the four
  // path length bytes are enough for so short a path.
  const size_t firstFile = sset + kSsetBlockSize + Le(good, sset + 88, 2) + Le(good, sset + 92, 2) + 6;
  // Each case overwrites one field of a good volume with the low bytes of value, lowest first, so
  // that one bad type, position, length or distance must be enough for a refusal.
  struct Case {
    const char* name;
    size_t offset;
    int width;
    QWORD value;
  } cases[] = {
      {"ESET type", eset, 1, 'X'},
      {"SSET position past the end", eset + 92, 8, 0xFFFFFFFFFFFFFF00ULL},
      {"SSET position inside the ESET", eset + 92, 8, eset - 10},
      {"SSET type", sset, 1, 'X'},
      {"path length beyond the trailer", sset + 88, 4, 0xFFFE},
      {"label length beyond the trailer", sset + 92, 2, 0xFFFE},
      {"password length beyond the trailer", sset + 96, 2, 0xFFF0},
      {"password distance beyond the strings", sset + 98, 2, 0x7000},
      {"FILE type", firstFile, 1, 'X'},
      {"FILE path length beyond the ESET", firstFile + 114, 4, 0xFFFF},
  };
  for (const Case& k : cases) {
    std::vector<BYTE> bad = good;
    for (int i = 0; i < k.width; ++i) bad[k.offset + static_cast<size_t>(i)] = static_cast<BYTE>(k.value >> (8 * i));
    CMemoryByteSource source(bad);
    VolumeTrailer t;
    EXPECT_EQ(kSetResultNotVolume, ReadVolumeTrailer(source, &t)) << k.name;
  }
}

TEST(VolumeTrailerTest, AFailingReadGivesReadError) {
  class CFailing : public ISetByteSource {
   public:
    // The size has to be large enough for the reader to get as far as ReadAt; a volume too short
    // for its blocks is answered with kSetResultNotVolume instead.
    QWORD Size() const override { return 4096; }
    bool ReadAt(QWORD, void*, size_t) override { return false; }
  } failing;
  VolumeTrailer t;
  EXPECT_EQ(kSetResultReadError, ReadVolumeTrailer(failing, &t));
}

TEST(SetDescriptorTest, FullAndIncrementalDescriptorsRoundTrip) {
  SetDescriptor full;
  full.majorType = 1;
  full.minorType = kMinorTypeFull;
  full.ownNames = {u"C:\\d\\x_001.QBF", u"C:\\d\\x.QBF"};
  const std::vector<BYTE> bytes = EncodeSetDescriptor(full);
  // The header takes 28 bytes and ends with the count of own names. Each name then has a four-byte
  // length and its characters with a terminator: 28 + 8 + 30 + 22 = 88 bytes.
  ASSERT_EQ(28u + 2 * 4 + (14 + 1) * 2 + (10 + 1) * 2, bytes.size());
  EXPECT_EQ(u'K', bytes[0]);
  EXPECT_EQ(2u, Le(bytes, 24, 4));
  SetDescriptor back;
  ASSERT_EQ(0, ParseSetDescriptor(bytes.data(), bytes.size(), &back));
  EXPECT_TRUE(back.signatureValid);
  EXPECT_EQ(full.ownNames, back.ownNames);
  EXPECT_TRUE(back.chainNames.empty());
  // A full set stores no chain, so the names to keep are its own. The incremental set below
  // answers its chain list, which already ends with its own volume.
  EXPECT_EQ(full.ownNames, ChainKeptNames(back));

  SetDescriptor inc;
  inc.minorType = kMinorTypeIncremental;
  inc.ownNames = {u"C:\\d\\x.1.QBF"};
  inc.chainNames = {u"C:\\d\\x_001.QBF", u"C:\\d\\x.QBF", u"C:\\d\\x.1.QBF"};
  const std::vector<BYTE> incBytes = EncodeSetDescriptor(inc);
  ASSERT_EQ(0, ParseSetDescriptor(incBytes.data(), incBytes.size(), &back));
  EXPECT_EQ(inc.chainNames, back.chainNames);
  EXPECT_EQ(inc.chainNames, ChainKeptNames(back));

  // Every truncation is refused.
  for (size_t cut = 0; cut < incBytes.size(); ++cut) {
    EXPECT_EQ(-1, ParseSetDescriptor(incBytes.data(), cut, &back)) << cut;
  }
}

TEST(SetDescriptorTest, OverlongCountsAndLengthsAreRefusedBeforeAllocation) {
  SetDescriptor d;
  d.ownNames = {u"C:\\v.QBF"};
  const std::vector<BYTE> good = EncodeSetDescriptor(d);
  // The good descriptor has one name of eight characters, so its length field at 28 holds 18 bytes
  // with the terminator. A value of 17 cuts a character in half, and 0 leaves no room even for the
  // terminator.
  struct Case {
    const char* name;
    size_t offset;
    DWORD value;
  } cases[] = {
      {"own count", 24, 0xFFFFFFFF},
      {"own count one too many", 24, 2},
      {"name length huge", 28, 0x7FFFFFFE},
      {"name length odd", 28, 17},
      {"name length zero", 28, 0},
      {"name length past the end", 28, static_cast<DWORD>(good.size())},
  };
  for (const Case& k : cases) {
    std::vector<BYTE> bad = good;
    for (int i = 0; i < 4; ++i) bad[k.offset + static_cast<size_t>(i)] = static_cast<BYTE>(k.value >> (8 * i));
    SetDescriptor out;
    EXPECT_EQ(-1, ParseSetDescriptor(bad.data(), bad.size(), &out)) << k.name;
  }
  std::vector<BYTE> noTerminator = good;
  // This changes the low byte of the last 16-bit character, so the text no longer ends with a
  // terminator although its length still fits.
  noTerminator[noTerminator.size() - 2] = 'A';
  SetDescriptor out;
  EXPECT_EQ(-1, ParseSetDescriptor(noTerminator.data(), noTerminator.size(), &out));

  SetDescriptor inc;
  inc.minorType = kMinorTypeIncremental;
  std::vector<BYTE> chain = EncodeSetDescriptor(inc);
  // Without own names the chain count follows the own count directly, at offset 28; four bytes of
  // 0xFF make it the largest count there is.
  for (int i = 0; i < 4; ++i) chain[28 + static_cast<size_t>(i)] = 0xFF;
  EXPECT_EQ(-1, ParseSetDescriptor(chain.data(), chain.size(), &out));
}

TEST(SetNamingTest, NamesFollowThePatterns) {
  // Run number 0 is left out of a name and others follow the base after a dot. A closed volume's
  // number has at least three digits and grows when needed, as in 1000. A list name without such a
  // number gives an empty last volume, and a QBS extension already on the base is dropped in
  // either case before the new one is added.
  struct Case {
    CString got;
    const char16_t* expected;
  } cases[] = {
      {MakeVolumeName(u"C:\\d\\Daily", 0, {u"PC", u"C"}), u"C:\\d\\Daily_PC_C.QBF"},
      {MakeVolumeName(u"C:\\d\\Daily", 2, {u"PC", u"C"}), u"C:\\d\\Daily.2_PC_C.QBF"},
      {MakeVolumeName(u"C:\\d\\Daily", 0, {u"PC"}), u"C:\\d\\Daily_PC.QBF"},
      {MakeVolumeName(u"C:\\d\\Daily", 7, {u"PC"}), u"C:\\d\\Daily.7_PC.QBF"},
      {MakeVolumeName(u"C:\\d\\Daily", 1, {u"PC", u"D"}), u"C:\\d\\Daily.1_PC_D.QBF"},
      {MakeClosedVolumeName(u"C:\\d\\Daily_PC_C.QBF", 1), u"C:\\d\\Daily_PC_C_001.QBF"},
      {MakeClosedVolumeName(u"C:\\d\\Daily.2_PC_C.QBF", 12), u"C:\\d\\Daily.2_PC_C_012.QBF"},
      {MakeClosedVolumeName(u"C:\\d\\Daily.QBF", 1000), u"C:\\d\\Daily_1000.QBF"},
      {LastVolumeFromListName(u"C:\\d\\Daily_PC_C_002.QBF"), u"C:\\d\\Daily_PC_C.QBF"},
      {LastVolumeFromListName(u"C:\\d\\Daily.2_PC_C_001.QBF"), u"C:\\d\\Daily.2_PC_C.QBF"},
      {LastVolumeFromListName(u"C:\\d\\Plain.QBF"), u""},
      {MakeDescriptorName(u"C:\\d\\Daily", 0), u"C:\\d\\Daily.QBS"},
      {MakeDescriptorName(u"C:\\d\\Daily", 3), u"C:\\d\\Daily.3.QBS"},
      {MakeDescriptorName(u"C:\\d\\Daily.QBS", 0), u"C:\\d\\Daily.QBS"},
      {MakeDescriptorName(u"C:\\d\\Daily.qbs", 2), u"C:\\d\\Daily.2.QBS"},
      {MakeMapDescriptorName(u"C:\\maps", u"Daily.1"), u"C:\\maps\\Daily.1_map.QBS"},
      {MakeMapCatalogName(u"C:\\maps\\", u"Daily"), u"C:\\maps\\Daily_map.QBF"},
      {DataVolumeForMapCatalog(u"C:\\maps\\Daily.1_map.QBF"), u"Daily.1.QBF"},
      {MakeNumberedVolumeName(u"C:\\d\\x", 0), u"C:\\d\\x.QBF"},
      {MakeNumberedVolumeName(u"C:\\d\\x", 2), u"C:\\d\\x.2.QBF"},
  };
  for (const Case& k : cases) EXPECT_EQ(CString(k.expected), k.got) << platform::ToUtf8(k.expected);
}

TEST(SetVolumeWriterTest, BudgetIsClampedAtZero) {
  // The budget is the room less the label with its terminator at two bytes a character, the
  // reserve, the safety bytes and the position. A label of 10 characters costs 22 bytes. Whatever
  // would fall below zero becomes 0, as with a position of 30000000 in a room of 20000000.
  struct Case {
    LONGLONG room;
    int label;
    LONGLONG reserve;
    QWORD position;
    LONGLONG expected;
  } cases[] = {
      {100000000, 10, 1000, 0, 100000000 - 22 - 1000 - kTrailerSafetyBytes},
      {100000000, 10, 1000, 5000, 100000000 - 22 - 1000 - kTrailerSafetyBytes - 5000},
      {kTrailerSafetyBytes, 0, 0, 0, 0},
      {1048576, 10, 0, 0, 0},
      {20000000, 0, 0, 30000000, 0},
      {0, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.expected, ComputeVolumeBudget(k.room, k.label, k.reserve, k.position)) << k.room << " " << k.position;
  }
}
