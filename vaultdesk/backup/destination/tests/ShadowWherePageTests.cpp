// The continuous destination page: the revision count as it is typed, the
// three keep modes of new and changed jobs, the name and description, and
// the folder dialog's answers refused on a CD-ROM drive, off the drives and
// inside (or around) a checked source.
#include "vaultdesk/backup/destination/tests/DestinationTestSupport.h"

#include "vaultdesk/backup/destination/DestinationStrings.h"
#include "vaultdesk/backup/destination/ShadowWherePage.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include "platform/files/FileSystem.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace vaultdesk::backup;
using destination_test::U8;
using vaultdesk::options::FakeOptionPageControls;
using vaultdesk::options::kChecked;
using vaultdesk::options::kNotifyChanged;
using vaultdesk::options::kNotifyClicked;
using vaultdesk::options::kUnchecked;

namespace {

// Drives the continuous destination page without a window: a test puts text or a check mark into
// the fake controls, sends the matching command, and compares the controls, the page and the job
// document afterwards. The page and its document share the job's fields, so an edit has to arrive
// in both. MakePage attaches the page to the document before its two start-up calls, and the job
// kind is set earlier still. The folder test builds the same parts itself, because it also needs
// drives and a checked source.
class ShadowWherePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_doc = destination_test::MakeDocument(m_ui);
    m_doc->m_jobKind = kJobKindContinuous;
  }
  // The caller owns the page while the document gets a plain pointer to it; a page held in the
  // test's body is gone before the fixture's document is.
  std::unique_ptr<CBackupShadowWherePage> MakePage() {
    auto page = std::make_unique<CBackupShadowWherePage>(BackupStepContext{m_doc.get(), &m_host, &m_ui, {}}, m_controls);
    m_doc->AddView(page.get());
    page->OnInitDialog();
    page->OnInitialUpdate();
    return page;
  }
  int CheckedRadio() const {
    for (int id : {kIdKeepEvery, kIdKeepCount, kIdKeepNone})
      if (m_controls.GetCheck(id) == kChecked) return id;
    return 0;
  }

  // The document keeps a pointer to m_ui, so it is declared last and destroyed first.
  FakeUiServices m_ui;
  destination_test::FakeHost m_host;
  FakeOptionPageControls m_controls;
  std::unique_ptr<CTarvik32Doc> m_doc;
};

// A number over 100 loses its last digit once, and what is still over 100 becomes 100: 150 gives
// 15, 101 gives 10, 99999999999 gives 100 (dropping digits until it fitted would give 99). Zero,
// an empty field and letters give 1.
TEST_F(ShadowWherePageTest, TheCountAsTyped) {
  auto page = MakePage();
  const struct {
    const char16_t* typed;
    int count;
    const char* shown;  // what the count field shows afterwards
  } cases[] = {
      {u"150", 15, "15"}, {u"0", 1, "1"},     {u"7", 7, "7"},     {u"100", 100, "100"}, {u"101", 10, "10"},
      {u"1000", 100, "100"}, {u"", 1, "1"}, {u"abc", 1, "1"}, {u"99999999999", 100, "100"},
  };
  for (const auto& c : cases) {
    m_controls.SetText(kIdRevisionCount, c.typed);
    // The page reads the field on this notification and writes the corrected count back into it,
    // so "101" is shown as "10".
    page->OnCommand(kIdRevisionCount, kNotifyChanged);
    EXPECT_EQ(page->GetRevisionCount(), c.count) << U8(CString(c.typed));
    EXPECT_EQ(U8(m_controls.GetText(kIdRevisionCount)), c.shown) << U8(CString(c.typed));
    EXPECT_EQ(m_doc->m_revisionCount, static_cast<DWORD>(c.count));
  }
  // The spin's arrows stay within 1 and 100.
  m_controls.SetText(kIdRevisionCount, u"100");
  page->OnCommand(kIdRevisionCount, kNotifyChanged);
  // A step up at 100 is dropped, not remembered: the step down after it gives 99, where a hidden
  // 101 would give 100.
  page->OnSpin(+1);
  EXPECT_EQ(page->GetRevisionCount(), 100);
  page->OnSpin(-1);
  EXPECT_EQ(U8(m_controls.GetText(kIdRevisionCount)), "99");
}

TEST_F(ShadowWherePageTest, ANewJobKeepsEveryRevisionAndAChangedJobShowsItsMode) {
  // A folder left in the document must not reach a new job; the page is expected to start with an
  // empty one.
  m_doc->m_continuousDestination = u"D:\\Left over";
  auto page = MakePage();
  EXPECT_EQ(m_host.wizardMode, kModeNewContinuous) << "a new job becomes a new continuous job";
  EXPECT_EQ(CheckedRadio(), kIdKeepEvery);
  EXPECT_EQ(m_doc->m_revisionMode, 1u);
  EXPECT_FALSE(m_controls.IsEnabled(kIdRevisionCount));
  EXPECT_FALSE(m_controls.IsEnabled(kIdRevisionSpin));
  EXPECT_FALSE(m_controls.IsEnabled(kIdShadowFolder)) << "the folder is never typed";
  EXPECT_TRUE(page->GetDestinationFolder().IsEmpty());
  EXPECT_EQ(U8(m_controls.GetText(kIdShadowJobName)), U8(m_doc->MakeDefaultJobName()));
  EXPECT_EQ(U8(m_controls.GetText(kIdRevisionCount)), "1");

  // The count radio enables the count; the other two keep it but disable it.
  m_controls.SetCheck(kIdKeepEvery, kUnchecked);
  m_controls.SetCheck(kIdKeepCount, kChecked);
  page->OnCommand(kIdKeepCount, kNotifyClicked);
  EXPECT_TRUE(m_controls.IsEnabled(kIdRevisionCount));
  m_controls.SetText(kIdRevisionCount, u"12");
  page->OnCommand(kIdRevisionCount, kNotifyChanged);
  m_controls.SetCheck(kIdKeepCount, kUnchecked);
  m_controls.SetCheck(kIdKeepNone, kChecked);
  page->OnCommand(kIdKeepNone, kNotifyClicked);
  EXPECT_EQ(m_doc->m_revisionMode, 3u);
  EXPECT_FALSE(m_controls.IsEnabled(kIdRevisionCount));
  EXPECT_EQ(U8(m_controls.GetText(kIdRevisionCount)), "12") << "the last count stays in the field";

  // Changed jobs, by their stored mode.
  const struct {
    DWORD mode, count;
    int radio;
    const char* shown;
    bool countEnabled;
  } cases[] = {{2, 7, kIdKeepCount, "7", true}, {1, 9, kIdKeepEvery, "7", false}, {3, 9, kIdKeepNone, "7", false}};
  // The order of the cases matters. The stored count is loaded only in mode 2, so the first case
  // puts 7 in the field, and the modes 1 and 3 leave that 7 there although the document says 9.
  for (const auto& c : cases) {
    // Set before OnRefresh so that the page takes the stored job; as a new job it would fall back
    // to its defaults.
    m_host.wizardMode = kModeChangeContinuous;
    m_doc->m_revisionMode = c.mode;
    m_doc->m_revisionCount = c.count;
    m_doc->m_backupJobName = u"Mirror";
    m_doc->m_continuousDestination = u"E:\\Mirror";
    page->OnRefresh();
    EXPECT_EQ(CheckedRadio(), c.radio) << c.mode;
    EXPECT_EQ(U8(m_controls.GetText(kIdRevisionCount)), c.shown) << c.mode;
    EXPECT_EQ(m_controls.IsEnabled(kIdRevisionCount), c.countEnabled) << c.mode;
    EXPECT_EQ(m_doc->m_revisionMode, c.mode);
    EXPECT_EQ(U8(page->GetDestinationFolder()), "E:\\Mirror");
    EXPECT_EQ(U8(m_controls.GetText(kIdShadowJobName)), "Mirror");
  }
}

TEST_F(ShadowWherePageTest, NameTrimmedDescriptionAsTypedAndReloadOnAnotherKind) {
  auto page = MakePage();
  m_controls.SetText(kIdShadowJobName, u"  Mirror  ");
  page->OnCommand(kIdShadowJobName, kNotifyChanged);
  m_controls.SetText(kIdShadowDescription, u" my files ");
  page->OnCommand(kIdShadowDescription, kNotifyChanged);
  EXPECT_EQ(U8(m_doc->m_backupJobName), "Mirror");
  EXPECT_EQ(U8(m_doc->m_description), " my files ");

  // The dialog is offered the name already trimmed, and its answer is trimmed in turn, here of the
  // blank at its end.
  m_ui.fileNameAnswers = {CString(u"Mirror_PC1 ")};
  page->OnCommand(kIdShadowFileName, kNotifyClicked);
  EXPECT_EQ(U8(m_ui.fileNamePresets.at(0)), "Mirror");
  EXPECT_EQ(U8(m_doc->m_backupJobName), "Mirror_PC1");

  // Shown again for the same kind: nothing reloads; for another kind it does.
  m_host.destinationKindSeen = static_cast<int>(kJobKindContinuous);
  page->OnShowWindow();
  EXPECT_EQ(U8(m_controls.GetText(kIdShadowDescription)), " my files ");
  m_host.destinationKindSeen = static_cast<int>(kJobKindFileBackup);
  page->OnShowWindow();
  EXPECT_TRUE(m_controls.GetText(kIdShadowDescription).IsEmpty()) << "a new continuous job's defaults";
  EXPECT_EQ(m_host.destinationKindSeen, static_cast<int>(kJobKindContinuous));
}

class ShadowFolderTest : public keepline::testing::MachineRootTest {};

TEST_F(ShadowFolderTest, TheFolderDialogsAnswersAcceptedOrRefused) {
  for (const char* dir : {"c/Data", "c/Data2", "c/Data/dest", "opt"}) fs::create_directories(Root().Under(dir));
  // C: is an ordinary folder and O: an optical drive, which the CD-ROM refusal needs; the drives
  // are set up before the page is made.
  Root().WritePlatformIni("[drives]\nC=c\nO=;optical=opt/o\n");
  if (platform::GetDriveTypeW(u"O:\\") != DRIVE_CDROM) GTEST_SKIP() << "no simulated optical drive here";
  FakeUiServices ui;
  destination_test::FakeHost host;
  FakeOptionPageControls controls;
  auto doc = destination_test::MakeDocument(ui);
  doc->m_jobKind = kJobKindContinuous;
  // Declared after the document, because its destructor calls RemoveView on a document that must
  // still exist.
  destination_test::FakeShadowSources sources;
  sources.paths = {CString(u"c:\\data\\"), CString(u"C:\\Other\\notes.txt")};
  doc->AddView(&sources);
  CBackupShadowWherePage page(BackupStepContext{doc.get(), &host, &ui, {}}, controls);
  doc->AddView(&page);
  page.OnInitDialog();
  page.OnInitialUpdate();

  const struct {
    const char16_t* answer;  // empty: cancelled
    UINT message;            // 0: taken
    const char* shown;       // the field's text after it, below C:'s folder
  } cases[] = {
      {u"C:\\Data2", 0, "Data2"},
      {u"C:\\Data\\dest", kMsgDestinationInsideSource, "Data2"},
      {u"C:\\", kMsgDestinationInsideSource, "Data2"},
      {u"C:\\Other\\notes.txt\\x", kMsgDestinationInsideSource, "Data2"},
      {u"O:\\backup", kMsgFolderOnCdrom, "Data2"},
      {u"/srv/elsewhere", kMsgFolderOnNoDrive, "Data2"},
      {u"", 0, "Data2"},
      {u"C:\\Data2\\Later", 0, "Data2/Later"},
  };
  // The last folder taken, carried from case to case: after C:\Data2 is accepted, the refusals and
  // the cancelled dialog must all leave it in place.
  CString expected;
  for (const auto& c : cases) {
    // Cleared in each turn so that the checks below see only this answer's messages.
    ui.messages.clear();
    ui.folderAnswers = {CString(c.answer)};
    page.OnCommand(kIdBrowseFolder, kNotifyClicked);
    const CString what(c.answer);
    if (c.message) {
      ASSERT_EQ(ui.MessageIds(), std::vector<UINT>{c.message}) << U8(what);
    } else {
      EXPECT_TRUE(ui.messages.empty()) << U8(what);
      // An empty answer stands for a cancelled dialog, which shows no message but changes no
      // folder either.
      if (!what.IsEmpty()) expected = what;
    }
    // The field shows the Linux folder; the job keeps the Windows form.
    EXPECT_EQ(U8(controls.GetText(kIdShadowFolder)), Root().OnC(c.shown)) << U8(what);
    EXPECT_EQ(U8(page.GetDestinationFolder()), U8(expected)) << U8(what) << ": a refusal changes nothing";
    EXPECT_EQ(U8(doc->m_continuousDestination), U8(expected));
  }
  EXPECT_EQ(U8(ui.folderTitles.at(0)), U8(DestinationText(kTextBrowseTitle)));
}

}  // namespace
