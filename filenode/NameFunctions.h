// The free functions of the node library: byte-order and sector-format
// conversions for disc layout, DOS date and time packing, the build's
// string conversions and comparisons, path splitting, wildcard matching and
// free-space queries. Templates on the build's character type where text is
// involved; stateless and thread-safe.
#pragma once

#include "filenode/NodeText.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <string>

namespace filenode {

void SwapByte(void* buffer, size_t length);
DWORD DwordReverseByteOrder(DWORD value);
void SetLSB(BYTE* bytes, DWORD value);
void SetLSB(BYTE* bytes, WORD value);
DWORD GetLSB(const DWORD* value);
WORD GetLSB(const WORD* value);
void SetMSB(BYTE* bytes, DWORD value);
void SetMSB(BYTE* bytes, WORD value);
DWORD GetMSB(const DWORD* value);
WORD GetMSB(const WORD* value);

void ReplaceCharInBuffer(BYTE* buffer, BYTE from, BYTE to, size_t length);
// In a big-endian UTF-16 buffer, every unit whose low (second) byte equals
// `from` gets `to` as that byte.
void ReplaceUnicodeCharInBuffer(BYTE* buffer, BYTE from, BYTE to, size_t lengthInBytes);
// A trailing run of `from` becomes `to`.
void ReplaceEndChars(BYTE* buffer, BYTE from, BYTE to, size_t length);

// The 16-bit DOS date of a year counted from 1900: the 7-bit year field
// holds the years since 1980, and nothing spills above bit 15.
WORD ToDosFileDate(int year, int month, int day);
WORD ToDosFileTime(int hour, int minute, int second);

// The build's text as big-endian UTF-16 into `out` (cleared first; it must
// hold twice the text's length plus 2 bytes); answers the byte length.
template <class Ch>
int UnicodeStrcpy(BYTE* out, const Ch* text);
template <class Ch>
int UdfUnicodeStrcpy(BYTE* out, const Ch* text) {
  return UnicodeStrcpy(out, text);
}
// Swaps `lengthUnits` big-endian UTF-16 units in place to little-endian and
// converts them into the cleared `out` of `outSize` characters (cut to fit).
template <class Ch>
Ch* Unicode2StrStrcpy(Ch* out, size_t outSize, char16_t* text, size_t lengthUnits);

// Upper-case copies of both compared character by character: <0, 0, >0.
template <class Ch>
int StringUpperCmp(const Ch* a, const Ch* b);

// "D:\dir\name.ext" into "D:", "\dir\", "name" and ".ext" (either slash;
// the extension from the last dot of the last component). Null outputs are
// not written; each output is cut to its size (with the terminator).
inline constexpr size_t kMaxDrive = 3, kMaxDir = 256, kMaxFname = 256, kMaxExt = 256;
template <class Ch>
void _splitpath(const Ch* path, Ch* drive, Ch* dir, Ch* fname, Ch* ext);
template <class Ch>
struct PathParts {
  View<Ch> drive, dir, fname, ext;
};
template <class Ch>
PathParts<Ch> SplitPath(View<Ch> path);

// "a\b\c" into "a" and "b\c"; without a backslash the whole text and "".
template <class Ch>
void ExtractFirstFolderName(View<Ch> path, NodeString<Ch>& first, NodeString<Ch>& rest);

// Wildcard match of a path against a pattern (see the .cpp); the third
// argument has no effect.
template <class Ch>
BOOL PatternMatch(const Ch* pattern, const Ch* path, int unused = 0);

// Mode 2 Form 1 sectors of `sectorSize` (2056, 2336 or 2352 bytes) from
// 2048-byte user data; the error-correction bytes are not computed.
void ConvertDataMode2Form1(const BYTE* data, WORD unused, BYTE* out, DWORD sectorSize, DWORD count);
// User data out of raw sectors; 1 on success, 0 for an unsupported pair.
BOOL FilterSectors(const BYTE* raw, DWORD rawSectorSize, BYTE* out, DWORD userSectorSize, int mode, DWORD count);

// Free bytes of the volume of `root`; 0 when the query fails.
template <class Ch>
ULONGLONG MyGetDiskFreeSpace(const Ch* root);
// Total and free bytes (outs cleared first); the query's success.
template <class Ch>
BOOL MyGetDiskFreeSpaceEx(const Ch* root, ULONGLONG* total, ULONGLONG* free);

// GetDriveType of a root in the build's text.
template <class Ch>
UINT GetDriveTypeOf(const Ch* root);

}  // namespace filenode
