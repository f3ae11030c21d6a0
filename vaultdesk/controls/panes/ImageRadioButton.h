// The picture radio button of the wizards' kind strips without a GUI
// toolkit: a button that shows one of several skin bitmaps for its state
// (normal, chosen, hovered, focused, disabled), may take an irregular
// outline from a mask bitmap, follows the mouse for a hover look and keeps
// the radio rule that marking one button of a group clears the others.
// The wx control (ImageRadioButtonWx.h) forwards its events here and draws
// the face this class picks. Main thread only.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace vaultdesk {

// What the button behaves as.
inline constexpr int kImageButtonPush = 0;
inline constexpr int kImageButtonCheck = 2;
inline constexpr int kImageButtonRadio = 4;

// How a bitmap fills the button.
inline constexpr int kImageDrawNormal = 0;   // at the origin, unscaled
inline constexpr int kImageDrawStretch = 1;  // stretched to the button
inline constexpr int kImageDrawTile = 2;     // tiled from the top-left corner

struct ImageRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ImageRect&) const = default;
};

// An RGB picture, rows top down, 3 bytes a pixel.
struct ImageMaskPixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// The outline of a mask: every horizontal run of pixels that are not white
// becomes a rectangle one pixel high.
class CImageOutline {
 public:
  CImageOutline() = default;
  explicit CImageOutline(const ImageMaskPixels& mask);
  bool Empty() const { return m_runs.empty(); }
  const std::vector<ImageRect>& Runs() const { return m_runs; }
  // Whether (x, y) of the button (mask coordinates) lies inside; runs are
  // sorted by row, so a look-up costs a search of one row.
  bool Contains(int x, int y) const;

 private:
  std::vector<ImageRect> m_runs;
};

class CImageRadioButton;

// The buttons of one dialog group, in tab order. Not owned by its members.
class CImageRadioGroup {
 public:
  CImageRadioGroup() = default;
  // A group that goes before its buttons (a window's member group, its
  // buttons the window's children, destroyed after it) leaves them
  // without a group.
  ~CImageRadioGroup();
  CImageRadioGroup(const CImageRadioGroup&) = delete;
  CImageRadioGroup& operator=(const CImageRadioGroup&) = delete;
  void Add(CImageRadioButton& button);
  void Remove(CImageRadioButton& button);
  const std::vector<CImageRadioButton*>& Members() const { return m_members; }

 private:
  friend class CImageRadioButton;
  std::vector<CImageRadioButton*> m_members;
};

// The bitmap ids a button shows; 0 for none.
struct ImageRadioBitmaps {
  UINT normal = 0, chosen = 0, hovered = 0, disabled = 0, focused = 0, mask = 0;
};

// What to paint for the button's state.
struct ImageRadioFace {
  UINT bitmap = 0;          // 0: fill with the button-face colour
  bool chosen = false;      // the text moves one pixel right and down
  bool disabled = false;    // the text in the grey-text look
  int edge = 0;             // 0 none, 1 raised, 2 sunken (only with an edge)
  bool focusRect = false;   // a focus rectangle inset by the focus inset
};

class CImageRadioButton {
 public:
  // `kind` kImageButtonPush, kImageButtonCheck or kImageButtonRadio.
  explicit CImageRadioButton(int kind = kImageButtonRadio) : m_kind(kind) {}
  ~CImageRadioButton();
  CImageRadioButton(const CImageRadioButton&) = delete;
  CImageRadioButton& operator=(const CImageRadioButton&) = delete;

  // The kind a button of template style `style` behaves as.
  static int KindFromStyle(DWORD style);

  // Replaces every bitmap. The disabled bitmap defaults to the normal one;
  // a style above 1 tiles, a negative one draws unscaled; a negative inset
  // is 0. With a mask the outline is rebuilt from `maskPixels`; none
  // clears it.
  void SetBitmaps(UINT normal, UINT chosen, UINT hovered, UINT disabled, UINT focused, UINT mask, int style = 1,
                  int edge = 0, int inset = 0, const ImageMaskPixels* maskPixels = nullptr);
  const ImageRadioBitmaps& Bitmaps() const { return m_bitmaps; }
  int Style() const { return m_style; }
  int Edge() const { return m_edge; }
  int Inset() const { return m_inset; }
  // The width of a button `height` high that shows a caption `textWidth`
  // wide on one line, uncut: the face (4 pixels in from each side), the
  // inset and 2 pixels each side of the text, and the square picture at
  // the left when the button has one.
  int WidthForText(int textWidth, int height) const {
    const int face = height > 8 ? height - 8 : 1;
    return 8 + 2 * (m_inset + 2) + (m_bitmaps.normal ? face : 0) + (textWidth > 0 ? textWidth : 0);
  }
  const CImageOutline& Outline() const { return m_outline; }
  // With style 0 and a mask, the button takes the mask's size.
  bool TakesMaskSize() const { return m_style == kImageDrawNormal && m_bitmaps.mask != 0 && !m_outline.Empty(); }
  int MaskWidth() const { return m_maskWidth; }
  int MaskHeight() const { return m_maskHeight; }

  int Kind() const { return m_kind; }
  int GetCheck() const { return m_check; }
  // Marks (non-zero) or clears; a push button stays clear. A radio being
  // marked clears every other member of its group.
  void SetCheck(int check);
  void SetGroup(CImageRadioGroup* group);

  // Mouse and keyboard. `over` says whether the cursor is over the
  // button's outline, `captured` whether the button holds the mouse.
  void OnLeftDown();
  void OnMouseMove(bool over, bool captured);
  void OnMouseLeave();
  // True when the release marked or toggled the button.
  bool OnLeftUp(bool over);
  bool OnSpaceKey();
  void OnKillFocus();

  bool Hovering() const { return m_hovering; }
  bool Pressed() const { return m_pressed; }
  // The pressed look while pressed with the cursor over the button.
  bool Highlighted() const { return m_highlight; }

  // What to paint; `selected` is the toolkit's pressed look.
  ImageRadioFace Face(bool enabled, bool focused) const;

  // Called after every change of the look; the view repaints.
  std::function<void()> onRedraw;
  // Called when the check state changed by the user or by the group.
  std::function<void()> onCheckChanged;

 private:
  void Redraw() {
    if (onRedraw) onRedraw();
  }
  void ClearByGroup();

  int m_kind;
  int m_check = 0;
  bool m_hovering = false;
  bool m_pressed = false;
  bool m_highlight = false;
  ImageRadioBitmaps m_bitmaps;
  int m_style = kImageDrawStretch;
  int m_edge = 0;
  int m_inset = 0;
  CImageOutline m_outline;
  int m_maskWidth = 0, m_maskHeight = 0;
  CImageRadioGroup* m_group = nullptr;
};

}  // namespace vaultdesk
