/*
 * Builds the list of write speeds for an optical drive and carries disc options between an option
 * set and the media page controls. On opening, a page has the base class fill the list from the
 * drive, append the fixed texts and copy everything into the list control; then it shows the saved
 * disc values. Applying reads the controls back and uses the control's selection as an index into
 * the same list object, so both must keep the same order in between. The backup page works on the
 * options and drive it was constructed with, the migration page on what its host returns.
 */
#include "vaultdesk/backup/options/MediaPages.h"

#include "jobdef/document/DeskStrings.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "platform/optical/Drive.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <cstring>
#include <memory>

namespace vaultdesk::options {

using platform::DISC_SESSION_TRACK_INFO;
using platform::DRIVE_INFO;
using platform::kOptBusy;
using platform::kOptOk;

namespace {

// Speeds of the mask bits, fastest first, with their texts; the DVD text
// stands for the speeds up to 16 on a disc of profile 10.
struct MaskSpeed {
  int bit;
  BYTE speed;
  UINT text;
  UINT dvdText;  // 0: none
};
// The order matters: Fill walks the rows from the top and falls back to the first entry, so the
// fastest speed taken becomes the default. A mask bit without a row, such as bit 7, is ignored.
constexpr MaskSpeed kMaskSpeeds[] = {
    {28, 56, 725, 0}, {27, 54, 723, 0}, {26, 52, 720, 0}, {25, 50, 719, 0}, {24, 48, 715, 0}, {22, 44, 721, 0},
    {21, 42, 722, 0}, {20, 40, 714, 0}, {18, 36, 713, 0}, {16, 32, 712, 0}, {14, 28, 711, 0}, {12, 24, 710, 0},
    {10, 20, 709, 0}, {8, 16, 708, 730}, {6, 12, 706, 728}, {5, 10, 705, 727}, {4, 8, 704, 726}, {3, 6, 703, 729},
    {2, 4, 702, 724}, {1, 2, 701, 717}, {0, 1, 700, 716},
};
constexpr UINT kDvdText2xPlus = 718;  // 2.4x of the disc types 3, 4 and 6
constexpr BYTE kDvdProfile = 10;

constexpr const char16_t* kFixedSpeedTexts[] = {u"2x",  u"4x",  u"6x",  u"8x",  u"10x", u"12x", u"16x", u"20x",
                                                u"24x", u"28x", u"32x", u"36x", u"40x", u"48x", u"50x", u"52x"};

constexpr int kBusyTries = 3;

// Type 0 counts as CD, and Fill also starts from 0 when the disc query fails, so speeds are then
// read as CD speeds unless GetAllWriteSpeeds changes the type.
bool IsCdMedium(BYTE type) { return type == 0 || type == 12 || type == 13; }
bool IsBdMedium(BYTE type) { return type == 31 || type == 32 || type == 33; }

// The records are large; zeroed as the library expects.
std::unique_ptr<DISC_SESSION_TRACK_INFO> ZeroTrackInfo() {
  auto info = std::make_unique<DISC_SESSION_TRACK_INFO>();
  std::memset(info.get(), 0, sizeof *info);
  return info;
}

}  // namespace

// The bits are those of kMaskSpeeds: a mask of 0x1C means 8x, 6x and 4x.
DWORD GetMediumSpeedMask(platform::CDrive& drive) {
  DRIVE_INFO info;
  std::memset(&info, 0, sizeof info);
  drive.GetDriveInfo(&info);
  auto track = ZeroTrackInfo();
  // Starting as busy lets the first attempt run; any other result, good or bad, ends the loop.
  DWORD rc = kOptBusy;
  for (int attempt = 0; attempt < kBusyTries && rc == kOptBusy; ++attempt) {
    std::memset(track.get(), 0, sizeof *track);
    int count = 0;
    rc = drive.GetDiscSessionTrackInfo(track.get(), nullptr, nullptr, &count, 1);
  }
  if (rc != kOptOk) return info.writeSpeedMask;
  const BYTE type = track->mediumType;
  BYTE maximum = 0, current = 0;
  drive.GetWriteSpeed(&maximum, &current);
  if (type == 1 || type == 4) return info.dvdRSpeedMask;
  if (type == 2 || type == 3 || type == 6) return info.dvdRwSpeedMask;
  WORD status = 0;
  int second = 0;
  if (drive.GetDiscStatus(&status, &second) != kOptOk || second == 0) return info.writeSpeedMask;
  const DWORD m = info.cdRwSpeedMask;
  // Below 4 only the bits of 1x and 2x can be set, and the mask is returned without asking for the
  // recommended range.
  if (m < 4) return m;
  BYTE lowest = 0, highest = 0;
  if (drive.GetCLVRecSpeed(&lowest, &highest) != kOptOk || lowest == 0 || highest == 0) return m;
  if (highest < 4) return 2;  // 2x alone
  // Keeps 1x to 6x: with a highest speed of 6, a mask of 0x3F becomes 0x0F and loses 8x and 10x.
  if (highest < 8) return m & 0x0Fu;
  if (lowest == 4) return m & 0xFFFCu;
  return m;
}

// ---- CWriteSpeedList

void CWriteSpeedList::Clear() {
  m_entries.clear();
  m_selection = -1;
  m_fixedStart = 0;
}

// When two entries share a value, the later one takes the selection over.
void CWriteSpeedList::Add(DWORD speed, const CString& text, DWORD savedSpeed) {
  m_entries.push_back(WriteSpeedEntry{text, speed});
  if (speed == savedSpeed) m_selection = static_cast<int>(m_entries.size()) - 1;
}

// The speeds the drive reports come first. Probing the mask sets real speeds on the drive, so it
// runs only when the first source added no entry, and it needs the speed read beforehand to undo
// its changes.
bool CWriteSpeedList::Fill(platform::CDrive* drive, DWORD savedSpeed) {
  if (!drive) return m_selection >= 0;
  DRIVE_INFO info;
  std::memset(&info, 0, sizeof info);
  drive->GetDriveInfo(&info);
  auto track = ZeroTrackInfo();
  int count = 0;
  BYTE type = 0, profile = 0;
  if (drive->GetDiscSessionTrackInfo(track.get(), nullptr, nullptr, &count, 1) == kOptOk) {
    type = track->mediumType;
    profile = track->discClass;
  }
  BYTE maximum = 204, current = 204;
  const bool knewSpeed = drive->GetWriteSpeed(&maximum, &current) == kOptOk;
  if (!knewSpeed) maximum = 0;
  const BYTE speedBefore = current;
  const DWORD mask = GetMediumSpeedMask(*drive);
  int burnProof = 0;
  drive->BurnProofForKPL(&burnProof);

  Clear();
  // A zero ends the reported speeds, so the array starts out as zeros.
  DWORD speeds[32] = {};
  BYTE medium = type;
  if (drive->GetAllWriteSpeeds(speeds, 32, &medium) == kOptOk && speeds[0] != 0) {
    for (DWORD kbps : speeds) {
      if (kbps == 0) break;
      double factor;
      CString text;
      if (IsCdMedium(medium)) {
        factor = CdSpeedFromKBps(kbps);
        text = FormatCdSpeed(static_cast<int>(factor), CString());
      } else if (IsBdMedium(medium)) {
        factor = BdSpeedFromKBps(kbps);
        text = FormatBdSpeed(static_cast<int>(factor), CString());
      } else {
        factor = DvdSpeedFromKBps(kbps);
        text = FormatDvdSpeed(factor, CString());
      }
      // Factors outside 1 to 100 give no entry. On Blu-ray the first such value ends the list; on
      // other media the next value is still tried.
      if (factor < 1 || factor > 100) {
        if (IsBdMedium(medium)) break;
        continue;
      }
      // The value loses its fraction while the DVD text is made from the full factor: 2.4 is kept
      // as 2, the same value as 2.0.
      Add(static_cast<DWORD>(factor), text, savedSpeed);
    }
  }
  if (m_entries.empty()) {
    bool probed = false;
    // The first pass lists what the drive confirms. If that leaves nothing, the second lists all
    // mask speeds that have a row, confirmed or not. A mask without such bits leaves the list
    // empty.
    for (int pass = 0; pass < 2 && m_entries.empty(); ++pass) {
      Clear();
      for (const MaskSpeed& s : kMaskSpeeds) {
        if (!(mask & (1u << s.bit))) continue;
        probed = true;
        drive->SetWriteSpeed(s.speed);
        // Zeroed for each speed, so a read-back that writes nothing confirms no row; the slowest
        // row is 1.
        BYTE max = 0, now = 0;
        drive->GetWriteSpeed(&max, &now);
        const bool dvd = profile == kDvdProfile && s.dvdText != 0;
        UINT dvdText = s.dvdText;
        if (s.speed == 2 && (type == 3 || type == 4 || type == 6)) dvdText = kDvdText2xPlus;
        if (pass == 1 || now == s.speed) {
          Add(s.speed, LoadDeskString(dvd ? dvdText : s.text), savedSpeed);
        } else if (s.speed <= 16 && profile == kDvdProfile && max >= s.speed && now <= (s.speed == 1 ? 2 : s.speed)) {
          // A disc of profile 10 may settle below the speed asked for. With 8 set, a maximum of 16
          // and a read-back of 6 still list speed 8, while a read-back of 12 does not. For speed 1
          // a read-back of 2 is accepted.
          Add(s.speed, LoadDeskString(dvdText), savedSpeed);
        }
      }
    }
    // Probing is no reason to change what the drive writes at.
    if (probed && knewSpeed) drive->SetWriteSpeed(speedBefore);
  }
  // A saved speed of 0 matches no entry added above, since their values start at 1, so it ends on
  // the first entry too.
  if ((savedSpeed == 0 || m_selection < 0) && !m_entries.empty()) m_selection = 0;
  m_fixedStart = m_entries.size();
  return m_selection >= 0;
}

// The selection is left alone: it still points at a drive entry or is -1.
void CWriteSpeedList::AppendFixedTexts() {
  m_fixedStart = m_entries.size();
  for (const char16_t* text : kFixedSpeedTexts) m_entries.push_back(WriteSpeedEntry{CString(text), 0});
}

// The search starts behind the drive's entries, so a drive entry with the same text is not found.
int CWriteSpeedList::FindFixedText(const CString& text) const {
  for (size_t i = m_fixedStart; i < m_entries.size(); ++i)
    if (m_entries[i].text == text) return static_cast<int>(i);
  return -1;
}

std::vector<CString> CWriteSpeedList::Texts() const {
  std::vector<CString> texts;
  texts.reserve(m_entries.size());
  for (const WriteSpeedEntry& e : m_entries) texts.push_back(e.text);
  return texts;
}

// ---- CMediaPageBase

void CMediaPageBase::FillSpeedControls(IOptionPageControls& controls, platform::CDrive* drive, DWORD savedSpeed,
                                       CString* chosen) {
  // Without a drive, Fill leaves the list as it is; clearing first keeps out entries of an earlier
  // filling.
  m_speeds.Clear();
  if (m_speeds.Fill(drive, savedSpeed) && chosen) *chosen = m_speeds.Selected()->text;
  m_speeds.AppendFixedTexts();
  controls.SetItems(kIdcMediaWriteSpeed, m_speeds.Texts());
  ShowSelection(controls);
}

void CMediaPageBase::ShowSelection(IOptionPageControls& controls) {
  controls.SetSelection(kIdcMediaWriteSpeed, m_speeds.Selection());
}

// Goes by the application's drive list, not by the drive that filled the speeds, so the control
// can be enabled while the job has no drive. A drive counts when its query succeeds and its class
// is not 10.
void CMediaPageBase::EnableSpeedList(IOptionPageControls& controls) {
  bool writer = false;
  for (const COpticalDriveEntry& entry : Ui().GetOpticalDrives()) {
    if (!entry.drive) continue;
    DRIVE_INFO info;
    std::memset(&info, 0, sizeof info);
    if (entry.drive->GetDriveInfo(&info) == kOptOk && info.driveClass != 10) writer = true;
  }
  controls.Enable(kIdcMediaWriteSpeed, writer);
}

// An interface value other than 'h' or 'i' leaves both boxes clear; StoreControls then writes 'i'
// unless the first one gets checked.
void CMediaPageBase::ShowDiscControls(IOptionPageControls& controls, const DiscOptions& disc) {
  controls.SetCheck(kIdcMediaEject, disc.eject ? kChecked : kUnchecked);
  controls.SetCheck(kIdcMediaAppend, disc.containData == kContainDataAppend ? kChecked : kUnchecked);
  controls.SetCheck(kIdcMediaOverwrite, disc.containData == kContainDataOverwrite ? kChecked : kUnchecked);
  controls.SetCheck(kIdcMediaPrompt, disc.containData == kContainDataAsk ? kChecked : kUnchecked);
  controls.SetCheck(kIdcMediaScsi, disc.deviceInterface == 'h' ? kChecked : kUnchecked);
  controls.SetCheck(kIdcMediaIde, disc.deviceInterface == 'i' ? kChecked : kUnchecked);
  controls.SetLimitText(kIdcMediaDiscLabel, kDiscLabelLimit);
  controls.SetText(kIdcMediaDiscLabel, disc.discName);
}

void CMediaPageBase::StoreControls(IOptionPageControls& controls, DiscOptions& disc) {
  disc.eject = controls.GetCheck(kIdcMediaEject) == kChecked ? 1 : 0;
  if (controls.GetCheck(kIdcMediaAppend) == kChecked) disc.containData = kContainDataAppend;
  else if (controls.GetCheck(kIdcMediaOverwrite) == kChecked) disc.containData = kContainDataOverwrite;
  else disc.containData = kContainDataAsk;
  disc.method = controls.GetCheck(kIdcMediaTrackAtOnce) == kChecked ? kWriteMethodTrackAtOnce : kWriteMethodPacket;
  disc.deviceInterface = controls.GetCheck(kIdcMediaScsi) == kChecked ? 'h' : 'i';
  disc.discName = controls.GetText(kIdcMediaDiscLabel);
  const int selection = controls.GetSelection(kIdcMediaWriteSpeed);
  // A fixed text stores the speed 0 with it: choosing "16x" there gives maxWriteSpeed 0 and
  // writeSpeedText "16x".
  if (selection >= 0 && selection < static_cast<int>(m_speeds.Entries().size())) {
    disc.maxWriteSpeed = m_speeds.Entries()[selection].value;
    disc.writeSpeedText = m_speeds.Entries()[selection].text;
  }
}

// ---- CPageBkOptMedia

CPageBkOptMedia::CPageBkOptMedia(BackupOptions& options, IUiServices& ui, DWORD jobKind, platform::CDrive* drive,
                                 BackupOptions* documentOptions)
    : CMediaPageBase(kMediaPageTemplate, kMediaPageCaption, kMediaPageHelpTopic, options, ui),
      m_jobKind(jobKind),
      m_drive(drive),
      m_documentOptions(documentOptions) {}

// Job kind and drive pointer are taken once, so a later change in the document does not reach the
// page. The options are held by address and must outlive it.
CPageBkOptMedia::CPageBkOptMedia(BackupOptions& options, IUiServices& ui, CTarvik32Doc& document)
    : CPageBkOptMedia(options, ui, document.m_jobKind, document.m_destinationDrive, &document.m_options) {}

DiscOptions& CPageBkOptMedia::Disc() {
  return m_jobKind == kJobKindFileBackup ? Options().fileDisc : Options().imageDisc;
}

void CPageBkOptMedia::OnInitDialog(IOptionPageControls& controls) {
  controls.Enable(kIdcMediaPacketWriting, false);
  DiscOptions& disc = Disc();
  CString chosen;
  FillSpeedControls(controls, m_drive, disc.maxWriteSpeed, &chosen);
  // Appending the fixed texts does not move the selection, so an index of 0 or more means that
  // Fill succeeded and `chosen` was set.
  if (m_speeds.Selection() >= 0 && m_documentOptions) {
    DiscOptions& target = m_jobKind == kJobKindFileBackup ? m_documentOptions->fileDisc : m_documentOptions->imageDisc;
    target.writeSpeedText = chosen;
  }
  ShowDiscControls(controls, disc);
  // Shown whatever method is saved, so applying with this box still checked stores track-at-once.
  controls.SetCheck(kIdcMediaTrackAtOnce, kChecked);
  controls.SetCheck(kIdcMediaPacketWriting, kUnchecked);

  // An empty text picks the first entry, and one equal to a fixed text picks that entry, which
  // brings back a choice saved with speed 0. Any other text keeps Fill's selection. Trimming
  // changes the sheet's own copy.
  disc.writeSpeedText.Trim();
  if (disc.writeSpeedText.IsEmpty()) {
    m_speeds.Select(0);
  } else if (const int fixed = m_speeds.FindFixedText(disc.writeSpeedText); fixed >= 0) {
    m_speeds.Select(fixed);
  }
  ShowSelection(controls);
  EnableSpeedList(controls);
}

void CPageBkOptMedia::OnApply(IOptionPageControls& controls) { StoreControls(controls, Disc()); }

// ---- CPageMigOptMedia

CPageMigOptMedia::CPageMigOptMedia(IMigrationMediaHost& host, IUiServices& ui)
    : CMediaPageBase(kMediaPageTemplate, kMediaPageCaption, kMediaPageHelpTopic, host.DocumentOptions(), ui),
      m_host(host) {}

// The host is asked for drive and options at each opening, and the saved write method decides
// which method box is checked.
void CPageMigOptMedia::OnInitDialog(IOptionPageControls& controls) {
  controls.Enable(kIdcMediaPacketWriting, false);
  DiscOptions& disc = m_host.MigrationMedia();
  CString chosen;
  FillSpeedControls(controls, m_host.CurrentDrive(), disc.maxWriteSpeed, &chosen);
  if (m_speeds.Selection() >= 0) m_host.DocumentOptions().migrationDisc.writeSpeedText = chosen;
  ShowDiscControls(controls, disc);
  controls.SetCheck(kIdcMediaTrackAtOnce, disc.method == kWriteMethodTrackAtOnce ? kChecked : kUnchecked);
  controls.SetCheck(kIdcMediaPacketWriting, disc.method == kWriteMethodPacket ? kChecked : kUnchecked);
  // StoreControls goes by the control's selection index, not by this text.
  controls.SetText(kIdcMediaWriteSpeed, disc.writeSpeedText);
  EnableSpeedList(controls);
}

void CPageMigOptMedia::OnApply(IOptionPageControls& controls) { StoreControls(controls, m_host.MigrationMedia()); }

}  // namespace vaultdesk::options
