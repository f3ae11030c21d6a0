/*
 * Turns timer ticks and buttons into one result per dialog. The first outcome stands: once m_ended
 * is set, later ticks, buttons and End calls change nothing. A count-down that runs out ends with
 * 1, the same as OK.
 */
#include "promptbox/PromptDialogs.h"

#include "resources/promptbox/PromptboxStrings.h"

DlgTimerClose::DlgTimerClose() { BuildNotice(); }

void DlgTimerClose::BuildNotice() {
  CString count;
  count.Format(u"%d", m_remaining);
  m_notice = LoadPromptboxString(kPbIdsOutlookCountDown);
  m_notice.Replace(u"%1", count.GetString());
}

void DlgTimerClose::OnInitDialog() { m_timerRunning = true; }

void DlgTimerClose::OnTimer(UINT) {
  if (m_ended) return;
  --m_remaining;
  // Ends before the notice is rebuilt, so the last number in it is 1.
  if (m_remaining == 0) {
    End(1);
    return;
  }
  BuildNotice();
}

void DlgTimerClose::End(int result) {
  if (m_ended) return;
  m_ended = true;
  m_result = result;
  m_timerRunning = false;
}

void COverwriteOptionsDlg::OnInitDialog() {
  m_question = LoadPromptboxString(kPbIdsMediaHoldsData) + u" " + LoadPromptboxString(kPbIdsWouldYouLike);
}

void COverwriteOptionsDlg::OnButton(int id) {
  if (m_ended) return;
  switch (id) {
    case kAppend: m_result = kAppendResult; break;
    case kOverwrite: m_result = kOverwriteResult; break;
    case 2: m_result = 2; break;
    // An unknown id leaves the dialog open, as m_ended is not reached.
    default: return;
  }
  m_ended = true;
}

void COverwriteWarningDlg::OnInitDialog() {
  m_remaining = 30;
  m_secondsText.Format(LoadPromptboxString(kPbIdsSeconds).GetString(), m_remaining);
  m_timerRunning = true;
}

void COverwriteWarningDlg::OnTimer(UINT) {
  if (m_ended) return;
  --m_remaining;
  // Rebuilt before the end is tested, so this text does reach 0.
  m_secondsText.Format(LoadPromptboxString(kPbIdsSeconds).GetString(), m_remaining);
  if (m_remaining <= 0) End(1);
}

void COverwriteWarningDlg::End(int result) {
  if (m_ended) return;
  m_ended = true;
  m_result = result;
  m_timerRunning = false;
}
