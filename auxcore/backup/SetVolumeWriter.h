// Writes the data volumes of one set on a folder destination: the data
// area, the trailer of every volume that spanning closes (then renamed to
// its "_NNN" name), and the trailer of the set's last volume. Owns the open
// volume file and the set's spanning state; one job thread uses it.
#pragma once

#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetVolumeWriterSpill.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "platform/core/String.h"

#include <functional>
#include <memory>
#include <vector>

inline constexpr int kSetResultNoSpace = 1101;
inline constexpr int kSetResultCreateError = 1131;
inline constexpr int kSetResultWriteError = 1133;
// The set would need more volumes than its records can number ("Fatal Error!").
inline constexpr int kSetResultTooManyVolumes = 1122;

// FILE records carry the volume number in one byte: a set ends at 255.
inline constexpr WORD kMaxSetVolumes = 255;

// Bytes kept free below the room of every volume for its trailer.
inline constexpr LONGLONG kTrailerSafetyBytes = 10486060;
// A volume without a span size needs more than this much free space.
inline constexpr QWORD kMinimumVolumeRoom = 52428800;
// Reserve for one FILE record besides its path characters.
inline constexpr LONGLONG kRecordReserveBytes = 116;

// The bytes a volume may still take: room less the set label, the reserve
// for FILE records and what the volume already holds, never below 0 so that
// an overfull volume switches at the next piece.
LONGLONG ComputeVolumeBudget(LONGLONG room, int labelCharacters, LONGLONG reserve, QWORD position);

// Whether `storedAtLeast` bytes of data need more volumes of `spanSizeMiB`
// than a set can number: every volume's room loses at least the trailer's
// safety and the set label. False when a volume takes no data at all (the
// first piece then stops the set with the want of room).
bool NeedsTooManyVolumes(QWORD storedAtLeast, QWORD spanSizeMiB, int labelCharacters);
// The report line that says why a set stops at its last volume number and
// what to do (0: no span size is set).
CString TooManyVolumesText(QWORD spanSizeMiB);

struct SetWriterOptions {
  CString label;                  // string 2 of every trailer
  CString password;               // empty: the set stores none
  WORD compression = kCompressionNone;
  WORD encryptionKind = kEncryptionNone;
  WORD encryptionCopy = kEncryptionNone;
  DWORD spanSizeMiB = 0;          // 0: volumes as large as the free space allows
  std::vector<CString> destinationFolders;  // further folders, in the job's order
};

class CSetVolumeWriter {
 public:
  // Free bytes of the volume holding a folder; false when unknown.
  using FreeSpaceQuery = std::function<bool(const CString& folder, QWORD* freeBytes)>;
  // The writer's UTC clock and time-zone bias (minutes, UTC = local + bias).
  using Clock = std::function<void(SYSTEMTIME* utc, LONG* bias)>;

  CSetVolumeWriter(SetWriterOptions options, FreeSpaceQuery freeSpace, Clock clock = nullptr);
  // Waits for the volume still being put on the disk, if any.
  ~CSetVolumeWriter();
  CSetVolumeWriter(const CSetVolumeWriter&) = delete;
  CSetVolumeWriter& operator=(const CSetVolumeWriter&) = delete;

  // Creates the first volume under the job's name: 0 or 1131.
  int Create(const CString& volumePath);
  // Appends stored data to the open volume: 0 or 1133. Every
  // SyncBehindBytes() a sync of what the volume holds so far starts on a
  // thread of its own, so that the sync that closes it finds little left
  // to wait for (a disk's cache takes long to flush what piled up in it);
  // its failure is that of the next switch or of the completion (one still
  // under way at a switch goes on, and answers with the closed volume's
  // sync).
  int Write(const void* data, size_t count);
  void SetSyncBehindBytes(QWORD bytes) {
    m_syncBehindBytes = bytes;
    m_file.HintWriteBehind(bytes == 0);
  }
  QWORD SyncBehindBytes() const { return m_syncBehindBytes; }
  // A sync behind the open volume's writes has started and not ended.
  bool SyncBehindUnderWay() const;

  // Adds the FILE record of an entry with the given path length to the
  // reserve that every volume keeps for its trailer.
  void AddRecordReserve(int pathCharacters);

  // Closes the open volume with a trailer recording `entries` (flags 0 and
  // later volumes are left out), renames it to its "_NNN" name, finds room
  // for the next one and creates it under the job's name. The caller records
  // the interrupted entry's piece before, and after it starts the
  // continuation entry and adds its record to the reserve.
  // The closed volume is synced (and its folder after the rename) on a
  // thread of its own while the next one is written: the sync waits on the
  // disk, and the set's writing need not. Its failure is this call's at the
  // next switch, or Complete's, which waits for it before it answers.
  // 0, 1101, 1131 or 1133; 1122, with nothing changed, when the open volume
  // is the set's 255th.
  int SwitchVolume(const std::vector<TrailerEntry>& entries);

  // Writes the trailer of the set's last volume, syncs and closes it, and
  // waits until the volume closed before it is synced too: 0 or 1133.
  int Complete(const std::vector<TrailerEntry>& entries, DWORD fileCounter, QWORD totalStored);

  // Entries handed to SpillEntries are kept in a file beside the first
  // volume instead of the caller's memory; every trailer writes them, in
  // the order given, before the entries it is handed. The caller spills
  // its finished entries once it holds `SpillThreshold()` of them (0: it
  // keeps them all). The stored format is the same either way.
  void SetSpillThreshold(size_t entries) { m_spillThreshold = entries; }
  size_t SpillThreshold() const { return m_spillThreshold; }
  // False with the last error set when the file cannot take them.
  bool SpillEntries(const std::vector<TrailerEntry>& entries);
  size_t SpilledCount() const { return m_spill ? m_spill->Count() : 0; }
  // The stored sizes of the spilled entries with flags not 0.
  QWORD SpilledStoredBytes() const { return m_spilledStored; }

  QWORD Position() const { return m_file.Position(); }
  WORD VolumeNumber() const { return m_volumeNumber; }
  BYTE PieceCount() const { return m_pieceCount; }
  // The piece count starts again at 0 with each new entry.
  void SetPieceCount(BYTE count) { m_pieceCount = count; }
  bool Spanning() const { return m_spanning; }
  const CString& VolumePath() const { return m_volumePath; }
  const std::vector<CString>& VolumeNames() const { return m_volumeNames; }
  LONGLONG Reserve() const { return m_reserve; }
  // Room of the open volume, as decided when it was created.
  LONGLONG Room() const { return m_room; }
  // What the open volume may still take (ComputeVolumeBudget).
  LONGLONG Budget() const;
  // The file and the system's reason of the last call that answered 1131
  // or 1133 ("<path>: <reason>"); empty while none failed.
  const CString& FailureText() const { return m_failure; }

 private:
  void TakeTime(BYTE setTime[6], LONG* bias) const;
  // Keeps the failure of a system call on `path` and answers `rc`.
  int Failed(int rc, const CString& path);
  int WriteTrailer(const std::vector<TrailerEntry>& entries, bool lastVolume, const CString& volumeName,
                   DWORD fileCounter, QWORD totalStored);
  int FindRoom(LONGLONG* room);
  // Waits for the volume closed last to be on the disk: 0, or 1133 with
  // the last error its sync met.
  int FinishClosing();

  // Reaps a sync behind that has ended: 0, or 1133 with the last error a
  // refused one met (kept until the set ends).
  int AnswerEndedSyncBehind();
  // Closes the open volume once its sync behind, if any, has ended; keeps
  // the last error.
  void CloseAfterSyncBehind();
  // Joins the sync behind (there is one) and keeps its failure.
  void ReapSyncBehind();

  struct Closing;
  struct Behind;

  SetWriterOptions m_options;
  FreeSpaceQuery m_freeSpace;
  Clock m_clock;
  CSetFile m_file;
  CString m_volumePath;
  std::vector<CString> m_volumeNames;
  WORD m_volumeNumber = 1;
  BYTE m_pieceCount = 0;
  bool m_spanning = false;
  LONGLONG m_reserve = 0;
  LONGLONG m_room = 0;
  size_t m_nextFolder = 0;
  CString m_firstVolumePath;
  size_t m_spillThreshold = 0;
  std::unique_ptr<CTrailerSpill> m_spill;
  QWORD m_spilledStored = 0;
  CString m_failure;
  std::unique_ptr<Closing> m_closing;
  std::unique_ptr<Behind> m_behind;
  QWORD m_syncBehindBytes = 32u << 20;
  QWORD m_behindAt = 0;     // where the open volume's last sync behind started
  int m_behindError = 0;    // errno of a refused sync behind, not yet answered
};
