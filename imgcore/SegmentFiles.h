// Opening and finding the segment files of an image set, as the job's user
// only (never with the service's rights); asking the user for a
// segment that cannot be found. Segments are recognised by their tails (set
// name and segment number), never trusted by their file names. Paths are
// Windows form. The job's thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <vector>

struct SegmentTail;

namespace imgcore {

// Opens a segment for reading (as the job's user).
// 0 with `handle` open and `chosen` = the file; 336 when the file is no
// image segment (the handle is closed); 1121 when the user cancelled the
// question for the right file; 1130 when the chosen file cannot be opened.
// With `checkFirst`, a segment that does not hold the set's header makes the
// user point to the segment that does. When `path` itself cannot be opened,
// *failure (if given) is "<path>: <reason>", the system's reason for it.
DWORD OpenImageSegment(const CString& path, CString& chosen, platform::FileHandle& handle, bool checkFirst,
                       CString* failure = nullptr);

// When `segmentPath` cannot be opened, the file of the same name in the
// folder of `firstPath` takes its place when that one can.
void ResolveSegmentBesideFirst(const CString& firstPath, CString& segmentPath);

// 1 when a "*.QPF" in `folder` carries segment `number` of the set whose
// stored name bytes are `setName` (folder becomes the file's path), else 0.
int FindSegmentInFolder(CString& folder, const std::vector<BYTE>& setName, DWORD number);

// The stored set name and segment number of a segment: 0, 1130 (cannot
// open), 1132 (no segment, or a damaged tail).
DWORD ReadSegmentSetName(const CString& path, CString& setName, DWORD& number);

// The set's segment `number` near `path`, asking the user with `message`
// until it is found: 1 found (path becomes the file), 2 the user gave up.
int LocateSegmentFile(CString& path, const std::vector<BYTE>& setName, DWORD number, const CString& message);

// The last segment of the set that the segment open as `file` belongs to
// (`tail` read in full): itself when it is the last, else the one found
// beside it by its tail. On success `path`, `file` and `tail` are the last
// segment's. 0, 1130 (a segment not found or not opened), 1132, 8106 (more
// than 255 segments, or a tail that does not hold).
DWORD FindLastSegment(CString& path, platform::FileHandle& file, SegmentTail& tail);

// Segment `number` of the set whose last segment is `lastPath` (tail `last`):
// the file its segment list names beside it, else the one found there by
// its tail; `file` open and `tail` read up to the set name. 0, 1130 (not
// found or not opened), 1132, 8106 (a number the set has no segment of, or
// a file that is no segment of the set).
DWORD OpenSetSegment(const CString& lastPath, const SegmentTail& last, DWORD number, platform::FileHandle& file,
                     SegmentTail& tail);


// The folder part of a path, up to and including its last "\" (empty when
// it has none), and the file name after it.
CString FolderOf(const CString& path);
CString FileNameOf(const CString& path);

}  // namespace imgcore
