// What the optical dialogs' models need of the window system around them:
// message boxes, waits that keep the window live, the clock, and keeping the
// machine awake. A view implements it over the toolkit; tests implement it
// over a fake clock.
#pragma once

#include "platform/core/MessageBoxCodes.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

class IDialogHost {
 public:
  virtual ~IDialogHost() = default;
  // A modal message box without an owner; the id of the button pressed.
  virtual int MessageBox(const CString& text, const CString& caption, UINT style) = 0;
  // Seconds since 1970.
  virtual ULONGLONG Now() = 0;
  // Waits; the window keeps drawing. `busyCursor` shows the wait cursor meanwhile.
  virtual void Wait(DWORD milliseconds, bool busyCursor = false) = 0;
  // Keeps the machine from sleeping while a long drive command runs.
  virtual void KeepAwake(bool on) { (void)on; }
};
