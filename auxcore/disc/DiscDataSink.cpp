/*
 * Turns walked sources into catalog entries and disc data. BackupDiscSourceTree runs a source
 * walker whose callbacks book an entry and then send the item's data through the backup pipeline,
 * whose stored blocks arrive in WriteDiscDataBlock. Both halves meet in the job: booking sets the
 * current entry and the room left, and each successful block updates them. An entry must therefore
 * be booked before its first block, and the block flagged kBlockLast closes it.
 */
#include "auxcore/disc/DiscDataSink.h"

#include "auxcore/backup/BackupFileData.h"
#include "auxcore/backup/LocalDataSink.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SourceWalk.h"
#include "auxcore/disc/DiscVolumeWriter.h"
#include "platform/core/Errors.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <new>

namespace {

// Percent of the job, speed and remaining time after a file ended.
void WriteDiscProgress(CDiscJobContext* job) {
  platform::FileHandle& status = job->StatusFile();
  const QWORD total = job->base.byteTotal;
  // 99 stands unless the quotient is below 100, so this never reports 100: 150 of 200 bytes gives
  // 75, while 200 of 200, or a total of zero, gives 99. The 128-bit product keeps doneBytes * 100
  // from overflowing.
  std::int64_t percent = 99;
  if (total != 0) {
    const unsigned __int128 p = static_cast<unsigned __int128>(job->doneBytes) * 100 / total;
    if (p < 100) percent = static_cast<std::int64_t>(p);
  }
  const std::int64_t elapsed = static_cast<std::int64_t>(std::time(nullptr)) - job->base.startTime;
  // Within the first second, or after the clock was set back, elapsed is not positive; speed is
  // then 0 and the division is skipped.
  const std::int64_t speed = elapsed > 0 ? static_cast<std::int64_t>(job->doneBytes / static_cast<QWORD>(elapsed)) : 0;
  CString text;
  text.Format(u"%I64d", percent);
  SendStatusString(status, kIdsPercent, text);
  if (speed > 1048576) {
    text.Format(u"%I64d MB/s", speed / 1048576);
  } else {
    text.Format(u"%I64d KB/s", speed / 1024);
  }
  SendStatusString(status, kIdsSpeed, text);
  SendStatusString(status, kIdsRemaining, RemainingTimeText(total > job->doneBytes ? total - job->doneBytes : 0, speed));
  SendStatusLine(status, CString());
}

// Adapter that binds the walker's callbacks to one job and its walk state. It owns neither, so
// both must outlive the walk.
class CDiscWalkTarget : public ISourceWalkTarget {
 public:
  CDiscWalkTarget(BackupWalkState* walk, CDiscJobContext* job) : m_walk(walk), m_job(job) {}
  int BookEntry(const WIN32_FIND_DATAW& record, const CString& path, DWORD kind) override {
    return AddDiscCatalogEntry(&m_job->sink, m_job, &record, path, kind);
  }
  int BookEntryFromRecord(const FileAttributeRecord& record, const CString& name, DWORD kind) override {
    return AddDiscCatalogEntryFromAttributes(&m_job->sink, m_job, &record, name, kind);
  }
  int BackupItem(const CString& path) override { return BackupFileData(path, m_walk); }
  int BackupHardLink(const CString& path, const CString& first) override {
    (void)path;
    return BackupHardLinkData(first, m_walk);
  }

 private:
  BackupWalkState* m_walk;
  CDiscJobContext* m_job;
};

}  // namespace

int AddDiscCatalogEntry(DiscSinkState* state, CDiscJobContext* job, const WIN32_FIND_DATAW* findData,
                        const CString& path, DWORD kind) {
  if (!state || !job || !findData) return kDiscResultMissing;
  if (job->IsCancelled()) return kDiscResultCancelled;
  try {
    // Every entry booked so far is finished: the walk writes an item's data
    // before it books the next. Past the threshold they leave memory.
    CDiscVolumeWriter* writer = job->writer.get();
    if (writer && writer->SpillThreshold() != 0 &&
        static_cast<size_t>(job->Engine().Entries().GetCount()) >= writer->SpillThreshold()) {
      // Both pointers refer to an entry that is about to leave memory, so they are cleared before
      // the spill; even a failed spill then leaves no stale entry behind.
      job->currentEntry = nullptr;
      job->baseSink.booking.entry = nullptr;
      if (!writer->SpillEntries()) {
        LogSystemFailure(&job->base, u"Write file error!", SystemFailureText(writer->SpillPath()));
        SendStatusString(job->StatusFile(), kIdsCannotWriteFile, FailureDetail(&job->base));
        return kDiscResultWriteError;
      }
    }
    auto entry = std::make_unique<CCatalogEntry>(*findData, 0, path);
    // dwReserved0 serves as an index into fileKinds; the range test keeps larger values out of the
    // array, and such entries are booked without a user value.
    if (kind == kEntryKindFile && findData->dwReserved0 < kFileKindCount) {
      entry->SetUserValue(findData->dwReserved0);
      ++job->base.booking.fileKinds[findData->dwReserved0];
    }
    entry->SetVolumeNumber(static_cast<BYTE>(job->volumeNumber));
    entry->SetKind(kind);
    // The FILE record stores the path, which is longer than a folder's own
    // name ("."): the trailer's bytes are counted from the longer of the two.
    const int characters = std::max(path.GetLength(), CString(findData->cFileName).GetLength());
    // Added before DiscRoomLeft runs, so the room already allows for this entry's own record. A
    // 20-character path adds 40 bytes plus kFileBlockSize plus 2.
    job->catalogBytes += static_cast<DWORD>(characters) * 2 + kFileBlockSize + 2;
    entry->SetVolumePosition(job->writtenOnDisc);
    const QWORD size = (static_cast<QWORD>(findData->nFileSizeHigh) << 32) | findData->nFileSizeLow;
    entry->SetFileSize(size);
    job->currentFileSize = size;
    job->roomLeft = DiscRoomLeft(job->freeOnDisc, job->base.description.GetLength(), job->catalogBytes,
                                 job->writtenOnDisc);
    entry->SetFlags(CCatalogEntry::kFlagData);
    CCatalogEntry* booked = entry.get();
    // Ownership passes to the engine's list here; until then the unique_ptr frees the entry if a
    // step throws. The raw pointer in booked stays usable for the job's two current-entry fields.
    job->Engine().Entries().AddEntry(entry.release());
    job->currentEntry = booked;
    job->baseSink.booking.entry = booked;
    job->sink.entryDataCounter = 0;
    job->sink.entryStoredBytes = 0;
    // Entries of size zero, such as empty files, get neither a file number nor a name line.
    if (size != 0) {
      ++job->fileNumber;
      CString number;
      number.Format(u"%I64d", static_cast<long long>(job->fileNumber));
      SendStatusString(job->StatusFile(), kIdsFileNumber, number);
      SendStatusString(job->StatusFile(), kIdsFileName, path);
    }
  } catch (const std::bad_alloc&) {
    job->Log().WriteLine(u"Memory locate error!", platform::GetLastError());
    SendStatusString(job->StatusFile(), kIdsMemoryFailed);
    return kDiscResultMemory;
  }
  return 0;
}

// Rebuilds find data from the record and books it the usual way. Any failure code becomes -1, so
// the caller cannot tell a cancel from a memory or spill error.
int AddDiscCatalogEntryFromAttributes(DiscSinkState* state, CDiscJobContext* job, const FileAttributeRecord* record,
                                      const CString& name, DWORD kind) {
  if (!record) {
    if (job) SendStatusString(job->StatusFile(), kIdsInitializeFailed);
    return -1;
  }
  // Zeroing leaves dwReserved0 at 0, so files booked this way count as kind 0, and it also
  // terminates the copied name.
  WIN32_FIND_DATAW findData{};
  findData.dwFileAttributes = record->attributes;
  findData.ftCreationTime = record->creationTime;
  findData.ftLastAccessTime = record->lastAccessTime;
  findData.ftLastWriteTime = record->lastWriteTime;
  findData.nFileSizeHigh = record->sizeHigh;
  findData.nFileSizeLow = record->sizeLow;
  // Cuts the copy to 259 characters to fit cFileName. The full name still goes along as the path,
  // so a 300-character name is counted as 300 in the catalog bytes.
  const int length = std::min(name.GetLength(), MAX_PATH - 1);
  std::copy_n(name.GetString(), length, findData.cFileName);
  return AddDiscCatalogEntry(state, job, &findData, name, kind) != 0 ? -1 : 0;
}

// Loads the sink state from the job, lets the volume writer work on it, then copies the outcome
// back. On failure it returns before the job's counters change.
int WriteDiscDataBlock(DiscSinkState* state, CDiscJobContext* job, const BYTE* buffer, DWORD length, DWORD flags) {
  if (!state || !job) return kDiscResultMissing;
  if (job->IsCancelled()) return kDiscResultCancelled;
  state->buffer = buffer;
  state->engine = &job->Engine();
  state->entry = job->currentEntry;
  state->volumeNumber = job->volumeNumber;
  state->pieceByte = 1;
  state->roomLeft = job->roomLeft;
  state->entryStart = job->writtenOnDisc;
  state->fileSize = job->currentFileSize;
  state->volumeFileName = &job->volumeFileName;
  state->description = &job->base.description;
  state->catalogBytes = job->catalogBytes;
  state->lastLength = length;
  // These three describe this call alone and start at zero; bytesInVolume and the two entry
  // counters are left alone because they run on across calls.
  state->result = 0;
  state->callBytes = 0;
  state->volumeChanged = 0;
  state->blockFlags = flags;
  state->writer = job->writer.get();

  DWORD n = length;
  int rc = WriteDiscVolumeData(buffer, &n, state);
  // A flagged block is followed by an empty write on the same state, so callBytes and
  // volumeChanged are read after both calls.
  if (rc == 0 && flags != 0) {
    DWORD none = 0;
    rc = WriteDiscVolumeData(nullptr, &none, state);
  }
  // The writer can also leave a code in the state while returning 0; either one stops the walk.
  if (rc == 0) rc = state->result;
  if (rc != 0) {
    // A cancel gets its line, with the time, when the job ends.
    if (rc != kDiscResultCancelled && rc != -1) SendStatusString(job->StatusFile(), static_cast<UINT>(rc));
    return rc;
  }

  job->volumeNumber = state->volumeNumber;
  // After a change of volume the job takes over the state's room and entry, or later blocks would
  // be booked against the old disc. Written bytes restart at 0 and catalog bytes at what the
  // writer reports for its records.
  if (state->volumeChanged) {
    job->freeOnDisc = state->roomLeft;
    job->roomLeft = state->roomLeft;
    job->currentEntry = state->entry;
    job->baseSink.booking.entry = state->entry;
    job->writtenOnDisc = 0;
    job->catalogBytes = state->writer ? static_cast<DWORD>(state->writer->CatalogRecordBytes()) : 0;
  }
  state->bytesInVolume += state->callBytes;
  job->processedBytes += state->callBytes;
  CCatalogEntry* entry = job->currentEntry;
  if (entry) {
    // As in a folder set: the entry's stored bytes up to the end of this piece.
    entry->SetDataOffset(state->entryStoredBytes);
    WritePercentLine(job->StatusFile(), static_cast<std::int64_t>(entry->GetFileSize()),
                     static_cast<std::int64_t>(job->base.bytesRead), &job->base.lastFilePercent);
  }

  if ((flags & kBlockLast) != 0) {
    if (entry) {
      WritePercentLine(job->StatusFile(), static_cast<std::int64_t>(entry->GetFileSize()),
                       static_cast<std::int64_t>(entry->GetFileSize()), &job->base.lastFilePercent);
      job->doneBytes += entry->GetFileSize();
      // Stored size is what the volume gained since the entry began: 1600 bytes now and 1000
      // before give 600. After a volume change the start is 0, so just the part on the current
      // volume counts. The min stops the subtraction from wrapping.
      entry->SetStoredSize(state->bytesInVolume - std::min(job->writtenOnDisc, state->bytesInVolume));
    }
    // Must follow the stored-size step, which needs the old value; from here on it is the next
    // entry's start position.
    job->writtenOnDisc = state->bytesInVolume;
    WriteDiscProgress(job);
    if (entry) {
      // Adds the block's flags to those set at booking instead of replacing them, so kFlagData
      // survives.
      entry->SetFlags(entry->GetFlags() | flags);
      if ((flags & kBlockChecksum) != 0) {
        entry->SetChecksumFlag(1);
        entry->SetChecksum(job->base.crc);
      } else {
        entry->SetChecksumFlag(0);
        entry->SetChecksum(0);
      }
    }
    state->entryDataCounter = 0;
    state->entryStoredBytes = 0;
  }
  // Stops at 0 instead of wrapping: 500 bytes of room less a 600-byte call leaves 0. The next
  // booking computes the room afresh.
  job->roomLeft = job->roomLeft > state->callBytes ? job->roomLeft - state->callBytes : 0;
  return 0;
}

// Builds the filter, target and walker on the stack for one path; the reports point at the job's
// own files and error count, so failures add up over all selected paths.
int BackupDiscSourceTree(const CString& path, BackupWalkState* walk, int backupKind, CDiscJobContext* job) {
  SourceSelection selection;
  selection.includeTypes = walk->includeTypes;
  selection.excludeTypes = walk->excludeTypes;
  selection.previousSetTime = walk->previousSetTime;
  CDiscWalkTarget target(walk, job);
  SourceWalkReports reports{&job->StatusFile(), &job->ReportFile(), &job->base.errorCount};
  CSourceWalker walker(selection, &target, reports);
  return walker.BackupSourceTree(path, backupKind);
}
