// The kind strip over a real job document and a real backup page (with
// stand-in step pages): what each radio writes, that the page below
// follows, and the strip's first update.
#include "vaultdesk/backup/wizard/tests/BackupWizardFakes.h"

namespace vaultdesk::backup::testing {
namespace {

using P = BackupPage;

// Each test starts with the page on step 1 of a file backup job and a strip over the same
// document. A click therefore passes through the strip into the document and on to the page, and
// the tests read the result from the document's fields and from the windows the page shows.
class KindStripTest : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    // The kind is set before step 1 because that step picks the source page from it.
    doc->m_jobKind = kJobKindFileBackup;
    View().GoToStep(1);
    strip = std::make_unique<CBackupKindStrip>(*doc, nullptr);  // finds the page through the document
    doc->SetModifiedFlag(FALSE);
  }
  void TearDown() override {
    // The strip was built on a reference to the document, so it goes before the base fixture is
    // torn down.
    strip.reset();
    WizardTest::TearDown();
  }
  void Click(int radio) {
    // The radios of one group: a click marks one and clears the others.
    for (int r : {kFileKindRadio, kContinuousKindRadio, kImageKindRadio}) radios.checks[r] = r == radio;
    // The marks must be in place before this call, since the strip ignores a click on a radio that
    // does not read as checked.
    strip->OnCommand(radio, options::kNotifyClicked);
  }
  // The strip goes on using this object after OnInitialUpdate: ShowJobKind takes no argument and
  // still changes these marks. It is declared before the strip and so is destroyed after it.
  FakeRadios radios;
  std::unique_ptr<CBackupKindStrip> strip;
};

// The rows run in order on one document, so a row starts from the kind the row before left. In the
// fifth row the kind is already the image kind, and the click must still mark the document
// modified.
TEST_F(KindStripTest, EachRadioWritesKindCategoryAndEmergencyFlagAndShowsItsSourcePage) {
  strip->OnInitialUpdate(radios);
  struct Case {
    int radio;
    DWORD emergencyBefore;
    DWORD kind, category, emergencyAfter;
    P sourcePage;
  } cases[] = {
      {kContinuousKindRadio, 1, kJobKindContinuous, 7, 0, P::Filter},
      {kFileKindRadio, 1, kJobKindFileBackup, 1, 0, P::FileSource},
      {kImageKindRadio, 1, kJobKindImage, 1, 1, P::ImageSource},  // an emergency image stays one
      {kImageKindRadio, 0, kJobKindImage, 1, 0, P::ImageSource},
      {kImageKindRadio, 1, kJobKindImage, 1, 1, P::ImageSource},  // clicked again: same result
      {kContinuousKindRadio, 0, kJobKindContinuous, 7, 0, P::Filter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radio);
    doc->m_imageType = c.emergencyBefore;
    // No row expects category 3, so a category that the click failed to write would show.
    doc->m_backupSchedule.category = 3;
    doc->SetModifiedFlag(FALSE);
    Click(c.radio);
    EXPECT_EQ(doc->m_jobKind, c.kind);
    EXPECT_EQ(doc->m_backupSchedule.category, c.category);
    EXPECT_EQ(doc->m_imageType, c.emergencyAfter);
    EXPECT_TRUE(doc->IsModified());
    EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, c.sourcePage}));
  }
}

TEST_F(KindStripTest, AClickOnARadioNotCheckedChangesNothing) {
  strip->OnInitialUpdate(radios);
  doc->SetModifiedFlag(FALSE);
  // The two guards are tried apart: the first two commands are clicks on unmarked radios, the
  // third is for the marked radio but is no click. As the job already is a file backup, the
  // modified flag is what would betray that third one.
  radios.checks = {{kFileKindRadio, 1}};
  for (int radio : {kContinuousKindRadio, kImageKindRadio}) strip->OnCommand(radio, options::kNotifyClicked);
  strip->OnCommand(kFileKindRadio, options::kNotifySelChange);  // not a click
  EXPECT_EQ(doc->m_jobKind, kJobKindFileBackup);
  EXPECT_FALSE(doc->IsModified());
}

TEST_F(KindStripTest, FirstUpdateChecksTheDocumentsKindAndRunsItsHandler) {
  struct Case {
    DWORD kind;
    int radio;
    DWORD category;
  } cases[] = {{kJobKindContinuous, kContinuousKindRadio, 7},
               {kJobKindFileBackup, kFileKindRadio, 1},
               {kJobKindImage, kImageKindRadio, 1},
               {kJobKindMigration, kImageKindRadio, 1}};  // any other kind: the image radio
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeRadios fresh;
    CBackupKindStrip made(*doc, &View());
    // The kind changes after the strip is built, so the test holds only if the strip reads the
    // document at its first update and not in its constructor.
    doc->m_jobKind = c.kind;
    doc->m_backupSchedule.category = 0;
    made.OnInitialUpdate(fresh);
    EXPECT_EQ(fresh.GetCheck(c.radio), 1);
    // Running the handler writes the kind back, which turns a migration job into an image job.
    EXPECT_EQ(doc->m_jobKind, c.kind == kJobKindMigration ? kJobKindImage : c.kind);
    EXPECT_EQ(doc->m_backupSchedule.category, c.category);
  }
}

// ShowJobKind writes all three radios, and for a migration job it leaves them all clear.
// CheckKindRadio marks one and clears none, and it takes the image radio, 5781, for a migration
// job.
TEST_F(KindStripTest, ShowJobKindChecksOnlyTheKindsRadioAndCheckKindRadioLeavesTheOthers) {
  strip->OnInitialUpdate(radios);
  struct Case {
    DWORD kind;
    std::map<int, int> shown;   // after ShowJobKind
    std::map<int, int> checked;  // after CheckKindRadio from all three marked
  } cases[] = {
      {kJobKindContinuous, {{5776, 0}, {5777, 1}, {5781, 0}}, {{5776, 1}, {5777, 1}, {5781, 1}}},
      {kJobKindFileBackup, {{5776, 1}, {5777, 0}, {5781, 0}}, {{5776, 1}, {5777, 1}, {5781, 1}}},
      {kJobKindImage, {{5776, 0}, {5777, 0}, {5781, 1}}, {{5776, 1}, {5777, 1}, {5781, 1}}},
      {kJobKindMigration, {{5776, 0}, {5777, 0}, {5781, 0}}, {{5776, 1}, {5777, 1}, {5781, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    doc->m_jobKind = c.kind;
    strip->ShowJobKind();
    EXPECT_EQ(radios.checks, c.shown);
    radios.checks = {{5776, 0}, {5777, 0}, {5781, 0}};
    strip->CheckKindRadio();
    const int expected = c.kind == kJobKindContinuous ? 5777 : c.kind == kJobKindFileBackup ? 5776 : 5781;
    for (int r : {5776, 5777, 5781}) EXPECT_EQ(radios.GetCheck(r), r == expected ? 1 : 0);
    // Starting from three marks shows what a start from none cannot: that the two other radios are
    // left alone.
    radios.checks = {{5776, 1}, {5777, 1}, {5781, 1}};
    strip->CheckKindRadio();
    EXPECT_EQ(radios.checks, c.checked);
  }
}

TEST_F(KindStripTest, LayoutFromTheFileRadiosSize) {
  // The radios stand side by side, one width apart: 82, 82 + 120 = 202, 202 + 120 = 322. The
  // right-hand place follows at 322 + 120 = 442, and the label fills the 82 to the left of the
  // first radio. Both of these have their top at 47, one below the radios' bottom edge at 10 + 36
  // = 46.
  const KindStripLayout l = LayKindStrip(120, 36, 14, 90, 20);
  EXPECT_EQ(l.continuous.x, 82);
  EXPECT_EQ(l.file.x, 202);
  EXPECT_EQ(l.image.x, 322);
  for (const KindStripPlace& p : {l.continuous, l.file, l.image}) {
    EXPECT_EQ(p.y, 10);
    EXPECT_EQ(p.w, 120);
    EXPECT_EQ(p.h, 36);
  }
  EXPECT_EQ((std::vector<int>{l.label.x, l.label.y, l.label.w, l.label.h}), (std::vector<int>{0, 47, 82, 14}));
  EXPECT_EQ((std::vector<int>{l.right.x, l.right.y, l.right.w, l.right.h}), (std::vector<int>{442, 47, 90, 20}));
}

}  // namespace
}  // namespace vaultdesk::backup::testing
