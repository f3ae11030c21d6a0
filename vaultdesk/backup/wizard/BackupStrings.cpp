#include "vaultdesk/backup/wizard/BackupStrings.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::backup {
namespace {

constexpr platform::StringResource kBackupTexts[] = {
    // The kind strip's tips and the step buttons' help.
    {17, u"Choose what to back up"},
    {18, u"Choose where the backup goes"},
    {19, u"Choose when the backup runs"},
    {20, u"Check the job and start it"},
    {21, u"Set the backup options"},
    // The checks before the start page.
    {636, u"Choose at least one file, folder or volume to back up."},
    {637, u"Choose where the backup goes."},
    {858, u"Type a name for the job."},
    {887, u"Continuous protection watches local drives only. Choose another schedule, or choose sources on local "
          u"drives."},
    {1481, u"An incremental image cannot be made of a FAT volume. Choose a full image, or another volume."},
    // The kind strip's captions.
    {6101, u"File backup"},
    {6102, u"Continuous protection"},
    {6103, u"Image backup"},
    {6104, u"What do you want to back up?"},
    {6105, u"Continuous protection is not available: its service (Keepline.Twinsvc) is not running.\n"
           u"Start it with: sudo systemctl start twinsvc"},
};

const platform::StringTableRegistration kBackupTextRegistration(kBackupStringModule, kBackupTexts);

}  // namespace

CString BackupString(UINT id) {
  // Keeps the table's registration linked into every program that asks.
  (void)&kBackupTextRegistration;
  return platform::LoadResourceString(kBackupStringModule, id);
}

}  // namespace vaultdesk::backup
