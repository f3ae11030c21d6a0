/*
 * Feeds a disc backup set from the sink's buffers into volume files on disc. WriteDiscVolumeData
 * takes one buffer at a time and, when it would reach the room left, has ChangeDiscVolume finish
 * the current volume before the buffer is written. That change fixes the interrupted entry's
 * figures, streams the trailer, closes the file, may burn and verify, then opens the next volume
 * and adds a continuation entry. The job context, the disc image and the open-session flag are
 * shared by these steps, and the drive has to be set before the first volume is opened. Catalog
 * entries live in the engine's list or in a spill file, and ForEachEntry joins the two for the
 * trailer and the verification.
 */
#include "auxcore/disc/DiscVolumeWriter.h"

#include "auxcore/backup/LocalDataSink.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetTime.h"
#include "common/PromptClient.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <new>

namespace {

CString Caption() { return LoadAuxcoreString(kIdsCaption); }

// For these medium codes GetDiscFreeSpace takes the drive's own free block count in place of the
// one worked out from bytes.
bool UsesDriveCapacity(BYTE mediumType) {
  return mediumType == 3 || mediumType == 4 || mediumType == 6 || mediumType == 31 || mediumType == 32 ||
         mediumType == 33;
}

// The path counts two bytes per character plus one extra character: a path of 10 characters adds
// 22 bytes to the fixed block. WriteTrailer and CatalogRecordBytes share this sum, so their
// figures agree.
QWORD RecordBytes(const CString& path) { return kFileBlockSize + (static_cast<QWORD>(path.GetLength()) + 1) * 2; }

}  // namespace

// On kDiscResultNoSpace *free is left untouched, so callers must look at the result first.
int DiscFreeSpaceFromBlocks(QWORD blocks, bool packetWriting, BYTE packetSize, QWORD* free) {
  // Tested before subtracting because the count is unsigned: fewer blocks than the reserve must
  // give 0, not wrap to a huge number.
  blocks = blocks > kDiscReserveBlocks ? blocks - kDiscReserveBlocks : 0;
  QWORD bytes = 0;
  if (!packetWriting) {
    // Example: 100000 blocks less the reserve of 16384 leave 83616, which is 171245568 bytes.
    bytes = blocks * kDiscBlockBytes;
  } else {
    // Without a packet size the link blocks cannot be counted.
    if (packetSize == 0) return kDiscResultNoSpace;
    // The + 1 charges a started packet as a full one. With 83616 blocks and packets of 32 this is
    // 7 * (2613 + 1) = 18298 link blocks, leaving 65318 for data.
    const QWORD overhead = kDiscLinkBlocksPerPacket * (blocks / packetSize + 1);
    bytes = blocks > overhead ? (blocks - overhead) * kDiscBlockBytes : 0;
  }
  *free = std::min(bytes, kDiscFreeCeiling);
  return 0;
}

// The description takes two bytes per character plus 2, so 10 characters cost 22 bytes. The
// character count must not be negative, as the cast would turn it into a huge size.
QWORD DiscRoomLeft(QWORD freeOnDisc, int descriptionChars, QWORD catalogBytes, QWORD writtenOnDisc) {
  const QWORD taken = (static_cast<QWORD>(descriptionChars) * 2 + 2) + catalogBytes + writtenOnDisc + kDiscTrailerReserve;
  return freeOnDisc > taken ? freeOnDisc - taken : 0;
}

bool DiscSpanSizeUsable(QWORD spanSizeMiB) {
  if (spanSizeMiB == 0) return true;
  // Above this limit the product below could leave 64 bits. Such a size counts as usable because
  // ChangeDiscVolume applies no span cap beyond the same limit.
  if (spanSizeMiB > (~0ull >> 21)) return true;
  return spanSizeMiB * 1048576 > kDiscTrailerReserve + kDiscLargestBlock;
}

CDiscVolumeWriter::CDiscVolumeWriter(CDiscJobContext& job) : m_job(job) {}

// A session still open here is dropped unburned, so a finished volume needs CloseSession before
// the writer goes away.
CDiscVolumeWriter::~CDiscVolumeWriter() { AbandonSession(); }

// Gives 0 without a drive, a code UsesDriveCapacity does not list.
BYTE CDiscVolumeWriter::GetMediumType() {
  if (!m_drive) return 0;
  auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
  int count = 0;
  m_drive->GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, &count, 0);
  return info->mediumType;
}

int CDiscVolumeWriter::GetDiscFreeSpace(QWORD& free, BYTE packetWriting) {
  // The cast is unchecked: the drive given to SetDrive must really be a CDriveEx.
  auto* drive = static_cast<platform::CDriveEx*>(m_drive);
  if (!drive) return kDiscResultNoSpace;
  ULONGLONG bytes = 0;
  if (drive->GetFreeSpaceForKPL(bytes) != 0) return kDiscResultNoSpace;
  QWORD blocks = bytes / kDiscBlockBytes;
  if (UsesDriveCapacity(GetMediumType())) {
    DWORD capacity = 0;
    if (drive->GetFreeBlockCount(&capacity) != 0) return kDiscResultNoSpace;
    blocks = capacity;
  }
  // The packet size is asked for packet writing alone; otherwise the 0 is ignored by
  // DiscFreeSpaceFromBlocks.
  const BYTE packetSize = packetWriting ? drive->GetPacketSizeForKPL() : 0;
  QWORD result = 0;
  if (DiscFreeSpaceFromBlocks(blocks, packetWriting != 0, packetSize, &result) != 0) return kDiscResultNoSpace;
  free = result;
  return 0;
}

int CDiscVolumeWriter::OpenDiscVolume(const CString& name, CString* nameOut, BYTE packetWriting, DWORD speed,
                                      bool openSession) {
  // Set before anything can fail, so a caller that shows the name has the requested one even after
  // an error.
  if (nameOut) *nameOut = name;
  if (!m_drive) return kDiscResultMissing;
  if (openSession) {
    QWORD free = 0;
    if (int rc = GetDiscFreeSpace(free, packetWriting)) return rc;
    if (free <= kDiscMinimumSessionRoom) return kDiscResultNoSpace;
    const DWORD rc = m_image.OpenSession(m_drive, 1, m_job.discLabel.GetString(), 0, static_cast<BYTE>(speed),
                                         packetWriting, 1, 1, 0, 10, m_job.tempFolder.GetString(), 0, nullptr, 240,
                                         nullptr, nullptr, nullptr);
    if (rc != 0) return static_cast<int>(rc);
    // Set before the file is created, because AbandonSession does nothing while the flag is false.
    m_sessionOpen = true;
  }
  // Without openSession the caller relies on a session kept from the volume before.
  if (!m_sessionOpen) return kDiscResultMissing;
  CString created = name;
  const DWORD rc = m_image.VP_CreateFile(created, 0, 0, 1, openSession ? 0 : 1);
  if (rc == 0) {
    if (nameOut) *nameOut = created;
    // The library may have changed the name; ChangeDiscVolume builds the closing name from this
    // one.
    m_job.volumeFileName = created;
  } else if (openSession) {
    // A session opened for a file that could not be made holds nothing.
    AbandonSession();
  }
  return static_cast<int>(rc);
}

int CDiscVolumeWriter::OpenFirstDiscVolume(const CString& name, CString* nameOut, BYTE packetWriting, DWORD speed,
                                           bool openSession) {
  // Kept in the job because later volumes are opened with the same two settings.
  m_job.packetWriting = packetWriting;
  m_job.writeSpeed = speed;
  int busy = 0;
  for (;;) {
    const int rc = OpenDiscVolume(name, nameOut, packetWriting, speed, openSession);
    if (rc == 0) return 0;
    // Up to 20 busy answers in a row are retried without troubling the user; the 21st falls
    // through to the question. The count then restarts, so a disc put in after Retry gets its own
    // 20 tries.
    if (rc == static_cast<int>(kDiscAnswerBusy) && ++busy <= kDiscBusyRetries) continue;
    busy = 0;
    m_drive->OpenTray(1);
    const UINT text = rc == kDiscResultNoSpace ? kIdsDiscFull : kIdsMediaBusy;
    const int answer =
        PromptMessage(LoadAuxcoreString(text), Caption(), kMbRetryCancel | kMbIconInformation | kMbTopmost);
    if (answer != kAnswerRetry) return kDiscResultCancelled;
  }
}

DWORD CDiscVolumeWriter::WriteData(const void* data, size_t size) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (size > 0) {
    // The library takes a DWORD length, so larger sizes go in pieces of at most 1 GiB: 5 GiB makes
    // five calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    const DWORD rc = m_image.VP_WriteFile(p, chunk, &written);
    if (rc != 0) return rc;
    // Success with nothing written would keep this loop running for ever, so it counts as an
    // error.
    if (written == 0) return platform::kOptWriteError;
    p += written;
    size -= written;
  }
  return 0;
}

DWORD CDiscVolumeWriter::CloseSession() {
  if (!m_sessionOpen) return 0;
  // Cleared before the call, so even a failed burn is not followed by a second close from the
  // destructor.
  m_sessionOpen = false;
  return m_image.CloseSession(0, 0, 1);
}

// Harmless to call twice, which lets both the failure paths and the destructor use it.
void CDiscVolumeWriter::AbandonSession() {
  if (!m_sessionOpen) return;
  m_sessionOpen = false;
  m_image.CloseSession(1, 0, 0);
}

bool CDiscVolumeWriter::WriteTrailer(bool lastVolume, const CString& volumeName, QWORD ssetPosition,
                                     const TrailerByteSink& write, QWORD* recordBytes) {
  TrailerContent c;
  c.compression = static_cast<WORD>(m_job.base.compressionCode);
  c.encryptionKind = m_job.base.keyCode;
  c.encryptionCopy = m_job.base.keyCode;
  c.volumeNumber = static_cast<WORD>(m_job.volumeNumber);
  const FILETIME now = platform::Now();
  SYSTEMTIME utc{};
  platform::FileTimeToSystemTime(&now, &utc);
  PackSetTime(utc, c.setTime);
  // Taken for the same instant as the set time, so the two match across a daylight-saving change.
  c.bias = platform::TimeZoneBiasMinutes(now);
  c.lastVolume = lastVolume;
  c.volumePath = volumeName;
  c.label = m_job.base.description;
  if (m_job.base.keyCode != 0) c.password = m_job.base.password;
  // ChangeDiscVolume adds the closing name first, so a spanned trailer also lists its own volume.
  if (m_spanned) c.volumeNames = m_volumeNames;
  // The job's counts belong to the set's last volume; a volume closed by
  // spanning carries 0 in both.
  if (lastVolume) {
    c.fileCounter = m_job.fileNumber;
    c.totalStored = m_job.processedBytes;
  }
  QWORD bytes = 0;
  const DWORD volume = m_job.volumeNumber;
  auto records = [&](const TrailerRecordVisitor& each) {
    return ForEachEntry([&](const TrailerEntry& e) {
      // Entries without flags get no record, and neither do entries of later volumes. Earlier
      // volumes stay in, so trailers grow as the set goes on.
      if (e.fields.flags == 0 || e.fields.volumeNumber > volume) return true;
      bytes += RecordBytes(e.path);
      return each(e);
    });
  };
  const bool written = WriteTrailerStreamed(c, ssetPosition, records, write);
  if (recordBytes) *recordBytes = bytes;
  return written;
}

// The spilled share is a running sum, so the spill file need not be read back.
QWORD CDiscVolumeWriter::StoredTotal() const {
  QWORD total = m_spilledStored;
  for (CCatalogEntry* e : const_cast<CDiscJobContext&>(m_job).Engine().Entries()) {
    if (e && e->GetFlags() != 0) total += e->GetStoredSize();
  }
  return total;
}

QWORD CDiscVolumeWriter::CatalogRecordBytes() const {
  QWORD total = m_spilledRecordBytes;
  for (CCatalogEntry* e : const_cast<CDiscJobContext&>(m_job).Engine().Entries()) {
    if (e && e->GetFlags() != 0) total += RecordBytes(e->GetPath());
  }
  return total;
}

// The name is appended directly, so the temp folder must end with its own separator.
CString CDiscVolumeWriter::SpillPath() const { return m_job.tempFolder + u"catalog.spill"; }

bool CDiscVolumeWriter::SpillEntries() {
  CCatalogEntryList& entries = m_job.Engine().Entries();
  if (!m_spill) {
    // The job's own working folder is the service's: the file is made as
    // the service, and it loses its name at once.
    CServiceIdentitySwitch identity;
    identity.Leave();
    auto spill = std::make_unique<CTrailerSpill>();
    if (!spill->Open(SpillPath())) return false;
    // Stored after a successful Open, so a failed attempt leaves no spill and the next call tries
    // again.
    m_spill = std::move(spill);
  }
  // Summed locally and added after the loop, so a failed append leaves the members unchanged.
  QWORD stored = 0, records = 0;
  for (const CCatalogEntry* e : entries) {
    if (!e) continue;
    if (!m_spill->Append(MakeTrailerEntry(*e))) return false;
    if (e->GetFlags() != 0) {
      stored += e->GetStoredSize();
      records += RecordBytes(e->GetPath());
    }
  }
  m_spilledStored += stored;
  m_spilledRecordBytes += records;
  entries.DeleteAll();
  // The continuation pointer refers to an entry of the list just emptied.
  m_continuation = nullptr;
  return true;
}

// A false result does not tell a stopped visitor from a failed read. VerifyDisc can take it as a
// read failure because its visitor returns true on each path.
bool CDiscVolumeWriter::ForEachEntry(const TrailerRecordVisitor& each) {
  if (m_spill && !m_spill->ForEach(each)) return false;
  for (CCatalogEntry* e : m_job.Engine().Entries()) {
    if (e && !each(MakeTrailerEntry(*e))) return false;
  }
  return true;
}

// VerifyDisc recognises the last entry by this count, so it must match the number of entries
// ForEachEntry visits.
size_t CDiscVolumeWriter::EntryCount() const {
  return SpilledCount() + static_cast<size_t>(const_cast<CDiscJobContext&>(m_job).Engine().Entries().GetCount());
}

void CDiscVolumeWriter::DeleteEntries() {
  m_job.Engine().Entries().DeleteAll();
  m_continuation = nullptr;
  m_spill.reset();
  // These sums describe the spill file and must go back to 0 together with it.
  m_spilledStored = 0;
  m_spilledRecordBytes = 0;
}

int CDiscVolumeWriter::PrepareDisc(bool* cancelled) {
  *cancelled = false;
  const char16_t letter = m_job.driveLetter;
  if (PromptMediumCheck(letter) == 0) {
    // The choice is stored in the job, so later discs of the set are handled the same way without
    // asking again.
    if (m_job.writeMode == kDiscModeAsk) {
      const int choice = PromptOverwriteChoice();
      if (choice == 102) {
        m_job.writeMode = kDiscModeOverwrite;
      } else if (choice == 2) {
        *cancelled = true;
        return kDiscResultCancelled;
      } else {
        m_job.writeMode = kDiscModeAppend;
      }
    }
    if (m_job.writeMode == kDiscModeOverwrite) {
      const int erased = PromptEraseDialog(letter);
      if (erased > 0) {
        // The prompt program answers a failed erase with the drive's code:
        // the disc keeps its old data, so the set is not written onto it.
        m_job.Log().WriteLine(u"Erase disc error!", static_cast<DWORD>(erased));
        return kDiscResultWriteError;
      }
      // Positive answers have returned above, so a negative one is passed on unchanged here.
      if (erased != 0) return erased;
    }
  }
  return 0;
}

// Repeats until a volume opens on the inserted disc. A cancelled question or a failed preparation
// ends it, while other opening errors ask for a disc again.
int CDiscVolumeWriter::AskForNextDisc() {
  for (;;) {
    m_drive->OpenTray(1);
    const int answer = PromptMessage(LoadAuxcoreString(kIdsInsertNextDisc), Caption(),
                                     kMbOkCancel | kMbIconInformation | kMbTopmost);
    if (answer != kAnswerOk && answer != kAnswerRetry) return kDiscResultCancelled;
    bool cancelled = false;
    if (int rc = PrepareDisc(&cancelled)) return rc;
    if (int prepared = PromptEraseDisc(m_job.driveLetter)) return prepared;
    CString created;
    const int rc = OpenDiscVolume(m_job.requestedVolumeName, &created, m_job.packetWriting, m_job.writeSpeed, true);
    if (rc == 0) return 0;
    if (rc == kDiscResultCancelled) return rc;
  }
}

int CDiscVolumeWriter::ChangeDiscVolume(DiscSinkState* state) {
  CCatalogEntry* entry = state->entry;
  // Checked before the volume is touched. Number 256 would become 0 in the entry's one-byte field.
  if (state->volumeNumber >= kDiscMaxVolumes) {
    m_job.Log().WriteLine(u"The set needs more than 255 volumes!", 0);
    const CString why = TooManyVolumesText(m_job.spanFlag ? m_job.spanSizeMiB : 0);
    SendStatusLine(m_job.StatusFile(), why);
    SendStatusLine(m_job.ReportFile(), why);
    return kDiscResultTooManyVolumes;
  }
  // The piece of the interrupted entry is whole in this volume.
  if (entry) {
    // entryDataCounter restarts with each volume, while entryStoredBytes runs on over the pieces.
    // A file with 700 bytes in one volume and 300 in the next has 300 and 1000 at the end.
    entry->SetStoredSize(state->entryDataCounter);
    entry->SetPieceCount(1);
    entry->SetDataOffset(state->entryStoredBytes);
    entry->SetFlags(entry->GetFlags() | kBlockLast | (state->blockFlags & (kBlockCompressed | kBlockEnciphered)));
    entry->SetVolumeNumber(static_cast<BYTE>(state->volumeNumber));
    entry->SetVolumePosition(state->entryStart);
  }
  // Read before the trailer is written, so it marks the end of the file data.
  const QWORD ssetPosition = m_image.VP_GetCurrentFileSize();
  m_spanned = true;

  // The closing name keeps the run number, so that runs appended to one
  // disc never meet in its file system.
  const CString closing = MakeClosedVolumeName(m_job.volumeFileName, static_cast<int>(state->volumeNumber));
  m_volumeNames.push_back(closing);

  QWORD recordBytes = 0;
  bool written = false;
  try {
    written = WriteTrailer(false, closing, ssetPosition,
                           [this](const BYTE* data, size_t size) { return WriteData(data, size) == 0; }, &recordBytes);
  } catch (const std::bad_alloc&) {
    m_job.Log().WriteLine(u"Memory locate error!", 0);
    return kDiscResultMemory;
  }
  if (!written) {
    m_job.Log().WriteLine(u"Write file error!", platform::GetLastError());
    return kDiscResultWriteError;
  }
  if (m_image.VP_CloseFile(closing.GetString()) != 0) {
    m_job.Log().WriteLine(u"Write file error!", platform::GetLastError());
    return kDiscResultWriteError;
  }

  // Another volume goes into this session while the disc has room to spare.
  const QWORD needed = recordBytes + static_cast<QWORD>(m_job.base.description.GetLength()) * 2 + kDiscSameDiscSlack;
  QWORD free = 0;
  // The next trailer repeats the records written so far, hence recordBytes in the need. With
  // 1000000 record bytes and a 20-character description, more than 48587542 bytes must be free. A
  // failed measurement counts as no room.
  const bool keepSession = GetDiscFreeSpace(free, m_job.packetWriting) == 0 && free > needed;
  if (!keepSession) {
    if (DWORD rc = CloseSession()) return static_cast<int>(rc);
  }

  m_verifyName = closing;
  if (m_job.verify) {
    // Passing false leaves the last entry pending, as its file may go on. CRC differences just
    // mark the job; a nonzero result means the check could not run.
    if (int rc = VerifyDisc(false)) return rc;
  }
  if (m_job.coverPrinting) {
    PromptPrintCover(m_job.base.jobName, m_job.Engine().m_mediaName, static_cast<int>(state->volumeNumber),
                     m_job.base.description);
  }
  if (entry) entry->SetBlockOffset(state->entryStoredBytes);

  bool opened = false;
  if (m_sessionOpen) {
    CString created;
    const int rc = OpenDiscVolume(m_job.requestedVolumeName, &created, m_job.packetWriting, m_job.writeSpeed, false);
    if (rc == kDiscResultCancelled) return rc;
    if (rc == 0) {
      // The kept session holds the volume just closed, so on failure it is burned with
      // CloseSession; AbandonSession would lose that volume.
      opened = true;
    } else if (DWORD closed = CloseSession()) {
      return static_cast<int>(closed);
    }
  }
  if (!opened) {
    QWORD room = 0;
    // Stays -1 when the disc lacks room, which leads straight to the question for the next disc.
    int rc = -1;
    if (GetDiscFreeSpace(room, m_job.packetWriting) == 0 && room > needed) {
      CString created;
      rc = OpenDiscVolume(m_job.requestedVolumeName, &created, m_job.packetWriting, m_job.writeSpeed, true);
      if (rc == kDiscResultCancelled) return rc;
    }
    if (rc != 0) {
      if (m_sessionOpen) AbandonSession();
      if (int asked = AskForNextDisc()) return asked;
      ++m_job.discCount;
    }
  }

  // The file goes on in the new volume under an entry of its own.
  ++state->volumeNumber;
  // The number moves on after the new volume is open, since the trailer, verification and cover
  // above belong to the closed one.
  m_job.volumeNumber = state->volumeNumber;
  m_continuation = nullptr;
  if (entry) {
    try {
      auto next = std::make_unique<CCatalogEntry>();
      next->SetName(entry->GetName());
      next->SetPath(entry->GetPath());
      next->SetAttributes(entry->GetAttributes());
      next->SetCreationTime(entry->GetCreationTime());
      next->SetLastAccessTime(entry->GetLastAccessTime());
      next->SetLastWriteTime(entry->GetLastWriteTime());
      next->SetSizeHigh(entry->GetSizeHigh());
      next->SetSizeLow(entry->GetSizeLow());
      next->SetOwnerNumber(0);
      next->SetKind(entry->GetKind());
      next->SetFileSize(entry->GetFileSize());
      // The continued piece begins at the very start of the new volume file.
      next->SetVolumePosition(0);
      next->SetVolumeNumber(static_cast<BYTE>(state->volumeNumber));
      next->SetPieceCount(0);
      next->SetStoredSize(0);
      next->SetDataOffset(state->entryStoredBytes);
      next->SetFlags(CCatalogEntry::kFlagData);
      // Taken before release() empties the unique_ptr. The list owns the entry; this pointer
      // merely lets WriteDiscVolumeData find it.
      m_continuation = next.get();
      m_job.Engine().Entries().AddEntry(next.release());
    } catch (const std::bad_alloc&) {
      m_job.Log().WriteLine(u"Memory locate error!", 0);
      return kDiscResultMemory;
    }
  }
  QWORD room = 0;
  // Unknown room counts as 0, so the next room check asks for another volume.
  if (GetDiscFreeSpace(room, m_job.packetWriting) != 0) room = 0;
  if (m_job.spanFlag && m_job.spanSizeMiB != 0 && m_job.spanSizeMiB <= (~0ull >> 21)) {
    // A span size of 700 caps the room at 734003200 bytes, even if the disc has more.
    room = std::min<QWORD>(room, m_job.spanSizeMiB * 1048576);
  }
  m_freeSpace = room;
  m_job.writtenOnDisc = 0;
  state->entryDataCounter = 0;
  return 0;
}

int WriteDiscVolumeData(const BYTE* buffer, DWORD* length, DiscSinkState* state) {
  // Recorded before the mode test, so it is also set for buffers that are not written.
  state->lastLength = *length;
  if (state->mode != 1) return 0;
  CDiscVolumeWriter* writer = state->writer;
  if (!writer) return kDiscResultMissing;
  // With 900 bytes counted and 1000 of room, a buffer of 100 already changes the volume, while one
  // of 99 still goes in.
  if (DiscBufferChangesVolume(state->callBytes, *length, state->roomLeft)) {
    state->volumeChanged = 1;
    const int rc = writer->ChangeDiscVolume(state);
    if (rc != 0) {
      state->result = rc;
      return rc;
    }
    // The counters start afresh for the new volume. The buffer in hand is then written whole
    // without another room check.
    state->callBytes = 0;
    state->bytesInVolume = 0;
    state->entryStart = 0;
    state->roomLeft = writer->FreeSpace();
    // Later figures must go to the new piece; the old entry was completed with its volume.
    if (writer->ContinuationEntry()) state->entry = writer->ContinuationEntry();
  }
  if (*length != 0) {
    if (writer->WriteData(buffer, *length) != 0) {
      state->engine->JobLog().WriteLine(u"Write file error!", platform::GetLastError());
      state->result = kDiscResultWriteError;
      return state->result;
    }
    state->callBytes += *length;
    state->entryDataCounter += *length;
    state->entryStoredBytes += *length;
  }
  state->previousBuffer = buffer;
  return 0;
}
