// The desktop application's free helpers that need no window: size, speed
// and date texts, path splitting, folder sizes, the error-text table of the
// optical drive operations, the firmware comparison of the writer list, and
// the lists of files that form a file or an image backup set. Stateless;
// any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vaultdesk {

// The desktop's one size text (FormatSize).
CString FormatSizeString(std::uint64_t bytes);
// "1234567" -> "1,234,567"; a new text, so no caller buffer can overflow.
CString InsertThousandsSeparators(const CString& digits);
std::uint64_t DivideRoundUp64(std::uint64_t dividend, std::uint64_t divisor);

// "%dx (%d %s)" forms; `unit` is the speed unit text ("KB/sec" when empty).
CString FormatCdSpeed(int factor, const CString& unit);
CString FormatDvdSpeed(double factor, const CString& unit);
CString FormatBdSpeed(int factor, const CString& unit);
double CdSpeedFromKBps(double kbps);
double DvdSpeedFromKBps(double kbps);
double BdSpeedFromKBps(double kbps);

int DaysInMonth(int year, int month);

// The desktop's one date and time text (FormatDateTime) of a broken-down
// local time; empty for a date that is not valid.
CString FormatFileDateTime(const std::tm& local);

// "\\server\share\dir" -> "\\server" + "share\dir"; "C:\dir" -> "C:" + "dir";
// a path without "\" goes to `rest` whole and `root` stays.
void SplitRootAndRest(const CString& path, CString& root, CString& rest);
// "c:\x" -> "C:\x".
void UpperCaseDriveLetter(CString& path);

// Bytes below a Linux path: a regular file's size, or the sum of every
// regular file below a folder. Folders are known by their type, whatever
// their mode bits; symbolic links are never followed (no loops, nothing
// outside the tree); 0 when the path does not exist.
std::uint64_t GetFolderSize(const std::string& linuxPath);

// The message id of an optical drive error code; false for the codes that
// callers show as warnings rather than errors.
bool GetErrorTextId(int code, UINT& messageId);

// Dotted revision numbers compared number by number ("1.100" is above
// "1.23"); a part that is no number counts as 0. <0, 0, >0.
int CompareFirmware(const std::string& a, const std::string& b);

// The catalogs of a file backup set beside `catalog` (a Linux path):
// "<base>*.QBS", or "<base>*_map.QBS" for a map catalog, taken when they
// carry the set signature; incremental catalogs (minor type 2) behind the
// others. Only files of the catalog's own folder, never through a link. 1
// when at least one was listed, else -1.
int FindBackupSets(const std::string& catalog, std::vector<std::string>& out);

// The segments of the image set that `segment` (a Linux path) belongs to:
// the file itself for a one-file set, else every "*.QPF" of its folder whose
// tail names the same set, in segment order (numbers 1 to 255). 1 when
// listed; -1 when the file is no image segment or cannot be read.
int FindImageBackups(const std::string& segment, std::vector<std::string>& out);

}  // namespace vaultdesk

namespace vaultdesk {

// Whether a writer of class 1 or 2 goes into the writer list: model 10
// never; models 60, 61, 3 and 4 from firmware "1.23", "1.09", "2.21" and
// "1.20" on; every other model always.
bool IsUsableWriter(int driveClass, int modelCode, const std::string& firmware);

}  // namespace vaultdesk
