// A continuous job made in the backup page of the real application reaches
// the real continuous protection service: on a private machine root whose
// road runs that service on a private system bus, a throw-away ordinary
// user at the console runs Vaultdesk on the shared test desktop, picks the
// continuous kind on the kind strip, sees the folder of the user's checked
// on the sources page, types a destination folder, names the job and
// starts it now. busctl, run as that user on the same bus, lists the job
// with its name, its destination and its folder. Screenshots of the steps
// stay in <build>/artefacts/gui-backup-wizard/. Run as root (the service
// manager starts services as root).
#include "integration/desktop/ConsoleDesktopTest.h"

#include "testing/TestSupport.h"
#include "testing/X11Session.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using keepline::desktop_test::ConsoleDesktopTest;
using keepline::desktop_test::Rect;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

class BackupContinuousWindows : public ConsoleDesktopTest {
 protected:
  BackupContinuousWindows() : ConsoleDesktopTest("klcdp", "gui-backup-wizard", "vaultdesk-continuous.log") {
    m_shadowService = true;
  }

  // busctl on the road's bus as the console user: what the user's own
  // tools see of the service.
  keepline::testing::ProgramResult Busctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                     "--regid=" + std::to_string(m_gid), "--init-groups", "--", "/usr/bin/busctl",
                                     "--address=" + m_road->SystemBusAddress()};
    argv.insert(argv.end(), args.begin(), args.end());
    return keepline::testing::RunProgram(argv);
  }
  keepline::testing::ProgramResult Call(const std::string& path, const std::string& interface,
                                        const std::string& member, const std::vector<std::string>& args = {}) {
    std::vector<std::string> call = {"call", "Keepline.Twinsvc", path, "Keepline.Twinsvc." + interface, member};
    call.insert(call.end(), args.begin(), args.end());
    return Busctl(call);
  }
  // The path of the job's first folder, asked as the console user on one
  // connection: the service's view of a folder lives only as long as the
  // connection that asked for it, so two busctl calls cannot reach it.
  std::string FirstFolderAsUser(const std::string& job) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ends[0]);
      if (::initgroups(m_user.c_str(), m_gid) != 0 || ::setgid(m_gid) != 0 || ::setuid(m_uid) != 0) ::_exit(1);
      std::string path;
      try {
        auto connection = sdbus::createSystemBusConnection();
        auto jobProxy = sdbus::createProxy(*connection, "Keepline.Twinsvc", job);
        sdbus::ObjectPath view;
        jobProxy->callMethod("Item").onInterface("Keepline.Twinsvc.IDirectoryCollection").withArguments(int32_t{1})
            .storeResultsTo(view);
        auto viewProxy = sdbus::createProxy(*connection, "Keepline.Twinsvc", view);
        viewProxy->callMethod("get_Path").onInterface("Keepline.Twinsvc.IDirectorySource").storeResultsTo(path);
      } catch (const sdbus::Error& e) {
        path = "error " + e.getName() + " " + e.getMessage();
      }
      for (size_t at = 0; at < path.size();) {
        const ssize_t n = ::write(ends[1], path.data() + at, path.size() - at);
        if (n <= 0) ::_exit(1);
        at += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; child > 0 && (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(ends[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return answer;
  }
  // "o "/path"" or "s "text"": the quoted part.
  static std::string Quoted(const std::string& answer) {
    const size_t open = answer.find('"');
    const size_t close = answer.rfind('"');
    return open == std::string::npos || close <= open ? std::string() : answer.substr(open + 1, close - open - 1);
  }
};

TEST_F(BackupContinuousWindows, AContinuousJobMadeInTheWindowsIsListedByBusctlWithItsFolder) {
  const std::string name = "WizardShadow";
  const std::string controller = "/Twinsvc/JobController";
  ASSERT_FALSE(m_road->SystemBusAddress().empty());
  ASSERT_EQ(Call(controller, "IJobController", "Count").output, "i 0\n");
  // The user's documents folder is the source folder: a new continuous job
  // checks it.
  WriteWholeFile(Home() + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + Source() + "\"\n");
  GiveToUser(Home());
  // The folder dialog's field is read through AT-SPI, on the user's bus.
  ASSERT_TRUE(StartUserSessionBus());
  Start();
  const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty()) << ReadWholeFile(m_desktop->ArtefactFolder() + "/vaultdesk-continuous.log");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));

  // Step 1: the continuous kind on the kind strip, its filter page; its
  // button shows the sources, the user's folder checked.
  Click("5777");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6015").has_value(); }, 15)) << Hook("TREE");
  // Both pages' buttons lie inside their pages at the desktop's font (the
  // tables are in dialog units of a smaller one).
  const auto inside = [&](const char* page, const char* control) {
    std::optional<Rect> p, c;
    EXPECT_TRUE(WaitUntil([&] { return (p = Shown(page)) && (c = Shown(control)); }, 10)) << Hook("TREE");
    if (!p || !c) return false;
    EXPECT_GE(c->x, p->x) << control;
    EXPECT_LE(c->x + c->w, p->x + p->w) << control << " ends past page " << page << "\n" << Hook("TREE");
    return true;
  };
  ASSERT_TRUE(inside("6015", "6016"));
  Click("6016");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6017").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(inside("6017", "6018"));
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("continuous-sources");

  // Step 2: the destination folder chosen in the folder dialog (its path
  // typed into the dialog's location field), and the job's name typed.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5908").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Click("1031");
  ASSERT_NO_FATAL_FAILURE(ChooseFolderInDialog("Choose the folder that receives the protected files", Sets(),
                                               "Keepline 5", "continuous-folder-dialog"));
  const std::string inFrame = " \\| in: Keepline 5$";
  std::string focus;
  Click("5829");
  ASSERT_TRUE(WaitForFocus("^(text|entry): .*" + inFrame, 20, &focus)) << focus;
  Key("ctrl+a");
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", name}).exitCode, 0);
  ASSERT_TRUE(WaitForFocus(" \\| text: " + RegexOf(name) + inFrame, 20, &focus)) << focus;
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("continuous-destination");

  // Step 4: the start page names the folder and the destination; started
  // now.
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5890").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  // By the Linux folders the job's C: paths name.
  EXPECT_NE(ShownLine("57727").find(Source()), std::string::npos) << Hook("TREE");
  EXPECT_NE(ShownLine("57728").find(Sets()), std::string::npos) << Hook("TREE");
  m_desktop->Screenshot("continuous-start");
  Click("5887");

  // The service lists the job: its name, its destination and its folder.
  ASSERT_TRUE(WaitUntil([&] { return Call(controller, "IJobController", "Count").output == "i 1\n"; }, 15))
      << Call(controller, "IJobController", "Count").output << Hook("TREE");
  const std::string job = Quoted(Call(controller, "IJobController", "Item", {"i", "1"}).output);
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(Call(job, "IJob", "get_Name").output, "s \"" + name + "\"\n");
  // The service keeps paths as it normalised them (the drive letter in
  // lower case).
  std::string destination = Call(job, "IJob", "get_Destination").output;
  for (char& c : destination) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(destination, "s \"c:\\\\sets\"\n");
  EXPECT_EQ(Call(job, "IDirectoryCollection", "Count").output, "i 1\n");
  std::string folder = FirstFolderAsUser(job);
  for (char& c : folder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(folder == "c:\\source" || folder == "c:\\source\\") << folder;
  const auto tree = Busctl({"tree", "Keepline.Twinsvc"});
  EXPECT_NE(tree.output.find(job), std::string::npos) << tree.output;
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("continuous-handed-over");
}

}  // namespace
