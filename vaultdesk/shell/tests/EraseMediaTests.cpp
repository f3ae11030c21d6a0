// Erasing and formatting media in a simulated writer: the status line, the
// media that cannot be erased, a blank of a written CD-RW and a quick
// format of a DVD+RW that leaves the empty volume at its start.
#include "vaultdesk/shell/EraseMedia.h"
#include "vaultdesk/shell/OpticalDrives.h"

#include "platform/optical/Drive.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace vaultdesk {
namespace {

using namespace platform;

class EraseMediaTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nE=;optical=var/lib/optical/e\n");
    ASSERT_EQ(Sim().Create(), kOptOk);
    CDReader_Init(128, nullptr);
    CDWriterEx_Init(128, 0);
  }
  void TearDown() override {
    CDWriterEx_Deinit();
    CDReader_Deinit();
    MachineRootTest::TearDown();
  }
  SimulatedDrive Sim() { return SimulatedDrive(Root().Path() + "/var/lib/optical/e"); }
  void Insert(const std::string& name, MediumKind kind, DiscState state, std::vector<DiscSession> sessions) {
    ASSERT_EQ(Sim().CreateDisc(name, kind, 100000), kOptOk);
    DiscInfo disc;
    ASSERT_EQ(Sim().ReadDisc(name, disc), kOptOk);
    disc.state = state;
    disc.sessions = std::move(sessions);
    ASSERT_EQ(Sim().WriteDisc(disc), kOptOk);
    ASSERT_EQ(Sim().InsertDisc(name), kOptOk);
  }
};

TEST_F(EraseMediaTest, RewritableMediaAreErasedOrFormattedAndOthersRefused) {
  const DriveLists lists = BuildDriveLists();
  ASSERT_EQ(EraseDrives(lists.writers).size(), 1u);
  CDrive* drive = FirstErasableWriter(lists.writers);
  ASSERT_NE(drive, nullptr);
  EXPECT_NE(platform::ToUtf8(EraseDriveText(*drive).str()).find("(E:)"), std::string::npos);

  struct Case {
    const char* name;
    MediumKind kind;
    DiscState state;
    bool quick;
    const char* statusHas;
    UINT message;
  } cases[] = {
      {"cdrw", MediumKind::CdRw, DiscState::Closed, true, "CD-RW, Unrecordable", 280},
      {"dvdrw", MediumKind::DvdMinusRw, DiscState::Appendable, false, "DVD-RW, Recordable", 280},
      {"dvdplusrw", MediumKind::DvdPlusRw, DiscState::Appendable, true, "DVD+RW", 280},
      {"cdr", MediumKind::CdR, DiscState::Appendable, true, ", Recordable", 282},
  };
  for (const Case& c : cases) {
    Insert(c.name, c.kind, c.state, {{32, 500}});
    const std::string status = platform::ToUtf8(EraseStatusLine(*drive).str());
    EXPECT_NE(status.find(c.statusHas), std::string::npos) << c.name << ": " << status;
    EXPECT_NE(status.find("MB Used Space"), std::string::npos) << status;
    int asked = 0;
    const EraseOutcome outcome = EraseMedium(*drive, c.quick, true, [&] { return ++asked, true; });
    EXPECT_EQ(outcome.message, c.message) << c.name << " error " << outcome.error;
    EXPECT_EQ(asked, c.message == 282 ? 0 : 1) << "asked once the medium can be erased";
    if (c.message != 280) continue;
    // The tray stays closed when told so; the medium is blank again, or
    // (formatted) holds the empty volume's descriptors.
    DriveState state;
    ASSERT_EQ(Sim().ReadState(state), kOptOk);
    EXPECT_EQ(state.loaded, c.name);
    if (IsFormatMedium(MediumTypeCode(c.kind))) {
      std::ifstream image(Sim().ImagePath(c.name), std::ios::binary);
      char block[2048] = {};
      image.seekg(16 * 2048);
      ASSERT_TRUE(image.read(block, sizeof block)) << c.name;
      EXPECT_EQ(std::string(block + 1, 5), "CD001");
      EXPECT_EQ(static_cast<unsigned char>(block[0]), 1u);
    } else {
      DiscInfo disc;
      ASSERT_EQ(Sim().ReadDisc(c.name, disc), kOptOk);
      EXPECT_EQ(disc.state, DiscState::Blank) << c.name;
      EXPECT_TRUE(disc.sessions.empty()) << c.name;
    }
  }
  // A refusal at the question changes nothing.
  Insert("kept", MediumKind::CdRw, DiscState::Closed, {{32, 500}});
  const EraseOutcome declined = EraseMedium(*drive, true, false, [] { return false; });
  EXPECT_EQ(declined.message, 0u);
  DiscInfo kept;
  ASSERT_EQ(Sim().ReadDisc("kept", kept), kOptOk);
  EXPECT_EQ(kept.state, DiscState::Closed);
  // Without the tray rule the medium comes out after success.
  EXPECT_EQ(EraseMedium(*drive, true, false, [] { return true; }).message, 280u);
  DriveState state;
  ASSERT_EQ(Sim().ReadState(state), kOptOk);
  EXPECT_TRUE(state.trayOpen);
}

TEST(EraseMedia, NamesStatesAndTheEmptyVolume) {
  EXPECT_EQ(EraseMediumName(0, kDiscStatusErasable, true), u"CD-RW");
  EXPECT_EQ(EraseMediumName(0, 0, true), u"CD-R");
  EXPECT_EQ(EraseMediumName(0, 0, false), u"CD-ROM");
  EXPECT_EQ(EraseMediumName(33, 0, false), u"BD-RE");
  EXPECT_EQ(EraseDiscStateId(2, 3), 363u);  // a closed DVD+RW reads as appendable
  EXPECT_EQ(EraseDiscStateId(2, 0), 364u);
  EXPECT_EQ(EraseDiscStateId(3, 6), 363u);
  EXPECT_EQ(EraseDiscStateId(3, 0), 361u);
  std::tm utc{};
  utc.tm_year = 126, utc.tm_mon = 11, utc.tm_mday = 19;
  const std::vector<BYTE> v = EmptyVolumeImage(utc);
  ASSERT_EQ(v.size(), 65536u);
  EXPECT_EQ(v[17 * 2048], 255);
  EXPECT_EQ(v[17 * 2048 + 8], 'E');
  EXPECT_EQ(v[16 * 2048 + 128], 0x00);  // block size 2048, little-endian first
  EXPECT_EQ(v[16 * 2048 + 129], 0x08);
  EXPECT_EQ(v[16 * 2048 + 140], 19);    // type L path table
  EXPECT_EQ(v[16 * 2048 + 151], 20);    // type M path table, big-endian
  EXPECT_EQ(v[18 * 2048 + 34 + 33], 1); // the ".." record
  EXPECT_EQ(v[18 * 2048 + 18], 126);   // recorded in 2026: years since 1900
}

}  // namespace
}  // namespace vaultdesk
