// The disc erase and format dialog's behaviour, without a toolkit: it waits
// for a rewritable disc to be empty, sends FORMAT UNIT with the parameters of
// the medium and follows the drive until the format is complete, keeping the
// progress, the elapsed time and the status text for its view. The image
// engine and the prompt program each run one; the prompt program's form
// differs only by options. One dialog at a time per process (the drive
// library's format callback is a plain function), driven on one thread: the
// view calls OnInitDialog, then OnTick every second, until Done().
#pragma once

#include "imgcore/optical/DialogHost.h"
#include "platform/core/String.h"
#include "platform/optical/Drive.h"

#include <array>
#include <functional>

namespace imgcore {

// A line for a drive library error code, "<text>(<code>)\r\n"; with `system`
// the system's own text of the code, without the code. 0 for the codes that
// are no fault of the drive (2, 201, 1002, 1015), else 1.
BOOL FormatOpticalErrorText(DWORD code, CString& text, BOOL system);
// The system's own text of a code, at most 260 characters.
CString OpticalSystemErrorText(DWORD code);
void ShowOpticalError(IDialogHost& host, DWORD code, BOOL system);

struct DiscFormatOptions {
  // The texts 153, 633, 634 and 635 of the dialog's satellite resources.
  std::function<CString(UINT)> loadText;
  CString caption = u"Qvr Keepline 5";
  bool waitCursor = true;          // after FORMAT UNIT; the prompt program waits plainly
  bool reportFailedRequest = true; // a failed request's text at once; the prompt program only fails
  BYTE dvdByteAfterBlockSize = 1;  // the prompt program's records leave it 0
  bool animationVisible = false;   // the prompt program creates it visible
};

class CDiscFormatDlg {
 public:
  static constexpr UINT kTemplate = 281;
  static constexpr UINT kTimerId = 100;
  static constexpr UINT kTimerPeriodMs = 1000;
  static constexpr DWORD kResultCancelled = 201;
  static constexpr DWORD kResultFailed = 1003;
  static constexpr DWORD kAnimationStyle = 0x40000007;
  static constexpr DWORD kVisibleAnimationStyle = 0x50000007;

  CDiscFormatDlg(IDialogHost& host, platform::CDrive* drive, BYTE mediumType, DiscFormatOptions options);
  ~CDiscFormatDlg();
  CDiscFormatDlg(const CDiscFormatDlg&) = delete;
  CDiscFormatDlg& operator=(const CDiscFormatDlg&) = delete;

  // The window exists: opens the drive and starts the erase.
  void OnInitDialog();
  void OnTick();
  // Cancel, Esc and the close box: asks first; true when the dialog ends.
  bool OnCancel();
  void OnDestroy();

  // What the view shows.
  bool Done() const { return m_done; }
  DWORD Result() const { return m_result; }
  bool TimerRunning() const { return m_timerRunning; }
  bool CancelEnabled() const { return m_cancelEnabled; }
  DWORD CurrentPercent() const { return m_currentPercent; }
  bool RangeSet() const { return m_rangeSet; }
  const CString& StatusText() const { return m_statusText; }
  const CString& ElapsedText() const { return m_elapsedText; }
  DWORD AnimationStyle() const { return m_options.animationVisible ? kVisibleAnimationStyle : kAnimationStyle; }
  const CString& Caption() const { return m_options.caption; }

  // The state of the run, for tests.
  int Elapsed() const { return m_elapsed; }
  int Estimate() const { return m_estimate; }
  bool Erasing() const { return m_erasing != 0; }
  bool Formatting() const { return m_formatting != 0; }
  BYTE Speed() const { return m_speed; }
  BYTE MediumType() const { return m_mediumType; }
  BYTE FormatCode() const { return m_formatCode; }
  const std::array<BYTE, 12>& ParameterList() const { return m_parameterList; }
  const platform::MMC_WRITE_MODE_PAGE_INFO& WriteParameters() const { return m_writeParameters; }
  bool FormatSent() const { return m_formatSent; }

  void SetProgress(DWORD done, DWORD total);
  void StartErase();
  void FormatDisc(DWORD capacity);

 private:
  static void FormatUnitCallback(platform::SRB_ExecSCSICmd* request);
  CString Text(UINT id) const;
  void FinishFormat();

  IDialogHost& m_host;
  DiscFormatOptions m_options;
  platform::CDrive* m_drive;
  BYTE m_mediumType;
  DWORD m_currentPercent = 0;
  DWORD m_range = 100;
  int m_elapsed = 0;
  int m_estimate = 120;
  DWORD m_formatting = 0;
  DWORD m_erasing = 0;
  DWORD m_result = 0;
  BYTE m_speed = 0;
  bool m_done = false;
  bool m_timerRunning = false;
  bool m_cancelEnabled = true;
  bool m_rangeSet = false;
  bool m_formatSent = false;
  bool m_awake = false;
  int m_lastPercent = -1;
  BYTE m_formatCode = 7;
  std::array<BYTE, 12> m_parameterList{};
  platform::MMC_WRITE_MODE_PAGE_INFO m_writeParameters{};
  CString m_statusText;
  CString m_elapsedText;
};

}  // namespace imgcore
