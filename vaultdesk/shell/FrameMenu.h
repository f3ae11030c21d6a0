// The main frame's menu without its windows: the columns of the bar and
// their items, and each item's state as the frame's update rules give it
// (enabled, checked). A command the frame has no handler for is disabled,
// and choosing a disabled item or a separator posts nothing.
#pragma once

#include "vaultdesk/shell/MainFrameModel.h"

#include <functional>
#include <string>
#include <vector>

namespace vaultdesk {

struct FrameMenuItem {
  UINT command;  // 0: a separator
  const char* text;
};
struct FrameMenuColumn {
  const char* title;
  std::vector<FrameMenuItem> items;
};
const std::vector<FrameMenuColumn>& FrameMenuColumns();

// Whether the frame has a handler for a command.
bool FrameHandlesCommand(UINT command);

struct FrameMenuItemState {
  bool enabled = false;
  bool checked = false;
};

class FrameMenuModel {
 public:
  FrameMenuModel(const MainFrameModel& frame, std::function<size_t()> writers = {},
                 std::function<bool()> continuousJob = {})
      : m_frame(frame), m_writers(std::move(writers)), m_continuous(std::move(continuousJob)) {}

  FrameMenuItemState State(UINT command) const;
  // Whether an item shows a check mark at all (the View items of a page).
  static bool Checkable(UINT command);
  // The command that choosing item `item` of column `column` posts; 0 for
  // a separator, a disabled item or a place beyond the menu.
  UINT Choose(size_t column, size_t item) const;

 private:
  const MainFrameModel& m_frame;
  std::function<size_t()> m_writers;
  std::function<bool()> m_continuous;
};

}  // namespace vaultdesk
