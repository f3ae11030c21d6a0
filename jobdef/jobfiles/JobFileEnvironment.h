// What the job file writers and reader take from the machine, as
// replaceable functions: this computer's name and first address, the
// universal names of mapped network drives, the kind of a drive, and the
// facts of image files and volumes an image restore checks. Each function
// left empty takes the machine's own answer; the job file tool and the
// tests put in fixed ones. Plain values; copy freely.
#pragma once

#include "jobdef/jobfiles/JobFileStore.h"

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>

// What an image file says of itself.
struct ImageFileFacts {
  // File system of a partition image: 1 FAT, 2 FAT32, 3 NTFS (other: FAT32).
  int fileSystemCode = 0;
  ULONGLONG dataBytes = 0;   // the data a partition image restores
  ULONGLONG diskBytes = 0;   // the disk a whole-disk image came from
};

struct VolumeFacts {
  CString fileSystem;        // "FAT", "FAT32", "NTFS", ...; empty when unknown
  ULONGLONG totalBytes = 0;  // 0 when unknown
};

struct JobFileEnvironment {
  std::function<CString()> computerName;
  std::function<CString()> firstAddress;
  // The first IPv4 address of a name, empty when it resolves to none.
  std::function<CString(const CString&)> resolveAddress;
  // A path on a mapped network drive in its universal form, else unchanged.
  std::function<CString(const CString&)> universalName;
  // A universal path with its mapped drive letter, else unchanged.
  std::function<CString(const CString&)> mapUncToDrive;
  // GetDriveType of a root ("C:\").
  std::function<UINT(const CString&)> driveType;
  // Empty: the image engine library's answer (libImgcore.so from the
  // store's program folder).
  std::function<bool(const CString& imagePath, ImageFileFacts&)> imageFacts;
  // Empty: the volume probe of the drive's raw volume, else the size of a
  // drive that is only a folder.
  std::function<bool(const CString& volumePath, VolumeFacts&)> volumeFacts;
  // The data folder in Windows form; empty: GetAppDataFolder.
  std::function<CString()> dataFolder;
  JobStoreOptions store;

  CString ComputerName() const;
  CString FirstAddress() const;
  CString ResolveAddress(const CString& host) const;
  CString UniversalName(const CString& path) const;
  CString MapUncToDrive(const CString& path) const;
  UINT DriveType(const CString& root) const;
  bool ImageFacts(const CString& imagePath, ImageFileFacts& facts) const;
  bool VolumeFactsOf(const CString& volumePath, VolumeFacts& facts) const;
  CString DataFolder() const;
};

// The shell's path helpers over the path layer's tables. A mapped network
// drive is a drive letter whose folder is, or lies in, the folder of an
// entry of the UNC table.
// "Z:\Weekly" -> "\\NAS\Backups\Weekly" when Z: is a share's folder.
CString GetUniversalName(const CString& path);
// "\\NAS\Backups\Weekly" -> "Z:\Weekly" when a drive maps that share.
CString MapUncPathToDrive(const CString& path);
// "c:\Data" -> "C:\Data"; other paths unchanged.
CString UpperCaseDriveLetter(const CString& path);
