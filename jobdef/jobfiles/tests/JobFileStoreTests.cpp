// The job file store on a private machine root: ids from the jobs folder,
// the file handed to the real scheduler (installed by the test, started by
// the store) through the shared temporary folder, Save As beside both, and
// the failures: no scheduler, a temporary save that fails at the file
// layer's seam, a name taken by another user's file or a link, and two
// saves at once.
#include "jobdef/jobfiles/JobFileStore.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/jobfiles/tests/JobFileTestSupport.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "jobkick/tests/ServiceTestSupport.h"
#include "platform/files/FaultEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace {

using jobfiles_test::MessageText;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;
namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Remembers how the store opened files under a folder.
class OpenRecorder : public platform::EnvWrapper {
 public:
  OpenRecorder() : EnvWrapper(nullptr) {}
  // Notes the call before passing it on, so an open that fails is recorded too. The lock is given
  // up first and is not held during the real open.
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_opens.push_back({path, flags, mode});
    }
    return EnvWrapper::Open(path, flags, mode, fd);
  }
  struct Call {
    std::string path;
    int flags;
    mode_t mode;
  };
  // Returns a copy made under the lock, so a test can walk the list while other threads still open
  // files.
  std::vector<Call> Opens() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_opens;
  }

 private:
  std::mutex m_lock;
  std::vector<Call> m_opens;
};

// Fixture with one jobs folder, the real scheduler of the base class when a test installs it, and
// helpers that save a small job the way the program would.
class JobFileStoreTest : public jobkick_test::SchedulerMachineTest {
 protected:
  void SetUp() override {
    SchedulerMachineTest::SetUp();
    m_jobs = m_data + "/Jobs";
    fs::create_directories(m_jobs);
  }

  // The smallest job these tests save. It has no name and no id yet; both are set in the callback
  // that Save gives to the store.
  CJobDefXml SmallJob(const char16_t* name) {
    CJobDefXml xml;
    CJobXmlElement root = xml.GetRoot();
    SetAttributeInt(root, kAttrState, 1);
    SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeStandard);
    SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeCompletedBackup);
    CJobXmlElement schedule = xml.GetSchedule();
    SetAttributeEnum(JobCategory, schedule, kAttrCategory, kCategoryDaily);
    m_names.push_back(name);
    return xml;
  }
  int Save(CJobDefXml& xml, const char16_t* name, DWORD editedId, const CString& saveAs, CString& path,
           FakeUiServices& ui) {
    JobStoreOptions options;
    // Tells the store where the program files are, which is the folder it starts the scheduler
    // from.
    options.programFolder = m_bin;
    CJobFileStore store(ui, options);
    return store.Store(
        xml, editedId, saveAs,
        [&](DWORD id, bool) {
          xml.SetName(name);
          // The id of a new job is known only once the store has chosen it, so it goes into the
          // document here, before the file is written. The lambda holds the document by reference,
          // so what the store writes carries the id.
          SetAttributeInt(xml.GetRoot(), kAttrId, static_cast<LONG>(id));
        },
        path);
  }
  // With an edited id of 0 the job is a new one, and an empty saveAs sends it to the jobs folder
  // by way of the scheduler.
  int Save(CJobDefXml& xml, const char16_t* name, DWORD editedId = 0, const CString& saveAs = {}) {
    CString path;
    return Save(xml, name, editedId, saveAs, path, m_ui);
  }
  // A failed assertion leaves only this helper, so the test that called it still runs on.
  void InstallScheduler() { ASSERT_EQ(Scheduler({"-install"}).exitCode, 0); }
  std::string Job(DWORD id) const { return m_jobs + "/" + std::to_string(id) + ".bjf"; }
  // Same file name as in the jobs folder, but in the temporary folder where the scheduler collects
  // it. Which of the two exists tells how far a save got.
  std::string Temp(DWORD id) const { return m_temp + "/" + std::to_string(id) + ".bjf"; }

  FakeUiServices m_ui;
  std::string m_jobs;
  std::vector<CString> m_names;
};

TEST(JobIdTest, ANewIdIsOneAboveTheHighestLeadingNumber) {
  struct Case {
    std::vector<std::string> files;
    DWORD expected;
  };
  // Numbers are compared as numbers, so 12 is above 3. A name counts by its leading digits, which
  // makes 7x.bjf a 7; another extension, as in 99.txt, does not count; and a number of twenty
  // digits, too big for a DWORD, is passed over, which leaves 2 and so 3.
  const Case cases[] = {
      {{}, 1},
      {{"3.bjf", "12.bjf"}, 13},
      {{"notes.bjf"}, 1},
      {{"3.bjf", "12.bjf", "notes.bjf", "99.txt"}, 13},
      {{"5.BJF", "7x.bjf"}, 8},
      {{"99999999999999999999.bjf", "2.bjf"}, 3},
  };
  keepline::testing::TempMachineRoot root;
  for (const Case& c : cases) {
    // The distance from the start of the table is the case's index, which gives each case a folder
    // of its own. It works only because c is a reference into the table.
    const std::string folder = root.Under("jobs" + std::to_string(&c - cases));
    fs::create_directories(folder);
    for (const std::string& file : c.files) WriteWholeFile(folder + "/" + file, "x");
    EXPECT_EQ(NextJobId(folder), c.expected) << folder;
  }
  // A folder that does not exist counts like an empty one.
  EXPECT_EQ(NextJobId(root.Under("missing")), 1u);
}

TEST_F(JobFileStoreTest, ANewJobGoesThroughTheTemporaryFolderToTheSchedulerWhichTheStoreStarts) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the scheduler runs as root";
  InstallScheduler();
  WriteWholeFile(m_jobs + "/3.bjf", "x");
  WriteWholeFile(m_jobs + "/12.bjf", "x");
  OpenRecorder recorder;
  CString path;
  {
    // The recorder is in place for the save only; the block ends before the test reads the
    // results.
    platform::ScopedEnv scope(recorder);
    CJobDefXml xml = SmallJob(u"Daily");
    ASSERT_EQ(Save(xml, u"Daily", 0, {}, path, m_ui), 1) << ::testing::PrintToString(m_ui.MessageIds());
  }
  EXPECT_TRUE(m_ui.messages.empty());
  // The store answers with the path in Windows form, while the test opens the same file by its
  // Linux path.
  EXPECT_EQ(platform::ToUtf8(path.str()), JobsFolderWindows() + "\\13.bjf");
  const std::string moved = ReadWholeFile(Job(13));
  EXPECT_TRUE(Contains(moved, "name=\"Daily\" id=\"13\"")) << moved;
  EXPECT_FALSE(fs::exists(Temp(13)));
  // Made new, private, never through a link.
  bool sawTemp = false;
  for (const auto& call : recorder.Opens()) {
    if (call.path != Temp(13)) continue;
    sawTemp = true;
    // The mask leaves other flags open but demands these three: O_EXCL makes the open fail if the
    // name already exists, and O_NOFOLLOW refuses a symbolic link as the last part of the path.
    EXPECT_EQ(call.flags & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW);
    EXPECT_EQ(call.mode, 0600u);
  }
  // Without this the loop above would pass just as well if the temporary file had never been
  // opened.
  EXPECT_TRUE(sawTemp);

  // An edited job keeps its id whatever else the folder holds.
  CJobDefXml edited = SmallJob(u"Weekly");
  // The folder already goes up to 13, so a 7 here can come only from the edited id.
  ASSERT_EQ(Save(edited, u"Weekly", 7), 1);
  EXPECT_TRUE(Contains(ReadWholeFile(Job(7)), "name=\"Weekly\" id=\"7\""));
  EXPECT_TRUE(Contains(SchedulerLog(), "move_jobfile;7;"));
}

TEST_F(JobFileStoreTest, SaveAsWritesTheChosenFileWithTheNextIdAndTouchesNeitherJobsNorTheScheduler) {
  // The next id is taken from the jobs folder even though the file goes elsewhere: 3 is there, so
  // the saved job gets 4.
  WriteWholeFile(m_jobs + "/3.bjf", "x");
  const std::string chosen = m_root->Under("elsewhere/Mine.bjf");
  fs::create_directories(m_root->Under("elsewhere"));
  CJobDefXml xml = SmallJob(u"Mine");
  CString path;
  ASSERT_EQ(Save(xml, u"Mine", 0, CString(platform::FromUtf8(chosen)), path, m_ui), 1);
  EXPECT_TRUE(m_ui.messages.empty());
  EXPECT_EQ(platform::ToUtf8(path.str()), chosen);
  EXPECT_TRUE(Contains(ReadWholeFile(chosen), "name=\"Mine\" id=\"4\""));
  EXPECT_FALSE(fs::exists(Job(4)));
  EXPECT_FALSE(fs::exists(Temp(4)));
  // No log means that the scheduler did not run for this save.
  EXPECT_FALSE(fs::exists(m_data + "/Logs/Scheduler.log"));

  // A Save As that cannot be written answers 0 after its message.
  CJobDefXml again = SmallJob(u"Mine");
  // A separate list of messages, so the comparison below sees only those of the failing save.
  FakeUiServices ui;
  EXPECT_EQ(Save(again, u"Mine", 0, CString(platform::FromUtf8(m_root->Under("no/such/folder/x.bjf"))), path, ui), 0);
  EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{kMsgJobFileNotSaved});
}

TEST_F(JobFileStoreTest, WithoutASchedulerTheSaveShows484AndAnswers0) {
  CJobDefXml xml = SmallJob(u"Daily");
  // This test never installs the scheduler, so the save gets as far as the temporary file and
  // fails at the hand-over.
  EXPECT_EQ(Save(xml, u"Daily"), 0);
  EXPECT_EQ(m_ui.MessageIds(), std::vector<UINT>{kMsgSchedulerNotStarted});
  // The file stays where the scheduler would have taken it from.
  EXPECT_TRUE(Contains(ReadWholeFile(Temp(1)), "id=\"1\""));
  EXPECT_FALSE(fs::exists(Job(1)));
}

TEST_F(JobFileStoreTest, ATemporarySaveThatFailsStopsWith0AndAsksForNoMove) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the scheduler runs as root";
  InstallScheduler();
  // The scheduler is already running, so a save can fail only at the file, and its log exists for
  // the search at the end.
  ASSERT_EQ(Scheduler({"-start"}).exitCode, 0);
  struct Case {
    unsigned op;
    int error;
  };
  // The four steps of writing a file safely, each failing in turn. Errors at sync and close count
  // too, because a full or broken disk may report itself only there.
  for (const Case& c : {Case{platform::FaultOp::Open, EACCES}, Case{platform::FaultOp::Write, ENOSPC},
                        Case{platform::FaultOp::Sync, EIO}, Case{platform::FaultOp::Close, EIO}}) {
    platform::FaultEnv faults;
    faults.Fail(c.op, m_temp, c.error);
    FakeUiServices ui;
    CString path;
    CJobDefXml xml = SmallJob(u"Daily");
    {
      platform::ScopedEnv scope(faults);
      EXPECT_EQ(Save(xml, u"Daily", 0, {}, path, ui), 0) << c.op;
    }
    // Asserted, because the next check reads message 0.
    ASSERT_EQ(ui.MessageIds(), std::vector<UINT>{kMsgJobFileNotSaved}) << c.op;
    // The file by its Linux path.
    EXPECT_TRUE(Contains(MessageText(ui, 0), m_temp + "/1.bjf")) << MessageText(ui, 0);
    // A failure after the open must also take the half-written file away.
    EXPECT_FALSE(fs::exists(Temp(1))) << c.op;
  }
  EXPECT_FALSE(fs::exists(Job(1)));
  EXPECT_FALSE(Contains(SchedulerLog(), "move_jobfile"));
}

TEST_F(JobFileStoreTest, ANameTakenByAnotherUsersFileOrALinkStopsTheSave) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "files of another user need root";
  InstallScheduler();
  const std::string target = m_root->Under("target.txt");
  WriteWholeFile(target, "not a job");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"another user's file",
       [&] {
         WriteWholeFile(Temp(1), "theirs");
         // Giving a file to another user takes root, hence the skip at the top of the test.
         ASSERT_EQ(::chown(Temp(1).c_str(), 65534, 65534), 0);
       },
       "another user's file"},
      {"a link", [&] { ASSERT_EQ(::symlink(target.c_str(), Temp(1).c_str()), 0); }, "a link"},
      {"a second name", [&] { ASSERT_EQ(::link(target.c_str(), Temp(1).c_str()), 0); }, "a link"},
  };
  for (const Case& c : cases) {
    // Removes the name only. For a link the target stays, so the next case can use it again.
    fs::remove(Temp(1));
    c.make();
    const std::string before = ReadWholeFile(Temp(1));
    FakeUiServices ui;
    CString path;
    CJobDefXml xml = SmallJob(u"Daily");
    EXPECT_EQ(Save(xml, u"Daily", 0, {}, path, ui), 0) << c.what;
    ASSERT_EQ(ui.MessageIds(), std::vector<UINT>{kMsgJobFileNotSaved}) << c.what;
    EXPECT_TRUE(Contains(MessageText(ui, 0), c.reason)) << MessageText(ui, 0);
    // For the two links this reads the target, so it also shows that nothing was written through
    // them.
    EXPECT_EQ(ReadWholeFile(Temp(1)), before) << c.what;
    EXPECT_FALSE(fs::exists(Job(1))) << c.what;
  }
  EXPECT_EQ(ReadWholeFile(target), "not a job");
  // The scheduler is installed but not started here, so the log may not exist; the left side keeps
  // SchedulerLog from being read in that case.
  EXPECT_FALSE(fs::exists(m_data + "/Logs/Scheduler.log") && Contains(SchedulerLog(), "move_jobfile"));

  // A file of our own left by an earlier save is replaced.
  fs::remove(Temp(1));
  WriteWholeFile(Temp(1), "stale");
  CJobDefXml xml = SmallJob(u"Daily");
  ASSERT_EQ(Save(xml, u"Daily"), 1);
  EXPECT_TRUE(Contains(ReadWholeFile(Job(1)), "name=\"Daily\" id=\"1\""));
}

// Four threads each save a new job through a store of their own, so the ids have to be kept apart
// between stores and not by a member of one store.
TEST_F(JobFileStoreTest, TwoSavesAtOnceTakeTwoIds) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the scheduler runs as root";
  InstallScheduler();
  // Started beforehand, so the threads compete for ids and not also for starting the scheduler.
  ASSERT_EQ(Scheduler({"-start"}).exitCode, 0);
  constexpr int kSaves = 4;
  // These vectors get their full size before the threads start and are not resized, so each thread
  // can write its own slot without a lock.
  std::vector<int> results(kSaves, -1);
  std::vector<CString> paths(kSaves);
  std::vector<FakeUiServices> uis(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i) {
    // The index is copied, since the loop goes on changing it; the rest is shared by reference and
    // outlives the threads because they are joined below.
    threads.emplace_back([&, i] {
      // Built here and not by SmallJob, which appends to the fixture's m_names and would be a data
      // race between threads.
      CJobDefXml xml;
      CJobXmlElement root = xml.GetRoot();
      SetAttributeInt(root, kAttrState, 1);
      const CString name = CString(u"Job") + CString(platform::FromUtf8(std::to_string(i)));
      JobStoreOptions options;
      options.programFolder = m_bin;
      CJobFileStore store(uis[i], options);
      results[i] = store.Store(
          xml, 0, {},
          [&](DWORD id, bool) {
            xml.SetName(name);
            SetAttributeInt(xml.GetRoot(), kAttrId, static_cast<LONG>(id));
          },
          paths[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> files;
  for (int i = 0; i < kSaves; ++i) {
    EXPECT_EQ(results[i], 1) << i;
    files.insert(platform::ToUtf8(paths[i].str()));
  }
  // A set drops duplicates, so four entries mean four different paths.
  EXPECT_EQ(files.size(), static_cast<size_t>(kSaves));
  // The ids must be 1 to 4 without a gap, and each file must hold the id that its name carries.
  for (int id = 1; id <= kSaves; ++id) {
    const std::string text = ReadWholeFile(Job(id));
    EXPECT_TRUE(Contains(text, "id=\"" + std::to_string(id) + "\"")) << text;
  }
}

// An image restore takes the same road as every other kind: a desktop user
// cannot write the service's jobs folder.
TEST_F(JobFileStoreTest, AnImageRestoreGoesThroughTheSchedulerWithItsId) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the scheduler runs as root";
  InstallScheduler();
  keepline::testing::ScopedEnvVar home("HOME", m_root->Path().c_str());
  CSampleKit kit;
  kit.Environment().store.programFolder = m_bin;
  ASSERT_TRUE(BuildSampleJob(kit, "image_restore_partition"));
  CJobFileWriter writer(kit.Doc(), kit.Environment());
  // An empty path means no Save As, so the writer takes the road through the store and the
  // scheduler.
  ASSERT_EQ(writer.WriteImageRestoreJob(CString()), 1) << MessageText(kit.Ui(), 0);
  // Compared as a whole with the stored sample, so any change to the written format or to the id
  // needs that sample changed too.
  EXPECT_EQ(ReadWholeFile(Job(1)),
            ReadWholeFile(std::string(JOBFILES_EXPECTED_DIR) + "/image_restore_partition_id.bjf"));
  EXPECT_FALSE(fs::exists(Temp(1)));
  EXPECT_EQ(platform::ToUtf8(kit.Doc().m_jobFilePath.str()), JobsFolderWindows() + "\\1.bjf");
}

// A desktop user's own process: the store lists and locks what an ordinary
// user may read, makes its file in the shared temporary folder, and the
// scheduler running as root moves it because that user asked.
TEST_F(JobFileStoreTest, AnOrdinaryUsersNewJobIsMovedIntoTheJobsFolder) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "another user needs root";
  InstallScheduler();
  ASSERT_EQ(Scheduler({"-start"}).exitCode, 0);
  WriteWholeFile(m_jobs + "/4.bjf", "x");
  // A program of its own is run with 65534 as user and group, so the test process itself stays
  // root.
  const auto run = keepline::testing::RunProgram({JOBFILES_STORE_AS, "65534:65534", m_bin, "Nobody's job"});
  // Exit code 1 is the success here, the same number that Store answers for a saved job.
  ASSERT_EQ(run.exitCode, 1) << run.output;
  EXPECT_TRUE(Contains(ReadWholeFile(Job(5)), "name=\"Nobody's job\" id=\"5\"")) << run.output;
  EXPECT_FALSE(fs::exists(Temp(5)));
  EXPECT_TRUE(Contains(SchedulerLog(), "move_jobfile;5;"));
}

}  // namespace
