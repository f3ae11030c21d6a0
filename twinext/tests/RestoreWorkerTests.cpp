// The restore worker on a machine root with drives D: (destinations), C:
// (originals) and E: (another folder): order, pausing, targets, refused
// rows, cancel, a full disk and a failing rename at the file seam, gzip
// copies, and an unprivileged user's rights.
#include "twinext/RestoreWorker.h"
#include "twinext/tests/TwinextTestSupport.h"

#include "platform/core/String.h"
#include "platform/files/FaultEnv.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace twinext_test {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

// Packs the bytes in a single deflate call. Adding 16 to MAX_WBITS makes zlib write a gzip header
// and trailer instead of its own. The buffer starts at deflateBound plus 64 bytes, so Z_FINISH can
// complete in one go, and the unused tail is cut off afterwards.
std::string Gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Tests name files in two ways: the helpers take paths relative to the machine root, such as
// "d/B/x.txt", while the worker and the catalogs take drive paths, such as D:\B\x.txt. The drive
// table written in SetUp joins the two, so a test must keep both spellings in step.
class RestoreWorkerTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* d : {"d", "e", "var"}) fs::create_directories(Root().Under(d));
    Root().WritePlatformIni("[drives]\nC=c\nD=d\nE=e\nV=var\n");
    m_cat1 = Root().Under("var/1.db");
    m_cat2 = Root().Under("var/2.db");
  }
  void Make(const std::string& relative, const std::string& bytes = "x") {
    fs::create_directories(fs::path(Root().Under(relative)).parent_path());
    WriteWholeFile(Root().Under(relative), bytes);
  }
  std::string Read(const std::string& relative) { return ReadWholeFile(Root().Under(relative)); }
  // symlink_status does not follow links, so a dangling link counts as present too.
  bool Exists(const std::string& relative) { return fs::exists(fs::symlink_status(Root().Under(relative))); }
  // Every file of the machine root outside var/, relative.
  std::set<std::string> Files() {
    // etc/ is left out as well as var/. Only names are gathered, so a file overwritten in place
    // does not show in a comparison of two results; its content has to be read separately.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Root().Path()))
      if (!e.is_directory()) {
        std::string rel = fs::relative(e.path(), Root().Path()).string();
        if (rel.rfind("var/", 0) != 0 && rel.rfind("etc/", 0) != 0) out.insert(rel);
      }
    return out;
  }
  // Each call gets a new context and sink, but the FakeJobs belong to the caller, so recorded
  // calls and job states carry over from one run to the next. An empty `other` restores to the
  // original places.
  std::vector<std::string> Restore(FakeJobs& jobs, const std::vector<std::u16string>& paths,
                                   const std::u16string& other = u"") {
    twinext::RestoreContext context(jobs);
    for (const auto& p : paths) context.AddPath(p);
    context.otherFolder = other;
    RecordingSink sink;
    context.sink = &sink;
    twinext::RunRestore(context);
    return sink.Lines();
  }
  std::string m_cat1, m_cat2;
};

// Jobs and paths are both handed over out of order, and the run still goes by job id: 1, 2, 3.
// Within job 1 the single file a.txt comes before the folder src, though it was selected after it.
TEST_F(RestoreWorkerTest, JobsInOrderFilesBeforeFoldersEachPausedAndResumed) {
  Make("d/B1/src/a.txt", "a1");
  Make("d/B1/src/sub/b.txt", "b1");
  Make("d/B2/two/c.txt", "c2");
  Make("d/B3/three/d.txt", "d3");
  WriteCatalog(m_cat1, {{u"C:\\src\\a.txt", u"D:\\B1\\src\\a.txt"}, {u"C:\\src\\sub\\b.txt", u"D:\\B1\\src\\sub\\b.txt"}});
  WriteCatalog(m_cat2, {{u"C:\\two\\c.txt", u"D:\\B2\\two\\c.txt"}});
  const std::string cat3 = Root().Under("var/3.db");
  WriteCatalog(cat3, {{u"C:\\three\\d.txt", u"D:\\B3\\three\\d.txt"}});
  FakeJobs jobs;
  jobs.jobs.push_back({2, u"second", u"D:\\B2", 2, m_cat2});
  jobs.jobs.push_back({1, u"first", u"D:\\B1", 2, m_cat1});
  jobs.jobs.push_back({3, u"idle", u"D:\\B3", 1, cat3});  // already deactivated
  const auto lines = Restore(jobs, {u"D:\\B3\\three", u"D:\\B2\\two\\c.txt", u"D:\\B1\\src", u"D:\\B1\\src\\a.txt"});
  // a.txt is selected by itself and again through its folder, and is restored both times: four
  // different files give a total of 5. The "done" line appears for the two jobs that were paused
  // and resumed, not for the idle one.
  EXPECT_EQ(lines, (std::vector<std::string>{"start", "job first", "file D:\\B1\\src\\a.txt", "file D:\\B1\\src\\a.txt",
                                             "file D:\\B1\\src\\sub\\b.txt", "done", "job second",
                                             "file D:\\B2\\two\\c.txt", "done", "job idle",
                                             "file D:\\B3\\three\\d.txt", "end 5/0/0"}));
  EXPECT_EQ(jobs.calls, (std::vector<std::string>{"pause 1", "resume 1", "pause 2", "resume 2"}));
  EXPECT_EQ(jobs.jobs[2].state, 1) << "a job deactivated before stays so";
  EXPECT_EQ(Read("c/src/a.txt"), "a1");
  EXPECT_EQ(Read("c/src/sub/b.txt"), "b1") << "the deleted original folder is made again";
  EXPECT_EQ(Read("c/three/d.txt"), "d3");
}

// A selected folder keeps its own name below the other location, so D:\B\Data\a\b.txt becomes
// E:\out\Data\a\b.txt, while a file selected by itself lands directly in E:\out. The folder is
// spelled as in the backup, "Data", not as in the original path, "data".
TEST_F(RestoreWorkerTest, OtherLocationKeepsTheSelectedFolderAndModeAndTimes) {
  Make("d/B/Data/a/b.txt", "deep");
  Make("d/B/Data/top.txt", "top");
  Make("d/B/gz/doc.txt.gz", Gzip("unpacked text"));
  ::chmod(Root().Under("d/B/Data/top.txt").c_str(), 0640);
  // Access and modification times differ, so a restore that swapped the two would be noticed.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ::utimensat(AT_FDCWD, Root().Under("d/B/Data/top.txt").c_str(), times, 0);
  // The third row books the copy as doc.txt although the disk holds doc.txt.gz. The selection
  // names the .gz file, which must still be matched to this row and come back unpacked under the
  // plain name.
  WriteCatalog(m_cat1, {{u"C:\\data\\a\\b.txt", u"D:\\B\\Data\\a\\b.txt"},
                        {u"C:\\data\\top.txt", u"D:\\B\\Data\\top.txt"},
                        {u"C:\\gz\\doc.txt", u"D:\\B\\gz\\doc.txt"}});
  FakeJobs jobs;
  jobs.jobs.push_back({1, u"j", u"D:\\B", 2, m_cat1});
  const auto lines = Restore(jobs, {u"D:\\B\\Data", u"D:\\B\\gz\\doc.txt.gz"}, u"E:\\out");
  EXPECT_EQ(lines.back(), "end 3/0/0");
  EXPECT_EQ(Read("e/out/Data/a/b.txt"), "deep");
  EXPECT_EQ(Read("e/out/doc.txt"), "unpacked text");
  struct stat st {};
  ASSERT_EQ(::stat(Root().Under("e/out/Data/top.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_FALSE(Exists("c/data/top.txt"));
}

TEST_F(RestoreWorkerTest, CraftedRowsAreSkippedAndNothingIsWrittenOutside) {
  Make("d/B/Data/ok.txt", "ok");
  Make("d/B/Data/evil.txt", "evil");
  Make("d/B/Data/sub/x.txt", "x");
  Make("c/keep/victim.txt", "victim");
  // Rows a damaged or hostile catalog could hold.
  WriteCatalog(m_cat1, {{u"C:\\data\\ok.txt", u"D:\\B\\Data\\ok.txt"},
                        {u"C:\\data\\..\\..\\keep\\victim.txt", u"D:\\B\\Data\\evil.txt"},
                        {u"relative\\evil.txt", u"D:\\B\\Data\\sub\\x.txt"}});
  // These rows go in by SQL because the bad part sits in the copy's file name: one climbs out with
  // "..", the other is a full path. The subselects look up folders that WriteCatalog has just
  // stored, so this must come after it.
  ASSERT_EQ(Sqlite3(m_cat1, "INSERT INTO backup_restore_file VALUES ((SELECT id FROM directory WHERE path='C:\\data'),"
                            " 'y.txt', (SELECT id FROM directory WHERE path='D:\\B\\Data'), '..\\..\\..\\c\\keep\\victim.txt');"
                            "INSERT INTO backup_restore_file VALUES ((SELECT id FROM directory WHERE path='C:\\data'),"
                            " 'z.txt', (SELECT id FROM directory WHERE path='D:\\B\\Data'), 'C:\\keep\\victim.txt');"),
            "");
  FakeJobs jobs;
  jobs.jobs.push_back({1, u"j", u"D:\\B", 2, m_cat1});
  const auto before = Files();
  const auto original = Restore(jobs, {u"D:\\B\\Data"});
  // The totals read restored/failed/skipped. Back to the original places, the two rows with a bad
  // original path and the two with a bad copy name are all skipped, leaving ok.txt.
  EXPECT_EQ(original.back(), "end 1/0/4") << ::testing::PrintToString(original);
  const auto other = Restore(jobs, {u"D:\\B\\Data"}, u"E:\\out");
  // With another folder the target does not depend on the original path, so the two rows with a
  // bad original are restored there. The two bad copy names are still skipped: 3 restored, 2
  // skipped.
  EXPECT_EQ(other.back(), "end 3/0/2") << ::testing::PrintToString(other);
  // The comparison of names below could not show that this file had been overwritten, so its
  // content is checked here.
  EXPECT_EQ(Read("c/keep/victim.txt"), "victim");
  std::set<std::string> added;
  for (const auto& f : Files())
    if (!before.count(f)) added.insert(f);
  EXPECT_EQ(added, (std::set<std::string>{"c/data/ok.txt", "e/out/Data/ok.txt", "e/out/Data/evil.txt",
                                          "e/out/Data/sub/x.txt"}));
  int skippedLines = 0;
  for (const auto& l : original) skippedLines += l.rfind("note SKIPPED", 0) == 0;
  EXPECT_EQ(skippedLines, 4);
}

// The stop is raised from the sink at the 50th file. That file still counts and the next is not
// begun, so exactly 50 of the 10000 come back, and the job is resumed although the run was
// cancelled.
TEST_F(RestoreWorkerTest, CancelInAThousandsFolderStopsWithinAFileAndResumes) {
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  for (int i = 0; i < 10000; ++i) {
    const std::string n = "f" + std::to_string(i) + ".txt";
    Make("d/B/Big/" + n, n);
    pairs.push_back({u"C:\\big\\" + platform::FromUtf8(n), u"D:\\B\\Big\\" + platform::FromUtf8(n)});
  }
  WriteCatalog(m_cat1, pairs);
  FakeJobs jobs;
  jobs.jobs.push_back({1, u"j", u"D:\\B", 2, m_cat1});
  twinext::RestoreContext context(jobs);
  context.AddPath(u"D:\\B\\Big");
  RecordingSink sink;
  sink.onFile = [&](int n) {
    if (n == 50) context.stop = 1;
  };
  context.sink = &sink;
  const twinext::RestoreTotals t = twinext::RunRestore(context);
  EXPECT_TRUE(t.cancelled);
  EXPECT_EQ(t.restored, 50);
  EXPECT_EQ(jobs.calls, (std::vector<std::string>{"pause 1", "resume 1"}));
  EXPECT_EQ(jobs.jobs[0].state, 2);
  size_t restored = 0;
  for (const auto& e : fs::directory_iterator(Root().OnC("big"))) {
    ++restored;
    EXPECT_EQ(e.path().filename().string()[0], 'f') << "no temporary file left";
  }
  EXPECT_EQ(restored, 50u);
}

// Raises the stop after the first chunk read of the copy.
class StopAfterFirstChunk final : public platform::EnvWrapper {
 public:
  // The stop flag is held by reference and must outlive this object. The prefix picks out the
  // source file among everything opened through the seam.
  StopAfterFirstChunk(std::atomic<int>& stop, std::string prefix) : EnvWrapper(nullptr), m_stop(stop), m_prefix(std::move(prefix)) {}
  // The descriptor is known only once the real open has succeeded, so the call is forwarded first.
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int e = EnvWrapper::Open(path, flags, mode, fd);
    if (e == 0 && path.rfind(m_prefix, 0) == 0) m_source = *fd;
    return e;
  }
  // The real read comes first, so the copy receives a full chunk and finds the stop raised only
  // afterwards. Reads on other descriptors are not counted.
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    const int e = EnvWrapper::Read(fd, buffer, count, done);
    if (fd == m_source && ++reads == 1) m_stop = 1;
    return e;
  }
  int reads = 0;

 private:
  std::atomic<int>& m_stop;
  std::string m_prefix;
  int m_source = -1;
};

TEST_F(RestoreWorkerTest, CancelDuringALargeFileLeavesTheOldTarget) {
  // The file has to be larger than one chunk, or the copy could finish before it looks at the stop
  // again.
  Make("d/B/big.bin", std::string(8u << 20, 'n'));
  Make("c/big.bin", "old");
  std::atomic<int> stop{0};
  StopAfterFirstChunk env(stop, Root().Under("d/B"));
  {
    // The wrapper is in place only for the copy, so the checks below read the disk directly.
    platform::ScopedEnv scope(env);
    EXPECT_EQ(twinext::CopyBack(u"D:\\B\\big.bin", u"C:\\big.bin", stop), twinext::CopyResult::kCancelled);
  }
  EXPECT_EQ(env.reads, 1) << "stopped after the chunk it was in";
  EXPECT_EQ(Read("c/big.bin"), "old");
  // The distance to a default-made iterator, which marks the end, is the number of entries. One
  // means big.bin alone, with no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(Root().OnC()), fs::directory_iterator()), 1);
}

TEST_F(RestoreWorkerTest, FailuresLeaveTheOldTargetWholeAndNoTemporaryFile) {
  // At 3 MiB the file is well over the 1 MiB limit of the disk-full case, so that copy fails with
  // part of its data already written.
  const std::string big(3u << 20, 'N');
  Make("d/B/f.bin", big);
  Make("d/B/bad.txt.gz", Gzip("some text here"));
  std::string bad = ReadWholeFile(Root().Under("d/B/bad.txt.gz"));
  // A gzip stream ends with four bytes of CRC and four of length. The sixth byte from the end is
  // inside the CRC, so the data and length stay right and only the checksum gives the damage away.
  bad[bad.size() - 6] ^= 0x55;  // the CRC
  WriteWholeFile(Root().Under("d/B/bad.txt.gz"), bad);
  std::string noise(100000, '\0');
  unsigned seed = 7;
  // Noise hardly compresses, so half of the packed stream ends well inside the data. The fixed
  // seed gives the same bytes on every run.
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  const std::string packed = Gzip(noise);
  Make("d/B/cut.txt.gz", packed.substr(0, packed.size() / 2));
  // Opening a pipe for reading normally blocks until a writer comes. None does here, so a copy
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo(Root().Under("d/B/pipe").c_str(), 0644), 0);
  std::atomic<int> stop{0};
  // Each case either arms a fault on one folder, the target's for writes and renames or the
  // source's for reads, or leaves the seam alone because the copy itself is bad.
  struct Case {
    const char* what;
    std::function<void(platform::FaultEnv&)> arm;
    std::u16string copy;
  } cases[] = {
      {"disk full mid-copy", [&](platform::FaultEnv& f) { f.LimitFolder(Root().OnC("t"), 1u << 20); }, u"D:\\B\\f.bin"},
      {"write error", [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Write, Root().OnC("t"), EIO, 1); }, u"D:\\B\\f.bin"},
      {"rename fails", [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Rename, Root().OnC("t"), EIO); }, u"D:\\B\\f.bin"},
      {"read error", [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Read, Root().Under("d/B"), EIO, 1); }, u"D:\\B\\f.bin"},
      {"bad gzip CRC", [](platform::FaultEnv&) {}, u"D:\\B\\bad.txt"},
      {"cut gzip stream", [](platform::FaultEnv&) {}, u"D:\\B\\cut.txt"},
      {"no copy", [](platform::FaultEnv&) {}, u"D:\\B\\none.txt"},
      {"a pipe in place of the copy (never waited on)", [](platform::FaultEnv&) {}, u"D:\\B\\pipe"},
  };
  for (const Case& c : cases) {
    // The target folder is built anew for each case, before the faults are in place, so leftovers
    // of one case cannot affect the next count.
    fs::remove_all(Root().OnC("t"));
    Make("c/t/target", "old bytes");
    platform::FaultEnv faults;
    c.arm(faults);
    {
      platform::ScopedEnv scope(faults);
      EXPECT_EQ(twinext::CopyBack(c.copy, u"C:\\t\\target", stop), twinext::CopyResult::kFailed) << c.what;
    }
    EXPECT_TRUE(Read("c/t/target") == "old bytes") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(Root().OnC("t")), fs::directory_iterator()), 1) << c.what;
  }
  // Without faults the same copy replaces it, and a link at the target is
  // replaced itself, never written through.
  Make("c/elsewhere.txt", "elsewhere");
  fs::remove(Root().OnC("t/target"));
  fs::create_symlink(Root().OnC("elsewhere.txt"), Root().OnC("t/target"));
  EXPECT_EQ(twinext::CopyBack(u"D:\\B\\f.bin", u"C:\\t\\target", stop), twinext::CopyResult::kCopied);
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of data.
  EXPECT_TRUE(Read("c/t/target") == big);
  EXPECT_FALSE(fs::is_symlink(Root().OnC("t/target")));
  EXPECT_EQ(Read("c/elsewhere.txt"), "elsewhere");
}

TEST_F(RestoreWorkerTest, FailedCopiesAreMarkedAndCounted) {
  Make("d/B/Data/a.txt", "a");
  Make("d/B/Data/b.txt", "b");
  WriteCatalog(m_cat1, {{u"C:\\data\\a.txt", u"D:\\B\\Data\\a.txt"}, {u"C:\\data\\b.txt", u"D:\\B\\Data\\b.txt"}});
  // Makes C:\data\b.txt a folder that is not empty, so no file can be renamed over it and that one
  // copy fails while a.txt succeeds.
  Make("c/data/b.txt/inside", "a folder where the file goes");
  FakeJobs jobs;
  jobs.jobs.push_back({1, u"j", u"D:\\B", 2, m_cat1, /*mayPause=*/false});
  const auto lines = Restore(jobs, {u"D:\\B\\Data"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "start", "job j", "note Job j could not be paused: its files are restored while it runs.",
                       "file D:\\B\\Data\\a.txt", "failed D:\\B\\Data\\b.txt", "end 1/1/0"}));
  // The pause is tried and refused, so no resume follows: the worker resumes only what it paused
  // itself.
  EXPECT_EQ(jobs.calls, (std::vector<std::string>{"pause 1"}));
}

// An unprivileged user restores only what that user could copy anyway.
TEST_F(RestoreWorkerTest, AnOrdinaryUserGetsOnlyTheirOwnRights) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to drop to another user";
  Make("d/B/secret.txt", "root only");
  ::chmod(Root().Under("d/B/secret.txt").c_str(), 0600);
  Make("d/B/open.txt", "anyone");
  ::chmod(Root().Under("d/B/open.txt").c_str(), 0644);
  fs::create_directories(Root().OnC("locked"));
  fs::create_directories(Root().OnC("mine"));
  ::chmod(Root().OnC("locked").c_str(), 0555);
  ::chown(Root().OnC("mine").c_str(), 65534, 65534);
  // The unprivileged user must be able to pass through every folder above the files. Otherwise the
  // copies would fail for that reason and not because of the rights under test.
  for (const char* p : {"", "c", "d", "d/B"}) ::chmod(Root().Under(p).c_str(), 0755);
  // The rights are dropped in a child, so the test process stays root for the checks and the
  // cleanup.
  const pid_t child = ::fork();
  if (child == 0) {
    // Groups go first and the user id last, because once root is given up the process may no
    // longer change its groups. Exit code 90 cannot be confused with the results below, which
    // reach 15 at most.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(90);
    std::atomic<int> stop{0};
    // Each wrong result sets its own bit: exit code 5, for example, would mean that the first and
    // third copies (1 + 4) did not fail as expected.
    int code = 0;
    if (twinext::CopyBack(u"D:\\B\\secret.txt", u"C:\\mine\\secret.txt", stop) != twinext::CopyResult::kFailed) code |= 1;
    if (twinext::CopyBack(u"D:\\B\\open.txt", u"C:\\locked\\open.txt", stop) != twinext::CopyResult::kFailed) code |= 2;
    if (twinext::CopyBack(u"D:\\B\\open.txt", u"C:\\locked\\new\\open.txt", stop) != twinext::CopyResult::kFailed) code |= 4;
    if (twinext::CopyBack(u"D:\\B\\open.txt", u"C:\\mine\\open.txt", stop) != twinext::CopyResult::kCopied) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Empty means that not even the folder "new" was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(Root().OnC("locked")), fs::directory_iterator()), 0);
  // Only open.txt is there: the refused secret.txt left neither a target nor a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(Root().OnC("mine")), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(Root().OnC("mine/open.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace twinext_test
