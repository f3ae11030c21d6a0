/*
 * Turns the find data of each item a backup takes into a catalog entry and works out how much data
 * the open volume can still accept. A booking checks its arguments and the cancel word, spills
 * finished entries if the list is full, builds the entry, reserves its record, computes the room,
 * and only then adds the entry to the list and makes it the sink's current one.
 * MarkEntryUnreadable later acts on that current entry, so it must follow a successful booking.
 * Groups with a local destination also draw on one shared free-space figure.
 */
#include "auxcore/backup/CatalogBooking.h"

#include "auxcore/backup/JobRequestBlock.h"
#include "auxcore/backup/ReportFile.h"
#include "platform/core/Errors.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

TrailerEntry TrailerEntryOf(const CCatalogEntry& entry) {
  TrailerEntry t;
  t.fields.attributes = entry.GetAttributes();
  // A user value outside the known kinds is written as a plain file, so the trailer holds no kind
  // out of range.
  t.fields.fileKind = entry.GetUserValue() < kFileKindCount ? entry.GetUserValue() : kFileKindPlain;
  t.fields.creationTime = entry.GetCreationTime();
  t.fields.lastAccessTime = entry.GetLastAccessTime();
  t.fields.lastWriteTime = entry.GetLastWriteTime();
  t.fields.kind = entry.GetKind();
  t.fields.flags = entry.GetFlags();
  t.fields.checksum = entry.GetChecksum();
  t.fields.checksumFlag = entry.GetChecksumFlag();
  t.fields.volumeNumber = entry.GetVolumeNumber();
  t.fields.pieceCount = entry.GetPieceCount();
  t.fields.blockOffset = entry.GetBlockOffset();
  t.path = entry.GetPath();
  t.fileSize = entry.GetFileSize();
  t.volumePosition = entry.GetVolumePosition();
  t.storedSize = entry.GetStoredSize();
  t.dataOffset = entry.GetDataOffset();
  return t;
}

namespace {

// Every booked entry is finished once the next one is booked: the walk
// writes an item's data before it books the next item. They go to the
// writer's spill file and leave memory.
bool SpillFinishedEntries(CSetVolumeWriter& writer, CCatalogEntryList& entries) {
  std::vector<TrailerEntry> finished;
  finished.reserve(entries.GetCount());
  for (const CCatalogEntry* e : entries) {
    if (e) finished.push_back(TrailerEntryOf(*e));
  }
  // The entries are deleted only once the writer has taken their copies; after a failed spill they
  // all stay in the list.
  if (!writer.SpillEntries(finished)) return false;
  entries.DeleteAll();
  return true;
}

}  // namespace

// A job without a command word cannot be cancelled. The const_cast is there because atomic_ref
// needs a non-const object; the word is only loaded, not changed.
bool IsJobCancelled(const DWORD* commandWord) {
  if (!commandWord) return false;
  // The service stores into the word while the job runs.
  return std::atomic_ref<DWORD>(*const_cast<DWORD*>(commandWord)).load(std::memory_order_relaxed) ==
         kJobCodeCancel;
}

int AddCatalogEntry(BookingSinkState* sink, BookingJobState* job, const WIN32_FIND_DATAW* findData,
                    const CString& path, DWORD kind) {
  if (!sink || !sink->writer || !job || !job->entries || !findData) return kBookingResultMissing;
  if (IsJobCancelled(job->commandWord)) return kBookingResultCancelled;

  CSetVolumeWriter& writer = *sink->writer;
  try {
    // A threshold of 0 turns spilling off. With 4096, the booking that finds 4096 entries spills
    // them first, and its own entry then starts the emptied list.
    if (writer.SpillThreshold() != 0 && job->entries->GetCount() >= writer.SpillThreshold()) {
      // The current entry sits in the list that the spill deletes, so the pointer is dropped first
      // and cannot dangle.
      sink->entry = nullptr;
      if (!SpillFinishedEntries(writer, *job->entries)) {
        // The spill file and the system's reason.
        const DWORD error = platform::GetLastError();
        // Asked for after the last error was saved, as building the text could change that error.
        const CString failure = writer.FailureText();
        const CString detail = failure.IsEmpty() ? CString() : u" " + failure;
        if (job->log) job->log->WriteLine(u"Write file error!" + detail + (detail.IsEmpty() ? u"" : u" "), error);
        if (job->statusFile) SendStatusString(*job->statusFile, kIdsCannotWriteFile, detail);
        return kSetResultWriteError;
      }
    }
    auto entry = std::make_unique<CCatalogEntry>(*findData, 0, path);
    // For files, dwReserved0 carries the file kind. Folders, computers and values out of range
    // keep user value 0 and are not counted.
    if (kind == kEntryKindFile && findData->dwReserved0 < kFileKindCount) {
      entry->SetUserValue(findData->dwReserved0);
      ++job->fileKinds[findData->dwReserved0];
    }
    entry->SetVolumeNumber(static_cast<BYTE>(writer.VolumeNumber()));
    entry->SetKind(kind);
    entry->SetVolumePosition(writer.Position());
    // Joins the two size words: high 1 and low 5 give 4294967301.
    entry->SetFileSize((static_cast<QWORD>(findData->nFileSizeHigh) << 32) | findData->nFileSizeLow);
    entry->SetFlags(CCatalogEntry::kFlagData);

    // The FILE record stores the entry's path, so the reserve counts the
    // path: a folder's find data only names "." while its path is whole.
    const int characters = std::max(path.GetLength(), CString(findData->cFileName).GetLength());
    // Reserved before the budget is read, so that the room leaves space for this entry's own
    // record.
    writer.AddRecordReserve(characters);
    LONGLONG room = writer.Budget();
    if (job->localDestination && job->sharedLock && job->sharedFreeSpace) {
      // Two bytes for each UTF-16 unit plus the fixed part: a path of 100 units takes 200 bytes
      // plus kRecordReserveBytes.
      const LONGLONG record = static_cast<LONGLONG>(characters) * 2 + kRecordReserveBytes;
      std::lock_guard<std::mutex> lock(*job->sharedLock);
      *job->sharedFreeSpace = std::max<LONGLONG>(*job->sharedFreeSpace - record, 0);
      // The tighter limit wins: a budget of 500 with 300 bytes of shared space gives a room of
      // 300.
      room = std::min(room, *job->sharedFreeSpace);
    }
    sink->room = room;

    CCatalogEntry* booked = entry.get();
    // The list takes over the raw pointer here; it is freed by DeleteAll, for example at the next
    // spill.
    job->entries->AddEntry(entry.release());
    sink->entry = booked;

    // Items of size 0, such as empty files, are booked but get no file number and no status lines.
    if (booked->GetFileSize() != 0) {
      ++job->fileCounter;
      if (job->statusFile) {
        CString number;
        number.Format(u"%u", job->fileCounter);
        CStatusLineBatch batch(*job->statusFile);
        SendStatusString(*job->statusFile, kIdsFileNumber, number);
        SendStatusString(*job->statusFile, kIdsFileName, path);
      }
    }
  } catch (const std::bad_alloc&) {
    if (job->log) job->log->WriteLine(u"Memory locate error!", platform::GetLastError());
    if (job->statusFile) SendStatusString(*job->statusFile, kIdsMemoryFailed);
    return kBookingResultMemory;
  }
  return 0;
}

int AddCatalogEntryFromRecord(BookingSinkState* sink, BookingJobState* job, const FileAttributeRecord* record,
                              const CString& name, DWORD kind) {
  if (!record) {
    if (job && job->statusFile) SendStatusString(*job->statusFile, kIdsInitializeFailed);
    return -1;
  }
  // Zeroing sets dwReserved0 to 0, so a file booked this way counts under kind 0, and it also
  // leaves a terminator after the copied name.
  WIN32_FIND_DATAW findData{};
  findData.dwFileAttributes = record->attributes;
  findData.ftCreationTime = record->creationTime;
  findData.ftLastAccessTime = record->lastAccessTime;
  findData.ftLastWriteTime = record->lastWriteTime;
  findData.nFileSizeHigh = record->sizeHigh;
  findData.nFileSizeLow = record->sizeLow;
  // Only the name field is cut, to MAX_PATH - 1 units. The full name still goes on as the path, so
  // a name of 300 units reserves room for 300.
  const int length = std::min(name.GetLength(), MAX_PATH - 1);
  std::copy_n(name.GetString(), length, findData.cFileName);
  return AddCatalogEntry(sink, job, &findData, name, kind);
}

int MarkEntryUnreadable(BookingSinkState* sink, BookingJobState* job) {
  if (!sink || !job || !sink->entry) return kBookingResultMissing;
  // Adds the bit and keeps the others: 0x01 becomes 0x11.
  sink->entry->SetFlags(sink->entry->GetFlags() | CCatalogEntry::kFlagSourceIncomplete);
  return 0;
}
