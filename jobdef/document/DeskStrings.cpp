/*
 * Supplies the desktop application's texts by number and builds the message for a folder that lies
 * on no drive. A static object registers the English table under kDeskModule, and LoadDeskString
 * asks the resource library for an id in that module. Some entries are printf-style formats, so
 * the code that loads one must pass arguments that match its placeholders in number, order and
 * type; UnmappedPathMessage does so for 57741. The ids stand in no order, and two ids may carry
 * the same text, as 22 and 53 do with "Source", so a wording is changed for each id separately.
 */
#include "jobdef/document/DeskStrings.h"

#include "platform/paths/ShownPaths.h"
#include "platform/resources/StringResources.h"

namespace {

// Registered here, in the file that LoadDeskString lives in, so that any
// program that asks for a text links the table too.
constexpr platform::StringResource kEnglish[] = {
    {22, u"Source"},
    {23, u"Target"},
    {24, u"Options"},
    {25, u"Start"},
    {26, u"First"},
    {27, u"Second"},
    {28, u"Compare"},
    {53, u"Source"},
    {54, u"Destination"},
    {55, u"Schedule"},
    {56, u"Start"},
    // The progress dialog's Cancel asks this before a long step stops.
    {153, u"Are you sure you want to cancel this operation?"},
    // %s: the group (both places). The box does not wrap: two lines.
    {264, u"Only an administrator (root or a member of the scheduler's channel group, %s) can run Keepline 5.\n"
          u"To become a member, run: sudo adduser $USER %s, then log in again."},
    {267, u"&Yes"},
    {271, u"&No"},
    {274, u"No web browser is set up to open %s."},
    {279, u"No writer that can erase media was found."},
    {316, u"The settings cannot be read or written. Check that your home folder's .config folder is writable."},
    {378, u"The update program cannot be started (%s)."},
    {492, u"Enter a name for the backup file."},
    // A typed folder no drive holds; %s: the folder, then the folders that can be used.
    {57741, u"The folder %s lies on no drive of this computer.\nChoose a folder in %s."},
    {863, u"OK"},
    {864, u"Cancel"},
    {1404, u"Enter the user name."},
    {1419, u"Choose three different parts for the name."},
    {1460, u"Schedule"},
    {1461, u"Source"},
    {1462, u"Destination"},
    {1463, u"Start"},
    {1500, u"Job manager"},
    {1501, u"Backup"},
    {1502, u"Restore"},
    {1503, u"Compare"},
    {1504, u"Migration"},
    {1505, u"Utilities"},
    {1506, u"New task"},
    {1507, u"Help"},
    // The write-speed list of the media pages.
    {700, u"1x"},
    {701, u"2x"},
    {702, u"4x"},
    {703, u"6x"},
    {704, u"8x"},
    {705, u"10x"},
    {706, u"12x"},
    {708, u"16x"},
    {709, u"20x"},
    {710, u"24x"},
    {711, u"28x"},
    {712, u"32x"},
    {713, u"36x"},
    {714, u"40x"},
    {715, u"48x"},
    {716, u"1x (DVD)"},
    {717, u"2x (DVD)"},
    {718, u"2.4x (DVD)"},
    {719, u"50x"},
    {720, u"52x"},
    {721, u"44x"},
    {722, u"42x"},
    {723, u"54x"},
    {724, u"4x (DVD)"},
    {725, u"56x"},
    {726, u"8x (DVD)"},
    {727, u"10x (DVD)"},
    {728, u"12x (DVD)"},
    {729, u"6x (DVD)"},
    {730, u"16x (DVD)"},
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
    {40, u"Used Space"},
    {41, u"Free Space"},
    {280, u"The medium was erased."},
    {281, u"Erase operation failed."},
    {282, u"The selected disc is not erasable."},
    {283, u"Erasing removes everything on the medium. Erase it now?"},
    {293, u"Unable to detect media type. The drive may be busy."},
    {326, u"Based on the selected drive, if the media is used for Ferrowell!,\nwe recommend that you use the Full Erase option.\nWould you like to choose the Full Erase option?"},
    {361, u"Unknown"},
    {362, u"Blank"},
    {363, u"Recordable"},
    {364, u"Unrecordable"},
};

// The constructor registers the table during static initialisation; nothing refers to the object
// by name afterwards. kEnglish has static storage, so the table stays in place for the whole run.
// A static initialiser in another source file may run before this one, since the order between
// files is not fixed, and should not count on these texts.
const platform::StringTableRegistration kRegistration(kDeskModule, kEnglish);

}  // namespace

// The text comes back with its placeholders unfilled: without a satellite override, 378 gives "The
// update program cannot be started (%s)." and the caller formats it.
CString LoadDeskString(UINT id) { return platform::LoadResourceString(kDeskModule, id); }

CString UnmappedPathMessage(const CString& typed) {
  CString text;
  // The typed folder fills the first %s and the usable folders the second, so a translation of
  // 57741 has to keep both in this order. With "/mnt/x" and "/home" the English text says that the
  // folder /mnt/x lies on no drive and, on a second line, to choose a folder in /home.
  // LoadDeskString's result is a temporary that lasts until the statement ends, which keeps its
  // GetString pointer valid while Format runs.
  text.Format(LoadDeskString(kMsgUnmappedPath).GetString(), platform::TypedLinuxPath(typed.str()).GetString(),
              platform::UsableFolderList().GetString());
  return text;
}
