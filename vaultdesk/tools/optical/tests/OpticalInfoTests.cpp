// The drive and medium information models: the texts by table, then over
// simulated drives and discs.
#include "jobdef/document/DeskStrings.h"
#include "platform/optical/tests/OpticalTestRoot.h"
#include "vaultdesk/tools/optical/OpticalInfo.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace optical_test;
using namespace vaultdesk::tools;

namespace {

// Turns a model text into UTF-8, so it can be compared with plain char literals and printed
// readably when a check fails.
std::string U8(const CString& s) { return ToUtf8(s.GetString()); }

// Runs the free text functions over tables of input and expected output, with no drive involved.
// The value streamed after each check names the row that failed.
TEST(OpticalTexts, SpeedMasksReadSpeedsAndLengths) {
  struct MaskCase {
    DWORD mask;
    const char* text;
  };
  // A bit is an index into a list of speeds, not the speed itself: bits 2, 4 and 8 read 4, 8 and
  // 16, and bits 24 to 26 read 48, 50 and 52. Bits 7, 9 and 31 add nothing, and a mask with no
  // known bit gives an empty text rather than a lone x.
  const MaskCase masks[] = {
      {(1u << 2) | (1u << 4) | (1u << 8), "4,8,16x"},
      {1u << 7, ""},  // a bit no speed stands for
      {0, ""},
      {1u << 0, "1x"},
      {(1u << 24) | (1u << 25) | (1u << 26) | (1u << 9) | (1u << 31), "48,50,52x"},
  };
  for (const auto& c : masks) EXPECT_EQ(U8(SpeedMaskText(c.mask)), c.text) << c.mask;

  struct SpeedCase {
    DWORD kbps;
    BYTE type;
    const char* text;
  };
  // The medium type picks the divisor and the suffix: 11080 / 1385 is 8 for DVD and 8448 / 176 is
  // 48 for CD, which also serves when there is no medium. For BD, 22475 / 5 gives a base of 4495,
  // and 11237 / 4495 is just under 2.5, so the quotient is rounded to a decimal and not cut.
  const SpeedCase speeds[] = {
      {11080, kMediumDvdPlusRw, "8x(DVD)"}, {5540, kMediumDvdMinusR, "4x(DVD)"},
      {8448, kMediumCdR, "48x(CD)"},        {8448, kMediumNone, "48x(CD)"},
      {2700, kMediumDvdRam, "2x(DVD)"},      // 1350 base: the quotients by 1385 and 1350 differ
      {22475, kMediumBdRe, "5x(BD)"},       {11237, kMediumBdR, "2.5x(BD)"},
      {0, kMediumDvdPlusR, "0x(DVD)"},
  };
  for (const auto& c : speeds) EXPECT_EQ(U8(ReadSpeedText(c.kbps, c.type)), c.text) << c.kbps;

  struct LengthCase {
    BYTE mode;
    DWORD blocks;
    const char* text;
  };
  // Modes 3 and 15 read as minutes and seconds at 75 blocks a second, rounded down: 4574 blocks
  // are still 60 seconds, 4575 are 61. Modes 1 and 2 read as megabytes of 2048-byte blocks, so 512
  // blocks make 1.00 MB.
  const LengthCase lengths[] = {
      {3, 4500, "01:00 (4500)"}, {15, 4574, "01:00 (4574)"}, {3, 4575, "01:01 (4575)"},
      {1, 512, "1.00 MB (512)"}, {2, 0, "0.00 MB (0)"},
  };
  for (const auto& c : lengths) EXPECT_EQ(U8(TrackLengthText(c.mode, c.blocks)), c.text) << c.blocks;
  EXPECT_EQ(U8(BlocksMegabytesText(1u << 19)), "1024.00 MB");
}

// Within the DVD class the medium type alone decides the name, so Blu-ray types are named
// correctly there too. A class outside the known ones, here 7, falls back to text 361.
TEST(OpticalTexts, MediumNamesUseTheFullTable) {
  EXPECT_EQ(U8(MediumClassText(kDiscClassDvd, 30, 0)), "BD-ROM");
  EXPECT_EQ(U8(MediumClassText(kDiscClassDvd, 5, 0)), "DVD-ROM");
  EXPECT_EQ(U8(MediumClassText(kDiscClassDvd, 22, 0)), "DVD-RW DL");
  EXPECT_EQ(U8(MediumClassText(kDiscClassDvd, 24, 0)), "DVD+RW DL");
  EXPECT_EQ(U8(MediumClassText(kDiscClassDvd, kMediumBdRe, 0)), "BD-RE");
  EXPECT_EQ(MediumClassText(kDiscClassCdR, kMediumCdR, 0), OpticalText(359));
  EXPECT_EQ(MediumClassText(kDiscClassCdRw, kMediumCdRw, 0), OpticalText(360));
  EXPECT_EQ(MediumClassText(7, 0, 0), OpticalText(361));
}

TEST(OpticalTexts, CloseModeOfTheLastSession) {
  DISC_SESSION_TRACK_INFO info{};
  EXPECT_EQ(SessionCloseMode(info), 1);  // no sessions
  info.sessionCount = 2;
  info.trackCount = 2;
  info.tracks[0] = {1, 1, 0, 100, 1, 0, kTrackFlagData, 0x20};
  // The two tracks differ in session format, so the answer shows which one was read: 3 belongs to
  // the 0x10 of the last track, while the 0x20 of the first would have given 2.
  info.tracks[1] = {2, 2, 132, 100, 1, 0, kTrackFlagData, 0x10};
  EXPECT_EQ(SessionCloseMode(info), 3);
  info.tracks[1].sessionFormat = 0x20;
  EXPECT_EQ(SessionCloseMode(info), 2);
  info.tracks[1].sessionFormat = 0;
  EXPECT_EQ(SessionCloseMode(info), 1);
  // Without the data flag the last track gives 0, although the first track is still a data track.
  // This differs from the 1 returned for a disc with no sessions.
  info.tracks[1].flags = 0;
  EXPECT_EQ(SessionCloseMode(info), 0);
  // Counts larger than the track table read no further than the table.
  info.trackCount = 0xFFFF;
  info.sessionCount = 0xFFFF;
  // The whole table is filled with data tracks of format 0, so a lookup that stays inside it can
  // only answer 1.
  for (size_t i = 0; i < kMaxDiscTracks; ++i) info.tracks[i] = {WORD(i + 1), WORD(i + 1), 0, 1, 1, 0, kTrackFlagData, 0};
  EXPECT_EQ(SessionCloseMode(info), 1);
}

// Fixture that prepares simulated discs and drive state for the models. An ASSERT that fails in a
// helper leaves only that helper, and the test body goes on with its next statement.
class OpticalInfoTest : public OpticalTest {
 protected:
  void Insert(const std::string& name, MediumKind kind, DiscState state, std::vector<DiscSession> sessions) {
    ASSERT_EQ(DriveE().CreateDisc(name, kind, 100000), kOptOk);
    // The record made by CreateDisc is read back and only its state and sessions are replaced, so
    // the other fields keep the values that go with the medium kind.
    DiscInfo disc = Disc(name);
    disc.state = state;
    disc.sessions = std::move(sessions);
    ASSERT_EQ(DriveE().WriteDisc(disc), kOptOk);
    ASSERT_EQ(DriveE().InsertDisc(name), kOptOk);
  }
  // Changes one field of the stored drive state and leaves the others alone. With nullopt the
  // drive reports its own default speed; with 0 it behaves as a drive without the capabilities
  // page.
  void SetReadSpeed(std::optional<DWORD> speed) {
    DriveState state;
    ASSERT_EQ(DriveE().ReadState(state), kOptOk);
    state.readSpeed = speed;
    ASSERT_EQ(DriveE().WriteState(state), kOptOk);
  }
};

TEST_F(OpticalInfoTest, MediumRowsStatesAndCloseSession) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  CMediumInfoModel model({drive}, drive);
  ASSERT_EQ(model.Selected(), 0);
  EXPECT_EQ(U8(model.Drives()[0].text).back(), ')');

  // No disc: the drive's error, fields empty.
  EXPECT_EQ(model.Refresh(), kOptNoDisc);
  EXPECT_TRUE(model.MediumType().IsEmpty());
  EXPECT_TRUE(model.Rows().empty());

  // A blank disc: state 362, no rows, nothing to close.
  Insert("blank", MediumKind::CdR, DiscState::Blank, {});
  ASSERT_EQ(model.Refresh(), kOptOk);
  EXPECT_EQ(model.DiscState(), LoadDeskString(362));
  EXPECT_EQ(model.MediumType(), OpticalText(359));
  EXPECT_EQ(model.Erasable(), OpticalText(271));
  EXPECT_EQ(U8(model.DiscSize()), "0.00 MB");
  EXPECT_TRUE(model.Rows().empty());
  EXPECT_FALSE(model.CloseSessionEnabled());

  // An appendable CD-R with two sessions of one track each: two rows, each
  // with its session number.
  ASSERT_EQ(drive->OpenTray(1), kOptOk);
  Insert("two", MediumKind::CdR, DiscState::Appendable, {{32, 1000}, {1056, 512}});
  ASSERT_EQ(model.Refresh(), kOptOk);
  EXPECT_EQ(model.DiscState(), LoadDeskString(363));
  ASSERT_EQ(model.Rows().size(), 2u);
  // The two empty columns are placeholders: mode and form are compared with TrackModeText and
  // DataFormText below. The lengths follow from 2048-byte blocks: 1000 blocks are 1.953 MB, shown
  // as 1.95.
  const char* expected[2][6] = {{"1", "1", "", "", "32", "1.95 MB (1000)"}, {"2", "2", "", "", "1056", "1.00 MB (512)"}};
  for (size_t i = 0; i < 2; ++i) {
    const TrackRow& row = model.Rows()[i];
    EXPECT_EQ(U8(row.session), expected[i][0]);
    EXPECT_EQ(U8(row.track), expected[i][1]);
    EXPECT_EQ(row.mode, TrackModeText(1));
    EXPECT_EQ(row.form, DataFormText(0));
    EXPECT_EQ(U8(row.start), expected[i][4]);
    EXPECT_EQ(U8(row.length), expected[i][5]);
  }
  // The size is the end address of the last session and not the sum of the lengths: 1056 + 512 =
  // 1568 blocks, or 3.0625 MB, whereas 1000 + 512 blocks would give 2.95 MB.
  EXPECT_EQ(U8(model.DiscSize()), "3.06 MB");  // up to the end of the last session: 1568 blocks
  ULONGLONG freeBytes = 0;
  ASSERT_EQ(drive->GetFreeSpaceForKPL(freeBytes), kOptOk);
  // For a CD the free space comes from the drive in bytes and is divided down to blocks for the
  // text.
  EXPECT_EQ(model.FreeSpace(), BlocksMegabytesText(freeBytes / 2048));

  // Closing the disc: later sessions are refused; a closed disc cannot be closed again.
  ASSERT_EQ(model.CloseSession(true), kOptOk);
  EXPECT_EQ(Disc("two").state, DiscState::Closed);
  ASSERT_EQ(model.Refresh(), kOptOk);
  EXPECT_EQ(model.DiscState(), LoadDeskString(364));
  EXPECT_EQ(model.CloseSession(true), kOptIllegalRequest);

  // Eject: the tray opens and the fields clear.
  ASSERT_EQ(model.Eject(), kOptOk);
  EXPECT_TRUE(model.MediumType().IsEmpty());
  EXPECT_EQ(model.Refresh(), kOptNoDisc);
}

TEST_F(OpticalInfoTest, DvdFreeSpaceComesFromTheDrivesFreeBlockQuery) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  Insert("plus", MediumKind::DvdPlusRw, DiscState::Blank, {});
  // No current drive is passed, yet Refresh succeeds, so the model falls back to a drive from its
  // list.
  CMediumInfoModel model({drive}, nullptr);
  ASSERT_EQ(model.Refresh(), kOptOk);
  DWORD blocks = 0;
  ASSERT_EQ(drive->GetFreeBlockCount(&blocks), kOptOk);
  EXPECT_GT(blocks, 0u);
  EXPECT_EQ(model.FreeSpace(), BlocksMegabytesText(blocks));
  EXPECT_EQ(U8(model.MediumType()), "DVD+RW");
  EXPECT_EQ(model.Erasable(), OpticalText(267));
}

TEST_F(OpticalInfoTest, DriveSpeedsCapabilitiesAndTheSettingKeptOnOk) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  struct Case {
    MediumKind medium;
    std::optional<DWORD> readSpeed;
    const char* text;
  };
  const Case cases[] = {
      {MediumKind::DvdPlusRw, 11080, "8x(DVD)"},
      {MediumKind::CdR, 8448, "48x(CD)"},
      {MediumKind::CdRw, std::nullopt, "48x(CD)"},  // the simulated drive's default
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string name = "d" + std::to_string(n++);
    // The result is not checked, because on the first pass there is no disc to take out.
    drive->OpenTray(1);
    Insert(name, c.medium, DiscState::Blank, {});
    SetReadSpeed(c.readSpeed);
    CWriteSpeedModel model({drive});
    model.Refresh();
    EXPECT_EQ(U8(model.Text(CWriteSpeedModel::kReadSpeed)), c.text);
    EXPECT_EQ(model.Text(CWriteSpeedModel::kReadsCdRw), OpticalText(267));
    DRIVE_INFO info{};
    ASSERT_EQ(drive->GetDriveInfo(&info), kOptOk);
    EXPECT_EQ(model.Text(CWriteSpeedModel::kGeneralMask), SpeedMaskText(info.writeSpeedMask));
    // Guards the comparison above, which would also hold if both texts were empty.
    EXPECT_FALSE(model.Text(CWriteSpeedModel::kGeneralMask).IsEmpty());
    EXPECT_EQ(model.Text(CWriteSpeedModel::kFlagE), OpticalText(267));
  }

  // A drive without the capabilities page shows empty fields.
  SetReadSpeed(0);
  CWriteSpeedModel none({drive});
  none.Refresh();
  EXPECT_TRUE(none.Text(CWriteSpeedModel::kGeneralMask).IsEmpty());
  EXPECT_TRUE(none.Text(CWriteSpeedModel::kReadSpeed).IsEmpty());

  // OK keeps the record's setting on the drive and saves the drive line.
  SetReadSpeed(std::nullopt);
  drive->SetDriveSetting(7);
  CWriteSpeedModel model({drive});
  model.Refresh();
  EXPECT_EQ(model.SettingToStore(), 7);
  // The drive is reset after the model has read 7, so the 7 seen in the callback can only come
  // from Ok. It also shows that Ok puts the setting on the drive before it calls the saver.
  drive->SetDriveSetting(0);
  int saved = 0;
  EXPECT_TRUE(model.Ok([&](CDrive& d) {
    ++saved;
    EXPECT_EQ(d.GetDriveSetting(), 7);
  }));
  EXPECT_EQ(saved, 1);
  CWriteSpeedModel empty({});
  // With no drive to select, Ok returns false and does not call the saver, so the count stays at
  // 1.
  EXPECT_FALSE(empty.Ok([&](CDrive&) { ++saved; }));
  EXPECT_EQ(saved, 1);
}

}  // namespace
