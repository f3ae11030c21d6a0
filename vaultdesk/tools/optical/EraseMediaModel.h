// The erase and format dialog's working behaviour, without a window: the
// writers it lists, the medium's status line, the erase kind, the time
// estimate, and its texts and answers over the image engine's erase run
// (imgcore::CEraseRun), whose worker does the drive work so the window
// stays live while a disc is blanked or formatted; the view calls OnTick
// every 500 ms (and OnStatusTimer every 6 s while idle) on its own thread,
// where every state change happens. A waiting drive is asked again on the
// ticks, never by sleeping. One erase of the process works at a time; a
// second dialog refuses to start.
#pragma once

#include "imgcore/optical/DialogHost.h"
#include "imgcore/optical/EraseEstimate.h"
#include "imgcore/optical/EraseRun.h"
#include "platform/core/String.h"
#include "vaultdesk/shell/EraseMedia.h"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace platform {
class CDrive;
}

namespace vaultdesk::tools {

// The estimate rule is the image engine's, shared with the prompt program.
using imgcore::EraseEstimateInput;
using imgcore::EraseEstimateSeconds;
using imgcore::EraseSpeedFactor;

class CEraseMediaModel {
 public:
  static constexpr DWORD kTickMs = 500;
  static constexpr DWORD kStatusPeriodMs = 6000;
  static constexpr int kReadyTries = 100;  // 50 s of ticks
  static constexpr DWORD kTimeoutFactor = 4;
  static constexpr UINT kAnotherErase = 29001;
  using Work = std::function<EraseOutcome(platform::CDrive&, bool quick, bool keepTrayClosed)>;

  // `chooseDrive`: the compact form that only answers the chosen drive.
  // `work` does the drive work (by default EraseMedium).
  CEraseMediaModel(IDialogHost& host, const std::vector<platform::CDrive*>& writers, platform::CDrive* drive,
                   bool keepTrayClosed, bool chooseDrive, Work work = {});
  // Waits for the worker: the drive call it runs cannot be stopped.
  ~CEraseMediaModel();
  CEraseMediaModel(const CEraseMediaModel&) = delete;
  CEraseMediaModel& operator=(const CEraseMediaModel&) = delete;

  void OnInitDialog();
  void OnSelectDrive(int index);
  // Quick erase clicked: question 326 when the drive must erase fully.
  void OnQuick();
  void OnFull() { m_quick = false; }
  void OnEject();
  void OnStatusTimer();
  // OK: starts (or, in the compact form, chooses the drive).
  void OnOk();
  void OnTick();
  // Cancel or the close box: true when the dialog ends (idle, or after a failure).
  bool OnCancel();

  // What the view shows.
  struct DriveItem {
    platform::CDrive* drive;
    CString text;
  };
  const std::vector<DriveItem>& Drives() const { return m_drives; }
  int Selected() const { return m_selected; }
  bool Quick() const { return m_quick; }
  const CString& StatusLine() const { return m_status; }
  const CString& RemainingText() const { return m_remaining; }
  int Percent() const { return m_percent; }
  bool Working() const { return m_run.Working(); }
  bool ControlsEnabled() const { return !Working() && !m_failed; }
  bool CancelEnabled() const { return m_run.CanClose(); }
  bool StatusTimerRunning() const { return !m_chooseDrive && !Working() && !m_failed && !m_done; }
  bool Done() const { return m_done; }
  int Result() const { return m_result; }         // 1 OK, 2 Cancel
  const CString& ChosenDrive() const { return m_chosen; }  // "X:" in the compact form
  bool Failed() const { return m_failed; }
  DWORD EstimateSeconds() const { return m_estimate; }
  BYTE Factor() const { return m_factor; }
  bool ChooseDriveMode() const { return m_chooseDrive; }

 private:
  platform::CDrive* Drive() const;
  void ContinueStart();
  void Finish(const EraseOutcome& outcome);
  void End(int result);

  IDialogHost& m_host;
  std::vector<DriveItem> m_drives;
  int m_selected = -1;
  bool m_keepTrayClosed;
  bool m_chooseDrive;
  Work m_work;
  bool m_quick = true;
  bool m_asking = false;
  CString m_status;
  CString m_remaining = u"00:00:00";
  int m_percent = 0;
  bool m_failed = false;
  bool m_done = false;
  int m_result = 0;
  CString m_chosen;
  bool m_waitingForDrive = false;  // the start asks the drive on the ticks
  DWORD m_estimate = 1;
  BYTE m_factor = 1;
  imgcore::CEraseRun m_run;  // last: waits for its worker before the rest goes
};

}  // namespace vaultdesk::tools
