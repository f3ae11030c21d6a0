// The drive settings lines in the user's own Vaultdesk.ini and the writer
// rule over whole drive records.
#include "vaultdesk/shell/OpticalDrives.h"
#include "vaultdesk/shell/tests/ShellTestSupport.h"

#include "platform/optical/Drive.h"
#include "platform/optical/SimulatedDrive.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace vaultdesk {

using platform::DRIVE_INFO;
namespace {

// Builds drive records by hand to check which ones the writer rule accepts, then takes one through
// the settings file and back. The fixture further down works with two simulated drives instead, so
// that a saved line can be followed through BuildDriveLists into the drives themselves. Settings
// are written below temporary folders.
DRIVE_INFO Record(const char* name, WORD cls, WORD model, const char* firmware) {
  DRIVE_INFO info{};
  std::strncpy(info.name, name, sizeof info.name - 1);
  std::strncpy(info.revision, firmware, sizeof info.revision - 1);
  info.driveClass = cls;
  info.modelCode = model;
  info.canErase = 1;
  info.writeSpeedMask = 0xFFFFFFF0u;
  // Written by its offset in the record; the settings test expects this 7 as the last field of the
  // line and as the value loaded back.
  reinterpret_cast<BYTE*>(&info)[128] = 7;
  return info;
}

TEST(OpticalDrives, WriterRuleOverRecords) {
  // The first two records differ only in revision, 1.08 against 1.09. The third keeps 1.09 but has
  // class 10, and is turned down all the same.
  EXPECT_FALSE(WriterRecordUsable(Record("W1", 1, 61, "1.08")));
  EXPECT_TRUE(WriterRecordUsable(Record("W1", 1, 61, "1.09")));
  EXPECT_FALSE(WriterRecordUsable(Record("R", 10, 61, "1.09")));
}

TEST(OpticalDrives, SettingsLineInTheUsersOwnIni) {
  vaultdesk_test::TempDir dir;
  keepline::testing::ScopedEnvVar home("HOME", dir.Path().c_str());
  const std::string file = DriveSettingsFile();
  EXPECT_EQ(file, dir.Path() + "/.config/keepline/Vaultdesk.ini");
  std::filesystem::create_directories(dir.Path() + "/.config/keepline");
  const DRIVE_INFO writer = Record("KEEPDRV DVD-RW 8X", 1, 61, "1.09");
  const std::string line = platform::ToUtf8(DriveSettingsLine(writer).str());
  EXPECT_EQ(line.substr(0, 10), ",,1.09,,0,");
  // 0xFFFFFFF0 as an unsigned decimal; a signed conversion would write -16 here.
  EXPECT_NE(line.find(",4294967280,"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 2), ",7") << line;
  BYTE setting = 0;
  // Fails while nothing is saved, so the success further down must come from the saved line.
  EXPECT_FALSE(LoadDriveSettings(writer, file, setting));
  ASSERT_TRUE(SaveDriveSettings(writer, file));
  ASSERT_TRUE(LoadDriveSettings(writer, file, setting));
  EXPECT_EQ(setting, 7);
  EXPECT_NE(keepline::testing::ReadWholeFile(file).find("[CDDrive]"), std::string::npos);
  // A damaged line keeps the drive's settings.
  keepline::testing::WriteWholeFile(file, "[CDDrive]\nKEEPDRV DVD-RW 8X=a,b,c,d,1,2,x\n");
  // Neither 0 nor the saved 7, so a failed load that still wrote to the variable would show.
  setting = 3;
  EXPECT_FALSE(LoadDriveSettings(writer, file, setting));
  EXPECT_EQ(setting, 3);
}

// The saved setting reaches the drive itself while the lists are built; a
// drive without a line keeps its own.
class DriveListsTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nE=;optical=var/lib/optical/e\nF=;optical=var/lib/optical/f\n");
    for (const char* d : {"e", "f"})
      ASSERT_EQ(platform::SimulatedDrive(Root().Path() + "/var/lib/optical/" + d).Create(), platform::kOptOk);
    platform::CDReader_Init(128, nullptr);
    platform::CDWriterEx_Init(128, 0);
  }
  // Takes down in reverse order what SetUp built: writer, reader, then the machine root beneath
  // them.
  void TearDown() override {
    platform::CDWriterEx_Deinit();
    platform::CDReader_Deinit();
    MachineRootTest::TearDown();
  }
};

TEST_F(DriveListsTest, ASavedSettingIsAppliedToItsDrive) {
  DriveLists lists = BuildDriveLists();
  ASSERT_EQ(lists.writers.size(), 2u);
  DRIVE_INFO info{};
  ASSERT_EQ(lists.writers[0]->GetDriveInfo(&info), 0u);
  EXPECT_EQ(info.driveSetting, 0);
  // Both simulated drives share a name; the line names the first's key.
  info.driveSetting = 9;
  vaultdesk_test::TempDir dir;
  const std::string file = dir.Path() + "/Vaultdesk.ini";
  ASSERT_TRUE(SaveDriveSettings(info, file));
  // Gives the second drive a 4 first, so a 9 read from it later can only come from the rebuild.
  lists.writers[1]->SetDriveSetting(4);
  lists = BuildDriveLists(file);
  for (platform::CDrive* drive : lists.writers) {
    ASSERT_EQ(drive->GetDriveInfo(&info), 0u);
    EXPECT_EQ(info.driveSetting, 9) << drive->GetDriveLetter();
  }
  // No line: the drive keeps what it has.
  keepline::testing::WriteWholeFile(file, "[CDDrive]\nOther=a,b,c,d,1\n");
  // Differs from the 9 applied before; if the old line still had an effect, 9 would come back.
  lists.writers[1]->SetDriveSetting(4);
  lists = BuildDriveLists(file);
  EXPECT_EQ(lists.writers[1]->GetDriveSetting(), 4);
}

}  // namespace
}  // namespace vaultdesk
