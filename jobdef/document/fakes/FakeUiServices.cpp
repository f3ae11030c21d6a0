/*
 * Answers the document's dialog calls from queues and preset values, so code that would wait for a
 * user runs straight through. A call first records what it was asked, then takes the front entry
 * of its queue, or a default once the queue is empty. Progress windows write their steps back into
 * the same FakeUiServices object, which therefore has to outlive them.
 */
#include "jobdef/document/fakes/FakeUiServices.h"

std::vector<UINT> FakeUiServices::MessageIds() const {
  std::vector<UINT> ids;
  for (const Message& m : messages) ids.push_back(m.id);
  return ids;
}

int FakeUiServices::MessageBox(const CString& text, UINT style, UINT id) {
  messages.push_back(Message{text, style, id});
  if (!messageAnswers.empty()) {
    const int answer = messageAnswers.front();
    messageAnswers.pop_front();
    return answer;
  }
  // The mask keeps the button set and drops the icon bits, so a Yes/No box with a warning icon
  // still answers No.
  return (style & 0x0F) == kMbYesNo ? kIdNo : kIdOk;
}

BOOL FakeUiServices::PromptSaveFile(const SaveFileRequest& request, CString& path) {
  saveRequests.push_back(request);
  if (savePaths.empty()) return FALSE;
  const CString chosen = savePaths.front();
  savePaths.pop_front();
  // An empty entry is used up and cancels; the caller's path is left as it was.
  if (chosen.IsEmpty()) return FALSE;
  path = chosen;
  return TRUE;
}

int FakeUiServices::RunBackupOptionsSheet(UINT captionId, BackupOptions& options) {
  sheetCaptions.push_back(captionId);
  // The edit runs whatever the answer is, so with kIdCancel the caller still gets changed options
  // back.
  if (backupSheetEdit) backupSheetEdit(options);
  return backupSheetAnswer;
}

int FakeUiServices::RunRestoreOptionsSheet(UINT captionId, RestoreOptionChoice& choice) {
  sheetCaptions.push_back(captionId);
  if (restoreSheetEdit) restoreSheetEdit(choice);
  return restoreSheetAnswer;
}

int FakeUiServices::RunMigrationOptionsSheet(UINT captionId, MigrationOptionChoice& choice) {
  sheetCaptions.push_back(captionId);
  if (migrationSheetEdit) migrationSheetEdit(choice);
  return migrationSheetAnswer;
}

int FakeUiServices::RunEraseMediaDialog(platform::CDrive*, bool keepTrayClosed) {
  ++eraseMediaRuns;
  lastKeepTrayClosed = keepTrayClosed;
  if (eraseMediaAnswers.empty()) return 1;
  const int answer = eraseMediaAnswers.front();
  eraseMediaAnswers.pop_front();
  return answer;
}

int FakeUiServices::RunEraseChoiceDialog(int& choice) {
  ++eraseChoiceRuns;
  if (eraseChoiceAnswers.empty()) {
    choice = 0;
    return 0;
  }
  const auto answer = eraseChoiceAnswers.front();
  eraseChoiceAnswers.pop_front();
  choice = answer.second;
  return answer.first;
}

namespace {

class FakeProgress : public IUiServices::IProgress {
 public:
  explicit FakeProgress(FakeUiServices& ui) : m_ui(ui) {}
  bool SetProgress(QWORD done, QWORD total) override {
    m_ui.progressSteps.push_back({done, total});
    // The step is recorded before the test, so the count includes this call: with progressCancelAt
    // 3, calls one and two answer true, the third and later ones false. The count runs across all
    // windows of this object and does not restart with a new one.
    return m_ui.progressCancelAt == 0 || static_cast<int>(m_ui.progressSteps.size()) < m_ui.progressCancelAt;
  }
  void SetText(const CString&) override {}

 private:
  FakeUiServices& m_ui;
};

}  // namespace

std::unique_ptr<IUiServices::IProgress> FakeUiServices::OpenProgress(const CString& title) {
  progressTitles.push_back(title);
  return std::make_unique<FakeProgress>(*this);
}

std::unique_ptr<IUiServices::IProgress> FakeUiServices::OpenKindProgress(int kind) {
  // Unlike the base class, this does not go through OpenProgress, so progressTitles gets no entry.
  progressKinds.push_back(kind);
  return std::make_unique<FakeProgress>(*this);
}
