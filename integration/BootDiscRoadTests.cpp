// The boot disc tool's job on the road: the tool (its model, over the real
// job writer and a document with the options it starts with) writes the
// job for the simulated writer E:, the scheduler takes it, and the backup
// service burns the recovery environment's boot image through
// libImgcore.so onto the blank disc in the drive, with nobody at the
// console. xorriso then reads the disc's El Torito record. Run as root (the
// service manager starts services as root).
#include "demo/Road.h"
#include "integration/RoadTestSupport.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "platform/optical/SimulatedDrive.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"
#include "vaultdesk/tools/boot/BootDisc.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

constexpr char kDriveFolder[] = "var/lib/optical/e";

std::string Noise(size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = 88172645463325252ull ^ seed;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

class BootDiscRoadTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the services and a throw-away user need root";
    ASSERT_FALSE(keepline::testing::FindProgram("xorriso").empty());
    m_road = std::make_unique<CKeeplineRoad>(Root().Path(), KEEPLINE_PROGRAMS);
    m_user = "klboot" + std::to_string(::getpid());
    ASSERT_EQ(keepline::testing::RunProgram({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", m_user})
                  .exitCode,
              0);
    m_road->SetConsoleUser(std::string());
    m_road->AddDrive('E', std::string(";optical=") + kDriveFolder);
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    // Nobody is at the console: jobs take the machine's default job user.
    ASSERT_TRUE(m_road->WriteJobUserSetting("[job_user]\ndefault=" + m_user + "\n")) << m_road->Failure();
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
  }
  void TearDown() override {
    EndRoad(m_road, Root().Path());
    if (!m_user.empty()) keepline::testing::RunProgram({"/usr/sbin/userdel", m_user});
    MachineRootTest::TearDown();
  }
  platform::SimulatedDrive Drive() { return platform::SimulatedDrive(Root().Path() + "/" + kDriveFolder); }
  std::string ServiceLog() { return ReadWholeFile(m_road->ServiceLog()); }

  // The job's report folder, once the engine has made it.
  std::optional<std::string> ReportFolder(const std::string& name, int id) {
    const std::string wanted = name + "_" + std::to_string(id) + "_report";
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(m_road->DataFolder() + "/Reports", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename() == wanted) return it->path().string();
    }
    return std::nullopt;
  }

  std::unique_ptr<CKeeplineRoad> m_road;
  std::string m_user;
};

TEST_F(BootDiscRoadTest, TheToolsJobLeavesABootableDiscWithNobodyAtTheConsole) {
  ASSERT_EQ(Drive().Create(), 0u);
  ASSERT_EQ(Drive().CreateDisc("d1", platform::MediumKind::DvdPlusR, 30000), 0u);
  ASSERT_EQ(Drive().InsertDisc("d1"), 0u);
  const std::string boot = Noise(150000, 53);
  WriteWholeFile(m_road->DataFolder() + "/Boot/Winpex86.iso", boot);

  // The tool, as the utilities page runs it, on the options it starts with.
  FakeUiServices ui;
  CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
  doc.LoadOptionsOrDefaults();
  const std::string written = Root().Path() + "/tmp/boot.bjf";
  int id = 0;
  std::string name;
  vaultdesk::tools::BootDiscSteps steps;
  steps.chooseDrive = [](CString& drive) {
    drive = u"E:";
    return true;
  };
  steps.jobNameExists = [](const CString&) { return false; };
  steps.writeJob = [&](CTarvik32Doc& document, const CString& drive) {
    JobFileEnvironment environment;
    environment.computerName = [] { return CString(u"ROADPC"); };
    environment.firstAddress = [] { return CString(u"127.0.0.1"); };
    environment.resolveAddress = [](const CString&) { return CString(u"127.0.0.1"); };
    CJobFileWriter writer(document, environment);
    return writer.WriteBootDiscJob(drive, *platform::ToWindowsPath(written));
  };
  // The scheduler takes a job file by its id from the clients' folder.
  steps.sendJob = [&](const CString&) {
    const std::string xml = ReadWholeFile(written);
    std::smatch idMatch, nameMatch;
    if (!std::regex_search(xml, idMatch, std::regex("<job_def [^>]*\\bid=\"([0-9]+)\"")) ||
        !std::regex_search(xml, nameMatch, std::regex("<job_def [^>]*\\bname=\"([^\"]+)\"")))
      return -1;
    id = std::stoi(idMatch[1]);
    name = nameMatch[1];
    fs::rename(written, Root().Path() + "/tmp/" + std::to_string(id) + ".bjf");
    return m_road->HandOver(id) ? 0 : -1;
  };
  steps.showJob = [](const CString&) {};
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  ASSERT_EQ(vaultdesk::tools::CreateBootDiscJob(doc, local, steps), vaultdesk::tools::BootDiscResult::HandedOver)
      << m_road->Failure();
  ASSERT_EQ(name.rfind("CreateBoot_", 0), 0u) << name;

  std::optional<std::string> folder;
  ASSERT_TRUE(WaitUntil([&] { return (folder = ReportFolder(name, id)).has_value(); }, 60)) << ServiceLog();
  const auto report = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  EXPECT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines) << ServiceLog();

  const std::string image = Drive().ImagePath("d1");
  const auto torito =
      keepline::testing::RunProgram({"/usr/bin/xorriso", "-indev", "stdio:" + image, "-report_el_torito", "plain"}, 60);
  EXPECT_NE(torito.output.find("El Torito img path :   1  /Winpex86.iso"), std::string::npos) << torito.output;
  const auto extracted = keepline::testing::RunProgram(
      {"/usr/bin/xorriso", "-osirrox", "on", "-indev", "stdio:" + image, "-extract", "/Winpex86.iso",
       Root().Path() + "/Winpex86.read"},
      60);
  ASSERT_EQ(extracted.exitCode, 0) << extracted.output;
  EXPECT_TRUE(ReadWholeFile(Root().Path() + "/Winpex86.read") == boot) << "the boot image on the disc is the one given";
}

}  // namespace
