// Booking catalog entries while a backup writes a set: every folder, file
// and computer the walk takes gets an entry in the engine's entry list, its
// FILE record is reserved in the open volume, and the room left for data is
// recomputed. The two records are the parts of the group's data-sink state
// and job-run state that booking reads and updates; the backup job owns
// them. Called on the group's thread; only the shared free space is guarded.
#pragma once

#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/backup/SetVolumeWriter.h"
#include "common/JobLog.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FindFile.h"

#include <array>
#include <mutex>

inline constexpr int kBookingResultMemory = 1102;
inline constexpr int kBookingResultMissing = 1107;
inline constexpr int kBookingResultCancelled = 1121;

// The data sink's side: the open volume and the entry being written.
struct BookingSinkState {
  CSetVolumeWriter* writer = nullptr;  // volume number, position, reserve, room
  CCatalogEntry* entry = nullptr;      // the current entry, set by each booking
  LONGLONG room = 0;                   // what the volume may still take, after each booking
};

// The group's job-run state as booking uses it.
struct BookingJobState {
  CCatalogEntryList* entries = nullptr;  // the engine's entry list
  const DWORD* commandWord = nullptr;    // the job slot's; 612 cancels (read without a lock)
  DWORD fileCounter = 0;                 // the "File No." of the status lines
  platform::FileHandle* statusFile = nullptr;
  CJobLog* log = nullptr;
  // A local destination shares its free space with the other groups.
  bool localDestination = false;
  std::mutex* sharedLock = nullptr;
  LONGLONG* sharedFreeSpace = nullptr;
  // The file entries booked of each kind (kFileKind*), for the report.
  std::array<QWORD, kFileKindCount> fileKinds{};
};

// Entries a folder destination's set holds in memory before the finished
// ones go to the writer's spill file.
inline constexpr size_t kCatalogSpillEntries = 4096;

// The FILE-record material of a booked entry.
TrailerEntry TrailerEntryOf(const CCatalogEntry& entry);

// The job slot's command word says cancel.
bool IsJobCancelled(const DWORD* commandWord);

// Books one entry: 0; 1107 when the sink, the job state or the find data is
// missing; 1121 when the job is cancelled; 1102 when the entry cannot be
// allocated; 1133 when the finished entries cannot be spilled (the
// writer's spill threshold reached). The entry gets the open volume's number and position, flags
// 0x01, and becomes the sink's current entry.
int AddCatalogEntry(BookingSinkState* sink, BookingJobState* job, const WIN32_FIND_DATAW* findData,
                    const CString& path, DWORD kind);

// The same from a nine-word attribute record (attributes, creation,
// last-access and last-write times, size high, size low) and a name; a
// missing record writes line 1107 and answers -1.
struct FileAttributeRecord {
  DWORD attributes;
  FILETIME creationTime;
  FILETIME lastAccessTime;
  FILETIME lastWriteTime;
  DWORD sizeHigh;
  DWORD sizeLow;
};
static_assert(sizeof(FileAttributeRecord) == 36);
int AddCatalogEntryFromRecord(BookingSinkState* sink, BookingJobState* job, const FileAttributeRecord* record,
                              const CString& name, DWORD kind);

// Marks the current entry's source as not read to its end (flag 0x10): 0,
// or 1107 when an argument or the current entry is missing.
int MarkEntryUnreadable(BookingSinkState* sink, BookingJobState* job);
