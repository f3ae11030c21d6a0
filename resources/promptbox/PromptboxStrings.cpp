/*
 * Builds the module's English texts into the program as one constant table of id and text pairs,
 * and hands that table to the platform's string resources under kPromptboxModule. Registration
 * happens at the first use: LoadPromptboxString registers before it looks anything up, so its
 * callers need no start-up step. Some texts stand under two ids. "Drive is busy!", for one, is
 * text 438 in the group for codes 1000 to 1015 and also text 1002, for the lookup that takes the
 * drive's code itself as the id. A change of wording has to be made at both ids.
 */
#include "resources/promptbox/PromptboxStrings.h"

#include "platform/resources/StringResources.h"

#include <mutex>

namespace {

// Drive error texts sit at the ids the error table gives each code; where the
// disc library names a condition, the text names the same one.
const platform::StringResource kPromptboxEnglish[] = {
    {6, u"Please insert the next blank disc."},
    {40, u"Used Space"},
    {41, u"Free Space"},
    {45, u"Would you like to?"},
    {153, u"Are you sure you want to cancel this operation?"},
    {195, u"%d second(s)"},
    {281, u"Erase operation failed."},
    {282, u"The selected disc is not erasable."},
    {293, u"Unable to detect media type. The drive may be busy."},
    {326, u"Based on the selected drive, if the media is used for Ferrowell!,\nwe recommend that you use the Full Erase "
          u"option.\nWould you like to choose the Full Erase option?"},
    {361, u"Unknown"},
    {362, u"Blank"},
    {363, u"Recordable"},
    {364, u"Unrecordable"},
    {512, u"The target rewritable media already contains data."},
    {633, u"Formatting the disc..."},
    {634, u"Erasing the disc..."},
    {635, u"Elapsed Time:"},
    // Codes 3 to 19.
    {402, u"A file with the same filename already exists."},
    {403, u"The disc is write-protected."},
    {404, u"The file cannot be opened."},
    {405, u"The file cannot be read."},
    {406, u"The file cannot be written."},
    {407, u"The disc is full."},
    {408, u"The session cannot be opened."},
    {409, u"The session cannot be closed."},
    {410, u"The track cannot be opened."},
    {411, u"The track cannot be closed."},
    {412, u"The disc cannot be closed."},
    {413, u"Incompatible format (session) on the CD."},
    {414, u"The directory cannot be found."},
    {415, u"Exceeded the maximum number of tracks."},
    {416, u"No supported CD-Recorder found."},
    {417, u"Failed to open a device."},
    {418, u"Device IO error."},
    // Codes 100 and 102 to 113.
    {419, u"SRB being processed."},
    {420, u"SRB aborted."},
    {421, u"Unable to abort SRB."},
    {422, u"SRB completed with error."},
    {423, u"ASPI time out."},
    {424, u"Invalid ASPI command."},
    {425, u"Invalid host adapter number."},
    {426, u"Device not installed."},
    {427, u"Invalid parameter set in SRB."},
    {428, u"ASPI for windows failed to initialize."},
    {429, u"No resources available to execute command."},
    {430, u"Buffer size too big to handle!"},
    {431, u"ASPI for windows failed."},
    // Codes 200 to 206.
    {432, u"Invalid parameter for the  API function."},
    {433, u"User cancelled."},
    {434, u"The operation is not supported by the drive."},
    {435, u"The drive does not answer."},
    {497, u"The disc is not ready."},
    {501, u"The drive is locked by another program."},
    // Codes 1000 to 1015.
    {436, u"Unknown error."},
    {437, u"Not ready."},
    {438, u"Drive is busy!"},
    {439, u"Medium error."},
    {440, u"Hardware error."},
    {441, u"Illegal request."},
    {442, u"Unit attention."},
    {443, u"Blank check."},
    {444, u"Vendor specific error."},
    {445, u"Aborted command."},
    {446, u"Volume overflow."},
    {447, u"Miscompare."},
    {448, u"Data buffer under run."},
    {449, u"This CD is incompatible with the current writing method."},
    {450, u"CD writing error."},
    {451, u"Medium not present."},
    // Codes 24 to 30, 411 and 503.
    {453, u"The disc image cannot be read."},
    {463, u"The source format is not supported in this version."},
    {471, u"The drive is in use by another program."},
    {498, u"The disc cannot be written at this speed."},
    {499, u"The disc is not rewritable."},
    {500, u"The disc holds no data."},
    {502, u"File Allocation Table (FAT) Error! Please Run ScanDisk and Defragmentation, then try again."},
    // The medium line shows the text whose id is the drive's code.
    {19, u"Device IO error."},
    {1002, u"Drive is busy!"},
    {1003, u"Medium error."},
    {1015, u"Medium not present."},
    {1101, u"KPL101; Not enough space!"},
    {1102, u"KPL102; Memory allocation failed!"},
    {1120, u"KPL120; Unknown error!"},
    {8103, u"OutLook is running, Qvr Keepline 5 will turn it off in %1 seconds."},
};

}  // namespace

// May be called at any time, from several threads and as often as wanted. The first caller does
// the registration while others that arrive meanwhile wait for it, so no caller returns normally
// before the table is registered.
void RegisterPromptboxStrings() {
  // The flag has a constexpr constructor, so it is ready before the program's dynamic initialisers
  // run, and a call made from another file's static object works too.
  static std::once_flag once;
  // The table and the module name have static storage, so the lambda needs no capture and both
  // outlive the call. Should the registration throw, the flag stays unset and the next call tries
  // again.
  std::call_once(once, [] { platform::RegisterStringTable(kPromptboxModule, kPromptboxEnglish); });
}

// Takes the ids the table above uses, and the PromptboxStrings.h constants are just names for some
// of them: a drive error text such as 407 is asked for by its number.
CString LoadPromptboxString(UINT id) {
  // This has to come before the lookup, since a caller may ask for a text without having
  // registered anything. After the first time it costs little more than a check of the flag.
  RegisterPromptboxStrings();
  return platform::LoadResourceString(kPromptboxModule, id);
}
