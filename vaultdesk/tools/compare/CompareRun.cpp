/*
 * Compares the files of a backup set's catalogue with a live folder and writes the differences to
 * a UTF-16 log. CompareToFolder prepares the comparer, opens the log, walks the catalogue by
 * names, sizes and times, and then lets the engine library report differing files; paths the walk
 * already logged as missing are not logged again. The comparers differ in where listings come from
 * and in what counts as a change. The engine class also opens a set for the contents tree. A log
 * has to be opened before it is written, and the library loaded before Run.
 */
#include "vaultdesk/tools/compare/CompareRun.h"

#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/tools/compare/CompareTexts.h"

#include "auxcore/AuxcoreExports.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <thread>

// Handed to the spawned viewer, so it inherits this process's environment.
extern char** environ;

namespace vaultdesk::compare {
namespace {

constexpr char kAuxcoreLibrary[] = "libAuxcore.so";
constexpr char kLogName[] = "Compare.log";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A root can vanish here: "C:\" becomes "C:" and "/" becomes empty, so callers must cope with an
// empty result.
CString TrimSeparators(CString text) {
  while (!text.IsEmpty() && IsSeparator(text[text.GetLength() - 1])) text = text.Left(text.GetLength() - 1);
  return text;
}

// A plain prefix test with no regard for path parts: "C:\data2" starts with "C:\data".
// LiveFolderOf checks the next character itself.
bool StartsWithNoCase(const CString& text, const CString& head) {
  return text.GetLength() >= head.GetLength() && text.Left(head.GetLength()).CompareNoCase(head.GetString()) == 0;
}

// "\\host" with optional trailing backslashes: the host part, else none.
std::optional<CString> ServerRoot(const CString& path) {
  // "\\srv\\" gives "\\srv", while "\\srv\share" gives none because text follows the host. The
  // shortest match has three characters.
  if (path.GetLength() < 3 || path[0] != u'\\' || path[1] != u'\\') return std::nullopt;
  int end = 2;
  while (end < path.GetLength()) {
    const char16_t c = path[end];
    const bool word = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                      c == u'_' || c == u'-';
    if (!word) break;
    ++end;
  }
  if (end == 2) return std::nullopt;
  for (int i = end; i < path.GetLength(); ++i)
    if (path[i] != u'\\') return std::nullopt;
  return path.Left(end);
}

std::uint64_t TicksOf(const struct timespec& ts) {
  const FILETIME ft = platform::TimespecToFileTime(ts);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Compares whole seconds, so a part of a second lost in storing a time is no change. With
// 10,000,000 ticks to the second, 10,000,000 and 19,999,999 are equal, but 20,000,000 is later.
int CompareSeconds(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sa = a / platform::kTicksPerSecond, sb = b / platform::kTicksPerSecond;
  return sa < sb ? -1 : sa > sb ? 1 : 0;
}

void Message(IUiServices& ui, UINT id) { ui.MessageBox(CompareText(id), kMbOk | kMbIconWarning, id); }

// One pass over the catalogue below the checked node. Differences go to the log as they are found,
// and `missing` is kept for comparison with the engine's reports afterwards.
struct Walk {
  IUiServices& ui;
  const CompareRequest& request;
  IComparer& comparer;
  CCompareLog& log;
  std::vector<CString> missing;

  void Folder(const CLocationNode& node) {
    std::vector<LiveEntry> live;
    // The live folder is worked out anew from the checked path at each level, so each catalogue
    // folder passes the checks of LiveFolderOf.
    const std::optional<CString> folder =
        LiveFolderOf(request.compareFolder, request.checked->GetPath(), node.GetPath(), request.separator);
    // A catalogue folder whose path would leave the compare folder lists
    // nothing: its files are reported missing, nothing outside is read.
    if (folder && comparer.ListFolder(*folder, live) == -1) {
      Message(ui, kMsgNoAgentHost);
      return;
    }
    for (const auto& child : node.Children()) {
      if (child->GetKind() == CLocationNode::kKindFolder) {
        // Goes down even when the live folder listed nothing, so files deep below an absent folder
        // are each logged as missing.
        Folder(*child);
        continue;
      }
      if (child->GetKind() != CLocationNode::kKindFile) continue;
      const auto* file = dynamic_cast<const CCatalogNode*>(child.get());
      const std::uint64_t size = file ? file->GetSize() : 0;
      const std::uint64_t time = file ? file->GetTime() : 0;
      // Stays missing unless a live entry that is not a folder has the same name in any letter
      // case; a folder of that name does not count as the file.
      int result = kMissing;
      for (const LiveEntry& entry : live) {
        if (!entry.folder && entry.name.CompareNoCase(child->Name().GetString()) == 0) {
          result = comparer.CompareFiles(child->Name(), size, time, entry);
          break;
        }
      }
      UINT text = 0;
      if (result == kMissing) {
        text = 57706;
        missing.push_back(child->GetPath());
      } else if (result == kSizeDiffers) {
        text = 57708;
      } else if (result == kChanged) {
        text = 57707;
      }
      // An equal file leaves `text` at 0 and writes no line.
      if (text) log.Write(CompareText(text) + u":" + child->GetPath() + u"\r\n");
    }
  }
};

}  // namespace

int COtherLocationComparer::ListFolder(const CString& liveFolder, std::vector<LiveEntry>& out) {
  out.clear();
  const std::string path = platform::ToUtf8(std::u16string_view(liveFolder.GetString(), static_cast<size_t>(liveFolder.GetLength())));
  // Fails for a path that is not a folder. Once fdopendir succeeds the descriptor belongs to
  // `dir`, and closedir closes it; it is closed by hand only when fdopendir fails.
  const int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;  // an unreadable folder lists nothing
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return 0;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    // A symbolic link is measured itself, so a link to a folder is not listed as a folder. An
    // entry that is gone by now is skipped.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    LiveEntry live;
    const std::u16string name = platform::FromUtf8(entry->d_name);
    live.name = CString(name.c_str());
    live.size = static_cast<std::uint64_t>(st.st_size);
    live.time = TicksOf(st.st_mtim);
    live.folder = S_ISDIR(st.st_mode);
    out.push_back(std::move(live));
  }
  ::closedir(dir);
  return 0;
}

// The catalogue's size is not looked at, so this comparer tells only missing, changed and same
// apart; the change rests on the time in whole seconds.
int COtherLocationComparer::CompareFiles(const CString& catalogueName, std::uint64_t, std::uint64_t catalogueTime,
                                         const LiveEntry& live) {
  if (!StartsWithNoCase(live.name, catalogueName)) return kMissing;
  return CompareSeconds(catalogueTime, live.time) != 0 ? kChanged : kSame;
}

int COriginalLocationComparer::ListFolder(const CString& liveFolder, std::vector<LiveEntry>& out) {
  out.clear();
  // A listing the agent refuses is empty: its files count as missing.
  const std::optional<CString> host = ServerRoot(liveFolder);
  if (m_agent.ListFolder(host ? *host : liveFolder, out) < 0) out.clear();
  return 0;
}

int COriginalLocationComparer::CompareFiles(const CString& catalogueName, std::uint64_t catalogueSize,
                                            std::uint64_t catalogueTime, const LiveEntry& live) {
  if (!StartsWithNoCase(live.name, catalogueName)) return kMissing;
  // Size is tested before time, so a file that differs in both is logged as differing in size.
  if (catalogueSize != live.size) return kSizeDiffers;
  return CompareSeconds(catalogueTime, live.time) != 0 ? kChanged : kSame;
}

std::optional<CString> LiveFolderOf(const CString& compareFolder, const CString& checkedPath,
                                    const CString& nodePath, char16_t separator) {
  // Replaces the checked path at the head of nodePath by the compare folder. With "C:\data"
  // checked, node "C:\data\a\b", compare folder "/home/u/r" and separator '/', the rest is "a\b"
  // and the result "/home/u/r/a/b". A node outside the checked path gives none.
  const CString checked = TrimSeparators(checkedPath);
  if (!StartsWithNoCase(nodePath, checked)) return std::nullopt;
  CString rest = nodePath.Mid(checked.GetLength());
  if (!rest.IsEmpty() && !IsSeparator(rest[0])) return std::nullopt;  // "C:\data2" is not below "C:\data"
  int start = 0;
  while (start < rest.GetLength() && rest[start] == u'\\') ++start;
  rest = TrimSeparators(rest.Mid(start));
  CString live = TrimSeparators(compareFolder);
  // The node is the checked one itself. A compare folder of "/" was trimmed to nothing, so the
  // separator alone stands for it.
  if (rest.IsEmpty()) return live.IsEmpty() ? CString(&separator, 1) : live;
  int from = 0;
  while (from <= rest.GetLength()) {
    int end = rest.Find(u'\\', from);
    if (end < 0) end = rest.GetLength();
    const CString part = rest.Mid(from, end - from);
    // A part that could lead elsewhere rejects the whole path: "..", a name with '/' that would
    // add a level on Linux, or one like "D:x". Two backslashes in a row give an empty part and are
    // rejected too.
    if (part.IsEmpty() || part == u"." || part == u".." || part.Find(u'/') >= 0 || part.Find(u':') == 1)
      return std::nullopt;
    live += CString(&separator, 1) + part;
    from = end + 1;
  }
  return live;
}

// ---- the log ----

CCompareLog::CCompareLog(std::string folder) : m_folder(std::move(folder)) {}

// Covers runs that end before Close; Close sets m_fd to -1, so the descriptor is not closed twice.
CCompareLog::~CCompareLog() {
  if (m_fd >= 0) ::close(m_fd);
}

std::optional<std::string> CCompareLog::PrivateFolder(std::string& error) {
  std::string base;
  std::string name = "vaultdesk";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    base = runtime;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    // The temporary folder is shared between users, so the user id keeps their folders apart: user
    // 1000 gets "/tmp/vaultdesk-1000" when TMPDIR is not an absolute path.
    name += "-" + std::to_string(::geteuid());
  }
  const std::string folder = base + "/" + name;
  // An existing folder is no error here, as an earlier run may have made it; the check below
  // decides whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = folder + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // lstat sees a link as a link, so one in the folder's place is refused. The mask 077 demands no
  // rights for group and others: mode 0700 passes, 0750 leaves 050 and fails.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    error = folder + " is not a private folder of this user; remove it and try again";
    return std::nullopt;
  }
  return folder;
}

bool CCompareLog::Open(std::string& error) {
  std::string folder = m_folder;
  if (folder.empty()) {
    const std::optional<std::string> made = PrivateFolder(error);
    if (!made) return false;
    folder = *made;
  }
  // The old log is removed and the new one created through this descriptor, so both steps act on
  // the same folder even if its path changes meanwhile.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    error = folder + ": " + std::strerror(errno);
    return false;
  }
  // The last run's log goes first (a planted link is removed, not followed).
  if (::unlinkat(dirFd, kLogName, 0) != 0 && errno != ENOENT) {
    error = folder + "/" + kLogName + ": " + std::strerror(errno);
    ::close(dirFd);
    return false;
  }
  // O_EXCL makes the call fail if a file of that name has appeared since the removal, rather than
  // write into it.
  m_fd = ::openat(dirFd, kLogName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved at once, because close may overwrite errno.
  const int openError = errno;
  ::close(dirFd);
  m_path = folder + "/" + kLogName;
  if (m_fd < 0) {
    error = m_path + ": " + std::strerror(openError);
    return false;
  }
  m_failed = false;
  static constexpr unsigned char kMark[] = {0xFF, 0xFE};
  // The UTF-16 little-endian mark, matching the byte order in Write. If it cannot be written, Open
  // still succeeds, but m_failed makes later writes do nothing and Close return false.
  m_failed = ::write(m_fd, kMark, sizeof kMark) != static_cast<ssize_t>(sizeof kMark);
  return true;
}

void CCompareLog::Write(const CString& text) {
  if (m_fd < 0 || m_failed) return;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(text.GetLength()) * 2);
  for (int i = 0; i < text.GetLength(); ++i) {
    // Low byte first: 'A' (0x0041) becomes 41 00.
    const auto unit = static_cast<std::uint16_t>(text[i]);
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take part of the bytes, so the loop goes on from `done`. An interrupted call is
    // repeated; a result of 0 counts as failure, which also keeps the loop from running forever.
    const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_failed = true;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

bool CCompareLog::Close() {
  if (m_fd < 0) return false;
  // Close is where a failed write shows up, since Write returns nothing. An error from close
  // itself counts too.
  const bool ok = ::close(m_fd) == 0 && !m_failed;
  m_fd = -1;
  return ok;
}

// ---- the run ----

int CompareProgressKind(const CString& folder, const CString& rootPath) {
  CString path = folder.IsEmpty() ? rootPath : folder;
  // A Linux folder is on the drive of the table that holds it.
  if (path.GetLength() > 0 && path[0] == u'/') {
    const std::optional<CString> windows = platform::ToWindowsPath(platform::ToUtf8(path.str()));
    // A Linux folder without a drive becomes empty, which the length test below answers with
    // "elsewhere". So does "\\srv\share", whose second character is not a colon.
    path = windows ? *windows : CString();
  }
  if (path.GetLength() < 2 || path[1] != u':') return kCompareProgressElsewhere;
  const CString root = path.Left(2) + u"\\";
  const bool fixed = platform::GetDriveTypeW(root.GetString()) == DRIVE_FIXED;
  return fixed ? kCompareProgressFixedDrive : kCompareProgressElsewhere;
}

bool CompareToFolder(IUiServices& ui, const CompareRequest& request, IComparer& comparer, ISetComparison& engine,
                     CCompareLog& log) {
  if (!request.checked) {
    Message(ui, kMsgNothingChecked);
    return false;
  }
  // Must come before log.Open, which removes the last run's log: when preparing fails, that log is
  // still there.
  if (comparer.Prepare() != 0) return false;
  std::string error;
  if (!log.Open(error)) {
    CString text;
    const std::u16string reason = platform::FromUtf8(error);
    text.Format(CompareText(kMsgLogFailed).GetString(), reason.c_str());
    ui.MessageBox(text, kMbOk | kMbIconError, kMsgLogFailed);
    return false;
  }
  log.Write(u"\r\n" + CompareText(870) + u"\r\n");
  log.Write(CompareText(871));
  log.Write(CompareText(872) + request.checked->GetPath());
  log.Write(u"\r\n");
  log.Write(CompareText(873) + request.compareFolder);
  log.Write(CString(u"\r\n\r\n") + CompareText(874) + u"\r\n");

  Walk walk{ui, request, comparer, log, {}};
  walk.Folder(*request.checked);

  std::vector<CString> reported;
  {
    // The inner block ends the progress display before the remaining log lines are written.
    std::unique_ptr<IUiServices::IProgress> progress = ui.OpenKindProgress(CompareProgressKind(
        request.engineFolder.IsEmpty() ? request.compareFolder : request.engineFolder, request.checked->GetPath()));
    engine.Run(request.setPath, request.checked->GetPath(),
               request.engineFolder.IsEmpty() ? request.compareFolder : request.engineFolder, request.computer,
               progress.get(), reported);
  }
  for (const CString& path : reported) {
    bool wasMissing = false;
    for (auto it = walk.missing.begin(); it != walk.missing.end(); ++it) {
      // A reported path that the walk logged as missing is dropped from both: with "C:\a.txt"
      // missing and "c:\A.TXT" and "C:\b.txt" reported, only b.txt gets a new line. The loop must
      // stop after erase, which invalidates `it`.
      if (it->CompareNoCase(path.GetString()) == 0) {
        walk.missing.erase(it);
        wasMissing = true;
        break;
      }
    }
    if (!wasMissing) log.Write(CompareText(57732) + u": " + path + u"\r\n");
  }
  log.Write(u"\r\n" + CompareText(875) + u"\r\n");
  return log.Close();
}

bool ShowLog(IUiServices& ui, const std::string& path, const std::string& viewer) {
  const std::string program = viewer.empty() ? std::string("xdg-open") : viewer;
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // Returns the error number itself rather than setting errno, so rc goes into the message. A
  // program name without a slash is looked up in PATH.
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    CString text;
    text.Format(CompareText(kMsgViewerFailed).GetString(), rc);
    ui.MessageBox(text, kMbOk | kMbIconWarning, kMsgViewerFailed);
    return false;
  }
  // The viewer lives on its own; it is reaped when it ends, so no run
  // leaves a finished process behind.
  std::thread([pid] {
    int status = 0;
    // The thread has its own copy of pid because it outlives this call.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// ---- the engine ----

namespace {

std::string ProgramFolder() {
  const std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// Passed through the engine as a bare pointer. It lives on the stack of Run, so it is valid just
// for that call.
struct RunContext {
  IUiServices::IProgress* progress = nullptr;
  std::vector<CString>* reported = nullptr;
  bool cancelled = false;
};

int OnCompareEvent(DWORD totalFilesLow, DWORD totalFilesHigh, DWORD totalBytesLow, DWORD totalBytesHigh,
                   DWORD doneFilesLow, DWORD doneFilesHigh, DWORD doneBytesLow, DWORD doneBytesHigh, DWORD event,
                   DWORD, const char16_t* text, void* context) {
  auto* run = static_cast<RunContext*>(context);
  // The cast comes before the shift, as a 32-bit value cannot be shifted by 32. High 1 and low 5
  // give 4294967301.
  auto join = [](DWORD low, DWORD high) { return (static_cast<QWORD>(high) << 32) | low; };
  if (event == kCompareEventProgress) {
    if (run->cancelled) return 1;
    if (run->progress) {
      if (!run->progress->SetProgress(join(doneBytesLow, doneBytesHigh), join(totalBytesLow, totalBytesHigh))) {
        // Remembered, so later progress events answer 1 at once without asking the display again.
        run->cancelled = true;
        return 1;
      }
      CString line = CompareText(150);
      CString done, total;
      done.Format(u"%llu", static_cast<unsigned long long>(join(doneFilesLow, doneFilesHigh)));
      total.Format(u"%llu", static_cast<unsigned long long>(join(totalFilesLow, totalFilesHigh)));
      // The line counts files, while the bar above moves by bytes.
      line.Replace(u"%1", done.GetString());
      line.Replace(u"%2", total.GetString());
      run->progress->SetText(line);
    }
    return 0;
  }
  if (event == kCompareEventDiffers && text) run->reported->push_back(CString(text));
  return 0;
}

}  // namespace

CAuxcoreCompare::CAuxcoreCompare(std::string programFolder) : m_folder(std::move(programFolder)) {}

CAuxcoreCompare::~CAuxcoreCompare() {
  if (m_library) ::dlclose(m_library);
}

bool CAuxcoreCompare::Load(IUiServices& ui) {
  // A second call does nothing, so callers can ask for the library whenever they need it.
  if (m_library) return true;
  const std::string folder = m_folder.empty() ? ProgramFolder() : m_folder;
  const std::string path = folder + "/" + kAuxcoreLibrary;
  // Never through the search path: only the installation's own library.
  // Kept mapped after the last close: the engine keeps static state.
  if (!folder.empty() && folder[0] == '/') m_library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (m_library) return true;
  // There is no loader error when dlopen was skipped because the folder is empty or not absolute;
  // the fixed text stands in.
  const char* reason = ::dlerror();
  CString text;
  const std::u16string name = platform::FromUtf8(path), why = platform::FromUtf8(reason ? reason : "not found");
  text.Format(CompareText(kMsgLibrary).GetString(), name.c_str(), ENOENT, why.c_str());
  ui.MessageBox(text, kMbOk | kMbIconError, kMsgLibrary);
  return false;
}

int CAuxcoreCompare::Run(const CString& setPath, const CString& rootPath, const CString& folder,
                         const CString& computer, IUiServices::IProgress* progress, std::vector<CString>& reported) {
  // -1 stands for a library that is not loaded as well as for one without the function. New paths
  // are appended to `reported`; it is not cleared first.
  if (!m_library) return -1;
  auto compare = reinterpret_cast<CompareFileFn>(::dlsym(m_library, "CompareFile"));
  if (!compare) return -1;
  RunContext context{progress, &reported, false};
  const int rc = compare(setPath.GetString(), 0, rootPath.GetString(), folder.GetString(), computer.GetString(),
                         OnCompareEvent, &context);
  if (progress) progress->SetText(CompareText(197));
  return rc;
}

int CAuxcoreCompare::OpenSet(IUiServices& ui, const CString& setPath, CBakDirView* tree) {
  struct stat st {};
  // A set path in Windows form (as the engines keep them) or a Linux path.
  const std::optional<std::string> mapped = platform::ToLinuxPath(setPath.str());
  // The Linux form serves just the file check below. The engine's functions get setPath in the
  // form it came in.
  const std::string linuxPath = mapped ? *mapped : platform::ToUtf8(setPath.str());
  if (::stat(linuxPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (!Load(ui)) return 0;
  auto version = reinterpret_cast<GetBackupFileVersionFn>(::dlsym(m_library, "GetBackupFileVersion"));
  auto password = reinterpret_cast<GetFilePasswordFn>(::dlsym(m_library, "GetFilePassword"));
  auto catalog = reinterpret_cast<ExportGetCatalogFn>(::dlsym(m_library, "ExportGetCatalog"));
  auto catalogV4 = reinterpret_cast<ExportGetCatalogV4Fn>(::dlsym(m_library, "ExportGetCatalogV4"));
  auto release = reinterpret_cast<DelCatalogFn>(::dlsym(m_library, "DelCatalog"));
  // The functions are looked up together before any is called, so no catalogue is opened without
  // the means to release it.
  if (!version || !password || !catalog || !catalogV4 || !release) {
    Message(ui, kMsgSetUnreadable);
    return 0;
  }
  const int setVersion = version(setPath.GetString());
  // The stored form is longer in older sets, and 8-bit text there; the
  // length is in bytes both ways and the answer is the byte count.
  std::vector<char16_t> buffer(setVersion < 5 ? 260 : 101, u'\0');
  // 520 bytes for sets below version 5, 202 for the others.
  DWORD length = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
  const int storedBytes = password(setPath.GetString(), buffer.data(), &length);
  if (storedBytes == -1) {
    Message(ui, kMsgSetUnreadable);
    return 0;
  }
  // The -1 answer is handled above, as it would turn into a huge count here. The cap keeps the
  // loops inside the buffer whatever count came back.
  const size_t bytes = std::min<size_t>(static_cast<size_t>(storedBytes), buffer.size() * sizeof(char16_t));
  std::u16string text;
  if (setVersion < 5) {
    const auto* narrow = reinterpret_cast<const unsigned char*>(buffer.data());
    for (size_t i = 0; i < bytes && narrow[i]; ++i) text.push_back(static_cast<char16_t>(narrow[i]));
  } else {
    // Two bytes make one character, so 10 bytes give at most 5; a zero ends the text earlier.
    for (size_t i = 0; i < bytes / 2 && buffer[i]; ++i) text.push_back(buffer[i]);
  }
  const CString stored(text.c_str());
  // A set without a stored password skips the dialog and counts as accepted.
  const int answer = stored.IsEmpty() ? kIdOk : ui.RunComparePasswordDialog(setVersion, stored);
  CCatalogEntryList* list = nullptr;
  CBackupSetEngine* engine = nullptr;
  const int rc = setVersion > 4 ? catalog(&list, setPath.GetString(), &engine)
                                : catalogV4(&list, setPath.GetString(), &engine);
  // An older set's list has no engine behind it: its entries go with
  // DelCatalog, the list itself is the caller's.
  auto free = [&] {
    const bool callerOwnsList = setVersion <= 4;
    // Also runs after a failed call, which may have filled one of the two pointers. Deleting a
    // null list does nothing.
    if (list || engine) release(&list, &engine);
    if (callerOwnsList) delete list;
    list = nullptr;
  };
  if (rc != 0) {
    free();
    Message(ui, kMsgSetUnreadable);
    return 0;
  }
  int shown = 0;
  if (answer == kIdOk) {
    // Must come before free(), which gives up the list the tree is filled from.
    if (tree) tree->LoadCatalogTree(list);
    shown = 1;
  } else if (answer != kIdCancel) {
    // A cancelled dialog returns 0 without a message; any other refusal is reported as a wrong
    // password.
    Message(ui, kMsgWrongPassword);
  }
  free();
  return shown;
}

}  // namespace vaultdesk::compare
