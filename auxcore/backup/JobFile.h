// The file backup engine's rules on top of a loaded job file: which backup
// kind a run makes, and the split of the file-type filter list. Stateless;
// the document belongs to the caller's thread.
#pragma once

#include "jobdef/JobDefXml.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

// The `minor_type` a run must make. A forced run, a full backup and a "now"
// or "once" job make their stored kind; otherwise the first run of a
// scheduled incremental job makes a full backup (1): the run starts on or
// before the schedule's start date and less than a minute after its time of
// day (or before it). The schedule is in local time and so is `nowLocal`.
LONG GetEffectiveMinorType(CJobDefXml& job, bool forced, const SYSTEMTIME& nowLocal);
// The same with the local time of the system clock.
LONG GetEffectiveMinorType(CJobDefXml& job, bool forced);

// Appends each run of characters that a ";" ends (empty runs too); text
// after the last ";" is not an item.
void SplitTypeList(const CString& text, std::vector<CString>& list);
