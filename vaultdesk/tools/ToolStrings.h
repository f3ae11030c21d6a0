// The texts of the utilities page and its tools, by string id.
#pragma once

#include "platform/core/String.h"

#include <string_view>

namespace vaultdesk::tools {

inline constexpr std::string_view kToolStringModule = "VaultdeskTools";

CString ToolString(UINT id);

}  // namespace vaultdesk::tools
