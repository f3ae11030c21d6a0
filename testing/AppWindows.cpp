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
  std::istringstream in(Hook("TREE"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

}  // namespace keepline::testing
