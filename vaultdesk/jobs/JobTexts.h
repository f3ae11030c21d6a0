// The job manager's texts by string id: the desktop's own table first (its
// language files may override any of them), else the built-in English text
// kept here, so a status is never shown as an empty cell.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

inline constexpr UINT kTextFinished = 835;
inline constexpr UINT kTextRunning = 836;
inline constexpr UINT kTextNoReport = 837;
inline constexpr UINT kTextFinishedWithErrors = 838;
inline constexpr UINT kTextCancelled = 839;
inline constexpr UINT kTextReady = 1436;
inline constexpr UINT kTextDisabled = 1437;
inline constexpr UINT kTextNoDestination = 57717;
inline constexpr UINT kTextJobFileNotLoaded = 57719;
inline constexpr UINT kTextConfirmDelete = 928;
inline constexpr UINT kTextMenuDisable = 893;
inline constexpr UINT kTextMenuEnable = 896;
inline constexpr UINT kTextServiceNotRunning = 849;
inline constexpr UINT kTextBusy = 939;
inline constexpr UINT kTextJobBanner = 1483;  // on the job list's banner

CString JobText(UINT id);
