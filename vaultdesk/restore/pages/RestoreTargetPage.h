// The restore wizard's target page without a GUI toolkit: back where each
// item came from, or another folder typed or chosen in the tree of this
// computer and the agent machines, and the tree's logon to agent machines
// (nothing is listed on a machine before a logon there succeeded; stored
// logons come from the user's agent machine list).
//
// A Linux folder typed for this computer is stored in its Windows form
// (the drive letter that maps it); one no drive letter maps stays as typed
// and is refused at Start. Main thread only.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/LocationTree.h"
#include "vaultdesk/restore/RestorePages.h"

#include "jobdef/jobfiles/JobFileEnvironment.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

class CAgentMachineList;

namespace vaultdesk::restore {

namespace target_ids {
inline constexpr int kOriginal = 1023;
inline constexpr int kOther = 1024;
inline constexpr int kFolder = 1025;
inline constexpr int kTree = 6002;
}  // namespace target_ids

// Logon results.
inline constexpr int kLogonOk = 0;
inline constexpr int kLogonRefused = 1;
inline constexpr int kLogonFailed = 2;
inline constexpr int kLogonCancelled = 3;

// The tree of places to restore into.
class CRestoreTargetTree {
 public:
  // `makeModel` makes the location model of each rebuild (null: the agent
  // library beside the program); `machines` is the user's agent machine
  // list (not owned).
  CRestoreTargetTree(IUiServices& ui, CAgentMachineList& machines,
                     std::function<std::unique_ptr<CLocationTree>()> makeModel = {});
  ~CRestoreTargetTree();

  // A new model and root, then this computer and the agent machines. With
  // the search in the background and `waitForSearch` false, this computer
  // is there at once and the machines that answer come by PollAgentSearch.
  void Rebuild(bool waitForSearch = false);
  // Whether a rebuild leaves the agents' host search running (for a view
  // that calls PollAgentSearch), so that the tree is drawn at once.
  void SetSearchInBackground(bool on) { m_searchInBackground = on; }
  // The machines that answered a search left running, added at the end of
  // the top level once it has ended, waiting at most `wait`: true while the
  // search still runs.
  bool PollAgentSearch(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  bool AgentSearchRunning() const { return m_searching; }
  CHostNode* Root() const { return m_root.get(); }
  CLocationTree* Model() const { return m_model.get(); }

  // The agent file-system object of the node's computer; null when none.
  static KPL::Win32_Files* FindHostConnection(CLocationNode* node);
  // A computer other than this one that the agent library reaches.
  bool IsRemoteComputer(CLocationNode* node) const;

  // The logon sequences (kLogon* results).
  int Logon(CHostNode* host);
  int LogonDialog(CHostNode* host);

  // The view's events: an item is about to open (false: leave it shut),
  // was selected (opened, then taken as the target), or right-clicked.
  bool OnExpanding(CLocationNode* node);
  void OnSelected(CLocationNode* node);
  // Whether a right click on the node offers log on again and log off.
  bool HasContextMenu(CLocationNode* node) const { return IsRemoteComputer(node); }
  void LogOnAgain(CHostNode* host);
  void LogOff(CHostNode* host);
  bool WasFilled(CLocationNode* node) const { return m_filled.count(node) != 0; }
  // What the view shows under a node (null: the top level), files left
  // out, and the node whose item holds a node's (null: the top level): the
  // agent machines show among this computer's network places, while each
  // stays a computer of the root (CLocationTree::ShownChildren).
  std::vector<CLocationNode*> ShownChildren(CLocationNode* node) const;
  CLocationNode* ShownParent(const CLocationNode* node) const;
  bool Rebuilding() const { return m_rebuilding; }

  // A loaded job's targets (its computers and their folders; a computer
  // without a name is this one) opened up to in the tree; the folders no
  // longer there are reported. The target the page holds is left as it is.
  void SelectStoredTargets(const std::vector<const CHostNode*>& computers);

  // The node's children changed (refill, removal): the view redraws them.
  std::function<void(CLocationNode* node)> onChildrenChanged;
  // A stored target is being opened up to: the view opens the node's item,
  // or makes it the current item.
  std::function<void(CLocationNode* node)> onExpandNode, onSelectNode;
  // The tree was made anew.
  std::function<void()> onRebuilt;
  // A rebuild left the search running: the view calls PollAgentSearch
  // until it answers false.
  std::function<void()> onSearchBegun;
  // Computers that answered the search were added at the end of the top level.
  std::function<void(const std::vector<CLocationNode*>& added)> onMachinesAdded;
  // A node was taken as the target: its path (first letter upper-case),
  // its computer's address text and name.
  std::function<void(const CString& path, const CString& address, const CString& name)> onTarget;

 private:
  void Fill(CLocationNode* node);
  void DropChildren(CLocationNode* node);
  void ForgetBelow(CLocationNode* node);
  CString HostKey(const CHostNode& host) const;

  IUiServices& m_ui;
  CAgentMachineList& m_machines;
  std::function<std::unique_ptr<CLocationTree>()> m_makeModel;
  std::unique_ptr<CLocationTree> m_model;
  std::unique_ptr<CHostNode> m_root;
  std::set<CLocationNode*> m_filled;
  bool m_rebuilding = false;
  bool m_reselecting = false;
  bool m_searchInBackground = false;
  bool m_searching = false;
};

class CRestoreTargetPage : public CRestoreTargetView {
 public:
  CRestoreTargetPage(const RestoreStepContext& context, options::IOptionPageControls& controls,
                     CRestoreTargetTree& tree, JobFileEnvironment environment = {});
  ~CRestoreTargetPage() override;

  // Load from the document: the tree anew, the radio buttons and folder.
  void Refresh() override;
  // Apply the target choice to the document.
  void StoreChoice() override;
  void OnCommand(int id, int code);
  // The new-job command.
  void OnDefaults();
  // A folder chosen in the tree (or given): into the edit, then applied.
  void SetTargetFolder(const CString& path);

  // The tree is enabled with the "other folder" choice.
  std::function<void(bool enabled)> enableTree;

 private:
  void OnOriginal();
  void OnOther();
  bool TargetIsThisComputer() const;
  // Whether the loaded job's targets put back lie on an agent machine (the
  // rebuild then waits for the search's answers).
  bool LoadedTargetsOnAgentMachine();
  // A stored folder as the field shows it: a Linux path on this computer.
  CString ShownFolder(const CString& stored) const;
  void SelectLoadedTargets();

  RestoreStepContext m_context;
  options::IOptionPageControls& m_controls;
  CRestoreTargetTree& m_tree;
  JobFileEnvironment m_environment;
};

}  // namespace vaultdesk::restore
