// A private machine root for the session tests: KEEPLINE_ROOT points at a
// temporary folder whose identity settings name a logind fixture. As root
// the fixture's active seat session belongs to a throw-away user made for
// the test (removed in TearDown); otherwise the routines act as oneself.
#pragma once

#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace session_test {

// An empty root: the session routines make their own folders and modes.
class SessionMachine : public keepline::testing::MachineRootTest {
 protected:
  SessionMachine() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    chmod(m_root.c_str(), 0755);  // the console user walks through it to the block
    Root().WritePlatformIni("[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n");
    std::filesystem::create_directories(m_root + "/fixture/logind/sessions");
    std::filesystem::create_directories(m_root + "/fixture/proc");
    if (geteuid() == 0) {
      // A name of its own: a user an earlier run could not remove (one
      // whose process id this test now has) keeps its name.
      m_name = "kls" + std::to_string(getpid());
      for (int i = 0; platform::LookUpUser(m_name).has_value() && i < 100; ++i) {
        m_name = "kls" + std::to_string(getpid()) + "x" + std::to_string(i);
      }
      ASSERT_EQ(keepline::testing::RunProgram({"/usr/sbin/useradd", "-m", "-d", m_root + "/home/" + m_name, "-s", "/bin/sh", m_name}).exitCode, 0);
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
    if (!m_name.empty()) {
      // What the user's desktop session started (the session bus, the
      // accessibility bus, dconf) outlives the windows and would keep
      // userdel from removing the user.
      keepline::testing::RunProgram({"/usr/bin/pkill", "-KILL", "-U", m_name});
      // A killed process is gone only a moment later, and userdel leaves a
      // user that still runs one in place: wait (a few seconds at most)
      // until none is left.
      keepline::testing::WaitUntil(
          [&] { return keepline::testing::RunProgram({"/usr/bin/pgrep", "-U", m_name}).exitCode != 0; }, 5);
      keepline::testing::RunProgram({"/usr/sbin/userdel", "-r", m_name});
    }
    MachineRootTest::TearDown();
  }

  void Write(const std::string& relative, const std::string& text) {
    keepline::testing::WriteWholeFile(Root().Under(relative), text);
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
