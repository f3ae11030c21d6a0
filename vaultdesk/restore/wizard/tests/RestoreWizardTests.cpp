// The restore page's steps and its checks before the start page, over fake
// pages and a fake frame: every check's message, step and code, the step
// buttons while the start page counts down, and the refresh paths.
#include "vaultdesk/restore/wizard/RestoreWizard.h"
#include "vaultdesk/restore/wizard/RestoreSourceType.h"
#include "vaultdesk/restore/wx/RestorePagesWx.h"
#include "vaultdesk/locations/HostConnection.h"

#include "jobdef/document/DeskStrings.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "testing/TestSupport.h"
#include "vaultdesk/shell/MainFrameModel.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vaultdesk::restore;

// Stands in for the main frame and records what the wizard asks of it. The lists only grow, so a
// test that wants one step's calls clears the list first, or reads just the last entry.
struct Frame : IRestoreFrame {
  bool exists = true;
  int pageType = kPageRestore;
  std::vector<int> restoreSteps, normal, selected, numbers;
  int reportPages = 0;
  bool Exists() override { return exists; }
  int PageType() override { return pageType; }
  void SetRestoreStep(int step) override { restoreSteps.push_back(step); }
  // Answers with the last step the wizard stored, so it reads back its own writes. Before the
  // first write it answers 1, because back() on an empty vector is undefined.
  int RestoreStepNumber() override { return restoreSteps.empty() ? 1 : restoreSteps.back(); }
  void SetButtonNormal(int button) override { normal.push_back(button); }
  void SelectStep(int step) override { selected.push_back(step); }
  void SetStepNumbers(int step) override { numbers.push_back(step); }
  void ShowReportPage() override { ++reportPages; }
};

struct SourceType : CRestoreSourceTypeView {
  std::vector<std::string> calls;
  void SelectFileSets() override { calls.push_back("file"); }
  void SelectImageSets() override { calls.push_back("image"); }
  void Reset() override { calls.push_back("reset"); }
};

// Serves as both the file page and the image page; Pages sets the kind for the second. The
// defaults pass the file checks (files marked, version 5), while the empty image path counts as no
// image chosen, so an image check needs a path set first.
struct Source : CRestoreSourceStepView {
  int kind = kSourceKindFile;
  DWORD version = 5;
  bool marked = true;
  bool wholeSet = false;
  CString image;
  int refreshes = 0;
  CCheckTreeModel* GetSelection() override { return nullptr; }
  void GetSelectedImagePath(CString& out) override { out = image; }
  int GetSelectedPartitions(std::vector<CString>&) override { return 0; }
  int SourceKind() override { return kind; }
  DWORD SetVersion() override { return version; }
  bool HasMarkedFiles() override { return marked; }
  bool IsWholeSetSelected() override { return wholeSet; }
  void RefreshPage() override { ++refreshes; }
};

// The choice set on this fake reaches the document only through StoreChoice, so doc must be set
// before that call; Pages does it as it makes the page.
struct Target : CRestoreTargetView {
  CTarvik32Doc* doc = nullptr;
  BOOL elsewhere = FALSE;
  CString folder;
  int refreshes = 0;
  void Refresh() override { ++refreshes; }
  void StoreChoice() override {
    doc->m_restoreToOtherLocation = elsewhere;
    doc->m_restoreTargetFolder = folder;
  }
};

// The default answers mean no partition chosen, no mount point and not the system partition. In
// the check table an empty root gives code 2, and a mount point or a true system flag gives code
// 3.
struct PartitionTarget : CRestoreImageTargetView {
  CString root;
  CString mount;
  bool system = false;
  void GetTargetPartition(CString& out) override { out = root; }
  CString GetTargetMountPoint() override { return mount; }
  bool IsTargetSystemPartition() override { return system; }
};

struct DiskTarget : CRestoreImageTargetHDView {
  // -1 means no disk ticked. 0 is a real disk number, so a check for a chosen disk has to compare
  // with 0 and not test for non-zero.
  int disk = -1;
  int GetTargetDiskNumber() override { return disk; }
  ULONGLONG GetTargetDiskSize() override { return 0; }
};

struct Start : CRestoreStartView {
  int refreshes = 0;
  void Refresh() override { ++refreshes; }
};

struct Plain : CView {};

// Makes the fake pages and owns them; the wizard gets raw pointers, so this object has to outlive
// it. There is one slot for each step: making a step's page again destroys the former one, and its
// address stays behind as a key in shown.
struct Pages : IRestorePageFactory {
  CTarvik32Doc* doc = nullptr;
  std::map<RestoreStep, std::unique_ptr<CView>> made;
  std::map<CView*, bool> shown;
  std::vector<RestoreStep> order;
  CView* MakePage(RestoreStep step) override {
    std::unique_ptr<CView> page;
    switch (step) {
      case RestoreStep::SourceType: page = std::make_unique<SourceType>(); break;
      case RestoreStep::FileSource: page = std::make_unique<Source>(); break;
      case RestoreStep::ImageSource: {
        auto source = std::make_unique<Source>();
        source->kind = kSourceKindImage;
        page = std::move(source);
        break;
      }
      case RestoreStep::FileTarget: {
        auto target = std::make_unique<Target>();
        target->doc = doc;
        page = std::move(target);
        break;
      }
      case RestoreStep::PartitionTarget: page = std::make_unique<PartitionTarget>(); break;
      case RestoreStep::DiskTarget: page = std::make_unique<DiskTarget>(); break;
      case RestoreStep::Start: page = std::make_unique<Start>(); break;
      default: page = std::make_unique<Plain>(); break;
    }
    order.push_back(step);
    // The raw pointer is taken before the move, since page is null afterwards.
    CView* raw = page.get();
    made[step] = std::move(page);
    // A new page counts as on show from the start, without a ShowPage call, so a page reads as
    // hidden only after the wizard has hidden it.
    shown[raw] = true;
    return raw;
  }
  void ShowPage(CView* page, bool on) override { shown[page] = on; }
  template <typename T>
  T* Get(RestoreStep step) {
    // Null means either that the step's page was not made or that it is of another type. The count
    // comes first because made[step] on a missing step would add an empty entry, which a loop over
    // made would then meet as a page.
    return made.count(step) ? dynamic_cast<T*>(made[step].get()) : nullptr;
  }
};

class RestoreWizardTest : public keepline::testing::MachineRootTest {
 protected:
  // The base class goes first, then the document over the fake services. The factory gets the
  // document before the wizard exists, so that any page the wizard makes can already be given it.
  void SetUp() override {
    MachineRootTest::SetUp();
    doc = std::make_unique<CTarvik32Doc>(DocumentEnvironment{&ui, {}, {}});
    pages.doc = doc.get();
    wizard = std::make_unique<CRestoreWizard>(*doc, ui, frame, pages);
  }
  // Takes things down in the reverse order of SetUp: the wizard was built over the document and
  // goes before it, and the base class comes last.
  void TearDown() override {
    wizard.reset();
    doc.reset();
    MachineRootTest::TearDown();
  }
  FakeUiServices ui;
  Frame frame;
  Pages pages;
  std::unique_ptr<CTarvik32Doc> doc;
  std::unique_ptr<CRestoreWizard> wizard;
};

// Walks one wizard through steps 1 to 5 with file sets, then goes back to step 1 with image sets.
// The pages stay in the factory throughout, so the later checks also see what the earlier steps
// made.
TEST_F(RestoreWizardTest, StepsShowTheirPagesAndSetTheFrameButtons) {
  wizard->GoToStep(1);
  EXPECT_EQ(kStepSource, wizard->currentStep);
  ASSERT_NE(nullptr, pages.Get<SourceType>(RestoreStep::SourceType));
  ASSERT_NE(nullptr, pages.Get<Source>(RestoreStep::FileSource));
  EXPECT_EQ((std::vector<int>{2, 5}), frame.normal);
  EXPECT_EQ((std::vector<int>{1}), frame.selected);
  EXPECT_EQ(wizard->GetFileSourcePage(), wizard->GetActiveSourceView());

  // The fake only appends: without this, step 2 would be compared with {2, 5, 1, 5} instead of its
  // own {1, 5}.
  frame.normal.clear();
  wizard->GoToStep(2);
  EXPECT_EQ(kStepTarget, wizard->currentStep);
  Target* target = pages.Get<Target>(RestoreStep::FileTarget);
  ASSERT_NE(nullptr, target);
  EXPECT_TRUE(pages.shown[target]);
  EXPECT_FALSE(pages.shown[pages.Get<Source>(RestoreStep::FileSource)]);
  EXPECT_EQ((std::vector<int>{1, 5}), frame.normal);

  wizard->GoToStep(3);
  EXPECT_EQ(kStepOptions, wizard->currentStep);
  wizard->GoToStep(4);
  EXPECT_EQ(kStepStart, wizard->currentStep);
  ASSERT_NE(nullptr, pages.Get<Start>(RestoreStep::Start));
  EXPECT_EQ(1, pages.Get<Start>(RestoreStep::Start)->refreshes);
  // Start leaves the frame's step at 1 again.
  EXPECT_EQ(1, frame.restoreSteps.back());
  wizard->GoToStep(5);
  EXPECT_EQ(kStepReports, wizard->currentStep);
  EXPECT_EQ(1, frame.reportPages);
  // One entry for each GoToStep call so far, so no step selected its button twice or left it out.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), frame.selected);

  // The image mode's target: the whole set goes to the whole-disk page.
  wizard->sourceMode = kSourceImageSets;
  // The mode is set before step 1 is entered again, because entering that step is what brings up
  // the image page in place of the file page.
  wizard->GoToStep(1);
  Source* image = pages.Get<Source>(RestoreStep::ImageSource);
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(1, wizard->IsImageRestore());
  image->wholeSet = true;
  wizard->GoToStep(2);
  EXPECT_NE(nullptr, pages.Get<DiskTarget>(RestoreStep::DiskTarget));
  // A null here shows that the partition page was not made at all, not merely that it is hidden.
  EXPECT_EQ(nullptr, pages.Get<PartitionTarget>(RestoreStep::PartitionTarget));
}

// The image mode's target page by what the panel chose: a whole-disk set
// chosen whole goes to the disk page; a partition image (the only file of
// its chain ticks the whole set) always to the partition page, which the
// start's check asks for.
TEST_F(RestoreWizardTest, TheImageTargetPageFollowsTheChosenImagesKind) {
  struct Case {
    bool wholeSet;
    const char16_t* image;
    bool diskPage;
  };
  // The flag alone does not decide. A .QPS set goes to the disk page when chosen whole and to the
  // partition page when chosen in part; a .QPF image goes to the partition page even with the flag
  // true, and the lower-case ending counts the same.
  for (const Case& c : {Case{true, u"C:\\sets\\disk.QPS", true}, Case{false, u"C:\\sets\\disk.QPS", false},
                        Case{true, u"C:\\sets\\disk_F.QPF", false}, Case{true, u"C:\\sets\\disk_f.qpf", false},
                        Case{false, u"C:\\sets\\disk_F.QPF", false}}) {
    FakeUiServices caseUi;
    Frame caseFrame;
    // Each case has its own factory and wizard. Pages stay in the factory once made, so a disk
    // page from the first case would still be found in the second, which expects none.
    Pages casePages;
    casePages.doc = doc.get();
    CRestoreWizard caseWizard(*doc, caseUi, caseFrame, casePages);
    caseWizard.sourceMode = kSourceImageSets;
    caseWizard.GoToStep(1);
    Source* image = casePages.Get<Source>(RestoreStep::ImageSource);
    ASSERT_NE(nullptr, image);
    image->wholeSet = c.wholeSet;
    image->image = c.image;
    caseWizard.GoToStep(2);
    const std::string what = platform::ToUtf8(std::u16string(c.image)) + (c.wholeSet ? " whole" : " part");
    // The two checks together ask that exactly one of the two target pages was made.
    EXPECT_EQ(c.diskPage, casePages.Get<DiskTarget>(RestoreStep::DiskTarget) != nullptr) << what;
    EXPECT_EQ(!c.diskPage, casePages.Get<PartitionTarget>(RestoreStep::PartitionTarget) != nullptr) << what;
  }
}

// The main frame's step buttons on the restore page, pressed in turn: each
// one's caption names the page it brings up.
TEST_F(RestoreWizardTest, EachStepButtonsCaptionNamesThePageItOpens) {
  // Joins the frame's model to the real wizard: a button press goes through the model to GoToStep
  // here, and on to the wizard when the page is the restore page. Steps for other pages are
  // dropped.
  struct FramePages : vaultdesk::IPageHost {
    CRestoreWizard* wizard = nullptr;
    bool HasContainer() override { return true; }
    void ShowPage(int) override {}
    bool IsPageShown(int page) override { return page == vaultdesk::kRestoreView; }
    int GoToStep(int page, int step) override {
      if (page == vaultdesk::kRestoreView) wizard->GoToStep(step);
      return 0;
    }
    void SetRestoreHostMode(int mode) override { wizard->SetHostMode(mode); }
  } framePages;
  framePages.wizard = wizard.get();
  vaultdesk::MainFrameModel model(framePages);
  ASSERT_TRUE(model.OnPageCommand(32772));
  const auto captions = model.StepCaptions();
  struct Row {
    int button;
    const char* caption;
    RestoreStep page;
  } rows[] = {
      {1, "Source", RestoreStep::FileSource},
      {2, "Target", RestoreStep::FileTarget},
      {3, "Options", RestoreStep::Options},
      {4, "Start", RestoreStep::Start},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caption);
    // Buttons count from 1 and captions from 0, so button 4 is compared with captions[3].
    EXPECT_EQ(platform::ToUtf8(LoadDeskString(captions[static_cast<size_t>(row.button - 1)]).str()), row.caption);
    model.OnStepButton(row.button);
    EXPECT_TRUE(ui.messages.empty()) << "the step was refused";
    // The pages on show besides step 1's kind strip.
    std::vector<RestoreStep> shown;
    for (const auto& [step, page] : pages.made)
      if (step != RestoreStep::SourceType && pages.shown[page.get()]) shown.push_back(step);
    // The same wizard serves all four rows, so a list of exactly one page also shows that the page
    // of the row before was hidden.
    EXPECT_EQ((std::vector<RestoreStep>{row.page}), shown);
  }
}

TEST_F(RestoreWizardTest, StepsDoNothingWhileBusyOrWithoutAFrame) {
  wizard->busy = 1;
  wizard->GoToStep(2);
  EXPECT_TRUE(pages.order.empty());
  EXPECT_TRUE(frame.restoreSteps.empty());
  // Busy is cleared first, so that in the second half only the missing frame can hold the step
  // back.
  wizard->busy = 0;
  frame.exists = false;
  wizard->GoToStep(2);
  EXPECT_TRUE(pages.order.empty());
}

// Each row builds the pages a user would have visited, sets their answers and runs
// ValidateSelection. A row that fails expects one message, the step the wizard goes back to and a
// code: 1 for no source, 2 for no target, 3 for a system or mounted partition, 4 for an old set
// sent to a share.
TEST_F(RestoreWizardTest, EveryCheckBeforeStartShowsItsMessageAndGoesBack) {
  struct Case {
    const char* what;
    int mode;          // source mode
    bool makeSource;   // visit step 1 first
    bool marked;
    DWORD version;
    bool makeTarget;
    BOOL elsewhere;
    const char16_t* folder;
    const char16_t* image;
    const char16_t* partition;  // null: no partition page
    int disk;                   // -2: no disk page
    // 0 marks a row that passes: no message, no step selected, and code 0.
    UINT message;
    int step;
    int code;
    const char16_t* mount = u"";  // the partition page's answers
    bool systemTarget = false;
  } cases[] = {
      {"no source page", 0, false, true, 5, false, FALSE, u"", u"", nullptr, -2, kMsgNoSource, 1, 1},
      {"nothing marked", 0, true, false, 5, true, FALSE, u"", u"", nullptr, -2, kMsgNoSource, 1, 1},
      {"no target page", 0, true, true, 5, false, FALSE, u"", u"", nullptr, -2, kMsgNoTarget, 2, 2},
      {"another folder, empty", 0, true, true, 5, true, TRUE, u"", u"", nullptr, -2, kMsgNoTarget, 2, 2},
      {"old set to a share", 0, true, true, 4, true, TRUE, u"\\\\server\\share", u"", nullptr, -2, kMsgOldSetNeedsDrive, 2, 4},
      {"new set to a share", 0, true, true, 5, true, TRUE, u"\\\\server\\share", u"", nullptr, -2, 0, 0, 0},
      {"old set to a drive", 0, true, true, 4, true, TRUE, u"D:\\Restore", u"", nullptr, -2, 0, 0, 0},
      {"original place", 0, true, true, 4, true, FALSE, u"", u"", nullptr, -2, 0, 0, 0},
      {"no image chosen", 1, true, true, 5, false, FALSE, u"", u"", u"E:\\", -2, kMsgNoSource, 1, 1},
      {"partition on the system drive", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\Sys_D.QPF", u"d:\\", -2, kMsgSystemPartition, 2, 3},
      {"lower-case partition set on the system drive", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\sys_d.qpf", u"D:\\", -2, kMsgSystemPartition, 2, 3},
      {"no partition chosen", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\Sys_D.QPF", u"", -2, kMsgNoTarget, 2, 2},
      {"no partition page", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\Sys_D.QPF", nullptr, -2, kMsgNoTarget, 2, 2},
      {"partition elsewhere", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\Sys_D.QPF", u"E:\\", -2, 0, 0, 0},
      {"partition mounted", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\Sys_D.QPF", u"E:\\", -2, kMsgSystemPartition, 2, 3, u"/media/data"},
      {"partition the page finds under /", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\Sys_D.QPF", u"E:\\", -2, kMsgSystemPartition, 2, 3, u"", true},
      {"no disk page", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\Disk.QPS", nullptr, -2, kMsgNoTarget, 2, 2},
      {"no disk ticked", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\Disk.QPS", nullptr, -1, kMsgNoTarget, 2, 2},
      {"disk ticked", 1, true, true, 5, false, FALSE, u"", u"E:\\Img\\Disk.QPS", nullptr, 0, 0, 0, 0},
  };
  // The system folder lies on the drive that maps "/".
  Root().WritePlatformIni("[drives]\nC=c\nD=/\n");
  // The rows that restore to D: expect the system partition message only because D is the system
  // drive here; with another letter they would fail for a reason that has nothing to do with the
  // check.
  ASSERT_EQ(u'D', CRestoreWizard::SystemDriveLetter());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUiServices caseUi;
    Frame caseFrame;
    Pages casePages;
    casePages.doc = doc.get();
    CRestoreWizard w(*doc, caseUi, caseFrame, casePages);
    w.sourceMode = c.mode;
    if (c.makeSource) w.ShowSourceTypeStep();
    const RestoreStep sourceStep = c.mode == 0 ? RestoreStep::FileSource : RestoreStep::ImageSource;
    // Null when the row left step 1 unvisited, which is what the "no source page" row is about.
    if (Source* s = casePages.Get<Source>(sourceStep)) {
      s->marked = c.marked;
      s->version = c.version;
      s->image = c.image;
    }
    // Only file rows set makeTarget; in image mode the step would bring up another page and the
    // file target would be null.
    if (c.makeTarget) {
      w.ShowTargetStep();
      Target* t = casePages.Get<Target>(RestoreStep::FileTarget);
      t->elsewhere = c.elsewhere;
      t->folder = c.folder;
    }
    if (c.mode == 1) {
      Source* s = casePages.Get<Source>(sourceStep);
      if (c.partition) {
        s->wholeSet = false;
        w.ShowTargetStep();
        auto* partition = casePages.Get<PartitionTarget>(RestoreStep::PartitionTarget);
        partition->root = c.partition;
        partition->mount = c.mount;
        partition->system = c.systemTarget;
      }
      if (c.disk != -2) {
        // Chosen whole, the .QPS images of these rows bring up the disk page, which then gets the
        // row's disk number.
        s->wholeSet = true;
        w.ShowTargetStep();
        casePages.Get<DiskTarget>(RestoreStep::DiskTarget)->disk = c.disk;
      }
      // Put back to false before the check, so the disk rows show that the check goes by the image
      // and not by this flag: the last two rows differ only in the disk, -1 against 0, and give
      // codes 2 and 0.
      s->wholeSet = false;
    }
    // Visiting the steps above has already selected buttons. Without this a passing row would not
    // find the list empty, and a failing row could match an old entry.
    caseFrame.selected.clear();
    EXPECT_EQ(c.code, w.ValidateSelection());
    if (c.message) {
      EXPECT_EQ((std::vector<UINT>{c.message}), caseUi.MessageIds());
      ASSERT_FALSE(caseFrame.selected.empty());
      EXPECT_EQ(c.step, caseFrame.selected.back());
    } else {
      EXPECT_TRUE(caseUi.MessageIds().empty());
      EXPECT_TRUE(caseFrame.selected.empty());
    }
  }
}

TEST_F(RestoreWizardTest, RefreshAndLoadedJobsReachEveryPageMade) {
  wizard->GoToStep(1);
  wizard->GoToStep(2);
  wizard->RefreshPages();
  auto* strip = pages.Get<SourceType>(RestoreStep::SourceType);
  EXPECT_EQ((std::vector<std::string>{"reset"}), strip->calls);
  EXPECT_EQ(1, pages.Get<Source>(RestoreStep::FileSource)->refreshes);
  // The count runs from the page's making, so it takes in entering step 2 as well as the refresh;
  // the file page above has just one.
  EXPECT_EQ(2, pages.Get<Target>(RestoreStep::FileTarget)->refreshes);

  wizard->OnJobLoaded(false);
  EXPECT_EQ(1, wizard->jobLoaded);
  // With false, a loaded job turns the wizard to image sets, and the kind strip is told to select
  // them too.
  EXPECT_EQ(kSourceImageSets, wizard->sourceMode);
  EXPECT_EQ("image", strip->calls.back());

  // A loaded job survives a refresh; the new task command's start of a
  // restore job drops it and the pages show the defaults again.
  doc->m_restoreJobName = u"Loaded restore";
  doc->m_restore.replace = 3;
  wizard->RefreshPages();
  EXPECT_EQ(u"Loaded restore", doc->m_restoreJobName);
  EXPECT_EQ(3u, doc->m_restore.replace);
  // The steps above go no further than 2, so the start page may not have been made; the count is
  // then 0 and the check at the end is skipped.
  const int before = pages.Get<Start>(RestoreStep::Start) ? pages.Get<Start>(RestoreStep::Start)->refreshes : 0;
  wizard->StartNewJob();
  EXPECT_EQ(0, wizard->jobLoaded);
  EXPECT_NE(u"Loaded restore", doc->m_restoreJobName);
  EXPECT_EQ(RestoreSettings{}.replace, doc->m_restore.replace);
  EXPECT_EQ("reset", strip->calls.back());
  if (auto* start = pages.Get<Start>(RestoreStep::Start)) {
    EXPECT_EQ(before + 1, start->refreshes);
  }
}

}  // namespace

namespace {

TEST_F(RestoreWizardTest, TheKindStripSetsTheSourceModeAndShowsItsPage) {
  int shown = 0;
  // The callback stands for showing the page of the chosen kind. Its count tells a button that was
  // acted on from one that was only marked.
  vaultdesk::restore::CRestoreSourceTypeLogic strip(*wizard, [&] { ++shown; });
  std::vector<int> marks;
  strip.onMarkChanged = [&](int id) { marks.push_back(id); };
  // Entering step 1 with image sets marks their button and acts on it.
  wizard->sourceMode = vaultdesk::restore::kSourceImageSets;
  strip.OnInitialUpdate();
  EXPECT_EQ(vaultdesk::restore::kImageSetsButtonId, strip.MarkedButton());
  EXPECT_EQ(1, shown);
  // A click that leaves a button unmarked does nothing.
  strip.OnClicked(vaultdesk::restore::kFileSetsButtonId, false);
  EXPECT_EQ(1, shown);
  strip.OnClicked(vaultdesk::restore::kFileSetsButtonId, true);
  EXPECT_EQ(vaultdesk::restore::kSourceFileSets, wizard->sourceMode);
  EXPECT_EQ(2, shown);
  // Reset marks file sets without acting; the mode stays until a click.
  strip.SelectImageSets();
  // Selecting from code acts just as a click does: it sets the mode to image sets and raises the
  // count from 2 to 3. The reset after it changes the mark alone.
  EXPECT_EQ(3, shown);
  strip.Reset();
  EXPECT_EQ(vaultdesk::restore::kFileSetsButtonId, strip.MarkedButton());
  EXPECT_EQ(vaultdesk::restore::kSourceImageSets, wizard->sourceMode);
  EXPECT_EQ(3, shown);
}

}  // namespace

namespace {

// Counts into the test's own integers, because the object deletes itself on release and could not
// be asked afterwards. The integers have to outlive it.
struct CountedConnection : KPL::Connection {
  int* closes;
  int* releases;
  CountedConnection(int* c, int* r) : closes(c), releases(r) {}
  int connect(std::uint32_t, unsigned short) override { return 0; }
  int connect(const char*, unsigned short) override { return 0; }
  // The comma adds to the count first and then returns 0.
  int close() override { return ++*closes, 0; }
  KPL::Object* query(int) override { return nullptr; }
  void release() override {
    ++*releases;
    // The object must therefore come from new, and nothing may touch it after release.
    delete this;
  }
};

TEST(HostConnection, ANodeIsReachedThroughItsComputersConnection) {
  int closes = 0, releases = 0;
  {
    CLocationNode root;
    // The cast holds because the child just added is a CHostNode. The tree owns its nodes, and the
    // raw pointers here are good only within this scope.
    auto* host = static_cast<CHostNode*>(root.AddChild(std::make_unique<CHostNode>(CString(u"agent-1"), CString())));
    CLocationNode* drive = host->AddChild(std::make_unique<CLocationNode>(CLocationNode::kKindFolder, CString(u"D:"), CString(u"D:\\")));
    CLocationNode* folder = drive->AddChild(std::make_unique<CLocationNode>(CLocationNode::kKindFolder, CString(u"Data"), CString(u"D:\\Data")));
    // No connection yet: nothing to list through.
    EXPECT_EQ(host, FindHostNode(folder));
    EXPECT_EQ(nullptr, FindHostConnection(folder));
    // The root lies above the computer, so the search, which goes from a node up through its
    // parents, finds none from there.
    EXPECT_EQ(nullptr, FindHostConnection(&root));
    auto* connection = new CountedConnection(&closes, &releases);
    // The computer's node takes the connection over: the test does not release it, and the counts
    // after the scope show that the node did.
    host->SetAgentConnection(connection);
    EXPECT_EQ(connection, FindHostConnection(folder));
    EXPECT_EQ(connection, FindHostConnection(host));
    EXPECT_EQ(nullptr, FindHostNode(nullptr));
  }
  // The computer's connection went with it.
  EXPECT_EQ(1, closes);
  // Exactly one release matters, since a second would delete the object twice.
  EXPECT_EQ(1, releases);
}

}  // namespace
