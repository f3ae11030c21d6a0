/*
 * Backs up files and folders through BackupRead, restores them through BackupWrite, and compares
 * source and copy with the system's own tools. ReadWholeStream and WriteWholeStream carry one
 * context through a run of calls and end it with an abort call that must leave the context null.
 * On top of the round trips, the tests check the record layout, a file that shrinks while read, a
 * restore by a plain user in a forked child, and reads into buffers at many places in a page. The
 * BackupStreamTest cases need root; the placement test does not ask for it.
 */
#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "platform/files/Files.h"
#include "platform/streams/BackupRights.h"
#include "platform/streams/BackupStream.h"
#include "platform/streams/BackupStreamFormat.h"
#include "platform/streams/tests/StreamTestSupport.h"
#include "testing/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>

using namespace platform;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace streamtest {

// Calls BackupRead until it gives 0 bytes. On failure *ok is false, the bytes read so far are
// returned, and the last error is that of the failed read.
std::vector<BYTE> ReadWholeStream(FileHandle& file, bool security, DWORD piece, bool* ok) {
  std::vector<BYTE> out;
  std::vector<BYTE> buffer(piece);
  LPVOID context = nullptr;
  *ok = true;
  // The bound keeps a stream that never ends from hanging the test; even 7-byte pieces of a
  // 70000-byte file need only some ten thousand calls.
  for (int guard = 0; guard < 10'000'000; ++guard) {
    DWORD got = 0;
    if (!BackupRead(file, buffer.data(), piece, &got, FALSE, security, &context)) {
      *ok = false;
      // Kept across the abort call, which may set a last error of its own.
      DWORD e = GetLastError();
      DWORD ignored = 0;
      BackupRead(file, nullptr, 0, &ignored, TRUE, security, &context);
      SetLastError(e);
      return out;
    }
    if (got == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  }
  DWORD ignored = 0;
  EXPECT_TRUE(BackupRead(file, nullptr, 0, &ignored, TRUE, security, &context));
  EXPECT_EQ(context, nullptr);
  return out;
}

// Feeds the stream in pieces and returns the first error, or 0. A 12-byte stream with piece 5 goes
// out as 5, 5 and 2 bytes, and each successful call must take all it was given.
DWORD WriteWholeStream(FileHandle& file, const std::vector<BYTE>& stream, bool security, DWORD piece) {
  LPVOID context = nullptr;
  DWORD first = 0;
  for (std::size_t at = 0; at < stream.size() && first == 0; at += piece) {
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(piece, stream.size() - at));
    DWORD written = 0;
    if (!BackupWrite(file, stream.data() + at, n, &written, FALSE, security, &context)) first = GetLastError();
    else EXPECT_EQ(written, n);
  }
  DWORD ignored = 0;
  // The closing call runs after a failure too, so that the context is released; its own error
  // counts only when nothing failed before it.
  if (!BackupWrite(file, nullptr, 0, &ignored, TRUE, security, &context) && first == 0) first = GetLastError();
  EXPECT_EQ(context, nullptr);
  return first;
}

namespace {
// Drops the lines that differ between a file and its true copy: getfacl and getfattr print the
// path after "# file:", and the attribute word is not carried in the stream.
std::string Filtered(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("# file:", 0) == 0 || line.find("user.keepline.attrib") != std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}
std::string Run(const std::vector<std::string>& argv) {
  auto r = RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << argv[0] << ": " << r.output;
  return Filtered(r.output);
}
}  // namespace

std::string AclView(const std::string& path) { return Run({"/usr/bin/getfacl", "-n", "--absolute-names", path}); }
// Hex shows values with NULs and other unprintable bytes exactly. Without a pattern getfattr dumps
// only the "user." names, which are the ones the stream carries.
std::string XattrView(const std::string& path) {
  return Run({"/usr/bin/getfattr", "-d", "-e", "hex", "--absolute-names", path});
}
std::string StatView(const std::string& path) { return Run({"/usr/bin/stat", "-c", "%u %g %a %F %s", path}); }

}  // namespace streamtest

namespace {

using namespace streamtest;

class BackupStreamTest : public keepline::testing::MachineRootTest {
 protected:
  // A skip in SetUp keeps the test body from running at all.
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to give files away";
  }
  // ASSERT leaves only this function when a program fails; the calling test is marked as failed
  // but goes on.
  void Sh(const std::vector<std::string>& argv) {
    auto r = RunProgram(argv);
    ASSERT_EQ(r.exitCode, 0) << argv[0] << ": " << r.output;
  }
};

// A stream of `path` as the backup reads it.
std::vector<BYTE> StreamOf(const std::string& path, bool security, DWORD piece) {
  // The backup flag lets the same helper open folders as well as files.
  FileHandle source = CreateFileLinux(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_TRUE(source.IsValid()) << GetLastError();
  bool ok = false;
  auto stream = ReadWholeStream(source, security, piece, &ok);
  EXPECT_TRUE(ok) << GetLastError();
  return stream;
}

TEST_F(BackupStreamTest, FileWithDataModeOwnerAclAndXattrsComesBackIdentical) {
  const std::string src = Root().OnC("src.bin");
  std::string data;
  // The second term shifts the pattern every 256 bytes: byte 0 is 0 and byte 256 is 1, so data
  // misplaced by 256 bytes would show.
  for (int i = 0; i < 70000; ++i) data += static_cast<char>(i * 7 + (i >> 8));
  WriteWholeFile(src, data);
  Sh({"/usr/bin/chown", "1234:2345", src});
  // Follows the chown, which can clear the set-group-id bit, and precedes setfacl, because a later
  // chmod would rewrite the ACL's mask.
  Sh({"/usr/bin/chmod", "2750", src});
  Sh({"/usr/bin/setfacl", "-m", "u:4321:rw-,g:5432:r--,m::rwx", src});
  Sh({"/usr/bin/setfattr", "-n", "user.comment", "-v", "quarterly figures", src});
  // The length is passed explicitly because the value begins and ends with a NUL.
  ASSERT_EQ(setxattr(src.c_str(), "user.binary", "\x00\x01\xff\x00", 4, 0), 0);
  // 5 + 250 = 255 characters, the longest name that is carried.
  std::string longName = "user." + std::string(250, 'n');
  ASSERT_EQ(setxattr(src.c_str(), longName.c_str(), "v", 1, 0), 0);

  // 7 bytes is less than one stream header, so heads arrive in parts; 1 << 20 is more than all the
  // file's data.
  for (DWORD piece : {7u, 4096u, 1u << 20}) {
    SCOPED_TRACE(piece);
    auto stream = StreamOf(src, true, piece);
    const std::string dst = Root().OnC("restored-" + std::to_string(piece));
    FileHandle target = CreateFileLinux(dst, GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(target.IsValid());
    // Reading by 7 and writing by 5 puts the cuts at different places on the two sides.
    EXPECT_EQ(WriteWholeStream(target, stream, true, piece == 7 ? 5 : piece), 0u);
    target.Close();

    EXPECT_EQ(ReadWholeFile(dst), data);
    EXPECT_EQ(StatView(dst), StatView(src));
    EXPECT_EQ(AclView(dst), AclView(src));
    EXPECT_EQ(XattrView(dst), XattrView(src));
    // Equal views would also pass if both sides lacked the entries, so their presence is checked
    // on its own.
    EXPECT_NE(AclView(dst).find("user:4321:rw-"), std::string::npos);
    EXPECT_NE(XattrView(dst).find("user.comment=0x"), std::string::npos);
  }
}

TEST_F(BackupStreamTest, StreamRecordsComeInOrderWithTheirIds) {
  const std::string src = Root().OnC("small.txt");
  WriteWholeFile(src, "hello");
  ASSERT_EQ(setxattr(src.c_str(), "user.a", "b", 1, 0), 0);
  auto stream = StreamOf(src, true, 3);
  // Three heads and the five data bytes must be there before fixed offsets are read.
  ASSERT_GE(stream.size(), 3 * kStreamHeaderSize + 5);
  // Data first, with the bytes right after its head.
  EXPECT_EQ(GetLe32(stream.data()), BACKUP_DATA);
  // The size is at offset 8 of the head and the name length at 16, and the data starts at 20.
  EXPECT_EQ(GetLe64(stream.data() + 8), 5u);
  EXPECT_EQ(GetLe32(stream.data() + 16), 0u);
  EXPECT_EQ(std::string(stream.begin() + 20, stream.begin() + 25), "hello");
  // 20 bytes of head and 5 of data: the next record follows at 25 without padding.
  const BYTE* ea = stream.data() + 25;
  EXPECT_EQ(GetLe32(ea), BACKUP_EA_DATA);
  // The size in a head counts only the body, so the next head lies past both.
  const BYTE* sec = ea + kStreamHeaderSize + GetLe64(ea + 8);
  EXPECT_EQ(GetLe32(sec), BACKUP_SECURITY_DATA);
  EXPECT_EQ(GetLe32(sec + 4), STREAM_CONTAINS_SECURITY);
  EXPECT_EQ(GetLe64(sec + 8), sizeof(SecurityRecordHeader));  // no extended ACL
  EXPECT_EQ(GetLe32(sec + kStreamHeaderSize), kSecurityRecordMagic);
  // The security record is the last one and ends exactly where the stream does.
  EXPECT_EQ(sec + kStreamHeaderSize + sizeof(SecurityRecordHeader), stream.data() + stream.size());

  // Without security the record is left out.
  auto plain = StreamOf(src, false, 4096);
  // The shorter stream must end just where the security record began in the full one.
  EXPECT_EQ(plain.size(), static_cast<std::size_t>(sec - stream.data()));
}

TEST_F(BackupStreamTest, FolderWithDefaultAclComesBackIdentical) {
  const std::string src = Root().OnC("folder");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  Sh({"/usr/bin/chown", "77:88", src});
  Sh({"/usr/bin/chmod", "1775", src});
  Sh({"/usr/bin/setfacl", "-m", "g:99:rwx", "-d", "-m", "u:55:r-x", src});
  Sh({"/usr/bin/setfattr", "-n", "user.tag", "-v", "x", src});
  auto stream = StreamOf(src, true, 11);

  const std::string dst = Root().OnC("folder-restored");
  // A mode unlike the source's 1775, so a match can only come from the restore.
  ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
  // The folder exists already, so it is opened rather than created anew.
  FileHandle target = CreateFileLinux(dst, GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(target.IsValid());
  EXPECT_EQ(WriteWholeStream(target, stream, true, 13), 0u);
  target.Close();
  EXPECT_EQ(StatView(dst), StatView(src));
  EXPECT_EQ(AclView(dst), AclView(src));
  EXPECT_NE(AclView(dst).find("default:user:55:r-x"), std::string::npos);
  EXPECT_EQ(XattrView(dst), XattrView(src));
}

TEST_F(BackupStreamTest, RestoreOverAFileWithAnAclLeavesOnlyTheStoredOne) {
  const std::string src = Root().OnC("plain");
  WriteWholeFile(src, "x");
  // Set by chmod so that the umask plays no part. With no ACL on the source, its security record
  // holds no ACL entries.
  chmod(src.c_str(), 0640);
  auto stream = StreamOf(src, true, 4096);
  const std::string dst = Root().OnC("had-acl");
  WriteWholeFile(dst, "old");
  // The restore must take this entry away, although the record has no ACL to put in its place.
  Sh({"/usr/bin/setfacl", "-m", "u:4321:rwx", dst});
  FileHandle target = CreateFileLinux(dst, GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_EQ(WriteWholeStream(target, stream, true, 4096), 0u);
  target.Close();
  EXPECT_EQ(AclView(dst), AclView(src));
  EXPECT_EQ(StatView(dst), StatView(src));
}

TEST_F(BackupStreamTest, FileThatShrinksWhileReadIsAnError) {
  const std::string src = Root().OnC("shrinks");
  WriteWholeFile(src, std::string(10000, 'a'));
  FaultEnv faults;
  // Declared after faults, so it is destroyed first and never outlives the object it refers to.
  ScopedEnv scope(faults);
  FileHandle source = CreateFileLinux(src, GENERIC_READ, OPEN_EXISTING, 0);
  // The file still has 10000 bytes, but reads end at 6000, within the second 4096 bytes of data.
  faults.EndReadsAt(src, 6000);
  bool ok = true;
  ReadWholeStream(source, true, 4096, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
}

// The restore in a child process that is a plain user: no capabilities.
int RestoreAsNobody(const std::vector<BYTE>& stream, const std::string& dst) {
  // Giving up root cannot be undone in a process, so a child does it and the parent keeps its
  // rights for the later checks.
  pid_t pid = fork();
  if (pid == 0) {
    // Groups go first, then the group id, then the user id: once the user id is gone, the process
    // may no longer change the others. Setting all three user ids also drops the capabilities.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(90);
    if (EnableBackupRights(false) || HasBackupRights(false) || EnableBackupRights(true)) _exit(91);
    // All three calls above returned false, so this is the error of the last one.
    if (GetLastError() != ERROR_PRIVILEGE_NOT_HELD) _exit(92);
    FileHandle target = CreateFileLinux(dst, GENERIC_WRITE, CREATE_ALWAYS, 0);
    if (!target.IsValid()) _exit(93);
    DWORD e = WriteWholeStream(target, stream, true, 64);
    // An exit status holds only 8 bits, so a code such as 1307 is sent as 107, while small ones
    // such as 5 pass unchanged.
    _exit(e > 250 ? static_cast<int>(e - 1200) : static_cast<int>(e));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for a child ended by a signal; 90 to 93 mean that its preparation failed before the
  // restore began.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(BackupStreamTest, RestoreWithoutRightsCannotGiveTheFileAway) {
  ASSERT_TRUE(EnableBackupRights(false));
  ASSERT_TRUE(EnableBackupRights(true));
  // The plain user must reach the folder it restores into.
  chmod(Root().Path().c_str(), 0755);
  chmod(Root().OnC().c_str(), 0755);
  const std::string folder = Root().OnC("open");
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, so the bits are set again for the child to create files
  // here.
  chmod(folder.c_str(), 0777);

  const std::string rootFile = Root().OnC("root-owned");
  WriteWholeFile(rootFile, "secret owner");
  auto foreign = StreamOf(rootFile, true, 4096);
  EXPECT_EQ(RestoreAsNobody(foreign, folder + "/a"), static_cast<int>(ERROR_INVALID_OWNER - 1200));
  // The data had come before the record that failed.
  EXPECT_EQ(ReadWholeFile(folder + "/a"), "secret owner");

  const std::string ownFile = Root().OnC("nobody-owned");
  WriteWholeFile(ownFile, "mine");
  // The child's own ids: the file it creates already has the right owner, and the full security
  // record can be applied without rights.
  Sh({"/usr/bin/chown", "65534:65534", ownFile});
  Sh({"/usr/bin/chmod", "604", ownFile});
  Sh({"/usr/bin/setfattr", "-n", "user.k", "-v", "v", ownFile});
  auto own = StreamOf(ownFile, true, 4096);
  EXPECT_EQ(RestoreAsNobody(own, folder + "/b"), 0);
  EXPECT_EQ(StatView(folder + "/b"), StatView(ownFile));
  EXPECT_EQ(XattrView(folder + "/b"), XattrView(ownFile));

  // Without security the owner is the restoring user's and nothing fails.
  auto plain = StreamOf(rootFile, false, 4096);
  // RestoreAsNobody asks for security in its writes, so this case has a child of its own that
  // passes false.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(90);
    FileHandle target = CreateFileLinux(folder + "/c", GENERIC_WRITE, CREATE_ALWAYS, 0);
    _exit(target.IsValid() ? static_cast<int>(WriteWholeStream(target, plain, false, 100)) : 93);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadWholeFile(folder + "/c"), "secret owner");
}

// The stream of a file read into buffers placed anywhere in a page (the
// backup's start on one, putting the data 20 bytes past it) and in calls of
// any size: the same bytes as read a few bytes at a time, for a plain file
// and one with holes, whose data ranges are read from where they lie.
class BackupStreamPlacementTest : public keepline::testing::MachineRootTest {};

// Reads each file once in 5-byte pieces as the reference, then compares every pairing of buffer
// place and piece size with it.
TEST_F(BackupStreamPlacementTest, AFilesStreamIsTheSameWhereverTheBufferLies) {
  const std::string plain = Root().OnC("plain.bin");
  // 790531 bytes, which is 193 pages and 3 bytes, so the end falls inside a page.
  std::string data(3 * 262144 + 4099, '\0');
  // Scatters the values, byte 0 being 0 and byte 1 being 187, so that data read from a wrong
  // offset shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteWholeFile(plain, data);
  const std::string holes = Root().OnC("holes.bin");
  {
    const int fd = ::open(holes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), 300000, 4 << 20), 300000);
    // Begins 13 bytes past a 1 MiB boundary, so this range's start is not page-aligned.
    ASSERT_EQ(::pwrite(fd, data.data() + 7, 70001, (9 << 20) + 13), 70001);
    // Leaves a hole at the end, after the last data.
    ASSERT_EQ(::ftruncate(fd, 12 << 20), 0);
    ::close(fd);
  }
  auto streamOf = [](const std::string& path, std::size_t place, DWORD piece) {
    FileHandle source = CreateFileLinux(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_TRUE(source.IsValid()) << GetLastError();
    // Rounding up to a page takes at most 4095 bytes and the largest place is 4090, together 8185
    // of the 8192 spare.
    std::unique_ptr<BYTE[]> memory(new BYTE[piece + 2 * 4096]);
    auto* page = reinterpret_cast<BYTE*>((reinterpret_cast<std::uintptr_t>(memory.get()) + 4095) & ~std::uintptr_t{4095});
    BYTE* buffer = page + place;
    std::vector<BYTE> out;
    LPVOID context = nullptr;
    for (;;) {
      DWORD got = 0;
      if (!BackupRead(source, buffer, piece, &got, FALSE, FALSE, &context)) {
        ADD_FAILURE() << "BackupRead failed: " << GetLastError();
        break;
      }
      if (got == 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    DWORD ignored = 0;
    // Reached after a failed read as well, so the context is released either way.
    BackupRead(source, nullptr, 0, &ignored, TRUE, FALSE, &context);
    return out;
  };
  for (const std::string& path : {plain, holes}) {
    SCOPED_TRACE(path);
    const std::vector<BYTE> expected = streamOf(path, 0, 5);
    // 370001 is the 300000 and 70001 bytes written to the file with holes; heads must come on top
    // of them.
    ASSERT_GT(expected.size(), 370001u);
    if (path == plain) {
      // Without security and with no attributes to carry, the plain file's stream is one head and
      // its data.
      ASSERT_EQ(expected.size(), kStreamHeaderSize + data.size());
      EXPECT_EQ(std::string(expected.begin() + kStreamHeaderSize, expected.end()), data);
    }
    // At 4076 the 20-byte head ends exactly at the page's end and the data starts on the next
    // page; at 4090 the head itself crosses into it.
    for (std::size_t place : {0u, 1u, 4u, 12u, 16u, 28u, 32u, 44u, 64u, 4000u, 4076u, 4090u}) {
      // 1 << 20 exceeds the plain file's whole stream, and 100003 is odd, so later calls start at
      // ever different offsets in the file.
      for (DWORD piece : {262144u, 1u << 20, 100003u, 65536u}) {
        SCOPED_TRACE(testing::Message() << "place " << place << ", piece " << piece);
        EXPECT_TRUE(streamOf(path, place, piece) == expected);
      }
    }
  }
}

}  // namespace
