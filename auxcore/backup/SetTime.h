// The 6-byte time of backup-set trailers: a packed calendar value stored as a
// 48-bit big-endian number (year 14 bits, month 4, day of week 3, day 5,
// hour 5, minute 6, second 6). Milliseconds are not stored. Pure functions.
#pragma once

#include "platform/core/Win32Types.h"

inline constexpr int kSetTimeBytes = 6;

// Packs the calendar fields of st into out[0..5].
void PackSetTime(const SYSTEMTIME& st, BYTE out[kSetTimeBytes]);
// Converts a UTC FILETIME to local time and packs it; an unconvertible time
// packs as all zero bytes.
void PackFileTime(const FILETIME& utc, BYTE out[kSetTimeBytes]);
// Unpacks into SYSTEMTIME fields (milliseconds 0), without checking them.
void UnpackSetTimeFields(const BYTE in[kSetTimeBytes], SYSTEMTIME* st);
// The stored time as a FILETIME. Mode 1 takes the stored value as local time
// and converts it to UTC; mode 0 takes it as it stands. A value that is no
// valid date gives a zero FILETIME and FALSE.
BOOL UnpackSetTime(const BYTE in[kSetTimeBytes], FILETIME* out, int mode);
