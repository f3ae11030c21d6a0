/*
 * Supplies the image engine's texts for module "Imgcore" from a constant English table, registered
 * on first use and read through the platform's resource layer. Rows are keyed by bare numbers, and
 * several of them, such as 29, 164 and 477, have no constant in the header, so search for the
 * number before changing or removing a row. Rows are not in id order: 164 stands before 103. A
 * code can belong to two ids, as KPL134 does to 1034 and 1134, so a code alone does not tell which
 * text was written.
 */
#include "resources/imgcore/ImgcoreStrings.h"

#include "platform/resources/StringResources.h"

#include <mutex>

namespace {

// The report texts are those of the file engine under the same ids: the job
// manager parses their "KPLnnn; " codes, so change wording only in language
// files, never the codes. Result codes of the engine are ids of this table.
const platform::StringResource kImgcoreEnglish[] = {
    {2, u"5.5.0.116"},
    {6, u"Please insert the next blank disc."},
    {29, u"The file system of the volume is damaged."},
    {164, u"The master file table of the volume is damaged."},
    {103, u"Qvr Keepline 5"},
    {200, u"YES"},
    {201, u"NO"},
    {210, u"Disk"},
    {222, u"Imagebackup"},
    {234, u"A file of the same name is already in the disc's session."},
    {293, u"Unable to detect media type. The drive may be busy."},
    {308, u"No supported CD-R/RW or DVD writer drive detected."},
    {633, u"Writing the disc..."},
    // The disc format dialog's (its status 633 is this table's line above).
    {153, u"Are you sure you want to cancel this operation?"},
    {634, u"Erasing the disc..."},
    {635, u"Elapsed Time:"},
    {162, u"Please insert or select the next image file %s"},
    {336, u"The file is not a drive image file, or it is damaged."},
    {337, u"Please give the name of the drive image file."},
    {338, u"The drive image file lies on the drive it would restore. Please choose an image on another drive."},
    {477, u"The first file of this drive image set cannot be found. Please select %s"},
    {1001, u"KPL001; Start Job Report \r\n"},
    {1002, u"KPL002; Qvr Keepline 5 for Linux"},
    {1003, u"KPL003; Backup Format: Binary "},
    {1004, u"KPL004; Backup Type: "},
    {1005, u"KPL005; Job Name: "},
    {1006, u"KPL006; Backup Job Started: "},
    {1007, u"KPL007; Backup to Disk File: "},
    {1008, u"KPL008; Compression : "},
    {1009, u"KPL009; Data Encryption: "},
    {1011, u"KPL011; Processed Size Count: "},
    {1021, u"KPL021; The File name: "},
    {1024, u"KPL024; Percent: "},
    {1030, u"KPL030; Total bytes after backup: "},
    {1031, u"KPL031; Backup complete with multi-files:"},
    {1032, u"KPL132; starting verify..."},
    {1033, u"KPL133; verify completed"},
    {1034, u"KPL134; verify failed!"},
    {1040, u"KPL040; Backup Job Ended: "},
    {1050, u"End Job Report"},
    {1100, u"KPL100; Error end: "},
    {1101, u"KPL101; Not enough space!"},
    {1102, u"KPL102; Memory allocation failed!"},
    {1103, u"KPL103; Compress data failed!"},
    {1104, u"KPL104; Data encryption failed!"},
    {1105, u"KPL105; Uncompress data failed!"},
    {1106, u"KPL106; Failed to unencrypt data!"},
    {1107, u"KPL107; Initialize failed!"},
    {1108, u"KPL108; Retrieve data failed!"},
    {1109, u"KPL109; Failed to send data!"},
    {1110, u"KPL110; Connection failed!"},
    {1111, u"KPL111; Password error!"},
    {1112, u"KPL112; Failed to prompt new backup file!"},
    {1113, u"KPL113; Failed to load job file!"},
    {1114, u"KPL114; File restore failed:"},
    {1115, u"Partition: "},
    {1116, u"Image file: "},
    {1117, u"Drive: "},
    {1120, u"KPL120; Unknown error!"},
    {1121, u"KPL121; User cancelled: "},
    {1122, u"KPL122; Fatal Error!"},
    // The file engine's 1123 is a network error; here it is a target that
    // cannot take the image.
    {1123,
     u"KPL123; The file system of the target volume cannot take the image. Choose a target volume of the "
     u"image's file system and at least its size, or let the restore format a blank one."},
    {1124, u"KPL124; The destination is empty!"},
    {1125, u"KPL125; Wrong image file!"},
    {1126, u"KPL126; The target volume cannot be locked!"},
    {1130, u"KPL130; Cannot open file!"},
    {1131, u"KPL131; Cannot create file!"},
    {1132, u"KPL132; Cannot read file!"},
    {1133, u"KPL133; Cannot write file!"},
    {1134, u"KPL134; Cannot copy file!"},
    {1135, u"KPL135; File check failed :"},
    {1136, u"KPL136; The filename or extension is too long."},
    {1137, u"KPL137; Format DVD-RW failed!"},
    {1138, u"KPL138; Restore failed!"},
    {1140, u"KPL140; ftp error:"},
    {1141, u"KPL141; Work completed with files that cannot be backuped or restored!"},
    {1142, u"KPL141; Operation completed with some files not backed up; please see log for details."},
    {1143, u"KPL141; Operation completed with some files not restored; please see log for details."},
    {1150, u"KPL150; Please insert a blank disc."},
    {1226, u"KPL226; The target volume is formatted with the file system and cluster size of the image."},
    {8105, u"The disc is full. Please insert a blank disc and press Retry."},
    {8106, u"The image file is damaged."},
};

}  // namespace

// Has its own flag, independent of the file engine's, so a program using both engines registers
// two tables, and equal ids such as 1001 live side by side under different module names.
void RegisterImgcoreStrings() {
  static std::once_flag once;
  // std::call_once lets one thread register while others wait for it to finish, so nobody returns
  // to a half-done registration. An exception leaves the flag unset, and a later call makes a new
  // attempt.
  std::call_once(once, [] { platform::RegisterStringTable(kImgcoreModule, kImgcoreEnglish); });
}

// Gives back the raw text. Texts 162 and 477 contain a "%s" for a file name, which the caller has
// to fill in; the file engine's texts mark such places with "%1" instead, so the two cannot share
// one formatting step.
CString LoadImgcoreString(UINT id) {
  // Makes the lookup independent of start-up order: whichever code asks first, the English rows
  // are there before the search begins.
  RegisterImgcoreStrings();
  // Only this module is named, so an id known to the file engine alone is not borrowed from there:
  // 1022 is a status line in that table and comes back empty here.
  return platform::LoadResourceString(kImgcoreModule, id);
}
