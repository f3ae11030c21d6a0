// The page toolbar without its window: the layout lines ("name, left, top,
// width, height, tooltip id[, T]") parsed into buttons, the toolbar's width,
// the checked page button and the image each button shows.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

namespace vaultdesk {

// The commands of the toolbar's buttons, one per layout line, in line order.
inline constexpr UINT kToolbarCommands[] = {32769, 32771, 32772, 32773, 32766, 32767, 922, 57670};
inline constexpr int kDefaultToolbarWidth = 589;

struct ToolRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The text before the first comma; `text` keeps what follows it, trimmed.
// Without a comma the whole (trimmed) text is the token and stays.
CString SplitFirstToken(CString& text);
// Four tokens a, b, c, d: (a, b, a + c, b + d).
ToolRect ParseRectFromTokens(CString& text);

struct ToolButton {
  int line = 0;
  UINT command = 0;
  CString name;
  ToolRect rect;
  UINT tooltipId = 0;
  bool toggle = false;
  bool checked = false;
  bool hover = false;
  bool enabled = true;
};

enum class ToolImage { Normal, Hover, Down, Disabled };

class ToolbarModel {
 public:
  // `getWidth` is the skin ini's GetWidth; `imageWidth` the normal image's.
  ToolbarModel(int getWidth, int imageWidth, int imageHeight, const std::vector<CString>& lines);

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  const std::vector<ToolButton>& Buttons() const { return m_buttons; }
  std::vector<ToolButton>& Buttons() { return m_buttons; }

  // Checks the button of the page type's command (1, 2, 3, 15) and no other
  // page button. Answers the indexes whose mark changed.
  std::vector<size_t> SelectPageButton(int pageType);
  void ResetHover();
  // The command a click at (x, y) posts, 0 when it hits no enabled button.
  UINT CommandAt(int x, int y) const;
  static ToolImage ImageOf(const ToolButton& button, bool pressed, bool toolbarEnabled = true);

 private:
  int m_width = 0;
  int m_height = 0;
  std::vector<ToolButton> m_buttons;
};

}  // namespace vaultdesk
