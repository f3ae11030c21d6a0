// The desktop application's texts by string id (module "Vaultdesk"): the
// built-in English table, overridden per language by the satellite files
// of platform/resources. Thread-safe.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

inline constexpr char kDeskModule[] = "Vaultdesk";

// The text of `id`; empty for an id no table has.
CString LoadDeskString(UINT id);
