/*
 * Converts between calendar fields or FILETIMEs and a packed 6-byte number. Both directions share
 * one bit layout, so a shift or mask changed in the packer must change in the unpacker too.
 * PackFileTime stores local time, which mode 1 of UnpackSetTime turns back into UTC, less the
 * fraction of a second.
 */
#include "auxcore/backup/SetTime.h"

#include "platform/core/FileTime.h"

#include <cstdint>

void PackSetTime(const SYSTEMTIME& st, BYTE out[kSetTimeBytes]) {
  // The fields fill bits 0 to 42. The weekday sits above the day, so comparing stored bytes does
  // not order dates within a month.
  const std::uint64_t v = (static_cast<std::uint64_t>(st.wYear & 0x3FFF) << 29) |
                          (static_cast<std::uint64_t>(st.wMonth & 0xF) << 25) |
                          (static_cast<std::uint64_t>(st.wDayOfWeek & 0x7) << 22) |
                          (static_cast<std::uint64_t>(st.wDay & 0x1F) << 17) |
                          (static_cast<std::uint64_t>(st.wHour & 0x1F) << 12) |
                          (static_cast<std::uint64_t>(st.wMinute & 0x3F) << 6) |
                          static_cast<std::uint64_t>(st.wSecond & 0x3F);
  for (int i = 0; i < kSetTimeBytes; ++i) {
    // Shifts run from 40 down to 0: year 2024 gives out[0] = 0 and out[1] = 253.
    out[i] = static_cast<BYTE>(v >> (8 * (kSetTimeBytes - 1 - i)));
  }
}

void PackFileTime(const FILETIME& utc, BYTE out[kSetTimeBytes]) {
  FILETIME local{};
  SYSTEMTIME st{};
  if (!platform::FileTimeToLocalFileTime(&utc, &local) || !platform::FileTimeToSystemTime(&local, &st)) {
    st = SYSTEMTIME{};
  }
  PackSetTime(st, out);
}

void UnpackSetTimeFields(const BYTE in[kSetTimeBytes], SYSTEMTIME* st) {
  std::uint64_t v = 0;
  for (int i = 0; i < kSetTimeBytes; ++i) v = (v << 8) | in[i];
  st->wYear = static_cast<WORD>((v >> 29) & 0x3FFF);
  st->wMonth = static_cast<WORD>((v >> 25) & 0xF);
  st->wDayOfWeek = static_cast<WORD>((v >> 22) & 0x7);
  st->wDay = static_cast<WORD>((v >> 17) & 0x1F);
  st->wHour = static_cast<WORD>((v >> 12) & 0x1F);
  st->wMinute = static_cast<WORD>((v >> 6) & 0x3F);
  st->wSecond = static_cast<WORD>(v & 0x3F);
  st->wMilliseconds = 0;
}

BOOL UnpackSetTime(const BYTE in[kSetTimeBytes], FILETIME* out, int mode) {
  SYSTEMTIME st{};
  UnpackSetTimeFields(in, &st);
  FILETIME ft{};
  // Unpacking only masks, so a month of 13 to 15 can get this far; this conversion rejects it.
  if (!platform::SystemTimeToFileTime(&st, &ft)) {
    *out = FILETIME{};
    return FALSE;
  }
  if (mode == 1) {
    FILETIME utc{};
    if (!platform::LocalFileTimeToFileTime(&ft, &utc)) {
      *out = FILETIME{};
      return FALSE;
    }
    ft = utc;
  }
  *out = ft;
  return TRUE;
}
