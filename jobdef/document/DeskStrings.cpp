#include "jobdef/document/DeskStrings.h"

#include "platform/resources/StringResources.h"

namespace {

// Registered here, in the file that LoadDeskString lives in, so that any
// program that asks for a text links the table too.
constexpr platform::StringResource kEnglish[] = {
    {22, u"Source"},
    {23, u"Files"},
    {24, u"Target"},
    {25, u"Restore"},
    {26, u"First"},
    {27, u"Second"},
    {28, u"Compare"},
    {53, u"Source"},
    {54, u"Destination"},
    {55, u"Schedule"},
    {56, u"Start"},
    {264, u"Only an administrator (root or a member of the scheduler's channel group) can run Keepline 5."},
    {267, u"&Yes"},
    {271, u"&No"},
    {274, u"No web browser is set up to open %s."},
    {279, u"No writer that can erase media was found."},
    {316, u"The settings cannot be read or written. Check that your home folder's .config folder is writable."},
    {378, u"The update program cannot be started (%s)."},
    {492, u"Enter a name for the backup file."},
    {863, u"OK"},
    {864, u"Cancel"},
    {1404, u"Enter the user name."},
    {1419, u"Choose three different parts for the name."},
    {1460, u"Sets"},
    {1461, u"Target"},
    {1462, u"Options"},
    {1463, u"Start"},
    {1500, u"Job manager"},
    {1501, u"Backup"},
    {1502, u"Restore"},
    {1503, u"Compare"},
    {1504, u"Migration"},
    {1505, u"Utilities"},
    {1506, u"New task"},
    {1507, u"Help"},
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
    {57344, u"Keepline 5"},
    {57722, u"Choose the backup sets to migrate."},
    {57723, u"Choose where the backup sets go."},
    {38, u"Version"},
    {59, u"Keepline on the web"},
    {103, u"Close"},
    {334, u"Maximize"},
    {383, u"Minimize"},
    {5798, u"Reports"},
    {5799, u"Options"},
    {6027, u"Job files (*.bjf)|*.bjf|All files|*"},
};

const platform::StringTableRegistration kRegistration(kDeskModule, kEnglish);

}  // namespace

CString LoadDeskString(UINT id) { return platform::LoadResourceString(kDeskModule, id); }
