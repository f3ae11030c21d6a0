// The inner loop of a restore: for one backup set it reads each volume's
// FILE records one at a time, walks them in catalog order against the
// job's hosts and selected paths, maps each chosen entry to its target,
// applies the replace mode, creates folders and files, sets attributes and
// times, hands the stored data to the data path and follows a file whose
// data goes on in the next volume. Single entries that fail are reported and
// counted; read errors, bad blocks and a cancel end the set. One object per
// job run, used by one thread. With more than one worker, plain files whose
// data lies whole in one volume are made, written, given their attributes
// and times and closed by a small pool, while the walk goes on with the
// catalog and the folders: a small file's data read into memory by the
// walk, a large one's read by its worker from an opening of the volume of
// its own, its chunks decoded on a thread beside the worker. Their results (lines, counts, links to earlier
// files) are taken in the catalog's order, so the report, the log and the
// tree are those of one worker.
#pragma once

#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetReader.h"
#include "auxcore/backup/SnapshotSession.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "auxcore/restore/RestoreDataPath.h"
#include "auxcore/restore/RestoreFolderChain.h"
#include "common/JobContext.h"
#include "common/JobLog.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/Env.h"
#include "platform/files/FileHandle.h"

#include <cstdint>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Replace modes of the job's `replace` attribute.
inline constexpr LONG kReplaceAlways = 0;
inline constexpr LONG kReplaceNever = 1;
inline constexpr LONG kReplaceUnlessSameTime = 2;

// What the walk needs of the job and shares with it.
struct RestoreJobState {
  std::vector<CString> hosts;          // source host names, case-sensitive
  std::vector<CString> selectedPaths;  // all hosts together, document order
  CString targetFolder;                // empty: every entry goes back to its stored path
  LONG replaceMode = kReplaceAlways;
  BYTE driveTable[27] = {};
  platform::FileHandle statusFile;
  platform::FileHandle reportFile;
  CJobLog* log = nullptr;
  JobCommandWord* commandWord = nullptr;
  DWORD failureCount = 0;
  // Files and folders restored whole that kept the restoring user's owner
  // or group in place of one the user may not give.
  DWORD ownershipKept = 0;
  // The file entries restored whole of each kind (kFileKind*), for the report.
  std::array<std::uint64_t, kFileKindCount> fileKinds{};
  LONGLONG fileNumber = 0;             // entries whose data was transferred
  std::uint64_t storedDone = 0;        // progress totals
  std::uint64_t sizeDone = 0;
  std::uint64_t plannedTotal = 0;
  std::int64_t startTime = 0;
  std::uint64_t restoredBytes = 0;     // sum of restored file sizes
  // The code of the first volume of a set that the walk went on without
  // (gone, cut short, unreadable): the job ends with it.
  DWORD volumeError = 0;
  // The file and the system's reason ("<path>: <reason>") of the first
  // failed system call that kept a set from opening, for the job's closing
  // lines; empty for none.
  CString failureText;
  // The sets of a chain come newest first: an item that a newer set
  // restored (or that the replace mode kept for it) is not restored again
  // from an older one.
  bool newestFirst = false;
  // Set while the set being restored has older ones after it: only then is
  // what it restores recorded for them (16 bytes a target, which the
  // oldest set, most often the full backup of a chain, would spend for
  // nothing).
  bool olderSetsFollow = false;

  bool Cancelled() const { return IsJobCancelled(commandWord); }
};

// A volume of a set that is not there or cannot be read, and that the
// restore goes on without: its lines (the volume's path and the reason) in
// the status and report files and the job log; its code becomes the job's
// volume error. Not counted as a file that failed.
void ReportUnreadableVolume(RestoreJobState& job, const CString& path, int code);

// Takes the selected entries of a walk in place of files restored on this
// machine: the remote restore hands them to its agent.
class IRestoreEntrySink {
 public:
  virtual ~IRestoreEntrySink() = default;
  // A selected entry, its path complete. True when it was taken, so that
  // the part of its data in the next volume follows it.
  virtual bool TakeEntry(CSetFile& volume, CCatalogEntry& entry) = 0;
  // The part of the last entry taken that the next volume holds.
  virtual void TakeContinuation(CSetFile& volume, CCatalogEntry& entry) = 0;
};

class CRestoreCatalogWalk {
 public:
  CRestoreCatalogWalk(RestoreJobState& job, CRestoreDataPath& data, IVolumeLocator* locator);
  ~CRestoreCatalogWalk();
  CRestoreCatalogWalk(const CRestoreCatalogWalk&) = delete;
  CRestoreCatalogWalk& operator=(const CRestoreCatalogWalk&) = delete;

  // Restores the set whose first volume that is there is open in `volume`
  // (its trailer read into `trailer`; the volumes before it are gone, and
  // their entries are read from its records). `volumeNames` are the set's
  // volumes after it, in order, the last volume included; an empty name is
  // a volume known to be gone. A volume that is not there, is cut short or
  // cannot be read is reported and the walk goes on with the next one: the
  // files that had data in it are reported lost, and the job's volume error
  // is set. 0, or the code that ends the job: 1121, 1132 or 8106 (a record
  // that cannot be read), 1102.
  int RestoreSet(CSetFile& volume, const CString& located, const VolumeTrailer& trailer,
                 const std::vector<CString>& volumeNames);

  // Closes the target still open and gives every restored folder its
  // recorded times again, now that nothing more is written into it.
  void Finish();

  // Selected entries go to the sink instead of being restored here.
  void SetEntrySink(IRestoreEntrySink* sink) { m_sink = sink; }

 private:
  struct OpenTarget {
    bool active = false;      // a file entry is in progress (its target open, or skipped)
    bool skipped = false;     // left alone: its continuations are skipped too
    bool folder = false;
    bool pumped = false;      // data went through the data path
    bool created = false;     // the target did not exist before this restore
    bool mayContinue = false; // the file's data may go on in the next volume
    bool withoutBits = false; // a new file with no stored attribute bits
    bool link = false;        // the entry is a symbolic link (made once its text is in)
    bool ended = false;       // its last piece walked records the file's checksum: no data follows
    DWORD fileKind = 0;       // what the catalog says the entry is (kFileKind*)
    CString name;
    CString target;
    RestorePlace place;       // where it goes
    std::string temporary;    // a file's data goes here until it is whole
    bool fresh = false;       // a file this restore made new (in place or under its temporary name)
    bool inPlace = false;     // made under its own name: no item stood there
    bool madeKnown = false;
    platform::FileStat made;  // of the file just made
    FILETIME creation{}, lastAccess{}, lastWrite{};
    DWORD error = 0;          // first failure of its data: 1132, 1133, 1135, 1138
    BOOL systemError = FALSE; // error is a system code rather than a text id
  };
  struct FolderTimes {
    CString target;
    FILETIME creation{}, lastAccess{}, lastWrite{};
  };

  // Restores the volume's own entries as its FILE records are read, one
  // at a time. moreVolumes: the set goes on in a further volume; *walked:
  // the volume had an entry of its own.
  // lostFrom: not 0 when the volumes from that number up to this one's are
  // gone: their records, which this volume's trailer holds too, are walked
  // for the selection and the folders, and their entries reported lost.
  int WalkVolume(CSetFile& volume, const VolumeTrailer& trailer, bool moreVolumes, bool* walked,
                 BYTE lostFrom = 0);
  int WalkSet(CSetFile& volume, const CString& located, const VolumeTrailer& trailer,
              const std::vector<CString>& volumeNames);
  // lost: not 0 for an entry whose data lay in a volume that is gone (that
  // volume's code).
  void WalkEntry(CSetFile& volume, CCatalogEntry& entry, DWORD lost = 0);
  // 1: restore it; 0: skip it.
  bool Selected(CCatalogEntry& entry);
  void RestoreEntry(CSetFile& volume, CCatalogEntry& entry, DWORD lost = 0);
  // The file in progress had more data in a volume that is gone: it is not
  // whole, and the rest of it in later volumes is skipped.
  void CutOpenTarget(DWORD code);
  // A selected entry whose data lay in a volume that is gone: its line
  // (a folder's only when it had data), nothing made.
  void LoseEntry(CCatalogEntry& entry, DWORD code);
  bool CreateTarget(CCatalogEntry& entry, const CString& target);
  // The replace mode leaves the existing item alone.
  bool SkippedByReplaceMode(const FILETIME& lastWrite, const RestorePlace& place, bool existed) const;
  void DataStep(CSetFile& volume, CCatalogEntry& entry, bool continuation);
  void FinishOpenTarget();
  void ReportFailure(const CString& path, DWORD id, BOOL systemError);
  void WriteFailure(const CString& path, DWORD id, BOOL systemError);

  // The file pool (see the top): its tasks and workers.
  struct FileTask;
  class CFilePool;
  friend class CFilePool;
  // Hands a plain file to the pool; false when it goes the walk's own way.
  bool Offload(CSetFile& volume, CCatalogEntry& entry, const CString& target);
  // What a worker did to a file, taken on the walk's thread in the catalog's order.
  void TakeResult(FileTask& task);
  // A worker's part: makes, writes and closes the task's file.
  void MakeFile(FileTask& task, CRestoreDataPath& data, CRestoreFolderChain& chain, CSnapshotSession& writer) const;
  static constexpr unsigned kFileWorkersMax = 4;
  // Larger files are read by their worker, each counting for kStreamBudget
  // bytes in flight (what its decoding holds).
  static constexpr size_t kPoolEntryMax = 4u << 20;
  static constexpr size_t kStreamBudget = 3u << 20;
  bool m_taking = false;  // taking results: a line written meanwhile needs no drain
  // Waits for every file in flight and takes their results: before the
  // walk writes a line itself, or does what a file in flight may change.
  void Drain();
  std::unique_ptr<CFilePool> m_pool;
  bool m_lastOfVolume = false;  // the entry walked may go on in the next volume
  // Of the set being walked, by volume number: the code of a volume that is
  // gone (0: there, or gone before the walk began).
  std::array<DWORD, 256> m_lostCodes{};

  RestoreJobState& m_job;
  CRestoreDataPath& m_data;
  IVolumeLocator* m_locator;
  IRestoreEntrySink* m_sink = nullptr;
  CSnapshotSession m_writer;
  CRestoreFolderChain m_chain;
  // Targets settled by the newer sets of a chain (sorted), and by the set
  // being restored: a 128-bit hash of the target path each, so that a chain
  // of a million files costs 16 MiB.
  using TargetKey = std::pair<std::uint64_t, std::uint64_t>;
  static TargetKey KeyOf(const CString& target);
  bool Settled(const CString& target) const;
  // The set ends: its targets join the settled ones.
  void SettleSet();
  void Settle(const CString& target);
  std::vector<TargetKey> m_settled;
  std::vector<TargetKey> m_settledNow;
  // Every file this run made (device and inode): a later name of one of
  // them is linked to it, never to a file the run did not make.
  // 16 bytes a file: a sorted part and the files made since, merged into
  // it when a look-up finds the newer part long.
  class CMadeFiles {
   public:
    void Add(std::uint64_t device, std::uint64_t inode) { m_recent.emplace_back(device, inode); }
    bool Has(std::uint64_t device, std::uint64_t inode);

   private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_sorted, m_recent;
  };
  CMadeFiles m_madeFiles;
  // Links the entry's file to the restored file of the set entry `first`.
  // The link of a stream's text made at the open entry's place, with the
  // owner its stream carries (or the restoring user's, counted as kept).
  DWORD CommitLinkWithOwner(const std::string& text, const std::optional<std::pair<uid_t, gid_t>>& owner);
  DWORD CommitLinkWithOwner(const RestorePlace& place, const FILETIME& lastAccess, const FILETIME& lastWrite,
                            const std::string& text, const std::optional<std::pair<uid_t, gid_t>>& owner);
  DWORD LinkToRestored(const std::u16string& first);
  // madeKnown/made: the file made at `place` for the entry itself.
  DWORD LinkToRestored(const RestorePlace& place, bool madeKnown, const platform::FileStat& made,
                       const std::u16string& first);

  // A selected later name of a file whose first name (which stores the
  // data) is not selected: it takes that entry's data once the set's last
  // volume has been walked, and the further later names of that file
  // become names of it.
  struct LaterName {
    CString target;
    std::u16string first;  // the set path of the entry holding the data
  };
  std::vector<LaterName> m_laterNames;
  bool m_resolvingLaterNames = false;
  // Whether a set path lies in the job's selection (a selected folder, or
  // the path itself).
  bool PathSelected(const CString& path) const;
  // Gives the waiting later names their data from the volume's records;
  // those whose entry it does not hold get their line.
  void ResolveLaterNames(CSetFile& volume, const VolumeTrailer& trailer, bool firstOfSeveral);

  bool m_hostSelected = false;
  bool m_inside = false;
  CString m_prefix;
  CString m_currentFolder;
  bool m_firstAfterChange = false;
  OpenTarget m_open;
  std::map<std::u16string, FolderTimes> m_folders;
  std::vector<CString> m_failedFolders;  // made by this restore and not restored: removed when left empty  // by target; the newest set's times win
};
