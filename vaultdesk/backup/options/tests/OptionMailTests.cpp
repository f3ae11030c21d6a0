// The notification page's addresses reach the report mail's start: typed on
// the page of a file job's sheet, written into the job file by the job
// writer, read by the engines' reader and handed to the mail program, here
// the recording stand-in beside this test program as Mailnote sits beside
// the engine's host. The sender is the job file's; the mail program has its
// own sender name, so it is not passed on.
#include "vaultdesk/backup/options/NotificationPage.h"
#include "vaultdesk/backup/options/SheetBkOption.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/MailNotifier.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vaultdesk::options {
namespace {

namespace fs = std::filesystem;

class OptionMail : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    const std::string root = Root().Path();
    // The console user is the one running the test, through a logind fixture.
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\n"
                            "proc=fixture/proc\n");
    fs::create_directories(root + "/fixture/logind/sessions");
    fs::create_directories(root + "/fixture/logind/seats");
    fs::create_directories(root + "/fixture/proc");
    fs::create_directories(root + "/mail");
    ::chmod((root + "/mail").c_str(), 0777);
    keepline::testing::WriteWholeFile(root + "/fixture/logind/seats/seat0", "ACTIVE=c1\n");
    keepline::testing::WriteWholeFile(root + "/fixture/logind/sessions/c1",
                                      "UID=" + std::to_string(::geteuid()) + "\nUSER=" + UserName() +
                                          "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", root.c_str());
  }
  void TearDown() override {
    m_home.reset();
    MachineRootTest::TearDown();
  }
  static std::string UserName() {
    const auto run = keepline::testing::RunProgram({"/usr/bin/id", "-un"});
    std::string name = run.output;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
  }
  std::vector<std::string> Arguments() {
    std::ifstream in(Root().Path() + "/mail/started", std::ios::binary);
    std::string uid, arg;
    std::getline(in, uid);
    std::vector<std::string> args;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
  }
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
};

TEST_F(OptionMail, TheTypedRecipientsReachTheMailProgramAsOneListArgument) {
  CSampleKit kit;
  ASSERT_TRUE(BuildSampleJob(kit, "file_full_folder"));
  kit.Ui().backupSheetEdit = [&](BackupOptions& options) {
    CSheetBkOption sheet(options, kJobKindFileBackup, kit.Ui());
    FakeOptionPageControls controls;
    ASSERT_TRUE(sheet.SelectPage(5, controls));
    controls.texts[ids::kMailFrom] = u"a.b@example.org";
    controls.texts[ids::kMailTo] = u"c_d@example.org";
    controls.texts[ids::kMailCc] = u"e@mail.example.org";
    ASSERT_TRUE(sheet.Ok());
    sheet.CopyOptionsBack(options);
  };
  kit.Doc().OnBackupOptions();
  const std::string job = Root().Under("mailjob.bjf");
  ASSERT_EQ(kit.Save(CString(platform::FromUtf8(job))), 1);
  EngineJobSettings settings;
  CJobDefXml xml;
  ASSERT_EQ(LoadEngineJobSettings(CString(platform::FromUtf8(job)), xml, settings), 0);
  EXPECT_EQ(settings.from, CString(u"a.b@example.org"));

  ASSERT_EQ(LaunchMailNotifier(settings.email, settings.from, CString(u"C:\\r_Report.txt")), 0);
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"c_d@example.org;e@mail.example.org", "C:\\r_Report.txt"}));
}

}  // namespace
}  // namespace vaultdesk::options
