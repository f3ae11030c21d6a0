// The tip of our own: a borderless popup with rounded corners in the
// system's tooltip colours showing one line near the mouse once it rested
// for half a second (TipModel's rules). The owner calls Track while the
// mouse moves over something with a tip. An application event filter
// hides the shown tip on any key, any button press and any move out of
// its 2-pixel box. The pointer is not grabbed, so the native control under
// the mouse still gets its click. Main thread only.
#pragma once

#include "vaultdesk/shell/TipModel.h"

#include <wx/popupwin.h>
#include <wx/timer.h>

namespace vaultdesk {

class CTipCtrl : public wxPopupWindow {
 public:
  CTipCtrl();
  ~CTipCtrl() override;

  // Makes the (hidden) window owned by `owner`; false when it cannot.
  bool Create(wxWindow* owner);
  void SetEnabled(bool enabled) { m_model.SetEnabled(enabled); }
  // `point` in the owner's client coordinates.
  void Track(const wxPoint& point, const wxString& text);
  void HideTip();

  const TipModel& Model() const { return m_model; }
  bool TipShown() const { return m_model.Shown(); }
  // Whether the rounded outline could be set (else the tip is square).
  bool Shaped() const { return m_shaped; }

  // The tip shown in this process, if any.
  static CTipCtrl* ShownTip();
  // Called by the event filter.
  void OnPointer(const wxPoint& screen);
  void OnPressOnTip(const wxMouseEvent& event);

 private:
  void OnTimer(wxTimerEvent&);
  void OnPaint(wxPaintEvent&);
  void Show2(const TipRect& rect);

  wxWindow* m_owner = nullptr;
  wxWindow* m_tracked = nullptr;  // under the pointer at the last move
  wxString m_text;
  TipModel m_model;
  wxTimer m_timer;
  bool m_created = false;
  bool m_shaped = false;
};

}  // namespace vaultdesk
