// Backup and restore through the real libAuxcore.so, loaded by path as the
// backup service loads it: a tree backed up by StartLocalBackup with each
// codec over several volumes, and a full and two incremental runs, restored
// by StartLocalRestore and compared with the source by diff, stat, getfacl
// and getfattr.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/restore/tests/RoundTripSupport.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

using namespace backupjob_test;
using keepline::testing::RunProgram;
using roundtrip_test::ExpectSameTree;
using roundtrip_test::ToolOutput;
using roundtrip_test::Call;
using roundtrip_test::Lib;
using roundtrip_test::WriteRestoreJob;

namespace {

// Sleeps to the next whole second plus 1.1 s: a call at 10.3 s wakes at 12.1 s, one at exactly
// 10.0 s wakes at 11.1 s. Times cut to whole seconds therefore always differ before and after the
// call.
void NextSecond() {
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(1100));
}

// The order matters. Files are written first, then modes, attributes and ACLs are set, and the
// times come last, because adding an entry to a folder changes that folder's own modification
// time. The default ACL goes on "sub" after its children exist, so "deeper" and "emptydir" don't
// inherit it; a file added to "sub" later does.
void MakeTree(const std::string& top) {
  WriteAll(top + "/empty.txt", "");
  WriteAll(top + "/notes.txt", TextBytes(300000, 1));
  WriteAll(top + "/big.bin", RandomBytes(2500000, 2));
  WriteAll(top + "/sub/deeper/leaf.txt", "leaf\n");
  fs::create_directories(top + "/sub/emptydir");
  WriteAll(top + "/odd names/semi;colon & (x).txt", TextBytes(5000, 4));
  chmod((top + "/notes.txt").c_str(), 0600);
  chmod((top + "/sub").c_str(), 0750);
  // Each set-up step must take, or the comparison would have nothing to find.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"/usr/bin/setfattr", "-n", "user.origin", "-v", "round trip", top + "/notes.txt"},
        std::vector<std::string>{"/usr/bin/setfacl", "-m", "u:nobody:r", top + "/odd names/semi;colon & (x).txt"},
        std::vector<std::string>{"/usr/bin/setfacl", "-d", "-m", "u:nobody:rx", top + "/sub"}}) {
    const auto result = RunProgram(step);
    EXPECT_EQ(result.exitCode, 0) << step.front() << ": " << result.output;
  }
  // A touch on a child leaves its folder's modification time alone, so the order of the walk
  // doesn't matter. With -h a symbolic link would get the time itself, not its target.
  for (const auto& item : fs::recursive_directory_iterator(top))
    EXPECT_EQ(RunProgram({"/usr/bin/touch", "-h", "-d", "2023-03-04 05:06:07", item.path().string()}).exitCode, 0);
  // The recursive walk doesn't yield the folder it starts from, so the top needs its own touch.
  EXPECT_EQ(RunProgram({"/usr/bin/touch", "-d", "2023-03-04 05:06:07", top}).exitCode, 0);
  EXPECT_NE(ToolOutput({"/usr/bin/getfattr", "-d", "-m", "^user\\.", top + "/notes.txt"}).find("user.origin"),
            std::string::npos);
  EXPECT_NE(ToolOutput({"/usr/bin/getfacl", "-p", top + "/sub"}).find("default:user:nobody:r-x"), std::string::npos);
}

// One way of storing the data: lz switches compression on, and bits is the key size, where 0 means
// the job gets neither password nor key size. The label ends up in both the job name and the test
// name, so it must be unique and made of letters and digits.
struct Codec {
  const char* label;
  bool lz;
  int bits;
};

// The parameter is the backup job's id and its codec. The TEST_F cases below share this fixture
// only for SetUp and m_root; they have no parameter and must not call GetParam().
class RestoreRoundTrip : public ::testing::TestWithParam<std::pair<int, Codec>> {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can call through Lib()
  // without checking it again.
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    ASSERT_NE(Lib().restore, nullptr);
    m_root = Lib().root.Path();
  }
  std::string m_root;
};

TEST_P(RestoreRoundTrip, ABackedUpTreeOverSeveralVolumesComesBackWhole) {
  const int id = GetParam().first;
  const Codec codec = GetParam().second;
  // The id is part of the source, destination and output folder names, and the restore job takes
  // id + 100 (61 gives src61, dest61, out61 and job 161). Ids must stay distinct across the tests
  // in this file, plus 100 included.
  const std::string src = "src" + std::to_string(id);
  MakeTree(m_root + "/" + src);
  fs::create_directories(m_root + "/dest" + std::to_string(id));
  JobSpec job;
  job.id = id;
  job.name = std::string("Trip") + codec.label;
  job.compression = codec.lz;
  if (codec.bits) {
    job.password = "c3HjehXmUWItmi0fn2QisHszDIAgb7Y0b4Dz";
    job.keySize = codec.bits;
  }
  job.spanMiB = 11;  // about 1 MB of data per volume
  job.sources = {"C:\\" + src};
  job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
  WriteJob(m_root, job);
  ASSERT_EQ(Call(Lib().backup, id), 0);
  // The last volume has no number in its name, so a volume numbered 001 proves there are at least
  // two. The 2,500,000 random bytes of big.bin hardly compress, which keeps the set above one
  // volume with compression too.
  ASSERT_TRUE(fs::exists(m_root + "/dest" + std::to_string(id) + "/" + job.name + "_PC1_C_001.QBF"))
      << "the set should span volumes";

  WriteRestoreJob(m_root, id + 100, job.destination, "C:\\out" + std::to_string(id) + "\\", "C:\\" + src, false);
  EXPECT_EQ(Call(Lib().restore, id + 100), 0)
      << ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard" / ("Restore_" + std::to_string(id + 100) + ".txt"));
  ExpectSameTree(m_root + "/" + src, m_root + "/out" + std::to_string(id) + "/" + src);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RestoreRoundTrip,
                         ::testing::Values(std::pair{61, Codec{"Plain", false, 0}}, std::pair{62, Codec{"Lz", true, 0}},
                                           std::pair{63, Codec{"Aes128", false, 128}},
                                           std::pair{64, Codec{"LzAes256", true, 256}},
                                           std::pair{65, Codec{"LzAes192", true, 192}}),
                         [](const auto& info) { return std::string(info.param.second.label); });

// The same job runs three times: the first run is the full one, the next two are increments. The
// newest state needs all three: big.bin is only in the full run, notes.txt was last changed before
// the first increment, and later.bin arrives with the second. sub/new.txt differs between the
// increments, so the later copy must win.
TEST_F(RestoreRoundTrip, AFullAndTwoIncrementalRunsRestoreAccumulativelyToTheNewestState) {
  const std::string src = m_root + "/srcChain";
  MakeTree(src);
  fs::create_directories(m_root + "/destChain");
  JobSpec job;
  job.id = 71;
  job.name = "Chain";
  job.minorType = "incremental_backup";
  job.compression = true;
  job.sources = {"C:\\srcChain"};
  job.destination = "C:\\destChain\\Chain.QBS";
  WriteJob(m_root, job);
  NextSecond();
  ASSERT_EQ(Call(Lib().backup, job.id), 0);
  // Puts the edits in a later second than the previous run, so that a comparison by whole seconds
  // can still tell them apart.
  NextSecond();
  WriteAll(src + "/notes.txt", "changed in the first increment");
  WriteAll(src + "/sub/new.txt", "new in the first increment");
  ASSERT_EQ(Call(Lib().backup, job.id), 0);
  NextSecond();
  WriteAll(src + "/sub/new.txt", "changed again in the second increment");
  WriteAll(src + "/later.bin", RandomBytes(400000, 9));
  ASSERT_EQ(Call(Lib().backup, job.id), 0);
  // Shows that the third run wrote a catalogue of its own; the restore below starts from it.
  ASSERT_TRUE(fs::exists(m_root + "/destChain/Chain.2.QBS"));

  WriteRestoreJob(m_root, 171, "C:\\destChain\\Chain.2.QBS", "C:\\outChain\\", "C:\\srcChain", true);
  EXPECT_EQ(Call(Lib().restore, 171), 0)
      << ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard/Restore_171.txt");
  // diff -r finds differing contents and entries present on one side only, but not modes, owners
  // or times.
  const auto diff = RunProgram({"/usr/bin/diff", "-r", src, m_root + "/outChain/srcChain"});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

// A drive root and a share root given as sources, the share with its
// closing separator: the files directly in the root come back too.
TEST_F(RestoreRoundTrip, ADriveRootAndAShareRootComeBackWithTheFilesDirectlyInThem) {
  struct Case {
    int id;
    const char* source;   // the job's source
    const char* folder;   // the root's folder in the machine root
    const char* restored; // where the restore puts it below the target
  };
  // A drive root leaves no folder name once the drive is dropped, so D:\in-root.txt lands directly
  // in outRoot81. A share keeps its server and share names as folders, giving
  // outRoot82/srv1/share/in-root.txt.
  const Case cases[] = {
      {81, "D:\\", "driveD", ""},
      {82, "\\\\srv1\\share\\", "share", "srv1/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string top = m_root + "/" + c.folder;
    WriteAll(top + "/in-root.txt", "directly in the root\n");
    WriteAll(top + "/second.bin", RandomBytes(70000, 11));
    WriteAll(top + "/sub/below.txt", "one level down\n");
    const std::string dest = "destRoot" + std::to_string(c.id);
    fs::create_directories(m_root + "/" + dest);
    JobSpec job;
    job.id = c.id;
    job.name = "Root" + std::to_string(c.id);
    job.compare = true;
    job.sources = {c.source};
    job.destination = "C:\\" + dest + "\\" + job.name + ".QBS";
    WriteJob(m_root, job);
    ASSERT_EQ(Call(Lib().backup, c.id), 0);

    const std::string out = "outRoot" + std::to_string(c.id);
    WriteRestoreJob(m_root, c.id + 100, job.destination, "C:\\" + out + "\\", c.source, false);
    const std::string status =
        "Reports/Restore/Standard/Restore_" + std::to_string(c.id + 100) + ".txt";
    EXPECT_EQ(Call(Lib().restore, c.id + 100), 0);
    const std::string report = ReadUtf16(fs::path(DataFolder(m_root)) / status);
    // KPL022 opens the status line that follows a failed file's name, so its absence means that no
    // single file was reported as failed.
    EXPECT_EQ(report.find("KPL022"), std::string::npos) << report;
    // The separator is added only when there is a subfolder to append, so the drive case yields
    // the output folder itself.
    const std::string restored = m_root + "/" + out + (*c.restored ? "/" : "") + c.restored;
    for (const char* rel : {"in-root.txt", "second.bin", "sub/below.txt"}) {
      EXPECT_TRUE(fs::exists(restored + "/" + rel)) << rel << "\n" << report;
      // A missing file is already reported by the line above; the guard keeps ReadAll away from a
      // path that isn't there.
      if (fs::exists(restored + "/" + rel)) {
        EXPECT_EQ(ReadAll(restored + "/" + rel), ReadAll(top + "/" + rel)) << rel;
      }
    }
  }
}

// Linux names need not be UTF-8: a file and a folder whose names hold bytes
// such as 0xE9 and 0xFF are backed up like any other and come back under
// the very same bytes.
TEST_F(RestoreRoundTrip, NamesThatAreNotUtf8ComeBackWithTheirOwnBytes) {
  const std::string src = m_root + "/srcBytes";
  // A hex escape takes in every hex digit after it, so the character following one must not be 0-9
  // or a-f; here it is a dot, a slash or another escape. The last name is valid UTF-8 and serves
  // as the ordinary case beside the others.
  const std::map<std::string, std::string> files = {
      {"caf\xE9.txt", "latin-1 name\n"},
      {"dir\xFF/in\xFE\xFD.bin", RandomBytes(90000, 12)},
      {"dir\xFF/plain.txt", "inside a folder with a byte name\n"},
      {"ok-\xC3\xA9.txt", "valid UTF-8 name\n"},
  };
  for (const auto& [rel, data] : files) WriteAll(src + "/" + rel, data);
  fs::create_directories(m_root + "/destBytes");
  JobSpec job;
  job.id = 83;
  job.name = "Bytes";
  job.compare = true;
  job.sources = {"C:\\srcBytes"};
  job.destination = "C:\\destBytes\\Bytes.QBS";
  WriteJob(m_root, job);
  ASSERT_EQ(Call(Lib().backup, job.id), 0);
  const std::string status = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
  // KPL040 marks a job that ended well, so the backup must have accepted these names without a
  // failure line before the restore is tried.
  EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
  EXPECT_EQ(status.find("KPL022"), std::string::npos) << status;

  WriteRestoreJob(m_root, 183, job.destination, "C:\\outBytes\\", "C:\\srcBytes", false);
  EXPECT_EQ(Call(Lib().restore, 183), 0);
  const std::string report = ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard/Restore_183.txt");
  EXPECT_EQ(report.find("KPL022"), std::string::npos) << report;
  std::map<std::string, std::string> restored;
  const std::string out = m_root + "/outBytes/srcBytes";
  // Linux paths keep their bytes unconverted, so the keys hold the names exactly as they are on
  // disk. Only regular files are collected; a folder's name is checked as part of its files' keys.
  // If the output folder is missing, the iterator throws and the test fails.
  for (const auto& item : fs::recursive_directory_iterator(out)) {
    if (item.is_regular_file()) restored[fs::relative(item.path(), out).string()] = ReadAll(item.path());
  }
  // Comparing whole maps catches a missing file, an extra one, a changed name and changed contents
  // at once.
  EXPECT_EQ(restored, files);
}

}  // namespace
