/*
 * Keeps the compare page's texts by id and hands them to the string resources when the program's
 * static objects are built. Lookups go through the same module name as the registration, so a text
 * added to the table is found with no further step.
 */
#include "vaultdesk/tools/compare/CompareTexts.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::compare {
namespace {

// Texts with %s and %d are printf patterns: the kind and order of their places must match the
// arguments at the call.
constexpr platform::StringResource kCompareTexts[] = {
    {150, u"Compared %1 of %2 files"},
    {197, u"Finishing the report..."},
    {272, u"The report viewer could not be started (%d). Open the report from the temporary folder."},
    {475, u"The password is wrong. Open the set again and type its password."},
    {489, u"The backup set cannot be read. Choose another set."},
    {553, u"Check a folder or file of the backup set first."},
    {554, u"Choose the folder to compare with."},
    {870, u"Compare report"},
    {871, u"========================================\r\n"},
    {872, u"Backup set folder: "},
    {873, u"Compared with: "},
    {874, u"Differences:"},
    {875, u"End of report."},
    {1370, u"The computer the set came from cannot be reached. Compare with another folder instead."},
    {57706, u"Missing"},
    {57707, u"Changed"},
    {57708, u"Size differs"},
    {57714, u"The library %s could not be loaded (%d: %s). Reinstall the program."},
    {57732, u"Differs from the backup set"},
    {57740, u"The compare report could not be created: %s"},
};

const platform::StringTableRegistration kCompareTextRegistration(kCompareStringModule, kCompareTexts);

}  // namespace

// The cast to void changes nothing at run time; it just counts as a use of the registration
// object.
CString CompareText(UINT id) {
  (void)&kCompareTextRegistration;
  return platform::LoadResourceString(kCompareStringModule, id);
}

}  // namespace vaultdesk::compare
