/*
 * Keeps the English texts of module "Auxcore" in one constant table and hands them out by id
 * through the platform's resource layer. A lookup first makes sure the table is registered and
 * then asks that layer, which prefers a language file's text to the row here. The one piece of
 * state of its own is the flag that limits registration to a single run. A coded row in the 1000s
 * normally carries its id less 1000, so 1101 gives KPL101, but codes do not lead back to ids:
 * KPL132 stands in rows 1032, 1132 and 8106, and 1141 to 1143 share KPL141.
 */
#include "resources/auxcore/AuxcoreStrings.h"

#include "platform/resources/StringResources.h"

#include <mutex>

namespace {

// The job manager parses the "KPLnnn; " codes of these texts, so they are an
// interface: change wording only in language files, never the codes.
const platform::StringResource kAuxcoreEnglish[] = {
    {kIdsVersion, u"5.5.0.116"},
    {kIdsInsertNextDisc, u"Please insert the next blank disc."},
    {kIdsCaption, u"Qvr Keepline 5"},
    {kIdsYes, u"YES"},
    {kIdsNo, u"NO"},
    {kIdsDisk, u"Disk"},
    {kIdsStandard, u"Standard"},
    {kIdsMediaBusy, u"Unable to detect media type. The drive may be busy."},
    {kIdsNoWriterDrive, u"No supported CD-R/RW or DVD writer drive detected."},
    {kIdsFormattingDisc, u"Formatting the disc..."},

    {kIdsStartJobReport, u"KPL001; Start Job Report \r\n"},
    {kIdsProductLine, u"KPL002; Qvr Keepline 5 for Linux"},
    {kIdsBackupFormat, u"KPL003; Backup Format: Binary "},
    {kIdsBackupType, u"KPL004; Backup Type: "},
    {kIdsJobName, u"KPL005; Job Name: "},
    {kIdsJobStarted, u"KPL006; Backup Job Started: "},
    {kIdsBackupToDisk, u"KPL007; Backup to Disk File: "},
    {kIdsCompression, u"KPL008; Compression : "},
    {kIdsEncryption, u"KPL009; Data Encryption: "},
    {kIdsFileCount, u"KPL010; Processed File Count: "},
    {kIdsSizeCount, u"KPL011; Processed Size Count: "},
    {kIdsFileNumber, u"KPL020; The File No.: "},
    {kIdsFileName, u"KPL021; The File name: "},
    {kIdsStatus, u"KPL022; Status: "},
    {kIdsRequest, u"KPL023; Request: "},
    {kIdsPercent, u"KPL024; Percent: "},
    {kIdsSpeed, u"KPL025; Speed: "},
    {kIdsRemaining, u"KPL026; Remaining: "},
    {kIdsTotalBytes, u"KPL030; Total bytes after backup: "},
    {kIdsMultiFiles, u"KPL031; Backup complete with multi-files:"},
    {kIdsStartingVerify, u"KPL132; starting verify..."},
    {kIdsVerifyCompleted, u"KPL133; verify completed"},
    {kIdsNetworkDrivesFailed, u"KPL034; Network drives could not be reconnected for the user: "},
    // What the set keeps of a Linux tree besides plain files and folders.
    {kIdsLinksKept, u"KPL035; Symbolic links kept as links: "},
    {kIdsLaterNamesKept, u"KPL036; Further names of files kept as names of one file: "},
    {kIdsSparseFilesKept, u"KPL037; Sparse files kept with their holes: "},
    {kIdsSpecialFilesKept, u"KPL038; FIFOs and devices kept: "},
    {kIdsJobEnded, u"KPL040; Backup Job Ended: "},
    {kIdsEndJobReport, u"End Job Report"},
    {kIdsErrorEnd, u"KPL100; Error end: "},
    {kIdsNotEnoughSpace, u"KPL101; Not enough space!"},
    {kIdsMemoryFailed, u"KPL102; Memory allocation failed!"},
    {kIdsCompressFailed, u"KPL103; Compress data failed!"},
    {kIdsEncryptFailed, u"KPL104; Data encryption failed!"},
    {kIdsUncompressFailed, u"KPL105; Uncompress data failed!"},
    {kIdsDecryptFailed, u"KPL106; Failed to unencrypt data!"},
    {kIdsInitializeFailed, u"KPL107; Initialize failed!"},
    {kIdsRetrieveFailed, u"KPL108; Retrieve data failed!"},
    {kIdsSendFailed, u"KPL109; Failed to send data!"},
    {kIdsConnectionFailed, u"KPL110; Connection failed!"},
    {kIdsPasswordError, u"KPL111; Password error!"},
    {kIdsPromptNewFileFailed, u"KPL112; Failed to prompt new backup file!"},
    {kIdsLoadJobFileFailed, u"KPL113; Failed to load job file!"},
    {kIdsFileRestoreFailed, u"KPL114; File restore failed:"},
    {kIdsUnknownError, u"KPL120; Unknown error!"},
    {kIdsUserCancelled, u"KPL121; User cancelled: "},
    {kIdsFatalError, u"KPL122; Fatal Error!"},
    {kIdsConnectionReset, u"KPL123; An existing connection was forcibly closed by the remote host."},
    {kIdsCannotOpenFile, u"KPL130; Cannot open file!"},
    {kIdsCannotCreateFile, u"KPL131; Cannot create file!"},
    {kIdsCannotReadFile, u"KPL132; Cannot read file!"},
    {kIdsCannotWriteFile, u"KPL133; Cannot write file!"},
    {kIdsCannotCopyFile, u"KPL134; Cannot copy file!"},
    {kIdsFileCheckFailed, u"KPL135; File check failed :"},
    {kIdsNameTooLong, u"KPL136; The filename or extension is too long."},
    {kIdsFormatDiscFailed, u"KPL137; Format DVD-RW failed!"},
    {kIdsRestoreFailed, u"KPL138; Restore failed!"},
    {kIdsFtpError, u"KPL140; ftp error:"},
    {kIdsCompletedWithSkipped, u"KPL141; Work completed with files that cannot be backuped or restored!"},
    {kIdsCompletedNotBackedUp, u"KPL141; Operation completed with some files not backed up; please see log for details."},
    {kIdsCompletedNotRestored, u"KPL141; Operation completed with some files not restored; please see log for details."},
    {kIdsOwnershipKept, u"KPL144; Files that kept the restoring user's owner or group: "},
    {kIdsInsertBlankDisc, u"KPL150; Please insert a blank disc."},
    {kIdsPasswordWord, u"password"},
    {kIdsMailSubject, u"Qvr Keepline 5 Report"},
    {kIdsMailBody, u"This Qvr Keepline 5 notice is about the Backup/Restore information."},
    {kIdsNotLastVolume,
     u"This file is not the last file on the backup set. It may contain partial backup data.  Would you still like to "
     u"continue?"},

    {kIdsLocateFile, u"Please locate the file path: %1."},
    {kIdsMailClientCountdown, u"OutLook is running, Qvr Keepline 5 will turn it off in %1 seconds."},
    {kIdsVerifying, u"Verifying the backup set..."},
    {kIdsDiscFull, u"The disc is full. Please insert a blank disc and press Retry."},
    // Written as a status line for a damaged volume; it carries the code of
    // the read failure so that the job manager shows it as one.
    {kIdsNotBackupVolume, u"KPL132; The file is not a valid backup volume!"},
    // Reasons of an FTP failure, written after "KPL140; ftp error:".
    {kIdsFtpStorageFull, u"The FTP server has no room left for the backup (storage full)."},
    {kIdsFtpNoAnswer, u"The FTP server did not answer in time."},
    {kIdsFtpStalled, u"The FTP server stopped taking the backup data."},
};

}  // namespace

// May be called from several threads and as often as wanted: the work sits behind a once flag, so
// repeated calls cost only a check of that flag. The table has static storage and outlives the
// call.
void RegisterAuxcoreStrings() {
  // One flag for all callers, because it is static. It is separate from the flags of the other
  // modules, so registering this table says nothing about theirs.
  static std::once_flag once;
  // A thread that arrives while another is registering waits here until that call has finished, so
  // on return the table is in place for whichever thread asks. Should the registration throw, the
  // flag stays unset, the exception reaches the caller and the next call tries again.
  std::call_once(once, [] { platform::RegisterStringTable(kAuxcoreModule, kAuxcoreEnglish); });
}

// Returns the text as stored, without filling anything in: kIdsLocateFile comes back with its "%1"
// still there, and replacing it is up to the caller. Blanks at the end belong to the text too,
// since lines such as "KPL005; Job Name: " are completed by a value.
CString LoadAuxcoreString(UINT id) {
  // Has to come before the lookup. Without it, a lookup made before anyone had registered the
  // table would find no English text to fall back on.
  RegisterAuxcoreStrings();
  // The module name picks the table, as ids are unique only within a module: 1123 is a closed
  // connection here but an unsuitable target volume in the image engine's table.
  return platform::LoadResourceString(kAuxcoreModule, id);
}
