// A private machine root for the session tests: KEEPLINE_ROOT points at a
// temporary folder whose identity settings name a logind fixture. As root
// the fixture's active seat session belongs to a throw-away user made for
// the test (removed in TearDown); otherwise the routines act as oneself.
#pragma once

#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace session_test {

inline int RunTool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SessionMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/klsession-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    chmod(m_root.c_str(), 0755);  // the console user walks through it to the block
    setenv("KEEPLINE_ROOT", m_root.c_str(), 1);
    platform::ReloadPathTables();
    Write("etc/keepline/platform.ini",
          "[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n");
    std::filesystem::create_directories(m_root + "/fixture/logind/sessions");
    std::filesystem::create_directories(m_root + "/fixture/proc");
    if (geteuid() == 0) {
      m_name = "kls" + std::to_string(getpid());
      ASSERT_EQ(RunTool({"/usr/sbin/useradd", "-m", "-d", m_root + "/home/" + m_name, "-s", "/bin/sh", m_name}), 0);
      auto account = platform::LookUpUser(m_name);
      ASSERT_TRUE(account.has_value());
      m_user = *account;
    } else {
      auto self = platform::LookUpUser(geteuid());
      ASSERT_TRUE(self.has_value());
      m_user = *self;
    }
  }

  void TearDown() override {
    if (!m_name.empty()) RunTool({"/usr/sbin/userdel", "-r", m_name});
    unsetenv("KEEPLINE_ROOT");
    platform::ReloadPathTables();
    if (!m_root.empty()) std::filesystem::remove_all(m_root);
  }

  void Write(const std::string& relative, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(m_root) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // The throw-away user's session becomes the seat's active one.
  void LogUserOn() {
    Write("fixture/logind/seats/seat0", "ACTIVE=c1\n");
    Write("fixture/logind/sessions/c1", "UID=" + std::to_string(m_user.uid) + "\nUSER=" + m_user.name +
                                            "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
  }

  bool AsRoot() const { return geteuid() == 0; }

  std::string m_root;
  std::string m_name;
  platform::UserAccount m_user;
};

}  // namespace session_test
