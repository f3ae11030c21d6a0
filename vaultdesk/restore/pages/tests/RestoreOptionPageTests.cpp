// The options page over the job document: the replace mode and the
// schedule both ways, the pickers' formats, the defaults command; the
// restore options sheet through the document's command; the migration
// sheet's two hosted pages over its own copy.
#include "vaultdesk/restore/pages/RestoreOptionPage.h"
#include "vaultdesk/restore/pages/tests/RestorePagesTestSupport.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"

#include <gtest/gtest.h>

namespace {

using namespace vaultdesk::restore;
using vaultdesk::options::kChecked;
using vaultdesk::options::kNotifyChanged;
using vaultdesk::options::kNotifyClicked;
using vaultdesk::options::kUnchecked;
using restore_pages_test::OptionControls;
using restore_pages_test::TestHost;

// Runs a real document and page over fake controls. The page is declared last and so destroyed
// first, while the document and the controls it refers to still exist; m_ui stands before m_doc
// because the document is given its address.
class RestoreOptionPageTest : public ::testing::Test {
 protected:
  RestoreOptionPageTest() : m_doc(DocumentEnvironment{&m_ui, {}, {}}) {
    m_doc.ResetRestoreJob();
    // The page asks this lambda for the clock format, so a test can switch m_twelveHour without
    // making a new page.
    m_page = std::make_unique<CRestoreOptionPage>(RestoreStepContext{&m_doc, &m_host, &m_ui, {}}, m_controls,
                                                  [this] { return m_twelveHour; });
  }
  bool Checked(int id) const { return m_controls.base.GetCheck(id) == kChecked; }
  bool Hidden(int id) const { return m_controls.base.hidden.count(id) != 0; }

  FakeUiServices m_ui;
  CTarvik32Doc m_doc;
  TestHost m_host;
  OptionControls m_controls;
  bool m_twelveHour = false;
  std::unique_ptr<CRestoreOptionPage> m_page;
};

TEST_F(RestoreOptionPageTest, TheControlsShowTheDocument) {
  struct Case {
    DWORD replace, category;
    int radio;         // the replace radio marked
    int when;          // the schedule radio marked, 0 for none
    bool pickersShown;
    bool twelveHour;
  };
  // The last row holds values that no button stands for: replace 7 falls back to the first button,
  // while category 0 marks neither schedule button and leaves the pickers shown. Only category 1
  // hides them.
  const Case cases[] = {
      {1, 1, option_ids::kReplace1, option_ids::kNow, false, false},
      {2, 2, option_ids::kReplace2, option_ids::kOnce, true, true},
      // An accumulative set forces 3 into the document before the page shows it.
      {3, 1, option_ids::kReplace3, option_ids::kNow, false, false},
      {7, 0, option_ids::kReplace1, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replace);
    // Assigned in place, so the page's reference to the controls stays valid.
    m_controls = OptionControls();
    m_controls.base.SetCheck(option_ids::kReplace3, kChecked);  // left over from before
    m_doc.m_restore.replace = c.replace;
    m_doc.m_restoreSchedule.category = c.category;
    m_doc.m_restoreSchedule.year = 2007;
    m_doc.m_restoreSchedule.month = 1;
    m_doc.m_restoreSchedule.day = 31;
    m_doc.m_restoreSchedule.hour = 23;
    m_doc.m_restoreSchedule.minute = 15;
    m_twelveHour = c.twelveHour;
    m_page->Refresh();
    for (int id : {option_ids::kReplace1, option_ids::kReplace2, option_ids::kReplace3})
      EXPECT_EQ(Checked(id), id == c.radio) << id;
    // With `when` 0 no id matches, so both buttons must be clear.
    for (int id : {option_ids::kNow, option_ids::kOnce}) EXPECT_EQ(Checked(id), id == c.when) << id;
    for (int id : {option_ids::kTime, option_ids::kDate, option_ids::kWhenLabel}) EXPECT_EQ(Hidden(id), !c.pickersShown);
    const SYSTEMTIME t = m_controls.GetDateTime(option_ids::kTime);
    EXPECT_EQ(t.wYear, 2007);
    EXPECT_EQ(t.wDay, 31);
    // Stays 23 in the twelve-hour row too: the setting changes the format string, not the time
    // given to the picker.
    EXPECT_EQ(t.wHour, 23);
    EXPECT_EQ(m_controls.formats[option_ids::kTime],
              CString(c.twelveHour ? u"h':'mm':'ss tt" : u"H':'mm':'ss"));
    EXPECT_EQ(m_controls.formats[option_ids::kDate], CString(u"MM/dd/yyyy"));
  }
}

TEST_F(RestoreOptionPageTest, TheControlsChangeTheDocument) {
  m_page->Refresh();
  m_page->OnCommand(option_ids::kReplace2, kNotifyClicked);
  EXPECT_EQ(m_doc.m_restore.replace, 2u);
  m_page->OnCommand(option_ids::kReplace3, kNotifyClicked);
  EXPECT_EQ(m_doc.m_restore.replace, 3u);
  m_page->OnCommand(option_ids::kOnce, kNotifyClicked);
  EXPECT_EQ(m_doc.m_restoreSchedule.category, 2u);
  EXPECT_FALSE(Hidden(option_ids::kDate));
  // Each picker carries a full date and time, with the halves that must be ignored set to other
  // values: 9:09:09 here and 3 December 1999 below. The third number is the day of the week.
  m_controls.times[option_ids::kDate] = SYSTEMTIME{2007, 1, 3, 31, 9, 9, 9, 0};
  m_controls.times[option_ids::kTime] = SYSTEMTIME{1999, 12, 5, 3, 23, 15, 0, 0};
  // One notification, from the time picker, must store both: 2007-01-31 from the date picker and
  // 23:15:00 from this one.
  m_page->OnCommand(option_ids::kTime, kNotifyChanged);
  const JobSchedule& s = m_doc.m_restoreSchedule;
  EXPECT_EQ(std::vector<DWORD>({s.year, s.month, s.day, s.hour, s.minute, s.second}),
            std::vector<DWORD>({2007, 1, 31, 23, 15, 0}));
  m_page->OnCommand(option_ids::kNow, kNotifyClicked);
  EXPECT_EQ(m_doc.m_restoreSchedule.category, 1u);
  EXPECT_TRUE(Hidden(option_ids::kTime));

  // Defaults: the restore job's defaults and replace mode 1, shown.
  m_doc.m_restoreJobName = u"kept?";
  // The marker name only has to be gone afterwards; the test does not fix the default name.
  m_page->OnDefaults();
  EXPECT_EQ(m_doc.m_restore.replace, 1u);
  EXPECT_NE(m_doc.m_restoreJobName, CString(u"kept?"));
  EXPECT_TRUE(Checked(option_ids::kReplace1));
}

// The document's restore options command runs the sheet; the report page
// stores 2 for a clear box and the options page shows the document again
// only when a value changed.
TEST_F(RestoreOptionPageTest, TheRestoreOptionsSheetStoresTheReportOption) {
  m_doc.m_restore.restoreOption2 = 1;
  m_page->Refresh();
  int reloads = 0;
  struct Case {
    bool clear;
    DWORD stored;
    // A running total over both cases: 0 after the unchanged sheet, 1 after the cleared box.
    int reloadsAfter;
  };
  for (const Case c : {Case{false, 1, 0}, Case{true, 2, 1}}) {
    vaultdesk::options::FakeOptionPageControls sheetControls;
    // Takes the place of the user while ShowRestoreOptions runs. It refers to this round's locals,
    // so each round sets it anew before the command.
    m_ui.restoreSheetEdit = [&](RestoreOptionChoice& choice) {
      CRestoreOptionsSheet sheet(choice);
      sheet.InitReportPage(sheetControls);
      EXPECT_EQ(sheetControls.GetCheck(option_ids::kReportCheck), choice.restoreOption2 == 1 ? kChecked : kUnchecked);
      if (c.clear) sheetControls.SetCheck(option_ids::kReportCheck, kUnchecked);
      sheet.ApplyReportPage(sheetControls);
    };
    // Refresh writes the pickers' times, so a map still empty after the command shows that the
    // page was not refreshed.
    m_controls.times.clear();
    m_doc.ShowRestoreOptions();
    if (!m_controls.times.empty()) ++reloads;
    EXPECT_EQ(m_doc.m_restore.restoreOption2, c.stored);
    EXPECT_EQ(reloads, c.reloadsAfter);
  }
}

// Uses its own choice and controls and takes only m_ui from the fixture. The sheet gets the
// address of documentOptions, which is therefore declared before it.
TEST_F(RestoreOptionPageTest, TheMigrationSheetHostsTheMigrationAndMediaPages) {
  MigrationOptionChoice choice;
  choice.action = 1;
  choice.disc.eject = 0;
  BackupOptions documentOptions;
  CMigrationOptionsSheet sheet(choice, m_ui, &documentOptions, nullptr);
  vaultdesk::options::FakeOptionPageControls migrate, media;
  sheet.SelectPage(0, migrate);
  EXPECT_EQ(migrate.GetCheck(vaultdesk::options::ids::kMigrateCopy), kChecked);
  // The test clears one button and marks the other itself, as a radio group would do for a user.
  migrate.SetCheck(vaultdesk::options::ids::kMigrateCopy, kUnchecked);
  migrate.SetCheck(vaultdesk::options::ids::kMigrateMove, kChecked);
  sheet.SelectPage(1, media);
  media.SetCheck(vaultdesk::options::kIdcMediaEject, kChecked);
  // Page 1 is the one open, yet the change made on page 0 must be stored as well, so the controls
  // of both pages are handed over.
  ASSERT_TRUE(sheet.Ok(1, {&migrate, &media}));
  // Copy is action 1, as the first check shows, and move is stored as 0.
  EXPECT_EQ(sheet.Choice().action, 0u);
  EXPECT_EQ(sheet.Choice().disc.eject, 1);
  EXPECT_EQ(choice.action, 1u) << "the caller's values change only when it applies the sheet";
}

}  // namespace
