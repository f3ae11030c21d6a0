// Start-up without a display: the switches, the settings on a clean and on
// an unwritable profile, the placement written at exit, and one instance
// per user over the private runtime folder.
#include "vaultdesk/shell/AppSettings.h"
#include "vaultdesk/shell/CommandLine.h"
#include "vaultdesk/shell/SingleInstance.h"
#include "vaultdesk/shell/Startup.h"
#include "vaultdesk/shell/tests/ShellTestSupport.h"

#include "platform/registry/Registry.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <filesystem>

namespace vaultdesk {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ScopedEnvVar;

TEST(Startup, Switches) {
  struct Case {
    std::vector<std::string> args;
    bool splash, start, import, debug;
    const char* file;
  } cases[] = {
      {{}, true, false, false, false, ""},
      {{"/sp"}, false, false, false, false, ""},
      {{"-S"}, false, true, false, false, ""},
      {{"s"}, false, true, false, false, ""},
      {{"/I", "/home/u/job.bjf"}, false, false, true, false, "/home/u/job.bjf"},
      {{"-d", "job.bjf"}, true, false, false, true, "job.bjf"},
      {{"-x"}, true, false, false, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"Vaultdesk"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine line = ParseCommandLine(argv);
    EXPECT_EQ(line.showSplash, c.splash);
    EXPECT_EQ(line.start, c.start);
    EXPECT_EQ(line.import, c.import);
    EXPECT_EQ(line.debug, c.debug);
    EXPECT_EQ(line.file, c.file);
  }
}

class SettingsTest : public ::testing::Test {
 protected:
  vaultdesk_test::TempDir m_dir;
  ScopedEnvVar m_home{"HOME", m_dir.Path().c_str()};
  std::string Program() const { return m_dir.Path(); }
};

TEST_F(SettingsTest, CleanProfileGetsItsDefaultsAndNoIniKeepsTheBuiltInTexts) {
  AppSettings s;
  ASSERT_TRUE(LoadSettings(s, Program(), u"5.0.0.7"));
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::CurrentUser, kSettingsKey, key), 0u);
  CString sku;
  EXPECT_EQ(key.QueryString(u"SKU", sku), 0u);
  EXPECT_EQ(platform::ToUtf8(sku.str()), "1");
  for (const char16_t* name : {u"WindowPosition", u"WindowSize", u"TopWindowSize"}) {
    DWORD v = 7;
    EXPECT_EQ(key.QueryDword(name, v), 0u);
    EXPECT_EQ(v, 0u);
  }
  platform::RegistryValue v;
  ASSERT_EQ(key.QueryValue(u"DoNotDspPowerMgtWarning", v), 0u);
  EXPECT_EQ(v.bytes, (std::vector<BYTE>{0, 0, 0, 0}));
  ASSERT_EQ(key.QueryValue(u"EjectMedia", v), 0u);
  EXPECT_EQ(v.bytes, std::vector<BYTE>{1});
  CString temp;
  EXPECT_EQ(key.QueryString(u"TempDir", temp), 0u);
  EXPECT_FALSE(temp.IsEmpty());
  EXPECT_EQ(s.ejectMedia, 1);
  EXPECT_EQ(platform::ToUtf8(s.version.str()), "5.0.0.7");
  EXPECT_EQ(s.showLogo, 1);
  EXPECT_FALSE(s.homePage.IsEmpty());
}

TEST_F(SettingsTest, IniBrandingAndAValueOfTheWrongTypeIsReplaced) {
  keepline::testing::WriteWholeFile(Program() + "/Vaultdesk.ini",
                                    "[software]\nVersion=9.1\n[App]\nAppTitle=Keepline 5\nShowLogo=0\n"
                                    "[URL]\nFAQPage=https://faq.example/\nHomepage=\n");
  {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::CurrentUser, kSettingsKey, key), 0u);
    key.SetString(u"WindowSize", u"big");
    key.SetDword(u"WindowPosition", 0xFFF6000Au);  // x 10, y -10
  }
  AppSettings s;
  ASSERT_TRUE(LoadSettings(s, Program(), u"5.0"));
  EXPECT_EQ(platform::ToUtf8(s.version.str()), "9.1");
  EXPECT_EQ(platform::ToUtf8(s.appTitle.str()), "Keepline 5");
  EXPECT_EQ(s.showLogo, 0);
  EXPECT_EQ(platform::ToUtf8(s.faqPage.str()), "https://faq.example/");
  EXPECT_EQ(platform::ToUtf8(s.homePage.str()), "https://www.morvane-holdwerks.example/");
  EXPECT_EQ(s.x, 10);
  EXPECT_EQ(s.y, -10);
  EXPECT_EQ(s.width, 0);

  // Exit: a negative coordinate is written as 0, then "Status" "0".
  s.x = -5;
  s.width = 900;
  s.height = 700;
  SaveWindowSettings(s);
  WriteStatusValue();
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::CurrentUser, kSettingsKey, key), 0u);
  DWORD position = 1, size = 0;
  key.QueryDword(u"WindowPosition", position);
  key.QueryDword(u"WindowSize", size);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(size, (700u << 16) | 900u);
  CString status;
  EXPECT_EQ(key.QueryString(u"Status", status), 0u);
  EXPECT_EQ(platform::ToUtf8(status.str()), "0");
}

TEST_F(SettingsTest, TheUpdateProgramIsTheUsersOwnAbsolutePathOrNothing) {
  EXPECT_EQ(UpdateProgramPath(), "");
  struct Case {
    std::u16string value;
    std::string program;
  } cases[] = {
      {u"/opt/freshpatch/Freshpatch", "/opt/freshpatch/Freshpatch"},
      {u"", ""},
      {u"Freshpatch", ""},  // relative: no search along any path
      {u"/" + std::u16string(300, u'x'), ""},
  };
  for (const Case& c : cases) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::CurrentUser, u"SOFTWARE\\Morvane Holdwerks\\Qvr Freshpatch", key),
              0u);
    ASSERT_EQ(key.SetString(u"Path", CString(c.value.c_str())), 0u);
    EXPECT_EQ(UpdateProgramPath(), c.program) << platform::ToUtf8(c.value);
  }
}

TEST_F(SettingsTest, AnUnwritableStoreEndsStartUp) {
  // A file where the store's folder must go: no user, root included, gets a key.
  keepline::testing::WriteWholeFile(m_dir.Path() + "/.config", "in the way");
  AppSettings s;
  EXPECT_FALSE(LoadSettings(s, Program(), u"5.0"));
}

struct FakeSeams : IStartupSeams {
  void ShowMessageId(UINT id) override { messages.push_back(id); }
  void ShowMessage(const CString& text) override { texts.push_back(platform::ToUtf8(text.str())); }
  void Log(const std::string& line) override { log += line + "\n"; }
  bool IsAdministrator() override { return admin; }
  bool OpenThroughDocument(const std::string& file) override {
    opened.push_back(file);
    return openOk;
  }
  void BuildDriveLists() override { ++driveBuilds; }
  bool IsServiceRunning(const char16_t* name) override { return running.count(platform::ToUtf8(name)) > 0; }
  bool BusNameHasOwner(const std::string& name) override { return running.count(name) > 0; }
  bool ProbeOutsideComponent() override { return false; }
  bool admin = true, openOk = true;
  int driveBuilds = 0;
  std::set<std::string> running;
  std::vector<UINT> messages;
  std::vector<std::string> texts;
  std::vector<std::string> opened;
  std::string log;
};

TEST_F(SettingsTest, StartUpInItsOrder) {
  // Every service running: the frame, no notice.
  {
    FakeSeams seams;
    seams.running = {"QvrAgendasvc", "QvrVaultsvc", "Keepline.Twinsvc"};
    const StartupResult r = RunStartup({"Vaultdesk", "/s"}, Program(), u"5.0", seams);
    EXPECT_TRUE(r.showFrame);
    EXPECT_TRUE(r.line.start);
    EXPECT_TRUE(r.notice.empty());
    EXPECT_EQ(seams.driveBuilds, 1);
    EXPECT_TRUE(seams.messages.empty());
  }
  // No service: the frame still shows, each one named in the notice and the log.
  {
    FakeSeams seams;
    const StartupResult r = RunStartup({"Vaultdesk"}, Program(), u"5.0", seams);
    EXPECT_TRUE(r.showFrame);
    EXPECT_EQ(r.missingServices, (std::vector<std::string>{"QvrAgendasvc", "QvrVaultsvc", "Keepline.Twinsvc"}));
    for (const char* name : {"QvrAgendasvc", "QvrVaultsvc", "Keepline.Twinsvc"}) {
      EXPECT_NE(r.notice.find(name), std::string::npos) << r.notice;
      EXPECT_NE(seams.log.find(std::string("service not running: ") + name), std::string::npos);
    }
    EXPECT_TRUE(seams.messages.empty());
  }
  // The notice says how to start what is missing, by the package's units.
  struct Missing {
    std::set<std::string> running;
    const char* command;
  } missing[] = {
      {{}, "\nStart with: sudo systemctl start qvragendasvc qvrvaultsvc twinsvc"},
      {{"QvrAgendasvc", "QvrVaultsvc"}, "\nStart with: sudo systemctl start twinsvc"},
      {{"QvrVaultsvc", "Keepline.Twinsvc"}, "\nStart with: sudo systemctl start qvragendasvc"},
      {{"QvrAgendasvc", "Keepline.Twinsvc"}, "\nStart with: sudo systemctl start qvrvaultsvc"},
  };
  for (const Missing& m : missing) {
    FakeSeams seams;
    seams.running = m.running;
    const StartupResult r = RunStartup({"Vaultdesk"}, Program(), u"5.0", seams);
    const std::string command = m.command;
    ASSERT_GE(r.notice.size(), command.size()) << r.notice;
    EXPECT_EQ(r.notice.substr(r.notice.size() - command.size()), command) << r.notice;
  }
  // Not an administrator: message 264, no frame, no drives.
  {
    FakeSeams seams;
    seams.admin = false;
    const StartupResult r = RunStartup({"Vaultdesk"}, Program(), u"5.0", seams);
    EXPECT_FALSE(r.showFrame);
    EXPECT_EQ(seams.messages, std::vector<UINT>{264});
    EXPECT_EQ(seams.driveBuilds, 0);
  }
  // Its text names the group to join and how, whatever the group is called.
  for (const std::string group : {"keepline", "backup-ops"}) {
    const std::string text = platform::ToUtf8(NotAdministratorText(CString(platform::FromUtf8(group))).str());
    EXPECT_EQ(text.rfind("Only an administrator (root or a member of the scheduler's channel group", 0), 0u) << text;
    EXPECT_NE(text.find("group, " + group + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("sudo adduser $USER " + group + ", then log in again"), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
  }
  // "i" on a read-only job file: writable, opened through the document, no frame.
  {
    const std::string job = m_dir.Path() + "/12.bjf";
    keepline::testing::WriteWholeFile(job, "<job_def id=\"12\"/>");
    ::chmod(job.c_str(), 0444);
    FakeSeams seams;
    const StartupResult r = RunStartup({"Vaultdesk", "-I", job}, Program(), u"5.0", seams);
    EXPECT_FALSE(r.showFrame);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(seams.opened, std::vector<std::string>{job});
    struct stat st {};
    ASSERT_EQ(::stat(job.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    seams.openOk = false;
    EXPECT_EQ(RunStartup({"Vaultdesk", "/i", job}, Program(), u"5.0", seams).exitCode, 1);
  }
}

// A job file argument that is not a regular file (a FIFO would hold the
// program in its open before any window; a device or a folder is no job)
// is refused before it is opened, with or without "i": the log and the
// message name the path and what it is, and the program ends with 1.
TEST_F(SettingsTest, AJobFileArgumentThatIsNotARegularFileIsRefusedUnopened) {
  const std::string fifo = m_dir.Path() + "/waiting.bjf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = m_dir.Path() + "/zero.bjf";
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  const std::string folder = m_dir.Path() + "/folder.bjf";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string file;
    const char* words;
  };
  for (const Case& c : {Case{fifo, "is a FIFO"}, Case{device, "is a character device"}, Case{folder, "is a folder"}}) {
    for (const bool import : {false, true}) {
      SCOPED_TRACE(c.file + (import ? " with i" : ""));
      FakeSeams seams;
      std::vector<std::string> argv = {"Vaultdesk"};
      if (import) argv.push_back("/i");
      argv.push_back(c.file);
      const StartupResult r = RunStartup(argv, Program(), u"5.0", seams);
      EXPECT_FALSE(r.showFrame);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(seams.opened.empty()) << "never handed to the reader";
      EXPECT_EQ(seams.driveBuilds, 0);
      ASSERT_EQ(seams.texts.size(), 1u);
      EXPECT_EQ(seams.texts[0].rfind(c.file + " " + c.words + ", not a job file", 0), 0u) << seams.texts[0];
      EXPECT_NE(seams.log.find(seams.texts[0]), std::string::npos) << seams.log;
    }
  }
  // A regular file and a missing one go to the reader as before.
  const std::string job = m_dir.Path() + "/12.bjf";
  keepline::testing::WriteWholeFile(job, "<job_def id=\"12\"/>");
  for (const std::string& file : {job, m_dir.Path() + "/missing.bjf"}) {
    FakeSeams seams;
    RunStartup({"Vaultdesk", "/i", file}, Program(), u"5.0", seams);
    EXPECT_EQ(seams.opened, std::vector<std::string>{file});
    EXPECT_TRUE(seams.texts.empty());
  }
}

// With windows the file argument is left for the frame's own document (no
// document of its own opens it and throws it away); one that cannot be
// read is told about by path, reason and what to do before any window, and
// the program ends with 1.
TEST_F(SettingsTest, AFileArgumentWithWindowsGoesToTheFrameOrIsToldUnreadable) {
  const std::string job = m_dir.Path() + "/12.bjf", set = m_dir.Path() + "/Set1.QBS";
  keepline::testing::WriteWholeFile(job, "<job_def id=\"12\"/>");
  keepline::testing::WriteWholeFile(set, "set");
  for (const std::string& file : {job, set}) {
    FakeSeams seams;
    const StartupResult r = RunStartup({"Vaultdesk", file}, Program(), u"5.0", seams);
    EXPECT_TRUE(r.showFrame) << file;
    EXPECT_EQ(r.line.file, file);
    EXPECT_TRUE(seams.opened.empty()) << file;
    EXPECT_TRUE(seams.texts.empty()) << file;
  }
  const std::string missing = m_dir.Path() + "/gone/job.bjf";
  FakeSeams seams;
  const StartupResult r = RunStartup({"Vaultdesk", missing}, Program(), u"5.0", seams);
  EXPECT_FALSE(r.showFrame);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(seams.opened.empty());
  ASSERT_EQ(seams.texts.size(), 1u);
  EXPECT_EQ(seams.texts[0], missing + " cannot be opened: No such file or directory.\nNothing was opened. Check the "
                                      "path and that you may read the file,\nor open it from File > Open job.");
  EXPECT_NE(seams.log.find(seams.texts[0]), std::string::npos) << seams.log;
}

// Without a display the document's messages are log lines, one per message,
// and every question takes its cautious answer.
TEST(Startup, HeadlessMessagesAreLogLinesWithCautiousAnswers) {
  std::vector<std::string> lines;
  HeadlessUiServices ui([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(ui.MessageBox(u"The job file cannot be loaded.\n/tmp/a.bjf: refused", kMbIconError, 0), kIdOk);
  EXPECT_EQ(ui.MessageBox(u"Overwrite?", kMbYesNo, 0), kIdNo);
  EXPECT_EQ(ui.MessageBox(u"Go on?", msgbox::kOkCancel, 0), kIdCancel);
  EXPECT_EQ(ui.MessageBox(u"Save?", msgbox::kYesNoCancel, 0), kIdCancel);
  EXPECT_EQ(lines, (std::vector<std::string>{"The job file cannot be loaded. /tmp/a.bjf: refused", "Overwrite?",
                                             "Go on?", "Save?"}));
}

TEST(Startup, AnUnwritableStoreShowsMessage316AndEnds) {
  vaultdesk_test::TempDir dir;
  ScopedEnvVar home("HOME", dir.Path().c_str());
  keepline::testing::WriteWholeFile(dir.Path() + "/.config", "in the way");
  FakeSeams seams;
  const StartupResult r = RunStartup({"Vaultdesk"}, dir.Path(), u"5.0", seams);
  EXPECT_FALSE(r.showFrame);
  EXPECT_EQ(seams.messages, std::vector<UINT>{316});
  EXPECT_EQ(seams.driveBuilds, 0);
}

class InstanceTest : public ::testing::Test {
 protected:
  vaultdesk_test::TempDir m_dir;
  ScopedEnvVar m_runtime{"XDG_RUNTIME_DIR", m_dir.Path().c_str()};
};

TEST_F(InstanceTest, ASecondStartRaisesTheFirstAndEnds) {
  std::atomic<int> raised{0};
  SingleInstance first;
  ASSERT_EQ(first.Acquire([&] { ++raised; }), SingleInstance::Result::First) << first.Error();
  struct stat st {};
  ASSERT_EQ(::lstat(first.Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((first.Folder() + "/" + SingleInstance::kSocketName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  {
    SingleInstance second;
    EXPECT_EQ(second.Acquire({}), SingleInstance::Result::Raised);
  }
  EXPECT_EQ(raised.load(), 1);
  EXPECT_EQ(AskLocalServer(first.Folder() + "/" + SingleInstance::kSocketName, "SHUTDOWN", 1000), "UNKNOWN");
  EXPECT_EQ(raised.load(), 1);
}

TEST_F(InstanceTest, AHolderThatDoesNotAnswerIsReportedAfterTheWait) {
  // The lock held by hand: nobody listens.
  const std::string folder = m_dir.Path() + "/keepline";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const int fd = ::open((folder + "/QVR_KEEPLINE.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  SingleInstance second;
  EXPECT_EQ(second.Acquire({}, 300), SingleInstance::Result::NoAnswer);
  ::close(fd);
  // Once the holder is gone the next start is the instance.
  SingleInstance next;
  EXPECT_EQ(next.Acquire({}), SingleInstance::Result::First);
}

TEST_F(InstanceTest, FoldersNotPrivateOrLinksAreRefused) {
  const std::string folder = m_dir.Path() + "/keepline";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  SingleInstance open;
  EXPECT_EQ(open.Acquire({}), SingleInstance::Result::Refused);
  EXPECT_NE(open.Error().find("0700"), std::string::npos) << open.Error();
  ::rmdir(folder.c_str());
  const std::string elsewhere = m_dir.Path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  fs::create_directory_symlink(elsewhere, folder);
  SingleInstance linked;
  EXPECT_EQ(linked.Acquire({}), SingleInstance::Result::Refused);
  fs::remove(folder);
}

// Without XDG_RUNTIME_DIR the folder is a private one under the home,
// never one in the shared temporary folder: a "keepline-<uid>" planted
// there (its lock held by someone else) neither stops the program nor is
// used, and a link or a folder of another mode or owner in the home's
// place is refused with what to do.
TEST_F(InstanceTest, WithoutARuntimeFolderThePrivateFolderIsUnderTheHome) {
  ScopedEnvVar noRuntime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnvVar tmp("TMPDIR", m_dir.Path().c_str());
  const std::string home = m_dir.Path() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ScopedEnvVar homeVar("HOME", home.c_str());
  const std::string planted = m_dir.Path() + "/keepline-" + std::to_string(::getuid());
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  const int held = ::open((planted + "/" + SingleInstance::kLockName).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const std::string folder = home + "/.cache/keepline-runtime";
  {
    SingleInstance first;
    ASSERT_EQ(first.Acquire({}, 300), SingleInstance::Result::First) << first.Error();
    EXPECT_EQ(first.Folder(), folder);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    ASSERT_EQ(::lstat((home + "/.cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "a .cache made here is the user's alone";
  }
  ::close(held);

  // A link in its place, or a folder others may enter, is refused.
  fs::remove_all(folder);
  const std::string elsewhere = m_dir.Path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  fs::create_directory_symlink(elsewhere, folder);
  std::string why;
  EXPECT_EQ(PrivateRuntimeFolder(&why), "");
  EXPECT_NE(why.find(folder), std::string::npos) << why;
  EXPECT_NE(why.find("remove it"), std::string::npos) << why;
  fs::remove(folder);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(PrivateRuntimeFolder(&why), "");
  // Another user's folder (only root can make one here).
  if (::geteuid() == 0) {
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(PrivateRuntimeFolder(&why), "");
    EXPECT_NE(why.find("owned by the user"), std::string::npos) << why;
  }
  fs::remove(folder);
}

}  // namespace
}  // namespace vaultdesk
