/*
 * Holds the English texts of the restore pages in one table and hands them out by number. A static
 * object registers the table under the module name during start-up, and lookups then go through
 * the shared string resources with that same name.
 */
#include "vaultdesk/restore/pages/RestorePageStrings.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::restore {
namespace {

// Rows are found by id, so their order is free, but each id must match its constant in the header.
// Texts with placeholders are used as format strings: 884 takes one number, and 495 takes month,
// day, year, hour and minute in that order, so 3 May 2024, 14:05 reads "05/03/2024 at 14:05".
// Changing a placeholder means changing the caller too.
constexpr platform::StringResource kRestorePageTexts[] = {
    {808, u"Where should the restored files go?"},
    {809, u"How should existing files be treated, and when should the restore run?"},
    {57717, u"Back where each item was backed up from"},
    {496, u"Now"},
    {497, u"Once, at the chosen date and time"},
    {559, u"Image backup set"},
    {822, u"The restore starts by itself when the count-down ends. Press Start now to begin at once, or Stop to wait."},
    {884, u"The restore starts in %d seconds."},
    {495, u"The count-down was stopped on %02d/%02d/%04d at %02d:%02d. Press Start now when you are ready."},
    {57721, u"Stop the count-down? The restore then waits until you press Start now."},
    {890, u"The restore job being edited could not be deleted in time. Delete it from the job list, then try again."},
    {1429, u"Another job already has this name. Type another name for the restore job."},
    {1435, u"Type a job name that is not empty and holds none of \\ / : * ? \" < > |."},
    {118, u"The scheduler did not take the restore job. The job is saved: start it from the job list."},
    {855, u"Restoring the image overwrites everything on the target. Do you want to go on?"},
    {57722, u"Choose what to restore: mark at least one file or folder of the backup set."},
    {57723, u"Choose where the files go: another folder needs a folder on a drive of this computer or of an agent "
            u"machine (for example ~/Restored, or a folder such as /srv/restored that lies on a mapped drive)."},
    {156, u"Restore Options"},
    {472, u"Migration Options"},
    {390, u"General"},
    {395, u"Report"},
    {397, u"Advanced"},
    {57731, u"Log on again"},
    {1416, u"Log off"},
};

// Runs during static initialisation, so static initialisers in other source files cannot count on
// these texts yet.
const platform::StringTableRegistration kRestorePageTextRegistration(kRestorePageStringModule, kRestorePageTexts);

}  // namespace

CString RestorePageString(UINT id) {
  // Keeps the table's registration linked into every program that asks.
  (void)&kRestorePageTextRegistration;
  return platform::LoadResourceString(kRestorePageStringModule, id);
}

// Returns the box's answer, which callers of yes/no questions compare with kIdYes.
int ShowRestorePageMessage(IUiServices& ui, UINT id, UINT style) { return ui.MessageBox(RestorePageString(id), style, id); }

}  // namespace vaultdesk::restore
