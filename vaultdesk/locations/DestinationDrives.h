// The drives a destination tree lists: fixed drives of the local tree,
// mapped network drives of the network tree, and the optical drives with
// what their media can take and the removable drives of the optical tree.
// The letters are those of the drive table (c to z); sizes come from the
// folders the table maps them to. The optical media are probed with a
// bounded wait: callers on the user-interface thread run ListOpticalMedia on
// a worker and show the result when it is done.
#pragma once

#include "jobdef/document/DocumentTypes.h"
#include "vaultdesk/locations/LocationNode.h"

#include <atomic>
#include <chrono>
#include <vector>

namespace platform {
class CDrive;
}

// One readable drive of the optical tree's removable list or of a
// properties panel: sizes as the size formatter writes them.
struct DiskSpaceEntry {
  CString path;  // lower-case letter and ":"
  CString total;
  CString fileSystem;
  CString used;
  CString free;
  int freePercent = 0;  // 0 when the total is 0
};

// Reads the drive ("c:" or "c:\") when it is of `type` (2, 3 or 4): 0 with
// the entry filled, else the error code (ERROR_NOT_READY for a drive of
// another type or one without medium).
DWORD ReadDiskSpace(const CString& drive, UINT type, DiskSpaceEntry& entry);

// free * 100 / total, 0 for a total of 0.
int UsagePercent(std::uint64_t free, std::uint64_t total);

// Appends a node (unchecked, kind drive root, path "X:") for each drive of
// `type` under `parent`: "<label>(<LETTER>:)", or the default name for a
// drive without label. For network drives (4) the share is reached first,
// so that an automounted one comes back; one whose folder is still absent
// is not listed. Answers the count added.
int AddDrives(UINT type, CLocationNode* parent);

// The removable drives (type 2) of the optical tree, "<label>(<letter>:)";
// each readable one leaves an entry in `disks`. A drive that cannot be read
// is skipped and the next one listed. Answers the count added.
int AddRemovableDrives(CLocationNode* parent, std::vector<DiskSpaceEntry>& disks);

// How long an optical drive that keeps answering "busy" is asked again.
struct OpticalProbe {
  std::chrono::milliseconds retryInterval{1000};
  int maxAttempts = 50;
  // The most one drive may take in all; past it the drive counts as busy.
  std::chrono::milliseconds budget{std::chrono::seconds(8)};
  // Set by the caller to end a probe early (the window closed).
  const std::atomic<bool>* cancel = nullptr;
};

// Fills the entry of one drive from its medium: descriptions [0] medium
// type, [1] medium status (the error text when the medium cannot be read),
// [2] used, [3] free, [4] write speed, [5] total; number the free
// percentage; capacity the total bytes; mediaWord the writer class.
void AddOpticalMediaInfo(platform::CDrive& drive, COpticalDriveEntry& entry, const OpticalProbe& probe);

// A drive node for each optical drive (those that cannot be written are
// skipped) under `parent` and its entry in `media`. Answers the count of
// drives looked at.
int AddOpticalDrives(CLocationNode* parent, const std::vector<platform::CDrive*>& drives,
                     std::vector<COpticalDriveEntry>& media, const OpticalProbe& probe);

// The name of a medium profile of the DVD class ("DVD-R", ..., "DVD").
CString MediumProfileName(int profile);
