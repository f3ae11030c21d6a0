// The start page's hand-over against the real scheduler on a private
// machine: a file job defined on stand-in step pages is written, moved into
// the jobs folder and taken into the scheduler's table; its file is well
// formed XML; a second job of the same name is refused, and the job changed
// under its own name is replaced by its successor, the old file deleted
// through the scheduler only after the new one was taken; changed again
// under a new name one job remains, and the next new job leaves the edited
// one as it was.
#include "vaultdesk/backup/start/StartBackupPage.h"
#include "vaultdesk/backup/start/StartStrings.h"
#include "vaultdesk/backup/start/tests/StartPageFakes.h"
#include "vaultdesk/locations/CheckTreeModel.h"

#include "jobdef/jobfiles/JobServiceClient.h"
#include "jobkick/tests/ServiceTestSupport.h"

#include <gtest/gtest.h>

namespace jobkick_test {
namespace {

using namespace vaultdesk::backup;
using keepline::testing::ReadWholeFile;
using start_test::FakeJobsView;
using start_test::StartWorld;

std::string U8(const CString& text) { return platform::ToUtf8(text.str()); }

class HandOverTest : public SchedulerMachineTest {
 protected:
  // A file job of a folder of the machine to another folder of it.
  void DefineFileJob(StartWorld& w, FakeBackupWhereToView& whereTo, const char16_t* name) {
    const std::string source = m_root->Under("home/docs");
    fs::create_directories(source);
    keepline::testing::WriteWholeFile(source + "/notes.txt", "notes");
    fs::create_directories(m_root->Under("sets"));
    CTarvik32Doc& doc = *w.doc;
    doc.m_jobKind = kJobKindFileBackup;
    doc.m_backupJobName = name;
    doc.m_backupSchedule.category = kScheduleDaily;
    doc.m_backupSchedule.year = 2030;
    doc.m_backupSchedule.month = 1;
    doc.m_backupSchedule.day = 2;
    doc.m_backupSchedule.hour = 3;
    doc.m_backupSchedule.weekdays = {1, 1, 1, 1, 1, 1, 1};
    CCheckTreeModel& tree = *doc.GetSelectionRoot();
    tree.Reset();
    auto* host = static_cast<CHostNode*>(tree.GetRoot()->AddChild(std::make_unique<CHostNode>(u"WORKSTATION7", u"")));
    CLocationNode* item = host->AddChild(std::make_unique<CFileSystemNode>(*platform::ToWindowsPath(source) + u"\\"));
    tree.SetCheck(item, CLocationNode::kChecked);
    whereTo.destinationType = kDestinationLocal;
    whereTo.destinations = {w.Item(*platform::ToWindowsPath(m_root->Under("sets")))};
  }
  StartPageServices Services() {
    StartPageServices services;
    services.environment.store.programFolder = m_bin;
    services.environment.computerName = [] { return CString(u"WORKSTATION7"); };
    services.environment.firstAddress = [] { return CString(u"127.0.0.1"); };
    services.editedJobId = [this] { return m_edited; };
    return services;
  }
  // The job the application says is opened for editing.
  int m_edited = 0;
  bool Taken(int id, const std::string& name) {
    return WaitUntil([&] { return JobTable().find("job id[" + std::to_string(id) + "]  job name[" + name + "]") !=
                                  std::string::npos; });
  }
};

TEST_F(HandOverTest, AFileJobFromThePageIsTakenByTheScheduler) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the service manager starts services as root";
  ASSERT_EQ(Scheduler({"-install"}).exitCode, 0);
  StartWorld w;
  FakeBackupWhereToView whereTo;
  FakeJobsView jobs;
  w.Attach(whereTo);
  w.Attach(jobs);
  w.context.programFolder = m_bin;
  DefineFileJob(w, whereTo, u"Wizard Docs");
  w.host.wizardMode = kModeNewFile;
  CStartBackupPage& page = w.MakePage(Services());
  page.OnInitialUpdate();
  page.OnShowWindow(true);
  page.OnCommand(kCtlStartNow, vaultdesk::options::kNotifyClicked);
  ASSERT_TRUE(w.ui.messages.empty()) << U8(w.ui.messages[0].text) << "\n" << SchedulerLog();

  ASSERT_EQ(jobs.shown.size(), 1u);
  const CString jobFile = jobs.shown[0];
  const int id = CJobServiceClient::ReadJobId(jobFile);
  ASSERT_GT(id, 0);
  const std::string linux = m_data + "/Jobs/" + std::to_string(id) + ".bjf";
  EXPECT_EQ(U8(jobFile), JobsFolderWindows() + "\\" + std::to_string(id) + ".bjf");
  ASSERT_TRUE(fs::exists(linux));
  EXPECT_TRUE(Taken(id, "Wizard Docs")) << JobTable() << SchedulerLog();
  EXPECT_NE(SchedulerLog().find("readed data[send_jobid;" + std::to_string(id) + "] from client"), std::string::npos);
  const ProgramResult lint = RunProgram({"xmllint", "--noout", linux});
  EXPECT_EQ(lint.exitCode, 0) << lint.output << ReadWholeFile(linux);
  EXPECT_NE(ReadWholeFile(linux).find("home"), std::string::npos) << "the source is in the file";
  EXPECT_EQ(w.ui.pagesShown, (std::vector<UINT>{kCmdJobsPage}));
  EXPECT_EQ(w.host.wizardMode, kModeNewFile);

  // A second job of that name is refused before anything is written.
  w.ui.messages.clear();
  w.doc->m_jobId = 0;
  page.StartBackup();
  EXPECT_EQ(w.ui.MessageIds(), (std::vector<UINT>{kMsgJobNameUsed}));

  // The job changed under its own name: its successor is taken, then the
  // old job goes through the scheduler.
  w.ui.messages.clear();
  jobs.shown.clear();
  m_edited = id;
  w.doc->m_jobId = static_cast<DWORD>(id);
  w.host.wizardMode = kModeChangeFile;
  w.doc->m_backupSchedule.hour = 4;
  page.StartBackup();
  ASSERT_TRUE(w.ui.messages.empty()) << U8(w.ui.messages[0].text) << "\n" << SchedulerLog();
  ASSERT_EQ(jobs.shown.size(), 1u);
  const int successor = CJobServiceClient::ReadJobId(jobs.shown[0]);
  EXPECT_NE(successor, id);
  EXPECT_TRUE(Taken(successor, "Wizard Docs")) << JobTable();
  EXPECT_FALSE(fs::exists(linux)) << "the changed job's file is gone";
  EXPECT_NE(SchedulerLog().find("delete_jobid;" + std::to_string(id)), std::string::npos);
  EXPECT_LT(SchedulerLog().find("send_jobid;" + std::to_string(successor)),
            SchedulerLog().find("delete_jobid;" + std::to_string(id)))
      << "the successor was taken before the old job was deleted";
  EXPECT_EQ(w.host.wizardMode, kModeNewFile);
  EXPECT_EQ(w.doc->m_jobId, 0u) << "the next job is a new one";
  const std::string successorFile = m_data + "/Jobs/" + std::to_string(successor) + ".bjf";
  ASSERT_TRUE(fs::exists(successorFile));

  // Changed again under a new name: one job remains, of the new name.
  w.ui.messages.clear();
  jobs.shown.clear();
  m_edited = successor;
  w.host.wizardMode = kModeChangeFile;
  w.doc->m_backupJobName = u"Wizard Docs Renamed";
  page.StartBackup();
  ASSERT_TRUE(w.ui.messages.empty()) << U8(w.ui.messages[0].text) << "\n" << SchedulerLog();
  ASSERT_EQ(jobs.shown.size(), 1u);
  const int renamed = CJobServiceClient::ReadJobId(jobs.shown[0]);
  EXPECT_TRUE(Taken(renamed, "Wizard Docs Renamed")) << JobTable();
  EXPECT_FALSE(fs::exists(successorFile)) << "the job under its old name is gone";
  EXPECT_TRUE(WaitUntil([&] { return JobTable().find("job name[Wizard Docs]") == std::string::npos; })) << JobTable();
  const std::string renamedFile = m_data + "/Jobs/" + std::to_string(renamed) + ".bjf";
  const std::string renamedText = ReadWholeFile(renamedFile);

  // The next job of the wizard while the application still names the job
  // edited last: a job of its own beside it, which neither writes over
  // the edited job's file nor deletes it.
  w.ui.messages.clear();
  jobs.shown.clear();
  w.doc->m_jobId = static_cast<DWORD>(renamed);
  w.doc->m_backupJobName = u"Wizard Docs Next";
  page.StartBackup();
  ASSERT_TRUE(w.ui.messages.empty()) << U8(w.ui.messages[0].text) << "\n" << SchedulerLog();
  ASSERT_EQ(jobs.shown.size(), 1u);
  const int next = CJobServiceClient::ReadJobId(jobs.shown[0]);
  EXPECT_NE(next, renamed);
  EXPECT_TRUE(Taken(next, "Wizard Docs Next")) << JobTable();
  EXPECT_EQ(ReadWholeFile(renamedFile), renamedText) << "the edited job's file is as it was";
  EXPECT_NE(JobTable().find("job id[" + std::to_string(renamed) + "]  job name[Wizard Docs Renamed]"),
            std::string::npos)
      << JobTable();
  EXPECT_EQ(SchedulerLog().find("delete_jobid;" + std::to_string(renamed)), std::string::npos);
  ASSERT_EQ(Scheduler({"-stop"}).exitCode, 0);
}

}  // namespace
}  // namespace jobkick_test
