// The file source page's two tabs kept in step: the live folder tree and
// file list (the job's selection) and the My Profile tree and list, joined
// by path in both directions. The profile side reaches the live views
// through ProfileSide() (an IProfileLiveSide), the live side reaches the
// profile views through LiveSide() (an IProfileMirror). A change that comes
// in from one side is not sent back to it: a selection moved in the live
// tree because the profile tree selected a folder does not select the
// profile item again.
//
// Nothing here is owned but the two adapters; the controllers outlive the
// join or are detached first. User-interface thread.
#pragma once

#include "vaultdesk/locations/LiveBrowse.h"
#include "vaultdesk/locations/ProfileViews.h"

namespace vaultdesk {

class CSourceProfileJoin {
 public:
  CSourceProfileJoin();
  ~CSourceProfileJoin();
  CSourceProfileJoin(const CSourceProfileJoin&) = delete;
  CSourceProfileJoin& operator=(const CSourceProfileJoin&) = delete;

  // Either side may be set late or left out (null): calls then find nothing.
  void SetLive(CLiveFolderTree* tree, CLiveFileList* list);
  void SetProfile(CProfileTree* tree, CProfileList* list);

  // What the live tree, list and page are given as their profile mirror.
  IProfileMirror& LiveSide();
  // What the profile tree and list are given as their live side.
  IProfileLiveSide& ProfileSide();

  // A path's mark in the live selection from the nodes listed so far only
  // (a look-up never lists a folder): the path's own node, else a full mark
  // of the nearest listed folder holding it. Live states (CLocationNode).
  int LiveStateOfPath(const CString& path) const;

 private:
  class Mirror;
  class LiveSideOfProfile;
  friend class Mirror;
  friend class LiveSideOfProfile;

  CLiveFolderTree* m_liveTree = nullptr;
  CLiveFileList* m_liveList = nullptr;
  CProfileTree* m_profileTree = nullptr;
  CProfileList* m_profileList = nullptr;
  std::unique_ptr<Mirror> m_mirror;
  std::unique_ptr<LiveSideOfProfile> m_side;
  // Set while one side's call is being carried to the other.
  bool m_carrying = false;
};

}  // namespace vaultdesk
