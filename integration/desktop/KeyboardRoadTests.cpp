// The road of a file backup walked by a person who uses no mouse: the job
// defined in the backup wizard (its source tree, destination, options and
// start), run, followed in the job manager, its report read, and one
// folder and one file of it restored from the restore wizard, all by
// `xdotool key` alone. The test finds its place only as a screen reader's
// user does, by the object in focus that AT-SPI announces (role, name and
// the row under a list's cursor), never by where a control is drawn; the
// application's test hook and the files only tell it when a state it waits
// for has come. On the pages of the road each control's place in the Tab
// order and its name are compared with keyboard-road-order.txt beside this
// file. A screenshot of every keyboard step stays in
// <build>/artefacts/desktop-road/keyboard-road-<nn>-<step>.png.
#include "integration/desktop/JobRoadDesktop.h"
#include "testing/AppWindows.h"

#include "demo/Road.h"
#include "testing/TestSupport.h"
#include "vaultdesk/jobs/JobStatusRecord.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::JobRoadDesktop;
using keepline::testing::ProgramResult;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::JoinedLines;
using keepline::testing::ReadTabOrders;
using keepline::testing::WaitUntil;

const std::string kAtspiCheck = KEEPLINE_SOURCE_DIR "/testing/atspi_check.py";

class KeyboardRoad : public JobRoadDesktop {
 protected:
  KeyboardRoad() : JobRoadDesktop("klkeys", "keyboard-road") {}

  void SetUp() override {
    JobRoadDesktop::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(StartUserBus());
    m_orders = ReadTabOrders(KEEPLINE_SOURCE_DIR "/integration/desktop/keyboard-road-order.txt");
  }
  void TearDown() override {
    if (!m_actual.empty() && m_desktop)
      std::ofstream(m_desktop->ArtefactFolder() + "/keyboard-road-order-actual.txt") << m_actual;
    // Vaultdesk leaves the bus first; then the bus and what it started for
    // the user (the accessibility bus and its registry), each by its pid.
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      if (!WaitUntil([&] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 10)) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
      }
      m_pid = -1;
    }
    if (m_busPid > 0) ::kill(m_busPid, SIGTERM);
    if (m_uid != 0 && !WaitUntil([&] { return UserProcesses().empty(); }, 10))
      for (pid_t pid : UserProcesses()) ::kill(pid, SIGKILL);
    JobRoadDesktop::TearDown();
  }

  // The throw-away user's processes.
  std::vector<pid_t> UserProcesses() const {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == m_uid) pids.push_back(std::atoi(name.c_str()));
    }
    return pids;
  }

  std::vector<std::string> UserArgv(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                     "--regid=" + std::to_string(m_gid), "--init-groups", "--", "/usr/bin/env", "-i",
                                     "HOME=" + m_home, "XDG_RUNTIME_DIR=" + m_runtime, "PATH=/usr/bin:/bin",
                                     "USER=" + m_user, "LOGNAME=" + m_user};
    for (const std::string& entry : m_desktop->Environment())
      if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) full.push_back(entry);
    if (!m_sessionBus.empty()) full.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_sessionBus);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  // A session bus of the user's own: the toolkit starts the accessibility
  // bus on it, which the screen reader's side of the test reads as the
  // user.
  bool StartUserBus() {
    m_home = Home();
    m_runtime = Runtime();
    const auto started = RunProgram(UserArgv({"/usr/bin/dbus-daemon", "--session", "--fork", "--nopidfile",
                                              "--address=unix:path=" + m_runtime + "/bus", "--print-address=1",
                                              "--print-pid=1"}));
    std::istringstream lines(started.output);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    m_busPid = std::atoi(pid.c_str());
    EXPECT_EQ(started.exitCode, 0) << started.output;
    if (started.exitCode != 0 || m_busPid <= 0) return false;
    m_sessionBus = address;
    return true;
  }

  // The object in focus as AT-SPI announces it ("role: name", and
  // " | row N: <texts>" in a list or tree), once it matches `pattern` and
  // is not `otherThan`; false (the last line read in `line`) after
  // `seconds`.
  bool WaitFocus(const std::string& pattern, const std::string& otherThan, double seconds, std::string& line) {
    std::vector<std::string> argv = {"/usr/bin/python3", kAtspiCheck, "Vaultdesk", "--focus", "--seconds",
                                     std::to_string(seconds)};
    if (!pattern.empty()) argv.insert(argv.end(), {"--until", pattern});
    if (!otherThan.empty()) argv.insert(argv.end(), {"--other-than", otherThan});
    const ProgramResult r = RunProgram(UserArgv(argv), static_cast<int>(seconds) + 40);
    line = r.output.substr(0, r.output.find('\n'));
    return r.exitCode == 0;
  }
  std::string FocusNow() {
    std::string line;
    WaitFocus("", "", 5, line);
    return line;
  }

  bool SendKey(const std::string& key) { return m_desktop->Run({"xdotool", "key", key}).exitCode == 0; }

  // `key` pressed until the focus matches `pattern` (it may already), each
  // press waited for to move the focus; fails naming `step` and where the
  // focus is.
  // With `unseen`, a press may leave the focus where AT-SPI sees none.
  ::testing::AssertionResult KeyUntil(const std::string& step, const std::string& key, const std::string& pattern,
                                      int presses = 60, bool unseen = false) {
    std::string line;
    if (WaitFocus(pattern, "", 1, line)) return Reached(step);
    for (int i = 0; i < presses; ++i) {
      const std::string before = line;
      if (!SendKey(key)) return Failed(step) << step << ": xdotool key " << key << " failed";
      if (!WaitFocus("", before, unseen ? 1 : 5, line) && !(unseen && line == "nothing in focus"))
        return Failed(step) << step << ": " << key << " does not move the focus from \"" << line
                                             << "\" (looking for /" << pattern << "/)";
      if (std::regex_search(line, std::regex(pattern))) return Reached(step);
    }
    return Failed(step) << step << ": " << presses << " presses of " << key << " never reach /"
                                         << pattern << "/; the focus is on \"" << line << "\"";
  }
  // A row of the tree in focus found as a person looks for it: each closed
  // item opened ("+"), then the next row (Down), until the row matches.
  ::testing::AssertionResult FindRow(const std::string& step, const std::string& pattern, int presses = 60) {
    std::string line;
    if (WaitFocus(pattern, "", 1, line)) return Reached(step);
    for (int i = 0; i < presses; ++i) {
      const std::string before = line;
      const bool closed = line.size() > 11 && line.compare(line.size() - 11, 11, "(collapsed)") == 0;
      const char* key = closed ? "plus" : "Down";
      if (!SendKey(key)) return Failed(step) << step << ": xdotool key " << key << " failed";
      if (!WaitFocus("", before, 5, line))
        return Failed(step) << step << ": " << key << " does not move the focus from \"" << line
                                             << "\" (looking for /" << pattern << "/)";
      if (std::regex_search(line, std::regex(pattern))) return Reached(step);
    }
    return Failed(step) << step << ": no row /" << pattern << "/; the focus is on \"" << line << "\"";
  }
  ::testing::AssertionResult TabTo(const std::string& step, const std::string& pattern) {
    return KeyUntil(step, "Tab", pattern);
  }
  // `key` pressed once, the focus then waited for to match `pattern`.
  ::testing::AssertionResult KeyThen(const std::string& step, const std::string& key, const std::string& pattern,
                                     double seconds = 15) {
    if (!SendKey(key)) return Failed(step) << step << ": xdotool key " << key << " failed";
    std::string line;
    if (!WaitFocus(pattern, "", seconds, line))
      return Failed(step) << step << ": after " << key << " the focus is on \"" << line
                                           << "\", not /" << pattern << "/";
    return Reached(step);
  }
  // Text typed into the field in focus.
  ::testing::AssertionResult Type(const std::string& step, const std::string& text) {
    if (!SendKey("ctrl+a") || m_desktop->Run({"xdotool", "type", "--delay", "20", text}).exitCode != 0)
      return Failed(step) << step << ": typing failed";
    return Reached(step);
  }
  // A state the hook or the files show, waited for after a step.
  ::testing::AssertionResult Until(const std::string& step, const std::function<bool()>& state, int seconds = 20) {
    if (WaitUntil(state, seconds)) return ::testing::AssertionSuccess();
    return Failed(step) << step << ": the state never came; the focus is on \"" << FocusNow()
                                         << "\"; " << Hook("TREE");
  }
  // A step that failed, its screen kept too.
  ::testing::AssertionResult Failed(const std::string& step) {
    Shot("failed-" + step);
    return ::testing::AssertionFailure();
  }
  ::testing::AssertionResult Reached(const std::string& step) {
    if (m_frame.empty() || m_desktop->WaitDrawn(m_frame)) {
      Shot(step);
      return ::testing::AssertionSuccess();
    }
    return Failed(step) << step << ": the window never settled";
  }

  // The page on show walked round by Tab and back by Shift+Tab from the
  // control the road stands on, against its list in keyboard-road-order.txt.
  void CheckOrder(const std::string& name) {
    SCOPED_TRACE(name);
    const auto found = m_orders.find(name);
    const std::vector<std::string> expected = found == m_orders.end() ? std::vector<std::string>() : found->second;
    EXPECT_FALSE(expected.empty()) << "no order for " << name << " in keyboard-road-order.txt";
    std::vector<std::string> argv = {"/usr/bin/python3", kAtspiCheck, "Vaultdesk", "--tab-walk", "--limit", "90"};
    if (!expected.empty()) argv.insert(argv.end(), {"--start", expected.front()});
    const ProgramResult r = RunProgram(UserArgv(argv), 240);
    std::string start, faults;
    std::vector<std::string> forward, backward;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("start ", 0) == 0) start = line.substr(6);
      else if (line.rfind("forward ", 0) == 0) forward.push_back(line.substr(8));
      else if (line.rfind("backward ", 0) == 0) backward.push_back(line.substr(9));
      else faults += line + "\n";
    }
    if (r.exitCode != 0 && faults.empty()) faults = "exit " + std::to_string(r.exitCode) + "\n";
    Shot("order-" + name);
    std::vector<std::string> cycle = {start};
    cycle.insert(cycle.end(), forward.begin(), forward.end());
    m_actual += "[" + name + "]\n" + JoinedLines(cycle) + "# backward\n" + JoinedLines(backward) + faults;
    EXPECT_EQ(faults, "");
    if (expected.empty()) return;
    std::vector<std::string> ahead, back;
    for (const std::string& stop : expected)
      if (stop.rfind("< ", 0) != 0) ahead.push_back(stop);
    for (auto stop = expected.rbegin(); stop + 1 != expected.rend(); ++stop)
      back.push_back(stop->rfind("< ", 0) == 0 ? stop->substr(2) : *stop);
    EXPECT_EQ(start, ahead.front()) << "the walk does not start where the road stands";
    EXPECT_EQ(JoinedLines(cycle), JoinedLines(ahead)) << "Tab";
    EXPECT_EQ(JoinedLines(backward), JoinedLines(back)) << "Shift+Tab";
  }

  std::string PageType() { return Line("pagetype "); }

  std::map<std::string, std::vector<std::string>> m_orders;
  std::string m_actual, m_home, m_runtime;
  pid_t m_busPid = -1;
};

// The first file of that name below `folder`, empty when there is none.
std::string FindFile(const std::string& folder, const std::string& name) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    if (it->path().filename() == name && it->is_regular_file()) return it->path().string();
  return {};
}

TEST_F(KeyboardRoad, AFileBackupIsDefinedRunFollowedReadAndRestoredByTheKeyboardAlone) {
  const std::string name = "KeyRoad";
  StartDrawn();
  ASSERT_TRUE(Until("start", [&] { return PageType() == "1"; }, 30));

  // The backup wizard: the file backup's kind, its source tree.
  ASSERT_TRUE(KeyUntil("the backup page's first control", "Tab", "^radio button: Continuous protection$", 0));
  ASSERT_TRUE(TabTo("the kind strip's file backup", "^radio button: File backup$"));
  ASSERT_TRUE(SendKey("space"));
  ASSERT_TRUE(Until("the file source page", [&] { return Shown("821").has_value(); }));
  ASSERT_TRUE(TabTo("the source tree", "^tree table: .*\\| row 0: (\\[.\\] )?vm "));
  ASSERT_TRUE(KeyThen("the computer opened", "plus", "\\| row 0: (\\[.\\] )?vm \\(expanded\\)$"));
  // Drive C: by the name of the folder it maps to, as a file manager
  // shows it.
  const std::string driveC = "c";
  ASSERT_TRUE(KeyUntil("drive C: of the source tree", "Down", "\\| row \\d+: (\\[.\\] )?" + driveC + " "));
  ASSERT_TRUE(KeyThen("drive C: opened", "plus", driveC + " \\(expanded\\)$"));
  ASSERT_TRUE(KeyUntil("the source folder", "Down", "\\| row \\d+: (\\[.\\] )?source "));
  ASSERT_TRUE(KeyThen("the source folder marked", "space", "\\| row \\d+: \\[x\\] source "));

  // The destination: the folder "sets" of C:, and the job's name.
  ASSERT_TRUE(SendKey("ctrl+2"));
  ASSERT_TRUE(Until("the destination page", [&] { return Shown("6001").has_value(); }));
  ASSERT_TRUE(TabTo("the destination tree", "^tree table: .*\\| row 0: (\\[.\\] )?vm( |$)"));
  ASSERT_TRUE(KeyUntil("drive C: of the destination tree", "Down", "\\| row \\d+: (\\[.\\] )?" + driveC + " "));
  ASSERT_TRUE(KeyThen("drive C: opened", "plus", driveC + " \\(expanded\\)$"));
  ASSERT_TRUE(KeyUntil("the sets folder", "Down", "\\| row \\d+: (\\[.\\] )?sets$"));
  ASSERT_TRUE(KeyThen("the sets folder marked", "space", "\\| row \\d+: \\[x\\] sets$"));
  ASSERT_TRUE(TabTo("the job's name", "^text: Name:$"));
  ASSERT_TRUE(Type("the job named", name));

  // The options sheet, opened and closed from the keyboard.
  ASSERT_TRUE(SendKey("ctrl+6"));
  ASSERT_TRUE(Until("the options sheet", [&] { return !Line("dialog ").empty(); }));
  ASSERT_TRUE(Reached("the options sheet"));
  // Its first page starts on drop-down lists: Tab goes on past them and
  // the page's boxes (each press waited on) to OK.
  ASSERT_TRUE(KeyUntil("the options sheet's OK", "Tab", "^push button: OK$", 40, true));
  ASSERT_TRUE(SendKey("space"));
  ASSERT_TRUE(Until("the options sheet closed", [&] { return Line("dialog ").empty(); }));

  // The start page: started now.
  ASSERT_TRUE(SendKey("ctrl+4"));
  ASSERT_TRUE(Until("the start page", [&] { return Shown("5890").has_value(); }));
  ASSERT_TRUE(TabTo("Start Now", "^push button: Start Now$"));
  CheckOrder("backup start");
  ASSERT_TRUE(TabTo("Start Now", "^push button: Start Now$"));
  ASSERT_TRUE(SendKey("space"));
  int id = 0;
  ASSERT_TRUE(Until("the job handed over", [&] { return (id = JobIdOfName(name)) > 0; }));

  // The job manager: the job's row followed to its end.
  ASSERT_TRUE(SendKey("alt+1"));
  ASSERT_TRUE(Until("the job manager", [&] { return JobsState().find("mode=1") != std::string::npos; }));
  ASSERT_TRUE(TabTo("the job list", "^table: Jobs \\| row \\d+: .*" + name));
  ASSERT_TRUE(Until("the job finished",
                    [&] { return JobField(id, "status") == "Finished" && !JobField(id, "end").empty(); }, 120));
  // The row read as the screen reader reads it shows the job's end, in the
  // locale's form.
  const std::string end = platform::ToUtf8(ShownTimeText(CString(platform::FromUtf8(JobField(id, "end")))).str());
  std::string row;
  ASSERT_TRUE(WaitUntil([&] {
    return WaitFocus("^table: Jobs \\| row \\d+: .*" + name, "", 5, row) && row.find(end) != std::string::npos;
  }, 20)) << "the finished job's row: " << row << "; its end: " << end;
  ASSERT_TRUE(Reached("the job finished"));
  CheckOrder("job manager");

  // The reports page: the job's report, read line by line.
  // From the View menu: the job manager has no step buttons.
  ASSERT_TRUE(SendKey("alt+v"));
  ASSERT_TRUE(Until("the View menu", [&] { return Line("menu View ").find("open=1") != std::string::npos; }));
  ASSERT_TRUE(Reached("the View menu"));
  ASSERT_TRUE(SendKey("p"));
  ASSERT_TRUE(Until("the reports page", [&] { return Line("page ") == "2"; }));
  ASSERT_TRUE(TabTo("the reports tree", "^tree table: Reports and logs"));
  ASSERT_TRUE(FindRow("the job's report", "\\| row \\d+: .*" + name));
  ASSERT_TRUE(KeyThen("the report's folder opened", "plus", "\\(expanded\\)$"));
  ASSERT_TRUE(KeyThen("the report's file", "Down", "\\| row \\d+: "));
  ASSERT_TRUE(TabTo("the report's lines", "^table: Report lines"));
  ASSERT_TRUE(KeyUntil("the report's end line", "Down", "\\| row \\d+: .*KPL040"));
  CheckOrder("reports");

  // The restore wizard: the set ticked, one folder and one file marked.
  // The reports are a step of the restore page too; the page's command
  // shows the page at its source step all the same.
  ASSERT_TRUE(KeyThen("the job manager again", "alt+1", "^tree table: Job categories"));
  ASSERT_TRUE(KeyThen("the restore's source step", "alt+3", "^radio button: File backup sets$"));
  ASSERT_TRUE(TabTo("the set list", "^table: .*\\| row"));
  ASSERT_TRUE(KeyUntil("the job's set", "Down", "\\| row \\d+: .*" + name));
  ASSERT_TRUE(SendKey("space"));
  ASSERT_TRUE(Until("the set opened",
                    [&] { return ShownLine("Backup contents").find("items=1|") != std::string::npos; }));
  ASSERT_TRUE(TabTo("the set's contents", "^tree table: Backup contents \\| row"));
  ASSERT_TRUE(FindRow("the source folder in the set", "\\| row \\d+: (\\[.\\] )?source "));
  ASSERT_TRUE(FindRow("the docs folder", "\\| row \\d+: (\\[.\\] )?docs"));
  ASSERT_TRUE(KeyThen("the docs folder marked", "space", "\\| row \\d+: \\[x\\] docs"));
  ASSERT_TRUE(KeyUntil("the source folder again", "Up", "\\| row \\d+: .*source"));
  ASSERT_TRUE(TabTo("the files of the folder", "^table: Files of the folder"));
  ASSERT_TRUE(KeyUntil("the file top.txt", "Down", "\\| row \\d+: .*top\\.txt"));
  ASSERT_TRUE(KeyThen("top.txt marked", "space", "\\| row \\d+: \\[x\\] top\\.txt"));

  // Into another folder.
  const std::string parent = Root().OnC("restored");
  fs::create_directories(parent);
  GiveToUser(parent);
  ASSERT_TRUE(SendKey("ctrl+2"));
  ASSERT_TRUE(Until("the target page", [&] { return Shown("1024").has_value(); }));
  ASSERT_TRUE(TabTo("the target's choice", "^radio button: "));
  ASSERT_TRUE(KeyUntil("another folder", "Down", "^radio button: .*[Ff]older", 4));
  ASSERT_TRUE(SendKey("space"));
  ASSERT_TRUE(TabTo("the folder's field", "^text: "));
  ASSERT_TRUE(Type("the folder typed", "C:\\restored\\copy"));
  ASSERT_TRUE(SendKey("ctrl+4"));
  ASSERT_TRUE(Until("the restore's start page", [&] { return Shown("5887").has_value(); }));
  ASSERT_TRUE(TabTo("Start now", "^push button: Start now$"));
  CheckOrder("restore start");
  ASSERT_TRUE(TabTo("Start now", "^push button: Start now$"));
  ASSERT_TRUE(SendKey("space"));
  int restoreId = 0;
  std::string restoreName;
  ASSERT_TRUE(WaitForOtherJob(id, restoreId, restoreName)) << Hook("TREE");
  const auto folder = m_road->WaitForEngineStart(restoreId, restoreName, "Restore", {}, 60);
  ASSERT_TRUE(folder) << m_road->Failure();
  const auto restored = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(restored) << m_road->Failure();
  ASSERT_TRUE(Reached("restore ended"));

  // The folder and the file came back equal, and nothing else.
  const TreeComparison docs = CompareRestoredTree(Source() + "/docs", parent + "/copy");
  EXPECT_TRUE(docs.same) << docs.difference << ::testing::PrintToString(restored->kplLines);
  const std::string top = FindFile(parent + "/copy", "top.txt");
  ASSERT_FALSE(top.empty()) << "top.txt was not restored";
  EXPECT_EQ(ReadWholeFile(top), ReadWholeFile(Source() + "/top.txt"));
  EXPECT_TRUE(Answers());
}

}  // namespace
