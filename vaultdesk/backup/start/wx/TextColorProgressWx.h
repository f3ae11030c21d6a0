// The count-down bar drawn from its model (CTextColorProgress): the bar, the
// rest in the background colour and the percentage over both in two
// colours. A screen reader reads it as a progress bar named by its
// percentage. Main thread only.
#pragma once

#include "vaultdesk/backup/start/TextColorProgress.h"

#include <wx/window.h>

namespace vaultdesk::backup {

class CTextColorProgressCtrlWx : public wxWindow {
 public:
  // Draws `model`, which must outlive the control.
  CTextColorProgressCtrlWx(wxWindow* parent, CTextColorProgress& model, const wxPoint& at, const wxSize& size);
  ~CTextColorProgressCtrlWx() override;
  bool AcceptsFocus() const override { return false; }
  // Tells the screen reader the bar's value after the owner moved it.
  void Announce();

 private:
  void OnPaint(wxPaintEvent&);
  CTextColorProgress& m_model;
};

}  // namespace vaultdesk::backup
