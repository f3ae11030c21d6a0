// A private machine root per test, and the clean-up that ends every service
// process a test left running in it.
#pragma once

#include "platform/services/ServiceFiles.h"
#include "platform/services/ServiceRecord.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace services_test {

inline std::string MakeRoot() {
  char pattern[] = "/tmp/keepline-svc-XXXXXX";
  if (!mkdtemp(pattern)) return {};
  return pattern;
}

// Kills what still runs under `root` (a failed test must not leave services behind).
inline void KillServicesUnder(const std::string& root) {
  std::error_code ec;
  std::filesystem::path folder = root + "/run/keepline/services";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".status") continue;
    auto record = platform::svc::ReadStatusRecord(entry.path().string());
    if (!record) continue;
    pid_t pid = static_cast<pid_t>(record->processId);
    if (platform::svc::IsSameProcessAlive(pid, record->processStart)) {
      ::kill(pid, SIGKILL);
      for (int i = 0; i < 200 && platform::svc::IsSameProcessAlive(pid, record->processStart); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = MakeRoot();
    ASSERT_FALSE(m_root.empty());
    setenv("KEEPLINE_ROOT", m_root.c_str(), 1);
  }
  void TearDown() override {
    KillServicesUnder(m_root);
    unsetenv("KEEPLINE_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
  std::string m_root;
};

}  // namespace services_test
