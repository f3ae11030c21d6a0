// The skinned message box (template 860 on SkinForm): the text in control
// 861, buttons 1 and 2 with the captions and answers of the shell's model,
// Enter for button 1, Escape and the close button for button 2.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

class wxWindow;

namespace vaultdesk {

int ShowSkinMessageBox(wxWindow* owner, const CString& text, UINT style, const CString& title);

}  // namespace vaultdesk
