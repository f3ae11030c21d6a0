/*
 * Turns the numeric records an optical drive reports into the texts and rows of two dialogs, one
 * on the disc in a drive and one on the drive's speeds and capabilities. Free functions map codes,
 * masks and block counts to text, and the two models call them while they refresh. Each model
 * holds a filtered drive list and a selected index; its Refresh clears the old texts, queries the
 * selected drive and keeps the results for the view. Selecting changes the index alone, so Refresh
 * must follow before CloseSession or Ok uses what was stored for the previous drive.
 */
#include "vaultdesk/tools/optical/OpticalInfo.h"

#include "jobdef/document/DeskStrings.h"
#include "platform/optical/Drive.h"
#include "platform/resources/StringResources.h"
#include "vaultdesk/shell/EraseMedia.h"

#include <algorithm>
#include <cmath>

namespace vaultdesk::tools {
namespace {

// Some words stand here twice under different ids: 367 and 372 are both "Audio", the first for a
// track's mode and the second for its data form.
constexpr platform::StringResource kOpticalTexts[] = {
    {32, u"Buffer-underrun protection"},
    {33, u"No buffer-underrun protection"},
    {158, u"Closing the session. Please wait..."},
    {266, u"Unknown"},
    {267, u"Yes"},
    {271, u"No"},
    {300, u"Session"},
    {301, u"Track"},
    {302, u"Mode"},
    {303, u"Form"},
    {304, u"Start"},
    {305, u"Length"},
    {306, u"CD-ROM"},
    {307, u"The session was closed."},
    {358, u"CD-ROM XA"},
    {359, u"CD-R"},
    {360, u"CD-RW"},
    {361, u"Unknown"},
    {365, u"Mode 1"},
    {366, u"Mode 2"},
    {367, u"Audio"},
    {368, u"Data"},
    {369, u"Mode 2 form 1"},
    {370, u"Mode 2 form 2"},
    {371, u"Mode 2 mixed"},
    {372, u"Audio"},
    {373, u"Packet"},
    {634, u"Erasing the medium. Please wait..."},
    {29001, u"Another medium is being erased. Wait until it has ended, then start again."},
};
// The set name must stay the same as the one OpticalText passes, or the ids above are not found.
const platform::StringTableRegistration kOpticalTextsRegistration("VaultdeskOptical", kOpticalTexts);

// Bits of a write-speed mask and the factor each stands for, in order.
constexpr std::pair<int, int> kSpeedBits[] = {{0, 1},   {1, 2},   {2, 4},   {3, 6},   {4, 8},   {5, 10},
                                              {6, 12},  {8, 16},  {10, 20}, {12, 24}, {14, 28}, {16, 32},
                                              {18, 36}, {20, 40}, {24, 48}, {25, 50}, {26, 52}};

bool IsDvdType(BYTE t) { return (t >= 1 && t <= 6) || (t >= 21 && t <= 24); }
bool IsBdType(BYTE t) { return t >= 30 && t <= 33; }
// Types whose free space is the drive's own free-block answer.
bool UsesFreeBlockQuery(BYTE t) { return t == 3 || t == 6 || t == 4 || t == 33 || t == 1 || t == 2; }

CString YesNo(bool yes) { return OpticalText(yes ? 267 : 271); }

}  // namespace

CString OpticalText(UINT id) { return platform::LoadResourceString("VaultdeskOptical", id); }

// Walks the table in order and skips bits it does not list, such as bit 7. Mask 0x0B has bits 0, 1
// and 3 set and gives "1,2,6x".
CString SpeedMaskText(DWORD mask) {
  CString text;
  for (auto [bit, factor] : kSpeedBits) {
    if (!(mask & (DWORD{1} << bit))) continue;
    CString part;
    part.Format(u"%d,", factor);
    text += part;
  }
  if (!text.IsEmpty()) {
    // Each factor was added with a comma after it, so the last comma goes before the "x" is added.
    text = text.Left(text.GetLength() - 1);
    text += u"x";
  }
  return text;
}

CString ReadSpeedText(DWORD kbps, BYTE type) {
  CString text;
  auto write = [&](double factor, const char16_t* unit) {
    // A whole factor is shown without decimals, "8x" and not "8.0x"; others get one decimal.
    if (factor != std::floor(factor)) text.Format(u"%.1fx(%s)", factor, unit);
    else text.Format(u"%.fx(%s)", factor, unit);
  };
  // The integer quotients pick the base: 10800 kB/s gives 7 by 1385 but 8 by 1350, so it is
  // divided by 1350 and shows "8x(DVD)". 11080 gives 8 by both, so 1385 is used and it is again
  // exactly 8.
  if (IsDvdType(type)) {
    // Drives report DVD speeds on either of the two common 1x bases.
    write(kbps / 1385 != kbps / 1350 ? kbps / 1350.0 : kbps / 1385.0, u"DVD");
  } else if (IsBdType(type)) {
    write(kbps / 4495.0, u"BD");
  } else {
    // Every type outside the DVD and BD ranges ends here, an unknown one included. The factor is
    // rounded to a whole number.
    text.Format(u"%.fx(CD)", kbps / 176.0);
  }
  return text;
}

CString MediumClassText(BYTE discClass, BYTE type, BYTE discStatus) {
  switch (discClass) {
    case 0: return OpticalText(306);
    case 1: return OpticalText(358);
    case 2: return OpticalText(359);
    case 3: return OpticalText(360);
    // One name table with the erase dialog: a BD-ROM or DVD-ROM is named as such.
    case 10: return vaultdesk::EraseMediumName(type, discStatus, false);
    default: return OpticalText(361);
  }
}

CString TrackModeText(BYTE mode) {
  switch (mode) {
    case 1: return OpticalText(365);
    case 2: return OpticalText(366);
    case 3: case 15: return OpticalText(367);
    default: return OpticalText(361);
  }
}

CString DataFormText(BYTE form) {
  switch (form) {
    case 0: return OpticalText(368);
    case 1: return OpticalText(369);
    case 2: return OpticalText(370);
    case 3: return OpticalText(371);
    case 4: return OpticalText(372);
    case 8: return OpticalText(373);
    default: return OpticalText(361);
  }
}

// Audio has 75 blocks a second and so 4500 a minute: 20000 blocks are 4 minutes and 2000 left
// over, shown as "04:26 (20000)", with the part of a second dropped. The same count in a data
// track is "39.06 MB (20000)".
CString TrackLengthText(BYTE mode, DWORD blocks) {
  CString text;
  if (mode == 3 || mode == 15)
    text.Format(u"%02u:%02u (%u)", unsigned(blocks / 4500), unsigned(blocks % 4500 / 75), unsigned(blocks));
  else
    text.Format(u"%.2f MB (%u)", double(blocks) * 2048 / (1 << 20), unsigned(blocks));
  return text;
}

CString BlocksMegabytesText(ULONGLONG blocks) {
  CString text;
  // The count becomes a double before it is multiplied, so a large one cannot overflow; 512 blocks
  // make 1 MB.
  text.Format(u"%.2f MB", double(blocks) * 2048 / (1 << 20));
  return text;
}

BYTE SessionCloseMode(const platform::DISC_SESSION_TRACK_INFO& info) {
  // The count comes from the drive, so it is limited to the size of the track table before it is
  // used as a loop bound.
  size_t tracks = std::min<size_t>(info.trackCount, platform::kMaxDiscTracks);
  if (info.sessionCount == 0 || tracks == 0) return 1;
  // The last session's first track.
  WORD lastSession = 0;
  // Takes the highest session number in a pass of its own, so the tracks need not be in session
  // order.
  for (size_t i = 0; i < tracks; ++i) lastSession = std::max(lastSession, info.tracks[i].session);
  for (size_t i = 0; i < tracks; ++i) {
    const auto& t = info.tracks[i];
    // The first entry of the last session decides, as every path below returns. Its format is
    // tested before its track number and data flag.
    if (t.session != lastSession) continue;
    if (t.sessionFormat == 0x10) return 3;
    if (t.sessionFormat == 0x20) return 2;
    if (t.track == 0) return 1;
    return (t.flags & platform::kTrackFlagData) ? 1 : 0;
  }
  return 1;
}

std::vector<OpticalDriveItem> ListedOpticalDrives(const std::vector<platform::CDrive*>& drives) {
  std::vector<OpticalDriveItem> items;
  for (platform::CDrive* drive : drives) {
    if (!drive) continue;
    platform::DRIVE_INFO info{};
    // A drive whose record cannot be read is left out like one of class 10, so an index into this
    // list can differ from the caller's.
    if (drive->GetDriveInfo(&info) != platform::kOptOk || info.driveClass == 10) continue;
    items.push_back({drive, vaultdesk::EraseDriveText(*drive)});
  }
  return items;
}

// ---- medium information

CMediumInfoModel::CMediumInfoModel(const std::vector<platform::CDrive*>& drives, platform::CDrive* current)
    : m_drives(ListedOpticalDrives(drives)) {
  auto it = std::find_if(m_drives.begin(), m_drives.end(), [&](const auto& d) { return d.drive == current; });
  // -1 marks an empty list, for which SelectedDrive returns null.
  m_selected = it != m_drives.end() ? int(it - m_drives.begin()) : m_drives.empty() ? -1 : 0;
}

platform::CDrive* CMediumInfoModel::SelectedDrive() const {
  // Select stores any index unchecked, so the range is tested here; the sign is tested first
  // because -1 would become a huge size_t.
  return m_selected >= 0 && size_t(m_selected) < m_drives.size() ? m_drives[size_t(m_selected)].drive : nullptr;
}

void CMediumInfoModel::Clear() {
  m_type.Empty();
  m_state.Empty();
  m_erasable.Empty();
  m_size.Empty();
  m_free.Empty();
  m_rows.clear();
  // m_info keeps its old contents; m_haveInfo being false is what makes CloseSession read the
  // record again.
  m_closeEnabled = false;
  m_haveInfo = false;
}

DWORD CMediumInfoModel::Refresh() {
  Clear();
  platform::CDrive* drive = SelectedDrive();
  if (!drive) return 0;
  int count = 0;
  // On an error the fields stay cleared and m_haveInfo stays false.
  if (DWORD rc = drive->GetDiscSessionTrackInfo(&m_info, nullptr, nullptr, &count, 1)) return rc;
  m_haveInfo = true;
  const BYTE type = m_info.mediumType;
  const BYTE status = m_info.discStatus;
  m_type = MediumClassText(m_info.discClass, type, status);
  m_state = ::LoadDeskString(vaultdesk::EraseDiscStateId(status, type));
  m_erasable = YesNo(status & platform::kDiscStatusErasable);

  // Two sources in turn: an extended drive's free bytes, then, for the listed types, its
  // free-block count, which replaces the first value only when the query succeeds. If neither
  // answers, the size shown is 0.00 MB.
  ULONGLONG freeBlocks = 0;
  if (auto* ex = dynamic_cast<platform::CDriveEx*>(drive)) {
    ULONGLONG bytes = 0;
    if (ex->GetFreeSpaceForKPL(bytes) == platform::kOptOk) freeBlocks = bytes / 2048;
  }
  if (UsesFreeBlockQuery(type)) {
    DWORD blocks = 0;
    if (drive->GetFreeBlockCount(&blocks) == platform::kOptOk) freeBlocks = blocks;
  }
  m_size = BlocksMegabytesText(m_info.usedBlocks);
  m_free = BlocksMegabytesText(freeBlocks);

  // Counts come from a drive: never past the record's own track table.
  const size_t tracks = std::min<size_t>(m_info.trackCount, platform::kMaxDiscTracks);
  WORD lastSessionShown = 0;
  for (size_t i = 0; i < tracks; ++i) {
    const auto& t = m_info.tracks[i];
    TrackRow row;
    // The session number appears only where it changes, so tracks of sessions 1, 1, 2 show "1", an
    // empty cell and "2".
    if (t.session != lastSessionShown) {
      row.session.Format(u"%u", unsigned(t.session));
      lastSessionShown = t.session;
    }
    row.track.Format(u"%u", unsigned(t.track));
    row.mode = TrackModeText(t.mode);
    row.form = DataFormText(t.dataForm);
    row.start.Format(u"%u", unsigned(t.start));
    row.length = TrackLengthText(t.mode, t.blocks);
    m_rows.push_back(std::move(row));
  }
  // The last session is still open (state 1 of bits 2 and 3).
  m_closeEnabled = ((status >> 2) & 0x03) == 1;
  return 0;
}

DWORD CMediumInfoModel::CloseSession(bool closeDisc) {
  platform::CDrive* drive = SelectedDrive();
  auto* ex = dynamic_cast<platform::CDriveEx*>(drive);
  // The cast of a null pointer is null too, so this covers both no selection and a drive without
  // the extended interface. In either case 0 is returned and no close is attempted.
  if (!ex) return 0;
  if (!m_haveInfo) {
    int count = 0;
    if (DWORD rc = drive->GetDiscSessionTrackInfo(&m_info, nullptr, nullptr, &count, 1)) return rc;
    m_haveInfo = true;
  }
  return ex->CloseSession(SessionCloseMode(m_info), closeDisc ? 1 : 0, nullptr);
}

DWORD CMediumInfoModel::Eject() {
  platform::CDrive* drive = SelectedDrive();
  if (!drive) return 0;
  DWORD rc = drive->OpenTray(1);
  // The fields are cleared even if the tray call failed, so the result is kept until after that.
  Clear();
  return rc;
}

// ---- drive speeds

CWriteSpeedModel::CWriteSpeedModel(const std::vector<platform::CDrive*>& drives)
    : m_drives(ListedOpticalDrives(drives)), m_selected(m_drives.empty() ? -1 : 0) {}

platform::CDrive* CWriteSpeedModel::SelectedDrive() const {
  return m_selected >= 0 && size_t(m_selected) < m_drives.size() ? m_drives[size_t(m_selected)].drive : nullptr;
}

CString CWriteSpeedModel::Text(UINT id) const {
  auto it = m_texts.find(id);
  // A lookup by find adds no entry, so asking for an unset text leaves the map unchanged.
  return it != m_texts.end() ? it->second : CString();
}

void CWriteSpeedModel::Refresh() {
  m_texts.clear();
  platform::CDrive* drive = SelectedDrive();
  if (!drive) return;
  platform::DRIVE_INFO info{};
  BYTE page[platform::kCapabilitiesPageBytes] = {};
  // Both queries must succeed before any text is set. After a failure the texts are empty and
  // m_setting keeps its earlier value.
  if (drive->GetDriveInfo(&info) != platform::kOptOk ||
      drive->ModeSensePage(platform::kModePageCapabilities, page, sizeof page) != platform::kOptOk)
    return;
  const CString unknown = OpticalText(266);
  // The loop below relies on the ids from kGeneralMask to kFlagF, 1205 to 1212, staying
  // consecutive.
  if (info.driveClass != 1) {
    // A drive that cannot write reports no write speeds or capabilities.
    for (UINT id = kGeneralMask; id <= kFlagF; ++id) m_texts[id] = unknown;
  } else {
    m_texts[kGeneralMask] = SpeedMaskText(info.writeSpeedMask);
    // The CD-RW mask counts only with capabilityC set, while the next two masks show as unknown
    // when they are zero.
    m_texts[kCdRwMask] = info.capabilityC ? SpeedMaskText(info.cdRwSpeedMask) : unknown;
    m_texts[kDvdRMask] = info.dvdRwSpeedMask ? SpeedMaskText(info.dvdRwSpeedMask) : unknown;
    m_texts[kBdMask] = info.bdSpeedMask ? SpeedMaskText(info.bdSpeedMask) : unknown;
    m_texts[kFlagE] = YesNo(info.capabilityE);
    m_texts[kFlagG] = YesNo(info.capabilityG);
    m_texts[kFlagAOrB] = YesNo(info.capabilityA || info.capabilityB);
    m_texts[kFlagA] = YesNo(info.capabilityA);
    m_texts[kFlagCOrD] = YesNo(info.capabilityC || info.capabilityD);
    m_texts[kFlagF] = YesNo(info.capabilityF);
  }
  // The page stores its numbers high byte first: bytes 0x21 and 0x00 make 8448 kB/s, which is
  // "48x(CD)".
  DWORD fastest = DWORD(page[8]) << 8 | page[9];
  DWORD current = DWORD(page[14]) << 8 | page[15];
  // 255 is in neither the DVD nor the BD range, so if the query leaves it unchanged, the speed is
  // given in CD units.
  BYTE type = 255;
  drive->GetMediumType(&type);
  m_texts[kReadSpeed] = ReadSpeedText(std::max(fastest, current), type);
  m_texts[kReadsCdRw] = YesNo(page[2] & platform::kCapabilityReadsCdRw);
  m_setting = info.driveSetting;
  m_texts[kSettingText] = OpticalText((info.bdSpeedMask & 0xFFFF) ? 32 : 33);
}

bool CWriteSpeedModel::Ok(const std::function<void(platform::CDrive&)>& save) {
  platform::CDrive* drive = SelectedDrive();
  if (!drive) return false;
  // The setting goes to the drive before `save` is called with that drive; an empty `save` is
  // allowed.
  drive->SetDriveSetting(m_setting);
  if (save) save(*drive);
  return true;
}

}  // namespace vaultdesk::tools
