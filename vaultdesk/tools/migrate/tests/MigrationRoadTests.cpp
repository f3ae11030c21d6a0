// The wizard's migration job through the installed system: StartMigration
// writes the job with the job file writer and hands it to the real
// scheduler, which runs it through libMigrate.so on a private machine root;
// the copied sets are byte for byte the sources (cmp).
#include "vaultdesk/tools/migrate/MigrationWizard.h"

#include "vaultdesk/locations/LocationNode.h"

#include "demo/Road.h"
#include "integration/RoadTestSupport.h"
#include "jobdef/document/PageViews.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vaultdesk::migrate {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

class SourcePage : public CWhatToMigrateView {
 public:
  explicit SourcePage(const CString& path) : m_node(CLocationNode::kKindFolder, u"sets", path) {}
  CLocationNode* GetSelectedFolderNode() override { return &m_node; }

 private:
  CLocationNode m_node;
};

class DestinationPage : public CMigrateDestView {
 public:
  explicit DestinationPage(const CString& path) : m_node(CLocationNode::kKindFolder, u"archive", path) {}
  int GetDestinationKind() override { return 0; }
  void GetChosenDestinations(std::vector<CLocationNode*>& out) override { out = {&m_node}; }

 private:
  CLocationNode m_node;
};

class MigrationRoadTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_road = std::make_unique<CKeeplineRoad>(Root().Path(), KEEPLINE_PROGRAMS);
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
  }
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
  doc.m_migrationJobName = u" WizardMigrate ";
  doc.m_options.migrationAction = 1;  // copy: the sources stay
  ASSERT_TRUE(SaveSchedulePage(ui, ScheduleControls{}, LocalNow(), doc));

  CMigrationJobs jobs(ui, CString(), m_road->Bin());
  const StartResult result = StartMigration(ui, doc, jobs, false);
  doc.RemoveView(&source);
  doc.RemoveView(&destination);
  ASSERT_EQ(result.outcome, StartResult::kStarted) << ::testing::PrintToString(ui.MessageIds());
  EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.MessageIds());
  const int id = CJobServiceClient::ReadJobId(result.jobFile);
  ASSERT_GT(id, 0);

  const std::string report =
      m_road->DataFolder() + "/Reports/Migrate/WizardMigrate_" + std::to_string(id) + "_report.txt";
  ASSERT_TRUE(WaitUntil([&] { return ReadUtf16File(report).find("End Job Report") != std::string::npos; }, 120))
      << ReadUtf16File(report) << ReadWholeFile(m_road->SchedulerLog());
  EXPECT_NE(ReadUtf16File(report).find("KPL040"), std::string::npos) << ReadUtf16File(report);
  for (const char* name : {"Weekly.qbf", "Weekly.QBS"}) {
    const auto cmp = keepline::testing::RunProgram({"/usr/bin/cmp", from + "/" + name, to + "/" + name});
    EXPECT_EQ(cmp.exitCode, 0) << name << ": " << cmp.output;
  }
  // A second job of the same name is refused before anything is written.
  doc.m_migrationJobName = u"wizardmigrate";
  const StartResult again = StartMigration(ui, doc, jobs, false);
  EXPECT_EQ(again.outcome, StartResult::kRefused);
  EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{kMsgJobNameUsed});
}

}  // namespace
}  // namespace vaultdesk::migrate
