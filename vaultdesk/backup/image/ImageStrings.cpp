/*
 * Registers the image pages' texts under one module name and looks them up by id.
 */
#include "vaultdesk/backup/image/ImageStrings.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::backup {
namespace {

// Placeholders fix the order and type of a caller's arguments: the disk summary takes a string, a
// number, then a string.
constexpr platform::StringResource kImageTexts[] = {
    {kIdsNoVolume, u"No volume"},
    {kIdsNoRemovable, u"No removable drive"},
    {kIdsRemovableDrives, u"Removable Drives"},
    {kIdsDiskWithVolumes, u"Disk %d"},
    {kIdsHardDisksHeader, u"Hard Disks"},
    {kIdsRemovableHeader, u"Removable Drives"},
    {kIdsImageCaption, u"Choose the disks or volumes to back up"},
    {kIdsHardDisk, u"Hard Disk %d"},
    {kIdsVolumeSizes, u"Total: %s  Used: %s"},
    {kIdsDiskSummary, u"%s in %d volume(s): %s"},
    {kIdsNoLabel, u"Volume"},
    {kIdsUnformatted, u"Unformatted"},
    {kIdsUnpartitioned, u"No volume: %s not partitioned"},
};

// Must use the same module name as the lookup in ImageString.
const platform::StringTableRegistration kImageTextRegistration(kImageStringModule, kImageTexts);

}  // namespace

CString ImageString(UINT id) {
  (void)&kImageTextRegistration;
  // Placeholders come back unfilled, as no arguments are passed.
  return platform::LoadResourceString(kImageStringModule, id);
}

}  // namespace vaultdesk::backup
