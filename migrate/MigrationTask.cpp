#include "migrate/MigrationTask.h"

#include "common/AdminAccess.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/DiscFileReader.h"
#include "common/PromptClient.h"
#include "common/ReportFolders.h"
#include "common/ReportName.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobXmlElement.h"
#include "jobdef/JobXmlNodeList.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FindFile.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"
#include "resources/migrate/MigrateStrings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr DWORD kQuestionStyle = 0x40004;  // Yes and No, topmost
constexpr DWORD kRetryStyle = 0x40015;     // Retry and Cancel, error icon, topmost
constexpr int kIdRetry = 4;
constexpr int kIdYes = 6;
constexpr int kOverwriteAnswer = 102;
constexpr int kCancelAnswer = 2;
constexpr DWORD kReadBackChunk = 1 << 20;
constexpr DWORD kDiscChunk = 1 << 20;
constexpr DWORD kUserGaveUp = 136;
// A medium that is not ready yet is asked again this often, this far apart,
// before it counts as a disc that cannot be written.
constexpr int kNotReadyTries = 10;
constexpr DWORD kNotReadyPauseMs = 200;

CString Text(UINT id) { return LoadMigrateString(id); }

CString Number(ULONGLONG value) { return CString(platform::FromUtf8(std::to_string(value))); }

CString Attribute(const CJobXmlElement& element, const char16_t* name) {
  CString value;
  if (element) GetAttributeString(element, name, value);
  return value;
}

LONG IntAttribute(const CJobXmlElement& element, const char16_t* name) {
  LONG value = 0;
  if (element) GetAttributeInt(element, name, value);
  return value;
}

// The system's text of a Win32 code without its line end.
CString SystemText(DWORD error) {
  CString text(platform::Win32ErrorText(error));
  text.TrimRight();
  if (text.IsEmpty()) text.Format(u"error %u", static_cast<unsigned>(error));
  return text;
}

// " <path>: <reason>", the system's own word for the thread's last error
// (`error`), to follow the failure line of a system call on `path`.
CString FailureOf(const CString& path, DWORD error) {
  platform::SetLastError(error);
  return u" " + path + u": " + CString(platform::LastErrorReason());
}

// The part after the last "\".
CString FileNameOf(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  return slash < 0 ? path : path.Mid(slash + 1);
}

bool Exists(const CString& path) { return platform::GetFileAttributesW(path.GetString()) != INVALID_FILE_ATTRIBUTES; }

// "<folder>\<name>" as a Linux path: the folder, which a job names, found
// as a person's name is (without regard to case), and the name, read from
// a listing or made from one, taken exactly: on Linux "Set.qbf" and
// "set.qbf" are two sets.
std::optional<std::string> ExactLinuxPath(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  if (slash < 0) return std::nullopt;
  CString folder = path.Left(slash);
  if (folder.GetLength() == 2 && folder[1] == u':') folder += u"\\";
  std::optional<std::string> linux = platform::ToLinuxPath(folder.str());
  if (!linux) return std::nullopt;
  const std::u16string name = path.Mid(slash + 1).str();
  if (name.empty() || name == u"." || name == u"..") return std::nullopt;
  if (linux->empty() || linux->back() != '/') *linux += '/';
  return *linux + platform::FileNameToBytes(name);
}

// Whether an entry of that exact name is there, a link included (a link
// planted there is replaced, never written through).
bool ExistsExact(const CString& path) {
  const std::optional<std::string> linux = ExactLinuxPath(path);
  struct stat st {};
  return linux && ::lstat(linux->c_str(), &st) == 0;
}

// The thread works as the job's user for one file and is the service again
// when the scope ends; nothing changes in a process that is not root.
class CJobUserTurn {
 public:
  CJobUserTurn() {
    if (::geteuid() == 0) m_switched = ImpersonateConsoleUser() == 0;
  }
  ~CJobUserTurn() { End(); }
  void End() {
    if (m_switched) platform::RevertToSelf();
    m_switched = false;
  }

 private:
  bool m_switched = false;
};

// Reads both files to their ends and compares them; 0 equal, 1 different,
// else the Win32 code of the failed open or read, `*inSecond` telling
// whether it was on `b`.
DWORD CompareFiles(const std::string& a, const std::string& b, bool* inSecond) {
  *inSecond = false;
  platform::FileHandle first = platform::CreateFileLinux(a, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!first.IsValid()) return platform::GetLastError();
  auto secondFailed = [inSecond] {
    *inSecond = true;
    return platform::GetLastError();
  };
  platform::FileHandle second = platform::CreateFileLinux(b, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!second.IsValid()) return secondFailed();
  std::unique_ptr<BYTE[]> one(new BYTE[kReadBackChunk]), two(new BYTE[kReadBackChunk]);
  for (;;) {
    DWORD got = 0;
    if (!platform::ReadFile(first, one.get(), kReadBackChunk, &got)) return platform::GetLastError();
    // The second file is read to the same length, in as many reads as it takes.
    DWORD have = 0;
    while (have < got) {
      DWORD more = 0;
      if (!platform::ReadFile(second, two.get() + have, got - have, &more)) return secondFailed();
      if (more == 0) return 1;
      have += more;
    }
    if (got == 0) {
      DWORD extra = 0;
      if (!platform::ReadFile(second, two.get(), 1, &extra)) return secondFailed();
      return extra == 0 ? 0 : 1;
    }
    if (std::memcmp(one.get(), two.get(), got) != 0) return 1;
  }
}

}  // namespace

CMigrationTask::CMigrationTask(const CString& jobFile, LONG* stopFlag)
    : m_jobFile(jobFile), m_stop(stopFlag ? stopFlag : &m_ownStop) {}

CMigrationTask::~CMigrationTask() {
  // The session object goes first: an unburned session is dropped while
  // its drive still exists.
  m_nodetree.reset();
  if (m_discLibrary) platform::CDWriterEx_Deinit();
}

bool CMigrationTask::Stopped() const { return std::atomic_ref<LONG>(*m_stop).load() != 0; }

int CMigrationTask::Run() {
  if (!m_xml.Load(m_jobFile)) return -1;
  // The job's user is the one its copies and deletes are made as.
  CJobUserScope jobUser(GetJobId());
  OpenReports();
  WriteReportHeader();
  if (MigrateFiles() == -1) {
    m_log.Close();
    m_report.Close();
    return -1;
  }
  WriteReportFooter();
  m_log.Close();
  m_report.Close();
  return 0;
}

// ---- job readers ----

DWORD CMigrationTask::GetJobId() {
  const LONG id = IntAttribute(m_xml.GetRoot(), kAttrId);
  return id > 0 ? static_cast<DWORD>(id) : 0;
}

CString CMigrationTask::GetJobName() { return Attribute(m_xml.GetRoot(), kAttrName); }

bool CMigrationTask::GetCoverFlag() { return IntAttribute(m_xml.GetRoot(), kAttrCoverForge) != 0; }

std::vector<CString> CMigrationTask::GetSourcePaths() {
  std::vector<CString> paths;
  CJobXmlNodeList hosts = m_xml.GetSource().GetHostList();
  for (LONG h = 0; h < hosts.GetCount(); ++h) {
    CJobXmlNodeList nodes = hosts.GetItem(h).GetFilesystem().GetNodeList();
    for (LONG n = 0; n < nodes.GetCount(); ++n) paths.push_back(Attribute(nodes.GetItem(n), kAttrPath));
  }
  return paths;
}

std::vector<CString> CMigrationTask::GetDestinationPaths() {
  std::vector<CString> paths;
  CJobXmlNodeList list = m_xml.GetDestination().GetPathList();
  for (LONG i = 0; i < list.GetCount(); ++i) paths.push_back(Attribute(list.GetItem(i), kAttrValue));
  return paths;
}

CString CMigrationTask::GetFirstDestination() {
  const std::vector<CString> paths = GetDestinationPaths();
  return paths.empty() ? CString() : paths.front();
}

CString CMigrationTask::GetActionWord() { return Attribute(m_xml.GetMigration(), kAttrAction); }

LONG CMigrationTask::GetAction() {
  // A missing word keeps the wizard's default, move; a word that is neither
  // copy nor move deletes nothing.
  const CString word = GetActionWord();
  if (word.IsEmpty()) return kMigrationActionMove;
  if (word.CompareNoCase(u"copy") == 0) return kMigrationActionCopy;
  if (word.CompareNoCase(u"move") == 0) return kMigrationActionMove;
  return 0;
}

bool CMigrationTask::IsOpticalDestination() { return !Attribute(m_xml.GetDestination(), kAttrMedia).IsEmpty(); }

void CMigrationTask::ReadOpticalSettings() {
  CJobXmlElement disc = m_xml.GetOpticalDisk();
  m_eject = IntAttribute(disc, kAttrEject) != 0;
  m_discName = Attribute(disc, kAttrName);
  const CString contain = Attribute(disc, kAttrContainData);
  m_containData = contain == u"append" ? u'e' : contain == u"overwrite" ? u'f' : u'g';
  m_cover = GetCoverFlag();
}

// ---- reports ----

bool CMigrationTask::OpenReports() {
  const CString folder = GetAppDataFolder() + u"\\" + kMigrateReports;
  CString base;
  base.Format(u"%s\\%s_%u", folder.GetString(), ReportNameOfJobName(GetJobName()).GetString(),
              static_cast<unsigned>(GetJobId()));
  m_logPath = base + u".txt";
  m_reportPath = base + u"_report.txt";
  // A number is taken while either name of the pair is in use, so that no
  // earlier run's report is overwritten.
  for (int n = 1; Exists(m_logPath) || Exists(m_reportPath); ++n) {
    m_logPath.Format(u"%s.%d.txt", base.GetString(), n);
    m_reportPath.Format(u"%s_report.%d.txt", base.GetString(), n);
  }
  if (!platform::CreateDirectoryTree(folder.GetString())) return false;
  // The job's user may read its reports; the administrators too.
  std::optional<uid_t> reader;
  if (::geteuid() == 0)
    if (const auto user = FindJobUser(GetJobId())) reader = user->account.uid;
  auto create = [&](const CString& path, platform::FileHandle& file) {
    file = platform::CreateFileW(path.GetString(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!file.IsValid()) return false;
    if (::geteuid() == 0) ShareWithAdministrators(file.Fd(), reader);
    return true;
  };
  if (!create(m_logPath, m_log) || !create(m_reportPath, m_report)) return false;
  static const BYTE kMark[2] = {0xFF, 0xFE};
  DWORD written = 0;
  platform::WriteFile(m_log, kMark, 2, &written);
  platform::WriteFile(m_report, kMark, 2, &written);
  return true;
}

namespace {
void WriteLine(platform::FileHandle& file, const CString& line) {
  if (!file.IsValid()) return;
  const CString text = line + u"\r\n";
  DWORD written = 0;
  platform::WriteFile(file, text.GetString(), static_cast<DWORD>(text.GetLength() * 2), &written);
}
}  // namespace

void CMigrationTask::WriteLog(const CString& line) { WriteLine(m_log, line); }
void CMigrationTask::WriteReport(const CString& line) { WriteLine(m_report, line); }
void CMigrationTask::WriteBoth(const CString& line) {
  WriteLog(line);
  WriteReport(line);
}

CString CMigrationTask::Timestamp() const {
  SYSTEMTIME now{};
  platform::GetLocalTime(&now);
  CString text;
  text.Format(u"%02d/%02d/%02d %02d:%02d:%02d", now.wMonth, now.wDay, now.wYear % 100, now.wHour, now.wMinute,
              now.wSecond);
  return text;
}

void CMigrationTask::WriteReportHeader() {
  WriteBoth(Text(kMigIdsStartJobReport));
  WriteBoth(Text(kMigIdsSeparator));
  WriteLog(u"\r\n");
  WriteReport(Text(kMigIdsProductLine) + u" " + Text(kMigIdsVersion));
  WriteBoth(Text(kMigIdsJobType));
  WriteBoth(Text(GetAction() == kMigrationActionCopy ? kMigIdsActionCopy : kMigIdsActionMove));
  WriteBoth(Text(kMigIdsJobName) + GetJobName());
  WriteBoth(Text(kMigIdsJobStarted) + Timestamp());
}

void CMigrationTask::WriteReportFooter() {
  WriteBoth(Text(Stopped() ? kMigIdsCancelled : kMigIdsJobEnded) + Timestamp());
  WriteBoth(Text(kMigIdsSeparator));
  WriteBoth(Text(kMigIdsEndJobReport));
}

void CMigrationTask::Fail(const CString& reason) {
  WriteBoth(Text(kMigIdsFailed) + reason);
  WriteBoth(Text(kMigIdsErrorEnd) + Timestamp());
}

// ---- the copy loop ----

size_t CMigrationTask::CollectFiles(const CString& folder, const CString& pattern, std::vector<CString>& list) {
  WIN32_FIND_DATAW data{};
  const CString search = folder + u"\\" + pattern;
  platform::FindHandle find = platform::FindFirstFileW(search.GetString(), &data);
  if (!find.IsValid()) return list.size();
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const CString path = folder + u"\\" + data.cFileName;
    // Links and devices are no backup-set files: a link could name a file
    // outside the job's folders, which a move would then delete.
    const std::optional<std::string> linux = ExactLinuxPath(path);
    struct stat st {};
    if (!linux || ::lstat(linux->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      WriteLog(Text(kMigIdsNotRegularFile) + path);
      continue;
    }
    list.push_back(path);
  } while (platform::FindNextFileW(find, &data));
  return list.size();
}

ULONGLONG CMigrationTask::GetTotalSize(const std::vector<CString>& list) {
  m_sizes.clear();
  ULONGLONG total = 0;
  for (const CString& path : list) {
    ULONGLONG size = 0;
    const std::optional<std::string> linux = ExactLinuxPath(path);
    struct stat st {};
    if (linux && ::lstat(linux->c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<ULONGLONG>(st.st_size);
    m_sizes.push_back(size);
    total += size;
  }
  m_totalBytes = total;
  return total;
}

DWORD CMigrationTask::OnCopyProgress(LARGE_INTEGER fileSize, LARGE_INTEGER transferred, LARGE_INTEGER,
                                     LARGE_INTEGER, DWORD, DWORD, void*, void*, void* data) {
  auto* task = static_cast<CMigrationTask*>(data);
  const ULONGLONG size = static_cast<ULONGLONG>(fileSize.QuadPart);
  const ULONGLONG done = static_cast<ULONGLONG>(transferred.QuadPart);
  const ULONGLONG overall = task->m_baseBytes + done;
  if (task->Stopped()) return PROGRESS_CANCEL;
  if (overall == 0 || task->m_totalBytes == 0 || size == 0) return PROGRESS_CONTINUE;
  const int filePercent = static_cast<int>(done * 100 / size);
  const int percent = static_cast<int>(overall * 100 / task->m_totalBytes);
  if (filePercent != task->m_lastFilePercent) {
    task->m_lastFilePercent = filePercent;
    task->WriteLog(Text(kMigIdsFilePercent) + Number(static_cast<ULONGLONG>(filePercent)));
  }
  if (percent != task->m_lastPercent) {
    task->m_lastPercent = percent;
    task->WriteLog(Text(kMigIdsPercent) + Number(static_cast<ULONGLONG>(percent)));
  }
  return PROGRESS_CONTINUE;
}

int CMigrationTask::CopyOne(const CString& source, const CString& target, DWORD copyFlags, bool move) {
  CJobUserTurn user;
  BOOL* cancel = reinterpret_cast<BOOL*>(m_stop);
  const std::optional<std::string> from = ExactLinuxPath(source), to = ExactLinuxPath(target);
  if (!from || !to) {
    Fail(SystemText(ERROR_INVALID_NAME));
    return -1;
  }
  if (!platform::CopyFileExLinux(*from, *to, OnCopyProgress, this, cancel, copyFlags)) {
    const DWORD error = platform::GetLastError();
    if (Stopped()) return 0;
    // The reason is taken before the probe below makes errors of its own.
    const CString atTarget = FailureOf(target, error);
    // The copy fails on its target but for a source that is gone.
    Fail(SystemText(error) + (Exists(source) ? atTarget : FailureOf(source, error)));
    return -1;
  }
  if (!move) return 1;
  // The source goes only once its copy reads back equal to it.
  bool inTarget = false;
  const DWORD compared = CompareFiles(*from, *to, &inTarget);
  if (compared != 0) {
    if (Stopped()) return 0;
    Fail(compared == 1 ? Text(kMigIdsCopyDiffers) + source
                       : SystemText(compared) + FailureOf(inTarget ? target : source, compared));
    // A copy found wrong is no copy: the source is the one good file.
    if (compared == 1) platform::DeleteFileLinux(*to);
    return -1;
  }
  // Deleted as the job's user, who must have the right to delete it.
  if (!platform::DeleteFileLinux(*from))
    WriteBoth(Text(kMigIdsSourceNotDeleted) + source + u": " + SystemText(platform::GetLastError()));
  return 1;
}

int CMigrationTask::MigrateFiles() {
  const std::vector<CString> sources = GetSourcePaths();
  CString destination = GetFirstDestination();
  if (sources.empty() || destination.IsEmpty()) return -1;
  const LONG action = GetAction();
  if (action == 0) {
    Fail(Text(kMigIdsUnknownAction) + GetActionWord());
    return -1;
  }
  const bool move = action == kMigrationActionMove;
  ReadOpticalSettings();
  const bool optical = IsOpticalDestination();
  const char16_t letter = destination[0];
  if (optical) SelectOpticalDrive(letter);

  std::vector<CString> files;
  for (const CString& folder : sources) {
    if (folder.IsEmpty()) continue;
    for (const char16_t* pattern : {u"*.qbf", u"*.qpf", u"*.QBS", u"*.QPS"}) CollectFiles(folder, pattern, files);
  }
  WriteBoth(Text(kMigIdsTotalBytes) + Number(GetTotalSize(files)));
  if (destination[destination.GetLength() - 1] != u'\\') destination += u"\\";

  if (optical) {
    if (PromptEraseDisc(letter) != 0) {
      WriteBoth(Text(kMigIdsDiscNotReady));
      WriteBoth(Text(kMigIdsErrorEnd) + Timestamp());
      return -1;
    }
    m_nodetree = std::make_unique<platform::CNodetree32>();
    // The user's giving up ends the job as cancelled at its first file.
    if (OpenDiscSessionWithRetry() == kUserGaveUp) std::atomic_ref<LONG>(*m_stop).store(1);
    m_sessionJustOpened = true;
  }

  m_lastFilePercent = m_lastPercent = 0;
  m_baseBytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (Stopped()) return 0;
    m_lastFilePercent = 0;
    if (i > 0) m_baseBytes += m_sizes[i - 1];
    const CString& source = files[i];
    if (source.IsEmpty()) continue;
    if (optical) {
      WriteLog(Text(kMigIdsCurrentFile) + source);
      WriteLog(Text(kMigIdsFileNumber) + Number(i));
      if (!WriteFileToDisc(source)) {
        if (Stopped()) return 0;
        Fail(Text(kMigIdsDiscWriteFailed));
        return -1;
      }
      if (OneSessionPerFile()) {
        const int settled = SettleSession(move);
        if (settled <= 0) return settled;
      }
      continue;
    }
    const CString target = destination + FileNameOf(source);
    DWORD flags = COPY_FILE_FAIL_IF_EXISTS;
    if (ExistsExact(target) &&
        PromptMessage(Text(kMigIdsTargetExists), Text(kMigIdsQuestionCaption), kQuestionStyle) == kIdYes)
      flags = COPY_FILE_ALLOW_DECRYPTED_DESTINATION;
    WriteLog(Text(kMigIdsCurrentFile) + source);
    WriteLog(Text(kMigIdsFileNumber) + Number(i));
    const int result = CopyOne(source, target, flags, move);
    if (result <= 0) return result;
  }
  return optical ? FinishDisc(move) : 1;
}

// ---- the optical path ----

void CMigrationTask::SelectOpticalDrive(char16_t letter) {
  platform::CDWriterEx_Init(128, 0);
  m_discLibrary = true;
  const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  const int count = platform::CDWriter_GetNumDevices();
  for (int i = 0; i < count && !m_drive; ++i) {
    platform::CDrive* drive = platform::CDWriter_GetDrive(i);
    if (!drive) continue;
    platform::DRIVE_INFO info;
    std::memset(&info, 0, sizeof info);
    drive->GetDriveInfo(&info);
    if (upper(static_cast<char16_t>(static_cast<unsigned char>(info.driveLetter))) == upper(letter)) m_drive = drive;
  }
  // Without the drive the job goes on: the prompts and the session report it.
  if (!m_drive) return;
  // A blank or full disc leaves nothing to decide.
  if (PromptMediumCheck(letter) != 0) return;
  if (m_containData == u'f') {
    PromptEraseDialog(letter);
  } else if (m_containData == u'g') {
    const int answer = PromptOverwriteChoice();
    if (answer == kOverwriteAnswer) {
      m_containData = u'f';
      PromptEraseDialog(letter);
    } else if (answer != kCancelAnswer) {
      m_containData = u'e';
    }
  }
}

DWORD CMigrationTask::OpenDiscSession() {
  m_sessionSpeed = 255;
  return m_nodetree->OpenSession(m_drive, 1, m_discName.GetString(), 0, static_cast<BYTE>(m_sessionSpeed), 0, 1, 1, 6,
                                 100, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr);
}

DWORD CMigrationTask::OpenDiscSessionWhenReady() {
  DWORD result = OpenDiscSession();
  for (int tries = 1; result == platform::kOptMediumNotReady && tries < kNotReadyTries && !Stopped(); ++tries) {
    platform::Sleep(kNotReadyPauseMs);
    result = OpenDiscSession();
  }
  return result;
}

DWORD CMigrationTask::OpenDiscSessionWithRetry() {
  for (DWORD result = OpenDiscSessionWhenReady(); result != 0; result = OpenDiscSessionWhenReady()) {
    if (Stopped()) return kUserGaveUp;
    if (m_drive) m_drive->OpenTray(1);
    if (PromptMessage(Text(kMigIdsDiscNotReady), Text(kMigIdsCaption), kRetryStyle) != kIdRetry) return kUserGaveUp;
  }
  return 0;
}

bool CMigrationTask::OneSessionPerFile() {
  const BYTE type = m_nodetree->GetCurrentMediumType();
  return type == platform::kMediumBdR || type == platform::kMediumBdRRrm;
}

bool CMigrationTask::WriteFileToDisc(const CString& source) {
  const bool perFile = OneSessionPerFile();
  if (perFile && !m_sessionJustOpened) {
    PromptEraseDisc(m_drive ? static_cast<char16_t>(static_cast<unsigned char>(m_drive->GetDriveLetter())) : u'\0');
    OpenDiscSessionWhenReady();
    m_sessionJustOpened = true;
  }
  // A name an earlier session holds comes back changed: the read-back
  // looks for the file under the name it got.
  CString name = FileNameOf(source);
  const DWORD created = m_nodetree->VP_CreateFile(name, 0, 0, 1, m_sessionJustOpened ? 0 : 1);
  m_sessionJustOpened = false;
  if (created != 0) return false;

  platform::FileHandle file;
  {
    CJobUserTurn user;  // the source is read with the job's user's rights
    const std::optional<std::string> linux = ExactLinuxPath(source);
    if (linux) file = platform::CreateFileLinux(*linux, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_READONLY);
  }
  LARGE_INTEGER size{};
  if (!file.IsValid() || !platform::GetFileSizeEx(file, &size)) return false;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kDiscChunk]);
  if (!buffer) return false;

  ULONGLONG done = 0;
  const ULONGLONG total = static_cast<ULONGLONG>(size.QuadPart);
  while (done < total) {
    const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(total - done, kDiscChunk));
    DWORD got = 0;
    if (!platform::ReadFile(file, buffer.get(), want, &got) || got == 0) return false;
    DWORD written = 0;
    if (m_nodetree->VP_WriteFile(buffer.get(), got, &written) != 0 || written != got) return false;
    done += written;
    LARGE_INTEGER fileSize{}, transferred{};
    fileSize.QuadPart = static_cast<LONGLONG>(total);
    transferred.QuadPart = static_cast<LONGLONG>(done);
    if (OnCopyProgress(fileSize, transferred, {}, {}, 0, 0, nullptr, nullptr, this) == PROGRESS_CANCEL) {
      m_nodetree->VP_CloseFile(nullptr);
      return false;
    }
  }
  if (m_nodetree->VP_CloseFile(nullptr) != 0) return false;
  m_sessionFiles.push_back(DiscFile{source, name});
  // On BD-R media the file's session is burned now; a session that does not
  // burn holds no file.
  if (perFile && m_nodetree->CloseSession(0, 0, 1) != 0) return false;
  return true;
}

int CMigrationTask::SettleSession(bool move) {
  std::vector<DiscFile> files;
  files.swap(m_sessionFiles);
  if (!move) return 1;
  CDiscFileReader reader(m_nodetree.get(), m_drive);
  std::unique_ptr<BYTE[]> fromDisc(new (std::nothrow) BYTE[kReadBackChunk]);
  std::unique_ptr<BYTE[]> fromSource(new (std::nothrow) BYTE[kReadBackChunk]);
  if (!fromDisc || !fromSource) {
    Fail(SystemText(ERROR_NOT_ENOUGH_MEMORY));
    return -1;
  }
  for (const DiscFile& file : files) {
    if (Stopped()) return 0;
    // The source is opened and deleted as the job's user; the disc is read
    // as the service, which owns the drive.
    platform::FileHandle original;
    {
      CJobUserTurn user;
      if (const std::optional<std::string> linux = ExactLinuxPath(file.source))
        original = platform::CreateFileLinux(*linux, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
      else
        platform::SetLastError(ERROR_INVALID_NAME);
    }
    if (!original.IsValid()) {
      const DWORD error = platform::GetLastError();
      Fail(SystemText(error) + FailureOf(file.source, error));
      return -1;
    }
    LARGE_INTEGER size{};
    bool equal = platform::GetFileSizeEx(original, &size) && reader.Open(file.onDisc) == 0 &&
                 reader.Size() == static_cast<QWORD>(size.QuadPart);
    for (QWORD left = equal ? reader.Size() : 0; equal && left > 0;) {
      const DWORD want = static_cast<DWORD>(std::min<QWORD>(left, kReadBackChunk));
      DWORD got = 0, have = 0;
      equal = reader.Read(fromDisc.get(), want, &got) == 0 && got == want;
      while (equal && have < want) {
        DWORD more = 0;
        equal = platform::ReadFile(original, fromSource.get() + have, want - have, &more) && more > 0;
        have += more;
      }
      equal = equal && std::memcmp(fromDisc.get(), fromSource.get(), want) == 0;
      left -= want;
    }
    if (!equal) {
      Fail(Text(kMigIdsCopyDiffers) + file.source);
      return -1;
    }
    original.Close();
    CJobUserTurn user;
    const std::optional<std::string> linux = ExactLinuxPath(file.source);
    if (!linux || !platform::DeleteFileLinux(*linux))
      WriteBoth(Text(kMigIdsSourceNotDeleted) + file.source + u": " + SystemText(platform::GetLastError()));
  }
  return 1;
}

int CMigrationTask::FinishDisc(bool move) {
  if (!OneSessionPerFile()) {
    // The job's one session: its sources go once it burned and read back.
    if (m_nodetree->CloseSession(0, 0, 1) != 0) {
      Fail(Text(kMigIdsDiscWriteFailed));
      return -1;
    }
    const int settled = SettleSession(move);
    if (settled <= 0) return settled;
  }
  if (m_cover) PrintCover();
  if (m_eject && m_drive) m_drive->OpenTray(1);
  platform::CDWriterEx_Deinit();
  m_discLibrary = false;
  m_sessionJustOpened = false;
  return 1;
}

void CMigrationTask::PrintCover() {
  // The author is the job's user, named as that user sees himself.
  CString author;
  if (::geteuid() == 0) {
    if (const auto user = FindJobUser(GetJobId())) author = CString(platform::FromUtf8(user->account.name));
  } else if (const auto self = platform::LookUpUser(::geteuid())) {
    author = CString(platform::FromUtf8(self->name));
  }
  PromptPrintCover(GetJobName(), author, 1, CString(), u"Migrate");
}
