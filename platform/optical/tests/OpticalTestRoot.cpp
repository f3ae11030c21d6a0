/*
 * Gives each optical test its own machine root, with folders as drives C: and D: and a simulated
 * optical drive as E:. The drive library is started by the first call of Writer, and m_inited
 * tells TearDown whether it has to be shut down again.
 */
#include "platform/optical/tests/OpticalTestRoot.h"

#include "platform/paths/PathMap.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace platform;
namespace fs = std::filesystem;

namespace optical_test {

void OpticalTest::SetUp() {
  MachineRootTest::SetUp();
  m_root = Root().Path();
  fs::create_directories(m_root + "/srv/d");
  Root().WritePlatformIni("[drives]\n"
                          "C=srv/c\n"
                          "D=srv/d\n"
                          "E=;optical=var/lib/optical/e\n");
  ASSERT_EQ(DriveE().Create(), kOptOk);
}

void OpticalTest::TearDown() {
  if (m_inited) {
    CDWriterEx_Deinit();
    CDReader_Deinit();
  }
  // The count is read while the root still exists but asserted after the base TearDown, because a
  // failing ASSERT returns at once and would skip that cleanup.
  const auto devicesLeft = CDReader_GetNumDevices();
  MachineRootTest::TearDown();
  ASSERT_EQ(devicesLeft, 0) << "a test left the drive library initialised";
}

SimulatedDrive OpticalTest::DriveE() const { return SimulatedDrive(m_root + "/var/lib/optical/e"); }

void OpticalTest::LoadNewDisc(const std::string& name, MediumKind kind, DWORD capacity) {
  ASSERT_EQ(DriveE().CreateDisc(name, kind, capacity), kOptOk);
  ASSERT_EQ(DriveE().InsertDisc(name), kOptOk);
}

CDriveEx* OpticalTest::Writer(char letter) {
  if (!m_inited) {
    CDReader_Init(128, nullptr);
    CDWriterEx_Init(128, 0);
    m_inited = true;
  }
  for (int i = 0; i < CDWriter_GetNumDevices(); ++i) {
    CDrive* d = CDWriter_GetDrive(i);
    DRIVE_INFO info{};
    if (d && d->GetDriveInfo(&info) == kOptOk && info.driveLetter == letter) return static_cast<CDriveEx*>(d);
  }
  return nullptr;
}

DiscInfo OpticalTest::Disc(const std::string& name) const {
  DiscInfo disc;
  EXPECT_EQ(DriveE().ReadDisc(name, disc), kOptOk);
  return disc;
}

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  // The xorshift steps below turn a state of 0 into 0 for ever; the + 1 keeps seed 0 out of it.
  // Seed 0 starts at 1, and its first byte is 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace optical_test
