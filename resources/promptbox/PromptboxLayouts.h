// The dialog layouts of the prompt program (the shared layout types are in
// platform/resources/DialogLayouts.h). Constant data; thread-safe.
#pragma once

#include "platform/resources/DialogLayouts.h"

enum : UINT {
  kTemplateTimerClose = 4000,
  kTemplateOverwriteOptions = 203,
  kTemplateOverwriteWarning = 204,
  kTemplateEraseDisc = 180,
  kTemplateDiscFormat = 281,
};

// The layout of template `id`; nullptr when the library has none.
const DialogTemplate* FindPromptboxTemplate(UINT id);
