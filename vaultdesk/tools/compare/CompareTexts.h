// The compare page's texts by string id.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::compare {

inline constexpr char kCompareStringModule[] = "VaultdeskCompare";

CString CompareText(UINT id);

}  // namespace vaultdesk::compare
