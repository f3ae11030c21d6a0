// The empty ISO 9660 file system an erase leaves on a formatted medium
// (DVD+RW, DVD-RAM, BD-RE), so that the disc reads as an empty volume.
#pragma once

#include "platform/core/Win32Types.h"

#include <ctime>

// The empty file system of an erased disc into the first 64 KiB of `buffer`
// (sectors 16 to 20, the rest zero), its root dated `now` (UTC).
void BuildEmptyIsoFileSystem(BYTE* buffer, std::time_t now);
