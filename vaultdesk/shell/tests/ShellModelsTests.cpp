// The frame's page commands and step buttons, the message box and the
// toolbar, without windows.
#include "vaultdesk/shell/MainFrameModel.h"
#include "vaultdesk/shell/MessageBoxModel.h"
#include "vaultdesk/shell/ToolbarModel.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vaultdesk {
namespace {

// Drives the models of the main frame, the message box and the toolbar directly and compares their
// state with tables of expected numbers. The frame model talks to a page host that records the
// page shown, the steps asked for and the restore mode, so a command or step button can be
// followed to the page it picks. ReportingPages adds the jump to the reports on step 5, which
// turns a wrong step into a wrong page. The message box and toolbar tests need no host: styles,
// sizes and setting lines go in, and captions, answers, rectangles and commands come out.
class RecordingPages : public IPageHost {
 public:
  bool HasContainer() override { return true; }
  void ShowPage(int page) override { shown = page; }
  bool IsPageShown(int page) override { return shown == page; }
  int GoToStep(int page, int step) override {
    steps.emplace_back(page, step);
    return step;
  }
  void SetRestoreHostMode(int mode) override { hostMode = mode; }
  int shown = -1;
  int hostMode = 0;
  std::vector<std::pair<int, int>> steps;
};

// Buttons are numbered from 1, so the first entry belongs to button 1; the tables of states below
// are read that way.
std::vector<int> States(const MainFrameModel& frame) {
  std::vector<int> s;
  for (int b = 1; b <= 6; ++b) s.push_back(frame.ButtonState(b));
  return s;
}

TEST(MainFrame, PageCommandsSetTypeStatesAndPage) {
  struct Case {
    UINT command;
    int pageType;
    int page;
    // States of buttons 1 to 6 in order: 3 is the current step, 0 normal, 1 disabled and 4 hidden.
    std::vector<int> states;
  } cases[] = {
      {32771, 1, kBackupView, {3, 0, 0, 0, 0, 0}},
      {32772, 2, kRestoreView, {3, 0, 0, 0, 0, 1}},
      {32773, 3, kCompareView, {0, 0, 1, 0, 1, 1}},
      {32766, 15, kMigrateView, {3, 0, 0, 0, 1, 0}},
      {32769, 14, kJobsView, {4, 4, 4, 4, 4, 4}},
      {32767, 16, kUtilitiesView, {4, 4, 4, 4, 4, 4}},
  };
  // A new host and model for each row, so no step or state carries over from the row before.
  for (const Case& c : cases) {
    RecordingPages pages;
    MainFrameModel frame(pages);
    ASSERT_TRUE(frame.OnPageCommand(c.command));
    EXPECT_EQ(frame.PageType(), c.pageType) << c.command;
    EXPECT_EQ(pages.shown, c.page) << c.command;
    EXPECT_EQ(States(frame), c.states) << c.command;
  }
  RecordingPages pages;
  MainFrameModel frame(pages);
  EXPECT_FALSE(frame.OnPageCommand(12345));
  // Jobs hides the buttons; the backup page shows them again, its step current.
  frame.backupStep = 2;
  frame.OnPageCommand(32769);
  frame.OnPageCommand(32771);
  // The remembered step 2 puts the 3 on the second button; a command that reset the step would put
  // it on the first, as in the table above.
  EXPECT_EQ(States(frame), (std::vector<int>{0, 3, 0, 0, 0, 0}));
  EXPECT_EQ((std::array<UINT, 4>{53, 54, 55, 56}), frame.StepCaptions());
}

// The report command keeps the page type it came from, so button 3 still follows that type. Button
// 5 becomes current even from compare, where the page's own states have it disabled.
TEST(MainFrame, ReportsKeepStep3DisabledOnCompareOnly) {
  for (const auto& [from, step3] : std::map<UINT, int>{{32771, 0}, {32772, 0}, {32773, 1}}) {
    RecordingPages pages;
    MainFrameModel frame(pages);
    frame.OnPageCommand(from);
    const int type = frame.PageType();
    frame.OnPageCommand(32791);
    EXPECT_EQ(frame.PageType(), type);
    EXPECT_EQ(pages.shown, kReportView);
    EXPECT_EQ(frame.ButtonState(3), step3) << from;
    EXPECT_EQ(frame.ButtonState(5), kStepCurrent);
    // Ends at 5 even when the reports were opened from backup or compare, so a later restore
    // command must not simply go back to the remembered step.
    EXPECT_EQ(frame.restoreStep, 5);
  }
}

// The restore page selects its steps one after another: one button shows
// as current at a time; the Options button stays disabled.
TEST(MainFrame, ASelectedStepTakesTheCurrentLookFromTheLastOne) {
  RecordingPages pages;
  MainFrameModel frame(pages);
  frame.OnPageCommand(32772);
  struct Case {
    int step;
    std::vector<int> states;
  } cases[] = {
      {3, {0, 0, 3, 0, 0, 1}}, {4, {0, 0, 0, 3, 0, 1}}, {5, {0, 0, 0, 0, 3, 1}},
      {0, {0, 0, 0, 0, 3, 1}}, {7, {0, 0, 0, 0, 3, 1}}, {1, {3, 0, 0, 0, 0, 1}},
  };
  // The rows share one frame, so each starts from the look the last one left. Steps 0 and 7 match
  // no button and change nothing: both rows repeat the states of step 5.
  for (const Case& c : cases) {
    frame.SelectStep(c.step);
    EXPECT_EQ(States(frame), c.states) << c.step;
  }
}

TEST(MainFrame, RestoreAfterReportsFromBackupStartsAtStepOne) {
  RecordingPages pages;
  MainFrameModel frame(pages);
  frame.OnPageCommand(32771);
  frame.OnPageCommand(32791);
  // Drops the steps recorded on the way here, so that front() is the first one the restore command
  // itself asks for.
  pages.steps.clear();
  frame.OnPageCommand(32772);
  ASSERT_FALSE(pages.steps.empty());
  EXPECT_EQ(pages.steps.front(), std::make_pair(int(kRestoreView), 1));
  EXPECT_EQ(frame.ButtonState(1), kStepCurrent);
  EXPECT_EQ(frame.ButtonState(5), kStepNormal);
  EXPECT_EQ(pages.hostMode, 2);
  EXPECT_EQ((std::array<UINT, 4>{22, 23, 24, 25}), frame.StepCaptions());
  // From the compare page too: its step 5 would show the reports again.
  RecordingPages other;
  MainFrameModel compare(other);
  compare.OnPageCommand(32773);
  compare.OnPageCommand(32791);
  compare.OnPageCommand(32772);
  EXPECT_EQ(other.steps.back(), std::make_pair(int(kRestoreView), 1));
}

// The pages as the real ones behave: the backup and restore pages' step 5
// shows the reports.
class ReportingPages : public RecordingPages {
 public:
  // The request is recorded before the reports take over, so steps tells what was asked for and
  // shown tells where it ended.
  int GoToStep(int page, int step) override {
    RecordingPages::GoToStep(page, step);
    if (step == 5 && (page == kBackupView || page == kRestoreView)) ShowPage(kReportView);
    return step;
  }
};

// Once the reports were shown, from any page, each page command and the
// Source step show their page, at its first step, not the reports again.
TEST(MainFrame, AfterTheReportsEachPageCommandShowsItsPage) {
  const std::map<UINT, int> pageOf{{32771, kBackupView}, {32772, kRestoreView}, {32766, kMigrateView}};
  for (UINT from : {32771u, 32772u, 32773u, 32766u}) {
    for (const auto& [to, page] : pageOf) {
      SCOPED_TRACE(testing::Message() << "from " << from << " to " << to);
      ReportingPages pages;
      MainFrameModel frame(pages);
      frame.OnPageCommand(from);
      frame.OnPageCommand(32791);
      ASSERT_EQ(pages.shown, kReportView);
      pages.steps.clear();
      frame.OnPageCommand(to);
      EXPECT_EQ(pages.shown, page);
      // Exactly one request is allowed. A step 5 sent first would bring up the reports, and a step
      // 1 after it would not take them away, since this host changes pages only on step 5 or
      // ShowPage.
      EXPECT_EQ(pages.steps, (std::vector<std::pair<int, int>>{{page, 1}}));
      EXPECT_EQ(frame.ButtonState(1), kStepCurrent);
      EXPECT_NE(frame.ButtonState(5), kStepCurrent);
    }
  }
  // The Source step over the reports, straight away and after the page's
  // command, shows the page's first step.
  for (UINT page : {32771u, 32772u}) {
    // With false the button has to leave the reports by itself; with true the page's command has
    // already done so.
    for (bool command : {false, true}) {
      SCOPED_TRACE(testing::Message() << page << (command ? " command first" : ""));
      ReportingPages pages;
      MainFrameModel frame(pages);
      frame.OnPageCommand(page);
      frame.OnPageCommand(32791);
      if (command) frame.OnPageCommand(page);
      frame.OnStepButton(1);
      EXPECT_EQ(pages.shown, page == 32771u ? kBackupView : kRestoreView);
      EXPECT_EQ(pages.steps.back().second, 1);
    }
  }
}

TEST(MainFrame, StepButtonsGoToThePageOfTheType) {
  RecordingPages pages;
  MainFrameModel frame(pages);
  frame.OnPageCommand(32766);
  // Set on the host without the model knowing, so the button has to bring back the page of its
  // type.
  pages.shown = kReportView;
  EXPECT_EQ(frame.OnStepButton(2), 2);
  EXPECT_EQ(pages.shown, kMigrateView);
  EXPECT_EQ(pages.steps.back(), std::make_pair(int(kMigrateView), 2));
  frame.OnPageCommand(32769);
  pages.shown = kJobsView;
  // On the jobs type the step request goes to the backup page, while the jobs page stays the one
  // shown.
  frame.OnStepButton(3);
  EXPECT_EQ(pages.shown, kJobsView);
  EXPECT_EQ(pages.steps.back(), std::make_pair(int(kBackupView), 3));
}

// The reports shown from the restore page, the page left and shown again,
// the reports once more, then a step button: the page goes to that step
// alone, not first to the reports, whose page would come over it.
TEST(MainFrame, AStepButtonOverTheRestorePagesReportsGoesToThatStepOnly) {
  RecordingPages pages;
  MainFrameModel frame(pages);
  frame.OnPageCommand(32772);
  frame.OnPageCommand(32791);
  frame.OnPageCommand(32769);
  frame.OnPageCommand(32772);
  // The page command itself now starts the page over; the reports come
  // over it again from the page's own Reports step.
  ASSERT_EQ(pages.steps.back(), std::make_pair(int(kRestoreView), 1));
  frame.OnPageCommand(32791);
  pages.shown = kReportView;
  pages.steps.clear();
  EXPECT_EQ(frame.OnStepButton(1), 1);
  EXPECT_EQ(pages.shown, kRestoreView);
  // Repeated requests for step 1 are accepted, another step is not. The check after the loop keeps
  // it from passing with no request at all.
  for (const auto& step : pages.steps) EXPECT_EQ(step, std::make_pair(int(kRestoreView), 1));
  EXPECT_FALSE(pages.steps.empty());
}

TEST(MainFrame, MenuEnableRules) {
  RecordingPages pages;
  MainFrameModel frame(pages);
  frame.OnPageCommand(32771);
  EXPECT_TRUE(frame.IsCommandEnabled(57603, false, 0));
  // Only the second argument differs from the line above, and it alone turns the command off.
  EXPECT_FALSE(frame.IsCommandEnabled(57603, true, 0));
  EXPECT_FALSE(frame.IsCommandEnabled(32798, false, 0));
  EXPECT_FALSE(frame.IsCommandEnabled(32807, false, 0));
  // This command depends on the third argument: off at 0, on at 1.
  EXPECT_TRUE(frame.IsCommandEnabled(32807, false, 1));
  EXPECT_TRUE(frame.IsCommandEnabled(32788, false, 0));
  frame.OnPageCommand(32772);
  EXPECT_TRUE(frame.IsCommandEnabled(32798, false, 0));
  EXPECT_TRUE(frame.IsCommandEnabled(57604, true, 0));
  frame.OnPageCommand(32769);
  EXPECT_FALSE(frame.IsCommandEnabled(32786, false, 0));
  // The same arguments gave true on the backup page, so it is the jobs page that turns it off.
  EXPECT_FALSE(frame.IsCommandEnabled(57603, false, 0));
}

TEST(MainFrame, FirstPlacement) {
  // A zero size asks for the default place, 800 by 600 centred on 1024 by 768: (1024 - 800) / 2 =
  // 112 and (768 - 600) / 2 = 84. At 120 dpi the edges are multiplied by 120 / 96, so 112 becomes
  // 140 and 912 becomes 1140. In the last row x is raised from -20 to 0 and the width cut from
  // 2000 to 1024.
  struct Case {
    int x, y, w, h, dpi;
    FrameRect rect;
  } cases[] = {
      {0, 0, 0, 0, 96, {112, 84, 912, 684}},
      {0, 0, 0, 0, 120, {140, 105, 1140, 855}},
      {50, 60, 700, 500, 96, {50, 60, 750, 560}},
      {-20, 10, 2000, 500, 96, {0, 10, 1024, 510}},
  };
  for (const Case& c : cases) {
    const FrameRect r = InitialPlacement(c.x, c.y, c.w, c.h, 1024, 768, c.dpi, c.dpi);
    EXPECT_EQ(r.left, c.rect.left);
    EXPECT_EQ(r.top, c.rect.top);
    EXPECT_EQ(r.right, c.rect.right);
    EXPECT_EQ(r.bottom, c.rect.bottom);
  }
  const FrameRect big = InitialPlacement(0, 0, 0, 0, 1024, 768, 120, 120);
  EXPECT_EQ(big.Width(), 1000);
  EXPECT_EQ(big.Height(), 750);
}

TEST(MessageBox, TypesCaptionsAndAnswers) {
  // A style joins a button set with an icon. The icons 16 and 48 change neither type nor answers,
  // so 4 | 48 acts like 4. Sets 3 and 2 are refused and get the values of the plain OK box.
  struct Case {
    UINT style;
    UINT type;
    bool refused, second;
    UINT caption1, caption2;
    int ok, cancel;
  } cases[] = {
      {0, 0, false, false, 863, 864, 1, 2},   {48, 0, false, false, 863, 864, 1, 2},
      {16 | 1, 1, false, true, 863, 864, 1, 2}, {4, 4, false, true, 267, 271, 6, 7},
      {4 | 48, 4, false, true, 267, 271, 6, 7}, {3, 0, true, false, 863, 864, 1, 2},
      {2, 0, true, false, 863, 864, 1, 2},
  };
  for (const Case& c : cases) {
    const MessageBoxModel box(c.style);
    EXPECT_EQ(box.Type(), c.type) << c.style;
    EXPECT_EQ(box.Refused(), c.refused) << c.style;
    EXPECT_EQ(box.SecondButtonShown(), c.second) << c.style;
    EXPECT_EQ(box.FirstCaption(), c.caption1) << c.style;
    EXPECT_EQ(box.SecondCaption(), c.caption2) << c.style;
    EXPECT_EQ(box.OnOk(), c.ok) << c.style;
    EXPECT_EQ(box.OnCancel(), c.cancel) << c.style;
  }
}

TEST(MessageBox, LayoutGrowsNeverShrinksAndCentres) {
  // Given as left, top, right, bottom: the dialog is 300 by 150, the text 200 by 40 and each
  // button 80 wide.
  MessageBoxModel::Layout t;
  t.dialog = {100, 100, 400, 250};
  t.text = {20, 20, 220, 60};
  t.button1 = {40, 80, 120, 104};
  t.button2 = {180, 80, 260, 104};
  // A wide, three-line text grows the dialog; Yes/No shift by half the growth.
  const MessageBoxModel yesNo(4);
  // The text needs 100 more in width and 8 more in height than its control, so the dialog becomes
  // 400 by 158. The first button moves right by half the extra width, 40 + 50 = 90, and down by
  // the full 8.
  auto wide = yesNo.Place(t, 300, 3 * 16);
  EXPECT_EQ(wide.text.Width(), 300);
  EXPECT_EQ(wide.text.Height(), 48);
  EXPECT_EQ(wide.dialog.Width(), 400);
  EXPECT_EQ(wide.dialog.Height(), 158);
  EXPECT_EQ(wide.button1.left, 90);
  EXPECT_EQ(wide.button1.top, 88);
  // A short text is centred; the control keeps its height; OK alone centred.
  const MessageBoxModel ok(0);
  // The text is centred in the dialog, (300 - 100) / 2 = 100; centring it in its old control would
  // give 70. Its height of 10 is below the control's 40, so the button stays at 80.
  auto narrow = ok.Place(t, 100, 10);
  EXPECT_EQ(narrow.text.left, 100);
  EXPECT_EQ(narrow.text.Width(), 100);
  EXPECT_EQ(narrow.text.Height(), 40);
  EXPECT_EQ(narrow.dialog.Width(), 300);
  EXPECT_EQ(narrow.button1.left, (300 - 80) / 2);
  EXPECT_EQ(narrow.button1.top, 80);
}

TEST(Toolbar, LayoutLinesWidthChecksAndImages) {
  const std::vector<CString> lines = {
      u"Jobs, 0, 0, 70, 60, 1500",      u"Backup,70,0,70,60,1501",  u"Restore, 140, 0, 70, 60, 1502",
      u"Compare, 210, 0, 70, 60, 1503", u"",                        u"Utilities, 350, 0, 70, 60, 1505",
      u"NewTask, 420, 0, 70, 60, 1506, T", u"Help, 490, 0, 70, 60, 1507, t", u"Extra, 0, 0, 1, 1, 1"};
  ToolbarModel bar(0, 640, 60, lines);
  EXPECT_EQ(bar.Width(), 589);
  EXPECT_EQ(ToolbarModel(1, 640, 60, lines).Width(), 640);
  // Nine lines give seven buttons: the empty one makes none, and Extra, the ninth, is not taken.
  ASSERT_EQ(bar.Buttons().size(), 7u);
  const ToolButton& restore = bar.Buttons()[2];
  EXPECT_EQ(platform::ToUtf8(restore.name.str()), "Restore");
  EXPECT_EQ(restore.command, 32772u);
  EXPECT_EQ(restore.rect.left, 140);
  // The lines hold a width and not a right edge: 140 + 70 = 210.
  EXPECT_EQ(restore.rect.right, 210);
  EXPECT_EQ(restore.rect.bottom, 60);
  EXPECT_EQ(restore.tooltipId, 1502u);
  EXPECT_EQ(bar.Buttons()[4].command, 32767u);  // line 5 keeps its command
  EXPECT_TRUE(bar.Buttons()[5].toggle);
  EXPECT_FALSE(bar.Buttons()[6].toggle);  // "t" is no toggle

  // The result lists the buttons whose check changed. Going from 1 to 2 releases one and presses
  // the other, so both are listed; 14 checks none, which leaves only the release of 2.
  EXPECT_EQ(bar.SelectPageButton(1), std::vector<size_t>{1});
  EXPECT_EQ(bar.SelectPageButton(2), (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(bar.Buttons()[2].checked);
  EXPECT_EQ(bar.SelectPageButton(14), std::vector<size_t>{2});
  for (const ToolButton& b : bar.Buttons()) EXPECT_FALSE(b.checked);

  EXPECT_EQ(bar.CommandAt(150, 10), 32772u);
  bar.Buttons()[2].enabled = false;
  // The point still lies on Restore, from 140 to 210, but a disabled button answers 0, just as a
  // point past the last button does.
  EXPECT_EQ(bar.CommandAt(150, 10), 0u);
  EXPECT_EQ(bar.CommandAt(600, 10), 0u);

  ToolButton b;
  EXPECT_EQ(ToolbarModel::ImageOf(b, false), ToolImage::Normal);
  b.hover = true;
  EXPECT_EQ(ToolbarModel::ImageOf(b, false), ToolImage::Hover);
  // Pressed outranks hover.
  EXPECT_EQ(ToolbarModel::ImageOf(b, true), ToolImage::Down);
  b.hover = false, b.checked = true;
  EXPECT_EQ(ToolbarModel::ImageOf(b, false), ToolImage::Down);
  b.checked = false, b.enabled = false;
  EXPECT_EQ(ToolbarModel::ImageOf(b, false), ToolImage::Disabled);
  b.toggle = true;
  // The button is disabled and pressed here, yet the toggle mark outranks both.
  EXPECT_EQ(ToolbarModel::ImageOf(b, true), ToolImage::Normal);
}

TEST(Toolbar, Tokens) {
  CString text = u"a ,  b, c  ";
  // The cut falls at the comma, so the space before it stays in the token, while the remaining
  // text loses its outer spaces.
  EXPECT_EQ(platform::ToUtf8(SplitFirstToken(text).str()), "a ");
  EXPECT_EQ(platform::ToUtf8(text.str()), "b, c");
  EXPECT_EQ(platform::ToUtf8(SplitFirstToken(text).str()), "b");
  EXPECT_EQ(platform::ToUtf8(SplitFirstToken(text).str()), "c");
  // The last token is returned but not removed, so a loop that waits for an empty text would not
  // end.
  EXPECT_EQ(platform::ToUtf8(text.str()), "c");
  CString rect = u"5, 6, 7, x";
  // The third and fourth numbers are width and height: right is 5 + 7 = 12, and x counts as 0,
  // which leaves bottom equal to top.
  const ToolRect r = ParseRectFromTokens(rect);
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.top, 6);
  EXPECT_EQ(r.right, 12);
  EXPECT_EQ(r.bottom, 6);
}

}  // namespace
}  // namespace vaultdesk
