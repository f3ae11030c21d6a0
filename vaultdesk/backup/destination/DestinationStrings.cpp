/*
 * Holds the texts of the destination pages in one table, registered under the module name by which
 * DestinationText looks them up and ShowDestinationMessage fills its warning box.
 */
#include "vaultdesk/backup/destination/DestinationStrings.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::backup {
namespace {

// The entries need no order by id. Texts 480 to 483 must stay different from one another, because
// the destination page finds the chosen type by comparing the entry's text with them.
constexpr platform::StringResource kDestinationTexts[] = {
    {480, u"Local folder"},
    {481, u"Network"},
    {482, u"Optical drive"},
    {483, u"FTP server"},
    {804, u"Where the backup goes"},
    {607, u"Server"},
    {608, u"User"},
    {609, u"Port"},
    {610, u"Computer name"},
    {611, u"Network"},
    {612, u"Owner"},
    {613, u"System"},
    {614, u"Processor"},
    {615, u"RAM"},
    {1372, u"Chosen destinations"},
    {1475, u"Properties"},
    {1383, u"Free"},
    {1384, u"Used"},
    {1467, u"Emergency image (a bootable disc)"},
    {6000, u"Up"},
    {5999, u"Down"},
    {6028, u"Job"},
    {5783, u"Name:"},
    {5784, u"Description:"},
    {5846, u""},
    {6003, u"Destination type"},
    {1102, u"File name..."},
    {5909, u"Destination folder"},
    {5907, u"Revisions of a changed file"},
    {5861, u"Job"},
    {5849, u"Keep every revision"},
    {5850, u"Keep this many revisions:"},
    {5851, u"Keep no revisions"},
    {1031, u"Browse..."},
    {1084, u"File name..."},
    {886, u"A folder on a CD-ROM drive cannot take the protected files. Choose a folder on a hard disk."},
    {9120, u"This folder lies on no drive of this computer. Choose a folder on one of its drives."},
    {57713, u"Choose the folder that receives the protected files"},
};

// The module name here must be the one DestinationText passes, or its lookups would miss this
// table.
const platform::StringTableRegistration kDestinationTextRegistration(kDestinationStringModule, kDestinationTexts);

}  // namespace

CString DestinationText(UINT id) {
  // Keeps the table's registration linked into every program that asks.
  (void)&kDestinationTextRegistration;
  return platform::LoadResourceString(kDestinationStringModule, id);
}

// The id goes along as the last argument too, so the services can tell messages apart without
// comparing texts. Returns the box's answer.
int ShowDestinationMessage(IUiServices& ui, UINT id) {
  return ui.MessageBox(DestinationText(id), kMbOk | kMbIconWarning, id);
}

}  // namespace vaultdesk::backup
