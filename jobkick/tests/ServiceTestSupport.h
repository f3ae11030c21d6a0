// A private machine whose C: is "/", with the scheduler program and its
// neighbour libraries copied into a program folder of the machine, the test
// service standing in for the backup service, and a client that drives
// libJobkick.so from its own process. Services left running are killed.
#pragma once

#include "common/DataFolder.h"
#include "platform/paths/PathMap.h"
#include "platform/services/ServiceManager.h"
#include "platform/services/ServiceRecord.h"
#include "platform/services/tests/ServiceTestSupport.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace jobkick_test {

namespace fs = std::filesystem;
using keepline::testing::ProgramResult;
using keepline::testing::RunProgram;

inline bool WaitUntil(const std::function<bool()>& done, int seconds = 15) {
  return keepline::testing::WaitUntil(done, seconds);
}

inline std::string NowJob(int id, const std::string& name, const std::string& category = "now") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) + "\" name=\"" + name +
         "\" major_type=\"standard\" minor_type=\"completed_backup\" state=\"1\"><schedule category=\"" + category +
         "\" year=\"2023\" month=\"6\" day=\"1\" hour=\"6\" minute=\"0\" second=\"0\" weekday=\"127\"/></job_def>\n";
}

class SchedulerMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = std::make_unique<keepline::testing::TempMachineRoot>();
    m_root->WritePlatformIni("[drives]\nC=/\n[eventlog]\nfile=events.log\n[scheduler]\nchannel_group=nogroup\n");
    // Other users of the machine reach its folders, as on a real one.
    ::chmod(m_root->Path().c_str(), 0755);
    m_bin = m_root->Under("opt/keepline/bin");
    fs::create_directories(m_bin);
    fs::copy_file(AGENDASVC_PROGRAM, m_bin + "/QvrAgendasvc");
    fs::copy_file(JOBKICK_LIBRARY, m_bin + "/libJobkick.so");
    fs::copy_file(FAKE_AUXCORE, m_bin + "/libAuxcore.so");
    m_data = *platform::ToLinuxPath(GetAppDataFolder().str());
    m_dataWindows = GetAppDataFolder();
    m_temp = m_root->Under("tmp");
    fs::create_directories(m_temp);
    ::chmod(m_temp.c_str(), 01777);
  }
  void TearDown() override {
    services_test::KillServicesUnder(m_root->Path());
    // An instrumented service reports into its output file.
    const std::string output = keepline::testing::ReadWholeFile(platform::ServiceLogPath(u"QvrAgendasvc"));
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    m_root.reset();
  }

  std::string Program() const { return m_bin + "/QvrAgendasvc"; }
  ProgramResult Scheduler(const std::vector<std::string>& args, int timeout = 60) const {
    std::vector<std::string> argv{Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, timeout);
  }
  // One export of libJobkick.so called from a client process; its exit code.
  int Send(const std::vector<std::string>& args, const std::string& as = {}) const {
    std::vector<std::string> argv{JOBKICK_SEND, m_bin + "/libJobkick.so"};
    if (!as.empty()) {
      argv.push_back("--as");
      argv.push_back(as);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, 120).exitCode;
  }
  std::string Windows(const std::string& linuxPath) const {
    return platform::ToUtf8(platform::ToWindowsPath(linuxPath)->str());
  }
  std::string JobsFolderWindows() const { return platform::ToUtf8(m_dataWindows.str()) + "\\Jobs"; }
  std::string SchedulerLog() const { return keepline::testing::ReadWholeFile(m_data + "/Logs/Scheduler.log"); }
  std::string JobTable() const { return keepline::testing::ReadWholeFile(m_data + "/Logs/Jobs.log"); }
  std::string AuxcoreCalls() const { return keepline::testing::ReadWholeFile(m_root->Under("auxcore-calls.log")); }

  // The test service under the backup service's name, so that job threads
  // find it running.
  void InstallBackupStandIn() const {
    platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    const std::string folder = m_root->Under("standin");
    fs::create_directories(folder);
    platform::ScopedServiceHandle service(platform::CreateService(
        manager.Get(), u"QvrVaultsvc", u"Qvr Keepline 5 Backup Service", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        {CString(TEST_SERVICE_PROGRAM), CString(u"normal"), CString(platform::FromUtf8(folder))}));
    ASSERT_TRUE(service);
  }

  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  std::string m_bin;
  std::string m_data;
  CString m_dataWindows;
  std::string m_temp;
};

}  // namespace jobkick_test
