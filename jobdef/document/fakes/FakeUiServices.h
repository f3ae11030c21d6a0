// A scripted stand-in for the desktop application's windows: every message
// box, dialog and sheet is recorded, and each answers from a queue the test
// fills (or a default when the queue is empty). Sheets may edit what they
// are shown through a callback. For tests only.
#pragma once

#include "jobdef/document/UiServices.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class FakeUiServices : public IUiServices {
 public:
  struct Message {
    CString text;
    UINT style = 0;
    UINT id = 0;
  };

  // ---- what the windows answer ----
  std::deque<int> messageAnswers;        // default kIdOk (kIdNo for Yes/No)
  std::deque<CString> savePaths;         // each: the path chosen; an empty text cancels
  int backupSheetAnswer = kIdOk;
  std::function<void(BackupOptions&)> backupSheetEdit;
  int restoreSheetAnswer = kIdOk;
  std::function<void(RestoreOptionChoice&)> restoreSheetEdit;
  int migrationSheetAnswer = kIdOk;
  std::function<void(MigrationOptionChoice&)> migrationSheetEdit;
  std::deque<int> eraseMediaAnswers;     // default 1 (erased)
  std::deque<std::pair<int, int>> eraseChoiceAnswers;  // (result, choice); default (0, 0)
  int pageType = kPageBackup;
  BYTE ejectSetting = 0;
  BOOL compareDestinationFlag = FALSE;
  std::vector<COpticalDriveEntry> opticalDrives;
  int siteEditorAnswer = kIdCancel;
  std::function<void(CFtpSiteNode&)> siteEdit;
  // The progress window reports a cancel at this call (0: never).
  int progressCancelAt = 0;
  // The set password dialog's answers (default kIdOk) and what it was shown.
  std::deque<int> setPasswordAnswers;
  std::vector<std::pair<int, CString>> setPasswordRequests;

  // ---- what was asked ----
  std::vector<Message> messages;
  std::vector<SaveFileRequest> saveRequests;
  std::vector<UINT> sheetCaptions;
  int eraseMediaRuns = 0;
  bool lastKeepTrayClosed = false;
  int eraseChoiceRuns = 0;
  std::vector<int> backupSteps;
  std::vector<UINT> pagesShown;
  std::vector<BOOL> loadedJobMarks;

  // The ids of the messages shown, in order (0 for a formatted text).
  std::vector<UINT> MessageIds() const;

  int MessageBox(const CString& text, UINT style, UINT id) override;
  BOOL PromptSaveFile(const SaveFileRequest& request, CString& path) override;
  int RunBackupOptionsSheet(UINT captionId, BackupOptions& options) override;
  int RunRestoreOptionsSheet(UINT captionId, RestoreOptionChoice& choice) override;
  int RunMigrationOptionsSheet(UINT captionId, MigrationOptionChoice& choice) override;
  int RunEraseMediaDialog(platform::CDrive* drive, bool keepTrayClosed) override;
  int RunEraseChoiceDialog(int& choice) override;
  int GetPageType() override { return pageType; }
  BYTE GetEjectAfterBackupSetting() override { return ejectSetting; }
  BOOL GetCompareDestinationFlag() override { return compareDestinationFlag; }
  std::vector<COpticalDriveEntry> GetOpticalDrives() override { return opticalDrives; }
  void SetBackupStepIndex(int step) override { backupSteps.push_back(step); }
  void ShowPage(UINT command) override { pagesShown.push_back(command); }
  void SetShowingLoadedJob(BOOL loaded) override { loadedJobMarks.push_back(loaded); }
  int RunFtpSiteEditor(UINT captionId, CFtpSiteNode& site) override {
    siteEditorCaptions.push_back(captionId);
    if (siteEditorAnswer == kIdOk && siteEdit) siteEdit(site);
    return siteEditorAnswer;
  }
  std::unique_ptr<IProgress> OpenProgress(const CString& title) override;
  std::unique_ptr<IProgress> OpenKindProgress(int kind) override;
  int RunComparePasswordDialog(int version, const CString& storedPassword) override {
    setPasswordRequests.emplace_back(version, storedPassword);
    if (setPasswordAnswers.empty()) return kIdOk;
    const int answer = setPasswordAnswers.front();
    setPasswordAnswers.pop_front();
    return answer;
  }
  // Each logon dialog answers the next entry (the request's fields filled
  // from it); without one it is cancelled.
  struct LogonAnswer {
    int result = kIdCancel;
    CString user;
    CString password;
    bool remember = false;
  };
  std::deque<LogonAnswer> logonAnswers;
  std::vector<CString> logonHosts;  // the host of each dialog shown
  int RunLogonDialog(LogonRequest& request) override {
    logonHosts.push_back(request.host);
    if (logonAnswers.empty()) return kIdCancel;
    const LogonAnswer answer = logonAnswers.front();
    logonAnswers.pop_front();
    if (answer.result == kIdOk) {
      request.user = answer.user;
      request.password = answer.password;
      request.remember = answer.remember;
    }
    return answer.result;
  }

  // Each set password dialog takes typed texts from the front of the queue
  // (cut at the edit's limit, as typing stops there) until one is
  // accepted; an empty optional presses Cancel, as does an empty queue.
  std::deque<std::optional<CString>> setPasswordTyped;
  struct SetPasswordShown {
    CString storedPassword;
    DWORD setVersion = 0;
    std::vector<CString> tried;
  };
  std::vector<SetPasswordShown> setPasswordDialogs;
  int RunSetPasswordDialog(SetPasswordRequest& request) override {
    setPasswordDialogs.push_back({request.storedPassword, request.setVersion, {}});
    while (!setPasswordTyped.empty()) {
      const std::optional<CString> typed = setPasswordTyped.front();
      setPasswordTyped.pop_front();
      if (!typed) return kIdCancel;
      const CString text = typed->Left(kSetPasswordMaxChars);
      setPasswordDialogs.back().tried.push_back(text);
      if (request.accept && request.accept(text)) return kIdOk;
    }
    return kIdCancel;
  }

  // Each FTP connect dialog answers the next entry (its values copied to
  // the request on kIdOk); without one it is cancelled.
  std::deque<std::pair<int, FtpConnectRequest>> ftpConnectAnswers;
  std::vector<FtpConnectRequest> ftpConnectShown;  // the values each dialog was shown
  int RunFtpConnectDialog(FtpConnectRequest& request) override {
    ftpConnectShown.push_back(request);
    if (ftpConnectAnswers.empty()) {
      request.connected = false;
      return kIdCancel;
    }
    const auto answer = ftpConnectAnswers.front();
    ftpConnectAnswers.pop_front();
    if (answer.first == kIdOk) request = answer.second;
    else request.connected = false;
    return answer.first;
  }

  std::vector<UINT> siteEditorCaptions;
  struct ProgressStep {
    QWORD done, total;
  };
  std::vector<ProgressStep> progressSteps;
  std::vector<CString> progressTitles;
  std::vector<int> progressKinds;  // OpenKindProgress's kinds

  // Each folder dialog answers the next entry (an empty text cancels);
  // without one it is cancelled.
  std::deque<CString> folderAnswers;
  std::vector<CString> folderTitles;
  bool BrowseForFolder(const CString& title, CString& path) override {
    folderTitles.push_back(title);
    if (folderAnswers.empty()) return false;
    const CString answer = folderAnswers.front();
    folderAnswers.pop_front();
    if (answer.IsEmpty()) return false;
    path = answer;
    return true;
  }
  // The same for the backup file name dialog.
  std::deque<CString> fileNameAnswers;
  std::vector<CString> fileNamePresets;
  int RunBackupFileNameDialog(const CString& preset, CString& chosen) override {
    fileNamePresets.push_back(preset);
    if (fileNameAnswers.empty() || fileNameAnswers.front().IsEmpty()) {
      if (!fileNameAnswers.empty()) fileNameAnswers.pop_front();
      return kIdCancel;
    }
    chosen = fileNameAnswers.front();
    fileNameAnswers.pop_front();
    return kIdOk;
  }
};
