// Real windows: an Xvfb display of the test's own, a throw-away user as the
// console user (the identity sources point at a fixture that names the user,
// the display and the session leader's environment), the landed prompt
// client asking through the real Promptbox beside this program, and xdotool
// at the keyboard. Each window is photographed into the build folder.
#include "common/LogLock.h"
#include "common/PromptClient.h"
#include "common/tests/SessionTestSupport.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "platform/identity/UserProcess.h"
#include "platform/optical/Drive.h"
#include "platform/optical/OpticalTypes.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/X11Session.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;
using Clock = std::chrono::steady_clock;

// One desktop (display, window manager, session bus) for the whole
// program; each case has its own machine root and console user.
keepline::testing::X11Session* g_desktop = nullptr;

class PromptboxX11 : public session_test::SessionMachine {
 protected:
  static void TearDownTestSuite() {
    delete g_desktop;
    g_desktop = nullptr;
  }

  void SetUp() override {
    SessionMachine::SetUp();
    if (!AsRoot()) GTEST_SKIP() << "the console user is a throw-away user, which needs root";
    if (!g_desktop) {
      g_desktop = new keepline::testing::X11Session(
          (fs::temp_directory_path() / ("promptbox-x11-" + std::to_string(getpid()))).string(), "promptbox");
      if (!g_desktop->Start()) {
        const std::string why = g_desktop->Failure();
        delete g_desktop;
        g_desktop = nullptr;
        FAIL() << why;
      }
    }
    m_display = g_desktop->Display();
    m_auth = g_desktop->Authority();
    Root().WritePlatformIni("[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n"
                            "console_programs=none-such\n"
                            "[drives]\nC=c\nE=;optical=var/lib/optical/e\n");
    fs::create_directories(m_root + "/c/data");
    fs::create_directories(m_root + "/var/lib/optical/e");
    platform::SimulatedDrive drive(m_root + "/var/lib/optical/e");
    ASSERT_EQ(drive.Create(), platform::kOptOk);
    ASSERT_TRUE(StartUsersBus());
    LogOnWithDisplay(":" + std::to_string(m_display));
    m_displayVar = std::make_unique<keepline::testing::ScopedEnvVar>("DISPLAY", (":" + std::to_string(m_display)).c_str());
    m_authVar = std::make_unique<keepline::testing::ScopedEnvVar>("XAUTHORITY", m_auth.c_str());
  }

  void TearDown() override {
    m_displayVar.reset();
    m_authVar.reset();
    EndUsersSession();
    SessionMachine::TearDown();
  }

  // The user's own session bus at the standard place in its run-time
  // folder, as a desktop session has one: the prompt joins it and the
  // accessibility bus starts on it, with its socket in that folder, so no
  // bus of the prompt's own and no socket in /tmp outlive the case.
  bool StartUsersBus() {
    m_runtime = m_root + "/run/user/" + std::to_string(m_user.uid);
    fs::create_directories(m_runtime);
    if (::chown(m_runtime.c_str(), m_user.uid, m_user.gid) != 0 || ::chmod(m_runtime.c_str(), 0700) != 0) return false;
    platform::ProcessStart start;
    start.argv = {keepline::testing::FindProgram("dbus-daemon"), "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + m_runtime + "/bus"};
    start.environment = {"XDG_RUNTIME_DIR=" + m_runtime};
    m_bus = platform::StartProcessAsUser(m_user, start);
    return m_bus > 0 && keepline::testing::WaitUntil([&] { return fs::exists(m_runtime + "/bus"); }, 10);
  }

  // The bus and what started on it (the accessibility bus, whose socket
  // lies in the run-time folder too) go with the user's other processes;
  // the folder goes with the machine root.
  void EndUsersSession() {
    platform::TerminateProcess(m_bus);
    m_bus = -1;
  }

  // The user's session names `display`; its leader's environment carries
  // the display and the authority file, as a desktop session's does.
  void LogOnWithDisplay(const std::string& display, bool leaderHasAuthority = true) {
    const int leader = 4242;
    Write("fixture/logind/seats/seat0", "ACTIVE=c1\n");
    Write("fixture/logind/sessions/c1", "UID=" + std::to_string(m_user.uid) + "\nUSER=" + m_user.name +
                                            "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\nDISPLAY=" + display +
                                            "\nLEADER=" + std::to_string(leader) + "\n");
    const std::string proc = "fixture/proc/" + std::to_string(leader) + "/";
    Write(proc + "status", "Name:\tgdm-session-wor\nUid:\t0\t0\t0\t0\n");
    std::string environ = "HOME=/root";
    environ += '\0';
    environ += "DISPLAY=" + display;
    environ += '\0';
    environ += "XDG_RUNTIME_DIR=" + m_runtime;
    environ += '\0';
    if (leaderHasAuthority) {
      environ += "XAUTHORITY=" + m_auth;
      environ += '\0';
    }
    Write(proc + "environ", environ);
  }

  // The request in a thread of its own; the keys go in meanwhile.
  std::future<int> Ask(std::function<int()> request) { return std::async(std::launch::async, std::move(request)); }

  // Waits for a visible window of that title, drawn; its id, empty when
  // none came. A request that answered before its window was seen ends the
  // wait, and its answer goes into the failure.
  std::string WaitForWindow(const std::string& title, int seconds = 40, std::future<int>* answer = nullptr,
                            bool animated = false) {
    bool answered = false;
    std::string id = g_desktop->WaitForWindow("^" + title + "$", seconds, [&] {
      answered = answer && answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      return answered;
    });
    if (answered) {
      ADD_FAILURE() << "the request answered " << answer->get() << " before a window \"" << title << "\" was seen";
      return {};
    }
    if (!id.empty()) {
      EXPECT_TRUE(g_desktop->WaitDrawn(id, 10, animated)) << title << " was not drawn";
    }
    return id;
  }
  void Screenshot(const std::string& name) { g_desktop->Screenshot(name); }
  void Keys(const std::string& window, std::vector<std::string> keys) {
    std::vector<std::string> argv = {"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    EXPECT_TRUE(Focused(argv)) << "xdotool could not focus the window to press keys";
  }
  void Type(const std::string& window, const std::string& text) {
    EXPECT_TRUE(Focused({"xdotool", "windowfocus", "--sync", window, "type", "--delay", "30", text}))
        << "xdotool could not focus the window to type";
  }
  // xdotool gives up (exit 1) when the window manager has not yet let the
  // window take the focus, before it sends a key: it is asked again.
  static bool Focused(const std::vector<std::string>& argv) {
    return keepline::testing::WaitUntil([&] { return RunProgram(argv).exitCode == 0; }, 10);
  }

  int m_display = 0;
  std::string m_auth, m_runtime;
  pid_t m_bus = -1;
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_displayVar, m_authVar;
};

TEST_F(PromptboxX11, MessageBoxOkAndTheOverwriteChoices) {
  auto answer = Ask([] { return PromptMessage(u"The backup job has ended.", u"Qvr Keepline 5", 0x40 | 0x40000); });
  std::string window = WaitForWindow("Qvr Keepline 5", 40, &answer);
  ASSERT_FALSE(window.empty());
  Screenshot("message");
  Keys(window, {"Return"});
  EXPECT_EQ(answer.get(), 1);

  answer = Ask([] { return PromptOverwriteChoice(); });
  window = WaitForWindow("Media Overwrite Options", 40, &answer);
  ASSERT_FALSE(window.empty());
  Screenshot("overwrite-options");
  Keys(window, {"Escape"});
  EXPECT_EQ(answer.get(), 2);

  answer = Ask([] { return PromptOverwriteChoice(); });
  window = WaitForWindow("Media Overwrite Options", 40, &answer);
  ASSERT_FALSE(window.empty());
  Keys(window, {"Return"});  // Append is the default button
  EXPECT_EQ(answer.get(), 101);
}

TEST_F(PromptboxX11, ATypedFileNameComesBackInWindowsForm) {
  const std::string file = m_root + "/c/data/weekly_001.qbs";
  keepline::testing::WriteWholeFile(file, "catalog");
  chmod((m_root + "/c").c_str(), 0755);
  chmod((m_root + "/c/data").c_str(), 0755);
  CString inOut(u"C:\\data\\old.qbs");
  auto answer = Ask([&] { return SendPromptRequest(u"Locate the catalog", 0, kPromptRequestFileName, &inOut); });
  std::string window = WaitForWindow("Locate the catalog", 40, &answer);
  ASSERT_FALSE(window.empty());
  Screenshot("file-dialog");
  Keys(window, {"ctrl+l"});
  Keys(window, {"ctrl+a"});
  Type(window, file);
  EXPECT_TRUE(g_desktop->WaitDrawn(window));
  // The chooser may still be completing the name when the first Return
  // comes; Return again until it answers.
  for (int press = 0; press < 5 && answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++press) {
    Keys(window, {"Return"});
    answer.wait_for(std::chrono::seconds(3));
  }
  EXPECT_EQ(answer.get(), 1);
  EXPECT_EQ(inOut, CString(u"C:\\data\\weekly_001.qbs"));
}

bool Geometry(const std::string& window, int* x, int* y, int* width, int* height) {
  return keepline::testing::WindowGeometry(*g_desktop, window, x, y, width, height);
}

// On the 1024 x 768 screen: a message of 2,000 characters on one line (the
// prompt block carries its first 519) is wrapped to two thirds of the width,
// and the locate-file dialog, which the toolkit makes 1096 x 822, fits with
// its buttons.
TEST_F(PromptboxX11, ALongMessageAndTheLocateFileDialogFitTheScreen) {
  std::u16string text;
  while (text.size() < 2000) text += u"The catalog of the set could not be read from the disc. ";
  text.resize(2000);
  auto answer = Ask([&] { return PromptMessage(text.c_str(), u"Long message", 0x40 | 0x40000); });
  std::string window = WaitForWindow("Long message", 40, &answer);
  ASSERT_FALSE(window.empty());
  Screenshot("long-message");
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_TRUE(Geometry(window, &x, &y, &width, &height));
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 0);
  EXPECT_LE(x + width, 1024) << width << "x" << height << "+" << x << "+" << y;
  EXPECT_LE(y + height, 768) << width << "x" << height << "+" << x << "+" << y;
  // Two thirds of the width for the text, the icon and the margins beside it.
  EXPECT_LE(width, 1024 * 2 / 3 + 100) << width;
  Keys(window, {"Return"});
  EXPECT_EQ(answer.get(), 1);

  CString inOut(u"C:\\data\\old.qbs");
  answer = Ask([&] { return SendPromptRequest(u"Locate the catalog", 0, kPromptRequestFileName, &inOut); });
  window = WaitForWindow("Locate the catalog", 40, &answer);
  ASSERT_FALSE(window.empty());
  Screenshot("file-dialog-fits");
  ASSERT_TRUE(Geometry(window, &x, &y, &width, &height));
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 0);
  EXPECT_LE(x + width, 1024) << width << "x" << height << "+" << x << "+" << y;
  EXPECT_LE(y + height, 768) << width << "x" << height << "+" << x << "+" << y;
  Keys(window, {"Escape"});
  answer.get();  // cancelled: no file
}

TEST_F(PromptboxX11, TheOverwriteWarningLeftAloneOverwritesAfter30Seconds) {
  const auto start = Clock::now();
  auto answer = Ask([] { return SendPromptRequest(CString(), 0, kPromptRequestOverwriteWarning, nullptr); });
  std::string window = WaitForWindow("Media Overwrite Warning", 40, &answer);
  ASSERT_FALSE(window.empty());
  Screenshot("overwrite-warning");
  EXPECT_EQ(answer.get(), 1);
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(29));
}

TEST_F(PromptboxX11, TheCountDownNotice) {
  auto answer = Ask([] { return SendPromptRequest(CString(), 0, kPromptRequestCountDown, nullptr); });
  std::string window = WaitForWindow("Qvr Keepline 5", 40, &answer);
  ASSERT_FALSE(window.empty());
  Screenshot("count-down");
  Keys(window, {"Escape"});
  EXPECT_EQ(answer.get(), 2);
}

TEST_F(PromptboxX11, TheEraseAndFormatWindowsEndByThemselves) {
  platform::SimulatedDrive drive(m_root + "/var/lib/optical/e");
  ASSERT_EQ(drive.CreateDisc("cdrw", platform::MediumKind::CdRw, 20000), platform::kOptOk);
  ASSERT_EQ(drive.InsertDisc("cdrw"), platform::kOptOk);
  ASSERT_EQ(RunProgram({"chown", "-R", m_user.name, m_root + "/var/lib/optical"}).exitCode, 0);
  chmod((m_root + "/var").c_str(), 0755);
  chmod((m_root + "/var/lib").c_str(), 0755);
  auto answer = Ask([] { return PromptEraseDialog(u'E'); });
  std::string window = WaitForWindow("Erase Disc", 40, &answer);
  ASSERT_FALSE(window.empty());
  Screenshot("erase");
  EXPECT_EQ(answer.get(), 0);

  ASSERT_EQ(drive.CreateDisc("dvdrw", platform::MediumKind::DvdMinusRw, 20000), platform::kOptOk);
  ASSERT_EQ(drive.InsertDisc("dvdrw"), platform::kOptOk);
  ASSERT_EQ(RunProgram({"chown", "-R", m_user.name, m_root + "/var/lib/optical"}).exitCode, 0);
  answer = Ask([] { return PromptEraseDisc(u'E'); });
  window = WaitForWindow("Prepare Disc", 40, &answer, true);  // its activity indicator turns
  ASSERT_FALSE(window.empty());
  Screenshot("format");
  EXPECT_EQ(answer.get(), 0);
  platform::DiscInfo disc;
  ASSERT_EQ(drive.ReadDisc("dvdrw", disc), platform::kOptOk);
  EXPECT_TRUE(disc.formatted);
}

// The image engine's whole-disk job onto the simulated writer, run here as
// the backup service runs it, with the console user answering in the real
// Promptbox: the disc in the drive holds data and Append (the default
// button) keeps it; when the disc is full the user is asked for the next,
// puts a blank one in and presses OK; the image goes on there, is read back
// across both discs, and the set file is burnt last. The job's waits are
// left out; the disc's room is measured small so that it fills.
TEST_F(PromptboxX11, AnOpticalJobAsksAboutItsDiscsAndTheUserChangesThem) {
  // Disk 0: one FAT16 partition, lettered F:, holding 6.5 MB that do not shrink.
  const std::string disk = m_root + "/disk0.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "24M", disk}).exitCode, 0);
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "echo 'start=2048, size=40960, type=6' | /usr/sbin/sfdisk -q '" + disk + "'"})
                .exitCode,
            0);
  ASSERT_EQ(RunProgram({"/usr/sbin/mkfs.fat", "-F", "16", "--offset", "2048", "-h", "2048", disk, "20480"}).exitCode, 0);
  const std::string data = m_root + "/data.bin";
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "head -c 6500000 /dev/urandom > '" + data + "'"}).exitCode, 0);
  ASSERT_EQ(RunProgram({"/usr/bin/mcopy", "-i", disk + "@@1048576", data, "::/DATA.BIN"}).exitCode, 0);
  Root().WritePlatformIni("[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n"
                          "console_programs=none-such\n"
                          "[drives]\nC=c\nV=var/lib\nE=;optical=var/lib/optical/e\nF=;disk=0;partition=1\n"
                          "[disks]\n0=" + disk + "\n");
  const std::string dataFolder = m_root + "/var/lib/Morvane Holdwerks/Qvr Keepline 5";
  fs::create_directories(dataFolder + "/jobs");
  keepline::testing::WriteWholeFile(
      dataFolder + "/jobs/1.bjf",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"1\" name=\"Disk\" major_type=\"image\" "
      "minor_type=\"completed_backup\" compression=\"1\" verification=\"1\"><source><host name=\"local\">"
      "<filesystem><node hd_number=\"0\"/></filesystem></host></source><destination media=\"optical\">"
      "<path value=\"E:\\Disk0.QPS\"/></destination><optical_disk eject=\"0\" contain_data=\"ask\" "
      "method=\"track-at-once\" name=\"KEEPLINE\" speed=\"8\"/></job_def>\n");

  // The first disc has a session of its own holding OLD.TXT; the second is blank.
  platform::SimulatedDrive drive(m_root + "/var/lib/optical/e");
  ASSERT_EQ(drive.CreateDisc("d1", platform::MediumKind::DvdPlusR, 30000), platform::kOptOk);
  ASSERT_EQ(drive.CreateDisc("d2", platform::MediumKind::DvdPlusR, 30000), platform::kOptOk);
  ASSERT_EQ(drive.InsertDisc("d1"), platform::kOptOk);
  disktest::BurnOldFile();
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunProgram({"chown", "-R", m_user.name, m_root + "/var/lib/optical"}).exitCode, 0);

  auto job = std::async(std::launch::async, [] {
    CFerrow32Doc doc;
    doc.m_disc.sleep = [](DWORD) {};
    // Room for one segment on the first disc; after it, too little.
    doc.m_disc.measureFree = [calls = 0](ULONGLONG* bytes) mutable -> DWORD {
      ++calls;
      *bytes = calls == 1 ? 6291457 : calls == 2 ? 6293504 : 40000000;
      return 0;
    };
    JobCommandWord word{0};
    CLogLock lock;
    JobRunControl context;
    context.commandWord = &word;
    context.logLock = &lock;
    int result = -2;
    imgcore::RunDiskBackupJob(doc, &context, 1, &result);
    return result;
  });
  std::string window = WaitForWindow("Media Overwrite Options", 60, &job);
  ASSERT_FALSE(window.empty());
  Screenshot("optical-job-overwrite-options");
  Keys(window, {"Return"});
  window = WaitForWindow("Qvr Keepline 5", 120, &job);
  ASSERT_FALSE(window.empty());
  Screenshot("optical-job-next-disc");
  ASSERT_EQ(drive.InsertDisc("d2"), platform::kOptOk);
  Keys(window, {"Return"});
  ASSERT_EQ(job.wait_for(std::chrono::seconds(180)), std::future_status::ready);
  EXPECT_EQ(job.get(), 0);
  auto list = [&](const std::string& disc) {
    return RunProgram({"xorriso", "-indev", "stdio:" + drive.ImagePath(disc), "-ls", "/"}, 60).output;
  };
  const std::string one = list("d1"), two = list("d2");
  for (const char* name : {"OLD.TXT", "Disk0_F_001.QPF"}) EXPECT_NE(one.find(name), std::string::npos) << name << one;
  for (const char* name : {"Disk0_F.QPF", "Disk0.QPS"}) EXPECT_NE(two.find(name), std::string::npos) << name << two;
  std::string report;
  for (const auto& entry : fs::directory_iterator(dataFolder + "/Reports/Backup/Image/Disk_1_report")) {
    report = keepline::testing::ReadWholeFile(entry.path().string());
  }
  // The report is UTF-16: its verification lines, byte by byte.
  auto has = [&](const std::string& text) {
    std::string wide;
    for (char ch : text) wide += std::string{ch, '\0'};
    return report.find(wide) != std::string::npos;
  };
  EXPECT_TRUE(has("KPL133; verify completed"));
  EXPECT_FALSE(has("KPL134"));
}

TEST_F(PromptboxX11, ADeadDisplayIsNoAnswerWithinSeconds) {
  LogOnWithDisplay(":" + std::to_string(m_display + 1000));
  const auto start = Clock::now();
  EXPECT_EQ(PromptMessage(u"Anyone?", u"Qvr Keepline 5", 0), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PromptboxX11, WithoutTheLeadersAuthorityFileTheDisplayStaysShut) {
  // The other cases get in with the cookie file the leader's environment
  // names; without it the display refuses the program, which ends at once.
  LogOnWithDisplay(":" + std::to_string(m_display), false);
  const auto start = Clock::now();
  EXPECT_EQ(PromptMessage(u"Cookie?", u"Cookie", 0), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PromptboxX11, NobodyAtTheConsoleIsNoAnswerWithoutStartingAnything) {
  fs::remove_all(m_root + "/fixture/logind/sessions");
  fs::remove_all(m_root + "/fixture/logind/seats");
  const auto start = Clock::now();
  EXPECT_EQ(PromptMessage(u"Anyone?", u"Qvr Keepline 5", 0), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(WaitForWindow("Qvr Keepline 5", 1).empty());
}

}  // namespace
