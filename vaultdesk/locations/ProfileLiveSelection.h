// The live side of the profile views over the document's selection model
// (the shell selection of the live folder tree and file list): a path's
// mark is read from the model, and a profile check becomes the model's
// mark of the same path, which the live views draw. Paths of the drive
// table ("C:\...") are looked up below My Computer. The views' own moves
// (selecting a folder in the live tree) go to an optional forwarder.
#pragma once

#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/ProfileViews.h"

namespace vaultdesk {

class CCheckTreeLiveSide : public IProfileLiveSide {
 public:
  // `model` is not owned; `views`, when given, also hears RevealPath and SelectPath.
  explicit CCheckTreeLiveSide(CCheckTreeModel& model, IProfileLiveSide* views = nullptr)
      : m_model(model), m_views(views) {}

  // From the items read so far only: a lookup never lists a folder.
  int StateOfPath(const CString& path) override;
  // Entries of one folder: the folder is found once and its items by path.
  std::vector<int> StatesOfPaths(const std::vector<CString>& paths) override;
  // These read the folders on the way when needed.
  void MirrorFromProfile(const CString& path, int state) override;
  void RevealPath(const CString& path) override;
  void SelectPath(const CString& folder) override;
  void SetListRowsByPath(const CString& path, int state) override;
  // Rows of one folder: the folder is found once and its items by path.
  void SetListRowsByPaths(const std::vector<std::pair<CString, int>>& rows) override;

  // The model's item of a path (null when none); `read` lists folders on the way.
  CShellTreeNode* FindItem(const CString& path, bool read, CShellTreeNode** deepest = nullptr);

 private:
  void SetMark(const CString& path, int state);

  CCheckTreeModel& m_model;
  IProfileLiveSide* m_views;
};

}  // namespace vaultdesk
