// Stand-ins for the backup page's step pages, its page windows and the main
// frame, and a fixture that joins them to a real job document in a private
// machine root (the document reads and writes its option files there).
#pragma once

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "testing/TestSupport.h"
#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/backup/wizard/BackupKindStrip.h"
#include "vaultdesk/backup/wizard/BackupView.h"
#include "vaultdesk/locations/LocationNode.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vaultdesk::backup::testing {

// Sits between a real view class and its fake, so each fake can be passed wherever the real page
// is expected and leaves the document by itself when destroyed.
template <class View>
class Counted : public View {
 public:
  // Runs before the View part is destroyed, so the document drops its pointer while the view is
  // still whole. A view without a document has nothing to leave. The this-> is needed because the
  // base depends on the template parameter.
  ~Counted() override {
    if (this->GetDocument()) this->GetDocument()->RemoveView(this);
  }
  // One counter for the differently named refresh calls of the pages, such as RefreshPanes,
  // LoadSources and ResetFilter. It stays 0 in the kind strip, start and directory fakes, which
  // don't raise it.
  int reloads = 0;
};

class FakeKindStrip : public Counted<CBackupSourceTypeView> {
 public:
  int showJobKindCalls = 0, checkKindCalls = 0;
  void ShowJobKind() override { ++showJobKindCalls; }
  void CheckKindRadio() override { ++checkKindCalls; }
};

class FakeFileSource : public Counted<CBackupSourceView> {
 public:
  bool withinLimit = true;
  bool CheckSourceLimit() override { return withinLimit; }
  void RefreshPanes() override { ++reloads; }
};

class FakeProfileSource : public Counted<CBackupMyProfileSourceView> {
 public:
  void OnRefresh() override { ++reloads; }
};

class FakeImageSource : public Counted<CWhatToBackupImgView> {
 public:
  std::vector<CLocationNode*> volumes;
  // Reports no disks and empties what the caller passed in, so only volumes decides what the image
  // page has selected.
  int GetSelectedDisks(std::vector<int>& out) override {
    out.clear();
    return 0;
  }
  int GetSelectedVolumes(std::vector<CLocationNode*>& out) override {
    // Replaces the caller's list instead of adding to it. The nodes are plain pointers, so the
    // test keeps them alive while the page may use them.
    out = volumes;
    return static_cast<int>(out.size());
  }
  void Reload() override { ++reloads; }
};

class FakeShadowSource : public Counted<CBackupShadowView> {
 public:
  std::vector<CString> paths;
  bool nonLocal = false;
  std::vector<CString> CollectCheckedPaths() override { return paths; }
  bool HasNonLocalSource() override { return nonLocal; }
  void LoadSources() override { ++reloads; }
};

class FakeFilter : public Counted<CBackupFileFilterView> {
 public:
  void ResetFilter() override { ++reloads; }
};

class FakeSchedule : public Counted<CBackupScheduleView> {
 public:
  // applyCalls rises whatever applyResult is, so a test can tell a schedule that was asked and
  // gave a chosen result from one never asked.
  int applyResult = 1, applyCalls = 0, category = 1;
  int ApplySchedule() override {
    ++applyCalls;
    return applyResult;
  }
  int GetCategory() override { return category; }
  void LoadSchedule() override { ++reloads; }
};

class FakeWhereTo : public Counted<CBackupWhereToView> {
 public:
  std::vector<CLocationNode*> destinations;
  // The type is fixed to local whatever nodes destinations holds.
  int GetDestinationType() override { return kDestinationLocal; }
  void GetChosenDestinations(std::vector<CLocationNode*>& out) override { out = destinations; }
  void LoadFromDocument() override { ++reloads; }
};

class FakeShadowWhere : public Counted<CBackupShadowWhereView> {
 public:
  CString folder;
  CString GetDestinationFolder() override { return folder; }
  void LoadFromDocument() override { ++reloads; }
};

class FakeStart : public Counted<CStartBackupView> {
 public:
  int summaries = 0;
  void ShowSummary() override { ++summaries; }
};

class FakeDirView : public Counted<CExplrDirView> {
 public:
  std::vector<CHostNode*> roots;
  int GetCheckedRoots(std::vector<CHostNode*>& out) override {
    out = roots;
    return static_cast<int>(out.size());
  }
};

// The page windows: each page a fake view attached to the document, its
// shown state and the calls kept.
class FakePageWindows : public IBackupPageWindows {
 public:
  explicit FakePageWindows(CTarvik32Doc& doc) : m_doc(doc) {}
  // Gives null for a page listed in refused. Making the same page twice adds a second view and
  // points the typed member at the newer one, while the older lives on in m_views.
  CView* CreatePage(BackupPage page, const BackupRect& rect) override;
  void InitialUpdate(BackupPage page) override {
    // The hook is optional, and calling an empty std::function would throw.
    if (onInitialUpdate) onInitialUpdate(page);
  }
  // The parameter hides the map of the same name, hence this->. The state is stored even for a
  // page never created, so Shown() goes by this map alone.
  void ShowPage(BackupPage page, bool shown) override { this->shown[page] = shown; }
  void PlacePage(BackupPage page, const BackupRect& rect) override { rects[page] = rect; }
  void FocusPage(BackupPage page) override { focused.push_back(page); }
  BackupRect ClientRect() override { return client; }

  // The pages shown now, in page order.
  std::vector<BackupPage> Shown() const;

  BackupRect client{0, 0, 600, 400};
  // In order of creation, with a repeat for a page made twice.
  std::vector<BackupPage> created;
  std::map<BackupPage, bool> shown;
  std::map<BackupPage, BackupRect> rects;
  std::vector<BackupPage> focused;
  std::function<void(BackupPage)> onInitialUpdate;
  // Pages that cannot be made.
  std::vector<BackupPage> refused;

  // Null until CreatePage makes the page, so a null here shows that the logic has not asked for
  // it. These pointers don't own the views and dangle once this object is gone.
  FakeKindStrip* strip = nullptr;
  FakeFileSource* fileSource = nullptr;
  FakeProfileSource* profileSource = nullptr;
  FakeImageSource* imageSource = nullptr;
  FakeShadowSource* shadowSource = nullptr;
  FakeFilter* filter = nullptr;
  FakeSchedule* schedule = nullptr;
  FakeWhereTo* whereTo = nullptr;
  FakeShadowWhere* shadowWhere = nullptr;
  FakeStart* start = nullptr;

 private:
  // Must outlive this object, because the views in m_views detach from it as they are destroyed.
  CTarvik32Doc& m_doc;
  std::vector<std::unique_ptr<CView>> m_views;
};

// Runs a real MainFrameModel and serves as its page host too, with fixed answers, so the button
// states a test reads come from the model's own rules.
class FakeFrame : public IBackupFrame, private IPageHost {
 public:
  // The host base is already built when the model receives it, and its overrides touch no members,
  // so they don't depend on fields initialised after model.
  FakeFrame() : model(*this) {}
  // Clearing present lets a test run the page with no frame model to talk to.
  MainFrameModel* Model() override { return present ? &model : nullptr; }
  void ShowReportPage() override { ++reportPages; }
  void ButtonsChanged() override { ++buttonChanges; }
  std::vector<int> States() const {
    std::vector<int> s;
    // Buttons count from 1 but the list from 0, so button 3 is found at index 2.
    for (int b = 1; b <= 6; ++b) s.push_back(model.ButtonState(b));
    return s;
  }

  MainFrameModel model;
  bool present = true;
  int reportPages = 0;
  int buttonChanges = 0;

 private:
  bool HasContainer() override { return true; }
  void ShowPage(int) override {}
  bool IsPageShown(int) override { return true; }
  // Echoes the wanted step, so a move is granted as asked: a request for step 4 returns 4.
  int GoToStep(int, int step) override { return step; }
  void SetRestoreHostMode(int) override {}
};

// A private machine root (C: its folder "c", D: its var/lib, T: /dev/shm) and home, the
// document, the frame, the windows and the backup page over them.
class WizardTest : public keepline::testing::MachineRootTest {
 public:
  void SetUp() override;
  void TearDown() override;
  // The page, made after the test set its services up.
  CBackupViewLogic& View();

  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
  // Declared before doc, which is given its address, so it is also destroyed later.
  FakeUiServices ui;
  std::unique_ptr<CTarvik32Doc> doc;
  std::unique_ptr<FakePageWindows> windows;
  FakeFrame frame;
  // The key keeps its colon and backslash, as in "C:\"; a key of just "C" would not match. Not
  // consulted when realVolumes is set.
  std::map<std::u16string, std::u16string> fileSystems;  // root "X:\" -> name
  // Read once, when View() first builds the page; when true, the volume lookup service is left
  // unset.
  bool realVolumes = false;
  // Whether the continuous protection service runs (null: it does).
  std::function<bool()> continuousRunning;
  std::function<int()> noteLineHeight;
  std::unique_ptr<CBackupViewLogic> view;
};

// A kind strip's three radios as the controller sees them.
class FakeRadios : public options::IOptionPageControls {
 public:
  std::map<int, int> checks;
  std::map<int, CString> texts;
  std::map<int, bool> shown;
  CString GetText(int id) const override {
    auto it = texts.find(id);
    // Uses find because the getter is const and operator[] would insert an entry; an id never set
    // reads as empty text.
    return it == texts.end() ? CString() : it->second;
  }
  void SetText(int id, const CString& text) override { texts[id] = text; }
  int GetCheck(int id) const override {
    auto it = checks.find(id);
    // A radio never set counts as unmarked.
    return it == checks.end() ? 0 : it->second;
  }
  // Stores this id only and clears no neighbours: after SetCheck(1, 1) and SetCheck(2, 1) both
  // read 1. A test therefore sees whether the controller itself unmarks the other radios.
  void SetCheck(int id, int state) override { checks[id] = state; }
  void Enable(int, bool) override {}
  bool IsEnabled(int) const override { return true; }
  void Show(int id, bool on) override { shown[id] = on; }
  void SetItems(int, const std::vector<CString>&) override {}
  std::vector<CString> GetItems(int) const override { return {}; }
  int GetSelection(int) const override { return -1; }
  void SetSelection(int, int) override {}
  void Focus(int) override {}
  void SetLimitText(int, int) override {}
};

}  // namespace vaultdesk::backup::testing
