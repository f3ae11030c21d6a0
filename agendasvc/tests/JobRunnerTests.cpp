// The real launcher: command codes by job kind, hand-over through a stand-in
// libAuxcore.so and libMigrate.so loaded by absolute path, the failure paths
// of a missing library, entry point or backup service, and one stop word per
// migration.
#include "AgendaTestSupport.h"

#include "agendasvc/JobRunner.h"
#include "jobdef/JobDefFormat.h"
#include "platform/core/Errors.h"

#include <thread>

using agenda_test::T;
namespace fs = std::filesystem;

namespace {

class CFakeService : public IBackupServiceControl {
 public:
  explicit CFakeService(bool running) : m_running(running) {}
  bool EnsureRunning(CString& errorText) override {
    if (!m_running) errorText = u"The service did not start.";
    return m_running;
  }

 private:
  bool m_running;
};

std::shared_ptr<CScheduledJob> MakeJob(DWORD id, const char16_t* type, const char16_t* kind,
                                       const char16_t* media = u"", bool disk = false, LONG targetDisk = -1) {
  auto job = CreateScheduledJob(kCategoryNow, id, u"job", T("2023-06-10 12:00:00"), 0);
  job->SetTypeWord(type);
  job->SetKindWord(kind);
  job->SetMediaKind(media);
  SourceHost host{u"thishost", u"10.0.0.1"};
  job->AddSourceHost(host);
  if (disk) job->AddSourceNode(SourceNodeEntry{host, u"hd_number", u"0"});
  if (CString(kind) == u"restore") {
    CJobDestination destination;
    destination.diskNumber = targetDisk;
    destination.address = u"10.0.0.1";
    job->SetDestination(destination);
    job->SetDestinationAddress(u"10.0.0.1");
  }
  return job;
}

class JobRunnerTest : public agenda_test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_calls = m_root + "/calls.txt";
    ::setenv("AGENDASVC_FAKE_LOG", m_calls.c_str(), 1);
    ::unsetenv("AGENDASVC_FAKE_RESULT");
  }
  void TearDown() override {
    ::unsetenv("AGENDASVC_FAKE_LOG");
    ::unsetenv("AGENDASVC_FAKE_RESULT");
    MachineRootTest::TearDown();
  }
  LocalHostIdentity Identity() const { return LocalHostIdentity{u"thishost", {u"10.0.0.1"}}; }
  std::string m_calls;
};

TEST_F(JobRunnerTest, CommandCodeByTypeMediaAndKind) {
  struct Row {
    const char16_t* type;
    const char16_t* kind;
    const char16_t* media;
    bool disk;
    LONG targetDisk;
    HandOver how;
    UINT code;
  } rows[] = {
      {u"standard", u"backup", u"", false, -1, HandOver::kBackupService, 613},
      {u"standard", u"restore", u"", false, -1, HandOver::kBackupService, 614},
      {u"image", u"backup", u"", false, -1, HandOver::kBackupService, 615},
      {u"image", u"backup", u"", true, -1, HandOver::kBackupService, 619},
      {u"image", u"restore", u"", false, -1, HandOver::kBackupService, 616},
      {u"image", u"restore", u"", false, 2, HandOver::kBackupService, 620},
      {u"standard", u"backup", u"optical_disk", false, -1, HandOver::kBackupService, 617},
      {u"image", u"backup", u"optical_disk", false, -1, HandOver::kBackupService, 618},
      {u"image", u"backup", u"optical_disk", true, -1, HandOver::kBackupService, 619},
      {u"continuous", u"backup", u"", false, -1, HandOver::kNone, 0},
      {u"migrate", u"backup", u"optical_disk", false, -1, HandOver::kMigrate, 0},
  };
  for (const Row& r : rows) {
    auto job = MakeJob(1, r.type, r.kind, r.media, r.disk, r.targetDisk);
    UINT code = 1;
    EXPECT_EQ(ChooseHandOver(*job, code), r.how) << CStringA(r.type).str() << " " << CStringA(r.kind).str();
    EXPECT_EQ(code, r.code) << CStringA(r.type).str() << " " << CStringA(r.kind).str();
  }
}

TEST_F(JobRunnerTest, HandsTheJobToTheBackupServiceThroughTheLibrary) {
  CSchedulerLog log(m_dataFolder);
  CFakeService service(true);
  CJobRunner runner(log, service, Identity(), m_dataFolder, AGENDASVC_FAKES);
  auto backup = MakeJob(21, u"image", u"backup", u"", true);
  runner.RunJob(*backup);
  EXPECT_EQ(backup->GetStatus(), kJobStatusHandedOver);
  auto restore = MakeJob(22, u"standard", u"restore");
  runner.RunJob(*restore);
  EXPECT_EQ(restore->GetStatus(), kJobStatusHandedOver);
  EXPECT_EQ(ReadText(m_calls), "21 619\n22 614\n");
  const std::string text = SchedulerLogText();
  EXPECT_NE(text.find("Jobs\\21.bjf is calling"), std::string::npos);
  EXPECT_NE(text.find("Jobs\\21.bjf is called"), std::string::npos);

  // The service went away before it took the request: the status is the
  // hand-over's all the same, and the log says that the service was gone,
  // not some last error left over from an earlier call.
  struct Case {
    const char* result;
    bool goneLine;
  } cases[] = {{"-1", true}, {"0", false}};
  DWORD id = 23;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    ::setenv("AGENDASVC_FAKE_RESULT", c.result, 1);
    const size_t before = SchedulerLogText().size();
    platform::SetLastError(183);
    auto job = MakeJob(id, u"standard", u"backup");
    runner.RunJob(*job);
    EXPECT_EQ(job->GetStatus(), kJobStatusHandedOver);
    const std::string added = SchedulerLogText().substr(before);
    const std::string gone = "the backup service QvrVaultsvc is gone: " + platform::ToUtf8(m_dataFolder.str()) +
                             "Jobs\\" + std::to_string(id) + ".bjf was not taken";
    EXPECT_EQ(added.find(gone) != std::string::npos, c.goneLine) << added;
    EXPECT_EQ(added.find("serious error!"), std::string::npos) << added;
    ++id;
  }
}

TEST_F(JobRunnerTest, MissingLibraryEntryPointOrServiceFailTheJob) {
  CSchedulerLog log(m_dataFolder);
  CFakeService running(true);
  CJobRunner nowhere(log, running, Identity(), m_dataFolder, m_root + "/no-such-folder");
  auto a = MakeJob(31, u"standard", u"backup");
  nowhere.RunJob(*a);
  EXPECT_EQ(a->GetStatus(), kJobStatusFailed);
  EXPECT_NE(SchedulerLogText().find("load Auxcore fail!\r\n error code 126"), std::string::npos);
  auto m = MakeJob(32, u"migrate", u"backup");
  nowhere.RunJob(*m);
  EXPECT_EQ(m->GetStatus(), kJobStatusFailed);
  EXPECT_NE(SchedulerLogText().find("load Migrate fail!"), std::string::npos);

  CJobRunner noEntry(log, running, Identity(), m_dataFolder, AGENDASVC_FAKES_NOENTRY);
  auto b = MakeJob(33, u"image", u"restore");
  noEntry.RunJob(*b);
  EXPECT_EQ(b->GetStatus(), kJobStatusFailed);
  EXPECT_NE(SchedulerLogText().find("error code:127 \r\nerror information:\r\ncall Restore  command halt."),
            std::string::npos);

  CFakeService stopped(false);
  CJobRunner noService(log, stopped, Identity(), m_dataFolder, AGENDASVC_FAKES);
  auto c = MakeJob(34, u"standard", u"backup");
  noService.RunJob(*c);
  EXPECT_EQ(c->GetStatus(), kJobStatusFailed);
  EXPECT_NE(SchedulerLogText().find("When starting specified service QvrVaultsvc fail <The service did not start.>"
                                    "\r\n34.bjf was not be called!"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(m_calls));

  // A remote job without the agent protocol fails as with its library missing.
  auto remote = MakeJob(35, u"standard", u"backup");
  remote->AddSourceHost(SourceHost{u"pc2", u"10.0.0.2"});
  CJobRunner runner(log, running, Identity(), m_dataFolder, AGENDASVC_FAKES);
  runner.RunJob(*remote);
  EXPECT_EQ(remote->GetStatus(), kJobStatusFailed);
  EXPECT_NE(SchedulerLogText().find("Unable to load AGENTSHIM_DLL."), std::string::npos);
}

TEST_F(JobRunnerTest, TheServiceManagerSeesNoBackupServiceInAnEmptyMachine) {
  EXPECT_FALSE(EnsureServiceRunning(nullptr, kBackupServiceName));
  CServiceManagerControl control;
  CString error;
  EXPECT_FALSE(control.EnsureRunning(error));
  EXPECT_FALSE(error.IsEmpty());
}

TEST_F(JobRunnerTest, EachMigrationHasItsOwnStopWord) {
  CSchedulerLog log(m_dataFolder);
  CFakeService service(true);
  CJobRunner runner(log, service, Identity(), m_dataFolder, AGENDASVC_FAKES);
  auto first = MakeJob(41, u"migrate", u"backup");
  auto second = MakeJob(42, u"migrate", u"backup");
  std::thread a([&] { runner.RunJob(*first); });
  std::thread b([&] { runner.RunJob(*second); });
  // Both wait in the library; stopping the first leaves the second running.
  for (int i = 0; i < 2000 && ReadText(m_calls).size() < 2 * std::string("migrate \n").size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  first->RequestMigrationStop();
  a.join();
  EXPECT_EQ(first->GetStatus(), kJobStatusFailed);
  EXPECT_EQ(*second->MigrationStopWord(), 0);
  second->RequestMigrationStop();
  b.join();
  EXPECT_NE(ReadText(m_calls).find("Jobs\\41.bjf"), std::string::npos);

  auto plain = MakeJob(7, u"migrate", u"backup");
  runner.RunJob(*plain);
  EXPECT_EQ(plain->GetStatus(), kJobStatusHandedOver);
}

}  // namespace
