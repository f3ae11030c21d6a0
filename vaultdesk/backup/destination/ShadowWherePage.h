// Step 2 of continuous jobs without a GUI toolkit: the folder that
// receives the protected files, how many revisions of a changed file are
// kept, and the job's name and description. The folder comes only from the
// folder dialog; a folder on a CD-ROM drive, one on no drive of this
// computer, and one that holds a checked source or lies inside one are
// refused there, so the service never copies a folder into itself.
// Main thread only.
#pragma once

#include "jobdef/document/PageViews.h"
#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/backup/options/OptionPage.h"

namespace vaultdesk::backup {

using options::IOptionPageControls;

// Controls of the continuous destination page.
inline constexpr int kIdShadowJobName = 5829;
inline constexpr int kIdShadowDescription = 1446;
inline constexpr int kIdShadowFolder = 1025;
inline constexpr int kIdRevisionSpin = 5852;
inline constexpr int kIdRevisionCount = 5853;
inline constexpr int kIdKeepEvery = 5849;
inline constexpr int kIdKeepCount = 5850;
inline constexpr int kIdKeepNone = 5851;
inline constexpr int kIdBrowseFolder = 1031;
inline constexpr int kIdShadowFileName = 1084;
inline constexpr int kIdShadowFolderFrame = 5909;
inline constexpr int kIdShadowRevisionFrame = 5907;
inline constexpr int kIdShadowJobFrame = 5861;
inline constexpr int kRevisionCountMin = 1;
inline constexpr int kRevisionCountMax = 100;
inline constexpr int kRevisionCountTextLimit = 11;

// The document's revision modes.
inline constexpr DWORD kRevisionEvery = 1;
inline constexpr DWORD kRevisionCounted = 2;
inline constexpr DWORD kRevisionNone = 3;

class CBackupShadowWherePage : public CBackupShadowWhereView {
 public:
  CBackupShadowWherePage(const BackupStepContext& context, IOptionPageControls& controls);
  ~CBackupShadowWherePage() override;
  CBackupShadowWherePage(const CBackupShadowWherePage&) = delete;
  CBackupShadowWherePage& operator=(const CBackupShadowWherePage&) = delete;

  // ---- the document's questions ----
  CString GetDestinationFolder() override;
  int GetRevisionCount() override { return m_revisionCount; }
  void LoadFromDocument() override;

  // ---- the view's events ----
  void OnInitDialog();
  void OnInitialUpdate();
  void OnShowWindow();
  void OnRefresh() { LoadFromDocument(); }
  void OnCommand(int id, int code);
  // The spin's arrows: one step up (+1) or down (-1), within 1 to 100.
  void OnSpin(int delta);
  int SpinPosition() const { return m_spinPosition; }

 private:
  void OnKeepModeOne();
  void OnKeepModeCount();
  void OnKeepModeThree();
  void OnCountChange();
  void OnBrowseFolder();
  void CheckOnly(int radio);
  void SetSpinPosition(int position);

  CTarvik32Doc& m_document;
  IBackupPageHost* m_host;
  IUiServices& m_ui;
  IOptionPageControls& m_controls;
  int m_initialised = 0;
  int m_revisionCount = 0;
  int m_spinPosition = kRevisionCountMin;
};

}  // namespace vaultdesk::backup
