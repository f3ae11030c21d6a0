// Burning a partition image onto the discs of the job's optical drive: the
// disc session and segment file, the change of disc, the cut between
// segments, the segment tail, the read-back of a segment from the disc and
// the pass over a partition's streams with its Retry.
//
// Every closed segment is burnt as a session of its own (the next one on
// the same disc opens another session): a disc whose open segment fails
// then still holds its earlier segments, readable, and a Retry writes only
// the failed segment again, from its start, on a fresh disc.
#include "imgcore/disk/DiscBurn.h"

#include "common/JobLog.h"
#include "common/PromptClient.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageReport.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/DiscImageReaders.h"
#include "imgcore/disk/DiskBootRecord.h"
#include "imgcore/disk/FatWalkers.h"
#include "imgcore/disk/ImageVerify.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/SegmentCut.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/optical/DiscFormatDlg.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <memory>
#include <thread>

namespace imgcore {

namespace {

constexpr DWORD kTailFixedBytes = 229;  // SSEP 70 + DIMG 107 + ESEP 52

// SpanToNextDisc refuses a cut once this number is reached, so segment 255 can still be a
// partition's last one, but a stream that overflows it fails the job with 1133.
constexpr size_t kMaxDiscSegments = 255;

// For these medium codes IsMediumBlank reads the free room as a block count from the drive; for
// the others it divides the byte measure of GetFreeSpaceForKPL by the block size.
bool FreeBlocksFromDrive(BYTE type) {
  return type == 3 || type == 4 || type == 6 || type == 31 || type == 32 || type == 33;
}

}  // namespace

// With 10000 free blocks and packets of 32, 6928 blocks remain after the reserve; they fill 217
// packets, rounded up, which cost 1519 link blocks and leave 5409 for data. The tests before both
// subtractions keep the unsigned counts from wrapping: packets of one block would cost more links
// than there are blocks, and the answer is then 0.
ULONGLONG DiscUsableBytes(ULONGLONG freeBlocks, bool packetWriting, DWORD packetBlocks) {
  if (freeBlocks <= kDiscReservedBlocks) return 0;
  ULONGLONG blocks = freeBlocks - kDiscReservedBlocks;
  if (packetWriting && packetBlocks != 0) {
    const ULONGLONG links = 7 * ((blocks + packetBlocks - 1) / packetBlocks);
    blocks = blocks > links ? blocks - links : 0;
  }
  return std::min(blocks * kDiscBlock, kDiscFreeCeiling);
}

bool UsesRandomWrite(BYTE mediumType, BYTE writeMethod) {
  return writeMethod != 0 && (mediumType == platform::kMediumBdRRrm || mediumType == platform::kMediumBdRe);
}

// Each link range takes two values, its first and its second, so half the value limit is the
// number of ranges the tail can list. A packet size of 0 counts as 1, which keeps the ceiling
// above zero.
ULONGLONG RandomSegmentCeiling(DWORD packetBlocks) {
  return ULONGLONG(kMaxLinkValues / 2) * std::max<DWORD>(packetBlocks, 1) * kDiscBlock;
}

int IsMediumBlank(platform::CDrive* drive, const std::function<void(DWORD)>& sleep) {
  if (drive == nullptr) return 0;
  auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
  // Starting as busy lets the first attempt run. The loop repeats for a busy answer alone, and no
  // wait follows the third, so a busy drive costs two waits of 2000 ms before the disc counts as
  // not blank.
  DWORD rc = platform::kOptBusy;
  for (int attempt = 0; attempt < 3 && rc == platform::kOptBusy; ++attempt) {
    *info = platform::DISC_SESSION_TRACK_INFO{};
    rc = drive->GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, nullptr, 1);
    if (rc == platform::kOptBusy && attempt < 2) sleep(kDiscBusyWaitMs);
  }
  if (rc != 0) return 0;
  if ((info->discStatus & platform::kDiscStatusMask) == platform::kDiscStatusEmpty) return 1;
  ULONGLONG freeBlocks = 0;
  if (FreeBlocksFromDrive(info->mediumType)) {
    DWORD blocks = 0;
    if (drive->GetFreeBlockCount(&blocks) == 0) freeBlocks = blocks;
  } else {
    ULONGLONG bytes = 0;
    if (static_cast<platform::CDriveEx*>(drive)->GetFreeSpaceForKPL(bytes) == 0) freeBlocks = bytes / kDiscBlock;
  }
  ULONGLONG used = info->usedBlocks;
  // The used count of a DVD-RW may include its free blocks, so they are taken off before the test:
  // 1000 used and 1000 free means blank. The comparison prevents an unsigned wrap, and if the free
  // count could not be read it stays 0 and the used count stands as it is.
  if (info->mediumType == platform::kMediumDvdMinusRw && used >= freeBlocks) used -= freeBlocks;
  return used == 0 ? 1 : 0;
}

void DiscJobState::Wait(DWORD milliseconds) const {
  if (sleep) {
    sleep(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

namespace {

// One write of the open segment: the virtual file's random write (its link
// ranges kept) or the plain file's.
DWORD WriteOpenSegment(DiscJobState& d, const BYTE* bytes, DWORD count) {
  DWORD written = 0;
  DWORD rc = 0;
  if (d.randomWrite) {
    // The slots are zeroed first because AddLinkExtents stops at the first invalid one; slots the
    // library leaves untouched then end the list instead of adding stray ranges to the tail.
    platform::LINK_BLOCK_INFO slots[kDiscLinkSlots] = {};
    rc = d.session.VP_Write(bytes, count, &written, slots, kDiscLinkSlots);
    d.AddLinkExtents(slots, kDiscLinkSlots);
    if (rc == 0) d.virtualBytes += written;
  } else {
    rc = d.session.VP_WriteFile(bytes, count, &written);
  }
  // A write that reports success but takes fewer bytes than it was given counts as a write error,
  // since nothing here sends the remainder.
  return rc != 0 ? rc : written == count ? 0 : platform::kOptWriteError;
}

}  // namespace

// A large block goes straight to the library only when nothing is gathered, otherwise it would
// overtake earlier bytes. Pieces of 65536 bytes are held until the fourth brings the buffer to
// 262144 and flushes it. A result of 0 may therefore mean that the bytes are still in memory, and
// their fault can surface in a later Write or Flush.
DWORD DiscJobState::Write(const void* bytes, DWORD count) {
  const BYTE* p = static_cast<const BYTE*>(bytes);
  if (pending.empty() && count >= kDiscWriteGather) return WriteOpenSegment(*this, p, count);
  if (pending.capacity() < kDiscWriteGather) pending.reserve(kDiscWriteGather);
  pending.insert(pending.end(), p, p + count);
  return pending.size() >= kDiscWriteGather ? Flush() : 0;
}

// The buffer is emptied even when the write fails, so the bytes cannot be sent again by a second
// Flush: after an error the open segment has to be treated as lost.
DWORD DiscJobState::Flush() {
  if (pending.empty()) return 0;
  const DWORD rc = WriteOpenSegment(*this, pending.data(), static_cast<DWORD>(pending.size()));
  pending.clear();
  return rc;
}

// The ranges are stored flat, so slots (10, 20) and (30, 40) become 10, 20, 30, 40. The order of
// the writes is kept, because the tail receives this vector as it stands.
void DiscJobState::AddLinkExtents(const platform::LINK_BLOCK_INFO* slots, int count) {
  for (int i = 0; slots != nullptr && i < count && slots[i].valid != 0; ++i) {
    linkExtents.push_back(slots[i].first);
    linkExtents.push_back(slots[i].second);
  }
}

// Flush has to run before this call: once randomWrite is cleared, gathered bytes would go through
// VP_WriteFile instead of into the virtual file. virtualBytes and linkExtents are left alone, as
// the tail's records and the size taken in CloseDiscSegment still need them.
DWORD DiscJobState::CloseVirtualFile() {
  platform::LINK_BLOCK_INFO slots[kDiscLinkSlots] = {};
  const DWORD rc = session.VP_Close(slots, kDiscLinkSlots);
  AddLinkExtents(slots, kDiscLinkSlots);
  randomWrite = false;
  return rc;
}

// The sessionOpen and fileOpen flags are not touched here, so each caller clears them itself;
// OpenDiscSession would otherwise take the dropped session for an open one and skip opening
// another.
void DiscJobState::AbandonSession() {
  pending.clear();
  randomWrite = false;
  virtualBytes = 0;
  linkExtents.clear();
  session.CloseSession(1, 0, 0);
}

// The order matters: the session is dropped and the tray unlocked while the library is still
// initialised, and the drive pointer is cleared before the library goes. libraryHeld makes sure
// that a second call does not release the library twice.
void DiscJobState::Release() {
  AbandonSession();
  sessionOpen = fileOpen = false;
  if (drive != nullptr) drive->BlockCommand(static_cast<char>(letter), false);
  drive = nullptr;
  if (libraryHeld) {
    platform::CDWriterEx_Deinit();
    platform::CDReader_Deinit();
    libraryHeld = false;
  }
}

}  // namespace imgcore

using imgcore::DiscJobState;

namespace {

CString Caption() { return LoadImgcoreString(kImgIdsCaption); }

// The text is a string resource number. BurnPartitionToDisc passes its result codes here directly,
// so a code that reaches its Retry question also selects the message the user sees.
int AskUser(UINT text, DWORD flags) { return imgcore::PromptMessage(LoadImgcoreString(text), flags, Caption()); }

// "<name up to its first '.'>_00<n>.QPF": a closed segment on the disc.
CString DiscSegmentName(const CString& name, DWORD number) {
  // The cut is at the first dot, not the last: "disk.c.img" with number 2 gives "disk_002.QPF".
  // The number is not padded, so segment 12 ends in "_0012.QPF".
  const int dot = name.Find(u'.');
  CString closed;
  closed.Format(u"%s_00%u.QPF", (dot >= 0 ? name.Left(dot) : name).GetString(), number);
  return closed;
}

}  // namespace

// Gives 0 with the usable bytes, or 1101 without a drive, when the measure fails or when less than
// one block is free. Success can still come with 0 bytes, because the reserve and the link blocks
// are taken off afterwards, so callers compare the amount with their own minimum.
DWORD CFerrow32Doc::GetDiscFreeSpace(ULONGLONG* freeBytes, BYTE writeMethod) {
  *freeBytes = 0;
  if (m_disc.measureFree) return m_disc.measureFree(freeBytes);
  if (m_disc.drive == nullptr) return 1101;
  ULONGLONG bytes = 0;
  if (static_cast<platform::CDriveEx*>(m_disc.drive)->GetFreeSpaceForKPL(bytes) != 0 || bytes < imgcore::kDiscBlock) {
    return 1101;
  }
  const DWORD packet = imgcore::PacketSizeFromCode(m_disc.drive->GetPacketSizeForKPL());
  *freeBytes = imgcore::DiscUsableBytes(bytes / imgcore::kDiscBlock, writeMethod != 0, packet);
  return 0;
}

// Measures the disc, opens a session if asked and none is open, then opens the segment's data
// file; an empty name stops after the session. The result is 1101 for too little room, 1131 when
// the file cannot be created, or the library's own code when the session does not open. freeBytes
// is left as the room that callers turn into the segment's capacity.
DWORD CFerrow32Doc::OpenDiscSession(const CString& segmentName, bool openNew) {
  DiscJobState& d = m_disc;
  if (const DWORD rc = GetDiscFreeSpace(&d.freeBytes, d.writeMethod)) return rc;
  if (d.bootable) {
    // The boot image's room is kept free on every disc; a missing image
    // reserves nothing (and none is burnt).
    d.bootReserved = 0;
    platform::FileHandle image = platform::CreateFileW(d.bootImage.GetString(), GENERIC_READ, FILE_SHARE_READ,
                                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    LARGE_INTEGER size{};
    if (!d.bootImage.IsEmpty() && image.IsValid() && platform::GetFileSizeEx(image, &size) && size.QuadPart > 0) {
      d.bootReserved = static_cast<ULONGLONG>(size.QuadPart);
    }
    // Clamped at 0 because the boot image may be larger than the free room; the minimum test below
    // then refuses the disc.
    d.freeBytes = d.freeBytes > d.bootReserved ? d.freeBytes - d.bootReserved : 0;
  }
  if (d.freeBytes <= imgcore::kDiscMinimumFree) return 1101;
  if (openNew && !d.sessionOpen) {
    BYTE maximum = 0, current = 0;
    d.drive->GetWriteSpeed(&maximum, &current);
    d.speed = maximum < 16 ? 255 : 8;
    // The image's path is handed to the library only if the file was found with a size above 0,
    // the same condition under which room was reserved for it.
    const bool boot = d.bootable && d.bootReserved > 0;
    const CString temp = imgcore::GetAppDataFolder() + u"\\temp\\";
    if (const DWORD rc = d.session.OpenSession(d.drive, 1, d.discName.GetString(), 0, d.speed, d.writeMethod, 1, 1,
                                               d.bootable ? 3 : 0, 10, temp.GetString(), d.bootable ? 10 : 0,
                                               boot ? d.bootImage.GetString() : nullptr, 240, nullptr, nullptr,
                                               nullptr)) {
      return rc;
    }
    d.sessionOpen = true;
  }
  if (!segmentName.IsEmpty()) {
    BYTE medium = platform::kMediumNone;
    d.drive->GetMediumType(&medium);
    d.randomWrite = false;
    d.virtualBytes = 0;
    d.linkExtents.clear();
    // The set file is kept out of random-write mode by plainFile. For a segment the choice depends
    // on the medium now in the drive, so it is made again for each file and may change from one
    // disc to the next.
    if (!d.plainFile && imgcore::UsesRandomWrite(medium, d.writeMethod)) {
      // The data go to the session's virtual file; the tail follows in a
      // plain file under the segment's name when the segment closes.
      if (d.session.VP_Open(&d.virtualStart) != 0) return 1131;
      d.randomWrite = true;
      d.fileOpen = true;
      const DWORD packet = d.drive->GetPacketSizeForKPL();
      // Callers copy freeBytes into the segment capacity and the stream budget, so a limit on the
      // segment's size has to be applied to it here, before returning.
      d.freeBytes = std::min(d.freeBytes, imgcore::RandomSegmentCeiling(packet));
      return 0;
    }
    CString name = segmentName;
    const DWORD rc = d.session.VP_CreateFile(name, 0, 0, 1, openNew ? 0 : 1);
    if (rc != 0) {
      // The user is told about the clash here because the caller receives 1131 for every failed
      // creation and can no longer tell the cause.
      if (rc == platform::kOptFileExists) AskUser(234, imgcore::kMbTopmost);
      return 1131;
    }
    d.fileOpen = true;
  }
  return 0;
}

// Gives 0 or 1121. With `reopen` it also opens the session and the segment file, and repeats with
// another disc until that works or the user cancels; a failure's code chooses the text of the next
// question. Without it, the caller examines and opens the new disc itself.
DWORD CFerrow32Doc::RequestNextDisc(DWORD code, bool reopen, const CString& segmentName) {
  for (;;) {
    if (m_disc.drive != nullptr) m_disc.drive->OpenTray(1);
    const UINT text = code == 1101 ? 8105 : 293;
    const int answer = AskUser(text, imgcore::kMbRetryCancel | imgcore::kMbIconInformation | imgcore::kMbTopmost);
    if (answer != imgcore::kIdRetry) return 1121;
    m_disc.Wait(imgcore::kDiscWaitAfterNewDiscMs);
    if (!reopen) return 0;
    if (m_disc.eraseNeeded) ::PromptEraseDisc(m_disc.letter);
    // The list describes the disc in the drive, which has just been changed, so entries from the
    // previous disc would send the verification looking for files that are not there.
    m_disc.segmentsOnDisc.clear();
    code = OpenDiscSession(segmentName, true);
    if (code == 0) {
      m_disc.drive->BlockCommand(static_cast<char>(m_disc.letter), true);
      return 0;
    }
  }
}

namespace {

// The format dialog's surroundings on the job's thread, where no window is:
// its waits are the job's (injectable) sleeps, a failure's message goes to
// the console user through the prompt program and into the job log, and
// its "cancel?" question, asked only when the job itself was cancelled, is
// answered by that cancel.
class JobFormatHost : public IDialogHost {
 public:
  JobFormatHost(DiscJobState& disc, CJobLog& log) : m_disc(disc), m_log(log) {}
  int MessageBox(const CString& text, const CString& caption, UINT style) override {
    if ((style & msgbox::kTypeMask) == msgbox::kYesNo) return msgbox::kIdYes;
    m_log.WriteLine(u"Format disc error: " + text, ERROR_WRITE_FAULT);
    return imgcore::PromptMessage(text, style | msgbox::kTopmost, caption);
  }
  ULONGLONG Now() override { return static_cast<ULONGLONG>(time(nullptr)); }
  void Wait(DWORD milliseconds, bool) override { m_disc.Wait(milliseconds); }
  void KeepAwake(bool on) override { imgcore::KeepAwake(on); }

 private:
  DiscJobState& m_disc;
  CJobLog& m_log;
};

}  // namespace

// Gives 0 when the disc can be written as it is or was formatted, otherwise the code of the failed
// query or of the format. Of the media, only a DVD-RW goes on to the format.
DWORD CFerrow32Doc::PrepareRewritableDisc(platform::CDrive* drive) {
  if (drive == nullptr) return 0;
  if (m_disc.prepareRewritableDisc) return m_disc.prepareRewritableDisc(drive);
  auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
  const DWORD rc = drive->GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, nullptr, 1);
  // One return covers two cases: a failed query gives its code, and any other medium gives 0,
  // which rc holds at that point.
  if (rc != 0 || info->mediumType != platform::kMediumDvdMinusRw) return rc;
  // Formatting erases the disc: a DVD-RW that holds data is taken only for
  // appending (an agreed overwrite has erased it already), so it is written
  // as it is and never erased without an answer.
  if (imgcore::IsMediumBlank(drive, [this](DWORD ms) { m_disc.Wait(ms); }) == 0) return 0;
  JobFormatHost host(m_disc, m_jobLog);
  imgcore::DiscFormatOptions options;
  options.loadText = [](UINT id) { return LoadImgcoreString(id); };
  options.caption = Caption();
  imgcore::CDiscFormatDlg dialog(host, drive, platform::kMediumDvdMinusRw, options);
  // With no window or message loop, this loop plays the timer: it waits one period and calls
  // OnTick until the dialog reports that it is done. A cancelled job is offered to OnCancel in
  // each round, and ticking goes on while that declines. OnDestroy runs on both ways out, before
  // the result is read.
  dialog.OnInitDialog();
  while (!dialog.Done()) {
    if (m_diskImage.IsCancelled() && dialog.OnCancel()) break;
    m_disc.Wait(imgcore::CDiscFormatDlg::kTimerPeriodMs);
    dialog.OnTick();
  }
  dialog.OnDestroy();
  const DWORD result = dialog.Result();
  if (result != 0) m_jobLog.WriteLine(u"Format disc error!", result);
  return result;
}

// Uses the job's destination path as the tail's file name, which suits the last segment.
// SpanToNextDisc calls the longer form with the name of the segment it closes.
DWORD CFerrow32Doc::WriteDiscSegmentTail(CMappedFile* recordTable, CMappedFile* tableA, CMappedFile* tableB,
                                         bool last) {
  return WriteDiscSegmentTail(recordTable, tableA, tableB, last, m_diskImage.destinationPath);
}

// Ends the data of the open segment and appends the tables and records that describe it. Library
// faults are logged with their code and returned as 1133. The file and session stay open
// afterwards, and CloseDiscSegment must follow to burn them.
DWORD CFerrow32Doc::WriteDiscSegmentTail(CMappedFile* recordTable, CMappedFile* tableA, CMappedFile* tableB, bool last,
                                         const CString& tailName) {
  imgcore::ImageStreamJob& j = m_diskImage;
  imgcore::DiscJobState& d = m_disc;
  auto failed = [this](const char16_t* stage, DWORD rc) {
    CString line;
    line.Format(u"%sBurn CD failed(%u)", stage, rc);
    m_jobLog.WriteLine(line, rc);
    return DWORD{1133};
  };
  // The gathered data must go out first: the file size read below has to include them, and in
  // random-write mode they belong in the virtual file that is about to close.
  if (const DWORD rc = d.Flush()) return failed(u"[1]", rc);
  // In random-write mode the data lie in the virtual file: it is closed
  // with its last link ranges, and the tail goes into a plain file of the
  // segment's name, from its start.
  imgcore::DiscDataRecords records;
  const bool random = d.randomWrite;
  if (random) {
    if (const DWORD rc = d.CloseVirtualFile()) return failed(u"[4]", rc);
    CString name = tailName;
    if (const DWORD rc = d.session.VP_CreateFile(name, 0, 0, 1, 1)) return failed(u"[4]", rc);
    records.startBlock = d.virtualStart;
    records.sizeLow = static_cast<DWORD>(d.virtualBytes);
    // This is a pointer to the job's own list, not a copy, so linkExtents must stay unchanged
    // until the tail is written. The virtual file is closed beforehand because closing it adds the
    // last ranges.
    records.links = &d.linkExtents;
  }
  // The tail starts at this offset in its file. In random-write mode the plain file was just
  // created and holds no data, hence 0.
  const ULONGLONG fileSize = random ? 0 : d.session.VP_GetCurrentFileSize();
  if (j.geometry.fileSystemCode == 3) j.dataTotal = j.geometry.clusterBytes * j.geometry.usedClusters;
  j.bytesInSegment = fileSize;
  // An image that was never cut keeps an empty name list; once there has been a cut, the last
  // segment joins the names SpanToNextDisc has collected.
  if (last && j.multiSegment) j.segmentNames.push_back(j.destinationPath);

  std::vector<BYTE> bootBytes;
  imgcore::WholeDiskBootTail boot;
  // The boot data go into the last segment only. The length test comes before the cast and the
  // copy below, which take the first 164 bytes of the record.
  const bool withBoot = last && m_diskRecordFound != 0 && m_diskRecord.size() >= 164;
  if (withBoot) {
    const auto* record = reinterpret_cast<const imgcore::DiskBootRecord*>(m_diskRecord.data());
    boot.bootIndicator = record->entry.bootIndicator;
    boot.bootAreaBytes = static_cast<WORD>(m_discBootArea.size());
    // The 164 record bytes come first and the boot area follows directly: an area of 512 bytes
    // gives 676 in all, while bootAreaBytes says 512. That field has 16 bits, so the area must be
    // smaller than 65536.
    boot.bytes.assign(m_diskRecord.begin(), m_diskRecord.begin() + 164);
    boot.bytes.insert(boot.bytes.end(), m_discBootArea.begin(), m_discBootArea.end());
  }
  DWORD libraryCode = 0;
  const imgcore::TailSink write = [&](const void* bytes, size_t count) {
    const BYTE* p = static_cast<const BYTE*>(bytes);
    // The tail goes to the disc in pieces of at most one cluster.
    while (count > 0) {
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(count, 65536));
      libraryCode = m_disc.Write(p, piece);
      if (libraryCode != 0) return false;
      p += piece;
      count -= piece;
    }
    return true;
  };
  // The pieces pass through the gathering buffer, so a tail that the sink accepted may still be
  // partly in memory. The Flush after it sends the rest, and its fault counts as a failure of the
  // tail.
  if (!imgcore::WriteWholeDiskTailTo(j, write, fileSize, recordTable, tableA, tableB, last,
                                     withBoot ? &boot : nullptr, true, random ? &records : nullptr) ||
      (libraryCode = m_disc.Flush()) != 0) {
    CString line;
    line.Format(u"[4]Burn CD failed(%u)", libraryCode);
    m_jobLog.WriteLine(line, libraryCode);
    return 1133;
  }
  return 0;
}

DWORD CFerrow32Doc::CloseDiscSegment(const CString& finalName) {
  DiscJobState& d = m_disc;
  DWORD rc = d.Flush();
  // Read before the file is closed and the counter reset. For a plain segment virtualBytes is 0;
  // for a random-write one the file holds just the tail and the data are added from the counter.
  const ULONGLONG size = d.session.VP_GetCurrentFileSize() + d.virtualBytes;
  d.virtualBytes = 0;
  if (rc == 0) rc = d.session.VP_CloseFile(finalName.GetString());
  d.fileOpen = false;
  // The session is closed even if the flush or the file close failed, so none stays open for the
  // next segment. The first error is the one reported, and the totals and the disc's list grow
  // only on success.
  const DWORD burnt = d.session.CloseSession(0, 0, 1);
  d.sessionOpen = false;
  if (rc == 0) rc = burnt;
  if (rc != 0) {
    CString line;
    line.Format(u"[5]Burn CD failed(%u)", rc);
    m_jobLog.WriteLine(line, rc);
    return 1133;
  }
  d.totalOnDiscs += size;
  m_imageJob.runningTotal += size;
  d.segmentsOnDisc.emplace_back(m_diskImage.segmentNumber, finalName);
  return 0;
}

// Reads through an object of its own instead of the writer's session. The check carried from the
// previous segment goes in, and the state of a stream that continues comes out through carriedOut.
DWORD CFerrow32Doc::VerifyDiscSegment(DWORD segmentNumber, CMappedFile* mft, imgcore::CarriedCheck* carriedOut) {
  platform::CNodetree32 reading;
  return imgcore::VerifyDiscSegment(m_diskImage, &reading, m_disc.drive, m_disc.segmentsOnDisc, segmentNumber, mft,
                                    &m_disc.carried, carriedOut);
}

// The stream writers call this, through job.spanToNextFile, when a stream must continue in another
// segment. It records the piece so far, writes the tail, burns and optionally verifies the
// segment, sets the Retry point, then opens the next segment on this disc or another. On 0 the
// context is reset for the next piece and carries a new budget; any other result ends the stream.
DWORD CFerrow32Doc::SpanToNextDisc(imgcore::ImageStreamContext& c) {
  imgcore::ImageStreamJob& job = m_diskImage;
  DiscJobState& d = m_disc;
  if (job.segmentNumber >= imgcore::kMaxDiscSegments) {
    job.Log(u"Write file error!", ERROR_INVALID_DATA);
    return 1133;
  }
  imgcore::ImageStreamRecord& r = imgcore::FillInterimRecord(job, c);
  const ULONGLONG tableSize = c.recordTable != nullptr ? c.recordTable->GetSize() : 0;
  // The table is cut short below for this segment's tail. The destructor gives it back its full
  // size on every return path, including the failures and cancellations further down.
  struct TableSize {
    CMappedFile* table;
    ULONGLONG size;
    ~TableSize() {
      if (table != nullptr && table->IsOpen()) table->SetSize(size);
    }
  } restore{c.recordTable, tableSize};
  if (c.recordTable != nullptr && c.recordTable->IsOpen()) {
    // Record numbers start at 1, so record 3 lies at twice the record size. Ending the table there
    // leaves out the streams that have not been started yet.
    c.recordTable->Seek((c.recordNumber - 1) * sizeof r, 0);
    c.recordTable->Write(&r, sizeof r);
    c.recordTable->SetSize(c.recordTable->GetPosition());
  }
  if (c.recordObject != nullptr) c.recordObject->Assign(r, c.recordObject->GetDisplayPath());

  const CString closed = DiscSegmentName(job.destinationPath, job.segmentNumber);
  // The name is added before the tail writer receives the job. If this cut fails, the Retry in
  // BurnPartitionToDisc trims the list again.
  job.segmentNames.push_back(closed);
  job.multiSegment = true;
  if (const DWORD rc = WriteDiscSegmentTail(c.recordTable, c.metadataTableA, c.metadataTableB, false, closed)) {
    return rc;
  }
  if (const DWORD rc = CloseDiscSegment(closed)) return rc;

  // Measured after the session is burnt, so the finished segment is already accounted for. Staying
  // on the disc needs 2048 bytes more than the minimum that OpenDiscSession demands.
  ULONGLONG free = 0;
  const bool measured = GetDiscFreeSpace(&free, d.writeMethod) == 0;
  if (measured && d.bootable) free = free > d.bootReserved ? free - d.bootReserved : 0;
  bool sameDisc = measured && free > imgcore::kDiscSameDiscFree;
  if (!sameDisc) d.drive->BlockCommand(static_cast<char>(d.letter), false);

  // An intermediate segment that does not read back fails the job at its
  // end; the spanning goes on. The check of the stream cut here goes on
  // with the next segment's verification.
  imgcore::CarriedCheck carried;
  if (m_verification && measured) {
    const DWORD verified =
        VerifyDiscSegment(job.segmentNumber, c.fileSystemKind == 3 ? c.metadataTableA : nullptr, &carried);
    if (verified == 1121) return 1121;
    if (verified != 0) d.verifyFailed = true;
  }
  // Replaced even when no check was made: an empty state is then carried on, and the next
  // verification does not continue from an older segment's stream.
  d.carried = std::move(carried);
  if (!sameDisc && d.printCover) {
    imgcore::PromptPrintCover(m_jobName, CString(), job.segmentNumber, job.setName);
  }

  r.earlierBytes += c.segmentBytes;
  if (c.recordObject != nullptr) c.recordObject->Record().earlierBytes += c.segmentBytes;
  ++job.segmentNumber;
  job.reportCounter = 1;
  // The Retry point moves only after the segment is burnt, and before the next one is opened, so a
  // failure from here on repeats the new segment alone. If record 5 is cut in its first piece at
  // the end of segment 1, the point is index 4, piece 2, segment 2.
  d.resume.set = true;
  d.resume.index = c.recordNumber - 1;
  d.resume.earlierBytes = r.earlierBytes;
  d.resume.pieceCount = static_cast<BYTE>(c.pieceCount + 1);
  d.resume.segment = job.segmentNumber;
  // This is the progress at the start of the stream, not of the segment; the stream is entered
  // again as a whole with its earlier bytes marked as done.
  d.resume.progressBefore = d.streamStartProgress;

  // A nonzero start sends a full disc straight into the loop below. If the segment opens on the
  // same disc the loop is skipped, and if that fails the session is dropped and another disc is
  // requested.
  DWORD rc = 1;
  if (sameDisc) {
    rc = OpenDiscSession(job.destinationPath, true);
    if (rc == platform::kOptFileExists) AskUser(234, imgcore::kMbTopmost);
    if (rc != 0) {
      d.AbandonSession();
      d.sessionOpen = d.fileOpen = false;
    }
  }
  // The disc in the drive was just measured (or would not open): the
  // first round asks for another at once.
  bool measuredNow = true;
  while (rc != 0) {
    // A fresh disc for the next segment.
    ULONGLONG room = 0;
    // From the second round on, a disc with enough room is accepted without a further question,
    // for instance the one just inserted through RequestNextDisc. A bootable job is asked each
    // time.
    bool take = !measuredNow && !d.bootable && GetDiscFreeSpace(&room, d.writeMethod) == 0 &&
                room > imgcore::kDiscSameDiscFree;
    measuredNow = false;
    if (!take) {
      d.drive->OpenTray(1);
      if (AskUser(6, imgcore::kMbOkCancel | imgcore::kMbIconInformation | imgcore::kMbTopmost) != imgcore::kIdOk) {
        return 1121;
      }
      d.Wait(imgcore::kDiscWaitAfterNewDiscMs);
      if (imgcore::IsMediumBlank(d.drive, [&d](DWORD ms) { d.Wait(ms); }) == 0) {
        // A disc with data: as the write mode says.
        if (d.writeMode == 'g') {
          const int choice = imgcore::PromptOverwriteChoice();
          if (choice == 2) return 1121;
          d.writeMode = choice == 102 ? 'f' : 'e';
          if (d.writeMode == 'e') take = true;
        }
        if (d.writeMode == 'f') {
          // Answers 0 and 3 let the disc be used; any other is returned to the stream writer as
          // the result.
          const int check = IsDiscOfCurrentSet(1);
          if (check != 0 && check != 3) return static_cast<DWORD>(check);
        } else if (!take) {
          return 1;
        }
      }
    }
    d.drive->BlockCommand(static_cast<char>(d.letter), true);
    if (PrepareRewritableDisc(d.drive) != 0) {
      d.drive->BlockCommand(static_cast<char>(d.letter), false);
      if (job.IsCancelled()) return 1121;
      continue;
    }
    d.segmentsOnDisc.clear();
    // Opening also measures the new disc, and the freeBytes it sets is the basis of the budget
    // below.
    rc = OpenDiscSession(job.destinationPath, true);
    if (rc == 0) break;
    d.AbandonSession();
    d.sessionOpen = d.fileOpen = false;
    // `reopen` is false because this loop goes on to check, lock, prepare and open the new disc
    // itself.
    if (RequestNextDisc(rc, false, job.destinationPath) == 1121) return 1121;
  }

  ++c.pieceCount;
  ++c.segmentNumber;
  c.streamOffset = 0;
  c.segmentBytes = 0;
  job.bytesInSegment = 0;
  job.segmentCapacity = d.freeBytes;
  // The budget, never below 0: a disc that cannot hold even the tables
  // takes no stream.
  const ULONGLONG overhead = 60ull * c.recordNumber + d.headerReserve + job.tableABytes + job.tableBBytes +
                             imgcore::kTailFixedBytes;
  // The comparison precedes an unsigned subtraction, and equality is refused too, as it would
  // leave a budget of 0. With 700000000 free bytes, record 100, the default reserve and empty
  // tables, the overhead is 6000 + 1400000 + 229 = 1406229, and the budget becomes 698593771.
  if (d.freeBytes <= overhead) {
    job.Log(u"No free space on the disc!", ERROR_DISK_FULL);
    return 1101;
  }
  c.segmentBudget = d.freeBytes - overhead;
  return 0;
}

namespace {

// One stream of the partition image through the per-stream writers.
DWORD BurnStream(CFerrow32Doc& doc, imgcore::CImageFileEntry& entry, CMappedFile* tableA, CMappedFile* recordTable,
                 CMappedFile* tableB, imgcore::CVolumeAccess* fatVolume, imgcore::CVolumeAccess* volume) {
  imgcore::ImageStreamJob& job = doc.m_diskImage;
  const imgcore::ImageStreamRecord record = entry.Record();
  const CString display = entry.GetDisplayPath();
  job.currentPath = display;
  job.displayPath = display;
  platform::FileHandle* noFile = nullptr;
  // Code 3 takes the NTFS path below, 2 the FAT32 writer, and every other code the FAT16 writer,
  // which receives the origin narrowed to 16 bits.
  if (job.geometry.fileSystemCode != 3) {
    if (job.geometry.fileSystemCode == 2) {
      return imgcore::StoreFat32File(job, record.recordNumber, noFile, tableA, recordTable, tableB, fatVolume, volume,
                                     static_cast<DWORD>(record.origin), static_cast<DWORD>(record.streamSize));
    }
    return imgcore::StoreFat16File(job, record.recordNumber, noFile, tableA, recordTable, tableB, fatVolume, volume,
                                   static_cast<WORD>(record.origin), static_cast<DWORD>(record.streamSize));
  }
  std::vector<BYTE> mftRecord(job.mftRecordSize);
  // The file record is read again from the copy kept in table A, so the attribute's offset must
  // refer to that copy.
  if (!imgcore::LoadCopiedRecord(job, tableA, record.origin, mftRecord)) {
    job.Log(u"Read file error!", ERROR_INVALID_DATA);
    return 1132;
  }
  job.attributeCounter = record.recordNumber - 1;
  const DWORD result =
      imgcore::StoreNtfsAttribute(job, mftRecord.data(), entry.m_attributeOffset + imgcore::kNtfsRecordHeaderBytes,
                                  record.origin, noFile, tableA, tableB, recordTable, volume);
  // The job's own codes pass unchanged, and 202 counts as success. Anything else is logged and
  // turned into 1133, a code for which the Retry question has a text.
  if (result == 1133 || result == 1121 || result == 1132 || result == 1102 || result == 0 || result == 202) {
    return result == 202 ? 0 : result;
  }
  // A disc library code from a cut or a write.
  CString line;
  line.Format(u"[0]Burn CD failed(%u)", result);
  job.Log(line.GetString(), result);
  return 1133;
}

}  // namespace

// Burns all entries of one partition, then the last tail, and verifies if asked. Each pass of the
// outer loop is one attempt: it starts at the first entry, or at the Retry point once a segment
// has been cut. Gives 0, 1121 when cancelled, 1135 when an earlier segment failed its
// verification, or the code of a failed final verification. The disc session and first segment
// must be open on entry.
DWORD CFerrow32Doc::BurnPartitionToDisc(const CString& imageFileName, CMappedFile* tableA, CMappedFile* recordTable,
                                        CMappedFile* tableB, imgcore::CVolumeAccess* fatVolume,
                                        imgcore::CVolumeAccess* sourceVolume) {
  imgcore::ImageStreamJob& job = m_diskImage;
  DiscJobState& d = m_disc;
  job.writeSegment = [this](const void* bytes, DWORD count) -> DWORD {
    const DWORD rc = m_disc.Write(bytes, count);
    if (rc == 0) return 0;
    CString line;
    line.Format(u"[1]Burn CD failed(%u)", rc);
    m_jobLog.WriteLine(line, rc);
    return 1133;
  };
  job.spanToNextFile = [this](imgcore::ImageStreamContext& c) { return SpanToNextDisc(c); };
  d.resume = DiscJobState::Resume{};
  d.carried = imgcore::CarriedCheck{};
  job.segmentNames.clear();
  job.multiSegment = false;
  const bool ntfs = job.geometry.fileSystemCode == 3;
  bool retry = false;
  for (;;) {
    DWORD rc = 0;
    // A Retry before the first cut has no resume point and starts at entry 0 with all counters
    // reset below.
    const bool resuming = retry && d.resume.set;
    const size_t first = resuming ? d.resume.index : 0;
    for (size_t i = first; i < job.entries.size() && rc == 0; ++i) {
      if (job.IsCancelled()) {
        rc = 1121;
        break;
      }
      imgcore::CImageFileEntry* entry = job.entries[i].get();
      if (entry == nullptr) continue;
      if (resuming && i == first) {
        // The stream that began the failed segment, again from where that
        // segment began.
        job.bytesInSegment = 0;
        job.progressDone = d.resume.progressBefore;
        job.segmentNumber = d.resume.segment;
        job.resume = imgcore::ImageStreamJob::ResumeStream{true, d.resume.earlierBytes, d.resume.pieceCount};
      } else if (job.report != nullptr) {
        imgcore::SendFileNumberAndName(job.report, i + 1, entry->GetDisplayPath());
      }
      // Set before the stream is written, because SpanToNextDisc copies it into the Retry point in
      // the middle of the stream.
      d.streamStartProgress = job.progressDone;
      rc = BurnStream(*this, *entry, tableA, recordTable, tableB, fatVolume, sourceVolume);
      // The resume data apply to one stream; left active, they would make the next one skip bytes
      // as if it too had begun in an earlier segment.
      job.resume.active = false;
      if (job.report != nullptr) imgcore::SendPercent(job.report, 0, job.progressDone, job.progressTotal);
    }
    if (rc == 0) {
      // The table is cut to 60 bytes for each entry, so 100 entries give 6000 bytes and no unused
      // space follows them into the last tail.
      if (recordTable != nullptr) recordTable->SetSize(60ull * job.entries.size());
      rc = WriteDiscSegmentTail(recordTable, tableA, tableB, true);
      if (rc == 0) rc = CloseDiscSegment(imageFileName);
    }
    if (rc == 0 && m_verification) {
      const DWORD verified = VerifyDiscSegment(job.segmentNumber, ntfs ? tableA : nullptr);
      if (verified == 1130 || verified == 1132) {
        const int answer = AskUser(verified, imgcore::kMbRetryCancel | imgcore::kMbIconHand | imgcore::kMbTopmost);
        if (answer != imgcore::kIdRetry) return verified;
        rc = verified;
      } else if (verified != 0) {
        return verified;
      }
    }
    if (rc == 0) return d.verifyFailed ? 1135 : 0;
    if (rc == 1121) return 1121;
    const int answer = AskUser(rc, imgcore::kMbRetryCancel | imgcore::kMbIconHand | imgcore::kMbTopmost);
    if (answer != imgcore::kIdRetry) return 1121;
    retry = true;
    // The failed segment's session holds nothing worth keeping.
    d.AbandonSession();
    d.sessionOpen = d.fileOpen = false;
    if (d.resume.set) {
      const DWORD from = d.resume.segment;
      // Names of segments that stay valid are kept: if segment 3 is to be repeated, the first two
      // remain, and the repeated segment adds its own again.
      job.segmentNames.resize(std::min<size_t>(job.segmentNames.size(), from - 1));
    } else {
      job.bytesInSegment = 0;
      job.progressDone = 0;
      job.segmentNumber = 1;
      job.segmentNames.clear();
      job.multiSegment = false;
      // Reset only when starting over. With a Retry point the carried check is kept, since it
      // comes from the segment before the one written again.
      d.carried = imgcore::CarriedCheck{};
    }
    d.segmentsOnDisc.clear();
    if (RequestNextDisc(0, true, imageFileName) == 1121) return 1121;
    // RequestNextDisc has opened the segment on the new disc, so the capacity has to follow that
    // disc's free bytes, not those of the failed one.
    job.segmentCapacity = d.freeBytes;
  }
}
