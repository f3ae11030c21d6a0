// The drive settings lines in the user's own Vaultdesk.ini and the writer
// rule over whole drive records.
#include "vaultdesk/shell/OpticalDrives.h"
#include "vaultdesk/shell/tests/ShellTestSupport.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace vaultdesk {

using platform::DRIVE_INFO;
namespace {

DRIVE_INFO Record(const char* name, WORD cls, WORD model, const char* firmware) {
  DRIVE_INFO info{};
  std::strncpy(info.name, name, sizeof info.name - 1);
  std::strncpy(info.revision, firmware, sizeof info.revision - 1);
  info.driveClass = cls;
  info.modelCode = model;
  info.canErase = 1;
  info.writeSpeedMask = 0xFFFFFFF0u;
  reinterpret_cast<BYTE*>(&info)[128] = 7;
  return info;
}

TEST(OpticalDrives, WriterRuleOverRecords) {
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
  EXPECT_NE(line.find(",4294967280,"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 2), ",7") << line;
  BYTE setting = 0;
  EXPECT_FALSE(LoadDriveSettings(writer, file, setting));
  ASSERT_TRUE(SaveDriveSettings(writer, file));
  ASSERT_TRUE(LoadDriveSettings(writer, file, setting));
  EXPECT_EQ(setting, 7);
  EXPECT_NE(keepline::testing::ReadWholeFile(file).find("[CDDrive]"), std::string::npos);
  // A damaged line keeps the drive's settings.
  keepline::testing::WriteWholeFile(file, "[CDDrive]\nKEEPDRV DVD-RW 8X=a,b,c,d,1,2,x\n");
  setting = 3;
  EXPECT_FALSE(LoadDriveSettings(writer, file, setting));
  EXPECT_EQ(setting, 3);
}

}  // namespace
}  // namespace vaultdesk
