// The unattended "Erase Disc" window's behaviour, without a toolkit: it
// describes the medium, estimates the time, and erases at once, by the
// drive's own blanking or, for media the drive cannot blank, by writing
// empty blocks and an empty ISO 9660 file system: the image engine's erase
// run does the drive work on its worker. The five-second poll tick comes
// from the view's timer: OnPollTimer every five seconds until Done().
// Every way the erase ends (done, failed, stopped by a drive error, closed)
// ends the window and leaves an answer. One erase per process.
#pragma once

#include "imgcore/optical/DialogHost.h"
#include "imgcore/optical/EraseRun.h"
#include "platform/core/String.h"
#include "platform/optical/Drive.h"
#include "platform/optical/EmptyIsoVolume.h"

#include <vector>

class CPromptEraseDlg {
 public:
  static constexpr UINT kTemplate = 180;
  static constexpr DWORD kPollPeriodMs = 5000;
  static constexpr int kMediumLine = 1185;
  static constexpr DWORD kResultFailed = 1003;
  static constexpr DWORD kResultClosed = 201;

  struct DriveEntry {
    CString text;
    platform::CDrive* drive;
  };

  CPromptEraseDlg(IDialogHost& host, platform::CDrive* drive);
  ~CPromptEraseDlg();
  CPromptEraseDlg(const CPromptEraseDlg&) = delete;
  CPromptEraseDlg& operator=(const CPromptEraseDlg&) = delete;

  void OnInitDialog();
  // The Start logic: run once right after OnInitDialog, and by the Start button.
  void Start();
  // Every five seconds: the poll tick while polling runs, then its end.
  void OnPollTimer();
  void OnEject();
  void OnQuick();
  void OnFull();
  void OnSelectDrive(int index);
  // Close, Esc and the close box.
  void OnClose();
  void OnDestroy();

  // What the view shows.
  const std::vector<DriveEntry>& Drives() const { return m_drives; }
  int SelectedIndex() const { return m_selected; }
  bool Quick() const { return m_quick != 0; }
  const CString& MediumLine() const { return m_mediumLine; }
  const CString& RemainingText() const { return m_remainingText; }
  bool RemainingShown() const { return m_remainingShown; }
  bool ControlsEnabled() const { return m_controlsEnabled; }
  int ProgressPosition() const { return m_progressPosition; }
  bool Done() const { return m_done; }

  // The answer of the request: 0 when the disc was erased, else the drive
  // code that stopped it, 1003 for a failure without one, 201 when closed.
  int Answer() const;

  // The state of the run, for tests.
  bool Failed() const { return m_failed != 0; }
  bool Erasing() const { return m_run.Working() && !m_writingMode; }
  bool WritingMode() const { return m_writingMode != 0; }
  bool Polling() const { return m_pollRunning; }
  DWORD BlockCount() const { return m_blockCount; }
  DWORD SecondBlockCount() const { return m_secondBlockCount; }
  DWORD EstimatedSeconds() const { return m_estimate; }
  BYTE SpeedFactor() const { return m_speed; }
  WORD Rate() const { return m_rate; }
  DWORD BlocksWritten() const { return m_run.BlocksWritten(); }
  bool Started() const { return m_started; }
  // Waits (at most `milliseconds`) until the drive work ended: a view
  // without a clock of its own lets the drive finish between its ticks.
  bool WaitForDriveWork(DWORD milliseconds) { return m_run.WaitForWork(std::chrono::milliseconds(milliseconds)); }

 private:
  void ApplyEraseDefault();
  void RefreshMediumLine();
  void StopBeforeErasing(DWORD code);
  void ShowError(DWORD code);
  void OnPollTick();
  void OnEraseEnded(const imgcore::EraseResult& result);
  CString Text(UINT id) const;

  IDialogHost& m_host;
  platform::CDrive* m_drive;
  platform::CDrive* m_initialDrive;
  int m_selected = 0;
  BYTE m_quick = 0;
  DWORD m_blockCount = 0;
  DWORD m_secondBlockCount = 0;
  int m_failed = 0;
  int m_unattended = 1;
  bool m_done = false;
  int m_writingMode = 0;
  ULONGLONG m_startTime = 0;
  DWORD m_estimate = 0;
  BYTE m_speed = 1;
  WORD m_rate = 0;

  std::vector<DriveEntry> m_drives;
  CString m_mediumLine;
  CString m_remainingText = u"00:00:00";
  bool m_remainingShown = false;
  bool m_controlsEnabled = true;
  bool m_asking = false;
  int m_progressPosition = 0;
  bool m_pollRunning = false;
  bool m_started = false;    // erasing began (the controls went off)
  bool m_closed = false;
  DWORD m_stopCode = 0;      // the drive code that stopped it, when one did
  // No time-out: unattended, the erase is waited for however long it takes.
  imgcore::CEraseRun m_run{imgcore::CEraseRun::Options{100, 0}};  // last: waits for its worker first
};
