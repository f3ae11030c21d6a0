/*
 * Builds the writer and reader lists and keeps a settings line for each drive in an ini file.
 * Fields are read from the drive record by byte offset, and the record's first text is the key for
 * both saving and loading. Saving writes the whole line, but loading takes back only its last
 * number, which BuildDriveLists hands to the drive.
 */
#include "vaultdesk/shell/OpticalDrives.h"

#include "vaultdesk/shell/ShellUtilities.h"

#include "platform/ini/Profile.h"
#include "platform/optical/Drive.h"
#include "platform/registry/Registry.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace vaultdesk {

namespace {

// Copies the bytes because fields such as the DWORD at 91 are not aligned for a direct read. The
// offset is not checked: the whole T must lie inside the record.
template <typename T>
T At(const DRIVE_INFO& info, size_t offset) {
  T value{};
  std::memcpy(&value, reinterpret_cast<const BYTE*>(&info) + offset, sizeof value);
  return value;
}

// An 8-bit text of the record from `offset` up to its NUL or `limit`.
std::string Text(const DRIVE_INFO& info, size_t offset, size_t limit) {
  const char* start = reinterpret_cast<const char*>(&info) + offset;
  size_t n = 0;
  while (n < limit && offset + n < sizeof info && start[n] != '\0') ++n;
  return std::string(start, n);
}

}  // namespace

std::string DriveSettingsFile() {
  const std::string folder = platform::UserConfigFolder();
  return folder.empty() ? std::string() : folder + "/Vaultdesk.ini";
}

// Drives whose first text is the same share one key, and so one settings line.
CString DriveSettingsKey(const DRIVE_INFO& info) { return CString(Text(info, 0, 33).c_str()); }

CString DriveSettingsLine(const DRIVE_INFO& info) {
  // The texts take at most 40 bytes, the 35 commas 35 and the 32 numbers ten digits each, 395 in
  // all, so the line is never cut. ParseDriveSettingsLine relies on this field count and on the
  // setting byte, at 128, coming last.
  char line[1024];
  const std::string t33 = Text(info, 33, 9), t42 = Text(info, 42, 17), t59 = Text(info, 59, 5),
                    t64 = Text(info, 64, 9);
  std::snprintf(line, sizeof line,
                "%s,%s,%s,%s,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%lu,%lu,%d,%d,%lu,%lu,%lu,%lu,%d,%d,%d,%d,%d,"
                "%d,%d,%d",
                t33.c_str(), t42.c_str(), t59.c_str(), t64.c_str(), At<BYTE>(info, 73), At<BYTE>(info, 74),
                At<BYTE>(info, 75), At<WORD>(info, 76), At<WORD>(info, 78), At<BYTE>(info, 80), At<BYTE>(info, 81),
                At<BYTE>(info, 82), At<BYTE>(info, 83), At<BYTE>(info, 84), At<BYTE>(info, 85), At<BYTE>(info, 86),
                At<BYTE>(info, 87), At<BYTE>(info, 88), At<BYTE>(info, 89), At<BYTE>(info, 90),
                static_cast<unsigned long>(At<DWORD>(info, 91)), static_cast<unsigned long>(At<DWORD>(info, 95)),
                At<BYTE>(info, 99), At<BYTE>(info, 100), static_cast<unsigned long>(At<DWORD>(info, 101)),
                static_cast<unsigned long>(At<DWORD>(info, 105)), static_cast<unsigned long>(At<DWORD>(info, 109)),
                static_cast<unsigned long>(At<DWORD>(info, 113)), At<WORD>(info, 117), At<WORD>(info, 119),
                At<WORD>(info, 121), At<WORD>(info, 123), At<BYTE>(info, 125), At<BYTE>(info, 126),
                At<BYTE>(info, 127), At<BYTE>(info, 128));
  return CString(line);
}

bool ParseDriveSettingsLine(const CString& line, BYTE& setting) {
  const std::string text = platform::ToUtf8(line.str());
  // The four texts first; then 32 numbers.
  size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    at = text.find(',', at);
    if (at == std::string::npos) return false;
    ++at;
  }
  int count = 0;
  long last = 0;
  const char* p = text.c_str() + at;
  while (*p) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    // No digits were read, as with two commas in a row or a letter, so the line is refused.
    if (end == p) return false;
    last = value;
    ++count;
    p = end;
    if (*p == ',') ++p;
    else if (*p) return false;
  }
  // The range is checked before the cast, which would turn 256 into 0. On any failure `setting`
  // keeps the caller's value.
  if (count != 32 || last < 0 || last > 255) return false;
  setting = static_cast<BYTE>(last);
  return true;
}

bool SaveDriveSettings(const DRIVE_INFO& info, const std::string& file) {
  if (file.empty()) return false;
  const CString key = DriveSettingsKey(info);
  if (key.IsEmpty()) return false;
  return platform::WritePrivateProfileStringW(u"CDDrive", key.GetString(), DriveSettingsLine(info).GetString(), file) !=
         FALSE;
}

bool LoadDriveSettings(const DRIVE_INFO& info, const std::string& file, BYTE& setting) {
  if (file.empty()) return false;
  const CString key = DriveSettingsKey(info);
  if (key.IsEmpty()) return false;
  const CString line = platform::ReadProfileString(u"CDDrive", key.GetString(), u"", file).Left(510);
  return !line.IsEmpty() && ParseDriveSettingsLine(line, setting);
}

bool WriterRecordUsable(const DRIVE_INFO& info) {
  // These 14 bytes span the two texts that the settings line keeps apart, 5 bytes at 59 and 9 at
  // 64; a NUL in the first ends the text there.
  return IsUsableWriter(info.driveClass, info.modelCode, Text(info, 59, 14));
}

DriveLists BuildDriveLists(const std::string& settingsFile) {
  DriveLists lists;
  const int writers = platform::CDWriter_GetNumDevices();
  for (int i = 0; i < writers; ++i) {
    platform::CDrive* drive = platform::CDWriter_GetDrive(i);
    DRIVE_INFO info{};
    // A drive that is missing, fails to give its record or breaks the rule is passed over without
    // ending the scan.
    if (!drive || drive->GetDriveInfo(&info) != 0 || !WriterRecordUsable(info)) continue;
    BYTE setting = 0;
    if (LoadDriveSettings(info, settingsFile, setting)) drive->SetDriveSetting(setting);
    lists.writers.push_back(drive);
  }
  // A second pass puts the class 10 drives behind those taken by the rule. It loads no saved
  // setting for them.
  for (int i = 0; i < writers; ++i) {
    platform::CDrive* drive = platform::CDWriter_GetDrive(i);
    DRIVE_INFO info{};
    if (drive && drive->GetDriveInfo(&info) == 0 && info.driveClass == 10) lists.writers.push_back(drive);
  }
  const int readers = platform::CDReader_GetNumDevices();
  for (int i = 0; i < readers; ++i)
    if (platform::CDrive* drive = platform::CDReader_GetDrive(i)) lists.readers.push_back(drive);
  // The lists hold the drive library's own pointers; nothing here copies or frees a drive.
  return lists;
}

}  // namespace vaultdesk
