/*
 * Holds the restore pages' texts and shows them in message boxes. The table is registered under
 * kRestoreStringModule, RestoreString looks an id up there, and the two message functions pass the
 * text on with its id.
 */
#include "vaultdesk/restore/wizard/RestoreStrings.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::restore {
namespace {

// The ids need not be in order. Entries 1367, 57714 and 57715 contain a "%s" and need
// ShowRestoreMessageWith; ShowRestoreMessage would show the "%s" itself.
constexpr platform::StringResource kRestoreTexts[] = {
    {137, u"Name"},
    {138, u"Size"},
    {213, u"Backup set"},
    {1459, u"Description"},
    {6030, u"Date"},
    {1465, u"Browse..."},
    {1466, u"Find files..."},
    {475, u"The password could not be checked. The backup set is not opened."},
    {476, u"The password is not correct. Type it again, or press Cancel."},
    {489, u"The backup set could not be read. Check that its files are complete and readable, then try again."},
    {877, u"The file mask is not valid. Type masks such as *.doc; report?.txt (name, dot, extension), separated by \";\"."},
    {1353, u"This file is not a file backup set. Choose a file ending in .QBS or .QBF."},
    {1367, u"The backup set of this restore job cannot be opened:\n%s"},
    {1482, u"The files of this backup set cannot be found. Do you want to browse for them?"},
    {1486, u"No more files match the mask."},
    {1483, u"Downloading the backup set"},
    {9023, u"This file is not an image backup set. Choose a file ending in .QPS or .QPF."},
    {9025, u"The image cannot be restored to the partition that holds the running system. Choose another partition."},
    {966, u"A backup set of this older format can only be restored to a folder on a drive (such as D:\\Restore)."},
    {57714, u"The backup engine library cannot be loaded. Reinstall the program:\n%s"},
    {57715, u"The backup engine library lacks a required function. Reinstall the program:\n%s"},
    {57722, u"Choose what to restore: tick a backup set and mark at least one file or folder."},
    {57723, u"Choose where to restore to: another folder needs a folder name."},
};

// Runs during static initialization, so texts should not be asked for from another file's static
// initializers, whose order against this one is not fixed.
const platform::StringTableRegistration kRestoreTextRegistration(kRestoreStringModule, kRestoreTexts);

}  // namespace

CString RestoreString(UINT id) {
  (void)&kRestoreTextRegistration;
  return platform::LoadResourceString(kRestoreStringModule, id);
}

int ShowRestoreMessage(IUiServices& ui, UINT id, UINT style) { return ui.MessageBox(RestoreString(id), style, id); }

// The text serves as the format, so it must hold exactly one "%s" and no other percent sign. Id
// 1367 with "D:\a.QBS" gives the sentence, a line break and then D:\a.QBS.
int ShowRestoreMessageWith(IUiServices& ui, UINT id, const CString& argument, UINT style) {
  CString text;
  text.Format(RestoreString(id).GetString(), argument.GetString());
  return ui.MessageBox(text, style, id);
}

}  // namespace vaultdesk::restore
