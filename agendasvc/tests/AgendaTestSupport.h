// A private machine root with the data folder and its Logs folder, Berlin
// time, and small helpers for job files and local times.
#pragma once

#include "agendasvc/SchedulerClock.h"
#include "common/DataFolder.h"
#include "platform/paths/PathMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace agenda_test {

namespace fs = std::filesystem;

// Each test gets a fresh root. KEEPLINE_ROOT and TZ are set for the whole process, so two such
// tests must not run at once in one process.
class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    char pattern[] = "/tmp/agendasvc-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array.
    m_root = ::mkdtemp(pattern);
    ::setenv("KEEPLINE_ROOT", m_root.c_str(), 1);
    fs::create_directories(m_root + "/etc/keepline");
    std::ofstream(m_root + "/etc/keepline/platform.ini") << "[eventlog]\nfile=events.log\n";
    // Must follow the variable and the ini file, and precede GetAppDataFolder, so that the paths
    // below resolve inside the new root.
    platform::ReloadPathTables();
    m_dataFolder = GetAppDataFolder() + u"\\";
    m_dataLinux = *platform::ToLinuxPath(m_dataFolder.str());
    fs::create_directories(m_dataLinux + "/Logs");
    fs::create_directories(m_dataLinux + "/Jobs");
  }
  void TearDown() override {
    ::unsetenv("KEEPLINE_ROOT");
    // Reloaded after the variable is gone, so the tables no longer point at the root about to be
    // removed.
    platform::ReloadPathTables();
    fs::remove_all(m_root);
  }

  // A file that does not exist reads as an empty string.
  std::string ReadText(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string SchedulerLogText() const { return ReadText(m_dataLinux + "/Logs/Scheduler.log"); }
  std::string TableText() const { return ReadText(m_dataLinux + "/Logs/Jobs.log"); }
  std::string EventsPath() const { return m_root + "/events.log"; }
  void WriteJobFile(const std::string& name, const std::string& xml) const {
    std::ofstream(m_dataLinux + "/Jobs/" + name, std::ios::binary) << xml;
  }

  std::string m_root;
  CString m_dataFolder;
  std::string m_dataLinux;
};

// "2023-06-10 12:00:00" in local time.
inline ScheduleTime T(const char* text) {
  int y, mo, d, h, mi, s;
  std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  return *FromLocalDateTime(y, mo, d, h, mi, s);
}

}  // namespace agenda_test
