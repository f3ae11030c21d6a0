// The start page's world for tests without a display: a backup page host
// that records its calls, a timer the test ticks by hand, the step pages
// the page asks (continuous sources and destination, filter, job manager)
// and a document with the scripted window fake. For tests only.
#pragma once

#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"
#include "vaultdesk/backup/start/StartBackupPage.h"
#include "vaultdesk/locations/LocationNode.h"

#include "jobdef/document/fakes/FakePageViews.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "platform/core/FileTime.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace start_test {

class FakeHost : public vaultdesk::backup::IBackupPageHost {
 public:
  void GoToStep(int step) override { steps.push_back(step); }
  void ShowSourceTypePage() override {}
  void ShowShadowSourcePage() override {}
  void ShowFilterPage() override {}
  void ReloadFromDocument() override { ++reloads; }
  CString GetVolumeFileSystem(const CString&) override { return {}; }
  std::vector<int> steps;
  int reloads = 0;
};

class FakeTimer : public vaultdesk::backup::ICountdownTimer {
 public:
  void Start(UINT periodMs) override {
    running = true;
    period = periodMs;
    ++starts;
  }
  void Kill() override {
    running = false;
    ++kills;
  }
  bool running = false;
  UINT period = 0;
  int starts = 0;
  int kills = 0;
};

class FakeShadowView : public FakeViewBase<CBackupShadowView> {
 public:
  std::vector<CString> paths;
  std::vector<CString> CollectCheckedPaths() override { return paths; }
};

class FakeShadowWhereView : public FakeViewBase<CBackupShadowWhereView> {
 public:
  CString destination;
  int revisions = 0;
  CString GetDestinationFolder() override { return destination; }
  int GetRevisionCount() override { return revisions; }
};

class FakeFilterView : public FakeViewBase<CBackupFileFilterView> {
 public:
  CString pattern;
  CString BuildFilterString() override { return pattern; }
};

class FakeJobsView : public FakeViewBase<CJobsView> {
 public:
  void SelectJob(int jobId, bool start) override { selected.push_back({jobId, start}); }
  void ShowJobFile(const CString& path) override { shown.push_back(path); }
  std::vector<std::pair<int, bool>> selected;
  std::vector<CString> shown;
};

// A document with the fake windows, the host, the controls and the timer.
struct StartWorld {
  StartWorld() {
    DocumentEnvironment env;
    env.ui = &ui;
    // One fixed moment, so that a text with the time can be compared.
    env.clock = [now = platform::Now()] { return now; };
    env.computerName = [](CString& out) {
      out = u"WORKSTATION7";
      return true;
    };
    doc = std::make_unique<CTarvik32Doc>(env);
    context.document = doc.get();
    context.host = &host;
    context.ui = &ui;
  }
  ~StartWorld() {
    if (page) doc->RemoveView(page.get());
    page.reset();
  }
  // The fakes detach themselves when they go.
  void Attach(CView& view) { doc->AddView(&view); }
  CLocationNode* Item(const CString& path) {
    items.push_back(std::make_unique<CLocationNode>(CLocationNode::kKindFolder, path, path));
    return items.back().get();
  }
  vaultdesk::backup::CStartBackupPage& MakePage(vaultdesk::backup::StartPageServices services) {
    if (page) doc->RemoveView(page.get());
    page = std::make_unique<vaultdesk::backup::CStartBackupPage>(context, controls, timer, std::move(services));
    doc->AddView(page.get());
    return *page;
  }

  FakeUiServices ui;
  std::unique_ptr<CTarvik32Doc> doc;
  FakeHost host;
  FakeTimer timer;
  vaultdesk::options::FakeOptionPageControls controls;
  vaultdesk::backup::BackupStepContext context;
  std::vector<std::unique_ptr<CLocationNode>> items;
  std::unique_ptr<vaultdesk::backup::CStartBackupPage> page;
};

}  // namespace start_test
