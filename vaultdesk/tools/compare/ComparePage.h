// The compare page's controller over its controls by id: step 1 (the set:
// its path, the browse button, the contents tree), step 2 (where to compare:
// the original location or another folder) and step 4 (the run). The wx
// view draws the controls and the tree and forwards clicks; the file and
// folder dialogs are the view's, their answers come back here.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/tools/compare/CompareRun.h"

#include <functional>
#include <memory>
#include <string>

class CBakDirView;
class CLocationNode;

namespace vaultdesk::compare {

// Control ids of the page.
inline constexpr int kIdSetPath = 57704;
inline constexpr int kIdSetLabel = 57705;
inline constexpr int kIdFolder = 1025;
inline constexpr int kIdOriginal = 1023;
inline constexpr int kIdOther = 1024;
inline constexpr int kIdBrowse = 1022;
inline constexpr int kIdHint = 892;
inline constexpr int kIdContents = 57703;  // the tree and list pane
inline constexpr int kComparePageWindowId = 9000;

struct ComparePageServices {
  // The agent of the computer a set came from, logged on by the comparer;
  // null when the agent's host search does not find it (message 1370).
  std::function<std::unique_ptr<IAgentFileSystem>(const CString& computer)> agentFor;
  // The set's engine (libAuxcore.so by absolute path).
  std::function<std::unique_ptr<CAuxcoreCompare>()> engine;
  // The viewer of the finished log; empty: xdg-open.
  std::string viewer;
  // The log's folder; empty: the user's private folder.
  std::string logFolder;
};

class CComparePage {
 public:
  CComparePage(options::IOptionPageControls& controls, IUiServices& ui, CBakDirView& tree,
               ComparePageServices services);

  // The main frame's step buttons: 1 the set, 2 the target, 4 the run.
  void GoToStep(int step);
  int Step() const { return m_step; }
  void OnCommand(int id, int code);
  // The file dialog's choice in step 1: opens the set (1 when shown).
  int OnSetChosen(const CString& path);
  // The folder dialog's choice in step 2.
  void OnFolderChosen(const CString& path);
  // The run of step 4; true when a log was written (and shown).
  bool Run();
  const std::string& LastLog() const { return m_lastLog; }

 private:
  void ApplyTargetChoice();

  options::IOptionPageControls& m_controls;
  IUiServices& m_ui;
  CBakDirView& m_tree;
  ComparePageServices m_services;
  CString m_setPath;
  int m_step = 1;
  std::string m_lastLog;
};

}  // namespace vaultdesk::compare
