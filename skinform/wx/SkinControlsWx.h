// The six skinned controls on wxWidgets. Native controls dressed with our
// bitmaps and colours where the look allows (the push buttons, the link,
// the group box, the static), so focus, keyboard and screen readers work;
// the progress bar, whose text over the bar no native bar draws, is drawn
// by us from its model. Behaviour is in skinform/core/SkinControls.h.
// Main thread only.
#pragma once

#include "skinform/core/SkinControls.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <string>

class wxDataViewCtrl;

namespace skinform {

// A skin colour as the toolkit takes it.
inline wxColour Wx(COLORREF c) { return wxColour(RedOf(c), GreenOf(c), BlueOf(c)); }

// Gives a control the name a screen reader reads, where the toolkit shows
// no text of its own.
void SetAccessibleName(wxWindow* window, const wxString& name);
// The same for the tree view inside a data view control, which is what
// screen readers read of it (wx names no part of it).
void SetDataViewAccessibleName(wxDataViewCtrl* control, const wxString& name);
// The name of the header of a column whose title shows no text (a column
// of boxes, a column of pictures).
void SetColumnHeaderAccessibleName(wxDataViewCtrl* control, unsigned column, const wxString& name);
// And what kind of control it is, for a control drawn by us (or a window
// read as a message); the accessibility toolkit's values.
enum class AccessibleRole { Alert = 2, PageTabList = 37, ProgressBar = 41, RadioButton = 43 };
void SetAccessibleRole(wxWindow* window, AccessibleRole role);
// Tells screen readers again which control of `window`'s top-level window
// has the keyboard, when the toolkit's own report went elsewhere although
// the focus did not move (a tab strip made or switched reports itself as
// focused). Nothing when no control there has the keyboard.
void ReportFocusAgain(wxWindow* window);

// The cells of every list and tree drawn by a renderer of ours (a box, an
// icon and a text in one cell, a status drawn with its bars) read to a
// screen reader as the toolkit's own cells do: the text as the cell's name
// and the box as the checked or indeterminate state. The toolkit reads
// nothing of such a cell by itself. Once, after the toolkit is up.
void ExposeDrawnCells();
// A drop-down list (the toolkit's combo box) reads as focused to screen
// readers while its button has the keyboard: the toolkit gives the focus
// to the button inside, reports the list as focused by an event only, and
// the list's state says it is not. Once, after the toolkit is up.
void ExposeDropDownFocus();
// What a drawn cell whose value is not its text (a row number, say) reads,
// or a box without a text of its own: its renderer implements this as well.
class IReadableCell {
 public:
  virtual ~IReadableCell() = default;
  virtual wxString CellReading() const = 0;
};

// A bitmap button from up, down and focus skin images that takes the
// keyboard focus under the mouse.
class CBitmapButtonEx : public wxBitmapButton {
 public:
  CBitmapButtonEx(wxWindow* parent, wxWindowID id, const std::string& up, const std::string& down,
                  const std::string& focus, const wxString& name, const wxPoint& at = wxDefaultPosition);
};

// The push button with a vertical gradient and a coloured inner border: a
// native button showing one face bitmap per state (normal, focused, hover,
// pressed, disabled), its label kept as its accessible name.
class CTVButton : public wxButton {
 public:
  CTVButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& at, const wxSize& size);
  // The face of a state, `size` pixels.
  static wxBitmap Face(const wxSize& size, const wxString& label, const CTVButtonModel::ItemState& state,
                       bool hovered, const wxFont& font);
  bool SetFont(const wxFont& font) override;

 private:
  void MakeFaces();
  wxSize m_faceSize;
  wxString m_text;  // the toolkit keeps no label on a button without text
};

// The group box: a native frame with our title and colours.
class CTVGroupBox : public wxStaticBox {
 public:
  CTVGroupBox(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& at, const wxSize& size);
  CTVGroupBox& SetText(const wxString& text);
  CTVGroupBox& SetCatptionTextColor(COLORREF colour);
  CTVGroupBox& SetBackgroundColor(COLORREF colour);
  CTVGroupBox& SetFontBold(bool bold);
  CTVGroupBox& SetAlignment(DWORD align);
  CTVGroupBoxModel& Model() { return m_model; }

 private:
  CTVGroupBoxModel m_model;
};

// The hyperlink: a native link whose click opens the address through the
// desktop opener (http, https and file only) and turns it visited when that
// succeeded.
class CTVHyperLink : public wxHyperlinkCtrl {
 public:
  CTVHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
               const wxPoint& at = wxDefaultPosition, const wxSize& size = wxDefaultSize);
  void SetURL(const wxString& url);
  void SetVisited(bool visited);
  bool GetVisited() const { return m_model.GetVisited(); }
  void SetColours(COLORREF link, COLORREF visited, COLORREF hover);
  // The opener the link starts ("xdg-open" on the PATH unless told).
  static void SetOpener(const std::string& opener);

 private:
  void ApplyColours();
  CTVHyperLinkModel m_model;
};

// The progress bar with its percentage or a text of its own over the bar.
class CTVProgressCtrl : public wxWindow {
 public:
  // `border` is the window's frame (the bar paints its client area only):
  // a bar in a dialog of the skin's grey needs one to show while empty.
  CTVProgressCtrl(wxWindow* parent, wxWindowID id, const wxPoint& at, const wxSize& size, bool vertical = false,
                  long border = wxBORDER_NONE);
  CTVProgressModel& Model() { return m_model; }
  int SetPos(int position) {
    const int previous = m_model.SetPos(position);
    Announce();  // the model redraws only for a new bar width
    return previous;
  }
  void SetRange32(int low, int high);
  void SetShowText(bool show) { m_model.SetShowText(show); }
  void SetText(const wxString& text);
  bool AcceptsFocus() const override { return false; }

 private:
  void OnPaint(wxPaintEvent&);
  void Announce();
  CTVProgressModel m_model;
};

// The static with settable colours.
class CTVStatic : public wxStaticText {
 public:
  CTVStatic(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& at = wxDefaultPosition,
            const wxSize& size = wxDefaultSize);
  void SetColorText(COLORREF colour);
  void SetBkColor(COLORREF colour);
};

}  // namespace skinform
