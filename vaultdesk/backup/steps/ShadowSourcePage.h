// The source page of a continuous job (step 1): the folders and files to
// protect, checked in the tri-state shell selection (tree and list of one
// CCheckTreeModel attached to the shell namespace). The backup page's
// check and the start page read the checked paths; a source that is not
// on a local drive cannot be protected continuously.
//
// A new job starts with the user's documents folder checked; a continuous
// job being changed shows its stored sources.
//
// Main thread only.
#pragma once

#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/backup/steps/ContinuousFilterPage.h"
#include "vaultdesk/locations/CheckTreeModel.h"

#include <functional>
#include <string>

namespace vaultdesk::backup {

namespace shadow_ids {
inline constexpr int kCaption = 1, kFolderTree = 2, kFileList = 3;
inline constexpr int kShowFilter = 6018;
}  // namespace shadow_ids

// What the page asks of the machine; each empty member takes the real one.
struct ShadowSourceEnvironment {
  // The drive type of a root "X:\" (platform::GetDriveTypeW).
  std::function<UINT(const CString& root)> driveType;
  // The user's documents folder as a Linux path, empty when it cannot be
  // told (the XDG documents folder).
  std::function<std::string()> documentsFolder;
};

class CShadowSourcePage : public CBackupShadowView {
 public:
  // `selection` is the shell selection the page's tree and list draw (not
  // owned; attached to its namespace by whoever owns it).
  CShadowSourcePage(const BackupStepContext& context, CCheckTreeModel& selection, ShadowSourceEnvironment environment = {});
  // A page attached to the document leaves it.
  ~CShadowSourcePage() override;
  CShadowSourcePage(const CShadowSourcePage&) = delete;
  CShadowSourcePage& operator=(const CShadowSourcePage&) = delete;

  CCheckTreeModel& Selection() { return m_selection; }
  // Told after LoadSources rebuilt the tree: select its first root item.
  std::function<void()> onSelectFirstRoot;

  // The filter button (6018) and the refresh command.
  void OnShowFilter();
  void OnRefresh() { LoadSources(); }
  // A control's command (options::kNotify* code), or kCmdRefreshPage.
  void OnCommand(int id, int code);

  std::vector<CString> CollectCheckedPaths() override { return m_selection.CollectCheckedPaths(); }
  // True when a checked path has no drive letter or lies on a network drive.
  bool HasNonLocalSource() override;
  // Rebuilds the tree and checks the loaded job's sources (a continuous job
  // being changed) or else the documents folder.
  void LoadSources() override;

 private:
  BackupStepContext m_context;
  CCheckTreeModel& m_selection;
  ShadowSourceEnvironment m_environment;
};

}  // namespace vaultdesk::backup
