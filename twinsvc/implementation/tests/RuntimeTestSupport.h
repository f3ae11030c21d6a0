// The machine the runtime tests run on: a private machine root whose C:
// is "<root>/c", a logind fixture whose seat session (as root) belongs to a
// throw-away ordinary user made for the test, the service logger on
// "C:\Twinsvc.log", umask 022, and helpers for trees, logs and catalogs.
#pragma once

#include "platform/core/String.h"
#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"
#include "twinsvc/Logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace runtime_test {

namespace fs = std::filesystem;

class RuntimeMachine : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ::umask(022);
    m_root = Root().Path();
    ::chmod(m_root.c_str(), 0755);
    fs::create_directories(m_root + "/c");
    fs::create_directories(m_root + "/fixture/logind/sessions");
    fs::create_directories(m_root + "/fixture/proc");
    WriteIni("");
    if (::geteuid() == 0) {
      m_name = "klr" + std::to_string(::getpid());
      ASSERT_EQ(keepline::testing::RunProgram({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", m_name})
                    .exitCode,
                0);
      auto account = platform::LookUpUser(m_name);
      ASSERT_TRUE(account.has_value());
      m_user = *account;
    } else {
      m_user = *platform::LookUpUser(::geteuid());
    }
    ASSERT_EQ(twinsvc::service_logger().open(u"C:\\Twinsvc.log"), 0);
  }

  void TearDown() override {
    twinsvc::service_logger().close();
    if (!m_name.empty()) keepline::testing::RunProgram({"/usr/sbin/userdel", m_name});
    MachineRootTest::TearDown();
  }

  // platform.ini with C: and the identity fixture, plus `extra` lines.
  void WriteIni(const std::string& extra) {
    Root().WritePlatformIni("[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\nproc=fixture/proc\n"
                            "console_programs=no-such-program\n" + extra +
                            (extra.find("[drives]") == std::string::npos ? "[drives]\nC=c\nV=var/lib\n" : ""));
  }

  void LogUserOn() {
    Write("fixture/logind/seats/seat0", "ACTIVE=c1\n");
    Write("fixture/logind/sessions/c1", "UID=" + std::to_string(m_user.uid) + "\nUSER=" + m_user.name +
                                            "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
  }

  void Write(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(Root().Under(relative)).parent_path());
    keepline::testing::WriteWholeFile(Root().Under(relative), text);
  }
  // A file under C: owned by the test's user.
  // Written as the user's own program writes: the file is the user's
  // before its content goes in, so that no change of owner follows the
  // write (which would be a change of its own while the copy runs).
  void UserFile(const std::string& onC, const std::string& text) {
    const std::string path = Root().OnC(onC);
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      ADD_FAILURE() << path;
      return;
    }
    if (::geteuid() == 0 && ::fchown(fd, m_user.uid, m_user.gid) != 0) ADD_FAILURE() << path;
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << path;
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  std::string Read(const std::string& onC) { return keepline::testing::ReadWholeFile(Root().OnC(onC)); }
  bool Exists(const std::string& onC) { return fs::exists(fs::symlink_status(Root().OnC(onC))); }

  // The service log as ASCII (its UTF-16 units without their zero bytes).
  std::string ServiceLog() {
    std::string bytes = keepline::testing::ReadWholeFile(Root().OnC("Twinsvc.log"));
    std::string out;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) out += bytes[i];
    return out;
  }

  // Every file below a folder of C:, relative, with its content.
  std::map<std::string, std::string> Tree(const std::string& onC) {
    std::map<std::string, std::string> out;
    const fs::path top = Root().OnC(onC);
    if (!fs::exists(top)) return out;
    for (auto& e : fs::recursive_directory_iterator(top)) {
      std::string rel = fs::relative(e.path(), top).string();
      if (e.is_directory()) out[rel + "/"] = "";
      else if (e.is_regular_file()) out[rel] = keepline::testing::ReadWholeFile(e.path().string());
    }
    return out;
  }

  // Rows of the job's catalog as "source -> copy", through the sqlite3 program.
  std::vector<std::string> CatalogPairs(int id) {
    const std::string db = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/shadow_data/catalog/" +
                                        std::to_string(id) + ".db");
    auto r = keepline::testing::RunProgram(
        {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", db,
         "SELECT s.path || '\\' || f.src_base || ' -> ' || d.path || '\\' || f.dst_base FROM backup_restore_file f "
         "JOIN directory s ON s.id = f.src_prefix_id JOIN directory d ON d.id = f.dst_prefix_id ORDER BY 1;"});
    std::vector<std::string> rows;
    std::string line;
    for (char c : r.output) {
      if (c == '\n') {
        if (!line.empty()) rows.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) rows.push_back(line);
    return rows;
  }

  std::string m_root;
  std::string m_name;
  platform::UserAccount m_user;
};

}  // namespace runtime_test
