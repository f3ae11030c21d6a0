/*
 * Holds the start page's texts and hands them out by id. A static registration object ties the
 * table to its module name, and StartString asks the platform's string resources for an id under
 * that same name. Texts come back with their printf placeholders unfilled, so formatting is left
 * to the code that shows them.
 */
#include "vaultdesk/backup/start/StartStrings.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::backup {
namespace {

// Each id needs its match among the constants of StartStrings.h; 182 to 187 have none of their own
// and are reached by counting on from 181. The placeholders fix what a caller must pass: 495 takes
// five integers, 942 hours and then minutes, 57720 one string. Changing them means changing the
// code that formats the text.
constexpr platform::StringResource kStartTexts[] = {
    {33, u"Yes"},
    {181, u"Sunday"},
    {182, u"Monday"},
    {183, u"Tuesday"},
    {184, u"Wednesday"},
    {185, u"Thursday"},
    {186, u"Friday"},
    {187, u"Saturday"},
    {226, u"Yes"},
    {227, u"All file types"},
    {271, u"No"},
    {484, u"The scheduler did not take the job. Check that the scheduler service runs, then press Start Now again."},
    {495, u"The count-down was stopped on %02d/%02d/%04d at %02d:%02d. Press Start Now to hand the job over."},
    {503, u"The destination lies inside a source, or a source inside the destination. Choose a destination outside "
          u"every source."},
    {822, u"The job is handed over when the count-down ends."},
    {852, u"The job protects its files continuously. Run its first backup pass now?"},
    {884, u"%d"},
    {890, u"The job being changed could not be removed from the scheduler. The new job was handed over; delete the "
          u"old one in the job manager."},
    {900, u"Continuous protection"},
    {901, u"Image backup"},
    {902, u"File backup"},
    {930, u"Include"},
    {931, u"Exclude"},
    {936, u"Keep %d revisions of each file"},
    {937, u"Keep every revision of each file"},
    {938, u"Keep no revisions"},
    {940, u"Now"},
    {941, u"Once, at %s"},
    {942, u"Every %d hours and %d minutes"},
    {943, u"Daily: %s"},
    {944, u"Weekly: %s"},
    {945, u"Monthly, on day %d"},
    {946, u"Continuously"},
    {1429, u"Another job has this name. Type another name for the job."},
    {1435, u"Type a name for the job without any of \\ / : * ? \" < > |."},
    {57720, u"The continuous protection service refused the job:\n%s"},
    {57721, u"Stop the count-down? The job is then handed over only when you press Start Now."},
    {57722, u"Choose a destination for the backup (step 2)."},
    {57724, u"Type a name for the continuous job."},
    {57725, u"The job was handed over, but its job file %s has not appeared yet. Look for the job in the job manager."},
    {57726, u"The job being changed could not be turned on again:\n%s\nTurn it on in the job manager."},
};

// Built during static initialization, so static initializers in other source files must not count
// on the texts being there yet.
const platform::StringTableRegistration kStartTextRegistration(kStartStringModule, kStartTexts);

}  // namespace

CString StartString(UINT id) {
  // Keeps the table's registration linked into every program that asks.
  (void)&kStartTextRegistration;
  return platform::LoadResourceString(kStartStringModule, id);
}

}  // namespace vaultdesk::backup
