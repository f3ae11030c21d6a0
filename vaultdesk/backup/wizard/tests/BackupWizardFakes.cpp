/*
 * Makes the fake step pages on request and sets up and tears down the fixture that runs the backup
 * page's logic over them. CreatePage builds a fake, attaches it to the document, and hands out a
 * raw pointer that is also kept in the page's typed member, so a test steers the very object the
 * logic talks to. View() builds the logic on its first call from the fixture's fields, so a test
 * sets those fields between SetUp and that call.
 */
#include "vaultdesk/backup/wizard/tests/BackupWizardFakes.h"

#include <algorithm>
#include <filesystem>

namespace vaultdesk::backup::testing {

namespace {
constexpr BackupPage kEvery[] = {BackupPage::KindStrip, BackupPage::FileSource, BackupPage::ProfileSource,
                                 BackupPage::ImageSource, BackupPage::ShadowSource, BackupPage::Filter,
                                 BackupPage::Schedule, BackupPage::WhereTo, BackupPage::ShadowWhere,
                                 BackupPage::Start};

template <class V>
V* Make(std::vector<std::unique_ptr<CView>>& views, CTarvik32Doc& doc) {
  // m_views owns the view; the document, the typed member and the caller hold plain pointers to
  // it.
  auto view = std::make_unique<V>();
  V* raw = view.get();
  doc.AddView(raw);
  views.push_back(std::move(view));
  return raw;
}
}  // namespace

CView* FakePageWindows::CreatePage(BackupPage page, const BackupRect& rect) {
  // A refused page returns before anything is recorded, so it shows up in neither created, rects
  // nor shown.
  if (std::find(refused.begin(), refused.end(), page) != refused.end()) return nullptr;
  created.push_back(page);
  rects[page] = rect;
  shown[page] = true;  // made visible
  switch (page) {
    case BackupPage::KindStrip: return strip = Make<FakeKindStrip>(m_views, m_doc);
    case BackupPage::FileSource: return fileSource = Make<FakeFileSource>(m_views, m_doc);
    case BackupPage::ProfileSource: return profileSource = Make<FakeProfileSource>(m_views, m_doc);
    case BackupPage::ImageSource: return imageSource = Make<FakeImageSource>(m_views, m_doc);
    case BackupPage::ShadowSource: return shadowSource = Make<FakeShadowSource>(m_views, m_doc);
    case BackupPage::Filter: return filter = Make<FakeFilter>(m_views, m_doc);
    case BackupPage::Schedule: return schedule = Make<FakeSchedule>(m_views, m_doc);
    case BackupPage::WhereTo: return whereTo = Make<FakeWhereTo>(m_views, m_doc);
    case BackupPage::ShadowWhere: return shadowWhere = Make<FakeShadowWhere>(m_views, m_doc);
    case BackupPage::Start: return start = Make<FakeStart>(m_views, m_doc);
  }
  return nullptr;
}

std::vector<BackupPage> FakePageWindows::Shown() const {
  std::vector<BackupPage> out;
  for (BackupPage p : kEvery) {
    auto it = shown.find(p);
    if (it != shown.end() && it->second) out.push_back(p);
  }
  return out;
}

void WizardTest::SetUp() {
  MachineRootTest::SetUp();
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nT=/dev/shm\n");
  std::filesystem::create_directories(Root().Under("c"));
  // HOME is switched before the document exists and put back after it is gone, so the document's
  // whole life falls under the private home.
  m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Path().c_str());
  doc = std::make_unique<CTarvik32Doc>(DocumentEnvironment{&ui, {}, {}});
  windows = std::make_unique<FakePageWindows>(*doc);
}

void WizardTest::TearDown() {
  view.reset();
  // The fake pages go before the document, since their destructors still call RemoveView on it.
  windows.reset();
  doc.reset();
  m_home.reset();
  MachineRootTest::TearDown();
}

CBackupViewLogic& WizardTest::View() {
  if (view) return *view;
  CBackupViewLogic::Services s;
  s.document = doc.get();
  s.ui = &ui;
  s.windows = windows.get();
  s.frame = &frame;
  s.continuousRunning = continuousRunning;
  s.noteLineHeight = noteLineHeight;
  if (!realVolumes) {
    s.volumeFileSystem = [this](const CString& root) {
      // Looked up at call time, so entries added after View() count too; a root without an entry
      // gives an empty name.
      auto it = fileSystems.find(std::u16string(root.GetString()));
      return it == fileSystems.end() ? CString() : CString(it->second.c_str());
    };
  }
  view = std::make_unique<CBackupViewLogic>(std::move(s));
  doc->AddView(view.get());
  return *view;
}

}  // namespace vaultdesk::backup::testing
