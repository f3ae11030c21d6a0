// The desktop application's texts by string id (module "Vaultdesk"): the
// built-in English table, overridden per language by the satellite files
// of platform/resources. Thread-safe.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

inline constexpr char kDeskModule[] = "Vaultdesk";

// The text of `id`; empty for an id no table has.
CString LoadDeskString(UINT id);

// A typed folder that lies on no drive or share of this computer.
inline constexpr UINT kMsgUnmappedPath = 57741;
// That message for the path as typed: the folder as a Linux path, and the
// folders that can be used.
CString UnmappedPathMessage(const CString& typed);
