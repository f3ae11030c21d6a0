// The destination trees without a tree control: the local tree (the
// user's home folder, then the fixed drives under this computer), the network tree (mapped network drives at
// the top) and the optical tree (optical drives with their media and the
// removable drives under this computer). The model fills the selection's
// root, lists sub-folders when a view expands an item, toggles an item's
// mark (one chosen item per drive) and works out the properties the panel
// shows for an item. A view draws the nodes and forwards clicks and
// expansions; it hears of changed marks through the selection's observer.
#pragma once

#include "jobdef/document/DocumentTypes.h"
#include "vaultdesk/locations/DestSelection.h"
#include "vaultdesk/locations/DestinationDrives.h"
#include "vaultdesk/locations/LocationNode.h"

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {
class CDrive;
}

// Sub-folders of the node's folder (not "." or ".."), unchecked, in the
// listing's order: 0, or -1 when the folder cannot be listed or holds no
// folder.
int ListSubfolders(const CLocationNode* node, std::vector<std::unique_ptr<CLocationNode>>& out);
// Whether the node's folder holds at least one sub-folder (stops at the
// first).
bool HasSubfolders(const CLocationNode* node);

// What the properties panel shows for an item.
struct DriveProperties {
  std::array<CString, 5> captions;
  std::array<CString, 5> values;
  int usage = 0;
  bool showUsage = false;
  bool thisComputer = false;  // the computer item: the panel shows the machine
  bool known = false;         // false: the panel keeps what it shows
};

class CDestTreeModel {
 public:
  enum class Kind { kLocal, kNetwork, kOptical };

  CDestTreeModel(Kind kind, CDestSelection& selection);

  Kind GetKind() const { return m_kind; }
  CDestSelection& GetSelection() const { return m_selection; }
  // Fills the selection's root with the drives. The optical tree takes the
  // application's optical drives (probed with `probe`).
  void Populate(const std::vector<platform::CDrive*>& opticalDrives = {}, const OpticalProbe& probe = {});
  // The optical tree's records, for the properties and the job writer.
  const std::vector<COpticalDriveEntry>& GetOpticalMedia() const { return m_media; }
  const std::vector<DiskSpaceEntry>& GetDisks() const { return m_disks; }

  // Whether the view shows an expand button (listed on demand, once).
  bool HasChildren(CLocationNode* node);
  // Lists the node's sub-folders as its children (again, when asked again);
  // 0, or -1 when there is none to list. Optical drives list nothing.
  int Expand(CLocationNode* node);
  bool IsExpanded(const CLocationNode* node) const;

  // A click on the node's check box; false when the node takes no mark
  // (the computer, a node without a drive).
  bool ToggleItem(CLocationNode* node);
  // The node itself or its nearest drive ancestor; null when none.
  static CLocationNode* FindDriveNode(CLocationNode* node);
  static CLocationNode* FindSiteNode(CLocationNode* node);

  DriveProperties GetProperties(CLocationNode* node) const;

 private:
  bool IsOpticalDrive(const CLocationNode* drive) const;
  // The home folder at the top of the local tree is one selection with the
  // same folder inside its drive: a click on either marks the drive's, and
  // the home folder's items show the marks of their twins.
  bool IsInHome(const CLocationNode* node) const;
  // The home folder's item in its drive, its folders listed on the way
  // when `list`; null when it is not (or cannot be) listed.
  CLocationNode* HomeDriveFolder(bool list);
  // The item of the home folder's showing in its drive, listed on the way.
  CLocationNode* SameInDrive(CLocationNode* node);
  void FollowHome();

  Kind m_kind;
  CDestSelection& m_selection;
  std::vector<COpticalDriveEntry> m_media;
  std::vector<DiskSpaceEntry> m_disks;
  std::unordered_set<const CLocationNode*> m_expanded;
  std::unordered_map<const CLocationNode*, bool> m_hasChildren;
  CLocationNode* m_home = nullptr;
};
