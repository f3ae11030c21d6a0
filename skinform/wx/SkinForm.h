// The skinned windows on wxWidgets: CSkinForm, a dialog made from a layout
// by template id, and CSkinChrome, the frame they and the property sheet
// share. The window has no window-manager caption or border; the frame,
// caption buttons and title are painted from the skin through one memory
// bitmap, the corners are cut with the window's shape, and the caption
// band moves the window by a drag of our own (so it works with no window
// manager). All rules live in skinform/core; these classes forward sizes
// and mouse events and draw. Main thread only.
#pragma once

#include "skinform/core/GrowRules.h"
#include "skinform/core/SkinFrame.h"
#include "skinform/wx/LayoutDialog.h"

#include <wx/bmpbuttn.h>
#include <wx/dialog.h>

#include <array>

#include <functional>
#include <span>

namespace skinform {

// Modal results, as the dialogs' callers read them.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// The layouts CSkinForm finds by template id; a later registration of an
// id replaces the earlier one. The data must outlive the windows.
void RegisterSkinLayouts(std::span<const DialogTemplate> layouts);
const DialogTemplate* FindSkinLayout(UINT id);

// The skin frame of a top-level window: painting, caption buttons, drag
// and shape.
class CSkinChrome : public ISkinWindow {
 public:
  CSkinChrome(wxTopLevelWindow& window, SkinWindowKind kind);
  // Reads the geometry for the styles; the content's size in pixels gives
  // the window's client size. Answers where the content's controls go.
  wxPoint Apply(DWORD style, DWORD exStyle, const wxSize& content);
  // What a release on a caption button does.
  std::function<void(CaptionCommand)> onCommand;
  // A hook after the frame is painted (the sheet draws its tabs' backdrop).
  std::function<void(wxDC&)> onPainted;
  // The caption buttons the skin shows (Close, and Minimize or Help where
  // the style asks) as native buttons over their painted places, named for
  // screen readers and out of the Tab order.
  void MakeCaptionButtons();

  const CSkinFrame& Frame() const { return m_frame; }
  bool Shaped() const { return m_shaped; }
  void InvalidateRect(const CRect& rect) override;
  // The client area as painted, for tests and the benchmark.
  RgbImage Compose(const wxSize& size) const;

 private:
  void OnPaint(wxPaintEvent&);
  void OnSize(wxSizeEvent&);
  void OnMotion(wxMouseEvent&);
  void OnLeftDown(wxMouseEvent&);
  void OnLeftUp(wxMouseEvent&);
  void OnCaptureLost(wxMouseCaptureLostEvent&);
  void Reshape();

  void PlaceCaptionButtons();

  wxTopLevelWindow& m_window;
  wxSize m_shapedSize;
  SkinWindowKind m_kind;
  std::array<wxBitmapButton*, 3> m_captionButtons{};
  CSkinFrame m_frame;
  bool m_dragging = false;
  wxPoint m_dragFrom, m_windowFrom;
  bool m_shaped = false;
};

// Whether the display can cut windows (X SHAPE); without it the windows
// stay rectangular, said once in the log.
bool DisplaySupportsShapes();

class CSkinForm : public CLayoutDialog {
 public:
  // A dialog of the registered layout `templateId`; an unknown id makes an
  // empty 200 x 100 dialog and says so in the log.
  CSkinForm(UINT templateId, wxWindow* parent);
  // `extraStyle` wxRESIZE_BORDER: a dialog that allows growth (AllowGrowth).
  CSkinForm(const DialogTemplate& layout, wxWindow* parent, long extraStyle = 0);
  ~CSkinForm() override;

  // A person may make the dialog larger than its layout (never smaller):
  // the controls, the layout's and those made since, grow or move by
  // `rules`. Called once the dialog's controls are made, on a dialog made
  // with wxRESIZE_BORDER.
  void AllowGrowth(const GrowRules& rules);

  // Modal: the result (IDOK 1, IDCANCEL 2, or the id a derived dialog ends
  // with). Modeless creation is Show().
  int DoModal();
  // Ends a modal dialog with `result`, hides a modeless one.
  void EndDialog(int result);
  int Result() const { return m_result; }
  CSkinChrome& Chrome() { return m_chrome; }

 protected:
  // A control made by the dialog: the owner-drawn push buttons are skinned
  // buttons; everything else the builder's native control.
  virtual wxWindow* MakeControl(wxWindow* parent, const DialogControl& control, const wxPoint& at, const wxSize& size);

 private:
  void Init(wxWindow* parent);
  void OnCaptionCommand(CaptionCommand command);

  CSkinChrome m_chrome;
  long m_extraStyle = 0;
  int m_result = 0;
};

// A place in dialog units inside a skinned dialog's content, and a size in
// dialog units, for controls a dialog makes itself.
wxPoint ContentPoint(CSkinForm& form, int x, int y);
wxSize DialogUnitsSize(CSkinForm& form, int w, int h);

}  // namespace skinform
