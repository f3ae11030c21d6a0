/*
 * Stores encoded blocks in the group's volume or FTP upload and keeps the catalog entry, progress
 * and free space in step with them. WriteDataBlock is the way in: it resets the sink's fields for
 * the block, passes the data to the local or FTP writer and then books what was stored. The local
 * path may change volumes in between and replace the current entry by a continuation. The room
 * worked out at the end of one block is the limit for the next, so the blocks of an item must come
 * in order.
 */
#include "auxcore/backup/LocalDataSink.h"

#include "auxcore/backup/BackupJobContext.h"
#include "auxcore/backup/CatalogBooking.h"
#include "auxcore/backup/FtpDestination.h"
#include "auxcore/backup/FtpFile.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/VolumeInfo.h"
#include "platform/core/Errors.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <new>

TrailerEntry MakeTrailerEntry(const CCatalogEntry& entry) { return TrailerEntryOf(entry); }

// Keeps the order of the list, which matters because the pieces of a split file are joined by
// order and name. Null entries are passed over.
std::vector<TrailerEntry> MakeTrailerEntries(const CCatalogEntryList& entries) {
  std::vector<TrailerEntry> out;
  out.reserve(entries.GetCount());
  for (const CCatalogEntry* e : entries) {
    if (e) out.push_back(MakeTrailerEntry(*e));
  }
  return out;
}

// Updates the budget that the groups share and lowers `room` to it if the budget is smaller;
// `room` is not raised. A null `room` only updates the budget.
void RefreshSharedFreeSpace(CBackupJobContext* job, const CString& volumePath, LONGLONG* room) {
  if (job->IsFtp() || !job->lock || !job->freeSpace) return;
  // Asking the file system after every block is most of the system time of
  // a backup of small files. Far from the limit the group counts its own
  // writes against the space and asks again after each MiB; near the limit
  // it asks after every block, as a volume's room must then be exact.
  constexpr QWORD kAskEvery = 1048576;
  constexpr LONGLONG kNearTheLimit = 64 * 1048576;
  const QWORD written = job->bytesWritten;
  // All bits set means that this group has not asked yet. A count below the last one, a full MiB
  // since the last question or another volume path also leads to a new question.
  if (job->freeSpaceAskedAt != ~QWORD{0} && written >= job->freeSpaceAskedAt &&
      written - job->freeSpaceAskedAt < kAskEvery && volumePath == job->freeSpaceAskedFor) {
    std::lock_guard<std::mutex> guard(*job->lock);
    if (*job->freeSpace > kNearTheLimit && written >= job->freeSpaceCountedAt) {
      // Counted from the last deduction, not from the last question, so no byte is charged twice.
      // Asked at 0 and counted at 300 KiB, a total of 500 KiB takes another 200 KiB off.
      const LONGLONG spent = static_cast<LONGLONG>(written - job->freeSpaceCountedAt);
      *job->freeSpace = std::max<LONGLONG>(*job->freeSpace - spent, 0);
      job->freeSpaceCountedAt = written;
      if (room) *room = std::min(*room, *job->freeSpace);
      return;
    }
  }
  // Asked before the lock is taken, so a slow drive does not hold up the other groups.
  const ULONGLONG free = GetFreeSpaceForPath(volumePath);
  std::lock_guard<std::mutex> guard(*job->lock);
  job->freeSpaceAskedAt = written;
  job->freeSpaceCountedAt = written;
  job->freeSpaceAskedFor = volumePath;
  // When the amount is unknown the earlier budget stays in force.
  if (free != kFreeSpaceUnknown) {
    const LONGLONG bytes = static_cast<LONGLONG>(std::min<ULONGLONG>(free, LLONG_MAX));
    *job->freeSpace = std::max<LONGLONG>(bytes - kFreeSpaceReserve, 0);
  }
  if (room) *room = std::min(*room, *job->freeSpace);
}

// Serves both the check before the first volume and a change of volume that runs out of numbers.
// Needs the status and report files to be open.
void ReportTooManyVolumes(CBackupJobContext* job) {
  job->Log().WriteLine(u"The set needs more than 255 volumes!", 0);
  const CString text = TooManyVolumesText(job->spanSizeMiB);
  SendStatusLine(job->StatusFile(), text);
  SendStatusLine(job->ReportFile(), text);
}

namespace {

QWORD CurrentPosition(const CBackupJobContext* job) {
  // A writer object exists for an FTP job too but takes none of its data, so the destination must
  // be tested and not just the pointer.
  return job->writer && !job->IsFtp() ? job->writer->Position() : job->ftpVolumeBytes;
}

// Closes the full volume and opens the next: the interrupted item's piece is
// recorded first, and a continuation entry for it is the first entry of the
// new volume, so that a reader joins the pieces by order and name.
int SwitchGroupVolume(LocalSinkState* sink, CBackupJobContext* job) {
  CSetVolumeWriter& writer = *job->writer;
  CCatalogEntry* entry = sink->booking.entry;
  if (entry) {
    // A piece that began at 1000 in a volume now at 5000 is 4000 bytes long. The smaller of the
    // two positions is subtracted, so the unsigned result cannot wrap below zero.
    entry->SetStoredSize(writer.Position() - std::min(entry->GetVolumePosition(), writer.Position()));
    entry->SetPieceCount(writer.PieceCount());
    entry->SetDataOffset(sink->itemBytes);
    entry->SetBlockOffset(sink->itemBytes);
    // The piece is whole in its volume; the codec bits say how it is stored.
    entry->SetFlags(entry->GetFlags() | kBlockLast | (job->blockFlags & (kBlockCompressed | kBlockEnciphered)));
  }
  // The entry had to be brought up to date first, because the list handed over here becomes the
  // closed volume's catalog.
  const int rc = writer.SwitchVolume(MakeTrailerEntries(job->engine.Entries()));
  if (rc != 0) {
    // A result not named here adds no log line; WriteDataBlock still sends its status line.
    if (rc == kSetResultCreateError) LogSystemFailure(job, u"Create file error!", writer.FailureText());
    if (rc == kSetResultWriteError) LogSystemFailure(job, u"Write file error!", writer.FailureText());
    if (rc == kSetResultTooManyVolumes) ReportTooManyVolumes(job);
    return rc;
  }
  if (entry) {
    // The copy keeps the name and file details, while everything that describes the place in the
    // volume starts again. The offset continues at itemBytes, the amount already stored in earlier
    // volumes.
    auto* next = new CCatalogEntry(*entry);
    next->SetVolumeNumber(static_cast<BYTE>(writer.VolumeNumber()));
    next->SetPieceCount(writer.PieceCount());
    next->SetVolumePosition(0);
    next->SetStoredSize(0);
    next->SetDataOffset(sink->itemBytes);
    next->SetBlockOffset(0);
    next->SetFlags(kBlockData);
    next->SetChecksum(0);
    next->SetChecksumFlag(0);
    // The list owns the entry from here on; the sink only points to it.
    job->engine.Entries().AddEntry(next);
    writer.AddRecordReserve(next->GetPath().GetLength());
    sink->booking.entry = next;
  }
  sink->entryVolumeBytes = 0;
  // Read after the continuation's record was reserved, so that data cannot use up the space its
  // catalog record needs.
  sink->roomLeft = writer.Budget();
  return 0;
}

std::int64_t SteadyNowMs() {
  // A steady clock keeps the interval right when the system time is changed during a run.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WriteJobProgress(CBackupJobContext* job) {
  // At least 1, because 0 stands for "not shown yet".
  job->progressShownAt = std::max<std::int64_t>(SteadyNowMs(), 1);
  job->progressPending = false;
  platform::FileHandle& status = job->StatusFile();
  // The figure stops at 99 while the run goes on, also with a total of 0 or when files grew past
  // it; 100 is sent by CompleteLocalSet.
  std::int64_t percent = 99;
  if (job->byteTotal != 0) {
    // The product is formed in 128 bits, as a very large byte count times 100 would overflow 64.
    // With 150 of 200 bytes done this gives 75.
    const unsigned __int128 p = static_cast<unsigned __int128>(job->bytesDone) * 100 / job->byteTotal;
    if (p < 100) percent = static_cast<std::int64_t>(p);
  }
  std::int64_t elapsed = static_cast<std::int64_t>(std::time(nullptr)) - job->startTime;
  // In the first second, or after the clock was set back, the speed is 0 instead of a division by
  // zero.
  const std::int64_t speed = elapsed > 0 ? static_cast<std::int64_t>(job->bytesDone / static_cast<QWORD>(elapsed)) : 0;
  CString text;
  text.Format(u"%I64d", percent);
  SendStatusString(status, kIdsPercent, text);
  if (speed > 1048576) {
    text.Format(u"%I64d MB/s", speed / 1048576);
  } else {
    text.Format(u"%I64d KB/s", speed / 1024);
  }
  SendStatusString(status, kIdsSpeed, text);
  SendStatusString(status, kIdsRemaining,
                   RemainingTimeText(job->byteTotal > job->bytesDone ? job->byteTotal - job->bytesDone : 0, speed));
  SendStatusLine(status, CString());
}

}  // namespace

void NoteJobProgress(CBackupJobContext* job) {
  // Formatted for every file, they cost a tree of small files about as
  // much as storing each file's data.
  if (job->progressShownAt != 0 && SteadyNowMs() - job->progressShownAt < CStatusState::kIntervalMs) {
    job->progressPending = true;
    return;
  }
  WriteJobProgress(job);
}

void FlushJobProgress(CBackupJobContext* job) {
  if (job->progressPending) WriteJobProgress(job);
}

void LogSystemFailure(CBackupJobContext* job, const CString& text, const CString& failure) {
  // Taken first, since the string work and logging below may change the last error.
  const DWORD error = platform::GetLastError();
  if (failure.IsEmpty()) {
    job->Log().WriteLine(text, error);
    return;
  }
  // The first failure is kept, as later ones are often its consequences, and the closing line then
  // names the cause.
  if (job->failureText.IsEmpty()) job->failureText = failure;
  job->Log().WriteLine(text + u" " + failure + u" ", error);
}

CString FailureDetail(const CBackupJobContext* job) {
  // Begins with a space because it is put directly behind a status text.
  return job->failureText.IsEmpty() ? CString() : u" " + job->failureText;
}

int WriteLocalVolumeData(const BYTE* data, DWORD* length, LocalSinkState* sink, CBackupJobContext* job) {
  sink->lastLength = *length;
  // A piece that would fill the room exactly also changes the volume: with 1000 bytes left, 999
  // are written here and 1000 go to the next one.
  if (sink->mode == 1 && static_cast<LONGLONG>(sink->pieceBytes + *length) >= sink->roomLeft) {
    sink->volumeChanged = 1;
    const int rc = SwitchGroupVolume(sink, job);
    if (rc != 0) {
      sink->result = rc;
      return rc;
    }
    // From here the count covers the new volume alone, which is what WriteDataBlock adds to the
    // entry's bytes there.
    sink->pieceBytes = 0;
    // A piece that cannot fit even an empty volume would only open volume
    // after volume, or run into the room kept for the trailer.
    if (static_cast<LONGLONG>(*length) >= sink->roomLeft) {
      sink->result = kSinkResultNoSpace;
      return sink->result;
    }
  }
  sink->previousBuffer = data;
  if (sink->mode == 1 && *length != 0) {
    if (job->writer->Write(data, *length) != 0) {
      LogSystemFailure(job, u"Write file error!", job->writer->FailureText());
      sink->result = kSinkResultWriteError;
      sink->writeError = 1;
      return sink->result;
    }
    // Counted only after the write succeeded. pieceBytes belongs to this block, itemBytes to the
    // whole item across its blocks and volumes.
    sink->pieceBytes += *length;
    sink->itemBytes += *length;
  }
  return sink->result;
}

int WriteFtpVolumeData(const BYTE* data, DWORD* length, LocalSinkState* sink, CBackupJobContext* job,
                       CFtpFile* file) {
  sink->lastLength = *length;
  sink->previousBuffer = data;
  if (sink->mode == 1 && *length != 0) {
    if (!file || !file->Write(data, *length)) {
      sink->writeError = 1;
      if (!file) {
        job->Log().WriteLine(u"Write file error!", platform::GetLastError());
        sink->result = kSinkResultWriteError;
      } else if (file->LastFailure() == FtpFailure::kCancelled || job->IsCancelled()) {
        sink->result = kSinkResultCancelled;
      } else {
        // The server's reason, not a local write error.
        ReportFtpFailure(&job->Log(), &job->StatusFile(), file->LastErrorMessage());
        sink->result = file->LastFailure() == FtpFailure::kStorageFull ? kSinkResultNoSpace : kSinkResultWriteError;
      }
      return sink->result;
    }
    sink->pieceBytes += *length;
    sink->itemBytes += *length;
    // Serves as the position in the upload, for the entries' start and stored size and for the
    // place of the trailer.
    job->ftpVolumeBytes += *length;
  }
  return sink->result;
}

int WriteDataBlock(LocalSinkState* sink, CBackupJobContext* job, const BYTE* data, DWORD length, DWORD flags) {
  // The item must have been booked first, so that there is an entry to fill. Without one the call
  // returns before any field or file is touched.
  if (!sink || !job || !sink->booking.entry || (!job->writer && !job->ftpFile)) return kSinkResultMissing;
  if (job->IsCancelled()) return kSinkResultCancelled;
  platform::FileHandle& status = job->StatusFile();
  try {
    sink->writeError = 0;
    sink->result = 0;
    sink->buffer = data;
    sink->lastLength = length;
    // Reset for each block, unlike itemBytes, which runs on until the item's last block.
    sink->pieceBytes = 0;
    sink->roomLeft = sink->booking.room;
    sink->volumeChanged = 0;
    sink->fileSize = sink->booking.entry->GetFileSize();
    sink->volumePathBuffer = job->volumePath;
    // Set before the write, because a change of volume in the middle copies the codec bits into
    // the closed piece's entry.
    job->blockFlags = flags;

    // The entry's data starts where its first piece goes.
    if (sink->itemBytes == 0) sink->booking.entry->SetVolumePosition(CurrentPosition(job));

    DWORD n = length;
    int rc = job->IsFtp() ? WriteFtpVolumeData(data, &n, sink, job, job->ftpFile.get())
                          : WriteLocalVolumeData(data, &n, sink, job);
    if (rc == 0 && sink->writeError) rc = kSinkResultWriteError;
    if (rc != 0) {
      // A cancel gets its line, with the time, when the set is finished.
      if (rc != kSinkResultCancelled) SendStatusString(status, static_cast<UINT>(rc), FailureDetail(job));
      return rc;
    }

    // Fetched again after the write: a change of volume puts a continuation entry in the sink, and
    // the sizes below belong to that one.
    CCatalogEntry* entry = sink->booking.entry;
    if (job->writer && !job->IsFtp()) {
      sink->volumeNumber = static_cast<BYTE>(job->writer->VolumeNumber());
      job->volumeNumber = job->writer->VolumeNumber();
    }
    if (sink->volumeChanged) {
      const CString& path = job->writer->VolumePath();
      job->volumeName = path;
      if (job->volumePath) {
        const int chars = std::min<int>(path.GetLength(), kGroupVolumePathChars - 1);
        std::copy_n(path.GetString(), chars, job->volumePath);
        job->volumePath[chars] = 0;
      }
      // The new volume has its own limit, so the one from set-up no longer holds.
      job->volumeLimit = job->writer->Room();
      sink->entryStart = 0;
      job->entryStart = 0;
    }
    sink->entryVolumeBytes += sink->pieceBytes;
    entry->SetDataOffset(sink->itemBytes);
    job->bytesWritten += sink->pieceBytes;
    WritePercentLine(status, static_cast<std::int64_t>(entry->GetFileSize()),
                     static_cast<std::int64_t>(job->bytesRead), &job->lastFilePercent);
    // A file of many blocks shows its progress as it goes.
    if (!(flags & kBlockLast)) CStatusLineBatch::FlushCurrent();

    if (flags & kBlockLast) {
      WritePercentLine(status, static_cast<std::int64_t>(entry->GetFileSize()),
                       static_cast<std::int64_t>(entry->GetFileSize()), &job->lastFilePercent);
      // Counts the file's original size, not the stored one, so that it can be compared with
      // byteTotal even when the data is compressed.
      job->bytesDone += entry->GetFileSize();
      const QWORD end = CurrentPosition(job);
      // Measured from the entry's start in the current volume, so for a split file it covers the
      // last piece only.
      entry->SetStoredSize(end - std::min(entry->GetVolumePosition(), end));
      sink->entryStart = sink->entryVolumeBytes;
      job->entryStart = sink->entryStart;
      NoteJobProgress(job);
      entry->SetFlags(entry->GetFlags() | flags);
      if (flags & kBlockChecksum) {
        // The checksum goes to the entry that holds the file's last block; the flag tells a stored
        // value of 0 from none at all.
        entry->SetChecksum(job->crc);
        entry->SetChecksumFlag(1);
      } else {
        entry->SetChecksum(0);
        entry->SetChecksumFlag(0);
      }
      // Zero marks the start of the next item, whose first block then sets its entry's position.
      sink->itemBytes = 0;
    }

    LONGLONG room = job->IsFtp() ? LLONG_MAX : job->writer->Budget();
    // Lowers the writer's budget to what the groups share on the drive. For FTP the call returns
    // at once and the room stays unlimited.
    RefreshSharedFreeSpace(job, job->IsFtp() ? CString() : job->writer->VolumePath(), &room);
    sink->booking.room = room;
    return sink->result;
  } catch (const std::bad_alloc&) {
    // Running out of memory is turned into a result here, so the caller can end the set in the
    // usual way.
    job->Log().WriteLine(u"Memory locate error!", platform::GetLastError());
    SendStatusString(status, kIdsMemoryFailed);
    return kSinkResultMemory;
  }
}
