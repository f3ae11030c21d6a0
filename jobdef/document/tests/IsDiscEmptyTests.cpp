// The disc check over the simulated optical drive.
#include "jobdef/document/Tarvik32Doc.h"

#include "platform/optical/Drive.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace platform;

// Checks IsDiscEmpty, and the drive data a job reset takes over, against a drive simulated in a
// folder of the test's private root. SetUp maps that folder as drive E before the optical library
// starts; DriveE then starts the library on first use and finds the drive by its letter. A test
// changes the disc or the faults through Sim and sees the effect through the CDrive pointer, so
// the folder is what both sides share.
class IsDiscEmptyTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::filesystem::create_directories(Root().Path() + "/srv/c");
    Root().WritePlatformIni("[drives]\nC=srv/c\nE=;optical=var/lib/optical/e\n");
    ASSERT_EQ(Sim().Create(), kOptOk);
  }
  void TearDown() override {
    // The library runs only if a test asked for the drive. It is shut down, writer before reader,
    // while the private root still exists.
    if (m_inited) {
      CDWriterEx_Deinit();
      CDReader_Deinit();
    }
    MachineRootTest::TearDown();
  }
  SimulatedDrive Sim() { return SimulatedDrive(Root().Path() + "/var/lib/optical/e"); }
  CDrive* DriveE() {
    if (!m_inited) {
      CDReader_Init(128, nullptr);
      CDWriterEx_Init(128, 0);
      m_inited = true;
    }
    for (int i = 0; i < CDWriter_GetNumDevices(); ++i) {
      CDrive* d = CDWriter_GetDrive(i);
      DRIVE_INFO info{};
      if (d && d->GetDriveInfo(&info) == kOptOk && info.driveLetter == 'E') return d;
    }
    return nullptr;
  }
  // The disc is created first and its record is then read, changed and written back, so what is
  // not set here keeps the value CreateDisc gave it. A failed ASSERT leaves this helper, not the
  // calling test.
  void Insert(const std::string& name, MediumKind kind, DiscState state, std::vector<DiscSession> sessions) {
    ASSERT_EQ(Sim().CreateDisc(name, kind, 100000), kOptOk);
    DiscInfo disc;
    ASSERT_EQ(Sim().ReadDisc(name, disc), kOptOk);
    disc.state = state;
    disc.sessions = std::move(sessions);
    ASSERT_EQ(Sim().WriteDisc(disc), kOptOk);
    ASSERT_EQ(Sim().InsertDisc(name), kOptOk);
  }
  bool m_inited = false;
};

TEST_F(IsDiscEmptyTest, BlankDiscsAreEmptyAndWrittenOnesAreNot) {
  EXPECT_EQ(IsDiscEmpty(nullptr), 0);
  CDrive* drive = DriveE();
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(IsDiscEmpty(drive), 0) << "no disc: a drive error";

  struct Case {
    const char* name;
    MediumKind kind;
    DiscState state;
    std::vector<DiscSession> sessions;
    int expected;
  };
  const Case cases[] = {
      {"blankcd", MediumKind::CdR, DiscState::Blank, {}, 1},
      {"writtencd", MediumKind::CdR, DiscState::Appendable, {{32, 500}}, 0},
      {"closedcd", MediumKind::CdRw, DiscState::Closed, {{32, 500}}, 0},
      {"blankdvdrw", MediumKind::DvdMinusRw, DiscState::Blank, {}, 1},
      {"writtendvdrw", MediumKind::DvdMinusRw, DiscState::Appendable, {{32, 500}}, 0},
  };
  for (const Case& c : cases) {
    Insert(c.name, c.kind, c.state, c.sessions);
    EXPECT_EQ(IsDiscEmpty(drive), c.expected) << c.name;
  }
}

TEST_F(IsDiscEmptyTest, ADriveThatStaysNotReadyGivesNotEmpty) {
  Insert("blank", MediumKind::CdR, DiscState::Blank, {});
  CDrive* drive = DriveE();
  ASSERT_NE(drive, nullptr);
  DriveFaults faults;
  // Not-ready answers are used up as they are given: with 3, the first call runs out of tries and
  // gives 0, and the second finds the drive ready. With 2, the third try of the same call
  // succeeds.
  faults.busy = 3;
  ASSERT_EQ(Sim().SetFaults(faults), kOptOk);
  EXPECT_EQ(IsDiscEmpty(drive), 0) << "three not-ready answers";
  EXPECT_EQ(IsDiscEmpty(drive), 1) << "the drive is ready again";
  faults.busy = 2;
  ASSERT_EQ(Sim().SetFaults(faults), kOptOk);
  EXPECT_EQ(IsDiscEmpty(drive), 1) << "ready at the third try";
}

TEST_F(IsDiscEmptyTest, AResetTakesTheCurrentDrivesCapabilitiesAndMaximumSpeed) {
  Insert("blank", MediumKind::DvdPlusRw, DiscState::Blank, {});
  CDrive* drive = DriveE();
  ASSERT_NE(drive, nullptr);
  BYTE maximum = 0, current = 0;
  ASSERT_EQ(drive->GetWriteSpeed(&maximum, &current), kOptOk);
  // A maximum of 0 would make the check after the reset pass without proving anything, since 0 is
  // also the value without a drive.
  ASSERT_NE(maximum, 0);
  DRIVE_INFO info{};
  ASSERT_EQ(drive->GetDriveInfo(&info), kOptOk);

  CTarvik32Doc doc;
  EXPECT_EQ(doc.m_options.fileDisc.maxWriteSpeed, 0u) << "no current drive";
  doc.SetCurrentDrive(drive);
  doc.ResetJob();
  EXPECT_EQ(doc.m_options.fileDisc.maxWriteSpeed, maximum);
  EXPECT_EQ(doc.m_driveCapabilities[0], info.canErase);
  EXPECT_EQ(doc.m_options.imageDisc.maxWriteSpeed, 0u);
  doc.SetCurrentDrive(nullptr);
}

}  // namespace
