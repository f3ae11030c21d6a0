/*
 * Holds the English texts of module "Twinext" and registers them by two routes: a static object at
 * start-up, and RegisterTwinextStrings for callers that ask for it.
 */
#include "resources/twinext/TwinextStrings.h"

#include "platform/resources/StringResources.h"

#include <mutex>

namespace {

const platform::StringResource kTwinextEnglish[] = {
    {kIdsOriginalLocation, u"Original Location"},
    {kIdsOtherLocation, u"Other Location"},
    {kIdsSelectDestination, u"Select restore destination"},
    {kIdsUtilityTitle, u"Qvr Keepline 5 Shadow Quick Restore Utility"},
    {kIdsShadowRestore, u"Qvr Keepline 5 Shadow Restore"},
    {kIdsRestoreCompleted, u"Restore completed!"},
    {kIdsRestoringJob, u"Restoring job %s:"},
    {kIdsRestoreFailures, u"Restore completed, but %d of %d files could not be restored (marked in the list)."},
    {kIdsJobNotPaused, u"Job %s could not be paused: its files are restored while it runs."},
    {kIdsFileFailed, u"FAILED: %s"},
    {kIdsRowSkipped, u"SKIPPED (its path leaves the target folder): %s"},
    {kIdsFolderRefused, u"The folder %s cannot be used: choose a folder on a drive the system knows."},
    {kIdsRestoring, u"Restoring..."},
};

// Must stay below the table: objects of one file are initialised from top to bottom.
const platform::StringTableRegistration kTwinextRegistration("Twinext", kTwinextEnglish);

}  // namespace

// The flag counts calls of this function alone; it knows nothing of the registration made by
// kTwinextRegistration.
void RegisterTwinextStrings() {
  static std::once_flag once;
  std::call_once(once, [] { platform::RegisterStringTable("Twinext", kTwinextEnglish); });
}
