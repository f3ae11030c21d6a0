/*
 * Registers the wizard's texts as one string table under the wizard's own module name and looks
 * them up there by id. The lookup and the registration share this file, so a program that links
 * the one gets the other.
 */
#include "vaultdesk/tools/migrate/MigrateTexts.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::migrate {
namespace {

// Values are filled in by position, so a placeholder's type and order must match its caller: text
// 495 takes month, day, year, hour and minute. The schedule and mode ids 496, 497 and 617 to 623
// also stand as plain numbers in ScheduleTextId and ModeTextId, and a renumbering has to change
// both places.
constexpr platform::StringResource kMigrateTexts[] = {
    {29, u"The start time lies in the past. Choose a later time."},
    {118, u"The job was saved but the scheduler did not take it. Start the scheduler service and run the job from the jobs page."},
    {199, u"Choose at least one day of the week."},
    {481, u"Network folders"},
    {482, u"Optical drives"},
    {493, u"The folder %s no longer exists. Choose another source folder."},
    {495, u"Count-down stopped at %02d/%02d/%04d %02d:%02d."},
    {496, u"Now"},
    {497, u"Once"},
    {617, u"Hourly"},
    {618, u"Daily"},
    {619, u"Weekly"},
    {620, u"Monthly"},
    {621, u"Continuous"},
    {622, u"Standard"},
    {623, u"Low priority"},
    {814, u"Choose the folder that holds the backup sets"},
    {815, u"Choose where the backup sets go"},
    {816, u"When and how the migration runs"},
    {822, u"The migration starts when the count-down ends."},
    {883, u"Low priority waits until the computer has been idle."},
    {884, u"%d seconds left"},
    {890, u"The changed job was saved as a new job, but the job it replaces could not be deleted: delete the old one on the jobs page."},
    {933, u"The interval cannot be 0 hours and 0 minutes. Enter an interval."},
    {1429, u"A job of that name exists. Enter another name."},
    {1435, u"Enter a job name without \\ / : * ? \" < > |."},
    {57711, u"Computer"},
    {57721, u"Stop the count-down?"},
    {57722, u"Check the folder that holds the backup sets."},
    {57723, u"Choose at least one destination."},
    {57726, u"Source folder"},
};

const platform::StringTableRegistration kMigrateTextRegistration(kMigrateStringModule, kMigrateTexts);

}  // namespace

CString MigrateText(UINT id) {
  (void)&kMigrateTextRegistration;
  return platform::LoadResourceString(kMigrateStringModule, id);
}

}  // namespace vaultdesk::migrate
