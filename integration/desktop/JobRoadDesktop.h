// What the job flows of the desktop road share: the console-user fixture
// with its screenshots named "<flow>-<nn>-<step>" in
// <build>/artefacts/desktop-road/, the job manager's rows as its page
// describes them to the test hook, a message box's text, and the backup
// and restore wizards walked on their real controls. Run as root (the
// service manager starts services as root).
#pragma once

#include "integration/desktop/ConsoleDesktopTest.h"

#include "platform/core/String.h"
#include "platform/ini/Profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace keepline::desktop_test {

class JobRoadDesktop : public ConsoleDesktopTest {
 protected:
  JobRoadDesktop(std::string userPrefix, std::string flow)
      : ConsoleDesktopTest(std::move(userPrefix), "desktop-road", flow + "-vaultdesk.log"), m_flow(std::move(flow)) {}

  // The backup service lets the user's group follow and stop jobs (its
  // job-state channel is the group's too): without it the job manager
  // cannot tell that a job runs.
  void BeforeServices() override {
    ASSERT_TRUE(platform::WritePrivateProfileStringW(u"Vaultsvc", u"OperatorGroup",
                                                     platform::FromUtf8(m_group).c_str(),
                                                     m_road->Bin() + "/Vaultsvc.ini"));
  }

  // Once the application has ended: no toolkit warning, criticals, wx
  // assertion or sanitizer report on its standard error.
  void TearDown() override {
    const std::string log = m_desktop ? m_desktop->ArtefactFolder() + "/" + m_flow + "-vaultdesk.log" : std::string();
    ConsoleDesktopTest::TearDown();
    if (log.empty()) return;
    EXPECT_EQ(keepline::testing::ToolkitComplaints(ReadWholeFile(log)), "") << log;
  }

  // The whole screen now, as the flow's next step.
  std::string Shot(const std::string& step) {
    char number[16];  // room for any int, as GCC checks
    std::snprintf(number, sizeof number, "%02d", ++m_shots);
    return m_desktop->Screenshot(m_flow + "-" + number + "-" + step);
  }
  std::string AppLog() { return ReadWholeFile(m_desktop->ArtefactFolder() + "/" + m_flow + "-vaultdesk.log"); }

  // Vaultdesk started as the user, its main frame drawn.
  void StartDrawn() {
    Start();
    m_frame = m_desktop->WaitForWindow("^Keepline 5$", 30);
    ASSERT_FALSE(m_frame.empty()) << AppLog();
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
  }
  // The application still answers: its tree comes back whole.
  bool Answers() { return Hook("TREE").find("\nend\n") != std::string::npos; }

  // The job manager's rows as the page drew them last (its hidden state
  // line), empty while the page was never made.
  std::string JobsState() {
    const std::string line = Line("window jobs-state ");
    const size_t at = line.find(" text=");
    return at == std::string::npos ? std::string() : line.substr(at + 6);
  }
  // The row of the job of `id` in that line: "id=N name=... selected=...".
  std::string JobRow(int id) {
    const std::string state = JobsState();
    const std::string key = " id=" + std::to_string(id) + " ";
    const size_t at = state.find(key);
    if (at == std::string::npos) return {};
    const size_t end = state.find(" ~ ", at);
    return state.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  // A field of that row ("status", "end", "file").
  std::string JobField(int id, const std::string& field) {
    const std::string row = JobRow(id);
    const size_t at = row.find(" " + field + "=");
    if (at == std::string::npos) return {};
    const size_t from = at + field.size() + 2;
    // Fields may hold spaces (a time, a file name): up to the next field.
    static const char* kNext[] = {" name=", " status=", " percent=", " filepercent=", " file=",
                                  " start=", " end=",    " icon=",    " banner=",      " selected="};
    size_t end = std::string::npos;
    for (const char* next : kNext) {
      const size_t n = row.find(next, from);
      if (n != std::string::npos && n < end) end = n;
    }
    return row.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
  // The job manager's page, from its toolbar button.
  void OpenJobsPage() {
    Click("tool32769");
    if (!WaitUntil([&] { return JobsState().find("mode=1") != std::string::npos; }, 5)) Click("tool32769");
    ASSERT_TRUE(WaitUntil([&] { return JobsState().find("mode=1") != std::string::npos; }, 15)) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
  }
  // A right click on the job's row, then the menu item `command` chosen
  // from the keyboard; the menu's items as the page lists them must hold
  // `expected` ("6026+": Stop enabled). A menu that took no key (its
  // window not yet on the screen) is closed and opened again, once.
  void RowCommand(int id, int command, const std::string& expected) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool chosen = false;
      RowCommandOnce(id, command, expected, chosen);
      if (::testing::Test::HasFatalFailure() || chosen) return;
      Key("Escape");
      WaitUntil([&] { return JobsState().find("menu=closed") != std::string::npos; }, 5);
    }
    FAIL() << "the row's menu took no keys: " << JobsState();
  }
  void RowCommandOnce(int id, int command, const std::string& expected, bool& chosen) {
    int index = -1;
    ASSERT_TRUE(WaitUntil([&] {
      const std::string state = JobsState();
      const size_t at = state.find(" id=" + std::to_string(id) + " ");
      if (at == std::string::npos) return false;
      const size_t tilde = state.rfind(" ~ ", at);
      index = tilde == std::string::npos ? -1 : std::atoi(state.c_str() + tilde + 3);
      return index >= 0;
    }, 15)) << JobsState();
    const std::optional<Rect> list = Shown("job-list");
    ASSERT_TRUE(list) << Hook("TREE");
    // Rows of 70 pixels below the heading's.
    const int rowY = list->y + 26 + index * 70 + 35;
    EXPECT_EQ(m_desktop->Run({"xdotool", "mousemove", std::to_string(list->x + 150), std::to_string(rowY)}).exitCode, 0);
    EXPECT_EQ(m_desktop->Run({"xdotool", "click", "3"}).exitCode, 0);
    std::string menu;
    ASSERT_TRUE(WaitUntil([&] {
      const std::string state = JobsState();
      const size_t at = state.find("menu=open:");
      if (at == std::string::npos) return false;
      menu = state.substr(at, state.find(']', at) - at + 1);
      return true;
    }, 10)) << JobsState();
    ASSERT_NE(menu.find(expected), std::string::npos) << menu;
    // The hook answers from inside the menu's own loop: the menu is up.
    // A running job's row moves on under it, so the frame need not settle.
    ASSERT_NE(JobsState().find("menu=open:"), std::string::npos) << JobsState();
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame, 10, true));
    Shot("row-menu");
    // Down from nothing chosen walks the enabled items in order.
    std::vector<int> enabled;
    for (size_t at = menu.find('[') + 1; at < menu.size() && menu[at] != ']';) {
      const size_t comma = menu.find(',', at);
      const std::string item = menu.substr(at, comma - at);
      if (!item.empty() && item.back() == '+') enabled.push_back(std::atoi(item.c_str()));
      at = comma + 1;
    }
    int steps = 0;
    while (steps < static_cast<int>(enabled.size()) && enabled[static_cast<size_t>(steps)] != command) ++steps;
    ASSERT_LT(steps, static_cast<int>(enabled.size())) << command << " is not enabled in " << menu;
    for (int i = 0; i <= steps; ++i) Key("Down");
    Key("Return");
    chosen = WaitUntil([&] { return JobsState().find("menu=closed") != std::string::npos; }, 5);
  }

  // A key that changes what the frame shows, the change waited for (a
  // key still in flight would let a settled picture come before it).
  // True when the picture changed.
  bool DrawnKey(const char* key) {
    const std::string before = m_desktop->Pixels(m_frame);
    Key(key);
    const bool changed = WaitUntil([&] { return m_desktop->Pixels(m_frame) != before; }, 3);
    EXPECT_TRUE(m_desktop->WaitDrawn(m_frame));
    return changed;
  }

  // The shown message box's text, empty while none is shown.
  std::string MessageText() {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("controltext message860 ", 0) == 0) {
        const size_t at = line.find(' ', 23);
        return at == std::string::npos ? std::string() : line.substr(at + 1);
      }
    return {};
  }
  // The message box waited for, its text given back, then closed by its
  // default button.
  std::string TakeMessage(int seconds = 20) {
    std::string text;
    if (!WaitUntil([&] { return !(text = MessageText()).empty(); }, seconds)) return {};
    Shot("message");
    const std::string line = Line("controlrect message860 1 ");
    Rect ok;
    if (std::sscanf(line.c_str(), "%d,%d,%d,%d", &ok.x, &ok.y, &ok.w, &ok.h) == 4) ClickAt(ok);
    WaitUntil([&] { return MessageText().empty(); }, 10);
    return text;
  }

  // The backup wizard walked as a person does: a file backup of the folder
  // "source" of C: to the folder "sets" of C: (both found by their place
  // in name order among the folders of C:), named `name`, started now from
  // the start page. The scheduler's id of the job comes back (0 when the
  // job never reached it).
  // `schedule`, when given, sets the schedule page (step 3) before the
  // start page.
  int BackupNowFromWizard(const std::string& name, const std::function<void()>& schedule = {}) {
    int id = 0;
    WalkBackupWizard(name, schedule, id);
    return id;
  }

  // The restore wizard walked: the set of `setName` ticked in its list
  // (the password typed when `password` is set), the contents marked from
  // the keyboard by `markKeys` from the tree's top row, `target` (a
  // Windows path) typed as another folder, started now.
  void RestoreNowFromWizard(const std::string& setName, const std::string& password,
                            const std::vector<const char*>& markKeys, const std::string& target) {
    OpenSetInRestoreWizard(setName);
    if (::testing::Test::HasFatalFailure()) return;
    if (!password.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return !Line("dialog 1351 ").empty(); }, 10)) << Hook("TREE");
      TypePassword(password);
      ASSERT_TRUE(WaitUntil([&] { return Line("dialog 1351 ").empty(); }, 10)) << Hook("TREE");
    }
    std::optional<Rect> tree;
    ASSERT_TRUE(WaitUntil([&] {
      return ShownLine("Backup contents").find("items=1|") != std::string::npos &&
             (tree = Shown("Backup contents")).has_value();
    }, 20)) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    ClickAt(Rect{tree->x + 40, tree->y + 2, 40, 16});
    // A mark is drawn at once (its box, and its folder's and drive's).
    for (const char* key : markKeys)
      if (!DrawnKey(key)) {
        EXPECT_NE(std::string(key), "space") << "the mark was not drawn";
      }
    Shot("restore-contents");
    Click("step2");
    ASSERT_TRUE(WaitUntil([&] { return Shown("1024").has_value(); }, 15)) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    Click("1024");
    ASSERT_TRUE(WaitUntil([&] { return Shown("1025").has_value(); }, 10)) << Hook("TREE");
    Click("1025");
    Key("ctrl+a");
    ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", target}).exitCode, 0);
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    Shot("restore-target");
    Click("step4");
    ASSERT_TRUE(WaitUntil([&] { return Shown("5887").has_value(); }, 15)) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    Shot("restore-start");
    Click("5887");
  }
  // The restore page shown and the set of `setName` ticked in its list
  // from the keyboard: the list focused by a click below its rows, the
  // set's row reached from the first, its box toggled by space.
  void OpenSetInRestoreWizard(const std::string& setName) {
    ASSERT_EQ("OK", Hook("COMMAND 32772"));
    std::string list;
    ASSERT_TRUE(WaitUntil([&] {
      list = ShownLine("1455");
      return list.find("|[ ]" + setName) != std::string::npos;
    }, 20)) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    Shot("restore-sets");
    Rect rows;
    const size_t at = list.find(" rect=");
    ASSERT_NE(at, std::string::npos) << list;
    ASSERT_EQ(std::sscanf(list.c_str() + at + 6, "%d,%d,%d,%d", &rows.x, &rows.y, &rows.w, &rows.h), 4) << list;
    int index = -1;
    {
      std::istringstream items(list.substr(list.find(" items=")));
      std::string item;
      std::getline(items, item, '|');
      for (int i = 0; std::getline(items, item, '|'); ++i)
        if (item.substr(3) == setName) index = i;
    }
    ASSERT_GE(index, 0) << list;
    auto opened = [&] {
      return !Line("dialog 1351 ").empty() || !MessageText().empty() ||
             ShownLine("1455").find("|[x]" + setName) != std::string::npos;
    };
    ClickAt(Rect{rows.x + rows.w / 2, rows.y + rows.h - 6, 0, 0});
    Key("Home");
    for (int i = 0; i < index; ++i) Key("Down");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    Key("space");
    ASSERT_TRUE(WaitUntil(opened, 10)) << Hook("TREE");
  }
  // The password typed into the set's password dialog, then Return.
  void TypePassword(const std::string& password) {
    const std::string dialog = m_desktop->WaitForWindow("^Backup set password$", 10);
    ASSERT_FALSE(dialog.empty());
    ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", dialog}).exitCode, 0);
    ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "20", password}).exitCode, 0);
    Shot("password");
    Key("Return");
  }

  // The scheduler's job file of the job named `name` (its id), 0 while
  // there is none.
  int JobIdOfName(const std::string& name) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error)) {
      if (entry.path().extension() != ".bjf") continue;
      if (ReadWholeFile(entry.path().string()).find(" name=\"" + name + "\"") != std::string::npos)
        return std::atoi(entry.path().stem().c_str());
    }
    return 0;
  }

  // Owner, group and permission bits of every folder and file below
  // `root`, by path relative to it.
  static std::map<std::string, std::string> Stats(const std::string& root) {
    std::map<std::string, std::string> stats;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      char text[64];
      std::snprintf(text, sizeof text, "%u:%u %04o", st.st_uid, st.st_gid, st.st_mode & 07777);
      stats[fs::relative(entry.path(), root).string()] = text;
    }
    return stats;
  }

  std::string m_frame;

 private:
  void WalkBackupWizard(const std::string& name, const std::function<void()>& schedule, int& id) {
    Click("5776");
    ASSERT_TRUE(WaitUntil([&] { return Shown("821").has_value(); }, 15)) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    // The machine, its drive C:, then the folders of C: in name order
    // ("sets", "source").
    std::optional<Rect> tree;
    ASSERT_TRUE(WaitUntil([&] { return (tree = Shown("Folders")).has_value(); }, 10)) << Hook("TREE");
    ClickAt(Rect{tree->x + 40, tree->y + 2, 40, 16});
    for (const char* key : {"plus", "Down", "plus", "Down", "Down", "space"}) DrawnKey(key);
    Shot("backup-source");
    Click("step2");
    ASSERT_TRUE(WaitUntil([&] { return Shown("6001").has_value(); }, 15)) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    std::optional<Rect> places;
    ASSERT_TRUE(WaitUntil([&] { return (places = Shown("Local folders")).has_value(); }, 10)) << Hook("TREE");
    ClickAt(Rect{places->x + 60, places->y + 2, 40, 16});
    for (const char* key : {"Down", "plus", "Down", "space"}) {
      Key(key);
      ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    }
    Click("1021");
    Key("ctrl+a");
    ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", name}).exitCode, 0);
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    Shot("backup-destination");
    if (schedule) {
      Click("step3");
      ASSERT_TRUE(WaitUntil([&] { return Shown("1148").has_value(); }, 15)) << Hook("TREE");
      ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
      schedule();
      if (::testing::Test::HasFatalFailure()) return;
      Shot("backup-schedule");
    }
    Click("step4");
    ASSERT_TRUE(WaitUntil([&] { return Shown("5890").has_value(); }, 15)) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    Shot("backup-start");
    Click("5887");
    ASSERT_TRUE(WaitUntil([&] { return (id = JobIdOfName(name)) > 0; }, 20)) << Hook("TREE");
  }

  std::string m_flow;
  int m_shots = 0;
};

}  // namespace keepline::desktop_test
