// Views without a display for the prompt server's tests: a fake clock that
// every wait advances, scripted message-box and file-dialog answers, and
// runners that drive the dialog models as their windows would (timer ticks
// or a scripted button). Every call is recorded. Also a machine root with the
// simulated writer E:.
#pragma once

#include "promptbox/PromptViews.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace promptbox_test {

struct ShownMessage {
  CString text;
  CString caption;
  UINT style;
};

class HeadlessViews : public IPromptViews {
 public:
  int MessageBox(const CString& text, const CString& caption, UINT style) override;
  ULONGLONG Now() override { return m_now; }
  void Wait(DWORD milliseconds, bool busyCursor) override;
  bool OpenFile(const CString& title, const std::string& initialPath, std::string& chosen) override;
  int RunTimerClose(DlgTimerClose& dialog) override;
  int RunOverwriteOptions(COverwriteOptionsDlg& dialog) override;
  int RunOverwriteWarning(COverwriteWarningDlg& dialog) override;
  bool RunEraseWindow(CPromptEraseDlg& dialog) override;
  bool RunFormatWindow(imgcore::CDiscFormatDlg& dialog) override;

  // Answers of the message boxes in turn (1 once they run out).
  std::deque<int> messageAnswers;
  // The file dialog's answer: nullopt is Cancel.
  std::optional<std::string> fileChoice;
  // A button of the question dialogs (0: none, the timer runs out).
  int button = 0;
  // Ticks before the button is pressed.
  int ticksBeforeButton = 0;
  // The format window's Cancel is pressed at this tick (0: never).
  int cancelFormatAtTick = 0;

  std::vector<ShownMessage> messages;
  std::vector<std::string> calls;
  std::vector<CString> notices;  // every text a count-down dialog showed
  CString fileTitle;
  std::string fileInitial;
  ULONGLONG m_now = 1'700'000'000;
  DWORD waitedMs = 0;
  int erasePollTicks = 0;
  int formatTicks = 0;

 private:
  template <class Model, class TextOf>
  int RunCountDown(Model& dialog, UINT timerId, TextOf textOf, bool textAtEnd);
};

class PromptboxTest : public keepline::testing::MachineRootTest {
 public:
  platform::SimulatedDrive DriveE() const;

 protected:
  void SetUp() override;
  void TearDown() override;
  // A new disc loaded into E:.
  void LoadDisc(const std::string& name, platform::MediumKind kind, DWORD capacity);
  std::string DiscImage(const std::string& name) const;
  std::string m_root;
};

using keepline::testing::ProgramResult;
using keepline::testing::RunProgram;

}  // namespace promptbox_test
