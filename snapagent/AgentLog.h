// The text lines of the SnapAgent library: each goes to the debugger output
// (syslog at debug priority) and, when an output handle is set, to that
// descriptor as UTF-8, the Linux console's code page. Detail lines need log
// level 4, result lines level 2. The level and handle are process-wide.
#pragma once

#include "platform/core/String.h"

namespace snapagent {

inline constexpr int kDetailLevel = 4;
inline constexpr int kResultLevel = 2;

void SetLogLevel(int level);
int LogLevel();
void SetOutputHandle(int fd);
int OutputHandle();

// The debugger output alone, whatever the level.
void DebugOutput(const CString& text);
// Writes `text` and "\r\n" when the level is at least `level`; a failed
// write to the handle raises CSnapAgentException.
void WriteLine(int level, const CString& text);
// The same, swallowing the failure, for lines outside the guarded steps.
void WriteLineQuietly(int level, const CString& text);

}  // namespace snapagent
