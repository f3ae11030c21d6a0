/*
 * Checks how BackupWrite takes apart a stream made by hand, and how the extended attribute codec
 * keeps its limits. The helpers build record bodies and put a stream head before them; the size in
 * that head is given separately, so a test can make it disagree with the bytes that follow.
 * Restore in the fixture sends such a stream to a target in tiny writes, ends it, and reduces the
 * outcome to one error code. The tests then compare that code, or look at the file's bytes, mode,
 * attributes and allocated blocks.
 */
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "platform/streams/BackupStream.h"
#include "platform/streams/BackupStreamFormat.h"
#include "platform/streams/ExtendedAttributes.h"
#include "platform/streams/FileSecurity.h"
#include "testing/TestSupport.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

using namespace platform;
using keepline::testing::ReadWholeFile;

namespace {

// `size` and `nameSize` go into the head unchecked against `body`, so a record can claim what it
// does not carry: size 100 with the ten bytes of "only ten b" is a record cut short. A name has no
// parameter of its own; its bytes would be the first ones of `body`.
std::vector<BYTE> Record(DWORD id, std::uint64_t size, const std::vector<BYTE>& body, DWORD nameSize = 0,
                         DWORD attributes = 0) {
  std::vector<BYTE> out(kStreamHeaderSize);
  PutStreamHeader(out.data(), id, attributes, size, nameSize);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
std::vector<BYTE> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<BYTE> Join(std::vector<std::vector<BYTE>> parts) {
  std::vector<BYTE> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Answers the body alone, without a stream head. A test can thus damage single bytes first and
// wrap the result with Record afterwards, so the head still counts the body correctly.
std::vector<BYTE> Security(DWORD uid, DWORD gid, DWORD mode, std::vector<SecurityAclEntry> access = {}) {
  FileSecurity s;
  s.uid = uid;
  s.gid = gid;
  s.mode = mode;
  s.accessAcl = std::move(access);
  return EncodeSecurityRecord(s);
}
// As with Security, this is the body alone and still needs Record around it.
std::vector<BYTE> Ea(const std::vector<std::pair<std::string, std::string>>& list) { return EncodeEaRecord(list); }
// A special-file record of the given kind and mode.
std::vector<BYTE> Special(DWORD kind, DWORD mode) {
  // The vector starts zeroed, so each field that is not set below goes out as zero. The fields are
  // put at their offsets in little-endian order, whatever the host's own order is.
  std::vector<BYTE> body(sizeof(SpecialFileRecord));
  PutLe32(body.data() + offsetof(SpecialFileRecord, magic), kSpecialRecordMagic);
  PutLe16(body.data() + offsetof(SpecialFileRecord, version), kSpecialRecordVersion);
  PutLe16(body.data() + offsetof(SpecialFileRecord, headerSize), sizeof(SpecialFileRecord));
  PutLe32(body.data() + offsetof(SpecialFileRecord, kind), kind);
  PutLe32(body.data() + offsetof(SpecialFileRecord, mode), mode);
  return Record(BACKUP_PROPERTY_DATA, body.size(), body);
}
// A sparse block: its offset, then its bytes.
std::vector<BYTE> Sparse(std::uint64_t offset, const std::string& data) {
  // The 8 bytes of the offset count towards the record's size: Sparse(100, "abcd") has size 12.
  // With empty data the size is 8 and the block only marks a position.
  std::vector<BYTE> body(8);
  PutLe64(body.data(), offset);
  body.insert(body.end(), data.begin(), data.end());
  return Record(BACKUP_SPARSE_BLOCK, body.size(), body, 0, STREAM_SPARSE_ATTRIBUTE);
}

// Fixture whose Restore runs one stream from open to end. Every file restore of a test uses the
// same path, so a test can look at "target" afterwards, and a later restore replaces what an
// earlier one left.
class StreamRecordTest : public keepline::testing::MachineRootTest {
 protected:
  // Feeds the stream in 3-byte writes: answers the first error of a write
  // (the later writes must answer the same), else the error of the end.
  DWORD Restore(const std::vector<BYTE>& stream, bool folder = false) {
    const std::string path = Root().OnC(folder ? "target-dir" : "target");
    // The result is not looked at, since a second folder restore in one test finds the directory
    // already there.
    if (folder) mkdir(path.c_str(), 0755);
    // A folder must be opened as it stands, while CREATE_ALWAYS empties the file an earlier case
    // left. FILE_FLAG_BACKUP_SEMANTICS is what Win32 asks for to open a directory at all.
    FileHandle target = CreateFileLinux(path, GENERIC_WRITE, folder ? OPEN_ALWAYS : CREATE_ALWAYS,
                                        FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_TRUE(target.IsValid());
    // Must be null before the first write and stay the same variable up to the ending call:
    // BackupWrite keeps its parsing state there between the pieces.
    LPVOID context = nullptr;
    DWORD first = 0;
    // Three bytes at a time splits heads, offsets and bodies over several calls, so the parser has
    // to carry partial fields along. The ten bytes of "head cut" arrive as 3, 3, 3 and 1.
    for (std::size_t at = 0; at < stream.size(); at += 3) {
      DWORD n = static_cast<DWORD>(std::min<std::size_t>(3, stream.size() - at)), written = 0;
      BOOL ok = BackupWrite(target, stream.data() + at, n, &written, FALSE, TRUE, &context);
      // Once a write has failed the feeding goes on, to prove that the stream stays refused with
      // the same code and does not pick up again at a later good record.
      if (first) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), first);
      } else if (!ok) {
        first = GetLastError();
      }
    }
    DWORD ignored = 0;
    // The ending call is made after a failure too, because it releases the context, which the next
    // line checks. It is also where a truncated stream shows itself: each piece was acceptable,
    // and only the end reveals that bytes are still owed.
    BOOL ended = BackupWrite(target, nullptr, 0, &ignored, TRUE, TRUE, &context);
    EXPECT_EQ(context, nullptr);
    if (!first && !ended) first = GetLastError();
    return first;
  }
};

struct Case {
  const char* name;
  std::vector<BYTE> stream;
  DWORD error;
};

TEST_F(StreamRecordTest, DamagedRecordsAreRejected) {
  // Tag, permission bits and id of each entry. The first three make up a minimal ACL; `named` is
  // for user 42, and POSIX ACLs require a mask entry as soon as a named user or group is present.
  const SecurityAclEntry userObj{kAclUserObj, 6, kAclUndefinedId}, groupObj{kAclGroupObj, 4, kAclUndefinedId},
      other{kAclOther, 4, kAclUndefinedId}, named{kAclUser, 6, 42};
  auto badMagic = Security(0, 0, 0644);
  badMagic[0] ^= 1;
  auto shortSecurity = Security(0, 0, 0644);
  // Record is later given the shortened length, so the stream itself is well formed and only the
  // check inside the security body can object.
  shortSecurity.pop_back();
  auto countTooBig = Security(0, 0, 0644);
  // Claims three access entries in a body that holds none.
  PutLe16(countTooBig.data() + offsetof(SecurityRecordHeader, accessCount), 3);
  auto eaNoNul = Ea({{"user.a", "bc"}});
  // "user.a" is six characters long, so the byte six past the entry head is its terminating NUL.
  eaNoNul[sizeof(EaEntryHeader) + 6] = 'x';
  auto eaNextTooFar = Ea({{"user.a", "b"}, {"user.c", "d"}});
  // The first four bytes of an entry give the distance to the next one; 400 lies far past two
  // entries this short.
  PutLe32(eaNextTooFar.data(), 400);
  auto eaValueTooLong = Ea({{"user.a", "b"}});
  // The value is one byte long but now claims nine.
  PutLe16(eaValueTooLong.data() + offsetof(EaEntryHeader, valueLength), 9);

  // Some cases lie in the stream head, others have a correct head around a bad body. The sparse
  // ones turn on ranges: "abcd" at 100 ends at 104, so a block at 102 overlaps it and one at 10
  // goes backwards. Offset 0x7FFFFFFFFFFFFFFF plus two bytes leaves the signed 64-bit range of
  // file offsets, and the size 0x8000000000000000 is negative when read as signed.
  const std::vector<Case> cases = {
      {"id 0", Record(0, 0, {}), ERROR_INVALID_DATA},
      {"id 11", Record(11, 1, {1}), ERROR_INVALID_DATA},
      {"id 0xFFFFFFFF", Record(0xFFFFFFFFu, 0, {}), ERROR_INVALID_DATA},
      {"alternate data stream", Record(BACKUP_ALTERNATE_DATA, 1, {1}, 0), ERROR_NOT_SUPPORTED},
      {"sparse block shorter than its offset", Record(BACKUP_SPARSE_BLOCK, 4, std::vector<BYTE>(4)), ERROR_INVALID_DATA},
      {"sparse blocks overlapping", Join({Sparse(100, "abcd"), Sparse(102, "xy")}), ERROR_INVALID_DATA},
      {"sparse blocks out of order", Join({Sparse(100, "abcd"), Sparse(10, "xy")}), ERROR_INVALID_DATA},
      {"sparse block beside data", Join({Record(BACKUP_DATA, 1, {'a'}), Sparse(10, "xy")}), ERROR_INVALID_DATA},
      {"data beside sparse block", Join({Sparse(10, "xy"), Record(BACKUP_DATA, 1, {'a'})}), ERROR_INVALID_DATA},
      {"sparse block past any file", Sparse(0x7FFFFFFFFFFFFFFFull, "xy"), ERROR_INVALID_DATA},
      {"link text empty", Record(BACKUP_REPARSE_DATA, 0, {}), ERROR_INVALID_DATA},
      {"special file of no such kind", Special(S_IFREG, 0644), ERROR_INVALID_DATA},
      {"special file with a type in its mode", Special(S_IFIFO, S_IFIFO | 0644), ERROR_INVALID_DATA},
      {"special file twice", Join({Special(S_IFIFO, 0644), Special(S_IFIFO, 0644)}), ERROR_INVALID_DATA},
      {"second name empty", Record(BACKUP_LINK, 0, {}), ERROR_INVALID_DATA},
      {"second name of odd length", Record(BACKUP_LINK, 3, {'a', 0, 'b'}), ERROR_INVALID_DATA},
      {"second name with a NUL", Record(BACKUP_LINK, 4, {'a', 0, 0, 0}), ERROR_INVALID_DATA},
      {"second name too long", Record(BACKUP_LINK, 70000, std::vector<BYTE>(70000, 'a')), ERROR_INVALID_DATA},
      {"link text longer than PATH_MAX", Record(BACKUP_REPARSE_DATA, 4097, std::vector<BYTE>(4097, 'a')),
       ERROR_INVALID_DATA},
      {"link text with a NUL", Record(BACKUP_REPARSE_DATA, 3, {'a', 0, 'b'}), ERROR_INVALID_DATA},
      {"link text twice", Join({Record(BACKUP_REPARSE_DATA, 1, {'a'}), Record(BACKUP_REPARSE_DATA, 1, {'b'})}),
       ERROR_INVALID_DATA},
      {"name on data", Record(BACKUP_DATA, 0, {0, 0}, 2), ERROR_INVALID_DATA},
      {"huge name size", Record(BACKUP_DATA, 0, {}, 0xFFFFFFFFu), ERROR_INVALID_DATA},
      {"negative size", Record(BACKUP_DATA, 0x8000000000000000ull, {}), ERROR_INVALID_DATA},
      {"EA larger than any record", Record(BACKUP_EA_DATA, 1ull << 40, {}), ERROR_INVALID_DATA},
      {"security larger than any record", Record(BACKUP_SECURITY_DATA, 1ull << 24, {}), ERROR_INVALID_DATA},
      {"security bad magic", Record(BACKUP_SECURITY_DATA, badMagic.size(), badMagic), ERROR_INVALID_DATA},
      {"security short", Record(BACKUP_SECURITY_DATA, shortSecurity.size(), shortSecurity), ERROR_INVALID_DATA},
      {"security counts beyond body", Record(BACKUP_SECURITY_DATA, countTooBig.size(), countTooBig),
       ERROR_INVALID_DATA},
      {"security empty", Record(BACKUP_SECURITY_DATA, 0, {}), ERROR_INVALID_DATA},
      {"ACL without mask", [&] { auto s = Security(0, 0, 0644, {userObj, named, groupObj, other});
         return Record(BACKUP_SECURITY_DATA, s.size(), s); }(), ERROR_INVALID_DATA},
      {"ACL unknown tag", [&] { auto s = Security(0, 0, 0644, {userObj, groupObj, other, {0x40, 1, 0}});
         // The plain three-entry list is valid by itself, so the extra entry with tag 0x40 is the
         // reason for the refusal.
         return Record(BACKUP_SECURITY_DATA, s.size(), s); }(), ERROR_INVALID_DATA},
      {"mode with type bits", [&] { auto s = Security(0, 0, 0644);
         // 0100644 is 0644 with the regular-file type bit. It is patched into the encoded bytes,
         // which leaves the length as it was.
         PutLe32(s.data() + offsetof(SecurityRecordHeader, mode), 0100644);
         return Record(BACKUP_SECURITY_DATA, s.size(), s); }(), ERROR_INVALID_DATA},
      {"EA name without NUL", Record(BACKUP_EA_DATA, eaNoNul.size(), eaNoNul), ERROR_INVALID_DATA},
      {"EA next entry beyond body", Record(BACKUP_EA_DATA, eaNextTooFar.size(), eaNextTooFar), ERROR_INVALID_DATA},
      {"EA value beyond body", Record(BACKUP_EA_DATA, eaValueTooLong.size(), eaValueTooLong), ERROR_INVALID_DATA},
      {"EA in another namespace", [&] { auto e = Ea({{"trusted.x", "1"}});
         // The entry is sound in form; only the prefix differs from the "user." of the others.
         return Record(BACKUP_EA_DATA, e.size(), e); }(), ERROR_INVALID_DATA},
      {"EA entry head cut", Record(BACKUP_EA_DATA, 5, {1, 2, 3, 4, 5}), ERROR_INVALID_DATA},
      {"data twice", Join({Record(BACKUP_DATA, 1, {'a'}), Record(BACKUP_DATA, 1, {'b'})}), ERROR_INVALID_DATA},
      {"data length beyond the stream", Record(BACKUP_DATA, 100, Bytes("only ten b")), ERROR_INVALID_DATA},
      {"security length beyond the stream", Record(BACKUP_SECURITY_DATA, 40, Security(0, 0, 0644)),
       ERROR_INVALID_DATA},
      {"head cut", std::vector<BYTE>(10, 0), ERROR_INVALID_DATA},
      {"record after the damage", Join({Record(77, 0, {}), Record(BACKUP_DATA, 1, {'a'})}), ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    // The expectations do not stop the loop, so the trace is what tells which case a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Restore(c.stream), c.error);
  }
}

// Sparse blocks write their ranges and leave the rest a hole, up to the
// size the last block gives; a link's text is kept for the caller.
TEST_F(StreamRecordTest, SparseBlocksLeaveHolesAndALinkTextIsKept) {
  // The offsets are 0, 1 MiB and 8 MiB. The last block has no bytes and only sets the file's size
  // to 8388608.
  EXPECT_EQ(Restore(Join({Sparse(0, "head"), Sparse(1 << 20, "middle"), Sparse(8 << 20, "")})), 0u);
  const std::string path = Root().OnC("target");
  const std::string bytes = ReadWholeFile(path);
  ASSERT_EQ(bytes.size(), 8u << 20);
  EXPECT_EQ(bytes.substr(0, 4), "head");
  EXPECT_EQ(bytes.substr(1 << 20, 6), "middle");
  // Everything between "head" and the 1 MiB mark must read as zero, so the first other byte is the
  // "m" of "middle".
  EXPECT_EQ(bytes.find_first_not_of('\0', 4), static_cast<std::size_t>(1 << 20));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. The size is 8 MiB, but the two short ranges must take
  // less than 1 MiB on disk.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written";

  // CREATE_ALWAYS empties the sparse file from above; the last check of an empty file relies on
  // it.
  FileHandle target = CreateFileLinux(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS);
  LPVOID context = nullptr;
  DWORD written = 0;
  // A lone 0xE9 is not valid UTF-8, so the text comes back equal only if it is handled as plain
  // bytes.
  const std::vector<BYTE> textBytes = Bytes("../a/b c\xE9.x");
  const auto link = Record(BACKUP_REPARSE_DATA, textBytes.size(), textBytes);
  ASSERT_TRUE(BackupWrite(target, link.data(), static_cast<DWORD>(link.size()), &written, FALSE, TRUE, &context));
  std::string text;
  // Has to come before the ending call, which releases the context that holds the text.
  EXPECT_TRUE(BackupWriteLinkText(context, &text));
  EXPECT_EQ(text, "../a/b c\xE9.x");
  EXPECT_TRUE(BackupWrite(target, nullptr, 0, &written, TRUE, TRUE, &context));
  EXPECT_EQ(ReadWholeFile(path), "") << "a link's text is no data";
}

// The contents are what is refused, not the record: a data record of size 0 passes on a folder,
// one of three bytes does not.
TEST_F(StreamRecordTest, DataOnAFolderIsRejected) {
  EXPECT_EQ(Restore(Record(BACKUP_DATA, 3, Bytes("abc")), true), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(Restore(Record(BACKUP_DATA, 0, {}), true), 0u);
}

TEST_F(StreamRecordTest, WellFormedHandMadeStreamApplies) {
  // The process's own ids, which the restore can set without privileges.
  auto sec = Security(getuid(), getgid(), 0600);
  auto ea = Ea({{"user.one", "1"}, {"user.two", std::string(300, 'z')}, {"user.keepline.attrib", "forged"}});
  auto stream = Join({Record(BACKUP_SECURITY_DATA, sec.size(), sec, 0, STREAM_CONTAINS_SECURITY),
                      Record(BACKUP_EA_DATA, ea.size(), ea), Record(BACKUP_DATA, 6, Bytes("abcdef"))});
  EXPECT_EQ(Restore(stream), 0u);
  const std::string path = Root().OnC("target");
  EXPECT_EQ(ReadWholeFile(path), "abcdef");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  char value[400];
  EXPECT_EQ(getxattr(path.c_str(), "user.two", value, sizeof value), 300);
  // The attribute word is the catalog's business: never taken from a stream.
  ssize_t n = getxattr(path.c_str(), "user.keepline.attrib", value, sizeof value);
  // Either no such attribute or one with another value will do. The test of n comes first, since a
  // negative n turned into a length would be huge.
  EXPECT_TRUE(n < 0 || std::string(value, static_cast<std::size_t>(n)) != "forged");
}

// A large data record has its blocks reserved ahead of its writes, a
// stretch at a time, so that a damaged length (here a terabyte) never takes
// the disk's room; a record cut short leaves a file that holds, on disk as
// in size, only what came.
TEST_F(StreamRecordTest, LargeDataCutShortKeepsNoBlocksPastItsBytes) {
  std::string data(4u << 20, '\0');
  // Bytes that vary with their position (0x00, 0xEF, 0xDE for the first three), so that zeros left
  // by a hole or a block written at the wrong place spoil the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 11);
  // A complete record, one of 4 MiB cut after 1 MiB and 5 bytes, and one that claims 1 TiB but
  // brings 4 MiB.
  struct Case {
    std::uint64_t claimed;
    std::size_t sent;  // data bytes given before the stream ends
  } cases[] = {{data.size(), data.size()}, {data.size(), (1u << 20) + 5}, {std::uint64_t{1} << 40, data.size()}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.claimed << " claimed, " << k.sent << " sent");
    const auto stream = Record(BACKUP_DATA, k.claimed, Bytes(data.substr(0, k.sent)));
    const std::string path = Root().OnC("target");
    FileHandle target = CreateFileLinux(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(target.IsValid());
    LPVOID context = nullptr;
    // The stream head shifts the data against the pieces: 4 MiB of data make sixteen full pieces,
    // and a short seventeenth carries the remainder.
    for (std::size_t at = 0; at < stream.size(); at += 262144) {
      DWORD written = 0;
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(262144, stream.size() - at));
      ASSERT_TRUE(BackupWrite(target, stream.data() + at, n, &written, FALSE, TRUE, &context));
    }
    struct stat st;
    ASSERT_EQ(fstat(target.Fd(), &st), 0);
    // Looked at while the stream is still open, when reserved blocks may exist: up to 65 MiB
    // beyond the bytes sent are allowed, however much was claimed.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, k.sent + (65u << 20)) << "reserved far ahead";
    DWORD ignored = 0;
    // The answer is not checked, since it differs by case: the complete record ends well, the cut
    // ones do not.
    BackupWrite(target, nullptr, 0, &ignored, TRUE, TRUE, &context);
    target.Close();
    const std::string bytes = ReadWholeFile(path);
    ASSERT_EQ(bytes.size(), k.sent);
    EXPECT_TRUE(bytes == data.substr(0, bytes.size()));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Rounds the size up to a multiple of 64 KiB as leeway for the file system's block size:
    // 1048581 bytes allow 1114112, while 4194304 stays as it is.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, (bytes.size() + 65535) & ~std::size_t{65535})
        << "blocks reserved past the file's end were kept";
  }
}

// The longest name has 5 + 250 = 255 characters, the Linux limit for attribute names, and the
// longest value has 0xFFFF bytes, the most a 16-bit length can tell. An empty value must survive
// as well.
TEST(EaRecordTest, LimitsOfNameAndValueRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> list = {
      {"user." + std::string(250, 'n'), std::string(0xFFFF, '\xAB')}, {"user.e", ""}, {"user.x", "y"}};
  auto body = EncodeEaRecord(list);
  // Each entry but the last starts on a 4-byte boundary.
  EXPECT_EQ(GetLe32(body.data()) % 4, 0u);
  ExtendedAttributeList back;
  ASSERT_TRUE(DecodeEaRecord(body.data(), body.size(), &back));
  EXPECT_EQ(back, list);
  // An empty body is a valid empty list, and decoding it must clear the entries left from the call
  // before.
  EXPECT_TRUE(DecodeEaRecord(nullptr, 0, &back));
  EXPECT_TRUE(back.empty());
  // Each shortened body must be refused as a whole. That holds even where a cut takes away an
  // entire last entry, because the entry before it still points to a next one.
  for (std::size_t cut = 1; cut < 40; ++cut) EXPECT_FALSE(DecodeEaRecord(body.data(), body.size() - cut, &back));
}

}  // namespace
