// The backup page's step machine over stand-in step pages and a real job
// document: the checks before the start page with their messages and the
// step each sends the user to, the step buttons, which pages are shown,
// reloading by wizard mode, the options step, scaling and the volume's
// file system through the drive table.
#include "vaultdesk/backup/wizard/tests/BackupWizardFakes.h"

#include "jobdef/jobfiles/JobFileReader.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "platform/paths/PathMap.h"
#include "vaultdesk/backup/wizard/BackupStrings.h"

#include <filesystem>

#include <functional>

namespace vaultdesk::backup::testing {
namespace {

using P = BackupPage;

// A computer with one checked item of path `path` below it.
std::unique_ptr<CHostNode> ComputerWith(const std::vector<CString>& paths) {
  auto host = std::make_unique<CHostNode>(CString(u"PC1"), CString(u"127.0.0.1"));
  // One checked item is made for each path, so a list of two blank paths gives a computer with two
  // checked items and still no usable source.
  for (const CString& path : paths) {
    auto item = std::make_unique<CLocationNode>(CLocationNode::kKindFolder, path, path);
    item->SetHasCheckBox(true);
    // The computer takes the item over, which leaves `item` null; the check mark has to be set
    // through the returned pointer.
    CLocationNode* added = host->AddChild(std::move(item));
    added->SetCheckState(CLocationNode::kChecked);
  }
  return host;
}

// The members are public because the arrange functions of the validation table reach them through
// a BackupViewTest reference, which protected access would not allow.
class BackupViewTest : public WizardTest {
 public:
  // The file job's folder tree and its computers.
  FakeDirView dirView;
  // The folder tree's roots are plain pointers into these computers. The list is not cleared
  // between table rows, so a computer lives until the fixture ends and its address stays good
  // while the list grows.
  std::vector<std::unique_ptr<CHostNode>> computers;
  CLocationNode destination{CLocationNode::kKindFolder, CString(u"C:\\Sets"), CString(u"C:\\Sets")};
  CLocationNode volumeE{CLocationNode::kKindFolder, CString(u"E:"), CString(u"E:")};
  // The same drive as volumeE in its other spelling, with the backslash, for the check that must
  // recognise both.
  CLocationNode volumeERoot{CLocationNode::kKindFolder, CString(u"E:\\"), CString(u"E:\\")};
  CLocationNode volumeC{CLocationNode::kKindFolder, CString(u"C:"), CString(u"C:")};

  // Kept apart from SetUp so that a test can have a file job without a folder tree.
  void AttachDirView() { doc->AddView(&dirView); }
  void TearDown() override {
    // The folder tree is a member that outlives a row's document, so it is taken off before the
    // base fixture is torn down. Tests that never attached it have no document here and skip the
    // step.
    if (dirView.GetDocument()) doc->RemoveView(&dirView);
    WizardTest::TearDown();
  }
  // A job of `kind` named "Job" on step 1, its pages made.
  void Begin(DWORD kind) {
    doc->m_jobKind = kind;
    // A name is needed because a blank one fails the check with kValidNoName, which would hide the
    // result a row is after.
    doc->m_backupJobName = u"Job";
    View().ShowSourceTypePage();
  }
};

// One row of the validation table. `arrange` runs twice for a row, each time on a fresh fixture,
// so it must build everything it needs and rely on nothing from an earlier run.
struct ValidateCase {
  const char* what;
  std::function<void(BackupViewTest&)> arrange;
  int code;
  // Empty when the check passes, and also for kValidScheduleRefused, where the backup page adds no
  // message of its own.
  std::vector<UINT> messages;
  // The page the user is left on (Start when the check passed and step 4
  // went on).
  P shownAfterStep4;
};

TEST_F(BackupViewTest, ValidateSelectionCodesMessagesAndWhereTheUserIsSent) {
  const auto fileJob = [](std::vector<CString> paths, bool withDestination) {
    // The values are captured by copy because the returned function runs long after fileJob's
    // parameters are gone.
    return [paths, withDestination](BackupViewTest& t) {
      t.Begin(kJobKindFileBackup);
      t.AttachDirView();
      t.computers.push_back(ComputerWith(paths));
      t.dirView.roots = {t.computers.back().get()};
      if (withDestination) {
        // The page has to be shown first, since its fake exists only once the backup page has made
        // it. Without a destination the page is never made, and the check must cope with that too.
        t.View().ShowWhereToPage();
        t.windows->whereTo->destinations = {&t.destination};
      }
    };
  };
  const auto continuousJob = [](std::vector<CString> paths, CString folder, bool nonLocal, int category,
                                bool schedulePage) {
    return [=](BackupViewTest& t) {
      t.Begin(kJobKindContinuous);
      t.View().ShowShadowSourcePage();
      t.windows->shadowSource->paths = paths;
      // The network rows set this flag beside their path; together with category 7 it leads to
      // kValidNetworkContinuous.
      t.windows->shadowSource->nonLocal = nonLocal;
      t.View().ShowShadowWherePage();
      t.windows->shadowWhere->folder = folder;
      // This is the category that counts while the schedule page has not been made; the row
      // without that page gets its 7 from here.
      t.doc->m_backupSchedule.category = static_cast<DWORD>(category);
      if (schedulePage) {
        t.View().ShowSchedulePage();
        t.windows->schedule->category = category;
        // With 7 on the page and 1 in the document, a check that read the document would pass the
        // network job and miss code 5.
        t.doc->m_backupSchedule.category = 1;  // the page's choice is what counts
      }
    };
  };
  const auto imageJob = [](DWORD type, int emergency,
                           std::vector<int> which, std::map<std::u16string, std::u16string> names,
                           bool withDestination) {
    return [=](BackupViewTest& t) {
      t.Begin(kJobKindImage);
      t.doc->m_imageBackupType = type;
      t.doc->m_imageType = static_cast<DWORD>(emergency);
      CLocationNode* all[] = {&t.volumeE, &t.volumeERoot, &t.volumeC};
      // `which` holds indexes into `all`: 0 is E:, 1 is E: with its backslash and 2 is C:. The row
      // with {2, 0} puts the ext4 volume first, so looking at the first volume alone would miss
      // the FAT32 one behind it.
      for (int i : which) t.windows->imageSource->volumes.push_back(all[i]);
      t.fileSystems = names;
      if (withDestination) {
        t.View().ShowWhereToPage();
        t.windows->whereTo->destinations = {&t.destination};
      }
    };
  };
  // The keys are drive roots with a backslash, the form in which volumeFileSystem is asked,
  // although most of the nodes are named without one. GetVolumeFileSystem itself answers nothing
  // for a path with the backslash, so the row that names E: by its root shows that the check deals
  // with that spelling first.
  const std::map<std::u16string, std::u16string> fat32{{u"E:\\", u"FAT32"}, {u"C:\\", u"ext4"}};
  const std::map<std::u16string, std::u16string> vfat{{u"E:\\", u"vfat"}};
  const std::map<std::u16string, std::u16string> ext4{{u"E:\\", u"ext4"}, {u"C:\\", u"ext4"}};

  // Apart from the fault it is about, a row is complete, so its code comes from one cause. A blank
  // path does not count as a source, but one real path beside it is enough. An emergency image
  // needs no volume, and FAT matters for an incremental image while a full image of the same
  // volume passes.
  const ValidateCase cases[] = {
      {"file job without a folder tree",
       [](BackupViewTest& t) {
         t.Begin(kJobKindFileBackup);
         t.View().ShowWhereToPage();
         // The destination is given so that the missing source is the only thing left to report.
         t.windows->whereTo->destinations = {&t.destination};
       },
       kValidNoSource, {636}, P::FileSource},
      {"file job whose computers hold only blank paths", fileJob({u"", u"   "}, true), kValidNoSource, {636},
       P::FileSource},
      {"file job with a source and no destination page", fileJob({u"C:\\Data"}, false), kValidNoDestination, {637},
       P::WhereTo},
      {"file job with a blank path, then a real one", fileJob({u" ", u"C:\\Data"}, true), kValidOk, {}, P::Start},
      {"file job named only with blanks",
       [fileJob](BackupViewTest& t) {
         fileJob({u"C:\\Data"}, true)(t);
         // The name is replaced after the shared arrangement, because Begin sets it to "Job".
         // Spaces and a tab count as no name.
         t.doc->m_backupJobName = u"  \t ";
       },
       kValidNoName, {858}, P::WhereTo},
      {"continuous job without sources", continuousJob({}, u"C:\\Dest", false, 7, false), kValidNoSource, {636},
       P::ShadowSource},
      {"continuous job without a destination folder", continuousJob({u"C:\\Data"}, u"", false, 7, false),
       kValidNoDestination, {637}, P::ShadowWhere},
      {"network source with category 7 on the schedule page",
       continuousJob({u"\\\\server\\share"}, u"C:\\Dest", true, 7, true), kValidNetworkContinuous, {887},
       P::Schedule},
      {"network source with category 7, schedule page never made",
       continuousJob({u"\\\\server\\share"}, u"C:\\Dest", true, 7, false), kValidNetworkContinuous, {887},
       P::Schedule},
      {"network source with another category", continuousJob({u"\\\\server\\share"}, u"C:\\Dest", true, 2, true),
       kValidOk, {}, P::Start},
      {"local sources with category 7", continuousJob({u"C:\\Data"}, u"C:\\Dest", false, 7, true), kValidOk, {},
       P::Start},
      {"image job without a volume", imageJob(kBackupTypeFull, 0, {}, ext4, true), kValidNoSource, {636},
       P::ImageSource},
      {"image job without a volume, emergency image", imageJob(kBackupTypeFull, 1, {}, ext4, true), kValidOk,
       {}, P::Start},
      {"incremental image of a FAT32 volume", imageJob(kBackupTypeIncremental, 0, {2, 0}, fat32, true),
       kValidFatIncremental, {1481}, P::ImageSource},
      {"incremental image of a volume Linux calls vfat", imageJob(kBackupTypeIncremental, 0, {0}, vfat, true),
       kValidFatIncremental, {1481}, P::ImageSource},
      {"incremental image of a FAT volume named by its root", imageJob(kBackupTypeIncremental, 0, {1}, fat32, true),
       kValidFatIncremental, {1481}, P::ImageSource},
      {"full image of the same FAT32 volume", imageJob(kBackupTypeFull, 0, {0}, fat32, true), kValidOk, {},
       P::Start},
      {"incremental image of ext4 volumes", imageJob(kBackupTypeIncremental, 0, {0, 2}, ext4, true), kValidOk,
       {}, P::Start},
      {"image job without a destination", imageJob(kBackupTypeFull, 0, {0}, ext4, false), kValidNoDestination,
       {637}, P::WhereTo},
      {"schedule page refuses its settings",
       [fileJob](BackupViewTest& t) {
         fileJob({u"C:\\Data"}, true)(t);
         t.View().ShowSchedulePage();
         // Zero is the schedule page's refusal. The page had to be shown before, as a schedule
         // page that was never made is not asked.
         t.windows->schedule->applyResult = 0;
       },
       kValidScheduleRefused, {}, P::Schedule},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Tearing down first pairs with the SetUp the test framework has already run, and the last
    // SetUp of the loop is matched by the framework's own TearDown at the end.
    TearDown();
    SetUp();
    c.arrange(*this);
    // Cleared after arranging, so that the list holds the messages of the check alone.
    ui.messages.clear();
    const int code = View().ValidateSelection();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(ui.MessageIds(), c.messages);
    for (const auto& m : ui.messages) {
      EXPECT_EQ(m.style, kMbOk);
      EXPECT_FALSE(m.text.IsEmpty());
      EXPECT_EQ(m.text, BackupString(m.id));
    }
    // The same through the start step: a failure leaves the user on the
    // step that mends it, success shows the start page.
    TearDown();
    // Set up again so that the start step is judged without anything the direct call may have left
    // in the pages.
    SetUp();
    c.arrange(*this);
    ui.messages.clear();
    View().GoToStep(4);
    EXPECT_EQ(ui.MessageIds(), c.messages);
    const std::vector<P> shown = windows->Shown();
    // A search and not a comparison, because a source page is shown together with the kind strip,
    // while the destination and schedule pages stand alone.
    EXPECT_NE(std::find(shown.begin(), shown.end(), c.shownAfterStep4), shown.end())
        << "shown: " << shown.size();
    if (c.code == kValidOk) {
      EXPECT_EQ(shown, std::vector<P>{P::Start});
      EXPECT_EQ(windows->start->summaries, 1);
      // The list counts from zero, so the current mark in fourth place belongs to button 4.
      EXPECT_EQ(frame.States(), (std::vector<int>{0, 0, 0, kStepCurrent, 0, 0}));
    }
  }
}

TEST_F(BackupViewTest, ContinuousJobAfterAFailedSourceCheckShowsTheSourcePageNotTheFilter) {
  Begin(kJobKindContinuous);
  EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, P::Filter}));
  EXPECT_EQ(View().showShadowSources, 0);
  // Going to the schedule first takes the user off step 1, so the button states below prove that
  // the failed check brought them back.
  View().GoToStep(3);
  View().GoToStep(4);
  EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{636});
  // The failed check sets this flag, and step 1 reads it to choose the source page in place of the
  // filter. It stays set, which is why the later return to step 1 shows the source page again.
  EXPECT_EQ(View().showShadowSources, 1);
  EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, P::ShadowSource}));
  EXPECT_EQ(frame.States(), (std::vector<int>{kStepCurrent, 0, 0, 0, 0, 0}));
  // Back on step 1 later, still the source page.
  View().GoToStep(2);
  View().GoToStep(1);
  EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, P::ShadowSource}));
}

TEST_F(BackupViewTest, StartStepWithTheSchedulePageNeverShownChecksNoSchedule) {
  Begin(kJobKindContinuous);
  View().ShowShadowSourcePage();
  windows->shadowSource->paths = {u"C:\\Data"};
  View().ShowShadowWherePage();
  windows->shadowWhere->folder = u"C:\\Dest";
  View().GoToStep(4);
  // The check must not make the page just to ask it: the pointer is still null and the job passes.
  EXPECT_EQ(windows->schedule, nullptr);
  EXPECT_EQ(windows->Shown(), std::vector<P>{P::Start});
  // Once made, its settings are applied at every start step.
  View().GoToStep(3);
  View().GoToStep(4);
  View().GoToStep(4);
  // Two start steps after the page was made give two calls; showing the page at step 3 adds none.
  EXPECT_EQ(windows->schedule->applyCalls, 2);
}

// Steps 4 and 6 are not in the table because they do more than switch pages: one runs the checks,
// the other opens the options sheet. Tests of their own cover them.
TEST_F(BackupViewTest, StepsOutsideOneToSixActAsStepOneAndTheirButtons) {
  struct Case {
    int step;
    std::vector<P> shown;
    std::vector<int> states;
    WORD backupStep;
  } cases[] = {
      {0, {P::KindStrip, P::FileSource}, {3, 0, 0, 0, 0, 1}, 1},
      {7, {P::KindStrip, P::FileSource}, {3, 0, 0, 0, 0, 1}, 1},
      {-3, {P::KindStrip, P::FileSource}, {3, 0, 0, 0, 0, 1}, 1},
      {1, {P::KindStrip, P::FileSource}, {3, 0, 0, 0, 0, 1}, 1},
      {2, {P::WhereTo}, {0, 3, 0, 0, 0, 1}, 2},
      {3, {P::Schedule}, {0, 0, 3, 0, 0, 1}, 3},
      {5, {}, {0, 0, 0, 0, 3, 1}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TearDown();
    SetUp();
    doc->m_jobKind = kJobKindFileBackup;
    // Button 6 disabled first: step 1 sets it back to normal.
    frame.model.SetButtonState(6, kStepDisabled);
    // No step expects 9, so a step that failed to record itself would show.
    frame.model.backupStep = 9;
    View().GoToStep(c.step);
    // Step 5 hands over to the frame's report page, which is none of the backup page's own, so the
    // frame's counter is checked below instead.
    if (c.step != 5) {
      EXPECT_EQ(windows->Shown(), c.shown);
    }
    std::vector<int> states = c.states;
    // The table writes 1, disabled, for button 6 in all its rows. The rows that act as step 1
    // expect it normal again, while steps 2, 3 and 5 leave it disabled.
    if (c.step == 1 || c.step == 0 || c.step == 7 || c.step == -3) states[5] = kStepNormal;
    EXPECT_EQ(frame.States(), states);
    EXPECT_EQ(frame.model.backupStep, c.backupStep);
    EXPECT_EQ(frame.reportPages, c.step == 5 ? 1 : 0);
    EXPECT_EQ(View().currentPage, c.step == 2 ? kCurrentDestination : c.step == 3 ? kCurrentSchedule
                                 : c.step == 5 ? kCurrentKindStrip : kCurrentSource);
  }
}

// Each condition is tried alone: first the countdown with a frame, then no frame without a
// countdown. Steps 0 to 7 cover the six real ones and a stray one on either side. Not even a page
// may be made, so the list of created pages must stay empty.
TEST_F(BackupViewTest, NothingHappensDuringTheCountdownOrWithoutAFrame) {
  doc->m_jobKind = kJobKindFileBackup;
  View().countdownActive = 1;
  for (int step = 0; step <= 7; ++step) View().GoToStep(step);
  frame.present = false;
  View().countdownActive = 0;
  for (int step = 0; step <= 7; ++step) View().GoToStep(step);
  EXPECT_TRUE(windows->created.empty());
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_TRUE(ui.sheetCaptions.empty());
}

TEST_F(BackupViewTest, PagesPerKindAreMadeOnceAndOnlyOneGroupIsShown) {
  // The job's kind is changed straight in the document between steps, so the test depends on each
  // step reading the kind afresh.
  doc->m_jobKind = kJobKindImage;
  View().GoToStep(1);
  EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, P::ImageSource}));
  View().GoToStep(2);
  EXPECT_EQ(windows->Shown(), std::vector<P>{P::WhereTo});
  // Step 1 came before and is not in the list, so it moved no focus.
  EXPECT_EQ(windows->focused, std::vector<P>{P::WhereTo});
  doc->m_jobKind = kJobKindContinuous;
  View().GoToStep(2);
  EXPECT_EQ(windows->Shown(), std::vector<P>{P::ShadowWhere});
  View().GoToStep(1);
  EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, P::Filter}));
  // Step 1 has run twice by now, once making the strip and once finding it made, and together they
  // gave one call.
  EXPECT_EQ(windows->strip->checkKindCalls, 1);
  doc->m_jobKind = kJobKindFileBackup;
  View().showProfileSources = 1;
  View().GoToStep(1);
  EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, P::ProfileSource}));
  EXPECT_EQ(View().currentPage, kCurrentProfileSource);
  View().showProfileSources = 0;
  View().GoToStep(1);
  EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, P::FileSource}));
  // Every page made exactly once.
  std::vector<P> created = windows->created;
  // Sorted so that a page made twice would stand next to itself, where adjacent_find sees it. The
  // copy leaves the recorded order untouched.
  std::sort(created.begin(), created.end());
  EXPECT_EQ(std::adjacent_find(created.begin(), created.end()), created.end());

  // Changing a continuous job: its three pages are made at once so that
  // they load the job.
  TearDown();
  SetUp();
  doc->m_jobKind = kJobKindContinuous;
  View().wizardMode = kModeChangeContinuous;
  View().GoToStep(1);
  // The shadow source and destination pages are made although neither is shown: a page that does
  // not exist yet could not take in the job being changed.
  EXPECT_EQ(windows->created, (std::vector<P>{P::KindStrip, P::ShadowSource, P::Filter, P::ShadowWhere}));
  EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, P::Filter}));
}

TEST_F(BackupViewTest, PagesAreLaidOutBelowTheBandOrOverTheWholePage) {
  // The two resolutions differ so that mixed-up axes would show: 10 at 144 dots per inch is 15,
  // which would end the strip at 45 and not at 47. The scale is replaced before the first step
  // because pages are placed as they are made.
  View().Dpi() = CDpiScale([](int& x, int& y) {
    x = 144;
    y = 120;
    return true;
  });
  doc->m_jobKind = kJobKindFileBackup;
  View().GoToStep(1);
  View().GoToStep(3);
  // 10 at 120 dots per inch is 12 + 1/2, rounded to 13.
  EXPECT_EQ(windows->rects[P::KindStrip], (BackupRect{0, 0, 600, 60 - 13}));
  // The source page starts at the unscaled header height of 60; the strip above it ends 13
  // earlier.
  EXPECT_EQ(windows->rects[P::FileSource], (BackupRect{0, 60, 600, 400}));
  EXPECT_EQ(windows->rects[P::Schedule], (BackupRect{0, 0, 600, 400}));
  // A page 30 high is shorter than the header of 60, so the source page's top is held at the
  // bottom edge and its height becomes 0.
  windows->client = {0, 0, 800, 30};
  View().OnSize();
  // The strip is hidden behind the schedule page here and still gets the new width: OnSize places
  // the pages that are made, shown or not.
  EXPECT_EQ(windows->rects[P::KindStrip], (BackupRect{0, 0, 800, 47}));
  EXPECT_EQ(windows->rects[P::FileSource], (BackupRect{0, 30, 800, 30}));  // never upside down
  EXPECT_EQ(windows->rects[P::Schedule], (BackupRect{0, 0, 800, 30}));
}

TEST_F(BackupViewTest, ReloadFromDocumentReloadsThePagesOfTheModesKind) {
  // The steps up to the table walk through all three kinds to make the pages, because the loop
  // below reads the counters of every one of them.
  doc->m_jobKind = kJobKindContinuous;
  View().GoToStep(1);
  View().ShowShadowSourcePage();
  View().ShowShadowWherePage();
  doc->m_jobKind = kJobKindFileBackup;
  View().GoToStep(1);
  View().ShowProfileSourcePage();
  View().GoToStep(2);
  doc->m_jobKind = kJobKindImage;
  View().GoToStep(1);
  View().GoToStep(3);
  FakePageWindows& w = *windows;
  struct Case {
    int mode;
    int continuous, file, image, whereTo;
  } cases[] = {
      {kModeNewContinuous, 1, 0, 0, 0}, {kModeChangeContinuous, 1, 0, 0, 0}, {kModeNewFile, 0, 1, 0, 1},
      {kModeChangeFile, 0, 1, 0, 1},    {kModeNewImage, 0, 0, 1, 1},         {kModeChangeImage, 0, 0, 1, 1},
      {kModeNewJob, 1, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    for (auto* v : std::initializer_list<int*>{&w.filter->reloads, &w.shadowSource->reloads, &w.shadowWhere->reloads,
                                               &w.fileSource->reloads, &w.profileSource->reloads,
                                               &w.imageSource->reloads, &w.whereTo->reloads, &w.schedule->reloads})
      *v = 0;
    w.strip->showJobKindCalls = 0;
    // The document holds an image job whatever the mode, so a reload that went by the document's
    // kind would reload the wrong pages in the continuous and file rows.
    doc->m_jobKind = kJobKindImage;
    doc->m_backupJobName = u"Mine";
    View().wizardMode = c.mode;
    // Zeroed so that the values checked below must come from this reload.
    View().destinationKindSeen = View().scheduleKindSeen = 0;
    View().ReloadFromDocument();
    EXPECT_EQ(w.filter->reloads, c.continuous);
    EXPECT_EQ(w.shadowSource->reloads, c.continuous);
    EXPECT_EQ(w.shadowWhere->reloads, c.continuous);
    EXPECT_EQ(w.fileSource->reloads, c.file);
    EXPECT_EQ(w.profileSource->reloads, c.file);
    EXPECT_EQ(w.imageSource->reloads, c.image);
    // The file and image kinds share the destination page. A new job reloads the pages of both, so
    // this page is reloaded 1 + 1 = 2 times.
    EXPECT_EQ(w.whereTo->reloads, c.whereTo);
    // The schedule belongs to all kinds and is reloaded once in any of these modes.
    EXPECT_EQ(w.schedule->reloads, 1);
    EXPECT_EQ(w.strip->showJobKindCalls, 1);
    // A new job starts from the defaults: the document's kind and a new name.
    const DWORD kind = c.mode == kModeNewJob ? kJobKindContinuous : kJobKindImage;
    EXPECT_EQ(doc->m_jobKind, kind);
    EXPECT_EQ(doc->m_backupJobName == u"Mine", c.mode != kModeNewJob);
    EXPECT_EQ(View().destinationKindSeen, static_cast<int>(kind));
    EXPECT_EQ(View().scheduleKindSeen, static_cast<int>(kind));
  }
}

TEST_F(BackupViewTest, ResetForNewJobClearsTheProfileChoiceOfAFileJobOnly) {
  for (DWORD kind : {kJobKindFileBackup, kJobKindImage}) {
    SCOPED_TRACE(kind);
    doc->m_jobKind = kind;
    // A mode other than kModeNewJob, since a reload in that one would start the document over with
    // the default kind.
    View().wizardMode = kModeNewFile;
    View().showProfileSources = 1;
    View().ResetForNewJob();
    EXPECT_EQ(View().showProfileSources, kind == kJobKindFileBackup ? 0 : 1);
  }
}

TEST_F(BackupViewTest, OptionsStepRunsTheSheetOnACopyAndKeepsItOnlyOnOk) {
  doc->m_options.optionWord1 = 1;
  frame.model.backupStep = 3;
  // The sheet's edit runs for both answers. Cancel must leave the document's 1 and the frame's
  // step 3 as they were; OK brings in the 4 and sets the step to 0.
  ui.backupSheetEdit = [](BackupOptions& o) { o.optionWord1 = 4; };
  ui.backupSheetAnswer = kIdCancel;
  View().GoToStep(6);
  EXPECT_EQ(doc->m_options.optionWord1, 1u);
  EXPECT_EQ(frame.model.backupStep, 3);
  ui.backupSheetAnswer = kIdOk;
  View().GoToStep(6);
  EXPECT_EQ(doc->m_options.optionWord1, 4u);
  EXPECT_EQ(frame.model.backupStep, 0);
  EXPECT_EQ(ui.sheetCaptions, (std::vector<UINT>{155, 155}));
  // The option file holds what the sheet confirmed.
  CTarvik32Doc again(DocumentEnvironment{&ui, {}, {}});
  // A second document shares nothing with the first but the stored options, so the 4 it starts
  // with must have been saved.
  EXPECT_EQ(again.m_options.optionWord1, 4u);
}

TEST_F(BackupViewTest, StartPageOnlyWhenTheSourcesAreWithinTheLimit) {
  doc->m_jobKind = kJobKindImage;
  doc->m_backupJobName = u"Job";
  View().GoToStep(1);
  // The image job is made complete first, so the limit is the one thing that can hold the start
  // page back.
  windows->imageSource->volumes = {&volumeC};
  fileSystems = {{u"C:\\", u"ext4"}};
  View().GoToStep(2);
  windows->whereTo->destinations = {&destination};
  // A file source page over the limit keeps the user where they were.
  doc->m_jobKind = kJobKindFileBackup;
  // This visit makes the file source page. The job then goes back to the image kind, and the
  // page's limit still counts: once made, it is asked whatever the job's kind.
  View().GoToStep(1);
  doc->m_jobKind = kJobKindImage;
  View().GoToStep(1);
  windows->fileSource->withinLimit = false;
  frame.model.backupStep = 3;
  EXPECT_EQ(View().GoToStartPage(), 1);
  // The refusal comes before the start page is made, and the frame's step goes from 3 to 1.
  EXPECT_EQ(windows->start, nullptr);
  EXPECT_EQ(frame.model.backupStep, 1);
  EXPECT_EQ(frame.model.spareStep, 1);
  windows->fileSource->withinLimit = true;
  View().GoToStep(4);
  EXPECT_EQ(windows->Shown(), std::vector<P>{P::Start});
}

TEST_F(BackupViewTest, VolumeFileSystemOnlyForADriveWrittenAsLetterAndColon) {
  // Switches from the fixture's table of names to the platform's drive table, so the answers come
  // from real mounts.
  realVolumes = true;
  struct Case {
    const char16_t* path;
    const char16_t* name;
  } cases[] = {
      {u"T:", u"tmpfs"},  // the drive table maps T: to /dev/shm
      {u"t:", u"tmpfs"},  {u"T:\\", u""}, {u"T", u""}, {u"", u""}, {u"Q:", u""},  // Q: is in no table
      {u"\\\\host\\share", u""},
  };
  // The path's length is printed on failure because a char16_t string does not print as text.
  for (const Case& c : cases) EXPECT_EQ(View().GetVolumeFileSystem(c.path), CString(c.name)) << std::u16string(c.path).size();
}

TEST_F(BackupViewTest, AFatVolumeOfRawAccessIsFoundByItsBootSector) {
  // F: is an image file holding a FAT file system, G: one holding none.
  const std::string fat = Root().Under("f.img"), blank = Root().Under("g.img");
  // The file needs its full size, 4 << 20 = 4,194,304 bytes, before mkfs.fat runs, as the program
  // formats what is there.
  keepline::testing::WriteWholeFile(fat, std::string(4 << 20, '\0'));
  keepline::testing::WriteWholeFile(blank, std::string(1 << 20, '\0'));
  const auto made = keepline::testing::RunProgram({"/usr/sbin/mkfs.fat", "-F", "32", fat});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // F and G have an image and no folder, so there is no mounted directory to ask and the name has
  // to come from the image's own bytes.
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + fat + "\nG=;image=" + blank + "\n");
  realVolumes = true;
  EXPECT_EQ(View().GetVolumeFileSystem(u"F:"), CString(u"FAT32"));
  EXPECT_EQ(View().GetVolumeFileSystem(u"g:"), CString());

  // An incremental image of it is refused with the real volume.
  CLocationNode volumeF{CLocationNode::kKindFolder, CString(u"F:"), CString(u"F:")};
  doc->m_jobKind = kJobKindImage;
  doc->m_backupJobName = u"Job";
  doc->m_imageBackupType = kBackupTypeIncremental;
  View().GoToStep(1);
  windows->imageSource->volumes = {&volumeF};
  View().GoToStep(2);
  windows->whereTo->destinations = {&destination};
  EXPECT_EQ(View().ValidateSelection(), kValidFatIncremental);
  // The same volume passes as a full image, which shows that the refusal hangs on the incremental
  // type and not on raw access.
  doc->m_imageBackupType = kBackupTypeFull;
  EXPECT_EQ(View().ValidateSelection(), kValidOk);
}

TEST_F(BackupViewTest, ScreenResolutionIsReadOnceAndKeptAt96WhenItCannotBeHad) {
  int asked = 0;
  CDpiScale scale([&asked](int& x, int& y) {
    ++asked;
    x = 120;
    y = 192;
    return true;
  });
  EXPECT_FALSE(scale.Read());
  EXPECT_EQ(scale.ScaleX(96), 120);
  EXPECT_EQ(scale.ScaleY(10), 20);
  // The left and right edges scale by 120/96, so 8 becomes 10 and 80 becomes 100. The top and
  // bottom scale by 192/96, so 8 becomes 16 and 40 becomes 80.
  EXPECT_EQ(scale.ScaleRect(BackupRect{8, 8, 80, 40}), (BackupRect{10, 16, 100, 80}));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(scale.Read());
  CDpiScale none([](int&, int&) { return false; });
  EXPECT_EQ(none.ScaleX(50), 50);
  // Read() tells that the question was put, not that it was answered; a failed reading counts too
  // and is not tried again.
  EXPECT_TRUE(none.Read());
  // Without a function there is nothing to call, and at 96 a value comes back unchanged, negative
  // ones included.
  CDpiScale empty;
  EXPECT_EQ(empty.ScaleY(-7), -7);
}

TEST_F(BackupViewTest, TipTextsByControl) {
  struct Case {
    int control;
    UINT text;
  } cases[] = {{1002, 20}, {1004, 17}, {1005, 18}, {1006, 19}, {1049, 21}, {1003, 0}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    const CString tip = View().ToolTipText(c.control);
    EXPECT_EQ(tip, c.text ? BackupString(c.text) : CString());
    if (c.text) {
      EXPECT_FALSE(tip.IsEmpty());
    }
  }
  // An address of 100 characters is cut to 79 for the tip.
  View().makerAddress = CString(std::u16string(100, u'w').c_str());
  EXPECT_EQ(View().ToolTipText(1211).GetLength(), 79);
}

TEST_F(BackupViewTest, TheDocumentFindsThePageAndHelpGoesToTheFileSourcePage) {
  CBackupView* page = &View();
  EXPECT_EQ(doc->GetBackupView(), page);
  doc->m_jobKind = kJobKindFileBackup;
  View().GoToStep(1);
  EXPECT_EQ(View().HelpTarget(), windows->fileSource);
  View().GoToStep(2);
  EXPECT_EQ(View().HelpTarget(), nullptr);
  // Destroying the page must take it off the document, or the document would hand out a pointer to
  // a dead view.
  view.reset();
  EXPECT_EQ(doc->GetBackupView(), nullptr);
}

TEST_F(BackupViewTest, AJobReadFromItsFileIsKeptWhenThePagesReload) {
  struct Case {
    const char* sample;
    DWORD kind;
    int mode;
  } cases[] = {{"file_full_folder", kJobKindFileBackup, kModeChangeFile},
               {"image_volumes_disk", kJobKindImage, kModeChangeImage}};
  std::filesystem::create_directories(Root().Under("c/jobs"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const std::string linux = Root().Under(std::string("c/jobs/") + c.sample + ".bjf");
    const CString path = *platform::ToWindowsPath(linux);
    CString name;
    {
      // The kit has a document of its own and is gone before the load, so the page can learn the
      // job from the file alone.
      CSampleKit kit;
      ASSERT_TRUE(BuildSampleJob(kit, c.sample));
      ASSERT_EQ(kit.Save(path), 1) << (kit.Ui().messages.empty() ? std::string() : platform::ToUtf8(kit.Ui().messages.back().text.GetString()));
      name = kit.Doc().m_backupJobName;
    }
    // An empty name would let the comparison after the load pass without proving anything.
    ASSERT_FALSE(name.IsEmpty());
    // A new job on the page, its pages made.
    doc->m_jobKind = kJobKindFileBackup;
    View().wizardMode = kModeNewJob;
    View().GoToStep(1);
    View().GoToStep(2);
    // Taken after the pages are made, as making them may count too. The load must add exactly one:
    // a reload still in new-job mode would add two and replace the job's name.
    const int destinationReloads = windows->whereTo->reloads;
    CJobFileReader reader(*doc);
    ASSERT_EQ(reader.LoadJobFile(path), 1);
    EXPECT_EQ(View().wizardMode, c.mode);
    EXPECT_EQ(doc->m_jobKind, c.kind);
    EXPECT_EQ(doc->m_backupJobName, name);  // not a new job's default name
    EXPECT_EQ(windows->whereTo->reloads, destinationReloads + 1);
  }
}

TEST_F(BackupViewTest, AJobOpenedBeforeThePageIsMadeIsWhatThePageStartsOn) {
  // The page is made when first shown, which may be after the job file was
  // read: it must start on that job, not on a new one.
  struct Case {
    const char* sample;
    bool newJobBetween;  // File > New between the open and the first show
    int mode;
    bool fileSourcesPutBack;
  } cases[] = {{"file_full_folder", false, kModeChangeFile, true},
               {"image_volumes_disk", false, kModeChangeImage, false},
               {"file_full_folder", true, kModeNewJob, false}};
  std::filesystem::create_directories(Root().Under("c/jobs"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sample) + (c.newJobBetween ? " then a new job" : ""));
    const CString path = *platform::ToWindowsPath(Root().Under(std::string("c/jobs/") + c.sample + ".bjf"));
    {
      CSampleKit kit;
      ASSERT_TRUE(BuildSampleJob(kit, c.sample));
      ASSERT_EQ(kit.Save(path), 1);
    }
    // With no page there is nobody to receive the mode when the file is read, so the document has
    // to keep it until the page is made.
    view.reset();
    ASSERT_EQ(doc->GetBackupView(), nullptr);
    CJobFileReader reader(*doc);
    ASSERT_EQ(reader.LoadJobFile(path), 1);
    // Starting a new job must drop what the document kept, or the page would open as if it were
    // changing the file's job.
    if (c.newJobBetween) doc->ResetBackupJob();
    // This call makes the page, which takes the kept mode over as it starts.
    EXPECT_EQ(View().wizardMode, c.mode);
    EXPECT_EQ(View().ChangingLoadedFileJob(), c.fileSourcesPutBack);
    // Taken once: a page made again later starts on a new job.
    view.reset();
    EXPECT_EQ(View().wizardMode, kModeNewJob);
    EXPECT_FALSE(View().ChangingLoadedFileJob());
  }
}

TEST_F(BackupViewTest, ANewJobOpensOnFileBackupWithANoteWhileTheContinuousServiceIsNotRunning) {
  struct Case {
    bool running;
    DWORD kind, category;
    P sourcePage;
    // The note's band is the larger of 36 and two lines plus 2. Lines of 15 need 32 and lines of
    // 17 need 36, so both give 60 + 36 = 96; lines of 21 need 44 and give 104. While the service
    // runs, the line height does not matter and the header stays 60.
    int header;
    int lineHeight = 0;  // the note's letters; 0: not told
  } cases[] = {
      {true, kJobKindContinuous, 7, P::Filter, 60},  // as ever
      {false, kJobKindFileBackup, 1, P::FileSource, 60 + CBackupViewLogic::kNoteBand},
      {false, kJobKindFileBackup, 1, P::FileSource, 60 + CBackupViewLogic::kNoteBand, 15},
      // Larger letters (120 dots per inch): the band holds the note's two lines.
      {false, kJobKindFileBackup, 1, P::FileSource, 60 + 2 * 21 + 2, 21},
      {false, kJobKindFileBackup, 1, P::FileSource, 60 + CBackupViewLogic::kNoteBand, 17},  // 96 dots per inch
      {true, kJobKindContinuous, 7, P::Filter, 60, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.running) + " " + std::to_string(c.lineHeight));
    // The old page goes before the windows are replaced, because it keeps pointers to them and to
    // their views.
    view.reset();
    windows = std::make_unique<FakePageWindows>(*doc);
    continuousRunning = [&c] { return c.running; };
    // An empty function stands for a height that is not told, and the band then keeps its own 36.
    noteLineHeight = c.lineHeight ? std::function<int()>([&c] { return c.lineHeight; }) : std::function<int()>();
    // A new job of the frame's start: the continuous kind.
    doc->ResetJob();
    ASSERT_EQ(doc->m_jobKind, kJobKindContinuous);
    View().GoToStep(1);
    EXPECT_EQ(doc->m_jobKind, c.kind);
    EXPECT_EQ(doc->m_backupSchedule.category, c.category);
    EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, c.sourcePage}));
    EXPECT_EQ(View().headerHeight, c.header);
    // The step-1 pages start below the note line.
    EXPECT_EQ(windows->rects[c.sourcePage].top, c.header);
    // The frame's new-job command: the same kind again.
    View().ResetForNewJob();
    // The page is still in new-job mode, so this reload sets the continuous kind again first; the
    // switch to file backup has to happen on this path as well as on step 1.
    EXPECT_EQ(doc->m_jobKind, c.kind);

    // The strip says why, once, in its note line; nothing while the service runs.
    FakeRadios radios;
    CBackupKindStrip strip(*doc, &View());
    strip.OnInitialUpdate(radios);
    EXPECT_EQ(radios.shown[kKindStripNote], !c.running);
    const std::string note = platform::ToUtf8(radios.texts[kKindStripNote].str());
    if (c.running) {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_NE(note.find("Continuous protection is not available"), std::string::npos) << note;
      EXPECT_NE(note.find("sudo systemctl start twinsvc"), std::string::npos) << note;
    }
    // The note is all the user gets: no message box may open over a service that is not running.
    EXPECT_TRUE(ui.MessageIds().empty());

    // Continuous protection may still be chosen; the page follows the choice.
    radios.checks = {{kContinuousKindRadio, 1}};
    // The switch to file backup is for the start of a new job. A choice the user makes afterwards
    // must stand, even with the service stopped.
    strip.OnCommand(kContinuousKindRadio, options::kNotifyClicked);
    EXPECT_EQ(doc->m_jobKind, kJobKindContinuous);
    EXPECT_EQ(windows->Shown(), (std::vector<P>{P::KindStrip, P::Filter}));
    // A continuous job opened for changing stays one.
    View().SetWizardMode(kModeChangeContinuous);
    View().ReloadFromDocument();
    EXPECT_EQ(doc->m_jobKind, kJobKindContinuous);
    View().SetWizardMode(kModeNewJob);
  }
}

}  // namespace
}  // namespace vaultdesk::backup::testing
