// The optical drive lists of the desktop application: the writers it uses
// (classes 1 and 2 past the firmware rule, then every drive of class 10)
// and the readers, from the drive library, and one settings line per drive
// in section "CDDrive" of the user's "Vaultdesk.ini" (in the user's own
// configuration folder: the program folder belongs to root).
#pragma once

#include "platform/core/String.h"
#include "platform/optical/OpticalTypes.h"

#include <string>
#include <vector>

namespace platform {
class CDrive;
}

namespace vaultdesk {

using platform::DRIVE_INFO;

// "<user configuration folder>/Vaultdesk.ini"; empty without a home.
std::string DriveSettingsFile();

// The settings line of a drive record, and the record's name (its key).
CString DriveSettingsLine(const DRIVE_INFO& info);
CString DriveSettingsKey(const DRIVE_INFO& info);
// Parses a line as DriveSettingsLine writes it: the setting byte (the last
// number) in `setting`; false for a line that does not parse.
bool ParseDriveSettingsLine(const CString& line, BYTE& setting);

bool SaveDriveSettings(const DRIVE_INFO& info, const std::string& file);
// The saved setting byte of the drive; false when it has no line.
bool LoadDriveSettings(const DRIVE_INFO& info, const std::string& file, BYTE& setting);

// Whether a writer's record passes the writer list's rule.
bool WriterRecordUsable(const DRIVE_INFO& info);

struct DriveLists {
  std::vector<platform::CDrive*> writers, readers;
};
// Builds both lists from the drive library (its CDReader_Init must have run);
// each writer taken by the rule first gets its saved setting from
// `settingsFile` (a drive without a line keeps its own).
DriveLists BuildDriveLists(const std::string& settingsFile = {});

}  // namespace vaultdesk
