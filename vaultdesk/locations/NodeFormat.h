// The texts of the file lists' size and date columns, shared by the lists
// of a backup's contents, of live folders and of a set's files.
#pragma once

#include "platform/core/String.h"

#include <cstdint>

class CLocationNode;

// The desktop's one size text (vaultdesk::FormatSize).
CString FormatByteSize(std::uint64_t size);

// The node's last-write time in this machine's local time (the platform's
// time zone, with the rules in force at that instant) in the desktop's one
// date and time form (vaultdesk::FormatDateTime). Empty for null, for a
// node that carries no time, and for a time of which either 32-bit half is
// 0 (an entry written without one).
CString FormatNodeDate(const CLocationNode* node);

// The same text for a FILETIME tick count (UTC).
CString FormatFileTimeDate(std::uint64_t ticks);
