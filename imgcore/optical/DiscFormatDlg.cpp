/*
 * Runs a disc erase and format as a state machine advanced by a timer tick, and turns drive error
 * codes into text. StartErase picks the speed and a time estimate and opens the erasing phase;
 * OnTick polls the drive and hands over to FormatDisc, whose command reports back through
 * FormatUnitCallback. That callback finds its dialog through g_current and opens the formatting
 * phase, which later ticks poll for completion. Failures are left in m_result, and a non-zero
 * value there ends the run on the next tick.
 */
#include "imgcore/optical/DiscFormatDlg.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <memory>

namespace imgcore {

namespace {

// The drive library's callback carries no context: the one running dialog.
CDiscFormatDlg* g_current = nullptr;

constexpr BYTE kMediumDvdMinusRw = 2;
constexpr BYTE kMediumDvdPlusRw = 3;
constexpr BYTE kMediumDvdRam = 6;

// Chooses how OnTick recognises the end of a format: these media are judged by the disc
// information, the others by the mode of track 1.
bool BackgroundFormatted(BYTE medium) { return medium == kMediumDvdPlusRw || medium == kMediumDvdRam; }
bool DvdRewritable(BYTE medium) { return medium == kMediumDvdMinusRw || BackgroundFormatted(medium); }

// Most significant byte first, as SCSI data is laid out: 00 23 05 40 gives 2295104. Each byte is
// widened to DWORD before the shift, so a high first byte can't overflow a signed int.
DWORD Be32(const BYTE* p) { return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | DWORD(p[3]); }
void PutBe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * (3 - i)));
}

const char16_t* ErrorTextOf(DWORD code) {
  switch (code) {
    case 0: return u"";
    case 1: return u"Memory allocation failed!";
    case 2: return u" Not enough space!";
    case 3: return u"A file with the same filename already exists.";
    case 14: return u"Incompatible format (session) on the CD.";
    case 15: return u"The directory cannot be found.";
    case 16: return u"Exceeded the maximum number of tracks.";
    case 17: return u"No supported CD-Recorder found.";
    case 18: return u"Failed to open a device.";
    case 19: return u"Device IO error.";
    case 29: return u"File Allocation Table (FAT) Error! Please Run ScanDisk and Defragmentation, then try again.";
    case 100: return u"SRB being processed.";
    case 102: return u"SRB aborted.";
    case 103: return u"Unable to abort SRB.";
    case 104: return u"SRB completed with error.";
    case 105: return u"ASPI time out.";
    case 106: return u"Invalid ASPI command.";
    case 107: return u"Invalid host adapter number.";
    case 108: return u"Device not installed.";
    case 109: return u"Invalid parameter set in SRB.";
    case 110: return u"ASPI for windows failed to initialize.";
    case 111: return u"No resources available to execute command.";
    case 112: return u"Buffer size too big to handle!";
    case 113: return u"ASPI for windows failed.";
    case 200: return u"Invalid parameter for the  API function.";
    case 201: return u"User cancelled.";
    case 411: return u"The source format is not supported in this version.";
    case 1000: return u"Unknown error.";
    case 1002: return u"Drive is busy!";
    case 1003: return u"Medium error.";
    case 1004: return u"Hardware error.";
    case 1005: return u"Illegal request.";
    case 1006: return u"Unit attention.";
    case 1007: return u"Blank check.";
    case 1008: return u"Vendor specific error.";
    case 1009: return u"Aborted command.";
    case 1010: return u"Volume overflow.";
    case 1011: return u"Miscompare.";
    case 1012: return u"Data buffer under run.";
    case 1013: return u"This CD is incompatible with the current writing method.";
    case 1014: return u"CD writing error.";
    case 1015: return u"No disc found on drive.";
    default: return u"Unknown error!";
  }
}

}  // namespace

CString OpticalSystemErrorText(DWORD code) {
  std::u16string message = platform::Win32ErrorText(code);
  if (message.size() > 260) message.resize(260);
  return CString(message);
}

BOOL FormatOpticalErrorText(DWORD code, CString& text, BOOL system) {
  if (system) {
    text = OpticalSystemErrorText(code);
  } else {
    // Code 1015 gives "No disc found on drive.(1015)" and a line break. Unlisted codes share one
    // text, so the number is what tells them apart.
    text.Format(u"%s(%d)\r\n", ErrorTextOf(code), static_cast<int>(code));
  }
  // Judged by the number alone, so a system code that happens to equal one of these four also
  // returns FALSE.
  return (code == 2 || code == 201 || code == 1002 || code == 1015) ? FALSE : TRUE;
}

void ShowOpticalError(IDialogHost& host, DWORD code, BOOL system) {
  CString text;
  FormatOpticalErrorText(code, text, system);
  host.MessageBox(text, CString(u"Qvr Keepline 5"), msgbox::kOk | msgbox::kIconExclamation);
}

CDiscFormatDlg::CDiscFormatDlg(IDialogHost& host, platform::CDrive* drive, BYTE mediumType, DiscFormatOptions options)
    : m_host(host), m_options(std::move(options)), m_drive(drive), m_mediumType(mediumType) {}

CDiscFormatDlg::~CDiscFormatDlg() {
  // Cleared only while it still points here, so destroying an older dialog doesn't cut off a newer
  // one that has registered since.
  if (g_current == this) g_current = nullptr;
  if (m_awake) m_host.KeepAwake(false);
}

CString CDiscFormatDlg::Text(UINT id) const { return m_options.loadText ? m_options.loadText(id) : CString(); }

void CDiscFormatDlg::OnInitDialog() {
  m_elapsedText.Empty();
  // Registered before any drive command is sent, because the callback drops a request when no
  // dialog is current.
  g_current = this;
  m_elapsed = 0;
  m_estimate = 120;
  m_result = 0;
  m_formatting = 0;
  m_erasing = 0;
  if (m_drive) m_drive->OpenDevice();
  StartErase();
}

void CDiscFormatDlg::StartErase() {
  m_speed = 255;
  m_erasing = 0;
  m_formatting = 0;
  if (m_drive) {
    auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
    int count = 0;
    // The medium type given to the constructor stays in force when this read fails.
    if (m_drive->GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, &count, 0) == 0) m_mediumType = info->mediumType;
  }
  m_timerRunning = true;
  m_estimate = 120;
  if (m_drive) m_drive->GetMaxWriteSpeed(1, &m_speed);
  // Integer division comes first: speed 4 gives 120 / 4 * 2 = 60 seconds, speed 7 gives 17 * 2 =
  // 34. Above 120 the result is 0, which SetProgress ignores.
  if (m_speed > 2) m_estimate = 120 / m_speed * 2;
  if (BackgroundFormatted(m_mediumType)) return;
  SetProgress(0, static_cast<DWORD>(m_estimate));
  // DVD-RW isn't blanked, yet still enters the erasing phase; OnTick doesn't require it to be
  // empty and moves on to the format once the drive answers.
  if (m_mediumType != kMediumDvdMinusRw) {
    m_statusText = Text(634);
    if (m_drive) m_drive->Blank(1, 0, m_speed, static_cast<BYTE>(m_estimate / 60), nullptr);
  }
  m_erasing = 1;
}

void CDiscFormatDlg::SetProgress(DWORD done, DWORD total) {
  if (total == 0) return;
  // Clamped, so a run that outlasts its estimate stays at 100; the 64-bit product keeps large
  // totals from overflowing.
  const DWORD percent = static_cast<DWORD>(uint64_t(std::min(done, total)) * 100 / total);
  if (static_cast<int>(percent) == m_lastPercent) return;
  m_lastPercent = static_cast<int>(percent);
  m_currentPercent = percent;
  m_range = 100;
  if (done == 0) m_rangeSet = true;
}

void CDiscFormatDlg::OnTick() {
  if (m_done) return;
  ++m_elapsed;
  const unsigned seconds = static_cast<unsigned>(std::max(m_elapsed, 0));
  m_elapsedText.Format(u"%s %02u:%02u:%02u", Text(635).GetString(), seconds / 3600, seconds / 60 % 60, seconds % 60);
  // Tested before either phase, so a failure recorded by the callback wins even if the same
  // callback also set m_formatting.
  if (m_result != 0) {
    m_done = true;
    return;
  }
  if (!m_drive) return;
  if (m_erasing) {
    SetProgress(static_cast<DWORD>(m_elapsed), static_cast<DWORD>(m_estimate));
    platform::MMC_DISC_INFO disc{};
    // A drive that is still busy isn't an error here; the next tick asks again.
    if (m_drive->TestUnitReady(0) != 0 || m_drive->ReadDiscInfo(&disc) != 0) return;
    if ((disc.status & platform::kDiscStatusMask) != 0 && !DvdRewritable(m_mediumType)) return;
    // Cleared before FormatDisc, which waits with the window live: a tick arriving during that
    // wait must not start a second format.
    m_erasing = 0;
    DWORD capacity = 0;
    int divisor = 21;
    if (DvdRewritable(m_mediumType)) {
      platform::FORMAT_CAPACITY_DATA capacities{};
      if (m_drive->ReadFormatCapacity(&capacities, sizeof capacities) == 0) capacity = Be32(capacities.descriptors[0].blocks);
      platform::DRIVE_INFO info{};
      m_drive->GetDriveInfo(&info);
      // Read by raw offset, so it depends on the exact layout of DRIVE_INFO. Bit 1 takes
      // precedence over bit 0; with neither set, as in the zeroed structure, the divisor is 21.
      const BYTE flags = reinterpret_cast<const BYTE*>(&info)[109];
      if (flags & 2) divisor = BackgroundFormatted(m_mediumType) ? 21 : 18;
      else divisor = (flags & 1) ? 9 : 21;
    }
    // Without a known capacity the estimate is the floor.
    int estimate = static_cast<int>(capacity / 75 / static_cast<DWORD>(divisor));
    // Time already spent is added because m_elapsed isn't restarted: after 40 seconds the floor
    // gives 3480 + 40 + 60 = 3580. The bar then drops to 0 and resumes at 40 * 100 / 3580 = 1
    // percent.
    m_estimate = std::max(estimate, 3480) + m_elapsed + 60;
    SetProgress(0, static_cast<DWORD>(m_estimate));
    SetProgress(static_cast<DWORD>(m_elapsed), static_cast<DWORD>(m_estimate));
    // Records the request so that it is undone once: by FinishFormat, by the failed track check,
    // or else by the destructor.
    m_awake = true;
    m_host.KeepAwake(true);
    FormatDisc(capacity);
    return;
  }
  if (m_formatting) {
    SetProgress(static_cast<DWORD>(m_elapsed), static_cast<DWORD>(m_estimate));
    if (BackgroundFormatted(m_mediumType)) {
      platform::MMC_DISC_INFO disc{};
      if (m_drive->ReadDiscInfo(&disc) == 0 && (disc.flags & 3) == 3) FinishFormat();
      return;
    }
    platform::MMC_TRACK_INFO track{};
    if (m_drive->TestUnitReady(0) != 0 || m_drive->ReadTrackInfo(1, &track) != 0) return;
    const BYTE mode = track.trackMode & 0x0F;
    const bool packet = (track.dataMode & 0x20) != 0;
    // Accepts only a track that matches what FormatDisc asked for: packet mode for CD, mode 4 for
    // DVD. A readable track of another kind means the format failed.
    if ((packet && (mode == 5 || mode == 7)) || (DvdRewritable(m_mediumType) && mode == 4)) {
      FinishFormat();
    } else {
      m_result = kResultFailed;
      if (m_awake) m_host.KeepAwake(false);
      m_awake = false;
    }
  }
}

void CDiscFormatDlg::FinishFormat() {
  m_formatting = 0;
  m_done = true;
  // A format that ends ahead of the estimate still shows a full bar.
  if (m_currentPercent != 100) SetProgress(static_cast<DWORD>(m_estimate), static_cast<DWORD>(m_estimate));
  if (m_awake) m_host.KeepAwake(false);
  m_awake = false;
}

// Needs a drive: m_drive is used unchecked here, and OnTick returns earlier when there is none.
// `capacity` is in blocks and goes into the command only for the background formatted media.
void CDiscFormatDlg::FormatDisc(DWORD capacity) {
  auto& wp = m_writeParameters;
  wp = platform::MMC_WRITE_MODE_PAGE_INFO{};
  wp.blockSize = 2048;
  wp.audioPauseLength = 150;
  if (DvdRewritable(m_mediumType)) {
    wp.afterBlockSize = m_options.dvdByteAfterBlockSize;
    wp.trackMode = 4;
    wp.fixedPackets = 0;
    wp.dataBlockType = 8;
    wp.sessionFormat = 0;
    wp.packetSize = m_mediumType == kMediumDvdMinusRw ? 16 : 32;
  } else {
    wp.trackMode = 5;
    wp.fixedPackets = 1;
    wp.dataBlockType = 10;
    wp.sessionFormat = 0x20;
    wp.packetSize = 32;
    wp.subHeader[2] = 8;
  }
  // Four header bytes, then one descriptor whose length, 8, is in byte 3; together they make the
  // 12 bytes passed to FormatUnit. For CD the descriptor stays all zero.
  m_parameterList.fill(0);
  m_parameterList[1] = 0x82;
  m_parameterList[3] = 8;
  m_formatCode = 7;
  bool send = true;
  if (BackgroundFormatted(m_mediumType)) {
    PutBe32(&m_parameterList[4], capacity);
    m_parameterList[8] = 0x98;
    m_parameterList[11] = 0;
    m_formatCode = 1;
    platform::MMC_DISC_INFO disc{};
    if (m_drive->ReadDiscInfo(&disc) == 0) {
      const BYTE background = disc.flags & 3;
      if (background == 1) m_parameterList[11] |= 1;
      if (background == 2) {
        // A format already runs: follow it to its end instead of sending another.
        m_cancelEnabled = true;
        send = false;
        m_formatting = 1;
      }
    }
  } else if (m_mediumType == kMediumDvdMinusRw) {
    platform::MMC_DISC_INFO disc{};
    platform::MMC_TRACK_INFO track{};
    const bool discRead = m_drive->ReadDiscInfo(&disc) == 0;
    const bool trackRead = m_drive->ReadTrackInfo(1, &track) == 0;
    const bool empty = discRead && (disc.status & platform::kDiscStatusMask) == 0;
    // Taken when track 1 is readable and either the disc is empty or bit 0 of validFlags is clear.
    // Otherwise format code 7 and the zero descriptor set above are sent. A failed disc read
    // counts as not empty.
    if (trackRead && !(!empty && (track.validFlags & 1))) {
      m_formatCode = 1;
      PutBe32(&m_parameterList[4], 0);
      m_parameterList[8] = empty ? 0x54 : 0x4C;
      m_parameterList[9] = 0;
      m_parameterList[10] = 0;
      m_parameterList[11] = 0x10;
    }
  }
  if (!send) return;
  m_statusText = Text(633);
  m_formatSent = true;
  // The callback may already have stored a result by the time this returns, so the check below
  // doesn't overwrite it.
  const DWORD rc = m_drive->FormatUnit(&wp, m_formatCode, 0, 1, 0, m_parameterList.data(), 12, &FormatUnitCallback);
  // A command refused before it reached the drive never calls back.
  if (rc != 0 && m_result == 0) m_result = kResultFailed;
  m_host.Wait(5000, m_options.waitCursor);
}

void CDiscFormatDlg::FormatUnitCallback(platform::SRB_ExecSCSICmd* request) {
  CDiscFormatDlg* dialog = g_current;
  if (!dialog || !request) return;
  // 4 is the FORMAT UNIT opcode; other requests don't open the formatting phase, though an error
  // in one still fails the run.
  if (request->cdb[0] == 4) dialog->m_formatting = 1;
  if (request->status == platform::kSrbError) {
    if (dialog->m_options.reportFailedRequest && dialog->m_drive) {
      platform::DRIVE_INFO info{};
      dialog->m_drive->GetDriveInfo(&info);
      ShowOpticalError(dialog->m_host, platform::GetErrorCode(request, &info, 4, 0), FALSE);
    }
    dialog->m_result = kResultFailed;
  }
}

bool CDiscFormatDlg::OnCancel() {
  if (m_host.MessageBox(Text(153), m_options.caption, msgbox::kYesNo) != msgbox::kIdYes) return false;
  // Ends only the dialog's run; no command goes to the drive. Answering anything but Yes leaves
  // the state untouched.
  m_result = kResultCancelled;
  m_done = true;
  return true;
}

void CDiscFormatDlg::OnDestroy() {
  m_timerRunning = false;
  // A callback that arrives after the window has gone finds no dialog and does nothing.
  if (g_current == this) g_current = nullptr;
}

}  // namespace imgcore
