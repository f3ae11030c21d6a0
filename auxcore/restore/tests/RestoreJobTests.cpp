// The local restore job end to end on real sets in a private machine root:
// sets written from a real folder (every codec combination, one volume or
// spanned), chains of a full and two incremental sets, replace modes,
// crafted and damaged sets. As root the job runs as a throw-away console
// user that a logind fixture puts at the seat, and the restored files are
// compared with their sources by diff, stat, getfacl and getfattr.
#include "auxcore/restore/LocalRestoreJob.h"
#include "auxcore/restore/RestoreCatalogWalk.h"
#include "auxcore/restore/tests/RestoreTestSets.h"
#include "auxcore/legacy/tests/V4TestSet.h"

#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "common/DataFolder.h"
#include "common/LogLock.h"
#include "platform/files/FaultEnv.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"
#include "platform/streams/BackupStreamFormat.h"
#include "testing/TestSupport.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <climits>
#include <cstdio>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::RunningAsRoot;
using keepline::testing::WriteWholeFile;
using restore_test::TestRestoreJob;
using restore_test::TestSetOptions;
using restore_test::WriteRestoreJobFile;
using restore_test::WriteTestDescriptor;
using restore_test::WriteTestSet;

std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class RestoreJob : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni(
        "[drives]\nC=c\nV=var/lib\n[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n");
    for (const char* d : {"c/src", "c/dest", "c/out", "fixture/logind/sessions", "fixture/logind/seats", "fixture/proc"})
      std::filesystem::create_directories(Root().Under(d));
    chmod(Root().Path().c_str(), 0755);
    chmod(Root().Under("c").c_str(), 0755);
    if (RunningAsRoot()) {
      m_user = "klr" + std::to_string(getpid());
      ASSERT_EQ(RunProgram({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", m_user}).exitCode, 0);
      const auto account = platform::LookUpUser(m_user);
      ASSERT_TRUE(account.has_value());
      WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=c1\n");
      WriteWholeFile(Root().Under("fixture/logind/sessions/c1"),
                     "UID=" + std::to_string(account->uid) + "\nUSER=" + m_user +
                         "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    }
  }
  void TearDown() override {
    platform::RevertToSelf();
    if (!m_user.empty()) RunProgram({"/usr/sbin/userdel", m_user});
    MachineRootTest::TearDown();
  }

  void Owned(const std::string& relative) {
    if (!m_user.empty()) RunProgram({"/bin/chown", "-R", m_user + ":" + m_user, Root().Under(relative)});
  }

  // Files of every kind the restore must bring back: small, large and
  // incompressible (several 256 KiB blocks), compressible, empty, nested,
  // with a mode of their own, a user xattr and an ACL entry.
  void MakeSource() {
    WriteWholeFile(Root().OnC("src/a.txt"), "hello restore\n");
    WriteWholeFile(Root().OnC("src/big.bin"), Random(700 * 1024 + 17, 1));
    WriteWholeFile(Root().OnC("src/text.log"), std::string(600 * 1024, 'x') + "end");
    WriteWholeFile(Root().OnC("src/empty"), "");
    std::filesystem::create_directories(Root().OnC("src/sub/deeper"));
    WriteWholeFile(Root().OnC("src/sub/b.txt"), "bee\n");
    WriteWholeFile(Root().OnC("src/sub/deeper/c.txt"), Random(5000, 2));
    chmod(Root().OnC("src/a.txt").c_str(), 0640);
    chmod(Root().OnC("src/sub").c_str(), 0750);
    Owned("c/src");
    Owned("c/out");
    ASSERT_EQ(RunProgram({"/usr/bin/setfattr", "-n", "user.comment", "-v", "kept", Root().OnC("src/a.txt")}).exitCode, 0);
    const std::string who = m_user.empty() ? "u:" + std::to_string(getuid()) + ":r" : "u:" + m_user + ":rw";
    ASSERT_EQ(RunProgram({"/usr/bin/setfacl", "-m", who, Root().OnC("src/sub/b.txt")}).exitCode, 0);
    // Times of a second's precision, as the set keeps them.
    for (const char* f : {"src/a.txt", "src/big.bin", "src/text.log", "src/empty", "src/sub/b.txt",
                          "src/sub/deeper/c.txt", "src/sub/deeper", "src/sub", "src"})
      ASSERT_EQ(RunProgram({"/usr/bin/touch", "-h", "-d", "2024-05-06 07:08:09", Root().OnC(f)}).exitCode, 0) << f;
    // The set-up took: the attribute and the ACL entry are there to compare.
    ASSERT_NE(ToolOutput({"/usr/bin/getfattr", "-d", "-m", "^user\\.", Root().OnC("src/a.txt")}).find("user.comment"),
              std::string::npos);
    ASSERT_NE(ToolOutput({"/usr/bin/getfacl", "-p", Root().OnC("src/sub/b.txt")}).find(m_user.empty() ? "user:" : "user:" + m_user),
              std::string::npos);
  }

  DWORD Run(const TestRestoreJob& job) {
    WriteRestoreJobFile(job);
    std::filesystem::create_directories(*platform::ToLinuxPath(GetAppDataFolder().str()) + "/Logs");
    CLogLock lock;
    CJobLog log;
    log.Open(&lock, platform::FileHandle(), job.id);
    m_legacyCalls = 0;
    CLocalRestoreJob restore(
        log, &m_command,
        [this](int) {
          ++m_legacyCalls;
          return 8106;
        },
        m_locator);
    const DWORD result = restore.Run(nullptr, job.id);
    platform::RevertToSelf();
    m_logText.clear();
    if (!log.Path().IsEmpty()) {
      const auto path = platform::ToLinuxPath(log.Path().str());
      const std::string bytes = path ? ReadWholeFile(*path) : std::string();
      const bool wide = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                        static_cast<unsigned char>(bytes[1]) == 0xFE;
      m_logText = wide ? platform::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + 2),
                                                         (bytes.size() - 2) / 2))
                       : bytes;
    }
    return result;
  }

  // The job's report file as UTF-8.
  std::string Report(const TestRestoreJob& job) {
    const std::string path = *platform::ToLinuxPath(GetAppDataFolder().str()) + "/Reports/Restore/Standard/" +
                             job.name + "_" + std::to_string(job.id) + "_report.txt";
    const std::string bytes = ReadWholeFile(path);
    if (bytes.size() < 2) return {};
    return platform::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2));
  }

  // Temporary names of the restore left in a folder tree.
  static std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> found;
    if (!std::filesystem::exists(folder)) return found;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      if (name.rfind(".kl", 0) == 0) found.push_back(name);
    }
    return found;
  }

  // The job's status file as UTF-8.
  std::string Status(const TestRestoreJob& job) {
    const std::string path = *platform::ToLinuxPath(GetAppDataFolder().str()) + "/Reports/Restore/Standard/" +
                             job.name + "_" + std::to_string(job.id) + ".txt";
    const std::string bytes = ReadWholeFile(path);
    if (bytes.size() < 2) return {};
    std::u16string text(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    return platform::ToUtf8(text);
  }

  // The output of a tool that must succeed: a tool that is missing or fails
  // would otherwise give the same empty text for both sides of a comparison.
  static std::string ToolOutput(const std::vector<std::string>& argv) {
    const auto result = RunProgram(argv);
    EXPECT_EQ(result.exitCode, 0) << argv.front() << " " << argv.back() << ": " << result.output;
    return result.output;
  }

  // What stat, getfacl and getfattr say of a file, without its name.
  static std::string Metadata(const std::string& path) {
    std::string out = ToolOutput({"/usr/bin/stat", "-c", "%F %a %U %G %s %Y", path});
    auto strip = [](std::string text) {
      std::string kept;
      size_t pos = 0;
      while (pos < text.size()) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind("# file:", 0) != 0) kept += line + "\n";
        pos = end + 1;
      }
      return kept;
    };
    out += strip(ToolOutput({"/usr/bin/getfacl", "-p", path}));
    out += strip(ToolOutput({"/usr/bin/getfattr", "-d", "-m", "^user\\.", path}));
    return out;
  }

  void ExpectSameTree(const std::string& source, const std::string& restored) {
    const auto diff = RunProgram({"/usr/bin/diff", "-r", source, restored});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    for (const auto& item : std::filesystem::recursive_directory_iterator(source)) {
      const std::string rel = std::filesystem::relative(item.path(), source).string();
      EXPECT_EQ(Metadata(item.path().string()), Metadata(restored + "/" + rel)) << rel;
    }
    EXPECT_EQ(Metadata(source), Metadata(restored));
  }

  TestRestoreJob Job(const std::string& set) {
    TestRestoreJob job;
    job.setPath = set;
    job.target = "C:\\out\\";
    job.nodes = {"C:\\src"};
    return job;
  }

  std::string m_user;
  IVolumeLocator* m_locator = nullptr;
  JobCommandWord m_command{0};
  int m_legacyCalls = 0;
  std::string m_logText;
};

struct Combination {
  const char* name;
  WORD compression;
  WORD encryption;
  int piecesPerVolume;
};

class RestoreCombinations : public RestoreJob, public ::testing::WithParamInterface<Combination> {};

TEST_P(RestoreCombinations, RestoresTheTreeByteForByteWithItsMetadata) {
  MakeSource();
  TestSetOptions options;
  options.compression = GetParam().compression;
  options.encryptionKind = GetParam().encryption;
  options.password = u"c3RvcmVkLWZvcm0tb2YtdGhlLXBhc3N3b3Jk";
  options.piecesPerVolume = GetParam().piecesPerVolume;
  std::vector<CString> closed;
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", options, &closed), 0);
  Owned("c/dest");
  if (GetParam().piecesPerVolume > 0) {
    EXPECT_GE(closed.size(), 2u);
  } else {
    EXPECT_TRUE(closed.empty());
  }

  const TestRestoreJob job = Job("C:\\dest\\set.QBF");
  EXPECT_EQ(Run(job), 0u) << Status(job);
  ExpectSameTree(Root().OnC("src"), Root().OnC("out/src"));
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL040; Backup Job Ended: "), std::string::npos) << status;
  EXPECT_EQ(status.find("KPL022"), std::string::npos) << status;
  // The size at the start and the total at the end are those of what the
  // restore writes, the files' sizes, whatever the set stores of them.
  std::uintmax_t fileBytes = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(Root().OnC("src")))
    if (item.is_regular_file()) fileBytes += item.file_size();
  ASSERT_GT(fileBytes, 1048576u);
  char size[64];
  std::snprintf(size, sizeof size, "%.2f Mb", static_cast<double>(fileBytes) / 1048576.0);
  const std::string sizeLine = std::string("KPL011; Processed Size Count: ") + size + "\r\n";
  EXPECT_NE(status.find(sizeLine), std::string::npos) << sizeLine << status;
  EXPECT_NE(Report(job).find(sizeLine), std::string::npos) << sizeLine << Report(job);
  EXPECT_NE(status.find("KPL030; Total bytes after backup: " + std::to_string(fileBytes) + "\r\n"), std::string::npos)
      << status;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RestoreCombinations,
    ::testing::Values(Combination{"plain", 0, 0, 0}, Combination{"lz", kCompressionLz, 0, 0},
                      Combination{"aes128", 0, kEncryptionAes128, 0},
                      Combination{"lzAes128", kCompressionLz, kEncryptionAes128, 0},
                      Combination{"lzAes192", kCompressionLz, kEncryptionAes192, 0},
                      Combination{"aes256", 0, kEncryptionAes256, 0},
                      Combination{"plainSpanned", 0, 0, 2}, Combination{"lzSpanned", kCompressionLz, 0, 2},
                      Combination{"aesSpanned", 0, kEncryptionAes256, 1},
                      Combination{"lzAesSpanned", kCompressionLz, kEncryptionAes128, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's own files in groups the user is not in (and one with its
// set-group-id bit): an ordinary user's restore writes their data, times
// and modes and leaves the group the user's, saying how many; root at the
// console gives every owner and group back exactly.
TEST_F(RestoreJob, GroupsTheUserMayNotGiveStayTheUsersAndRootGivesEveryOwnerBack) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to give files away";
  MakeSource();
  const auto account = platform::LookUpUser(m_user);
  ASSERT_TRUE(account.has_value());
  const std::string user = std::to_string(account->uid);
  struct Item {
    const char* path;
    const char* owner;  // chown's argument after the user's uid
    mode_t mode;
    mode_t userMode;    // what the user's restore gives
  };
  const Item items[] = {
      {"src/a.txt", ":0", 0640, 0640},
      {"src/sub", ":1", 0750, 0750},
      {"src/big.bin", ":0", 02755, 0755},
  };
  for (const Item& item : items) {
    ASSERT_EQ(::chown(Root().OnC(item.path).c_str(), account->uid, item.owner[1] - '0'), 0) << item.path;
    ASSERT_EQ(::chmod(Root().OnC(item.path).c_str(), item.mode), 0) << item.path;
  }
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", TestSetOptions{}, nullptr), 0);
  Owned("c/dest");

  const TestRestoreJob job = Job("C:\\dest\\set.QBF");
  EXPECT_EQ(Run(job), 0u) << Status(job);
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL144; Files that kept the restoring user's owner or group: 3\r\nKPL040"), std::string::npos)
      << status;
  EXPECT_NE(Report(job).find("KPL144; Files that kept the restoring user's owner or group: 3"), std::string::npos);
  const auto diff = RunProgram({"/usr/bin/diff", "-r", Root().OnC("src"), Root().OnC("out/src")});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  for (const Item& item : items) {
    struct stat source {}, restored {};
    ASSERT_EQ(::stat(Root().OnC(item.path).c_str(), &source), 0);
    ASSERT_EQ(::stat((Root().OnC("out/") + item.path).c_str(), &restored), 0) << item.path;
    EXPECT_EQ(restored.st_uid, account->uid) << item.path;
    EXPECT_EQ(restored.st_gid, account->gid) << item.path;
    EXPECT_EQ(restored.st_mode & 07777, item.userMode) << item.path;
    EXPECT_EQ(restored.st_mtim.tv_sec, source.st_mtim.tv_sec) << item.path;
  }

  // Root at the console.
  std::filesystem::remove_all(Root().OnC("out/src"));
  WriteWholeFile(Root().Under("fixture/logind/sessions/c1"),
                 "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
  ASSERT_EQ(::chown(Root().OnC("src/sub/deeper/c.txt").c_str(), 1234, 5678), 0);
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\root.QBF", TestSetOptions{}, nullptr), 0);
  TestRestoreJob rooted = Job("C:\\dest\\root.QBF");
  rooted.id = 8;
  rooted.name = "RootRestore";
  EXPECT_EQ(Run(rooted), 0u) << Status(rooted);
  ExpectSameTree(Root().OnC("src"), Root().OnC("out/src"));
  EXPECT_EQ(Status(rooted).find("KPL144"), std::string::npos) << Status(rooted);
}

TEST_F(RestoreJob, AccumulativeRestoreOfAFullAndTwoIncrementalSetsGivesTheNewestState) {
  MakeSource();
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\full.QBF", TestSetOptions{}), 0);
  WriteWholeFile(Root().OnC("src/a.txt"), "changed once\n");
  WriteWholeFile(Root().OnC("src/sub/n.txt"), "new in the first increment\n");
  Owned("c/src");
  TestSetOptions first;
  first.onlyFiles = {u"C:\\src\\a.txt", u"C:\\src\\sub\\n.txt"};
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\inc1.QBF", first), 0);
  WriteWholeFile(Root().OnC("src/sub/n.txt"), "changed in the second increment\n");
  WriteWholeFile(Root().OnC("src/m.txt"), Random(300000, 3));
  Owned("c/src");
  TestSetOptions second;
  second.onlyFiles = {u"C:\\src\\sub\\n.txt", u"C:\\src\\m.txt"};
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\inc2.QBF", second), 0);
  WriteTestDescriptor(u"C:\\dest\\set.QBS", 1, {u"C:\\dest\\full.QBF"}, {});
  WriteTestDescriptor(u"C:\\dest\\set.1.QBS", 2, {u"C:\\dest\\inc1.QBF"}, {u"C:\\dest\\full.QBF", u"C:\\dest\\inc1.QBF"});
  // Stored with another folder: the volumes are found beside the descriptor.
  WriteTestDescriptor(u"C:\\dest\\set.2.QBS", 2, {u"D:\\gone\\inc2.QBF"},
                      {u"D:\\gone\\full.QBF", u"D:\\gone\\inc1.QBF", u"D:\\gone\\inc2.QBF"});
  Owned("c/dest");

  TestRestoreJob job = Job("C:\\dest\\set.2.QBS");
  job.accumulative = true;
  EXPECT_EQ(Run(job), 0u) << Status(job);
  const auto diff = RunProgram({"/usr/bin/diff", "-r", Root().OnC("src"), Root().OnC("out/src")});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;

  // Without the chain only the newest set's own files come back.
  std::filesystem::remove_all(Root().OnC("out/src"));
  job.accumulative = false;
  job.id = 8;
  EXPECT_EQ(Run(job), 0u) << Status(job);
  EXPECT_TRUE(std::filesystem::exists(Root().OnC("out/src/m.txt")));
  EXPECT_TRUE(std::filesystem::exists(Root().OnC("out/src/sub/n.txt")));
  EXPECT_FALSE(std::filesystem::exists(Root().OnC("out/src/a.txt")));
}

TEST_F(RestoreJob, ReplaceModesOnATargetWithOlderNewerAndSameTimeCopies) {
  struct Case {
    int mode;
    bool olderReplaced, newerReplaced, sameReplaced;
  };
  for (const Case c : {Case{kReplaceNever, false, false, false}, Case{kReplaceUnlessSameTime, true, true, false},
                       Case{kReplaceAlways, true, true, true}}) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(Root().OnC("src"));
    std::filesystem::remove_all(Root().OnC("out"));
    std::filesystem::create_directories(Root().OnC("src"));
    std::filesystem::create_directories(Root().OnC("out/src"));
    for (const char* f : {"older", "newer", "same"}) {
      WriteWholeFile(Root().OnC(std::string("src/") + f), std::string("from the set: ") + f);
      WriteWholeFile(Root().OnC(std::string("out/src/") + f), std::string("on the target: ") + f);
      RunProgram({"/usr/bin/touch", "-d", "2024-05-06 07:08:09", Root().OnC(std::string("src/") + f)});
    }
    RunProgram({"/usr/bin/touch", "-d", "2020-01-01 00:00:00", Root().OnC("out/src/older")});
    RunProgram({"/usr/bin/touch", "-d", "2030-01-01 00:00:00", Root().OnC("out/src/newer")});
    RunProgram({"/usr/bin/touch", "-d", "2024-05-06 07:08:09", Root().OnC("out/src/same")});
    Owned("c/src");
    Owned("c/out");
    ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", TestSetOptions{}), 0);
    Owned("c/dest");
    TestRestoreJob job = Job("C:\\dest\\set.QBF");
    job.replace = c.mode;
    job.id = 20 + c.mode;
    EXPECT_EQ(Run(job), 0u) << Status(job);
    auto replaced = [&](const char* f) {
      return ReadWholeFile(Root().OnC(std::string("out/src/") + f)).rfind("from the set", 0) == 0;
    };
    EXPECT_EQ(replaced("older"), c.olderReplaced);
    EXPECT_EQ(replaced("newer"), c.newerReplaced);
    EXPECT_EQ(replaced("same"), c.sameReplaced);
  }
}

// A device in a set restored by an ordinary user: the user may not make it,
// so the entry gets its failure line and the FIFO and the file beside it
// are restored.
TEST_F(RestoreJob, ADeviceRestoredByAnOrdinaryUserIsALineAndTheRestIsRestored) {
  ASSERT_FALSE(m_user.empty()) << "needs root to make a device and an ordinary user to restore it";
  WriteWholeFile(Root().OnC("payload"), "payload\n");
  ASSERT_EQ(::mknod(Root().OnC("device").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo(Root().OnC("pipe").c_str(), 0640), 0);
  Owned("c/payload");
  ASSERT_EQ(restore_test::WriteCraftedSet(u"C:\\dest\\devices.QBF", {{101, u"C:\\src", {}},
                                                                     {100, u"device", u"C:\\device"},
                                                                     {100, u"pipe", u"C:\\pipe"},
                                                                     {100, u"good.txt", u"C:\\payload"}}),
            0);
  Owned("c/dest");
  std::filesystem::create_directories(Root().OnC("out"));
  Owned("c/out");
  TestRestoreJob job = Job("C:\\dest\\devices.QBF");
  Run(job);
  const std::string status = Status(job);
  EXPECT_NE(status.find("src\\device"), std::string::npos) << status;
  struct stat st {};
  EXPECT_NE(::lstat(Root().OnC("out/src/device").c_str(), &st), 0);
  ASSERT_EQ(::lstat(Root().OnC("out/src/pipe").c_str(), &st), 0) << status;
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/good.txt")), "payload\n");
  EXPECT_TRUE(Leftovers(Root().OnC("out")).empty());
}

// Damaged link, hard-link and sparse records in a set: each entry gets its
// line naming it, nothing is made for it, nothing is written outside the
// target and the entries around it are restored.
TEST_F(RestoreJob, DamagedLinkAndSparseRecordsAreLinesAndTheRestIsRestored) {
  WriteWholeFile(Root().OnC("payload"), "payload\n");
  Owned("c/payload");
  auto record = [](DWORD id, const std::vector<BYTE>& body, std::vector<BYTE> out = {}) {
    const size_t at = out.size();
    out.resize(at + platform::kStreamHeaderSize);
    platform::PutStreamHeader(out.data() + at, id, 0, body.size(), 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto linkTo = [&](const std::u16string& name) {
    std::vector<BYTE> body;
    for (char16_t c : name) {
      body.push_back(static_cast<BYTE>(c & 0xFF));
      body.push_back(static_cast<BYTE>(c >> 8));
    }
    return record(BACKUP_LINK, body);
  };
  auto sparse = [&](std::uint64_t offset, const std::string& data, std::vector<BYTE> out = {}) {
    std::vector<BYTE> body(8);
    for (int i = 0; i < 8; ++i) body[i] = static_cast<BYTE>(offset >> (8 * i));
    body.insert(body.end(), data.begin(), data.end());
    return record(BACKUP_SPARSE_BLOCK, body, std::move(out));
  };
  const std::string outside = Root().Under("outside-target");
  const std::vector<BYTE> text(outside.begin(), outside.end());
  struct Bad {
    const char16_t* name;
    std::vector<BYTE> stream;
  };
  const std::vector<Bad> bad = {
      {u"to-nothing", linkTo(u"C:\\src\\no-such-entry")},
      {u"to-itself", linkTo(u"C:\\src\\to-itself")},
      {u"to-later", linkTo(u"C:\\src\\later")},
      {u"later", linkTo(u"C:\\src\\to-later")},
      {u"outside-set", linkTo(u"C:\\payload")},
      {u"climbing", linkTo(u"C:\\src\\..\\..\\payload")},
      {u"overlapping", sparse(102, "xy", sparse(100, "abcd"))},
      {u"backwards", sparse(0, "xy", sparse(100, "abcd"))},
      {u"far-past", sparse(0x7FFFFFFFFFFFFFF0ull, "abcdefghijklmnopqrstuvwxyz")},
      {u"long-link", record(BACKUP_REPARSE_DATA, std::vector<BYTE>(PATH_MAX + 1, 'a'))},
  };
  std::vector<restore_test::CraftedEntry> entries = {{101, u"C:\\src", {}, {}}, {100, u"first.txt", u"C:\\payload", {}}};
  for (const Bad& b : bad) entries.push_back({100, b.name, {}, b.stream});
  entries.push_back({100, u"last.txt", u"C:\\payload", {}});
  // A link to outside the target is data: made as it was, nothing written through.
  entries.push_back({100, u"out-link", {}, record(BACKUP_REPARSE_DATA, text)});
  ASSERT_EQ(restore_test::WriteCraftedSet(u"C:\\dest\\damaged.QBF", entries), 0);
  Owned("c/dest");
  // A file of the name a record links to, left by an earlier run: it is no
  // file this restore made, so nothing is linked to it.
  WriteWholeFile(Root().OnC("out/src/no-such-entry"), "not restored by this run\n");
  Owned("c/out/src/no-such-entry");
  Owned("c/out/src");
  Owned("c/out");
  TestRestoreJob job = Job("C:\\dest\\damaged.QBF");
  Run(job);
  const std::string status = Status(job);
  for (const Bad& b : bad) {
    const std::string name = platform::ToUtf8(b.name);
    EXPECT_NE(status.find("src\\" + name), std::string::npos) << name << "\n" << status;
    struct stat st {};
    EXPECT_NE(::lstat(Root().OnC("out/src/" + name).c_str(), &st), 0) << name;
  }
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/first.txt")), "payload\n");
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/last.txt")), "payload\n");
  EXPECT_EQ(std::filesystem::read_symlink(Root().OnC("out/src/out-link")).string(), outside);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(ReadWholeFile(Root().OnC("payload")), "payload\n");
  EXPECT_TRUE(Leftovers(Root().OnC("out")).empty());
}

TEST_F(RestoreJob, CraftedPathsAreRefusedAndNothingIsWrittenOutsideTheTarget) {
  WriteWholeFile(Root().OnC("payload"), "payload\n");
  Owned("c/payload");
  std::filesystem::create_directories(Root().Under("outside"));
  chmod(Root().Under("outside").c_str(), 0777);
  // A link inside the target that an earlier run or anyone else left there.
  std::filesystem::create_directories(Root().OnC("out/src"));
  std::filesystem::create_symlink(Root().Under("outside"), Root().OnC("out/src/link"));
  Owned("c/out");
  const CString longName(u'n', 300);
  ASSERT_EQ(restore_test::WriteCraftedSet(
                u"C:\\dest\\crafted.QBF",
                {{101, u"C:\\src", {}},
                 {100, u"..\\..\\..\\outside\\dots.txt", u"C:\\payload"},
                 {100, u"good.txt", u"C:\\payload"},
                 {100, longName, u"C:\\payload"},
                 {101, u"C:\\src\\..\\..\\outside", {}},
                 {100, u"escaped.txt", u"C:\\payload"},
                 {101, u"/outside", {}},
                 {101, u"C:\\src\\link", {}},
                 {100, u"through-link.txt", u"C:\\payload"},
                 {101, u"\\\\?\\C:\\outside", {}},
                 {100, u"prefixed.txt", u"C:\\payload"}}),
            0);
  Owned("c/dest");
  for (const std::string target : {"C:\\out\\", ""}) {
    SCOPED_TRACE(target);
    TestRestoreJob job = Job("C:\\dest\\crafted.QBF");
    job.target = target;
    // The prefixed folder is selected too, so that it meets the target check.
    job.nodes = {"C:\\src", "\\\\?\\C:\\outside"};
    job.id = target.empty() ? 31 : 30;
    EXPECT_EQ(Run(job), 1141u) << Status(job);
    const std::string status = Status(job);
    EXPECT_NE(status.find("KPL136; The filename or extension is too long."), std::string::npos) << status;
    EXPECT_NE(status.find("src\\..\\..\\outside"), std::string::npos) << status;
    EXPECT_NE(status.find("outside\\dots.txt"), std::string::npos) << status;
    EXPECT_NE(status.find("link"), std::string::npos) << status;
    EXPECT_NE(status.find("\\\\?\\C:\\outside"), std::string::npos) << status;
  }
  // A prefixed path leads nowhere: not to its drive, not below the target.
  EXPECT_FALSE(std::filesystem::exists(Root().OnC("outside")));
  for (const auto& item : std::filesystem::recursive_directory_iterator(Root().Path()))
    EXPECT_NE(item.path().filename(), "prefixed.txt") << item.path();
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/good.txt")), "payload\n");
  EXPECT_TRUE(std::filesystem::is_empty(Root().Under("outside")));
  EXPECT_FALSE(std::filesystem::exists(Root().Under("dots.txt")));
  EXPECT_FALSE(std::filesystem::exists(Root().OnC("escaped.txt")));
}

TEST_F(RestoreJob, ABitFlippedVolumeFailsThatFileWithACheckLineAndRestoresTheOthers) {
  MakeSource();
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", TestSetOptions{}), 0);
  // Flip one bit inside big.bin's stored data.
  CSetFile volume;
  ASSERT_TRUE(volume.Open(u"C:\\dest\\set.QBF", CSetFile::Mode::kRead));
  VolumeTrailer trailer;
  ASSERT_EQ(ReadVolumeTrailer(volume, &trailer, true), 0);
  QWORD position = 0;
  for (const auto& record : trailer.records)
    if (record.path == u"big.bin") position = record.block.header.volumePosition + 4000;
  volume.Close();
  ASSERT_NE(position, 0u);
  {
    std::fstream file(Root().OnC("dest/set.QBF"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(position));
    char byte = 0;
    file.read(&byte, 1);
    byte ^= 0x10;
    file.seekp(static_cast<std::streamoff>(position));
    file.write(&byte, 1);
  }
  Owned("c/dest");
  const TestRestoreJob job = Job("C:\\dest\\set.QBF");
  EXPECT_EQ(Run(job), 1141u);
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL021; The File name: C:\\out\\src\\big.bin\r\nKPL022; Status: KPL135; File check failed :"),
            std::string::npos)
      << status;
  EXPECT_FALSE(std::filesystem::exists(Root().OnC("out/src/big.bin")));
  for (const char* f : {"a.txt", "text.log", "empty", "sub/b.txt", "sub/deeper/c.txt"})
    EXPECT_EQ(ReadWholeFile(Root().OnC(std::string("out/src/") + f)), ReadWholeFile(Root().OnC(std::string("src/") + f)))
        << f;
}

TEST_F(RestoreJob, AWrongPasswordInTheSetRestoresNothing) {
  MakeSource();
  // With compression the garbled data fails to decompress (the restore's
  // own failure line); without it the garbled stream is refused where it is
  // written.
  struct Case {
    WORD compression;
    const char* failure;
  };
  for (const Case c : {Case{kCompressionLz, "KPL138; Restore failed!"}, Case{kCompressionNone, "KPL133; Cannot write file!"}}) {
    const WORD compression = c.compression;
    SCOPED_TRACE(compression);
    TestSetOptions options;
    options.compression = compression;
    options.encryptionKind = kEncryptionAes256;
    options.password = u"the-key-the-backup-used";
    options.storedPassword = u"some-other-text";
    ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", options), 0);
    Owned("c/dest");
    TestRestoreJob job = Job("C:\\dest\\set.QBF");
    job.id = 40 + compression % 7;
    EXPECT_EQ(Run(job), 1141u);
    const std::string status = Status(job);
    // The data does not decode with the key the set gives: each entry that
    // holds data fails with the restore's failure line, and none is written.
    for (const char* f : {"a.txt", "big.bin", "text.log", "sub\\b.txt", "sub\\deeper\\c.txt"})
      EXPECT_NE(status.find(std::string("KPL021; The File name: C:\\out\\src\\") + f +
                            "\r\nKPL022; Status: " + c.failure),
                std::string::npos)
          << f << "\n" << status;
    EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << status;
    EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
    EXPECT_TRUE(std::filesystem::is_empty(Root().OnC("out")));
  }
}

TEST_F(RestoreJob, OlderSetsGoToTheLegacyRestoreAndAMissingJobFileIs1107) {
  v4test::Volume older;
  older.files = {v4test::File{}};
  older.files[0].name = "E:\\old.txt";
  const v4test::Bytes bytes = older.Build();
  WriteWholeFile(Root().OnC("dest/old.QBF"), std::string(bytes.begin(), bytes.end()));
  TestRestoreJob job = Job("C:\\dest\\old.QBF");
  EXPECT_EQ(Run(job), 8106u);
  EXPECT_EQ(m_legacyCalls, 1);
  EXPECT_TRUE(Status(job).empty()) << "the legacy restore writes its own files";

  // A file that is no volume at all is not handed over: this job reports it.
  WriteWholeFile(Root().OnC("dest/junk.QBF"), std::string(400, 'v'));
  TestRestoreJob junk = Job("C:\\dest\\junk.QBF");
  junk.id = 31;
  Run(junk);
  EXPECT_EQ(m_legacyCalls, 0);
  EXPECT_FALSE(Status(junk).empty());

  CJobLog log;
  CLocalRestoreJob restore(log, &m_command, nullptr, nullptr);
  EXPECT_EQ(restore.Run(nullptr, 99), 1107u);
}

TEST_F(RestoreJob, AMissingDescriptorIsReportedAndNotCreated) {
  WriteTestDescriptor(u"C:\\dest\\other.QBS", 1, {}, {});
  // A set that cannot be opened is no older set: the job itself says that
  // it cannot be found, in its status and report files and in the log.
  int id = 50;
  for (const char* set : {"C:\\dest\\missing.QBS", "C:\\dest\\missing.QBF", "C:\\nowhere\\set.QBF"}) {
    SCOPED_TRACE(set);
    TestRestoreJob job = Job(set);
    job.id = id++;
    EXPECT_EQ(Run(job), 1131u);
    EXPECT_EQ(m_legacyCalls, 0);
    const std::string status = Status(job);
    EXPECT_NE(status.find("KPL130; Cannot open file!"), std::string::npos) << status;
    EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << status;
    const std::string line = std::string("KPL021; The File name: ") + set + "\r\nKPL022; Status: ";
    EXPECT_NE(status.find(line), std::string::npos) << status;
    EXPECT_NE(Report(job).find(set), std::string::npos) << Report(job);
    EXPECT_NE(m_logText.find("Read file error!"), std::string::npos) << m_logText;
  }
  EXPECT_FALSE(std::filesystem::exists(Root().OnC("dest/missing.QBS")));
  EXPECT_FALSE(std::filesystem::exists(Root().OnC("dest/missing.QBF")));
}

// A set there that the system refuses to open: its line names the set and
// the system's reason, in the status file and in the log.
TEST_F(RestoreJob, ASetThatCannotBeOpenedIsNamedWithTheSystemsReason) {
  WriteTestDescriptor(u"C:\\dest\\locked.QBS", 1, {u"C:\\dest\\locked.QBF"}, {});
  TestRestoreJob job = Job("C:\\dest\\locked.QBS");
  job.id = 60;
  {
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    faults.Fail(platform::FaultOp::Open, Root().OnC("dest/locked.QBS"), EACCES);
    EXPECT_EQ(Run(job), 1131u);
  }
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL130; Cannot open file! C:\\dest\\locked.QBS: Permission denied\r\n"), std::string::npos)
      << status;
  // The closing failure line, which the job manager shows, and the report's.
  EXPECT_NE(status.find("KPL131; Cannot create file! C:\\dest\\locked.QBS: Permission denied\r\nKPL100; Error end: "),
            std::string::npos)
      << status;
  EXPECT_NE(Report(job).find("KPL131; Cannot create file! C:\\dest\\locked.QBS: Permission denied\r\n"),
            std::string::npos)
      << Report(job);
  EXPECT_NE(m_logText.find("Read file error! C:\\dest\\locked.QBS: Permission denied [LastError = 5]"),
            std::string::npos)
      << m_logText;
}

TEST_F(RestoreJob, AnEntryThatFailsLeavesTheFileThatWasThereAsItWas) {
  struct Case {
    const char* name;
    bool wrongKey;
    bool flipBit;
  };
  int id = 60;
  for (const Case c : {Case{"wrong key", true, false}, Case{"damaged data", false, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Root().OnC("out"));
    MakeSource();
    TestSetOptions options;
    options.compression = kCompressionLz;
    options.encryptionKind = kEncryptionAes256;
    options.password = u"the-key-the-backup-used";
    if (c.wrongKey) options.storedPassword = u"some-other-text";
    ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", options), 0);
    if (c.flipBit) {
      CSetFile volume;
      ASSERT_TRUE(volume.Open(u"C:\\dest\\set.QBF", CSetFile::Mode::kRead));
      VolumeTrailer trailer;
      ASSERT_EQ(ReadVolumeTrailer(volume, &trailer, true), 0);
      QWORD position = 0;
      for (const auto& record : trailer.records)
        if (record.path == u"big.bin") position = record.block.header.volumePosition + 4000;
      volume.Close();
      ASSERT_NE(position, 0u);
      std::fstream file(Root().OnC("dest/set.QBF"), std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(position));
      char byte = 0;
      file.read(&byte, 1);
      byte ^= 0x10;
      file.seekp(static_cast<std::streamoff>(position));
      file.write(&byte, 1);
    }
    Owned("c/dest");
    std::filesystem::create_directories(Root().OnC("out/src"));
    WriteWholeFile(Root().OnC("out/src/big.bin"), "what was there before\n");
    Owned("c/out");
    TestRestoreJob job = Job("C:\\dest\\set.QBF");
    job.id = id++;
    EXPECT_EQ(Run(job), 1141u);
    EXPECT_NE(Status(job).find("KPL021; The File name: C:\\out\\src\\big.bin"), std::string::npos) << Status(job);
    EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/big.bin")), "what was there before\n");
    EXPECT_TRUE(Leftovers(Root().OnC("out")).empty());
  }
}

TEST_F(RestoreJob, AFileCutShortByTheEndOfTheJobLeavesNoTemporaryAndNoPartialTarget) {
  std::filesystem::create_directories(Root().OnC("src"));
  WriteWholeFile(Root().OnC("src/big.bin"), Random(1100 * 1024, 9));
  Owned("c/src");
  TestSetOptions options;
  options.piecesPerVolume = 1;
  std::vector<CString> closed;
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", options, &closed), 0);
  ASSERT_GE(closed.size(), 2u);
  // The second volume is gone and nobody can locate it: the job ends while
  // the file is half written.
  const auto second = platform::ToLinuxPath(closed[1].str());
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::filesystem::remove(*second));
  Owned("c/dest");
  std::filesystem::create_directories(Root().OnC("out/src"));
  WriteWholeFile(Root().OnC("out/src/big.bin"), "what was there before\n");
  Owned("c/out");
  const TestRestoreJob job = Job("C:\\dest\\set.QBF");
  EXPECT_NE(Run(job), 0u) << Status(job);
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/big.bin")), "what was there before\n");
  EXPECT_TRUE(Leftovers(Root().OnC("out")).empty());
}

TEST_F(RestoreJob, AccumulativeRestoreThatNeverReplacesGivesTheNewestVersionAndKeepsWhatWasThere) {
  std::filesystem::create_directories(Root().OnC("src"));
  WriteWholeFile(Root().OnC("src/a.txt"), "first version\n");
  WriteWholeFile(Root().OnC("src/keep.txt"), "from the set\n");
  Owned("c/src");
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\full.QBF", TestSetOptions{}), 0);
  WriteWholeFile(Root().OnC("src/a.txt"), "second version\n");
  WriteWholeFile(Root().OnC("src/keep.txt"), "from the set, changed\n");
  Owned("c/src");
  TestSetOptions increment;
  increment.onlyFiles = {u"C:\\src\\a.txt", u"C:\\src\\keep.txt"};
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\inc1.QBF", increment), 0);
  WriteTestDescriptor(u"C:\\dest\\set.QBS", 1, {u"C:\\dest\\full.QBF"}, {});
  WriteTestDescriptor(u"C:\\dest\\set.1.QBS", 2, {u"C:\\dest\\inc1.QBF"},
                      {u"C:\\dest\\full.QBF", u"C:\\dest\\inc1.QBF"});
  Owned("c/dest");
  // keep.txt was there before the job: "never" leaves it alone.
  std::filesystem::create_directories(Root().OnC("out/src"));
  WriteWholeFile(Root().OnC("out/src/keep.txt"), "mine\n");
  Owned("c/out");

  TestRestoreJob job = Job("C:\\dest\\set.1.QBS");
  job.accumulative = true;
  job.replace = kReplaceNever;
  EXPECT_EQ(Run(job), 0u) << Status(job);
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/a.txt")), "second version\n");
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/keep.txt")), "mine\n");
}

// On Linux names that differ only in case are different entries: the
// set's names are made exactly as written, beside those of another case,
// which stay as they were.
TEST_F(RestoreJob, NamesFromTheSetAreMadeExactlyBesideNamesOfAnotherCase) {
  std::filesystem::create_directories(Root().OnC("src/Sub"));
  WriteWholeFile(Root().OnC("src/a.txt"), "from the set\n");
  WriteWholeFile(Root().OnC("src/Sub/new.txt"), "new\n");
  Owned("c/src");
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", TestSetOptions{}), 0);
  Owned("c/dest");
  // The target holds the folder and the file under other cases.
  std::filesystem::create_directories(Root().OnC("out/SRC/sub"));
  WriteWholeFile(Root().OnC("out/SRC/A.TXT"), "on the target\n");
  Owned("c/out");
  const TestRestoreJob job = Job("C:\\dest\\set.QBF");
  EXPECT_EQ(Run(job), 0u) << Status(job);
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/a.txt")), "from the set\n");
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/src/Sub/new.txt")), "new\n");
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/SRC/A.TXT")), "on the target\n");
  EXPECT_TRUE(std::filesystem::is_empty(Root().OnC("out/SRC/sub")));
  EXPECT_TRUE(Leftovers(Root().OnC("out")).empty());
}

// The catalog is read record by record and each entry restored as it is
// read: a set of many files never has its whole list in memory.
TEST_F(RestoreJob, ACatalogOfManyFilesIsRestoredHoldingAFewEntriesAtATime) {
  constexpr int kFolders = 2;
  constexpr int kPerFolder = 100;
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = "src/d" + std::to_string(f);
    std::filesystem::create_directories(Root().OnC(folder));
    for (int i = 0; i < kPerFolder; ++i)
      WriteWholeFile(Root().OnC(folder + "/f" + std::to_string(i)), std::to_string(f * kPerFolder + i));
  }
  Owned("c/src");
  Owned("c/out");
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", TestSetOptions{}), 0);
  Owned("c/dest");

  const size_t before = CCatalogEntryCount::Live();
  CCatalogEntryCount::ResetPeak();
  const TestRestoreJob job = Job("C:\\dest\\set.QBF");
  EXPECT_EQ(Run(job), 0u) << Status(job);
  EXPECT_LE(CCatalogEntryCount::Peak(), before + 8);
  const auto diff = RunProgram({"/usr/bin/diff", "-r", Root().OnC("src"), Root().OnC("out/src")});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL010; Processed File Count: " + std::to_string(kFolders * kPerFolder + kFolders + 1)), std::string::npos)
      << status.substr(0, 2000);
}

TEST_F(RestoreJob, ACancelEndsTheJobWithTheCancelLine) {
  MakeSource();
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", TestSetOptions{}), 0);
  Owned("c/dest");
  m_command = kJobCommandCancel;
  const TestRestoreJob job = Job("C:\\dest\\set.QBF");
  EXPECT_EQ(Run(job), 1121u);
  EXPECT_NE(Status(job).find("KPL121; User cancelled: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Root().OnC("out/src/a.txt")));
}

// Answers a request for a volume as a console would: with a button, or
// with nothing when nobody is there.
class AnsweringLocator : public IVolumeLocator {
 public:
  explicit AnsweringLocator(int answer) : m_answer(answer) {}
  int AskToLocate(const CString&, const CString&) override {
    ++asked;
    return m_answer;
  }
  bool LocateFile(const CString&, CString*) override { return false; }
  bool AskContinueWithVolume(const CString&, const CString&) override { return false; }
  int asked = 0;

 private:
  int m_answer;
};

// A volume in the middle of the set is gone. When nobody supplies it (no
// one to ask, nobody answers) the job goes on with the next volume,
// restores the files that lie in the others and ends with the error, the
// file that had data in it named; only the user's own Cancel ends the job
// as cancelled.
TEST_F(RestoreJob, AVolumeNobodySuppliesIsLostAndOnlyTheUsersCancelEndsTheJob) {
  struct Case {
    const char* label;
    bool locator;
    int answer;
    DWORD result;
  };
  for (const Case& c : {Case{"nobody to ask", false, 0, 1130}, Case{"nobody answers", true, kLocatorNoAnswer, 1130},
                        Case{"the user cancels", true, 2, 1121}}) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(Root().OnC("dest"));
    std::filesystem::remove_all(Root().OnC("out"));
    std::filesystem::remove_all(Root().OnC("src"));
    std::filesystem::create_directories(Root().OnC("dest"));
    std::filesystem::create_directories(Root().OnC("out"));
    MakeSource();
    TestSetOptions options;
    options.piecesPerVolume = 1;
    std::vector<CString> closed;
    ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", options, &closed), 0);
    ASSERT_GE(closed.size(), 3u);
    // The second volume holds a middle piece of big.bin and nothing else.
    const auto second = platform::ToLinuxPath(closed[1].str());
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::filesystem::remove(*second));
    Owned("c/dest");
    AnsweringLocator locator(c.answer);
    m_locator = c.locator ? &locator : nullptr;
    TestRestoreJob job = Job("C:\\dest\\set.QBF");
    job.id = 40 + static_cast<int>(c.result) % 7 + (c.locator ? 1 : 0);
    const DWORD result = Run(job);
    m_locator = nullptr;
    const std::string status = Status(job);
    EXPECT_EQ(result, c.result) << status;
    if (c.locator) {
      EXPECT_EQ(locator.asked, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(Root().OnC("out/src/big.bin")));
    if (c.result == 1121) {
      EXPECT_NE(status.find("KPL121; User cancelled: "), std::string::npos) << status;
      continue;
    }
    EXPECT_EQ(status.find("KPL121"), std::string::npos) << status;
    EXPECT_NE(status.find("KPL130; Cannot open file!\r\nKPL100; Error end: "), std::string::npos) << status;
    EXPECT_NE(status.find("KPL021; The File name: C:\\out\\src\\big.bin\r\nKPL022; Status: KPL130"),
              std::string::npos)
        << status;
    EXPECT_NE(Report(job).find("KPL021; The File name: C:\\out\\src\\big.bin"), std::string::npos);
    for (const char* rel : {"a.txt", "text.log", "empty", "sub/b.txt", "sub/deeper/c.txt"})
      EXPECT_EQ(ReadWholeFile(Root().OnC(std::string("out/src/") + rel)), ReadWholeFile(Root().OnC(std::string("src/") + rel)))
          << rel;
  }
}

// The job name reaches the status and report file names cleaned, so a name
// that climbs out of the reports folder writes nothing outside it.
TEST_F(RestoreJob, AJobNameCannotPlaceItsReportsOutsideTheReportsFolder) {
  MakeSource();
  ASSERT_EQ(WriteTestSet(u"C:\\src", u"C:\\dest\\set.QBF", TestSetOptions{}), 0);
  Owned("c/dest");
  const std::string data = *platform::ToLinuxPath(GetAppDataFolder().str());
  const std::string standard = data + "/Reports/Restore/Standard";
  struct Case {
    const char* name;
    const char* cleaned;
  };
  const Case cases[] = {
      {"..\\..\\Escaped", ".._.._Escaped"},
      {"../../Escaped2", ".._.._Escaped2"},
      {"a:b*c?d|e", "a_b_c_d_e"},
  };
  int id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRestoreJob job = Job("C:\\dest\\set.QBF");
    job.id = ++id;
    job.name = c.name;
    EXPECT_EQ(Run(job), 0u);
    const std::string base = standard + "/" + c.cleaned + "_" + std::to_string(job.id);
    EXPECT_TRUE(std::filesystem::exists(base + ".txt"));
    EXPECT_TRUE(std::filesystem::exists(base + "_report.txt"));
  }
  // Nothing named after the escaping jobs anywhere above the Standard folder.
  for (const auto& item : std::filesystem::recursive_directory_iterator(Root().Path())) {
    const std::string path = item.path().string();
    if (path.rfind(standard + "/", 0) == 0) continue;
    EXPECT_EQ(item.path().filename().string().find("Escaped"), std::string::npos) << path;
  }
}

}  // namespace
