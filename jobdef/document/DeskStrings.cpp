#include "jobdef/document/DeskStrings.h"

#include "platform/resources/StringResources.h"

namespace {

// Registered here, in the file that LoadDeskString lives in, so that any
// program that asks for a text links the table too.
constexpr platform::StringResource kEnglish[] = {
    {104, u"Save Job File"},
    {150, u"Comparing file %d of %d"},
    {155, u"Backup Options"},
    {156, u"Restore Options"},
    {318, u"Error %d:\n%s"},
    {471, u"The destination changed from drive %s to %s."},
    {472, u"Migration Options"},
    {484, u"The scheduler service cannot be started."},
    {488, u"Local"},
    {503, u"The destination lies inside a source that is being backed up."},
    {854, u"The image partition and the target partition have different file systems. Continue?"},
    {857, u"The destination medium is too small for the backup."},
    {1413, u"The repeat interval must not be zero."},
    {57714, u"The scheduler client library cannot be loaded:\n%s"},
    {57716, u"The job file %s cannot be saved (0x%08lX): %s"},
    {57718, u"A continuous protection job cannot be saved to a job file."},
    {57719, u"The job file cannot be opened."},
    {57722, u"Choose the backup sets to migrate."},
    {57723, u"Choose where the backup sets go."},
};

const platform::StringTableRegistration kRegistration(kDeskModule, kEnglish);

}  // namespace

CString LoadDeskString(UINT id) { return platform::LoadResourceString(kDeskModule, id); }
