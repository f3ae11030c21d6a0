// The wizard's migration job through the installed system: StartMigration
// writes the job with the job file writer and hands it to the real
// scheduler, which runs it through libMigrate.so on a private machine root;
// the copied sets are byte for byte the sources (cmp).
#include "vaultdesk/tools/migrate/MigrationWizard.h"
#include "vaultdesk/tools/migrate/MigrationEdit.h"

#include "vaultdesk/locations/LocationNode.h"

#include "demo/Road.h"
#include "integration/RoadTestSupport.h"
#include "jobdef/document/PageViews.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/jobfiles/JobFileReader.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace vaultdesk::migrate {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

// Stands in for the source page: the document gets a fixed folder without any tree or window. The
// node belongs to the page and is handed out as a raw pointer, so the page has to live as long as
// the document may ask it.
class SourcePage : public CWhatToMigrateView {
 public:
  explicit SourcePage(const CString& path) : m_node(CLocationNode::kKindFolder, u"sets", path) {}
  CLocationNode* GetSelectedFolderNode() override { return &m_node; }

 private:
  CLocationNode m_node;
};

// The destination counterpart, always answering kind 0 and one folder; the edit rounds below
// expect that same kind back from the stored job file.
class DestinationPage : public CMigrateDestView {
 public:
  explicit DestinationPage(const CString& path) : m_node(CLocationNode::kKindFolder, u"archive", path) {}
  int GetDestinationKind() override { return 0; }
  void GetChosenDestinations(std::vector<CLocationNode*>& out) override { out = {&m_node}; }

 private:
  CLocationNode m_node;
};

// The job files in the jobs folder: id, then the stored name.
std::map<int, std::string> JobFiles(const std::string& folder) {
  std::map<int, std::string> out;
  // With an error code the iterator does not throw when the folder cannot be opened; the result is
  // then an empty map.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".bjf") continue;
    CJobDefXml xml;
    CString name;
    // A job file that does not load still gets an entry, with an empty name, so a damaged or
    // leftover file shows up when the whole map is compared.
    if (xml.Load(*platform::ToWindowsPath(entry.path().string()))) GetAttributeString(xml.GetRoot(), kAttrName, name);
    // The id comes from the file name, not the contents: "12.bjf" is job 12.
    out[std::atoi(entry.path().stem().c_str())] = platform::ToUtf8(name.str());
  }
  return out;
}

class MigrationRoadTest : public keepline::testing::MachineRootTest {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs; the road is created
  // before the first assertion so that there is something to end.
  void SetUp() override {
    MachineRootTest::SetUp();
    m_road = std::make_unique<CKeeplineRoad>(Root().Path(), KEEPLINE_PROGRAMS);
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
  }
  // The road is ended before the base fixture's own clean-up, as it works inside that fixture's
  // machine root.
  void TearDown() override {
    EndRoad(m_road, Root().Path());
    MachineRootTest::TearDown();
  }
  std::unique_ptr<CKeeplineRoad> m_road;
};

TEST_F(MigrationRoadTest, TheWizardsJobCopiesTheSetsThroughTheScheduler) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the service manager starts services as root";
  const std::string from = Root().OnC("old sets");
  const std::string to = Root().OnC("archive");
  fs::create_directories(from);
  fs::create_directories(to);
  std::string volume(700000, '\0');
  // The bytes repeat every 251 positions, starting 7, 138, 18. As 251 is prime, a block of a
  // power-of-two size that is lost, doubled or misplaced cannot line up with the pattern, and cmp
  // would see it.
  for (size_t i = 0; i < volume.size(); ++i) volume[i] = static_cast<char>((i * 131 + 7) % 251);
  WriteWholeFile(from + "/Weekly.qbf", volume);
  WriteWholeFile(from + "/Weekly.QBS", std::string(900, 'd'));

  FakeUiServices ui;
  CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
  doc.ResetMigrationJob();
  SourcePage source(*platform::ToWindowsPath(from));
  DestinationPage destination(*platform::ToWindowsPath(to));
  doc.AddView(&source);
  doc.AddView(&destination);
  // The blanks around the name are deliberate: the report path below expects plain WizardMigrate,
  // so they have to be trimmed on the way.
  doc.m_migrationJobName = u" WizardMigrate ";
  doc.m_options.migrationAction = 1;  // copy: the sources stay
  // Default controls mean the kind now, so the old default date in the year 2000 is not held
  // against the clock.
  ASSERT_TRUE(SaveSchedulePage(ui, ScheduleControls{}, LocalNow(), doc));

  CMigrationJobs jobs(ui, CString(), m_road->Bin());
  // The last argument 0 says that no loaded job is being edited, so there is no old job to delete.
  const StartResult result = StartMigration(ui, doc, jobs, 0);
  // The pages are declared after the document and so destroyed before it. They are taken out ahead
  // of the assertion, which can leave the test early.
  doc.RemoveView(&source);
  doc.RemoveView(&destination);
  ASSERT_EQ(result.outcome, StartResult::kStarted) << ::testing::PrintToString(ui.MessageIds());
  EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.MessageIds());
  const int id = CJobServiceClient::ReadJobId(result.jobFile);
  ASSERT_GT(id, 0);

  const std::string report =
      m_road->DataFolder() + "/Reports/Migrate/WizardMigrate_" + std::to_string(id) + "_report.txt";
  // StartMigration returns once the job is handed over, not when it has run. Waiting for the
  // report's closing line keeps cmp from reading half-copied files.
  ASSERT_TRUE(WaitUntil([&] { return ReadUtf16File(report).find("End Job Report") != std::string::npos; }, 120))
      << ReadUtf16File(report) << ReadWholeFile(m_road->SchedulerLog());
  EXPECT_NE(ReadUtf16File(report).find("KPL040"), std::string::npos) << ReadUtf16File(report);
  for (const char* name : {"Weekly.qbf", "Weekly.QBS"}) {
    const auto cmp = keepline::testing::RunProgram({"/usr/bin/cmp", from + "/" + name, to + "/" + name});
    EXPECT_EQ(cmp.exitCode, 0) << name << ": " << cmp.output;
  }
  // A second job of the same name is refused before anything is written.
  doc.m_migrationJobName = u"wizardmigrate";
  // The name differs from the first job's in letter case alone, so this also shows that names are
  // compared without regard to case. The single message expected below is the first one this ui
  // has received.
  const StartResult again = StartMigration(ui, doc, jobs, 0);
  EXPECT_EQ(again.outcome, StartResult::kRefused);
  EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{kMsgJobNameUsed});

  // Only the scheduler's own file names the job a save replaces: the same
  // file opened from another folder, or by a name without an id, replaces
  // nothing.
  {
    const std::string own = *platform::ToLinuxPath(result.jobFile.str());
    const std::string elsewhere = Root().OnC("elsewhere");
    fs::create_directories(elsewhere);
    // This copy keeps both contents and numbered name, so the folder is the one thing that sets it
    // apart from the scheduler's own file.
    fs::copy_file(own, elsewhere + "/" + std::to_string(id) + ".bjf");
    fs::copy_file(own, elsewhere + "/notes.bjf");
    EXPECT_EQ(ScheduledJobIdOf(own), id);
    EXPECT_EQ(ScheduledJobIdOf(platform::ToUtf8(result.jobFile.str())), id) << "its Windows path";
    EXPECT_EQ(ScheduledJobIdOf(elsewhere + "/" + std::to_string(id) + ".bjf"), 0);
    EXPECT_EQ(ScheduledJobIdOf(elsewhere + "/notes.bjf"), 0);
    EXPECT_EQ(ScheduledJobIdOf(m_road->JobsFolder() + "/" + std::to_string(id + 1) + ".bjf"), 0) << "no such job";
  }

  // Edited twice, as the jobs page's edit does: the job file read back by
  // the real reader, its stored folder and destination taken, the name and
  // schedule changed, saved. Each time exactly one job remains in the
  // scheduler's folder: the new one, under a new id, with the new values.
  CString jobFile = result.jobFile;
  // jobFile and oldId move on with each round, so the second round edits the job that the first
  // one saved.
  int oldId = id;
  for (const char16_t* newName : {u"WizardMigrate edited", u"WizardMigrate again"}) {
    SCOPED_TRACE(platform::ToUtf8(std::u16string(newName)));
    // A new ui and document for each round: messages counted below belong to this round, and the
    // values have to come from the job file rather than from an earlier document.
    FakeUiServices editUi;
    CTarvik32Doc edit(DocumentEnvironment{&editUi, {}, {}});
    CJobFileReader reader(edit);
    ASSERT_EQ(reader.LoadJobFile(jobFile), 1);
    ASSERT_TRUE(edit.HasLoadedJobItems());
    const StoredMigration stored = StoredMigrationOf(*edit.GetLoadedJobItems(), ScheduledJobIdOf(platform::ToUtf8(jobFile.str())),
                                                     StoredDestinationKind(jobFile));
    EXPECT_EQ(stored.jobId, oldId);
    EXPECT_EQ(stored.destinationKind, 0);
    EXPECT_TRUE(platform::EqualsNoCase(stored.source.str(), platform::ToWindowsPath(from)->str()))
        << platform::ToUtf8(stored.source.str());
    ASSERT_EQ(stored.destinations.size(), 1u);
    EXPECT_TRUE(platform::EqualsNoCase(stored.destinations[0].str(), platform::ToWindowsPath(to)->str()))
        << platform::ToUtf8(stored.destinations[0].str());
    // The pages are built from what was read back, not from the test's own paths, so a wrong
    // stored folder would carry through into the new job.
    SourcePage again(stored.source);
    DestinationPage there(stored.destinations[0]);
    edit.AddView(&again);
    edit.AddView(&there);
    edit.m_migrationJobName = newName;
    ScheduleControls once;
    once.kind = kScheduleOnce;
    // The first of June next year lies ahead on whatever day the test runs: on 31 December it is
    // still five months off. That avoids message 29 and keeps the new job from coming due during
    // the test.
    once.year = LocalNow().year + 1;
    once.month = 6;
    once.day = 1;
    once.hour = 3;
    ASSERT_TRUE(SaveSchedulePage(editUi, once, LocalNow(), edit));
    CMigrationJobs editJobs(editUi, CString(), m_road->Bin());
    // Passing the stored id is what makes this a replacement: the old job is deleted after the new
    // one has been handed over. Message 890 would appear in editUi if the old one stayed.
    const StartResult saved = StartMigration(editUi, edit, editJobs, stored.jobId);
    edit.RemoveView(&again);
    edit.RemoveView(&there);
    ASSERT_EQ(saved.outcome, StartResult::kStarted) << ::testing::PrintToString(editUi.MessageIds());
    EXPECT_TRUE(editUi.messages.empty()) << ::testing::PrintToString(editUi.MessageIds());
    const int newId = CJobServiceClient::ReadJobId(saved.jobFile);
    EXPECT_NE(newId, oldId) << "a new file, never the old one's";
    // Comparing the whole map catches a leftover old job, a second copy and a wrong name together.
    // No polling is needed, since the deletion waits for the old file to go.
    EXPECT_EQ(JobFiles(m_road->JobsFolder()), (std::map<int, std::string>{{newId, platform::ToUtf8(std::u16string(newName))}}));
    CJobDefXml xml;
    ASSERT_TRUE(xml.Load(saved.jobFile));
    // Read from the saved file, not from the document: the first job was stored as now, so the
    // once category proves that the edit reached the disk.
    EXPECT_EQ(ReadJobSchedule(xml.GetSchedule()).category, static_cast<LONG>(kScheduleOnce));
    jobFile = saved.jobFile;
    oldId = newId;
  }
}

}  // namespace
}  // namespace vaultdesk::migrate
