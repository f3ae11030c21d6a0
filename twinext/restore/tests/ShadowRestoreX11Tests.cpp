// ShadowRestore in real windows on the shared test desktop, against the
// real Twinsvc on a private bus: a folder of 50 protected files whose
// originals were deleted comes back; the list is read through the shell's
// test hook, OK is pressed with xdotool once "Restore completed!" shows,
// and the job is active again. Screenshot in <build>/artefacts/twinext/.
#include "twinext/ShadowCatalog.h"
#include "twinsvc/tests/ServiceBusSupport.h"
#include "vaultdesk/shell/SingleInstance.h"

#include "testing/TestSupport.h"
#include "testing/X11Session.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

namespace service_test {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;

constexpr int kFiles = 50;

std::vector<std::string> Lines(const std::string& answer) {
  std::vector<std::string> out;
  std::stringstream in(answer);
  for (std::string line; std::getline(in, line, '\x1e');) out.push_back(line);
  return out;
}

TEST_F(ServiceBusTest, ShadowRestoreWindowRestoresAFolder) {
  keepline::testing::X11Session desktop(Root().Under("x11"), "twinext");
  ASSERT_TRUE(desktop.Start()) << desktop.Failure();
  StartService();
  fs::create_directories(Root().OnC("src/folder"));
  fs::create_directories(Root().OnC("dst"));
  Client c;
  const std::string job = c.NewJob();
  c.Do(job, "IJob", "put_Name", std::string("documents"));
  c.Do(job, "IJob", "put_Destination", std::string("C:\\dst"));
  c.Do(job, "IJob", "put_RetainFullPath", int16_t{0});
  c.Do(job, "IJob", "put_SynchDeletion", int16_t{0});
  c.Do(job, "ISchedule", "put_Category", int32_t{1});
  c.Do(job, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource("C:\\src")));
  c.Do(job, "IJob", "Activate", int16_t{-1});
  c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(job));
  for (int i = 0; i < kFiles; ++i) std::ofstream(Root().OnC("src/folder/f" + std::to_string(i) + ".txt")) << "bytes " << i;
  const std::string catalog = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/shadow_data/catalog/1.db");
  int pairs = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        twinext::ShadowCatalog cat;
        pairs = 0;
        if (cat.OpenFile(catalog)) cat.PairsUnder(u"C:\\dst\\src\\folder", [&](const twinext::CatalogPair&) { return ++pairs, true; });
        if (pairs != kFiles) return false;
        // A pair is booked when its copy starts: the copies must be there too.
        for (int i = 0; i < kFiles; ++i)
          if (ReadWholeFile(Root().OnC("dst/src/folder/f" + std::to_string(i) + ".txt")) != "bytes " + std::to_string(i))
            return false;
        return true;
      },
      20))
      << pairs << ServiceLog();
  fs::remove_all(Root().OnC("src/folder"));

  const std::string runtime = Root().Under("runtime");
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0) continue;
    env.push_back(entry);
  }
  for (const auto& entry : desktop.Environment()) env.push_back(entry);
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back("VAULTDESK_TEST_HOOK=1");
  // The toolkit's own allocations outlive the program; ours are checked by
  // the toolkit-free tests.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0");
  const std::vector<std::string> original = {"--original", Root().OnC("dst/src/folder")};
  const pid_t pid =
      desktop.Launch(KEEPLINE_BIN_DIR "/ShadowRestore", env, desktop.ArtefactFolder() + "/ShadowRestore.log", original);
  ASSERT_GT(pid, 0);
  const std::string window =
      desktop.WaitForWindow("Qvr Keepline 5 Shadow Quick Restore Utility", 30,
                            [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
  ASSERT_FALSE(window.empty()) << ReadWholeFile(desktop.ArtefactFolder() + "/ShadowRestore.log");
  std::vector<std::string> state;
  ASSERT_TRUE(WaitUntil(
      [&] {
        state = Lines(vaultdesk::AskLocalServer(runtime + "/keepline/ShadowRestore.hook", "STATE", 2000));
        return state.size() >= 2 && state[0] == "status Restore completed!" && state[1].rfind("ok 1 ", 0) == 0;
      },
      30))
      << ::testing::PrintToString(state);
  ASSERT_EQ(state.size(), 3u + kFiles) << ::testing::PrintToString(state);
  EXPECT_EQ(state[2], "Restoring job documents:");
  std::vector<std::string> listed(state.begin() + 3, state.end()), expected;
  for (int i = 0; i < kFiles; ++i) expected.push_back("C:\\dst\\src\\folder\\f" + std::to_string(i) + ".txt");
  // The service keeps the drive letter as it normalised it.
  for (std::string& l : listed)
    if (!l.empty()) l[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(desktop.WaitDrawn(window));
  desktop.Screenshot("shadow-restore-completed");

  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_EQ(std::sscanf(state[1].c_str(), "ok 1 %d %d %d %d", &x, &y, &w, &h), 4);
  EXPECT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2), "click", "1"}).exitCode, 0);
  int status = -1;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 15));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(ReadWholeFile(Root().OnC("src/folder/f" + std::to_string(i) + ".txt")), "bytes " + std::to_string(i));
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_State"), 2) << "the job is active again";

  // SIGTERM ends the window as Cancel does: the worker stops, the job is
  // resumed, and every file there is whole.
  const pid_t again = desktop.Launch(KEEPLINE_BIN_DIR "/ShadowRestore", env,
                                     desktop.ArtefactFolder() + "/ShadowRestore-term.log", original);
  ASSERT_GT(again, 0);
  ASSERT_FALSE(desktop.WaitForWindow("Qvr Keepline 5 Shadow Quick Restore Utility", 30,
                                     [&] { return ::waitpid(again, nullptr, WNOHANG) == again; })
                   .empty());
  ::kill(again, SIGTERM);
  status = -1;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(again, &status, WNOHANG) == again; }, 15));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_State"), 2) << "resumed after SIGTERM";
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(ReadWholeFile(Root().OnC("src/folder/f" + std::to_string(i) + ".txt")), "bytes " + std::to_string(i));

  // Other Location: a folder the drive table does not know is refused with
  // a message and the chooser comes again; cancelling it ends the program
  // with nothing restored. (The restore into another folder itself is the
  // worker's, tested without a display.)
  fs::create_directories(Root().Under("elsewhere"));
  const pid_t other =
      desktop.Launch(KEEPLINE_BIN_DIR "/ShadowRestore", env, desktop.ArtefactFolder() + "/ShadowRestore-other.log",
                     {"--other", Root().OnC("dst/src/folder")});
  ASSERT_GT(other, 0);
  const std::string chooser = desktop.WaitForWindow("Select restore destination", 30);
  ASSERT_FALSE(chooser.empty());
  desktop.WaitDrawn(chooser);
  desktop.Run({"xdotool", "windowactivate", "--sync", chooser});
  desktop.Run({"xdotool", "key", "--window", chooser, "ctrl+l"});
  desktop.Run({"xdotool", "type", "--delay", "5", Root().Under("elsewhere") + "/"});
  desktop.Run({"xdotool", "key", "Return"});
  const std::string refusal = desktop.WaitForWindow("^Qvr Keepline 5 Shadow Quick Restore Utility$", 20);
  ASSERT_FALSE(refusal.empty());
  desktop.Screenshot("shadow-restore-refused");
  desktop.Run({"xdotool", "windowactivate", "--sync", refusal});
  desktop.Run({"xdotool", "key", "Return"});
  ASSERT_TRUE(WaitUntil([&] { return desktop.Run({"xdotool", "getwindowname", refusal}).exitCode != 0; }, 10))
      << "the message is closed";
  const std::string again2 = desktop.WaitForWindow("Select restore destination", 30);
  ASSERT_FALSE(again2.empty()) << "the chooser comes again";
  desktop.Run({"xdotool", "windowactivate", "--sync", again2});
  desktop.Run({"xdotool", "key", "Escape"});
  status = -1;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(other, &status, WNOHANG) == other; }, 15));
  EXPECT_TRUE(fs::is_empty(Root().Under("elsewhere")));
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_State"), 2) << "never paused";
}

}  // namespace
}  // namespace service_test
