// The FTP test server (testing/FtpTestServer.py, pyftpdlib) over a folder
// on loopback, for the tests that back up to FTP through the real engine.
// The including target defines FTP_TEST_SERVER, the script's path.
#pragma once

#include "auxcore/backup/tests/BackupJobSupport.h"
#include "testing/SpawnLogged.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace backupjob_test {

// One pyftpdlib process over a folder, stopped by its pid.
class FtpServer {
 public:
  ~FtpServer() { Stop(); }
  // faults: fault switches of the server, as given.
  bool Start(const fs::path& work, const std::vector<std::string>& faults = {}) {
    m_root = work / "served";
    m_work = work;
    fs::create_directories(m_root);
    std::vector<std::string> argv = {"/usr/bin/python3", FTP_TEST_SERVER, "--root", m_root.string(), "--user",
                                     "backup", "--password", "ftp-pass", "--port-file", (work / "port").string(),
                                     "--log", (work / "commands").string(), "--connections",
                                     (work / "connections").string()};
    argv.insert(argv.end(), faults.begin(), faults.end());
    if (!testing_support::SpawnLogged(std::move(argv), (work / "server.out").string(), &m_pid)) return false;
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(work / "port") && !ReadAll(work / "port").empty()) {
        m_port = std::stoi(ReadAll(work / "port"));
        return true;
      }
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  int Port() const { return m_port; }
  const fs::path& Root() const { return m_root; }
  std::string Commands() const { return ReadAll(m_work / "commands"); }

 private:
  fs::path m_root, m_work;
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace backupjob_test
