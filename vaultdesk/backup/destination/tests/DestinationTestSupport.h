// What the destination page tests share: a backup page stand-in, a
// recording tree pane, a continuous source page that answers its paths and
// a document on a fixed clock and computer name.
#pragma once

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "testing/TestSupport.h"
#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/backup/destination/WhereToPage.h"

#include <memory>
#include <string>
#include <vector>

namespace destination_test {

inline std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

struct FakeHost : vaultdesk::backup::IBackupPageHost {
  std::vector<int> steps;
  int reloads = 0;
  void GoToStep(int step) override { steps.push_back(step); }
  void ShowSourceTypePage() override {}
  void ShowShadowSourcePage() override {}
  void ShowFilterPage() override {}
  void ReloadFromDocument() override { ++reloads; }
  CString GetVolumeFileSystem(const CString&) override { return {}; }
};

struct RecordingTrees : vaultdesk::backup::IDestinationTreesView {
  std::vector<int> shown;
  std::vector<std::pair<int, CLocationNode*>> expanded;
  int focused = -1;
  void ShowTree(int type) override { shown.push_back(type); }
  void NodeExpanded(int type, CLocationNode* node) override { expanded.emplace_back(type, node); }
  void FocusTree(int type) override { focused = type; }
};

class FakeShadowSources : public CBackupShadowView {
 public:
  ~FakeShadowSources() override {
    if (GetDocument()) GetDocument()->RemoveView(this);
  }
  std::vector<CString> paths;
  std::vector<CString> CollectCheckedPaths() override { return paths; }
};

// A document on a fixed clock whose computer is named "PC1".
inline std::unique_ptr<CTarvik32Doc> MakeDocument(FakeUiServices& ui) {
  DocumentEnvironment environment;
  environment.ui = &ui;
  environment.clock = [] { return keepline::testing::UtcFileTime(2026, 1, 2, 3, 4, 5); };
  environment.computerName = [](CString& name) {
    name = u"PC1";
    return true;
  };
  auto doc = std::make_unique<CTarvik32Doc>(std::move(environment));
  doc->OnNewDocument();
  return doc;
}

}  // namespace destination_test
