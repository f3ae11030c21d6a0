// Dialog layouts as the satellite library holds them: each template's
// caption, font, size, style words and controls in dialog units. A view
// builds its window from a layout and names each widget after its control
// id, so tests can find a control by id. Constant data; thread-safe.
#pragma once

#include "platform/core/Win32Types.h"

#include <span>
#include <utility>
#include <vector>

enum class DialogControlKind { Static, Button, DefaultButton, Radio, Group, Progress, DriveList, Icon, Animation };

inline constexpr int kNoControlId = -1;  // a static without an id of its own

// Style words (Win32 values) the views act on.
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD DS_MODALFRAME = 0x00000080;
inline constexpr DWORD WS_EX_CONTEXTHELP = 0x00000400;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x00000001;
inline constexpr DWORD BS_OWNERDRAW = 0x0000000B;
inline constexpr DWORD BS_TYPEMASK = 0x0000000F;
inline constexpr DWORD SS_BLACKFRAME = 0x00000007;
inline constexpr DWORD SS_TYPEMASK = 0x0000001F;

// A dialog as a template declares it, and a child control.
inline constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
inline constexpr DWORD kControlStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP;

struct DialogControl {
  int id;
  DialogControlKind kind;
  const char16_t* text;  // "&" marks the mnemonic
  int x, y, width, height;
  DWORD style;
  DWORD exStyle;
};

struct DialogTemplate {
  UINT id;
  const char16_t* caption;
  const char16_t* font;
  int fontSize;
  int width, height;
  bool topmost;
  std::span<const DialogControl> controls;
  DWORD style;
  DWORD exStyle;
};

// A layout built in code rather than registered: it owns its controls
// (the statics and buttons; a dialog makes its input controls at their
// places itself).
struct OwnedDialogTemplate {
  std::vector<DialogControl> controls;
  DialogTemplate dialog;
  OwnedDialogTemplate(UINT id, const char16_t* caption, int width, int height, std::vector<DialogControl> list)
      : controls(std::move(list)),
        dialog{id, caption, u"MS Shell Dlg", 8, width, height, false, std::span<const DialogControl>(controls),
               kDialogStyle, 0} {}
  OwnedDialogTemplate(const OwnedDialogTemplate&) = delete;
  OwnedDialogTemplate& operator=(const OwnedDialogTemplate&) = delete;
};

// The template of `id` among `templates`; nullptr when there is none.
inline const DialogTemplate* FindDialogTemplate(std::span<const DialogTemplate> templates, UINT id) {
  for (const auto& t : templates)
    if (t.id == id) return &t;
  return nullptr;
}
