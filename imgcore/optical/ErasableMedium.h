// The rules both erase dialogs (the desktop's and the prompt program's) use
// to describe the medium in a drive: its name by type code and the state its
// status bits give. The texts of the states are each dialog's own.
#pragma once

#include "platform/core/Win32Types.h"

namespace imgcore {

// Type codes the drive library gives a CD (0, and its own 12 and 13).
bool IsCdMedium(BYTE type);
// Types that are formatted by writing instead of blanked: DVD+RW, DVD+RW DL,
// DVD-RAM and BD-RE.
bool IsFormatMedium(BYTE type);

// The medium's name; a CD's by whether it is erasable and, if not, whether
// the drive reports free blocks. Null for a type without a name.
const char16_t* ErasableMediumName(BYTE type, BYTE discStatus, bool hasFreeBlocks);

enum class ErasableDiscState { Blank, Recordable, Unrecordable, Unknown };
// By bits 0 and 1 of the status: a finished rewritable disc can still be recorded.
ErasableDiscState ErasableDiscStateOf(BYTE discStatus, BYTE type);

}  // namespace imgcore
