// The modeless progress window's behaviour without a toolkit: the kind's
// title and animation, the bar's percent and the confirmed Cancel. The
// window lives on the thread that does the work; it handles the user's
// mouse only inside SetProgress, so the caller calls it often.
#pragma once

#include "jobdef/document/UiServices.h"

namespace vaultdesk::tools {

inline constexpr int kProgressCancelled = 201;
inline constexpr UINT kMsgProgressCancelQuestion = 153;
inline constexpr int kIdProgressBar = 1411;
inline constexpr int kIdProgressAnimation = 1009;

struct ProgressKind {
  UINT titleId;
  UINT animationId;
};
// The title and animation of a kind (0 FTP download, 3 and 8 compare, ...).
ProgressKind ProgressKindOf(int kind);

class CProgressModel {
 public:
  CProgressModel(IUiServices& ui, int kind) : m_ui(ui), m_kind(ProgressKindOf(kind)) {}

  // Works out the bar's new percent: false for a total of 0 (nothing to
  // show). The caller then pumps the pending mouse input and asks Result().
  bool Update(QWORD done, QWORD total);
  // kProgressCancelled once Cancel was confirmed, else 0.
  int Result() const { return m_cancelled ? kProgressCancelled : 0; }
  // The whole call for a caller without a window to pump.
  // A total of 0 answers 0 at once, as the window does.
  int SetProgress(QWORD done, QWORD total) { return Update(done, total) ? Result() : 0; }
  // Cancel: question 153; Yes marks the work cancelled, the window stays.
  void OnCancel();

  int Percent() const { return m_percent; }
  // At 0 percent the bar is reset to its range instead of set.
  bool BarReset() const { return m_percent == 0; }
  bool Cancelled() const { return m_cancelled; }
  const ProgressKind& Kind() const { return m_kind; }
  CString TitleText() const;

 private:
  IUiServices& m_ui;
  ProgressKind m_kind;
  int m_percent = 0;
  bool m_cancelled = false;
};

}  // namespace vaultdesk::tools
