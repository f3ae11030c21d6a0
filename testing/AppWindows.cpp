/*
 * Drives the Vaultdesk program from outside in two ways: requests over its hook socket, and a
 * Python script that walks the focus with Tab and Shift+Tab. WalkTabOrder parses the script's
 * lines into a TabWalk, which DescribeWalk prints and ExpectTabOrder compares with a list. For
 * window tests the desktop comes up in SetUp, Start launches the program with the hook switched
 * on, and Hook and Line can be used after that.
 */
#include "testing/AppWindows.h"

#include "vaultdesk/shell/SingleInstance.h"

#include <sstream>

namespace keepline::testing {

std::string AskHook(const std::string& socket, const std::string& request, int timeoutMs) {
  std::string answer = vaultdesk::AskLocalServer(socket, request, timeoutMs);
  for (char& c : answer)
    if (c == '\x1e') c = '\n';
  return answer;
}

TabWalk WalkTabOrder(const X11Session& desktop, const std::string& start, int limit) {
  std::vector<std::string> argv = {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                   "--tab-walk", "--limit", std::to_string(limit)};
  if (!start.empty()) argv.insert(argv.end(), {"--start", start});
  const ProgramResult r = desktop.Run(argv, 240);
  TabWalk walk;
  std::istringstream in(r.output);
  // A line without one of the three prefixes counts as a fault, so a stray message from the script
  // makes ExpectTabOrder fail.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("start ", 0) == 0) walk.start = line.substr(6);
    else if (line.rfind("forward ", 0) == 0) walk.forward.push_back(line.substr(8));
    else if (line.rfind("backward ", 0) == 0) walk.backward.push_back(line.substr(9));
    else walk.faults += line + "\n";
  }
  // A script that fails without a word would otherwise look like a walk with no faults.
  if (r.exitCode != 0 && walk.faults.empty()) walk.faults = "exit " + std::to_string(r.exitCode) + "\n";
  return walk;
}

std::string DescribeWalk(const std::string& name, const TabWalk& walk) {
  std::vector<std::string> cycle = {walk.start};
  cycle.insert(cycle.end(), walk.forward.begin(), walk.forward.end());
  return "[" + name + "]\n" + JoinedLines(cycle) + "# backward\n" + JoinedLines(walk.backward) + walk.faults;
}

// An entry with "< " in front is a stop met on the way back but not forward. For {"A", "B", "< C"}
// the forward order is A, B and the backward one C, B: the list reversed, without its first entry.
void ExpectTabOrder(const TabWalk& walk, const std::vector<std::string>& expected) {
  EXPECT_EQ(walk.faults, "");
  if (expected.empty()) return;
  std::vector<std::string> cycle = {walk.start}, forward, back;
  cycle.insert(cycle.end(), walk.forward.begin(), walk.forward.end());
  for (const std::string& stop : expected)
    if (stop.rfind("< ", 0) != 0) forward.push_back(stop);
  for (auto stop = expected.rbegin(); stop + 1 != expected.rend(); ++stop)
    back.push_back(stop->rfind("< ", 0) == 0 ? stop->substr(2) : *stop);
  EXPECT_EQ(walk.start, forward.front()) << "the focus does not start on the first control";
  EXPECT_EQ(JoinedLines(cycle), JoinedLines(forward)) << "Tab";
  EXPECT_EQ(JoinedLines(walk.backward), JoinedLines(back)) << "Shift+Tab";
}

void VaultdeskWindowTest::SetUp() { ASSERT_TRUE(m_app.StartDesktop()) << m_app.Failure(); }

void VaultdeskWindowTest::TearDown() { m_app.Stop(); }

void VaultdeskWindowTest::Start(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"VAULTDESK_TEST_HOOK=1"};
  env.insert(env.end(), extra.begin(), extra.end());
  ASSERT_TRUE(m_app.Launch(KEEPLINE_BIN_DIR "/Vaultdesk", env, "vaultdesk.log")) << "Vaultdesk could not be started";
}

std::string VaultdeskWindowTest::Hook(const std::string& request, int timeoutMs) const {
  return AskHook((m_app.Runtime() / "keepline/QVR_KEEPLINE.hook").string(), request, timeoutMs);
}

std::string VaultdeskWindowTest::Line(const std::string& prefix) const {
  // The first matching line wins. An empty result means no such line, or one that holds nothing
  // after the prefix.
  std::istringstream in(Hook("TREE"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

}  // namespace keepline::testing
