// The prompt program's three small question dialogs, without a toolkit: the
// count-down before the mail program is closed, the append-or-overwrite
// choice and the count-down before a disc is overwritten. Each model holds
// its counter, its texts and the value its modal run ends with; a view shows
// the texts, forwards the buttons and a one-second timer, and ends when
// Ended() is true. One thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

class DlgTimerClose {
 public:
  static constexpr UINT kTemplate = 4000;
  static constexpr int kNotice = 4001;
  static constexpr UINT kTimerId = 100;

  DlgTimerClose();
  void OnInitDialog();
  void OnTimer(UINT id);
  void OnOK() { End(1); }
  void OnCancel() { End(2); }

  int Remaining() const { return m_remaining; }
  const CString& Notice() const { return m_notice; }
  bool TimerRunning() const { return m_timerRunning; }
  bool Ended() const { return m_ended; }
  int Result() const { return m_result; }

 private:
  void BuildNotice();
  void End(int result);

  int m_remaining = 100;
  CString m_notice;
  bool m_timerRunning = false;
  bool m_ended = false;
  int m_result = 0;
};

class COverwriteOptionsDlg {
 public:
  static constexpr UINT kTemplate = 203;
  static constexpr int kQuestion = 1214;
  static constexpr int kAppend = 1084;
  static constexpr int kOverwrite = 1120;
  static constexpr int kAppendResult = 101;
  static constexpr int kOverwriteResult = 102;

  void OnInitDialog();
  // A button of the dialog, by control id (2 also for Esc and the close box).
  void OnButton(int id);

  const CString& Question() const { return m_question; }
  bool Ended() const { return m_ended; }
  int Result() const { return m_result; }

 private:
  CString m_question;
  bool m_ended = false;
  int m_result = 0;
};

class COverwriteWarningDlg {
 public:
  static constexpr UINT kTemplate = 204;
  static constexpr int kSeconds = 1079;
  static constexpr UINT kTimerId = 1;

  void OnInitDialog();
  void OnTimer(UINT id);
  void OnOK() { End(1); }
  void OnCancel() { End(2); }
  void OnDestroy() { m_timerRunning = false; }

  int Remaining() const { return m_remaining; }
  const CString& SecondsText() const { return m_secondsText; }
  bool TimerRunning() const { return m_timerRunning; }
  bool Ended() const { return m_ended; }
  int Result() const { return m_result; }

 private:
  void End(int result);

  int m_remaining = 30;
  CString m_secondsText = u"0 sec.";
  bool m_timerRunning = false;
  bool m_ended = false;
  int m_result = 0;
};
