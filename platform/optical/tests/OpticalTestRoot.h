// A private machine root with optical drive E: (and D: as a plain folder
// drive), and helpers shared by the optical tests.
#pragma once

#include "platform/optical/Drive.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace optical_test {

class OpticalTest : public keepline::testing::MachineRootTest {
 protected:
  OpticalTest() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override;
  void TearDown() override;

  // The drive folder of E:, ready with a drive.ini.
  platform::SimulatedDrive DriveE() const;
  // A new disc of E:, loaded into the drive.
  void LoadNewDisc(const std::string& name, platform::MediumKind kind, DWORD capacity);
  // The library's writer with letter `letter` (the library is initialised
  // once per test), and the one of E:.
  platform::CDriveEx* Writer(char letter);
  platform::CDriveEx* WriterE() { return Writer('E'); }
  platform::DiscInfo Disc(const std::string& name) const;

  std::string m_root;
  bool m_inited = false;
};

using keepline::testing::ProgramResult;
using keepline::testing::RunProgram;
inline bool HaveProgram(const std::string& name) { return !keepline::testing::FindProgram(name).empty(); }

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed);

}  // namespace optical_test
