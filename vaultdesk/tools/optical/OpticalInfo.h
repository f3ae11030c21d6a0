// The optical drive and medium information dialogs without a window: the
// medium dialog (type, state, size and free space of the disc in a drive,
// its sessions and tracks, closing the last session, eject) and the drive
// speed dialog (write-speed masks, capabilities, read speed, the drive
// setting saved on OK). Both read the drive library's records through their
// named fields; a view shows the texts and rows they keep.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/optical/OpticalTypes.h"

#include <functional>
#include <map>
#include <vector>

namespace platform {
class CDrive;
}

namespace vaultdesk::tools {

// Texts of this dialog family by id ("VaultdeskOptical").
CString OpticalText(UINT id);

// "1,2,4x" of the set bits of a write-speed mask; empty when no listed bit is set.
CString SpeedMaskText(DWORD mask);
// The read speed of the capabilities page in kB/s as a factor of the medium's
// unit: "48x(CD)", "8x(DVD)", "2.5x(BD)".
CString ReadSpeedText(DWORD kilobytesPerSecond, BYTE mediumType);
// The medium's name by disc class and medium type (the erase dialog's name
// table for the DVD and BD classes).
CString MediumClassText(BYTE discClass, BYTE mediumType, BYTE discStatus);
CString TrackModeText(BYTE mode);
CString DataFormText(BYTE form);
// "MM:SS (blocks)" for audio tracks (75 blocks a second), else "N.NN MB (blocks)".
CString TrackLengthText(BYTE mode, DWORD blocks);
// "N.NN MB" of a count of 2048-byte blocks.
CString BlocksMegabytesText(ULONGLONG blocks);
// The close mode of the last session: 1 for a disc without sessions, else by
// the session's format (0x10: 3, 0x20: 2), else the data bit of its first track.
BYTE SessionCloseMode(const platform::DISC_SESSION_TRACK_INFO& info);

struct OpticalDriveItem {
  platform::CDrive* drive = nullptr;
  CString text;  // "NAME (REVISION) (X:)"
};
// The drives a drive list shows: all but those whose record says 10 (not listed).
std::vector<OpticalDriveItem> ListedOpticalDrives(const std::vector<platform::CDrive*>& drives);

struct TrackRow {
  CString session, track, mode, form, start, length;
};

class CMediumInfoModel {
 public:
  // List column widths and their text ids.
  static constexpr std::pair<int, UINT> kColumns[] = {{50, 300}, {60, 301}, {70, 302}, {80, 303}, {100, 304}, {350, 305}};

  // `current` is preselected when listed, else the first drive.
  CMediumInfoModel(const std::vector<platform::CDrive*>& drives, platform::CDrive* current);

  const std::vector<OpticalDriveItem>& Drives() const { return m_drives; }
  int Selected() const { return m_selected; }
  platform::CDrive* SelectedDrive() const;
  void Select(int index) { m_selected = index; }

  void Clear();
  // Reads the disc in the selected drive; 0, or the drive's error code (the
  // view shows it after a user action, not on start or after an erase).
  DWORD Refresh();
  // Closes the last session with its close mode; 0 or the drive's error code.
  // The view asks first (close-disc check box) and refreshes afterwards.
  DWORD CloseSession(bool closeDisc);
  // Ejects the selected drive's tray and clears the fields.
  DWORD Eject();

  const CString& MediumType() const { return m_type; }
  const CString& DiscState() const { return m_state; }
  const CString& Erasable() const { return m_erasable; }
  const CString& DiscSize() const { return m_size; }
  const CString& FreeSpace() const { return m_free; }
  const std::vector<TrackRow>& Rows() const { return m_rows; }
  bool CloseSessionEnabled() const { return m_closeEnabled; }

 private:
  std::vector<OpticalDriveItem> m_drives;
  int m_selected = -1;
  platform::DISC_SESSION_TRACK_INFO m_info{};
  bool m_haveInfo = false;
  CString m_type, m_state, m_erasable, m_size, m_free;
  std::vector<TrackRow> m_rows;
  bool m_closeEnabled = false;
};

class CWriteSpeedModel {
 public:
  // The text controls it fills, by id.
  static constexpr UINT kGeneralMask = 1205, kCdRwMask = 1206, kDvdRMask = 1214, kBdMask = 1215;
  static constexpr UINT kFlagE = 1207, kFlagG = 1208, kFlagAOrB = 1209, kFlagA = 1210, kFlagCOrD = 1211, kFlagF = 1212;
  static constexpr UINT kReadSpeed = 1213, kReadsCdRw = 1216, kSettingText = 1181;

  explicit CWriteSpeedModel(const std::vector<platform::CDrive*>& drives);

  const std::vector<OpticalDriveItem>& Drives() const { return m_drives; }
  int Selected() const { return m_selected; }
  void Select(int index) { m_selected = index; }
  platform::CDrive* SelectedDrive() const;

  // Fills the texts from the drive record and the capabilities page; a drive
  // without the page leaves them empty.
  void Refresh();
  // The text of a control; empty when none.
  CString Text(UINT id) const;
  // OK: the selected drive keeps the record's drive setting, and `save`
  // writes the drive's settings line. False without a selected drive.
  bool Ok(const std::function<void(platform::CDrive&)>& save);
  BYTE SettingToStore() const { return m_setting; }

 private:
  std::vector<OpticalDriveItem> m_drives;
  int m_selected = -1;
  std::map<UINT, CString> m_texts;
  BYTE m_setting = 1;
};

}  // namespace vaultdesk::tools
