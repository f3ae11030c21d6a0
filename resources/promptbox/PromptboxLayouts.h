// The dialog layouts of the prompt program: each template's caption, size
// and controls in dialog units, as the satellite library holds them. A view
// builds its window from a layout and names each widget after its control
// id, so tests can find a button by id. Constant data; thread-safe.
#pragma once

#include "platform/core/Win32Types.h"

#include <span>

enum class DialogControlKind { Static, Button, DefaultButton, Radio, Group, Progress, DriveList, Icon, Animation };

inline constexpr int kNoControlId = -1;  // a static without an id of its own

struct DialogControl {
  int id;
  DialogControlKind kind;
  const char16_t* text;  // "&" marks the mnemonic
  int x, y, width, height;
};

struct DialogTemplate {
  UINT id;
  const char16_t* caption;
  const char16_t* font;
  int fontSize;
  int width, height;
  bool topmost;
  std::span<const DialogControl> controls;
};

enum : UINT {
  kTemplateTimerClose = 4000,
  kTemplateOverwriteOptions = 203,
  kTemplateOverwriteWarning = 204,
  kTemplateEraseDisc = 180,
  kTemplateDiscFormat = 281,
};

// The layout of template `id`; nullptr when the library has none.
const DialogTemplate* FindPromptboxTemplate(UINT id);
