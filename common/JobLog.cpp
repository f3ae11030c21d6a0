#include "common/JobLog.h"

#include "common/AdminAccess.h"
#include "common/DataFolder.h"
#include "common/ReportFolders.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"

#include <bit>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr char16_t kLogFileName[] = u"Vaultsvc.log";

// Acts as the service for its lifetime when the thread impersonates a user,
// and takes that user's identity back at the end. A thread whose user can no
// longer be looked up is left as it is rather than kept as the service.
class CServiceIdentityScope {
 public:
  CServiceIdentityScope() {
    if (!platform::IsImpersonating()) return;
    m_user = platform::LookUpUser(platform::CurrentThreadIdentity().fsuid);
    if (m_user && !platform::RevertToSelf()) m_user.reset();
  }
  ~CServiceIdentityScope() {
    if (m_user) platform::ImpersonateUser(*m_user);
  }
  CServiceIdentityScope(const CServiceIdentityScope&) = delete;
  CServiceIdentityScope& operator=(const CServiceIdentityScope&) = delete;

 private:
  std::optional<platform::UserAccount> m_user;
};

}  // namespace

CString CJobLog::DefaultLogPath(JobLogHome home) {
  CString folder = home == JobLogHome::DataFolder ? GetAppDataFolder() : platform::GetModuleFolder();
  if (folder.IsEmpty()) return CString();
  return folder + u"\\" + kLogsFolder + u"\\" + kLogFileName;
}

CString CJobLog::FormatLine(const SYSTEMTIME& t, DWORD jobId, const CString& text, DWORD error) {
  CString line;
  line.Format(u"[%d-%02d-%02d %02d:%02d:%02d] [Auxcore][JOB_ID = %d]: %s[LastError = %d]\r\n", t.wYear, t.wMonth,
              t.wDay, t.wHour, t.wMinute, t.wSecond, static_cast<int>(jobId), text.GetString(),
              static_cast<int>(error));
  return line;
}

void CJobLog::Open(CLogLock* lock, platform::FileHandle file, DWORD jobId) {
  Close();
  m_lock = lock;
  m_jobId = jobId;
  if (!file.IsValid()) {
    // The file belongs to the service: a thread that acts as the console
    // user finds, opens (and may create) it with the service's identity.
    CServiceIdentityScope asService;
    m_path = DefaultLogPath(m_home);
    if (!m_path.IsEmpty()) {
      m_file = platform::CreateFileW(m_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
      // The service's log: root and the administrators read it.
      KeepForAdministrators(m_file.Fd(), AdministratorsGroup());
    }
  } else {
    m_file = std::move(file);
  }
  m_enabled = 1;
}

int CJobLog::WriteLine(const CString& text, DWORD error) {
  if (!m_enabled || !m_file.IsValid() || m_lock == nullptr) return 0;
  // The handle was opened with the service's rights, and a write through an
  // open handle is not checked against the thread's identity again, so no
  // switch is needed here.
  std::lock_guard<CLogLock> guard(*m_lock);
  LARGE_INTEGER zero{};
  LARGE_INTEGER end{};
  if (!platform::SetFilePointerEx(m_file, zero, &end, FILE_END)) return 0;
  DWORD written = 0;
  if (end.QuadPart == 0) {
    static const BYTE kMark[2] = {0xFF, 0xFE};
    if (!platform::WriteFile(m_file, kMark, sizeof kMark, &written)) return 0;
  }
  SYSTEMTIME local{};
  platform::GetLocalTime(&local);
  CString line = FormatLine(local, m_jobId, text, error);
  // UTF-16LE on disk, which is the host's own order.
  static_assert(std::endian::native == std::endian::little);
  const DWORD bytes = static_cast<DWORD>(line.GetLength()) * sizeof(char16_t);
  return platform::WriteFile(m_file, line.GetString(), bytes, &written) ? 1 : 0;
}

void CJobLog::Close() {
  if (m_file.IsValid()) m_file.Close();
  m_lock = nullptr;
  m_enabled = 0;
}
