// What a job file must be before the desktop application's reader lets it
// near the job document: a `job_def` root, elements nested no deeper than
// a real job file needs, and every value one that the document can hold
// (dates and times in range, a 16-bit port, a 32-bit span size, texts no
// longer than their fields and never beyond 32,767 characters). A value
// outside is refused with its attribute named, never wrapped or cut.
// Stateless; one thread per document, like the XML layer.
#pragma once

#include "jobdef/JobDefXml.h"

#include "platform/core/String.h"

// Deepest element below the document: job_def > source > host >
// filesystem > node is 5; the rest is room for what other writers add.
inline constexpr int kMaxJobFileDepth = 16;
// Longest text of any attribute, in UTF-16 units.
inline constexpr int kMaxJobFileTextUnits = 32767;

// True when the loaded document may be read; else false with the reason
// ("the attribute `port` of `ftp` holds 99999, beyond 65535").
bool CheckJobFileLimits(CJobDefXml& xml, CString& reason);
