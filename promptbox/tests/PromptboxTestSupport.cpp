/*
 * Plays the user and the clock for the prompt server's tests. A test fills in the scripted answers
 * before the server runs; each view call then notes its name in calls, takes its answer from the
 * script and returns without real waiting, apart from the simulated drive's work. The dialog
 * runners open the model, move m_now forward, tick the model until it ends and hand back its
 * outcome. The fixture below lays out the machine root and the writer E: first, and releases the
 * drive library before that root goes.
 */
#include "promptbox/tests/PromptboxTestSupport.h"
#include "promptbox/OpticalRequests.h"
#include "platform/optical/Drive.h"

#include <filesystem>

namespace promptbox_test {

// Answers are used up from the front: with {6} the first box gives 6 and the next one 1.
int HeadlessViews::MessageBox(const CString& text, const CString& caption, UINT style) {
  calls.push_back("message");
  messages.push_back({text, caption, style});
  if (messageAnswers.empty()) return 1;
  int answer = messageAnswers.front();
  messageAnswers.pop_front();
  return answer;
}

// The clock counts whole seconds: 1500 ms add 1500 to waitedMs but 1 to m_now, and 500 ms leave
// m_now as it is.
void HeadlessViews::Wait(DWORD milliseconds, bool) {
  waitedMs += milliseconds;
  m_now += milliseconds / 1000;
}

// On Cancel chosen is left untouched, so the caller has to go by the return value.
bool HeadlessViews::OpenFile(const CString& title, const std::string& initialPath, std::string& chosen) {
  calls.push_back("file");
  fileTitle = title;
  fileInitial = initialPath;
  if (!fileChoice) return false;
  chosen = *fileChoice;
  return true;
}

// A count-down dialog on the fake clock: its texts recorded, the scripted
// button pressed after its ticks, else the timer runs out.
template <class Model, class TextOf>
int HeadlessViews::RunCountDown(Model& dialog, UINT timerId, TextOf textOf, bool textAtEnd) {
  dialog.OnInitDialog();
  notices.push_back(textOf(dialog));
  for (int tick = 0; !dialog.Ended() && tick < 1000; ++tick) {
    // Checked before the clock moves: with ticksBeforeButton at 3, ticks 0 to 2 reach the timer
    // and the press comes in place of the fourth. A dialog that ends sooner never sees the button.
    if (button && tick == ticksBeforeButton) {
      button == 1 ? dialog.OnOK() : dialog.OnCancel();
      break;
    }
    ++m_now;
    dialog.OnTimer(timerId);
    // The tick that ends the dialog adds its text only if textAtEnd is set.
    if (textAtEnd || !dialog.Ended()) notices.push_back(textOf(dialog));
  }
  // Decided at compile time, so models without OnDestroy can share this runner.
  if constexpr (requires { dialog.OnDestroy(); }) dialog.OnDestroy();
  return dialog.Result();
}

int HeadlessViews::RunTimerClose(DlgTimerClose& dialog) {
  calls.push_back("timerclose");
  return RunCountDown(dialog, DlgTimerClose::kTimerId, [](const DlgTimerClose& d) { return d.Notice(); }, false);
}

int HeadlessViews::RunOverwriteWarning(COverwriteWarningDlg& dialog) {
  calls.push_back("warning");
  return RunCountDown(dialog, COverwriteWarningDlg::kTimerId,
                      [](const COverwriteWarningDlg& d) { return d.SecondsText(); }, true);
}

int HeadlessViews::RunOverwriteOptions(COverwriteOptionsDlg& dialog) {
  calls.push_back("options");
  dialog.OnInitDialog();
  notices.push_back(dialog.Question());
  dialog.OnButton(button);
  // -1 marks a button that did not end the dialog.
  return dialog.Ended() ? dialog.Result() : -1;
}

bool HeadlessViews::RunEraseWindow(CPromptEraseDlg& dialog) {
  calls.push_back("erase");
  dialog.OnInitDialog();
  dialog.Start();
  // A bound far past any estimate: a test that reaches it has found a hang.
  for (int tick = 0; !dialog.Done() && tick < 10000; ++tick) {
    // Five seconds pass: time enough for the simulated drive's work.
    dialog.WaitForDriveWork(30000);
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
    // Ticks count from 1 here, so the default 0 never matches. If OnCancel refuses, the format
    // goes on and Cancel is not pressed again.
    if (tick + 1 == cancelFormatAtTick && dialog.OnCancel()) break;
    dialog.OnTick();
  }
  dialog.OnDestroy();
  return true;
}

void PromptboxTest::SetUp() {
  MachineRootTest::SetUp();
  m_root = Root().Path();
  std::filesystem::create_directories(m_root + "/c");
  // The path given for E: is the folder DriveE() opens directly, so the tests and the server work
  // on the same drive.
  Root().WritePlatformIni("[drives]\n"
                          "C=c\n"
                          "E=;optical=var/lib/optical/e\n");
  ASSERT_EQ(DriveE().Create(), platform::kOptOk);
}

void PromptboxTest::TearDown() {
  // A test that found a drive without a server gives the drive library
  // back here: the next test's machine root has drives of its own.
  ReleaseOpticalDrives();
  // Taken while this test's machine root still stands, and reported once it has been taken down.
  const auto devicesLeft = platform::CDReader_GetNumDevices();
  MachineRootTest::TearDown();
  EXPECT_EQ(devicesLeft, 0) << "a test left the drive library initialised";
}

// Makes a new object at each call; what must last between calls lies in the folder, not in the
// object.
platform::SimulatedDrive PromptboxTest::DriveE() const {
  return platform::SimulatedDrive(m_root + "/var/lib/optical/e");
}

// A failed ASSERT leaves only this helper; the calling test runs on unless it checks
// HasFatalFailure().
void PromptboxTest::LoadDisc(const std::string& name, platform::MediumKind kind, DWORD capacity) {
  ASSERT_EQ(DriveE().CreateDisc(name, kind, capacity), platform::kOptOk);
  ASSERT_EQ(DriveE().InsertDisc(name), platform::kOptOk);
}

std::string PromptboxTest::DiscImage(const std::string& name) const { return DriveE().ImagePath(name); }

}  // namespace promptbox_test
