// The tree of places without a tree control: computers (this one and the
// agent machines found), their drives, folders and network places, listed
// through each computer's file-system object when the view expands an
// item. The view (a wxDataViewCtrl over a lazy model) asks for children and
// icons and forwards expansions; the check marks belong to the tree's
// CCheckTreeModel.
//
// The computers found by the search are unverified: OpenHost connects to
// one (and opens its file-system object) only when the user opens it.
#pragma once

#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/LocationNode.h"

#include <memory>
#include <string>
#include <vector>

// The freedesktop icon name of a kind ("computer", "folder",
// "drive-harddisk", ...); "text-x-generic" for files and unknown kinds.
const char* KindIconName(DWORD kind);

// The icons of a tree, built once per tree: the kinds' names, where the
// machine's "Shell Icons" setting (values "7", "9", "11" and "18" of the
// registry store key
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Shell Icons") may
// name other icons of the theme for removable drives, network places and FTP
// sites, optical drives and domains. A value that is no plain icon name is
// not taken.
class CKindIconMap {
 public:
  CKindIconMap();
  const std::string& Name(DWORD kind) const;

 private:
  std::vector<std::pair<DWORD, std::string>> m_names;
  std::string m_default;
};

class CLocationTree {
 public:
  explicit CLocationTree(std::unique_ptr<CAgentAccess> agents = nullptr);

  // Puts the nodes under `parent` in name order (descending when asked):
  // their paths are rebuilt from the parent (not for network places), their
  // marks follow the parent's (network root, domains and servers have no
  // check box). Answers the nodes that the tree shows (every kind but
  // files, which the file list shows).
  std::vector<CLocationNode*> InsertChildren(std::vector<std::unique_ptr<CLocationNode>> nodes, CLocationNode* parent,
                                             bool reverse);

  // This computer and the machines found by the search, under `parent`;
  // nothing is connected. Answers the count added, -1 when the agent
  // library cannot be loaded (this computer is added all the same).
  int AddAgentMachines(CLocationNode* parent, ILocationMessages* messages);
  // AddAgentMachines with the search left running: this computer is added
  // now, the machines that answer by AddFoundAgentMachines once it ends.
  int BeginAddAgentMachines(CLocationNode* parent, ILocationMessages* messages);
  // The machines that answered the search begun, added under `parent` once
  // it has ended (waiting at most `wait`): true with the nodes added in
  // `added`, false while the search still runs.
  bool AddFoundAgentMachines(CLocationNode* parent, std::chrono::milliseconds wait, std::vector<CLocationNode*>* added);
  // Connects to the computer and opens its file-system object, once: 0, or
  // -1 when the machine cannot be reached (the node stays, without items).
  int OpenHost(CHostNode* host);

  // Lists the node's items through its computer's file-system object and
  // inserts them: drives under a computer, network places under network
  // kinds, folder entries under drives and folders. 0 or -1 (the tree is
  // left as it was). A link is listed (one level, the folder it names)
  // only `throughLink`: a stored selection below it is opened along its
  // path; any other opening lists nothing below a link.
  int ExpandNode(CLocationNode* node, bool reverse = false, bool throughLink = false);
  // Whether an item has children to show, asked of the agent (a folder
  // with a sub-folder, a network place with an entry); true when the
  // agent cannot tell. False for an item kept shut.
  bool UpdateHasChildren(CLocationNode* node);

  // A folder listed as a link (the listing's reparse bit): it shows, and
  // may be checked, but the tree never lists through it, so that no
  // opening leaves its drive or goes round a loop.
  static bool IsLink(const CLocationNode* node);
  // An item the tree keeps shut, listing nothing below it: a link, or a
  // folder or drive of this computer on one of the kernel's pseudo file
  // systems (/proc, /sys, /dev and the like, whose entries are no files
  // and whose links loop), also when reached through a link. With
  // `throughLink` a link is kept shut only when what it names is such.
  static bool IsKeptShut(CLocationNode* node, bool throughLink = false);

  // The file-system object of the node's computer, null when none.
  static KPL::Win32_Files* GetHostFileSystemAgent(CLocationNode* node);
  // The nearest computer at or above the node: an agent machine's own node
  // for its items, wherever the tree shows that machine.
  static CHostNode* GetHost(CLocationNode* node);

  // Where a tree of computers (each one a child of `root`) shows them, as
  // a Linux file manager shows network places: this computer at the top,
  // every other computer among this computer's network places, after the
  // shares. Only the showing moves: each computer stays a child of the
  // root, so what a job stores per computer and which computer a node
  // lies on are as before. While this computer is not listed, the other
  // computers are inside it, not on show; a tree without this computer
  // shows them at the top.
  //
  // This computer's network root, once listed; null before.
  static CLocationNode* NetworkPlaces(const CLocationNode* root);
  // The node under whose item `node` shows: its parent, or this computer's
  // network root for another computer; null for the top level.
  static CLocationNode* ShownParent(const CLocationNode* node, const CLocationNode* root);
  // What shows under `node` (null: the top level), in order: its children,
  // and after them, under this computer's network root, the other
  // computers; at the top, the computers that are not network places.
  static std::vector<CLocationNode*> ShownChildren(CLocationNode* node, CLocationNode* root);
  // What shows under `node` besides its children: the other computers
  // under this computer's network root, nothing anywhere else.
  static std::vector<CLocationNode*> ComputersShownUnder(const CLocationNode* node, const CLocationNode* root);

  // Computers whose file-system object is open.
  const std::vector<CHostNode*>& GetConnectedHosts() const { return m_connected; }
  CAgentAccess* Agents() const { return m_agents.get(); }
  // The agents' TCP port (10000).
  void SetAgentPort(unsigned short port) { m_port = port; }

 private:
  int List(CLocationNode* node, std::vector<std::unique_ptr<CLocationNode>>& out);

  std::unique_ptr<CAgentAccess> m_agents;
  std::vector<CHostNode*> m_connected;
  unsigned short m_port = 10000;
};
