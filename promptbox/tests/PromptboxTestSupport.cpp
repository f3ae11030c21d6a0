#include "promptbox/tests/PromptboxTestSupport.h"

#include <filesystem>

namespace promptbox_test {

int HeadlessViews::MessageBox(const CString& text, const CString& caption, UINT style) {
  calls.push_back("message");
  messages.push_back({text, caption, style});
  if (messageAnswers.empty()) return 1;
  int answer = messageAnswers.front();
  messageAnswers.pop_front();
  return answer;
}

void HeadlessViews::Wait(DWORD milliseconds, bool) {
  waitedMs += milliseconds;
  m_now += milliseconds / 1000;
}

bool HeadlessViews::OpenFile(const CString& title, const std::string& initialPath, std::string& chosen) {
  calls.push_back("file");
  fileTitle = title;
  fileInitial = initialPath;
  if (!fileChoice) return false;
  chosen = *fileChoice;
  return true;
}

int HeadlessViews::RunTimerClose(DlgTimerClose& dialog) {
  calls.push_back("timerclose");
  dialog.OnInitDialog();
  notices.push_back(dialog.Notice());
  for (int tick = 0; !dialog.Ended() && tick < 1000; ++tick) {
    if (button && tick == ticksBeforeButton) {
      button == 1 ? dialog.OnOK() : dialog.OnCancel();
      break;
    }
    ++m_now;
    dialog.OnTimer(DlgTimerClose::kTimerId);
    if (!dialog.Ended()) notices.push_back(dialog.Notice());
  }
  return dialog.Result();
}

int HeadlessViews::RunOverwriteOptions(COverwriteOptionsDlg& dialog) {
  calls.push_back("options");
  dialog.OnInitDialog();
  notices.push_back(dialog.Question());
  dialog.OnButton(button);
  return dialog.Ended() ? dialog.Result() : -1;
}

int HeadlessViews::RunOverwriteWarning(COverwriteWarningDlg& dialog) {
  calls.push_back("warning");
  dialog.OnInitDialog();
  notices.push_back(dialog.SecondsText());
  for (int tick = 0; !dialog.Ended() && tick < 1000; ++tick) {
    if (button && tick == ticksBeforeButton) {
      button == 1 ? dialog.OnOK() : dialog.OnCancel();
      break;
    }
    ++m_now;
    dialog.OnTimer(COverwriteWarningDlg::kTimerId);
    notices.push_back(dialog.SecondsText());
  }
  dialog.OnDestroy();
  return dialog.Result();
}

bool HeadlessViews::RunEraseWindow(CPromptEraseDlg& dialog) {
  calls.push_back("erase");
  dialog.OnInitDialog();
  dialog.Start();
  // A bound far past any estimate: a test that reaches it has found a hang.
  for (int tick = 0; !dialog.Done() && tick < 10000; ++tick) {
    m_now += 5;
    ++erasePollTicks;
    dialog.OnPollTimer();
  }
  dialog.OnDestroy();
  return true;
}

bool HeadlessViews::RunFormatWindow(imgcore::CDiscFormatDlg& dialog) {
  calls.push_back("format");
  dialog.OnInitDialog();
  for (int tick = 0; !dialog.Done() && tick < 100000; ++tick) {
    ++m_now;
    ++formatTicks;
    dialog.OnTick();
  }
  dialog.OnDestroy();
  return true;
}

void PromptboxTest::SetUp() {
  MachineRootTest::SetUp();
  m_root = Root().Path();
  std::filesystem::create_directories(m_root + "/c");
  Root().WritePlatformIni("[drives]\n"
                          "C=c\n"
                          "E=;optical=var/lib/optical/e\n");
  ASSERT_EQ(DriveE().Create(), platform::kOptOk);
}

platform::SimulatedDrive PromptboxTest::DriveE() const {
  return platform::SimulatedDrive(m_root + "/var/lib/optical/e");
}

void PromptboxTest::LoadDisc(const std::string& name, platform::MediumKind kind, DWORD capacity) {
  ASSERT_EQ(DriveE().CreateDisc(name, kind, capacity), platform::kOptOk);
  ASSERT_EQ(DriveE().InsertDisc(name), platform::kOptOk);
}

std::string PromptboxTest::DiscImage(const std::string& name) const { return DriveE().ImagePath(name); }

}  // namespace promptbox_test
