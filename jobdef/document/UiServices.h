// Everything the job document and the job file writers and reader ask of
// the desktop application's windows, as one abstract interface: message
// boxes, the save-file dialog, the option sheets, the erase dialogs and the
// few facts and actions of the application shell (page shown, settings,
// optical drive list, page switching). The wx application implements it;
// tests use the scripted fake (jobdef/document/fakes/FakeUiServices.h);
// NullUiServices answers "cancelled" to everything, for a document that
// runs without windows.
//
// Called on the user-interface thread only.
#pragma once

#include "jobdef/document/DocumentTypes.h"
#include "platform/core/MessageBoxCodes.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <memory>
#include <vector>

class CFtpSiteNode;

namespace platform {
class CDrive;
}

// Message box styles and answers: the suite's one set, by the names the
// document's callers use.
inline constexpr UINT kMbOk = msgbox::kOk;
inline constexpr UINT kMbYesNo = msgbox::kYesNo;
inline constexpr UINT kMbIconError = msgbox::kIconStop;
inline constexpr UINT kMbIconWarning = msgbox::kIconExclamation;
inline constexpr int kIdOk = msgbox::kIdOk;
inline constexpr int kIdCancel = msgbox::kIdCancel;
inline constexpr int kIdYes = msgbox::kIdYes;
inline constexpr int kIdNo = msgbox::kIdNo;

// Page types of the main frame.
inline constexpr int kPageBackup = 1;
inline constexpr int kPageRestore = 2;
inline constexpr int kPageCompare = 3;
inline constexpr int kPageJobs = 14;
inline constexpr int kPageMigration = 15;
inline constexpr int kPageUtilities = 16;

// Page commands of the main frame.
inline constexpr UINT kCmdBackupPage = 32771;
inline constexpr UINT kCmdRestorePage = 32772;
inline constexpr UINT kCmdMigratePage = 32766;

// The logon dialog of an agent machine: the host shown, the user's
// entries and the "remember" box.
struct LogonRequest {
  CString host;
  CString user;
  CString password;
  bool remember = false;
};

// The set password dialog: the password the set keeps and its format
// version; `accept` compares a typed password (and says why when it does
// not match), the dialog stays open until it answers true or the user
// cancels. The edit takes at most kSetPasswordMaxChars characters.
inline constexpr int kSetPasswordMaxChars = 34;
struct SetPasswordRequest {
  CString storedPassword;
  DWORD setVersion = 5;
  std::function<bool(const CString& typed)> accept;
};

// The FTP connect dialog: the values shown first, then the ones typed;
// `connected` once a login with them succeeded (the dialog ends only then).
struct FtpConnectRequest {
  CString host;
  unsigned port = 21;
  CString user;
  CString password;
  bool connected = false;
};

struct SaveFileRequest {
  CString title;
  CString filter;        // "Job Files (*.bjf)|*.bjf|All Files(*.*)|*.*||"
  CString defaultName;
  bool overwritePrompt = true;
  bool pathMustExist = true;
};

class IUiServices {
 public:
  virtual ~IUiServices() = default;

  // A skinned modal message box; `id` is the string id the text came from
  // (0 for a formatted text). Answers the button pressed.
  virtual int MessageBox(const CString& text, UINT style, UINT id) = 0;
  // The save-file dialog; TRUE and the chosen path on OK.
  virtual BOOL PromptSaveFile(const SaveFileRequest& request, CString& path) = 0;

  // The option sheets edit a copy; kIdOk when the user confirmed it.
  virtual int RunBackupOptionsSheet(UINT captionId, BackupOptions& options) = 0;
  virtual int RunRestoreOptionsSheet(UINT captionId, RestoreOptionChoice& choice) = 0;
  virtual int RunMigrationOptionsSheet(UINT captionId, MigrationOptionChoice& choice) = 0;

  // The erase dialog for rewritable media: 2 when the user cancels.
  virtual int RunEraseMediaDialog(platform::CDrive* drive, bool keepTrayClosed) = 0;
  // The append-or-erase question for a disc that holds data: 1 when
  // confirmed, with choice 1 append or 2 erase.
  virtual int RunEraseChoiceDialog(int& choice) = 0;

  // The application shell.
  virtual int GetPageType() = 0;
  virtual BYTE GetEjectAfterBackupSetting() = 0;
  // The flag that makes the save-modified check compare destinations.
  virtual BOOL GetCompareDestinationFlag() = 0;
  virtual std::vector<COpticalDriveEntry> GetOpticalDrives() = 0;
  // The container view's backup step (5 file backup, 6 image backup).
  virtual void SetBackupStepIndex(int step) = 0;
  // Shows a page of the main frame (kCmdBackupPage, ...).
  virtual void ShowPage(UINT command) = 0;
  virtual void SetShowingLoadedJob(BOOL loaded) = 0;

  // The FTP site editor (the FTP page of the backup options sheet alone):
  // kIdOk with the site changed, kIdCancel with the site as it was.
  virtual int RunFtpSiteEditor(UINT captionId, CFtpSiteNode& site) { return kIdCancel; }
  // The logon dialog of an agent machine (CInfoPairDlg): kIdOk with the
  // user's entries in `request`, kIdCancel when cancelled.
  virtual int RunLogonDialog(LogonRequest& request) { return kIdCancel; }
  // The set password dialog: kIdOk once `accept` took a typed password,
  // kIdCancel when cancelled.
  virtual int RunSetPasswordDialog(SetPasswordRequest& request) { return kIdCancel; }
  // The FTP connect dialog: kIdOk with `request` holding the values of a
  // successful login, kIdCancel otherwise (connected false).
  virtual int RunFtpConnectDialog(FtpConnectRequest& request) {
    request.connected = false;
    return kIdCancel;
  }
  // A modeless progress window over a long step.
  class IProgress {
   public:
    virtual ~IProgress() = default;
    // False once the user cancelled.
    virtual bool SetProgress(QWORD done, QWORD total) = 0;
    virtual void SetText(const CString& text) = 0;
  };
  // Null when no window can be shown (the step runs without one).
  virtual std::unique_ptr<IProgress> OpenProgress(const CString& title) { return nullptr; }
  // The progress window of a kind (0 the FTP download of a backup set, 3
  // and 8 the compare run, elsewhere and on a fixed drive): the kind's title
  // and animation, and a Cancel that asks question 153 first. Null as above.
  virtual std::unique_ptr<IProgress> OpenKindProgress(int kind) { return OpenProgress(CString()); }
  // The folder dialog (file-system folders only) under `title`: true and
  // the chosen folder, in Windows form when a drive of the drive table
  // holds it, else its Linux path; false when cancelled.
  virtual bool BrowseForFolder(const CString& title, CString& path) { return false; }
  // The backup file name dialog with `preset` in its edit: kIdOk and the
  // chosen name, else kIdCancel.
  virtual int RunBackupFileNameDialog(const CString& preset, CString& chosen) { return kIdCancel; }
  // The compare page's password dialog of a backup set (its format version
  // and the stored password form): kIdOk when the typed password matches,
  // kIdCancel when cancelled, any other value for a wrong password.
  virtual int RunComparePasswordDialog(int version, const CString& storedPassword) { return kIdCancel; }
};

// SkinMessageBox and SkinMessageBoxId over the interface; the id's text
// comes from the desktop application's string table.
int SkinMessageBox(IUiServices& ui, const CString& text, UINT style);
int SkinMessageBoxId(IUiServices& ui, UINT id, UINT style);

class NullUiServices : public IUiServices {
 public:
  int MessageBox(const CString&, UINT style, UINT) override { return (style & 0x0F) == kMbYesNo ? kIdNo : kIdOk; }
  BOOL PromptSaveFile(const SaveFileRequest&, CString&) override { return FALSE; }
  int RunBackupOptionsSheet(UINT, BackupOptions&) override { return kIdCancel; }
  int RunRestoreOptionsSheet(UINT, RestoreOptionChoice&) override { return kIdCancel; }
  int RunMigrationOptionsSheet(UINT, MigrationOptionChoice&) override { return kIdCancel; }
  int RunEraseMediaDialog(platform::CDrive*, bool) override { return 2; }
  int RunEraseChoiceDialog(int& choice) override {
    choice = 0;
    return 0;
  }
  int GetPageType() override { return kPageBackup; }
  BYTE GetEjectAfterBackupSetting() override { return 0; }
  BOOL GetCompareDestinationFlag() override { return FALSE; }
  std::vector<COpticalDriveEntry> GetOpticalDrives() override { return {}; }
  void SetBackupStepIndex(int) override {}
  void ShowPage(UINT) override {}
  void SetShowingLoadedJob(BOOL) override {}
};
