/*
 * Provides the migration engine's texts for module "Migrate": a constant English table, registered
 * once by the first lookup and then read through the platform's resource layer.
 */
#include "resources/migrate/MigrateStrings.h"

#include "platform/resources/StringResources.h"

#include <mutex>

namespace {

// Codes here do not follow from the ids: 119 carries KPL011 and 136 carries KPL121, so take a code
// from the row and never compute it. Copy and move, 114 and 115, share KPL004 and differ only in
// wording. Texts 137 and 138 have no code.
const platform::StringResource kMigrateEnglish[] = {
    {2, u"5.5.0.116"},
    {103, u"Qvr Keepline 5"},
    {104, u"Qvr Keepline 5 Migration"},
    {110, u"KPL001; Start Job Report"},
    {111, u"----------------------------------------"},
    {113, u"KPL003; Job Type: Migration"},
    {114, u"KPL004; Migration Type: Copy"},
    {115, u"KPL004; Migration Type: Move"},
    {117, u"KPL005; Job Name: "},
    {118, u"KPL006; Migration Job Started: "},
    {119, u"KPL011; Total bytes to migrate: "},
    {120, u"KPL020; File number: "},
    {121, u"KPL021; Current file: "},
    {123, u"KPL024; Percent: "},
    {127, u"KPL100; Error end: "},
    {128, u"KPL128; Migration failed: "},
    {130, u"KPL040; Migration Job Ended: "},
    {131, u"End Job Report"},
    {132, u"A file of the same name is already in the destination folder. Overwrite it?"},
    {133, u"The file could not be written to the disc."},
    {134, u"The disc in the drive cannot be written. Please check the disc and the drive."},
    {136, u"KPL121; User cancelled: "},
    {137, u"the job's migration action is neither copy nor move: "},
    {138, u"the copy read back differs from its source, which is kept: "},
    {139, u"KPL029; Not a regular file, left out: "},
    {140, u"KPL129; The source could not be deleted after its copy was verified: "},
    {1002, u"KPL002; Qvr Keepline 5 for Linux"},
    {1027, u"KPL027; File percent: "},
};

}  // namespace

void RegisterMigrateStrings() {
  static std::once_flag once;
  // Concurrent first callers wait until the table is registered; if that throws, the next call
  // tries again.
  std::call_once(once, [] { platform::RegisterStringTable(kMigrateModule, kMigrateEnglish); });
}

CString LoadMigrateString(UINT id) {
  // Comes first so that the English rows exist when the lookup needs them.
  RegisterMigrateStrings();
  return platform::LoadResourceString(kMigrateModule, id);
}
