// The two passes of a source group over its source paths: the counting pass
// that gives the report its totals, and the backup walk that books a catalog
// entry for every folder and file it takes and hands each to the per-file
// pipeline. Both apply the type filter and, in incremental runs, the date
// rule. The walker keeps references to the group's selection, its walk
// target and its report files; one group thread uses it.
//
// Links: a symbolic link to a file is taken as the file it names; a link to
// a folder found inside a tree is not entered (it would reach outside the
// selection or loop), and a folder met twice in one walk (bind mounts) is
// walked once. A source path that is itself a link is followed, since the
// user selected it. Pipes, sockets and devices are passed over: they hold no
// data, and opening a pipe would wait for a writer.
#pragma once

#include "auxcore/backup/CatalogBooking.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/Env.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FindFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The run mode that makes the date rule apply; any other mode is a full run.
inline constexpr int kWalkModeIncremental = 2;

// What the group takes: the patterns of the job's type filter (split by
// SplitTypeList) and, for incremental runs, the previous set's time (UTC).
struct SourceSelection {
  std::vector<CString> includeTypes;
  std::vector<CString> excludeTypes;
  const FILETIME* previousSetTime = nullptr;
};

// The totals of the counting pass; the pass adds to them.
struct SourceWalkCounts {
  DWORD fileCount = 0;
  DWORD folderCount = 0;
  QWORD byteTotal = 0;
  // The sizes of the regular files of one name that are not sparse: data
  // that the set stores whole, whatever else it leaves out.
  QWORD wholeFileBytes = 0;
};

// A folder of the walk held open, so that its files can be opened relative
// to it after the walk went on (one look-up from the folder, never the whole
// path again, and a link swapped in above it moves nothing). Closed when the
// last file that names it is done.
class CWalkFolder {
 public:
  // Opens `linuxPath` as a folder without following a link; Fd() is -1 when
  // it cannot be (the files are then opened by their paths).
  explicit CWalkFolder(std::string linuxPath);
  ~CWalkFolder();
  CWalkFolder(const CWalkFolder&) = delete;
  CWalkFolder& operator=(const CWalkFolder&) = delete;
  int Fd() const { return m_fd; }
  const std::string& LinuxPath() const { return m_linuxPath; }

 private:
  std::string m_linuxPath;
  int m_fd = -1;
};

// A regular file as the folder's listing described it.
struct WalkFilePlace {
  std::shared_ptr<const CWalkFolder> folder;
  std::string name;            // the Linux name in the folder
  DWORD attributes = 0;        // the listing's attribute bits
  std::uint64_t device = 0;
  std::uint64_t size = 0;
  // The listing left the file's stored attribute bits unread (`attributes`
  // holds only what its mode gives): they are read with `listed`, the
  // listing's record of the file, once the file is open.
  bool storedBitsUnread = false;
  platform::FileStat listed;
};

// Where the backup walk books its entries and sends their data. The backup
// job connects it to AddCatalogEntry, AddCatalogEntryFromRecord and
// BackupFileData; each answers 0 to go on, else the code that stops the walk.
class ISourceWalkTarget {
 public:
  virtual ~ISourceWalkTarget() = default;
  // From a listing record: a folder (101) with its full path, a file (100)
  // with its name only (it belongs to the folder booked before it).
  virtual int BookEntry(const WIN32_FIND_DATAW& record, const CString& path, DWORD kind) = 0;
  // From an attribute record, for a source path that names a single file.
  virtual int BookEntryFromRecord(const FileAttributeRecord& record, const CString& name, DWORD kind) = 0;
  // The item's backup stream, after its entry was booked.
  virtual int BackupItem(const CString& path) = 0;
  // The backup stream of a regular file found in a folder listing; a target
  // that opens files relative to their folder says so with WantsPlaces().
  virtual int BackupFileIn(const CString& path, const WalkFilePlace& place) {
    (void)place;
    return BackupItem(path);
  }
  virtual bool WantsPlaces() const { return false; }
  // A target that wants places and reads a regular file's stored attribute
  // bits itself once the file is open (its xattr names are listed then
  // anyway) says so: the walk's listing then leaves them unread, and such a
  // file is booked and taken in one call, BookFileAtOpen.
  virtual bool ReadsStoredBitsAtOpen() const { return false; }
  // BookEntry(record, name, file) and BackupFileIn(path, place), for a
  // target that ReadsStoredBitsAtOpen(): the entry is booked with the bits
  // read at the open (where place.storedBitsUnread; else record's own).
  virtual int BookFileAtOpen(const WIN32_FIND_DATAW& record, const CString& name, const CString& path,
                             const WalkFilePlace& place);
  // A later name of a file whose first name `first` this walk stored: by
  // default its data is stored again.
  virtual int BackupHardLink(const CString& path, const CString& first) {
    (void)first;
    return BackupItem(path);
  }
};

// The group's two report files and its count of unreadable items; the
// failure lines of the walk go to both files.
struct SourceWalkReports {
  platform::FileHandle* statusFile = nullptr;
  platform::FileHandle* reportFile = nullptr;
  DWORD* errorCount = nullptr;
};

class CSourceWalker {
 public:
  CSourceWalker(const SourceSelection& selection, ISourceWalkTarget* target, SourceWalkReports reports = {});
  CSourceWalker(const CSourceWalker&) = delete;
  CSourceWalker& operator=(const CSourceWalker&) = delete;

  // Adds the files, folders and bytes under `path` that the backup walk
  // would take. 0, or -1 when the path's attributes cannot be read.
  int CountSourceTree(const CString& path, int runMode, SourceWalkCounts* counts);

  // Lets the counting pass list up to `threads` folders at once, on the
  // calling thread and on threads of its own, each of which runs its share
  // through `onThread` (which makes it act for the job's user as the calling
  // thread does). The totals are the same for any number.
  void SetCountThreads(int threads, std::function<void(const std::function<void()>&)> onThread);

  // Books and backs up `path` (a file, or a folder with its whole subtree:
  // a folder's files in listing order, then each subfolder completely, in
  // listing order). 0 when the walk may go on, else the code of a booking
  // or of the pipeline. An unreadable path or folder costs one pair of
  // failure lines and one error count, and the walk goes on.
  int BackupSourceTree(const CString& path, int runMode);

  // 1 when the type filter leaves the file out, 0 when it is taken. The type
  // is the file name's text from its last "." (none without a "."); folders
  // above the file do not lend it theirs.
  int IsExcludedByType(const CString& path) const;

  // Told of each item that cannot be read, besides the report lines (the
  // remote backup agent sends the failure to its service).
  void SetFailureHook(std::function<void(const CString& path, DWORD error)> hook) { m_failureHook = std::move(hook); }

  // Runs the walk's own report steps (failure lines, counts, the failure
  // hook): at once by default; a target that books and writes behind the
  // walk puts them in its order, between the items met before and after.
  void SetReportOrder(std::function<void(std::function<void()>)> order) { m_reportOrder = std::move(order); }

 private:
  struct Item;
  bool TakenByDate(const FILETIME& lastWrite, const FILETIME& changeTime, int runMode) const;
  bool Takes(const CString& name, const FILETIME& lastWrite, const FILETIME& changeTime, int runMode) const;
  class Listing;
  void ReportFailure(const CString& path, DWORD error);
  // An item the backup leaves out by its kind (a socket).
  void ReportLeftOut(const CString& path);
  // False when the folder was met before in this pass.
  bool FirstVisit(std::uint64_t device, std::uint64_t inode);
  int CountOneSource(const CString& path, int runMode, SourceWalkCounts* counts);
  void CountFolders(const CString& path, const std::string& linuxPath, int runMode, SourceWalkCounts* counts);
  int BackupOneSource(const CString& path, int runMode);
  int BackupFile(const CString& path, const std::string& linuxPath, const platform::FileStat& st, int runMode);
  int BackupFolder(const CString& path, const std::string& linuxPath, int runMode,
                   std::vector<std::pair<CString, std::string>>* subfolders);

  const SourceSelection& m_selection;
  ISourceWalkTarget* m_target;
  SourceWalkReports m_reports;
  std::set<std::pair<std::uint64_t, std::uint64_t>> m_visited;
  // Files of several names: the first name this pass stored, by identity.
  std::map<std::pair<std::uint64_t, std::uint64_t>, CString> m_firstNames;
  std::function<void(const CString& path, DWORD error)> m_failureHook;
  std::function<void(std::function<void()>)> m_reportOrder;
  int m_countThreads = 1;
  std::function<void(const std::function<void()>&)> m_countOnThread;
};

// Helpers the walk is made of, for the pipeline and the tests.

// The attribute record of a path, following links: false with the Win32
// error in *error when it cannot be read.
bool ReadFileAttributeRecord(const CString& path, FileAttributeRecord* record, DWORD* error);
// True when the path itself is a symbolic link (the Linux form of a reparse
// point), whether or not what it names exists.
bool IsReparsePoint(const CString& path);
// The paths a job's source path selects: each entry of its folder whose
// name matches its last component without regard to case (the exact one
// first), or the path itself when there are not several.
std::vector<CString> SelectedSourcePaths(const CString& path);
// "<folder>\<name>", without doubling the backslash of a root such as "C:\".
CString JoinWalkPath(const CString& folder, const CString& name);
