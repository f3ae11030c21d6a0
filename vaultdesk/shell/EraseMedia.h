// Erasing and formatting rewritable optical media, without a window: the
// drives that can erase, the status line of the medium in a drive, the
// erase-kind rule, and the run itself: a CD-RW or DVD-RW is blanked, a
// DVD+RW, DVD+RW DL, DVD-RAM or BD-RE is formatted by writing empty
// sectors and then an empty ISO 9660 volume (the image engine's erase
// work). EraseMedium is the whole erase as one call on the caller's
// thread; its outcome names the message the dialog shows.
#pragma once

#include "imgcore/optical/EraseRun.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <ctime>
#include <functional>
#include <vector>

namespace platform {
class CDrive;
}

namespace vaultdesk {

// The first writer whose record says it can erase; null when none can.
platform::CDrive* FirstErasableWriter(const std::vector<platform::CDrive*>& writers);
// The writers the dialog lists (a writer flag, not a drive that cannot write).
std::vector<platform::CDrive*> EraseDrives(const std::vector<platform::CDrive*>& writers);
// "NAME (REVISION) (X:)" of a drive.
CString EraseDriveText(platform::CDrive& drive);

// The medium's name by its type code; for type 0 by the disc status and
// whether the drive reports free blocks.
CString EraseMediumName(BYTE type, BYTE discStatus, bool hasFreeBlocks);
// The text id of the disc state (bits 0 and 1 of the status).
UINT EraseDiscStateId(BYTE discStatus, BYTE type);
// Types that are formatted instead of blanked.
bool IsFormatMedium(BYTE type);

// The status line of the medium in the drive, or the drive's error text.
CString EraseStatusLine(platform::CDrive& drive);

// Quick (true) unless the drive must erase fully and `askFull` (question
// 326) answers yes.
bool QuickEraseChoice(platform::CDrive& drive, const std::function<bool()>& askFull);

// The empty volume written after a format: 64 KiB of 2048-byte blocks.
std::vector<BYTE> EmptyVolumeImage(const std::tm& utc);

struct EraseOutcome {
  UINT message = 0;  // 280 done, 281 failed, 282 not erasable, 293 no table of contents; 0 with `error`
  DWORD error = 0;   // a drive error to show with its text
};
// Erases (quick or full) or formats the medium; ejects after success
// unless `keepTrayClosed`. `confirm` (question 283) runs once the medium
// is known to be erasable; false ends with no change (message 0, error 0).
EraseOutcome EraseMedium(platform::CDrive& drive, bool quick, bool keepTrayClosed, const std::function<bool()>& confirm);

// The desktop's drive work for an erasable medium: formats at the fastest
// speed with a 64 KiB empty volume; blanks at `maxSpeed` and looks once.
// The outcome the dialog shows for the drive work's result.
EraseOutcome DesktopEraseOutcome(const imgcore::EraseResult& result);
imgcore::EraseJob DesktopEraseJob(const platform::DISC_TOC_INFO& toc, bool quick, BYTE maxSpeed, bool keepTrayClosed);

}  // namespace vaultdesk
