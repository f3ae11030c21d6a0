// Mailnote's own string table: the subject, the body and the sender name of
// the report mail, overridable per language as every module's table is.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

inline constexpr UINT kIdsSubject = 1152;
inline constexpr UINT kIdsBody = 1153;
inline constexpr UINT kIdsSenderName = 1154;

CString MailnoteString(UINT id);
