// The question dialogs' models and the format dialog's model on the fake clock.
#include "imgcore/optical/DiscFormatDlg.h"
#include "promptbox/PromptDialogs.h"
#include "promptbox/tests/PromptboxTestSupport.h"
#include "resources/promptbox/PromptboxLayouts.h"
#include "resources/promptbox/PromptboxStrings.h"

namespace promptbox_test {
namespace {

// The question dialogs and the format dialog are run here as plain models, either to their end by
// HeadlessViews or step by step through OnInitDialog, OnTick, OnCancel and OnDestroy. The tests
// then read the dialog's result and the texts the views recorded. The format tests also need a
// simulated writer, which their fixture opens and closes. In this first test the notice is shown
// for 100 down to 1 and not for 0, which makes 100 texts for 100 ticks.
TEST(PromptDialogs, CountDownNoticeLeftAloneEndsAfter100TicksWithOk) {
  HeadlessViews views;
  DlgTimerClose dialog;
  EXPECT_EQ(views.RunTimerClose(dialog), 1);
  ASSERT_EQ(views.notices.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    CString expected;
    expected.Format(u"OutLook is running, Qvr Keepline 5 will turn it off in %d seconds.", 100 - i);
    EXPECT_EQ(views.notices[static_cast<size_t>(i)], expected) << i;
  }
  EXPECT_EQ(dialog.Remaining(), 0);
  EXPECT_FALSE(dialog.TimerRunning());
}

// Unlike the notice above, this countdown also shows its 0, so 30 ticks leave 31 texts.
TEST(PromptDialogs, OverwriteWarningLeftAloneEndsAfter30TicksWithOverwrite) {
  HeadlessViews views;
  COverwriteWarningDlg dialog;
  EXPECT_EQ(views.RunOverwriteWarning(dialog), 1);
  ASSERT_EQ(views.notices.size(), 31u);
  EXPECT_EQ(views.notices.front(), u"30 second(s)");
  EXPECT_EQ(views.notices[1], u"29 second(s)");
  EXPECT_EQ(views.notices.back(), u"0 second(s)");
}

// Button 2 is the standard Cancel id, which is what Esc sends. The first accepted button settles
// the result for good.
TEST(PromptDialogs, OverwriteOptionsEscIsCancelNeverAppend) {
  COverwriteOptionsDlg dialog;
  dialog.OnInitDialog();
  EXPECT_EQ(dialog.Question(), u"The target rewritable media already contains data. Would you like to?");
  dialog.OnButton(2);
  EXPECT_TRUE(dialog.Ended());
  EXPECT_EQ(dialog.Result(), 2);
  dialog.OnButton(1084);  // a late click changes nothing
  EXPECT_EQ(dialog.Result(), 2);

  COverwriteOptionsDlg other;
  other.OnButton(1);  // no such button: still open
  EXPECT_FALSE(other.Ended());
}

// Each row pairs a template id with control ids that must exist in it, since the windows find
// their widgets by these ids. A template may have more controls than are listed.
TEST(PromptDialogs, EveryTemplateHasItsButtonsAndTexts) {
  struct Case {
    UINT id;
    std::vector<int> controls;
  } cases[] = {
      {4000, {4001, 1, 2}},
      {203, {1214, 1084, 1120, 2}},
      {204, {1212, 1079, 1, 2}},
      {180, {1212, 1006, 1007, 1091, 1092, 1185, 1093, 1094, 1202, 1010, 1, 2}},
      {281, {1009, 1032, 1010, 1159, 2}},
  };
  for (const auto& c : cases) {
    const DialogTemplate* layout = FindPromptboxTemplate(c.id);
    ASSERT_NE(layout, nullptr) << c.id;
    for (int id : c.controls) {
      bool found = false;
      for (const auto& control : layout->controls) found = found || control.id == id;
      EXPECT_TRUE(found) << c.id << " control " << id;
    }
  }
  EXPECT_EQ(FindPromptboxTemplate(999), nullptr);
  EXPECT_TRUE(FindPromptboxTemplate(4000)->topmost);
  EXPECT_EQ(CString(FindPromptboxTemplate(203)->caption), u"Media Overwrite Options");
  // Every template is a dialog with a system menu; the default buttons say so in their style.
  for (const auto& c : cases) {
    const DialogTemplate* layout = FindPromptboxTemplate(c.id);
    // WS_CAPTION is made of two bits, so the masked value is compared with the full mask; a test
    // for nonzero would pass with only one of them set.
    EXPECT_EQ(layout->style & (WS_SYSMENU | WS_CAPTION), WS_SYSMENU | WS_CAPTION) << c.id;
    // Comparing the two conditions checks both directions: a default button must have the style,
    // and no other control may have it.
    for (const auto& control : layout->controls)
      EXPECT_EQ((control.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON, control.kind == DialogControlKind::DefaultButton)
          << c.id << " control " << control.id;
  }
}

class DiscFormatModelTest : public PromptboxTest {
 protected:
  // Each call initialises the drive library once more and counts it. The pointer is meant for use
  // within the test, as TearDown releases the library.
  platform::CDrive* WriterE() {
    platform::CDReader_Init(128, nullptr);
    ++m_inits;
    return platform::CDWriter_GetDrive(0);
  }
  // Undoes each counted initialisation before the base class takes down its own part.
  void TearDown() override {
    for (; m_inits > 0; --m_inits) platform::CDReader_Deinit();
    PromptboxTest::TearDown();
  }
  imgcore::DiscFormatOptions Options() {
    imgcore::DiscFormatOptions options;
    // The dialog gets its texts through this callback, here from the prompt program's string
    // table.
    options.loadText = [](UINT id) { return LoadPromptboxString(id); };
    options.waitCursor = false;
    options.reportFailedRequest = false;
    // Comes back as afterBlockSize in the write parameters checked below.
    options.dvdByteAfterBlockSize = 0;
    return options;
  }
  void SetSpeeds(const std::string& disc, std::vector<BYTE> speeds) {
    platform::DiscInfo info;
    ASSERT_EQ(DriveE().ReadDisc(disc, info), platform::kOptOk);
    info.speeds = std::move(speeds);
    ASSERT_EQ(DriveE().WriteDisc(info), platform::kOptOk);
  }
  int m_inits = 0;
  HeadlessViews m_views;
};

// The estimate fits 240 divided by the disc's speed: 120 at speed 2 and 80 at speed 3.
TEST_F(DiscFormatModelTest, EraseEstimateFollowsTheMaximumSpeed) {
  LoadDisc("rw", platform::MediumKind::DvdMinusRw, 100000);
  for (auto [speed, estimate] : {std::pair{2, 120}, std::pair{3, 80}}) {
    SetSpeeds("rw", {static_cast<BYTE>(speed)});
    imgcore::CDiscFormatDlg dialog(m_views, WriterE(), 2, Options());
    dialog.OnInitDialog();
    EXPECT_EQ(dialog.Speed(), speed);
    EXPECT_EQ(dialog.Estimate(), estimate);
    // The first progress always reaches the bar.
    EXPECT_TRUE(dialog.RangeSet());
    EXPECT_EQ(dialog.CurrentPercent(), 0u);
    dialog.OnDestroy();
  }
}

TEST_F(DiscFormatModelTest, DvdRwIsFormattedWithTheFloorEstimateAndEnds) {
  LoadDisc("rw", platform::MediumKind::DvdMinusRw, 2000);
  imgcore::CDiscFormatDlg dialog(m_views, WriterE(), 2, Options());
  // Runs the dialog until it ends; the 5000 ms checked below are the waits it asked of the views.
  EXPECT_TRUE(m_views.RunFormatWindow(dialog));
  EXPECT_EQ(dialog.Result(), 0u);
  EXPECT_TRUE(dialog.FormatSent());
  // 2000 blocks / 75 / 21 is far below the floor: 3480 + the first tick + 60.
  EXPECT_EQ(dialog.Estimate(), 3480 + 1 + 60);
  EXPECT_EQ(dialog.FormatCode(), 1);
  EXPECT_EQ(dialog.ParameterList()[8], 0x54);  // quick format of an empty disc
  // 0x10 is 16 blocks, the same number as the packet size below.
  EXPECT_EQ(dialog.ParameterList()[11], 0x10);
  const platform::MMC_WRITE_MODE_PAGE_INFO parameters = dialog.WriteParameters();
  const DWORD packetSize = parameters.packetSize;
  EXPECT_EQ(packetSize, 16u);
  EXPECT_EQ(parameters.afterBlockSize, 0);
  EXPECT_EQ(dialog.CurrentPercent(), 100u);
  EXPECT_EQ(m_views.waitedMs, 5000u);
  platform::DiscInfo disc;
  DriveE().ReadDisc("rw", disc);
  EXPECT_TRUE(disc.formatted);
}

// A DVD-RW that holds a session, whose first track has no next writable
// address: the full format of a written disc (type 0x13).
TEST_F(DiscFormatModelTest, DvdRwWithASessionGetsTheFormatOfAWrittenDisc) {
  LoadDisc("rw", platform::MediumKind::DvdMinusRw, 2000);
  platform::DiscInfo disc;
  ASSERT_EQ(DriveE().ReadDisc("rw", disc), platform::kOptOk);
  disc.sessions.push_back({32, 300});
  disc.state = platform::DiscState::Appendable;
  ASSERT_EQ(DriveE().WriteDisc(disc), platform::kOptOk);
  imgcore::CDiscFormatDlg dialog(m_views, WriterE(), 2, Options());
  dialog.OnInitDialog();
  // A single tick after OnInitDialog is enough to send the format command.
  dialog.OnTick();
  EXPECT_TRUE(dialog.FormatSent());
  EXPECT_EQ(dialog.FormatCode(), 1);
  // The format type fills the upper six bits of this byte: 0x13 shifted left by two is 0x4C. The
  // empty disc above got 0x15, which becomes 0x54.
  EXPECT_EQ(dialog.ParameterList()[8], 0x4C);
  EXPECT_EQ(dialog.ParameterList()[1], 0x82);
  // Length of the format descriptor that follows the four-byte header, bytes 4 to 11 of the list.
  EXPECT_EQ(dialog.ParameterList()[3], 8);
  dialog.OnDestroy();
}

TEST_F(DiscFormatModelTest, ElapsedTextAndCancel) {
  LoadDisc("rw", platform::MediumKind::DvdMinusRw, 2000);
  // A drive that never gets ready (its tray stays open) keeps the dialog
  // waiting in its erase step.
  ASSERT_EQ(DriveE().SetTray(true), platform::kOptOk);
  imgcore::CDiscFormatDlg dialog(m_views, WriterE(), 2, Options());
  dialog.OnInitDialog();
  // 3725 ticks at one a second are 3600 + 120 + 5, hence 01:02:05.
  for (int i = 0; i < 3725; ++i) dialog.OnTick();
  EXPECT_EQ(dialog.ElapsedText(), u"Elapsed Time: 01:02:05");
  EXPECT_FALSE(dialog.Done());

  m_views.messageAnswers = {7};  // No: keeps running
  // The return value tells whether the dialog may close; after a No the operation stays open.
  EXPECT_FALSE(dialog.OnCancel());
  EXPECT_FALSE(dialog.Done());
  m_views.messageAnswers = {6};
  EXPECT_TRUE(dialog.OnCancel());
  EXPECT_TRUE(dialog.Done());
  // A confirmed cancel has a code of its own, 201, so callers can tell it from success.
  EXPECT_EQ(dialog.Result(), 201u);
  EXPECT_EQ(m_views.messages.back().text, u"Are you sure you want to cancel this operation?");
  dialog.OnDestroy();
}

TEST(DiscFormatModel, ProgressReachesTheBarOnlyWhenThePercentChanges) {
  HeadlessViews views;
  // A null drive is enough because only SetProgress is called, never OnInitDialog.
  imgcore::CDiscFormatDlg dialog(views, nullptr, 2, {});
  // A total of 0 has to be accepted without dividing by it.
  dialog.SetProgress(0, 0);
  EXPECT_FALSE(dialog.RangeSet());
  dialog.SetProgress(5, 200);
  // 5 of 200 is 2.5 percent, cut to 2.
  EXPECT_EQ(dialog.CurrentPercent(), 2u);
  EXPECT_FALSE(dialog.RangeSet());
  dialog.SetProgress(500, 200);
  // 500 of 200 would be 250 percent and is held at 100.
  EXPECT_EQ(dialog.CurrentPercent(), 100u);
}

// This is the imgcore function, with wording of its own: 1015 and 27 read differently in the
// prompt program's function of the same name.
TEST(DiscFormatModel, EngineErrorTextsAndTheirFaultFlag) {
  CString text;
  EXPECT_TRUE(imgcore::FormatOpticalErrorText(1003, text, FALSE));
  EXPECT_EQ(text, u"Medium error.(1003)\r\n");
  EXPECT_FALSE(imgcore::FormatOpticalErrorText(1015, text, FALSE));
  EXPECT_EQ(text, u"No disc found on drive.(1015)\r\n");
  EXPECT_TRUE(imgcore::FormatOpticalErrorText(27, text, FALSE));
  EXPECT_EQ(text, u"Unknown error!(27)\r\n");
  // Too little space, a cancel by the user and a busy drive are not counted as faults.
  for (DWORD code : {2u, 201u, 1002u}) EXPECT_FALSE(imgcore::FormatOpticalErrorText(code, text, FALSE)) << code;
}

}  // namespace
}  // namespace promptbox_test
