// What the window tests of our programs share beyond the desktop: a
// request to a program's test hook, and the fixture of a test of the
// desktop application's own windows (Vaultdesk on a private machine and
// desktop, its test hook on).
#pragma once

#include "testing/PrivateApp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace keepline::testing {

// One request to the test hook listening on `socket`: the answer with its
// record separators made line ends; empty when none came in `timeoutMs`.
std::string AskHook(const std::string& socket, const std::string& request, int timeoutMs = 10000);

// The desktop application's hook answer to WINDOWS: each page as its
// toolbar command and page type, and each dialog the hook can open.
struct WindowsList {
  std::vector<std::pair<std::string, std::string>> pages;
  std::vector<std::string> dialogs;
};
inline WindowsList ReadWindowsList(const std::string& answer) {
  WindowsList list;
  std::istringstream in(answer);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("page ", 0) == 0) {
      const size_t space = line.find(' ', 5);
      list.pages.emplace_back(line.substr(5, space - 5), space == std::string::npos ? "" : line.substr(space + 1));
    }
    if (line.rfind("dialog ", 0) == 0) list.dialogs.push_back(line.substr(7));
  }
  return list;
}

// A checked-in keyboard order: "[name]" starts a page's or dialog's list,
// one stop ("role: name") a line; "@frame" stands for the [frame] list (the
// main window's stops after a page's own); "< " before a stop marks one
// only Shift+Tab reaches (GTK's sortable list headers, which Tab passes over
// coming from above); "#" starts a comment.
inline std::map<std::string, std::vector<std::string>> ReadTabOrders(const std::string& path) {
  std::map<std::string, std::vector<std::string>> orders;
  std::ifstream in(path);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      orders[section];
      continue;
    }
    orders[section].push_back(line);
  }
  for (auto& [name, stops] : orders) {
    if (name == "frame") continue;
    std::vector<std::string> whole;
    for (const std::string& stop : stops) {
      if (stop == "@frame") whole.insert(whole.end(), orders["frame"].begin(), orders["frame"].end());
      else whole.push_back(stop);
    }
    stops = whole;
  }
  return orders;
}

// Lines as one text, each ended by a line end (for a readable diff).
inline std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The keyboard's order of the window in focus as testing/atspi_check.py
// --tab-walk reads it through AT-SPI: the stop the focus starts on (once it
// is `start`, when one is given), the stops Tab reaches round to it, those
// Shift+Tab reaches back, and the walk's faults (a focus that stays, leaves
// or never comes back).
struct TabWalk {
  std::string start;
  std::vector<std::string> forward, backward;
  std::string faults;
};
TabWalk WalkTabOrder(const X11Session& desktop, const std::string& start, int limit = 90);
// The walk as "[name]", the stops from the start round by Tab, "# backward"
// and the stops back: what a changed order is read from.
std::string DescribeWalk(const std::string& name, const TabWalk& walk);
// A failure of the test for each way the walk differs from `expected` (an
// order of ReadTabOrders): a fault, another first stop, another order by
// Tab or by Shift+Tab.
void ExpectTabOrder(const TabWalk& walk, const std::vector<std::string>& expected);

class VaultdeskWindowTest : public ::testing::Test {
 protected:
  // `name` names the private folder and the screenshots' folder; `drives`
  // as PrivateApp takes them.
  explicit VaultdeskWindowTest(const std::string& name, const std::string& drives = {}) : m_app(name, drives) {}
  // The desktop up (the case fails when it is not).
  void SetUp() override;
  // The program ended (SIGTERM, then SIGKILL) and reaped.
  void TearDown() override;

  // Starts Vaultdesk with the private machine's environment, its test hook
  // on, then `extra` (a later entry of a name wins); its output and errors
  // in vaultdesk.log under the screenshots' folder.
  void Start(const std::vector<std::string>& extra = {});
  // The application's test hook (in its runtime folder).
  std::string Hook(const std::string& request, int timeoutMs = 5000) const;
  // The rest of the first line of the hook's TREE that starts with
  // `prefix`; empty when none does.
  std::string Line(const std::string& prefix) const;

  X11Session& Desktop() { return m_app.Desktop(); }
  const X11Session& Desktop() const { return m_app.Desktop(); }
  const std::filesystem::path& Root() const { return m_app.Root(); }

  PrivateApp m_app;
};

}  // namespace keepline::testing
