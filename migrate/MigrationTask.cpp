#include "migrate/MigrationTask.h"

#include "common/AdminAccess.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/PromptClient.h"
#include "common/ReportName.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobXmlElement.h"
#include "jobdef/JobXmlNodeList.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
#include "platform/identity/Impersonation.h"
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
constexpr int kIdYes = 6;
constexpr DWORD kReadBackChunk = 1 << 20;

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

// The part after the last "\".
CString FileNameOf(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  return slash < 0 ? path : path.Mid(slash + 1);
}

bool Exists(const CString& path) { return platform::GetFileAttributesW(path.GetString()) != INVALID_FILE_ATTRIBUTES; }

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
// else the Win32 code of the failed open or read.
DWORD CompareFiles(const CString& a, const CString& b) {
  platform::FileHandle first = platform::CreateFileW(a.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!first.IsValid()) return platform::GetLastError();
  platform::FileHandle second = platform::CreateFileW(b.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!second.IsValid()) return platform::GetLastError();
  std::unique_ptr<BYTE[]> one(new BYTE[kReadBackChunk]), two(new BYTE[kReadBackChunk]);
  for (;;) {
    DWORD got = 0;
    if (!platform::ReadFile(first, one.get(), kReadBackChunk, &got)) return platform::GetLastError();
    // The second file is read to the same length, in as many reads as it takes.
    DWORD have = 0;
    while (have < got) {
      DWORD more = 0;
      if (!platform::ReadFile(second, two.get() + have, got - have, &more)) return platform::GetLastError();
      if (more == 0) return 1;
      have += more;
    }
    if (got == 0) {
      DWORD extra = 0;
      if (!platform::ReadFile(second, two.get(), 1, &extra)) return platform::GetLastError();
      return extra == 0 ? 0 : 1;
    }
    if (std::memcmp(one.get(), two.get(), got) != 0) return 1;
  }
}

}  // namespace

CMigrationTask::CMigrationTask(const CString& jobFile, LONG* stopFlag)
    : m_jobFile(jobFile), m_stop(stopFlag ? stopFlag : &m_ownStop) {}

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

// ---- reports ----

bool CMigrationTask::OpenReports() {
  const CString folder = GetAppDataFolder() + u"\\Reports\\Migrate";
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
    const std::optional<std::string> linux = platform::ToLinuxPath(path.str());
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
    WIN32_FIND_DATAW data{};
    ULONGLONG size = 0;
    platform::FindHandle find = platform::FindFirstFileW(path.GetString(), &data);
    if (find.IsValid()) size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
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
  if (!platform::CopyFileExW(source.GetString(), target.GetString(), OnCopyProgress, this, cancel, copyFlags)) {
    const DWORD error = platform::GetLastError();
    if (Stopped()) return 0;
    Fail(SystemText(error));
    return -1;
  }
  if (!move) return 1;
  // The source goes only once its copy reads back equal to it.
  const DWORD compared = CompareFiles(source, target);
  if (compared != 0) {
    if (Stopped()) return 0;
    Fail(compared == 1 ? Text(kMigIdsCopyDiffers) + source : SystemText(compared));
    // A copy found wrong is no copy: the source is the one good file.
    if (compared == 1) platform::DeleteFileW(target.GetString());
    return -1;
  }
  // Deleted as the job's user, who must have the right to delete it.
  if (!platform::DeleteFileW(source.GetString()))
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

  std::vector<CString> files;
  for (const CString& folder : sources) {
    if (folder.IsEmpty()) continue;
    for (const char16_t* pattern : {u"*.qbf", u"*.qpf", u"*.QBS", u"*.QPS"}) CollectFiles(folder, pattern, files);
  }
  WriteBoth(Text(kMigIdsTotalBytes) + Number(GetTotalSize(files)));
  if (destination[destination.GetLength() - 1] != u'\\') destination += u"\\";

  if (IsOpticalDestination()) {
    // Discs are written by the disc path only; without it nothing moves.
    Fail(Text(kMigIdsDiscWriteFailed));
    return -1;
  }

  m_lastFilePercent = m_lastPercent = 0;
  m_baseBytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (Stopped()) return 0;
    m_lastFilePercent = 0;
    if (i > 0) m_baseBytes += m_sizes[i - 1];
    const CString& source = files[i];
    if (source.IsEmpty()) continue;
    const CString target = destination + FileNameOf(source);
    DWORD flags = COPY_FILE_FAIL_IF_EXISTS;
    if (Exists(target) &&
        PromptMessage(Text(kMigIdsTargetExists), Text(kMigIdsQuestionCaption), kQuestionStyle) == kIdYes)
      flags = COPY_FILE_ALLOW_DECRYPTED_DESTINATION;
    WriteLog(Text(kMigIdsCurrentFile) + source);
    WriteLog(Text(kMigIdsFileNumber) + Number(i));
    const int result = CopyOne(source, target, flags, move);
    if (result <= 0) return result;
  }
  return 1;
}
