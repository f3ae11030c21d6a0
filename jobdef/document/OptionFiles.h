// The user's option files: `BackupOption.BOF` (the backup option defaults,
// the two path lists and the My Profile items), `MigrateOption.BOF` (the
// migration disc options) and the FTP site file beside them. They live in
// the user's own Option folder, "~/.config/keepline/Option" next to the
// current-user registry store: these are one user's defaults, and a desktop
// user cannot write the service's data folder.
//
// Stored form (little-endian, no padding between parts; text fields UTF-16,
// zero-terminated and zero-filled, a longer text cut to the field less one
// unit; bytes not listed zero):
//
//   BackupOption.BOF   BackupOptionRecord (7,376 bytes, offsets below)
//                      first path list:  count1 entries of 260 bytes
//                      second path list: count2 entries of 260 bytes
//                      My Profile items of 1,044 bytes to the end
//                      (display name 262 units, path 260 units)
//   MigrateOption.BOF  the record, all zero but the migration disc options
//                      in the places of the file jobs' and the migration
//                      action at 5960; then the My Profile items
//   FTP site file      u32 site count; per site server, u32 port, user,
//                      password, display name; a string is a u32 count of
//                      UTF-16 units and the units without terminator
//
// The option files keep no password: the three password fields are zeros
// and are never read. The FTP site file keeps each password protected for
// the user (platform/protect/DataProtection.h) behind the prefix
// kProtectedPasswordPrefix; a value without the prefix is the clear
// password of an older file and is protected at the next save.
//
// Every file is written to a temporary name and renamed into place, so a
// failed write leaves the old file whole. Reading trusts no count: counts
// are bounded by the bytes left. The files are read as job files are read
// (jobdef/RegularFileRead.h): a FIFO, a device or a link to one in their
// place is refused at once, and nothing beyond the job file limit is read. Stateless apart from the files; called on
// the user-interface thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CFtpSiteNode;
class CTarvik32Doc;

#pragma pack(push, 1)
struct BackupOptionRecord {
  BYTE compare;                    // 0
  BYTE tone;                       // 1
  BYTE pad2[2];
  DWORD compression;               // 4
  DWORD optionWord1;               // 8
  DWORD optionWord2;               // 12
  DWORD optionWord3;               // 16
  DWORD outlook;                   // 20
  BYTE fileMethod;                 // 24
  BYTE pad25[3];
  DWORD fileMaxWriteSpeed;         // 28
  BYTE fileContainData;            // 32
  BYTE fileEject;                  // 33
  BYTE fileDeviceInterface;        // 34
  BYTE pad35;
  char16_t fileWriteSpeedText[50]; // 36
  char16_t fileDiscName[256];      // 136
  char16_t ftpServer[100];         // 648
  DWORD ftpPort;                   // 848
  char16_t ftpUser[50];            // 852
  char16_t ftpPassword[50];        // 952: always zero
  char16_t backupFileName[100];    // 1052
  char16_t destinationPath[256];   // 1252
  DWORD usePassword;               // 1764
  BYTE encrypt;                    // 1768
  BYTE pad1769[3];
  DWORD keySizeCode;               // 1772
  char16_t password[50];           // 1776: always zero
  char16_t secondPassword[50];     // 1876: always zero
  DWORD filterAction;              // 1976
  DWORD filterAudio;               // 1980
  DWORD filterPictures;            // 1984
  DWORD filterVideo;               // 1988
  DWORD filterDocuments;           // 1992
  DWORD filterCustom;              // 1996
  char16_t customTypes[200];       // 2000
  DWORD notificationWord;          // 2400
  char16_t notificationText[50];   // 2404
  char16_t sender[50];             // 2504
  char16_t recipients1[50];        // 2604
  char16_t recipients2[50];        // 2704
  DWORD openFiles;                 // 2804
  DWORD virusScan;                 // 2808
  DWORD virusScanAction;           // 2812
  BYTE pad2816[24];
  char16_t scriptText[6][260];     // 2840
  DWORD migrationAction;           // 5960
  DWORD imageCompression;          // 5964
  DWORD imageVerification;         // 5968
  DWORD imageSpanSize;             // 5972
  char16_t notificationShort[4];   // 5976
  DWORD retainFullPath;            // 5984
  DWORD syncDeletion;              // 5988
  DWORD optionWord6;               // 5992
  DWORD coverPrinting;             // 5996
  DWORD optionWord4;               // 6000
  DWORD optionWord9;               // 6004
  BYTE imageMethod;                // 6008
  BYTE pad6009[3];
  DWORD imageMaxWriteSpeed;        // 6012
  BYTE imageContainData;           // 6016
  BYTE imageEject;                 // 6017
  BYTE imageDeviceInterface;       // 6018
  BYTE pad6019;
  char16_t imageWriteSpeedText[50];  // 6020
  char16_t imageDiscName[312];     // 6120
  DWORD pathCount1;                // 6744
  DWORD pathCount2;                // 6748
  char16_t optionText1[50];        // 6752
  char16_t optionText2[260];       // 6852
  DWORD spanSize;                  // 7372
};
#pragma pack(pop)

static_assert(sizeof(BackupOptionRecord) == 7376);
static_assert(offsetof(BackupOptionRecord, compare) == 0);
static_assert(offsetof(BackupOptionRecord, tone) == 1);
static_assert(offsetof(BackupOptionRecord, compression) == 4);
static_assert(offsetof(BackupOptionRecord, optionWord1) == 8);
static_assert(offsetof(BackupOptionRecord, optionWord2) == 12);
static_assert(offsetof(BackupOptionRecord, optionWord3) == 16);
static_assert(offsetof(BackupOptionRecord, outlook) == 20);
static_assert(offsetof(BackupOptionRecord, fileMethod) == 24);
static_assert(offsetof(BackupOptionRecord, fileMaxWriteSpeed) == 28);
static_assert(offsetof(BackupOptionRecord, fileContainData) == 32);
static_assert(offsetof(BackupOptionRecord, fileEject) == 33);
static_assert(offsetof(BackupOptionRecord, fileDeviceInterface) == 34);
static_assert(offsetof(BackupOptionRecord, fileWriteSpeedText) == 36);
static_assert(offsetof(BackupOptionRecord, fileDiscName) == 136);
static_assert(offsetof(BackupOptionRecord, ftpServer) == 648);
static_assert(offsetof(BackupOptionRecord, ftpPort) == 848);
static_assert(offsetof(BackupOptionRecord, ftpUser) == 852);
static_assert(offsetof(BackupOptionRecord, ftpPassword) == 952);
static_assert(offsetof(BackupOptionRecord, backupFileName) == 1052);
static_assert(offsetof(BackupOptionRecord, destinationPath) == 1252);
static_assert(offsetof(BackupOptionRecord, usePassword) == 1764);
static_assert(offsetof(BackupOptionRecord, encrypt) == 1768);
static_assert(offsetof(BackupOptionRecord, keySizeCode) == 1772);
static_assert(offsetof(BackupOptionRecord, password) == 1776);
static_assert(offsetof(BackupOptionRecord, secondPassword) == 1876);
static_assert(offsetof(BackupOptionRecord, filterAction) == 1976);
static_assert(offsetof(BackupOptionRecord, filterAudio) == 1980);
static_assert(offsetof(BackupOptionRecord, filterPictures) == 1984);
static_assert(offsetof(BackupOptionRecord, filterVideo) == 1988);
static_assert(offsetof(BackupOptionRecord, filterDocuments) == 1992);
static_assert(offsetof(BackupOptionRecord, filterCustom) == 1996);
static_assert(offsetof(BackupOptionRecord, customTypes) == 2000);
static_assert(offsetof(BackupOptionRecord, notificationWord) == 2400);
static_assert(offsetof(BackupOptionRecord, notificationText) == 2404);
static_assert(offsetof(BackupOptionRecord, sender) == 2504);
static_assert(offsetof(BackupOptionRecord, recipients1) == 2604);
static_assert(offsetof(BackupOptionRecord, recipients2) == 2704);
static_assert(offsetof(BackupOptionRecord, openFiles) == 2804);
static_assert(offsetof(BackupOptionRecord, virusScan) == 2808);
static_assert(offsetof(BackupOptionRecord, virusScanAction) == 2812);
static_assert(offsetof(BackupOptionRecord, scriptText) == 2840);
static_assert(sizeof(BackupOptionRecord::scriptText) == 520 * 6);
static_assert(offsetof(BackupOptionRecord, migrationAction) == 5960);
static_assert(offsetof(BackupOptionRecord, imageCompression) == 5964);
static_assert(offsetof(BackupOptionRecord, imageVerification) == 5968);
static_assert(offsetof(BackupOptionRecord, imageSpanSize) == 5972);
static_assert(offsetof(BackupOptionRecord, notificationShort) == 5976);
static_assert(offsetof(BackupOptionRecord, retainFullPath) == 5984);
static_assert(offsetof(BackupOptionRecord, syncDeletion) == 5988);
static_assert(offsetof(BackupOptionRecord, optionWord6) == 5992);
static_assert(offsetof(BackupOptionRecord, coverPrinting) == 5996);
static_assert(offsetof(BackupOptionRecord, optionWord4) == 6000);
static_assert(offsetof(BackupOptionRecord, optionWord9) == 6004);
static_assert(offsetof(BackupOptionRecord, imageMethod) == 6008);
static_assert(offsetof(BackupOptionRecord, imageMaxWriteSpeed) == 6012);
static_assert(offsetof(BackupOptionRecord, imageContainData) == 6016);
static_assert(offsetof(BackupOptionRecord, imageEject) == 6017);
static_assert(offsetof(BackupOptionRecord, imageDeviceInterface) == 6018);
static_assert(offsetof(BackupOptionRecord, imageWriteSpeedText) == 6020);
static_assert(offsetof(BackupOptionRecord, imageDiscName) == 6120);
static_assert(sizeof(BackupOptionRecord::imageDiscName) == 624);
static_assert(offsetof(BackupOptionRecord, pathCount1) == 6744);
static_assert(offsetof(BackupOptionRecord, pathCount2) == 6748);
static_assert(offsetof(BackupOptionRecord, optionText1) == 6752);
static_assert(offsetof(BackupOptionRecord, optionText2) == 6852);
static_assert(sizeof(BackupOptionRecord::optionText2) == 520);
static_assert(offsetof(BackupOptionRecord, spanSize) == 7372);

inline constexpr size_t kPathEntryBytes = 260;
inline constexpr size_t kMyProfileItemBytes = 1044;
inline constexpr size_t kMyProfileNameUnits = 262;
inline constexpr size_t kMyProfilePathUnits = 260;

// The prefix of a protected FTP password in the FTP site file.
inline constexpr char16_t kProtectedPasswordPrefix[] = u"kpl-protected:";

// "~/.config/keepline/Option" (Linux form), created when missing; empty
// when the user has no home folder.
std::string OptionFolderLinux();
// The three files, Linux form.
std::string GetBackupOptionFilePath();
std::string GetMigrateOptionFilePath();
std::string GetFtpSiteFilePath();

// The string form of the FTP site file.
void WriteFileString(std::string& out, const CString& text);
// Reads from `data` at `*pos` (moved on); 1 when the count and every unit
// arrived, else 0 with an empty string.
int ReadFileString(std::string_view data, size_t* pos, CString& text);

struct BackupOptions;
// Takes over into `options` every value an option file gives (the record's
// fields but the password fields, the use-password flag and the migration
// action, the two counts
// and their entries, the My Profile items); the rest stays. FALSE, with
// nothing taken, for bytes shorter than the record.
BOOL ApplyBackupOptionBytes(std::string_view bytes, BackupOptions& options);

using FtpSiteList = std::vector<std::unique_ptr<CFtpSiteNode>>;
// The sites of an FTP site file's bytes (the sites read completely);
// FALSE, with `sites` untouched, when not even the count is there.
BOOL ParseFtpSites(std::string_view bytes, FtpSiteList& sites);
// Writes the FTP site file; FALSE (the error shown through `ui` when one is
// given) when it cannot be written.
class IUiServices;
BOOL SaveFtpSites(const FtpSiteList& sites, IUiServices* ui = nullptr);
// Replaces `sites` with the sites of the file; a missing or unreadable file
// changes nothing.
void LoadFtpSites(FtpSiteList& sites);
// The pieces of the "kpl-protected:" form, for every file that keeps a
// password sealed the same way: base64 without line breaks; FromBase64 is
// false for a text with a character outside the alphabet; IsProtected tells
// a stored value that carries the prefix.
CString Base64Of(const std::string& bytes);
bool FromBase64(const CString& text, std::string& bytes);
bool IsProtected(const CString& stored);
