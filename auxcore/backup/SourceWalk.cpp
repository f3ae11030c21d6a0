#include "auxcore/backup/SourceWalk.h"

#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetBlocks.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/paths/PathMap.h"
#include "platform/snapshot/BtrfsSnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

// Listing lines the counting pass prints for a folder it cannot list; the
// service has no reader for them, so they never reach a report.
constexpr int kCountListingFailure = 201;

// The longest path the kernel takes, in bytes without its NUL.
constexpr size_t kLongestLinuxPath = PATH_MAX - 1;

DWORD StatError(int err) {
  // A missing item and a missing folder on the way look alike from here;
  // both are "cannot be found" to the user.
  return err == ENOENT ? ERROR_FILE_NOT_FOUND : platform::Win32FromErrno(err);
}

FILETIME Later(const FILETIME& a, const FILETIME& b) { return platform::CompareFileTime(&a, &b) >= 0 ? a : b; }

CString FileNamePart(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  return slash < 0 ? path : path.Mid(slash + 1);
}

// The pattern's or the name's type: from the last "." to the end, or none.
std::optional<std::u16string_view> TypeOf(std::u16string_view text) {
  const size_t dot = text.rfind(u'.');
  if (dot == std::u16string_view::npos) return std::nullopt;
  return text.substr(dot);
}

bool PatternMatches(std::u16string_view pattern, const std::optional<std::u16string_view>& fileType) {
  const std::optional<std::u16string_view> patternType = TypeOf(pattern);
  if (!fileType) return !patternType || *patternType == u".";
  return patternType && CString(*patternType).CompareNoCase(CString(*fileType).GetString()) == 0;
}

bool AnyMatches(const std::vector<CString>& patterns, const std::optional<std::u16string_view>& fileType) {
  for (const CString& p : patterns) {
    if (PatternMatches(p.str(), fileType)) return true;
  }
  return false;
}

std::optional<std::string> LinuxPathOf(const CString& path, DWORD* error) {
  std::optional<std::string> linux = platform::ToLinuxPath(path.str());
  if (!linux) *error = platform::GetLastError();
  return linux;
}

FileAttributeRecord RecordFrom(const std::string& linuxPath, const platform::FileStat& st) {
  FileAttributeRecord record{};
  record.attributes = platform::GetFileAttributesLinux(linuxPath);
  if (record.attributes == INVALID_FILE_ATTRIBUTES) {
    record.attributes = S_ISDIR(st.mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  }
  record.creationTime = platform::TimespecToFileTime(st.hasBirthTime ? st.birthTime : st.changeTime);
  record.lastAccessTime = platform::TimespecToFileTime(st.accessTime);
  record.lastWriteTime = platform::TimespecToFileTime(st.writeTime);
  const QWORD size = S_ISDIR(st.mode) ? 0 : st.size;
  record.sizeHigh = static_cast<DWORD>(size >> 32);
  record.sizeLow = static_cast<DWORD>(size);
  return record;
}

WIN32_FIND_DATAW FindDataFrom(const FileAttributeRecord& record, const char16_t* name) {
  WIN32_FIND_DATAW data;
  std::memset(&data, 0, sizeof data);
  data.dwFileAttributes = record.attributes;
  data.ftCreationTime = record.creationTime;
  data.ftLastAccessTime = record.lastAccessTime;
  data.ftLastWriteTime = record.lastWriteTime;
  data.nFileSizeHigh = record.sizeHigh;
  data.nFileSizeLow = record.sizeLow;
  const size_t n = std::min<size_t>(std::char_traits<char16_t>::length(name), MAX_PATH - 1);
  std::copy(name, name + n, data.cFileName);
  return data;
}

bool StatLinux(const std::string& linuxPath, platform::FileStat* st, DWORD* error) {
  if (int e = platform::CurrentEnv().Stat(linuxPath, st)) {
    *error = StatError(e);
    return false;
  }
  return true;
}

std::string ChildLinuxPath(const std::string& folder, const char16_t* name) {
  std::string child = folder;
  if (child.empty() || child.back() != '/') child += '/';
  return child + platform::FileNameToBytes(name);
}

}  // namespace

// One record of a folder's listing, with what the walk learned of it.
struct CSourceWalker::Item {
  enum class Kind { kFile, kFolder, kLink, kSpecial, kSocket, kOther };
  WIN32_FIND_DATAW record;
  Kind kind = Kind::kOther;
  FILETIME changeTime{};
  std::string linuxPath;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 1;
  // The listing left the stored attribute bits of this regular file unread;
  // `listed` is its record of the file.
  bool storedBitsUnread = false;
  platform::FileStat listed;
};

int ISourceWalkTarget::BookFileAtOpen(const WIN32_FIND_DATAW& record, const CString& name, const CString& path,
                                      const WalkFilePlace& place) {
  WIN32_FIND_DATAW booked = record;
  if (place.storedBitsUnread)
    booked.dwFileAttributes =
        platform::GetFileAttributesAt(place.folder ? place.folder->Fd() : -1,
                                      place.folder ? place.folder->LinuxPath() : std::string(), place.name, place.listed);
  if (int rc = BookEntry(booked, name, kEntryKindFile)) return rc;
  return BackupFileIn(path, place);
}

bool ReadFileAttributeRecord(const CString& path, FileAttributeRecord* record, DWORD* error) {
  DWORD ignored = 0;
  DWORD& err = error ? *error : ignored;
  std::optional<std::string> linux = LinuxPathOf(path, &err);
  if (!linux) return false;
  platform::FileStat st;
  if (!StatLinux(*linux, &st, &err)) return false;
  if (record) *record = RecordFrom(*linux, st);
  return true;
}

bool IsReparsePoint(const CString& path) {
  std::optional<std::string> linux = platform::ToLinuxPath(path.str());
  struct stat st;
  return linux && ::lstat(linux->c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

CWalkFolder::CWalkFolder(std::string linuxPath) : m_linuxPath(std::move(linuxPath)) {
  m_fd = ::open(m_linuxPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

CWalkFolder::~CWalkFolder() {
  if (m_fd >= 0) ::close(m_fd);
}

CString JoinWalkPath(const CString& folder, const CString& name) {
  if (!folder.IsEmpty() && folder[folder.GetLength() - 1] == u'\\') return folder + name;
  return folder + u"\\" + name;
}

CSourceWalker::CSourceWalker(const SourceSelection& selection, ISourceWalkTarget* target, SourceWalkReports reports)
    : m_selection(selection), m_target(target), m_reports(reports) {}

int CSourceWalker::IsExcludedByType(const CString& path) const {
  const CString name = FileNamePart(path);
  const std::optional<std::u16string_view> fileType = TypeOf(name.str());
  if (!m_selection.includeTypes.empty()) return AnyMatches(m_selection.includeTypes, fileType) ? 0 : 1;
  if (!m_selection.excludeTypes.empty()) return AnyMatches(m_selection.excludeTypes, fileType) ? 1 : 0;
  return 0;
}

// The date rule looks at the last-write time and at the inode change time,
// whichever is later: access times move on every read (or not at all under
// noatime), while a file moved or unpacked into place keeps an old write
// time and gets a new change time, as does a change of mode or owner that
// the backup stream carries.
bool CSourceWalker::TakenByDate(const FILETIME& lastWrite, const FILETIME& changeTime, int runMode) const {
  if (runMode != kWalkModeIncremental || m_selection.previousSetTime == nullptr) return true;
  const FILETIME changed = Later(lastWrite, changeTime);
  return platform::CompareFileTime(&changed, m_selection.previousSetTime) > 0;
}

bool CSourceWalker::Takes(const CString& name, const FILETIME& lastWrite, const FILETIME& changeTime,
                          int runMode) const {
  return IsExcludedByType(name) == 0 && TakenByDate(lastWrite, changeTime, runMode);
}

void CSourceWalker::ReportFailure(const CString& path, DWORD error) {
  auto report = [reports = m_reports, hook = m_failureHook, path, error] {
    for (platform::FileHandle* file : {reports.statusFile, reports.reportFile}) {
      if (file) WriteBackupFailedLine(*file, path, error, error != 0 ? TRUE : FALSE);
    }
    if (reports.errorCount) ++*reports.errorCount;
    if (hook) hook(path, error);
  };
  if (m_reportOrder) m_reportOrder(std::move(report));
  else report();
}

void CSourceWalker::ReportLeftOut(const CString& path) {
  // Said in the reports, not counted as a failure: nothing could be kept.
  auto report = [reports = m_reports, path] {
    for (platform::FileHandle* file : {reports.statusFile, reports.reportFile}) {
      if (file) WriteBackupFailedLine(*file, path, ERROR_NOT_SUPPORTED, TRUE);
    }
  };
  if (m_reportOrder) m_reportOrder(std::move(report));
  else report();
}

bool CSourceWalker::FirstVisit(std::uint64_t device, std::uint64_t inode) {
  return m_visited.emplace(device, inode).second;
}

// A folder's listing, handed out one record at a time so that an item
// removed while the walk is busy with its siblings is simply not met.
class CSourceWalker::Listing {
 public:
  // 0, or the Win32 error of the listing. *own gets the folder's own record.
  // `counting`: the children's attribute bits are not needed; `filesBitsLater`:
  // regular files' stored bits are read later, at their open.
  DWORD Open(const CString& path, const std::string& linuxPath, WIN32_FIND_DATAW* own, bool counting = false,
             bool filesBitsLater = false) {
    m_linuxPath = linuxPath;
    m_find = platform::FindFirstFileW(JoinWalkPath(path, u"*"), &m_data);
    // Links are kept as links: listed as themselves, also when dangling.
    if (m_find) m_find.AnswerLinksAsThemselves();
    if (m_find && counting) m_find.AnswerWithoutStoredAttributes();
    if (m_find && filesBitsLater) m_find.AnswerFilesWithoutStoredAttributes();
    if (!m_find) {
      const DWORD error = platform::GetLastError();
      // An empty drive root lists nothing at all, not even ".".
      if (error != ERROR_FILE_NOT_FOUND) return error;
    } else if (std::u16string_view(m_data.cFileName) == u".") {
      *own = m_data;
      m_advance = true;
      return 0;
    } else {
      m_held = true;
      // Found before links were taken as themselves: looked up again (its
      // stored bits were read with it).
      m_stat = platform::FileStat{};
      m_bitsUnread = false;
    }
    // Drive and share roots have no "." record: the folder describes itself.
    FileAttributeRecord record{};
    DWORD error = 0;
    if (!ReadFileAttributeRecord(path, &record, &error)) return error ? error : ERROR_PATH_NOT_FOUND;
    *own = FindDataFrom(record, u".");
    return 0;
  }

  // The next child ("." and ".." left out); false after the last.
  bool Next(Item* item) {
    for (;;) {
      // The next record is looked up only now, after the caller is done
      // with the one before: what it removed meanwhile is not met.
      if (m_advance) Advance();
      m_advance = true;
      if (!m_held) return false;
      const std::u16string_view name(m_data.cFileName);
      if (name == u"." || name == u"..") continue;
      if (Classify(m_data, m_stat, item)) return true;
    }
  }

 private:
  bool Advance() {
    m_held = m_find && platform::FindNextFileW(m_find, &m_data);
    if (m_held) {
      m_stat = m_find.LastStat();
      m_bitsUnread = m_find.LastLeftStoredBits();
    }
    return m_held;
  }

  // `found` is what the listing's own look-up of the entry (the link
  // itself, not followed) gave: used as it is, it spares a second look-up
  // of the whole path per entry.
  bool Classify(const WIN32_FIND_DATAW& data, const platform::FileStat& found, Item* item) const {
    item->record = data;
    item->storedBitsUnread = false;
    item->linuxPath = ChildLinuxPath(m_linuxPath, data.cFileName);
    struct stat st {};
    if (found.inode != 0) {
      st.st_mode = found.mode;
      st.st_dev = found.device;
      st.st_ino = found.inode;
      st.st_nlink = found.links;
      st.st_blocks = static_cast<blkcnt_t>(found.blocks);
      st.st_uid = found.uid;
      st.st_size = static_cast<off_t>(found.size);
      st.st_atim = found.accessTime;
      st.st_mtim = found.writeTime;
      st.st_ctim = found.changeTime;
    } else if (::lstat(item->linuxPath.c_str(), &st) != 0) {
      // Gone since the folder was read: nothing to take.
      return false;
    }
    mode_t mode = st.st_mode;
    item->device = st.st_dev;
    item->inode = st.st_ino;
    item->links = st.st_nlink;
    item->changeTime = platform::TimespecToFileTime(st.st_ctim);
    const bool link = S_ISLNK(mode);
    if (link) {
      // A symbolic link is kept as a link, whatever it names (also nothing):
      // an entry of its own with the reparse attribute, never followed.
      item->kind = Item::Kind::kLink;
      item->record.dwReserved0 = kFileKindLink;
      item->record.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
      item->record.ftLastAccessTime = platform::TimespecToFileTime(st.st_atim);
      item->record.ftLastWriteTime = platform::TimespecToFileTime(st.st_mtim);
      item->record.ftCreationTime = item->changeTime;
      item->record.nFileSizeHigh = static_cast<DWORD>(static_cast<QWORD>(st.st_size) >> 32);
      item->record.nFileSizeLow = static_cast<DWORD>(st.st_size);
      return true;
    }
    // The snapshot store at the top of a btrfs volume is the service's own
    // working folder, never a part of the user's data.
    if (!link && S_ISDIR(mode) && st.st_uid == 0 && (mode & 077) == 0 &&
        std::u16string_view(data.cFileName) == platform::kBtrfsSnapshotFolderW)
      return false;
    if (S_ISDIR(mode)) {
      item->kind = Item::Kind::kFolder;
    } else if (S_ISREG(mode)) {
      item->kind = Item::Kind::kFile;
      item->storedBitsUnread = m_bitsUnread;
      if (m_bitsUnread && found.inode != 0) {
        item->listed = found;
      } else if (m_bitsUnread) {
        // What the bits are read against: the mode and the write time.
        item->listed = platform::FileStat{};
        item->listed.mode = st.st_mode;
        item->listed.size = static_cast<std::uint64_t>(st.st_size);
        item->listed.writeTime = st.st_mtim;
      }
      // Fewer blocks than its size holds: stored as its data ranges.
      if (st.st_blocks > 0 || st.st_size > 0)
        if (static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size))
          item->record.dwReserved0 = kFileKindSparse;
    } else if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
      // Kept as what they are; never opened for reading (a FIFO would
      // wait for a writer for ever).
      item->kind = Item::Kind::kSpecial;
      item->record.dwReserved0 = S_ISFIFO(mode) ? kFileKindFifo : S_ISCHR(mode) ? kFileKindCharDevice : kFileKindBlockDevice;
    } else if (S_ISSOCK(mode)) {
      // A socket is made by the program that listens on it: not kept.
      item->kind = Item::Kind::kSocket;
    } else {
      item->kind = Item::Kind::kOther;
    }
    return true;
  }

  std::string m_linuxPath;
  platform::FindHandle m_find;
  WIN32_FIND_DATAW m_data;
  platform::FileStat m_stat;
  bool m_held = false;
  bool m_advance = false;
  bool m_bitsUnread = false;
};

std::vector<CString> SelectedSourcePaths(const CString& path) {
  // A job file's path is a name a person gave: it selects every entry that
  // matches it without regard to case, the exact one first. The folders on
  // its way resolve as the path layer resolves them.
  const int slash = path.ReverseFind(u'\\');
  if (slash < 0 || slash + 1 >= path.GetLength()) return {path};
  const CString parent = path.Left(slash + 1);
  const CString leaf = path.Mid(slash + 1);
  const std::optional<std::string> folder = platform::ToLinuxPath(parent.str());
  if (!folder) return {path};
  const std::vector<std::string> names = platform::FindNamesNoCase(*folder, leaf.str());
  if (names.size() < 2) return {path};
  std::vector<CString> paths;
  for (const std::string& name : names) paths.push_back(parent + CString(platform::FileNameFromBytes(name)));
  return paths;
}

int CSourceWalker::CountSourceTree(const CString& path, int runMode, SourceWalkCounts* counts) {
  int rc = 0;
  for (const CString& one : SelectedSourcePaths(path)) {
    if (CountOneSource(one, runMode, counts) != 0) rc = -1;
  }
  return rc;
}

int CSourceWalker::BackupSourceTree(const CString& path, int runMode) {
  for (const CString& one : SelectedSourcePaths(path)) {
    if (int rc = BackupOneSource(one, runMode)) return rc;
  }
  return 0;
}

int CSourceWalker::CountOneSource(const CString& path, int runMode, SourceWalkCounts* counts) {
  SourceWalkCounts ignored;
  SourceWalkCounts& c = counts ? *counts : ignored;
  m_visited.clear();
  DWORD error = 0;
  std::optional<std::string> linux = LinuxPathOf(path, &error);
  platform::FileStat st;
  if (!linux || !StatLinux(*linux, &st, &error)) return -1;
  if (!S_ISDIR(st.mode)) {
    const FileAttributeRecord record = RecordFrom(*linux, st);
    if (S_ISREG(st.mode) && Takes(path, record.lastWriteTime, platform::TimespecToFileTime(st.changeTime), runMode)) {
      ++c.fileCount;
      c.byteTotal += st.size;
      if (st.links == 1 && st.blocks * 512 >= st.size) c.wholeFileBytes += st.size;
    }
    return 0;
  }

  ++c.folderCount;
  FirstVisit(st.device, st.inode);
  CountFolders(path, *linux, runMode, &c);
  return 0;
}

void CSourceWalker::SetCountThreads(int threads, std::function<void(const std::function<void()>&)> onThread) {
  m_countThreads = std::max(1, threads);
  m_countOnThread = std::move(onThread);
}

// The folders below a source, breadth first, each listed by whichever of the
// pass's threads is free: a tree of many small files spends the pass in the
// kernel's look-ups of its entries, which run side by side. The totals are
// sums and a folder met twice is taken by whoever met it first, so they do
// not depend on the order.
void CSourceWalker::CountFolders(const CString& path, const std::string& linuxPath, int runMode,
                                 SourceWalkCounts* counts) {
  std::mutex lock;
  std::condition_variable more;
  std::deque<std::pair<CString, std::string>> queue;
  size_t busy = 0;
  bool failed = false;
  std::exception_ptr thrown;
  queue.emplace_back(path, linuxPath);
  // The first exception of any thread is the count's; the others stop.
  auto fail = [&](std::exception_ptr e) {
    if (!thrown) thrown = std::move(e);
    failed = true;
    more.notify_all();
  };

  auto work = [&](SourceWalkCounts* c) {
    std::vector<std::pair<CString, std::string>> found;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> identities;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      more.wait(guard, [&] { return failed || !queue.empty() || busy == 0; });
      if (failed || queue.empty()) return;
      const auto [folder, folderLinux] = std::move(queue.front());
      queue.pop_front();
      ++busy;
      guard.unlock();
      found.clear();
      identities.clear();
      try {
        WIN32_FIND_DATAW own;
        Listing listing;
        if (DWORD e = listing.Open(folder, folderLinux, &own, true)) {
          CString message(platform::Win32ErrorText(e));
          message.TrimRight();
          std::printf("%d %s\n", kCountListingFailure, platform::ToUtf8(message.str()).c_str());
        } else {
          Item item;
          while (listing.Next(&item)) {
            if (item.kind == Item::Kind::kFolder) {
              found.emplace_back(JoinWalkPath(folder, item.record.cFileName), std::move(item.linuxPath));
              identities.emplace_back(item.device, item.inode);
            } else if ((item.kind == Item::Kind::kFile || item.kind == Item::Kind::kLink ||
                        item.kind == Item::Kind::kSpecial) &&
                       Takes(item.record.cFileName, item.record.ftLastWriteTime, item.changeTime, runMode)) {
              ++c->fileCount;
              const QWORD size = (static_cast<QWORD>(item.record.nFileSizeHigh) << 32) | item.record.nFileSizeLow;
              c->byteTotal += size;
              if (item.kind == Item::Kind::kFile && item.links == 1 && item.record.dwReserved0 != kFileKindSparse)
                c->wholeFileBytes += size;
            }
          }
        }
      } catch (...) {
        guard.lock();
        fail(std::current_exception());
        return;
      }
      guard.lock();
      --busy;
      size_t added = 0;
      for (size_t i = 0; i < found.size(); ++i) {
        if (!FirstVisit(identities[i].first, identities[i].second)) continue;
        ++c->folderCount;
        queue.push_back(std::move(found[i]));
        ++added;
      }
      // Others wait for folders, or for the last one to end.
      if (added > 1 || (added == 0 && busy == 0 && queue.empty())) more.notify_all();
      else if (added == 1) more.notify_one();
    }
  };

  std::vector<SourceWalkCounts> helperCounts(static_cast<size_t>(m_countThreads - 1));
  std::vector<std::thread> helpers;
  for (SourceWalkCounts& hc : helperCounts) {
    try {
      helpers.emplace_back([&, c = &hc] {
        try {
          if (m_countOnThread) m_countOnThread([&] { work(c); });
          else work(c);
        } catch (...) {
          std::lock_guard<std::mutex> guard(lock);
          fail(std::current_exception());
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer threads count
    }
  }
  SourceWalkCounts own;
  try {
    work(&own);
  } catch (...) {
    // The helpers stop before what they share goes out of scope.
    std::lock_guard<std::mutex> guard(lock);
    fail(std::current_exception());
  }
  for (std::thread& t : helpers) t.join();
  if (thrown) std::rethrow_exception(thrown);
  helperCounts.push_back(own);
  for (const SourceWalkCounts& part : helperCounts) {
    counts->fileCount += part.fileCount;
    counts->folderCount += part.folderCount;
    counts->byteTotal += part.byteTotal;
    counts->wholeFileBytes += part.wholeFileBytes;
  }
}

int CSourceWalker::BackupOneSource(const CString& path, int runMode) {
  m_visited.clear();
  DWORD error = 0;
  std::optional<std::string> linux = LinuxPathOf(path, &error);
  platform::FileStat st;
  if (!linux || !StatLinux(*linux, &st, &error)) {
    // A link whose target is gone was left behind on purpose, not lost.
    if (!IsReparsePoint(path)) ReportFailure(path, error);
    return 0;
  }
  if (!S_ISDIR(st.mode)) {
    if (!S_ISREG(st.mode)) return 0;
    return BackupFile(path, *linux, st, runMode);
  }

  FirstVisit(st.device, st.inode);
  // Each level keeps its subfolders still to walk, last one first, so that
  // a subfolder is walked completely before its next sibling.
  std::vector<std::vector<std::pair<CString, std::string>>> levels;
  std::vector<std::pair<CString, std::string>> subfolders;
  int rc = BackupFolder(path, *linux, runMode, &subfolders);
  if (rc != 0) return rc;
  std::reverse(subfolders.begin(), subfolders.end());
  levels.push_back(std::move(subfolders));
  while (!levels.empty()) {
    if (levels.back().empty()) {
      levels.pop_back();
      continue;
    }
    std::pair<CString, std::string> next = std::move(levels.back().back());
    levels.back().pop_back();
    subfolders.clear();
    rc = BackupFolder(next.first, next.second, runMode, &subfolders);
    if (rc != 0) return rc;
    if (!subfolders.empty()) {
      std::reverse(subfolders.begin(), subfolders.end());
      levels.push_back(std::move(subfolders));
    }
  }
  return 0;
}

int CSourceWalker::BackupFile(const CString& path, const std::string& linuxPath, const platform::FileStat& st,
                              int runMode) {
  const FileAttributeRecord record = RecordFrom(linuxPath, st);
  if (!Takes(path, record.lastWriteTime, platform::TimespecToFileTime(st.changeTime), runMode)) return 0;
  if (m_target == nullptr) return kBookingResultMissing;

  const int slash = path.ReverseFind(u'\\');
  const CString parent = slash < 0 ? CString() : path.Left(slash);
  // "C:" alone would name the drive's current folder; its root is meant.
  const CString parentQuery = parent.GetLength() == 2 && parent[1] == u':' ? parent + u"\\" : parent;
  FileAttributeRecord parentRecord{};
  DWORD error = 0;
  if (!ReadFileAttributeRecord(parentQuery, &parentRecord, &error)) {
    ReportFailure(path, error);
    return 0;
  }
  int rc = m_target->BookEntryFromRecord(parentRecord, parent, kEntryKindFolder);
  if (rc != 0) return rc;
  rc = m_target->BookEntryFromRecord(record, FileNamePart(path), kEntryKindFile);
  if (rc != 0) return rc;
  return m_target->BackupItem(path);
}

int CSourceWalker::BackupFolder(const CString& path, const std::string& linuxPath, int runMode,
                                std::vector<std::pair<CString, std::string>>* subfolders) {
  const bool places = m_target && m_target->WantsPlaces();
  // Files whose stored bits the target reads at their open.
  const bool bitsAtOpen = places && m_target->ReadsStoredBitsAtOpen();
  WIN32_FIND_DATAW own;
  Listing listing;
  if (DWORD error = listing.Open(path, linuxPath, &own, false, bitsAtOpen)) {
    if (!IsReparsePoint(path)) ReportFailure(path, error);
    return 0;
  }
  if (m_target == nullptr) return kBookingResultMissing;
  int rc = m_target->BookEntry(own, path, kEntryKindFolder);
  if (rc != 0) return rc;
  rc = m_target->BackupItem(path);
  if (rc != 0) return rc;
  // The folder held for its files' opens, once it has a file to take.
  std::shared_ptr<const CWalkFolder> held;
  auto place = [&](const Item& file) {
    if (!held) held = std::make_shared<const CWalkFolder>(linuxPath);
    WalkFilePlace at;
    at.folder = held;
    at.name = file.linuxPath.substr(file.linuxPath.rfind('/') + 1);
    at.attributes = file.record.dwFileAttributes;
    at.device = file.device;
    at.size = (static_cast<QWORD>(file.record.nFileSizeHigh) << 32) | file.record.nFileSizeLow;
    at.storedBitsUnread = file.storedBitsUnread;
    at.listed = file.listed;
    return at;
  };
  Item item;
  while (listing.Next(&item)) {
    if (item.kind == Item::Kind::kFolder) {
      if (FirstVisit(item.device, item.inode))
        subfolders->emplace_back(JoinWalkPath(path, item.record.cFileName), item.linuxPath);
      continue;
    }
    if (item.kind == Item::Kind::kSocket) {
      ReportLeftOut(JoinWalkPath(path, item.record.cFileName));
      continue;
    }
    if (item.kind != Item::Kind::kFile && item.kind != Item::Kind::kLink && item.kind != Item::Kind::kSpecial)
      continue;
    if (!Takes(item.record.cFileName, item.record.ftLastWriteTime, item.changeTime, runMode)) continue;
    const CString name(item.record.cFileName);
    const CString full = JoinWalkPath(path, name);
    // Reached through its folder, an item over the system's path limit
    // could be read, but nothing could give it back by its path: it is
    // named as a failure instead of being stored.
    if (item.linuxPath.size() > kLongestLinuxPath) {
      ReportFailure(full, ERROR_FILENAME_EXCED_RANGE);
      continue;
    }
    // A file of several names: the first name met stores the data, each
    // later one names it.
    bool laterName = false;
    const CString* firstName = nullptr;
    if (item.kind == Item::Kind::kFile && item.links > 1) {
      auto [first, added] = m_firstNames.try_emplace({item.device, item.inode}, full);
      laterName = !added;
      firstName = &first->second;
      if (laterName) item.record.dwReserved0 = kFileKindLaterName;
    }
    // A small file's booking and data lines go out in one write.
    std::optional<CStatusLineBatch> batch;
    if (m_reports.statusFile) batch.emplace(*m_reports.statusFile);
    if (item.kind == Item::Kind::kFile && places && !laterName && bitsAtOpen) {
      rc = m_target->BookFileAtOpen(item.record, name, full, place(item));
      if (rc != 0) return rc;
      continue;
    }
    // Any other file the listing left the stored bits of (a later name) has
    // them read here, before its booking.
    if (item.storedBitsUnread) item.record.dwFileAttributes = platform::GetFileAttributesLinux(item.linuxPath, item.listed);
    rc = m_target->BookEntry(item.record, name, kEntryKindFile);
    if (rc != 0) return rc;
    if (laterName) rc = m_target->BackupHardLink(full, *firstName);
    else if (item.kind == Item::Kind::kFile && places) rc = m_target->BackupFileIn(full, place(item));
    else rc = m_target->BackupItem(full);
    if (rc != 0) return rc;
  }
  return 0;
}
