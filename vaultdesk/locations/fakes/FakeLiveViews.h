// Recording stand-ins for the views of the file source step: the folder
// tree and file list views, the profile panes and the backup page
// container, each noting what the controllers asked of it. For tests only.
#pragma once

#include "vaultdesk/locations/LiveBrowse.h"

#include <string>
#include <utility>
#include <vector>

namespace live_fakes {

struct RecordingTreeView : ILiveTreeView {
  std::vector<CLocationNode*> selected, expanded, added;
  // Where each batch of `added` showed (null: the top level).
  std::vector<CLocationNode*> addedUnder;
  int redrawOff = 0, menus = 0, searchesBegun = 0;
  void SetRedraw(bool on) override { redrawOff += on ? 0 : 1; }
  void ChildrenChanged(CLocationNode*) override {}
  void ExpandItem(CLocationNode* node) override { expanded.push_back(node); }
  void SelectItem(CLocationNode* node) override { selected.push_back(node); }
  void ShowHostMenu() override { ++menus; }
  void ComputersAdded(CLocationNode* under, const std::vector<CLocationNode*>& nodes) override {
    added.insert(added.end(), nodes.begin(), nodes.end());
    addedUnder.push_back(under);
  }
  void AgentSearchBegun() override { ++searchesBegun; }
};

struct RecordingListView : ILiveListView {
  size_t rows = 0;
  int sortColumn = -1;
  bool sortDescending = false;
  void SetRowCount(size_t n) override { rows = n; }
  void RefreshRows() override {}
  void SetSortMark(int column, bool descending) override {
    sortColumn = column;
    sortDescending = descending;
  }
};

struct RecordingProfile : IProfileMirror {
  bool exists = true;
  std::vector<std::pair<std::string, int>> mirrored, rows;
  std::vector<std::string> revealed;
  bool Exists() const override { return exists; }
  void MirrorState(const CString& path, int state) override { mirrored.emplace_back(platform::ToUtf8(path.str()), state); }
  void RevealPath(const CString& path) override { revealed.push_back(platform::ToUtf8(path.str())); }
  void SetRowsByPath(const CString& path, int state) override { rows.emplace_back(platform::ToUtf8(path.str()), state); }
};

struct RecordingPages : IBackupPageSwitch {
  bool exists = true;
  std::vector<std::string> calls;
  bool Exists() const override { return exists; }
  void SetShowProfileSources(int on) override { calls.push_back("profile=" + std::to_string(on)); }
  void ShowProfileSourcePage() override { calls.push_back("show profile"); }
  void ShowFileSourcePage() override { calls.push_back("show files"); }
};

}  // namespace live_fakes
