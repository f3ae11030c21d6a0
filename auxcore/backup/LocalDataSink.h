// The data sink of a local backup set: takes each stored block of an item,
// writes it whole into the current data volume (switching to the next
// volume first when it would not fit) or into the remote volume of an FTP
// destination, books the item's positions, sizes, flags and CRC into its
// catalog entry and writes the progress lines. The state lives for the
// whole set and belongs to the group's thread; only the shared free-space
// budget is touched under the runner's lock.
#pragma once

#include "auxcore/backup/CatalogBooking.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

class CBackupJobContext;
class CBackupSetEngine;
class CFtpFile;

inline constexpr int kSinkResultMissing = 1107;
inline constexpr int kSinkResultCancelled = 1121;
inline constexpr int kSinkResultMemory = 1102;
inline constexpr int kSinkResultNoSpace = 1101;
inline constexpr int kSinkResultWriteError = 1133;

// Block flags of the pipeline, OR-ed into the entry at the item's last block.
inline constexpr DWORD kBlockData = 0x01;
inline constexpr DWORD kBlockLast = 0x02;
inline constexpr DWORD kBlockSourceIncomplete = 0x10;
inline constexpr DWORD kBlockChecksum = 0x20;
inline constexpr DWORD kBlockCompressed = 0x40;
inline constexpr DWORD kBlockEnciphered = 0x80;

struct LocalSinkState {
  // Booking's part: the volume writer, the current entry and the job's room
  // (what the current volume may still take, never below 0).
  BookingSinkState booking;
  DWORD mode = 1;
  DWORD writeError = 0;
  const BYTE* buffer = nullptr;
  DWORD lastLength = 0;
  QWORD pieceBytes = 0;
  LONGLONG roomLeft = 0;
  DWORD volumeChanged = 0;
  QWORD fileSize = 0;
  BYTE platform = 5;
  BYTE volumeNumber = 1;
  QWORD entryVolumeBytes = 0;
  QWORD entryStart = 0;
  char16_t* volumePathBuffer = nullptr;
  const CString* description = nullptr;
  QWORD itemBytes = 0;
  int result = 0;
  const BYTE* previousBuffer = nullptr;
  CBackupSetEngine* setEngine = nullptr;
};

// Hands one stored block to the set: 0, 1107 (missing state), 1121
// (cancelled), 1102 (memory), 1133 (write failed), 1101 (no room for the
// next volume) or 1131 (the next volume cannot be created).
int WriteDataBlock(LocalSinkState* sink, CBackupJobContext* job, const BYTE* data, DWORD length, DWORD flags);

// The job's progress lines (percent, speed, time left) once a file has
// ended: at most every 250 ms, as the status file's state writes them no
// more often; a file that ends meanwhile leaves them pending.
void NoteJobProgress(CBackupJobContext* job);
// The pending progress lines, when a file ended since they last went out:
// the walk's end, so that the status shows its last file's progress.
void FlushJobProgress(CBackupJobContext* job);

// The log line of a failed system call, naming its file and the system's
// reason (`failure`, "<path>: <reason>"), with the last error's code; the
// job's first such failure is kept for its closing lines.
void LogSystemFailure(CBackupJobContext* job, const CString& text, const CString& failure);
// " <path>: <reason>" of the job's failure, to follow a failure line's
// text; empty when none is known.
CString FailureDetail(const CBackupJobContext* job);

// The write step into the current volume of a folder destination, with the
// volume switch when the piece would not fit: the sink's result.
int WriteLocalVolumeData(const BYTE* data, DWORD* length, LocalSinkState* sink, CBackupJobContext* job);

// The write step into the open remote volume of an FTP destination, which
// has no size limit: the sink's result (1133 after "Write file error!").
int WriteFtpVolumeData(const BYTE* data, DWORD* length, LocalSinkState* sink, CBackupJobContext* job,
                       CFtpFile* file);

// The FILE record values of a catalog entry, for the trailers.
TrailerEntry MakeTrailerEntry(const CCatalogEntry& entry);
std::vector<TrailerEntry> MakeTrailerEntries(const CCatalogEntryList& entries);

// The shared budget of a local destination after the free space of the
// folder that holds `volumePath` was read again: that free space less the
// reserve, never below 0; updated under the runner's lock. The group's
// room is cut to it. Nothing happens for an FTP destination.
void RefreshSharedFreeSpace(CBackupJobContext* job, const CString& volumePath, LONGLONG* room);

// Says in the job log, the status file and the report file that the set
// would need more volumes than it can number, and what to do.
void ReportTooManyVolumes(CBackupJobContext* job);
