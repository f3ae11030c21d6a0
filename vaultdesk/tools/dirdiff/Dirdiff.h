// The folder-compare library the utilities page loads by its absolute
// path for one call. CompareFunc walks both folders, names in byte order,
// and appends one UTF-16LE line per difference to the open file `fd` at
// its current position:
//   "Only in <folder>: <name>"
//   "Files <first> and <second> differ"
//   "File <first> is a <kind> while file <second> is a <kind>"
//   "Cannot read <folder>: <reason>"
// (each ended by "\r\n"). It answers 1 when it wrote its result (which
// may be empty: the folders are equal) and 0 when it could not run (a
// null folder, a closed file). Links are compared as links, never followed.
#pragma once

extern "C" {
using DirdiffCompareFunc = int (*)(const char* firstFolder, const char* secondFolder, int resultFd);
int CompareFunc(const char* firstFolder, const char* secondFolder, int resultFd);
}
