/*
 * Holds the sheet's texts in one table, registers it under the module name and looks texts up by
 * id. Registration happens when the file's static object is constructed, so lookups belong after
 * static initialization. ShowOptionMessage builds on the same lookup.
 */
#include "vaultdesk/backup/options/OptionStrings.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::options {
namespace {

// Some messages repeat rules kept in code: 876 names the 200 of kMaxCustomTypesChars, and 477
// describes what IsValidAddressList accepts. Change text and rule together.
constexpr platform::StringResource kOptionTexts[] = {
    {390, u"General"},
    {393, u"Media"},
    {394, u"Security"},
    {842, u"Filter"},
    {843, u"FTP Server"},
    {844, u"Migration"},
    {845, u"Advanced"},
    {846, u"My Profile"},
    {848, u"Notification"},
    {57, u"Help"},
    {863, u"OK"},
    {864, u"Cancel"},
    {155, u"Backup Options"},
    {850, u"FTP Site"},
    {967, u"Do nothing"},
    {968, u"Shut down the computer"},
    {969, u"Log off"},
    {970, u"Hibernate"},
    {971, u"Suspend"},
    {866, u"640 MB"},
    {867, u"1024 MB"},
    {868, u"2048 MB"},
    {869, u"No spanning"},
    {947, u"Handle open files during continuous protection"},
    {948, u"Back up open files"},
    {357, u"The two passwords differ. Type the same password in both fields."},
    {466, u"The password must have 6 to 34 characters."},
    {477, u"Type e-mail addresses as name@example.org, separated by \";\" without blanks."},
    {876, u"The custom file types are too long: use at most 200 characters."},
    {877, u"Type custom file types as *.ext, separated by \";\" without blanks (for example *.abc;*.xyz)."},
    {878, u"Type the custom file types, or clear the custom check box."},
};

// The module name must be the one OptionString asks for, or its lookups miss this table.
const platform::StringTableRegistration kOptionTextRegistration(kOptionStringModule, kOptionTexts);

}  // namespace

CString OptionString(UINT id) {
  // Keeps the table's registration linked into every program that asks.
  (void)&kOptionTextRegistration;
  return platform::LoadResourceString(kOptionStringModule, id);
}

// The id picks the text and also goes along as the last argument, so the services can tell
// messages apart without comparing texts.
int ShowOptionMessage(IUiServices& ui, UINT id) { return ui.MessageBox(OptionString(id), kMbOk | kMbIconWarning, id); }

}  // namespace vaultdesk::options
