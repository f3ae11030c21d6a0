/*
 * Holds the step pages' texts in one table and looks them up by id under a module name.
 * ShowStepMessage builds on StepString to show one of them as a warning.
 */
#include "vaultdesk/backup/steps/StepStrings.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::backup {
namespace {

// The ids must match the constants in the header. Weekdays and months must stay consecutive,
// because the schedule page adds an index to the first id: 181 + 5 is Friday.
constexpr platform::StringResource kStepTexts[] = {
    {803, u"Choose what to back up"},
    {805, u"Choose when the job runs"},
    {29, u"The start time has already passed. Choose a later date or time."},
    {933, u"The interval is zero. Choose at least one minute between two runs."},
    {199, u"No day of the week is chosen. Check at least one day."},
    {181, u"Sunday"},
    {182, u"Monday"},
    {183, u"Tuesday"},
    {184, u"Wednesday"},
    {185, u"Thursday"},
    {186, u"Friday"},
    {187, u"Saturday"},
    {169, u"January"},
    {170, u"February"},
    {171, u"March"},
    {172, u"April"},
    {173, u"May"},
    {174, u"June"},
    {175, u"July"},
    {176, u"August"},
    {177, u"September"},
    {178, u"October"},
    {179, u"November"},
    {180, u"December"},
    {1469, u"Backs up every selected file."},
    {1468, u"Backs up only the files changed since the last backup."},
};

// Must use the same module name as the lookup in StepString.
const platform::StringTableRegistration kStepTextRegistration(kStepStringModule, kStepTexts);

}  // namespace

CString StepString(UINT id) {
  // Keeps the table's registration linked into every program that asks.
  (void)&kStepTextRegistration;
  return platform::LoadResourceString(kStepStringModule, id);
}

// Returns the message box's own result.
int ShowStepMessage(IUiServices& ui, UINT id) { return ui.MessageBox(StepString(id), kMbOk | kMbIconWarning, id); }

}  // namespace vaultdesk::backup
