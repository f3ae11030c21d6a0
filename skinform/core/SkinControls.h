// The behaviour of the skinned controls without a toolkit: the progress
// bar's message table and paint plan, the push button's gradient and inner
// borders, the group box's title place, the hyperlink's colours, hover,
// size and opening. The wx controls hold one of these and draw what it
// says. One thread (the user-interface thread).
#pragma once

#include "platform/core/String.h"
#include "skinform/core/SkinTypes.h"

#include <functional>
#include <string>

namespace skinform {

inline constexpr COLORREF kClrDefault = 0xFF000000;  // CLR_DEFAULT

// Text formats (Win32 values) of the progress bar's text.
inline constexpr DWORD kDtLeft = 0x0, kDtCenter = 0x1, kDtRight = 0x2, kDtVCenter = 0x4, kDtSingleLine = 0x20;

struct ProgressRange {
  int low = 0, high = 0;
};

class CTVProgressModel {
 public:
  // Called for every repaint the control asks: `now` for one at once.
  std::function<void(bool now)> redraw;

  void SetWindow(bool exists, int width, int height, bool vertical);
  // WM_SIZE: the cached bar width is forgotten.
  void OnSize(int width, int height);

  int SetRange(DWORD packed);  // PBM_SETRANGE: low word minimum, high word maximum
  int SetRange32(int low, int high);
  int GetRange(bool wantLow, ProgressRange* range) const;
  int SetPos(int position);
  int DeltaPos(int delta) { return SetPos(m_pos + delta); }
  int StepIt() { return SetPos(m_pos + m_step); }
  int SetStep(int step);
  int GetPos() const { return m_pos; }
  COLORREF SetBarColour(COLORREF c);
  COLORREF SetBgColour(COLORREF c);
  COLORREF SetTextColour(COLORREF c);  // WM_USER + 100
  COLORREF GetBarColour() const { return m_bar; }
  COLORREF GetBgColour() const { return m_background; }
  COLORREF GetTextColour() const { return m_text; }
  void SetShowText(bool show);  // WM_USER + 101
  bool ShowText() const { return m_showText; }
  void SetText(const CString& text);  // WM_SETTEXT
  // WM_GETTEXT: at most `count` characters (no terminator counted).
  int GetText(char16_t* buffer, int count) const;
  const CString& Text() const { return m_caption; }
  // 0 left, 1 centre, 2 right; false and no change for anything else.
  bool AlignText(DWORD align, bool invalidate = false);
  DWORD TextFormat() const { return m_format; }

  struct Paint {
    bool draw = false;
    CRect filled, empty;
    COLORREF bar = 0, background = 0;
    bool text = false;
    CString caption;
    COLORREF textOnFilled = 0, textOnEmpty = 0;
    DWORD format = 0;
  };
  // What a paint of the client area draws, with the system's highlight
  // colour for a default bar.
  Paint PaintPlan(COLORREF systemHighlight) const;

 private:
  int BarWidth() const;

  bool m_exists = false, m_vertical = false;
  int m_width = 0, m_height = 0;
  COLORREF m_text = kClrDefault, m_bar = kClrDefault, m_background = kClrDefault;
  int m_max = 100, m_min = 0;
  CString m_caption;
  bool m_showText = true;
  int m_cachedWidth = -1;
  int m_pos = 0, m_step = 1;
  DWORD m_format = kDtCenter | kDtVCenter | kDtSingleLine;
};

// The owner-drawn push button.
struct TVButtonPens {
  static constexpr COLORREF outer = Rgb(128, 128, 128);
  // left, top, right, bottom; widths 3, 2, 3, 2.
  static constexpr COLORREF orange[4] = {Rgb(250, 196, 88), Rgb(252, 210, 121), Rgb(251, 202, 106), Rgb(229, 151, 0)};
  static constexpr COLORREF blue[4] = {Rgb(153, 198, 252), Rgb(162, 201, 255), Rgb(162, 189, 252), Rgb(162, 201, 255)};
  static constexpr int widths[4] = {3, 2, 3, 2};
};

enum class InnerBorder { None, Orange, Blue };

class CTVButtonModel {
 public:
  struct ItemState {
    bool focused = false, selected = false, isDefault = false, disabled = false;
  };
  // Brush i (0 to 63) of the gradient.
  static COLORREF GradientColour(int i, bool hovered, bool pressedLook);
  // The colour of row y of the fill of `rc` (absolute y, as the fill counts).
  static COLORREF RowColour(int y, const CRect& rc, bool hovered, bool pressedLook);
  // The rows the fill covers: from rc.top while below its height + 2.
  static int FillRowEnd(const CRect& rc) { return rc.Height() + 2; }
  static bool PressedLook(const ItemState& s) { return s.selected || s.isDefault; }
  InnerBorder Border(const ItemState& s) const;
  static CPoint TextShift(const ItemState& s) { return s.selected ? CPoint{1, 1} : CPoint{0, 0}; }

  // Hover tracking: a move asks for hover/leave notice once; answers true
  // when the look changed.
  bool OnMouseMove();
  bool OnMouseHover();
  bool OnMouseLeave();
  bool Hovered() const { return m_hover; }

 private:
  bool m_tracking = false, m_hover = false;
};

// The group box's title and its place.
class CTVGroupBoxModel {
 public:
  // 0 frame, any other value window.
  void SetStyle(int style) { m_style = style; }
  // 1 centre, 2 right, anything else left.
  void SetAlignment(DWORD align) { m_align = align == 1 || align == 2 ? align : 0; }
  void SetText(const CString& text);  // one space before and after
  // The title once painted: the window text when none was set.
  CString Title(const CString& windowText) const;
  int Style() const { return m_style; }
  DWORD Alignment() const { return m_align; }
  // `rc` is the client rectangle shrunk by 1; `title` the measured size.
  CRect TitleRect(const CRect& rc, CSize title) const;
  // The rounded border: the whole rc in window style, from the title's
  // middle in frame style; and the window style's client fill.
  CRect BorderRect(const CRect& rc, CSize title) const;
  CRect ClientFill(const CRect& rc, CSize title) const { return {rc.left, rc.top + title.cy + 4, rc.right, rc.bottom}; }

  COLORREF border = Rgb(160, 160, 160), titleBackground = Rgb(241, 241, 241), clientBackground = Rgb(241, 241, 241),
           titleText = Rgb(0, 0, 0);

 private:
  CString m_title;
  int m_style = 0;
  DWORD m_align = 0;
};

// Whether `address` may be handed to the desktop opener: http, https and
// file only (scheme without regard to case), no control characters.
bool IsOpenableAddress(const std::string& address);
// Starts the desktop opener (`opener`, found on PATH) with the address as
// its one argument, no shell; true when it ran and exited 0.
bool OpenAddress(const std::string& address, const std::string& opener = "xdg-open");

class CTVHyperLinkModel {
 public:
  COLORREF link = Rgb(0, 0, 238), visited = Rgb(85, 26, 139), hover = Rgb(255, 0, 0);

  void SetURL(const CString& url) { m_url = url; }
  const CString& GetURL() const { return m_url; }
  // Hover -1 takes the system's highlight colour.
  void SetColours(COLORREF linkColour, COLORREF visitedColour, COLORREF hoverColour, COLORREF systemHighlight);
  void SetVisited(bool v) { m_visited = v; }
  bool GetVisited() const { return m_visited; }
  void SetUnderline(bool u) { m_underline = u; }
  bool GetUnderline() const { return m_underline; }
  void SetAutoSize(bool a) { m_autoSize = a; }
  bool GetAutoSize() const { return m_autoSize; }
  bool Hovered() const { return m_hover; }

  COLORREF TextColour() const { return m_hover ? hover : m_visited ? visited : link; }
  // The underlined font is shown while hovered or with the underline flag.
  bool UseUnderlinedFont() const { return m_underline || m_hover; }
  // A move while not hovered: true when the timer is to start.
  bool OnMouseMove();
  // A timer tick: true when the hover ended (the timer is to stop).
  bool OnTimer(bool pointerInside);
  // A click: opens the address; visited when the opener succeeded.
  bool OnClick(const std::function<bool(const std::string&)>& open);

  // The window after auto-size: the text plus the frame's own extent, kept
  // at the left, centred or at the right; centred in height when asked.
  static CRect AutoSizeRect(const CRect& window, CSize text, CSize frameExtra, bool centre, bool right,
                            bool centreImage);

 private:
  CString m_url;
  bool m_hover = false, m_visited = false, m_underline = true, m_autoSize = true;
};

}  // namespace skinform
