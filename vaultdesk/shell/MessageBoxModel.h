// The skinned message box without its window: which buttons it shows with
// which captions, what each answer returns, and where the text and the
// buttons go once the text is measured.
#pragma once

#include "platform/core/Win32Types.h"

#include <optional>
#include <vector>

namespace vaultdesk {

struct BoxRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// String ids of the captions.
inline constexpr UINT kCaptionOk = 863;
inline constexpr UINT kCaptionCancel = 864;
inline constexpr UINT kCaptionYes = 267;
inline constexpr UINT kCaptionNo = 271;

class MessageBoxModel {
 public:
  // Icon bits are dropped. Only OK (0), OK and Cancel (1) and Yes and No (4)
  // are known: any other type is shown as OK and logged by the caller, since
  // a box that silently answered IDOK to a Yes/No/Cancel question would
  // take a choice the user never made.
  explicit MessageBoxModel(UINT style);

  UINT Type() const { return m_type; }
  bool Refused() const { return m_refused; }
  bool SecondButtonShown() const { return m_type != 0; }
  UINT FirstCaption() const;
  UINT SecondCaption() const;

  // Button 1 and Enter; button 2, Escape and the close button.
  int OnOk() const { return m_type == 4 ? 6 : 1; }
  int OnCancel() const { return m_type == 4 ? 7 : 2; }

  struct Layout {
    BoxRect dialog, text, button1, button2;
  };
  // The dialog's window rectangle, the text control and the two buttons
  // (client coordinates) as the template has them, and the measured text
  // (width of the widest line, line height times lines): grows the text and
  // the dialog, never shrinks them; centres a narrow text and the single OK.
  Layout Place(const Layout& from, int textWidth, int textHeight) const;

 private:
  UINT m_type = 0;
  bool m_refused = false;
};

}  // namespace vaultdesk
