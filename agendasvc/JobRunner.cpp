/*
 * Carries one job from the scheduler to whatever does its work. RunJob first gets the backup
 * service running, then lets the job's placement choose between RunLocal and RunRemote; RunLocal
 * asks ChooseHandOver for the route and the command code and goes on to RunBackupService or
 * RunMigration. These methods return nothing: the outcome travels through the job's status and the
 * log. Job threads share the kept backup library handle, whose loading m_libraryLock guards, while
 * the migration library is loaded for a single call. Failure texts of the library calls read the
 * platform's last error when they are built.
 */
#include "agendasvc/JobRunner.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/services/ServiceManager.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace {

using SendMessageDllFn = int (*)(UINT jobId, UINT code);
using MigrateFn = int (*)(const char16_t* jobFile, LONG* stopFlag);

// ERROR_BAD_EXE_FORMAT: the file is there but is no loadable library.
constexpr DWORD kErrorBadExeFormat = 193;

// A library handle freed when the call is over.
class CLoadedLibrary {
 public:
  // RTLD_NOW resolves all symbols at load, so a library with an unresolved one fails here and not
  // in the middle of a job.
  explicit CLoadedLibrary(const std::string& path) {
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
      // dlopen reports no error number, so stat supplies one: a file that is there but does not
      // load gives 193, a path that stat cannot reach gives ERROR_MOD_NOT_FOUND.
      struct stat st {};
      m_error = ::stat(path.c_str(), &st) == 0 ? kErrorBadExeFormat : static_cast<DWORD>(ERROR_MOD_NOT_FOUND);
    }
  }
  ~CLoadedLibrary() {
    if (m_handle) ::dlclose(m_handle);
  }
  // One object owns the handle; a copy would call dlclose a second time for a single dlopen.
  CLoadedLibrary(const CLoadedLibrary&) = delete;
  CLoadedLibrary& operator=(const CLoadedLibrary&) = delete;

  explicit operator bool() const { return m_handle != nullptr; }
  DWORD Error() const { return m_error; }
  // Sets the last error itself because dlsym does not, and RunMigration's failure text reads it.
  // Needs a loaded library, so test the object first.
  void* Find(const char* name) const {
    void* entry = ::dlsym(m_handle, name);
    if (!entry) platform::SetLastError(ERROR_PROC_NOT_FOUND);
    return entry;
  }

 private:
  void* m_handle = nullptr;
  DWORD m_error = 0;
};

bool IsRestoreCode(UINT code) {
  return code == kCodeFileRestore || code == kCodeImageRestore || code == kCodeDiskRestore;
}

// Strips line breaks so that the text fits inside the one-line "<...>" of RunJob's message; a code
// without a text becomes, for example, "error 1234".
CString SystemText(DWORD error) {
  CString text(platform::Win32ErrorText(error));
  text.Remove(u'\r');
  text.Remove(u'\n');
  if (text.IsEmpty()) text.Format(u"error %u", static_cast<unsigned>(error));
  return text;
}

}  // namespace

// The order of the tests matters: a migration on an optical disk is still a migration, and a
// continuous job is dropped before the medium is looked at. `code` is nonzero exactly when the
// answer is kBackupService.
HandOver ChooseHandOver(const CScheduledJob& job, UINT& code) {
  code = 0;
  const CString& type = job.GetTypeWord();
  const bool optical = job.GetMediaKind() == u"optical_disk";
  if (type == u"migrate") return HandOver::kMigrate;
  if (type == u"continuous" || type == u"undefined") return HandOver::kNone;
  if (optical) {
    if (type == u"standard") code = kCodeOpticalFileBackup;
    else if (type == u"image") code = job.HasSourceDiskNumber() ? kCodeDiskBackup : kCodeOpticalImageBackup;
    else return HandOver::kOpticalOther;
    return HandOver::kBackupService;
  }
  const bool backup = job.GetKindWord() == u"backup";
  const bool restore = job.GetKindWord() == u"restore";
  if (type == u"standard") {
    if (backup) code = kCodeFileBackup;
    else if (restore) code = kCodeFileRestore;
  } else if (type == u"image") {
    // A disk number chooses the disk codes over the image codes: an image backup with a source
    // disk gives 619, without one 615. For a restore, a missing destination or disk number -1
    // gives 616, any other number 620.
    if (backup) code = job.HasSourceDiskNumber() ? kCodeDiskBackup : kCodeImageBackup;
    else if (restore) code = (job.GetDestination() && job.GetDestination()->diskNumber != -1) ? kCodeDiskRestore
                                                                                              : kCodeImageRestore;
  }
  // A kind or type that matched nothing left the code at 0, which turns into "nothing to hand
  // over".
  return code ? HandOver::kBackupService : HandOver::kNone;
}

// Watches the service but does not start it; a stopped service answers false at once, without the
// polls.
bool EnsureServiceRunning(const char16_t* machine, const char16_t* serviceName) {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(machine, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), serviceName, SERVICE_ALL_ACCESS));
  if (!service) return false;
  SERVICE_STATUS status{};
  if (!platform::QueryServiceStatus(service.Get(), &status)) return false;
  if (status.dwCurrentState == SERVICE_RUNNING) return true;
  if (status.dwCurrentState != SERVICE_START_PENDING) return false;
  for (int i = 0; i < 5; ++i) {
    platform::Sleep(1000);
    if (!platform::QueryServiceStatus(service.Get(), &status)) return false;
    if (status.dwCurrentState == SERVICE_RUNNING) return true;
  }
  // Still pending after five seconds: not running, so no hand-over.
  return false;
}

// Tries the cheap check first, which also waits for a start already under way, and only then
// starts the service itself.
bool CServiceManagerControl::EnsureRunning(CString& errorText) {
  if (EnsureServiceRunning(nullptr, m_serviceName)) return true;
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  platform::ScopedServiceHandle service;
  if (manager) service.Reset(platform::OpenService(manager.Get(), m_serviceName, SERVICE_ALL_ACCESS));
  // The order of the tests keeps an empty handle from reaching StartService: without a manager,
  // `service` stays empty and the first test ends it.
  if (!service || !platform::StartService(service.Get()) ||
      !platform::WaitForServiceState(service.Get(), SERVICE_RUNNING, m_startWaitMs)) {
    // Read before any other platform call can replace it; both the race test and the error text
    // depend on it.
    const DWORD error = platform::GetLastError();
    // Another starter may have won the race meanwhile.
    if (error == ERROR_SERVICE_ALREADY_RUNNING && EnsureServiceRunning(nullptr, m_serviceName)) return true;
    errorText = SystemText(error);
    return false;
  }
  return true;
}

// The log and the service control are kept by reference and must outlive the runner; the identity
// is copied.
CJobRunner::CJobRunner(CSchedulerLog& log, IBackupServiceControl& service, const LocalHostIdentity& identity,
                       const CString& dataFolder, std::string libraryFolder)
    : m_log(log), m_service(service), m_identity(identity), m_dataFolder(dataFolder),
      m_libraryFolder(std::move(libraryFolder)) {
  if (m_libraryFolder.empty()) {
    // Cuts the program's path at its last slash: "/opt/app/agent" gives "/opt/app", to which
    // LibraryPath adds its own slash.
    const std::string self = platform::ModuleLinuxPath(nullptr);
    m_libraryFolder = self.substr(0, self.rfind('/'));
  }
}

// Relies on the data folder's closing backslash: "C:\Data\" and job 12 give "C:\Data\Jobs\12.bjf".
CString CJobRunner::JobFilePath(DWORD jobId) const {
  CString path;
  path.Format(u"%sJobs\\%u.bjf", m_dataFolder.GetString(), static_cast<unsigned>(jobId));
  return path;
}

std::string CJobRunner::LibraryPath(const char* baseName) const {
  return m_libraryFolder + "/lib" + baseName + ".so";
}

// The service check comes before placement and type are looked at, so remote jobs and migrations
// also fail when the service cannot be started.
void CJobRunner::RunJob(CScheduledJob& job) {
  CString errorText;
  if (!m_service.EnsureRunning(errorText)) {
    CString message;
    message.Format(u"When starting specified service QvrVaultsvc fail <%s>\n%u.bjf was not be called!",
                   errorText.GetString(), static_cast<unsigned>(job.GetJobId()));
    m_log.WriteBoth(message, 2);
    // Nothing was handed over: the job failed rather than running on.
    job.SetStatus(kJobStatusFailed);
    return;
  }
  if (DecideJobPlacement(job, m_identity) == JobPlacement::kLocal)
    RunLocal(job);
  else
    RunRemote(job);
}

// A disabled job returns with its status untouched, and so does one whose route is kNone, though
// that one is logged. The closing "is called" line is written after a failed hand-over too, so the
// status tells the result.
void CJobRunner::RunLocal(CScheduledJob& job) {
  if (!job.GetEnabled()) return;
  const CString path = JobFilePath(job.GetJobId());
  CString message;
  message.Format(u"%s is calling", path.GetString());
  m_log.WriteSchedulerLog(message);
  UINT code = 0;
  switch (ChooseHandOver(job, code)) {
    case HandOver::kBackupService:
      RunBackupService(job, code, path);
      break;
    case HandOver::kMigrate:
      RunMigration(job, path);
      break;
    case HandOver::kOpticalOther:
      job.SetStatus(kJobStatusHandedOver);
      break;
    case HandOver::kNone:
      break;
  }
  message.Format(u"%s is called", path.GetString());
  m_log.WriteSchedulerLog(message);
}

// Takes no lock and unloads code that a job thread could still be executing, so all job threads
// must have ended before.
CJobRunner::~CJobRunner() {
  if (m_auxcore) ::dlclose(m_auxcore);
}

// The lock is held across dlopen, so threads arriving together load the library once and the later
// ones wait. After that the handle stays unchanged until the destructor, which lets callers use it
// outside the lock. `error` is written only on failure.
void* CJobRunner::BackupLibrary(DWORD& error) {
  std::lock_guard<std::mutex> hold(m_libraryLock);
  if (!m_auxcore) {
    const std::string path = LibraryPath("Auxcore");
    m_auxcore = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_auxcore) {
      struct stat st {};
      error = ::stat(path.c_str(), &st) == 0 ? kErrorBadExeFormat : static_cast<DWORD>(ERROR_MOD_NOT_FOUND);
    }
  }
  return m_auxcore;
}

void CJobRunner::PreloadBackupLibrary() {
  DWORD ignored = 0;
  BackupLibrary(ignored);
}

void CJobRunner::RunBackupService(CScheduledJob& job, UINT code, const CString& path) {
  DWORD loadError = 0;
  void* library = BackupLibrary(loadError);
  CString message;
  if (!library) {
    message.Format(u"load %s fail!\n error code %u", u"Auxcore", static_cast<unsigned>(loadError));
    m_log.WriteBoth(message, 2);
    job.SetStatus(kJobStatusFailed);
    return;
  }
  // Reads the last error when it is called, not here, so a caller must set the code first, as the
  // missing-entry branch below does.
  auto failure = [&] {
    CString text;
    text.Format(IsRestoreCode(code)
                    ? u"serious error! error code:%u \nerror information:\ncall Restore  command halt. for %s"
                    : u"serious error! error code:%u \nerror information:\ncall Backup  command halt. for %s",
                static_cast<unsigned>(platform::GetLastError()), path.GetString());
    return text;
  };
  auto send = reinterpret_cast<SendMessageDllFn>(::dlsym(library, "SendMessageDLL"));
  if (!send) {
    platform::SetLastError(ERROR_PROC_NOT_FOUND);
    job.SetStatus(kJobStatusFailed);
    m_log.WriteBoth(failure(), 2);
    return;
  }
  int result = -1;
  // Keeps an exception from the library from travelling up the job thread; the job is marked
  // failed instead.
  try {
    result = send(job.GetJobId(), code);
  } catch (...) {
    m_log.WriteSchedulerLog(failure());
    job.SetStatus(kJobStatusFailed);
    m_log.WriteBoth(failure(), 2);
    return;
  }
  // The call returns once the service took the request (it tries again for
  // as long as the service runs), or when the service is gone. Either way
  // the job has been handed over as far as the scheduler goes; the log says
  // which, from the call's own answer rather than a stale last error.
  job.SetStatus(kJobStatusHandedOver);
  if (result != 0) {
    CString text;
    text.Format(u"the backup service QvrVaultsvc is gone: %s was not taken", path.GetString());
    m_log.WriteBoth(text, 2);
  }
}

// Runs the migration to its end on the calling thread, so the status is set after the work is
// done, unlike a backup, which goes on in the service.
void CJobRunner::RunMigration(CScheduledJob& job, const CString& path) {
  // Clears a stop left from an earlier run before the library is given the stop word's address.
  job.ResetMigrationStop();
  CLoadedLibrary library(LibraryPath("Migrate"));
  CString message;
  if (!library) {
    message.Format(u"load %s fail!\n error code %u", u"Migrate", static_cast<unsigned>(library.Error()));
    m_log.WriteBoth(message, 2);
    job.SetStatus(kJobStatusFailed);
    return;
  }
  char16_t buffer[260] = {};
  platform::CopyString16(buffer, 260, path.str());
  auto migrate = reinterpret_cast<MigrateFn>(library.Find("Migrate"));
  auto failure = [&] {
    CString text;
    text.Format(u"serious error! error code:%u \nerror information:\ncall Migrate command halt. for %s",
                static_cast<unsigned>(platform::GetLastError()), path.GetString());
    return text;
  };
  // A missing entry point skips the call and leaves -1, so it ends in the same failure branch as a
  // migration that answers nonzero.
  int result = -1;
  try {
    if (migrate) result = migrate(buffer, job.MigrationStopWord());
  } catch (...) {
    m_log.WriteSchedulerLog(failure());
    job.SetStatus(kJobStatusFailed);
    m_log.WriteBoth(failure(), 2);
    return;
  }
  if (result != 0) {
    job.SetStatus(kJobStatusFailed);
    m_log.WriteBoth(failure(), 2);
  } else {
    job.SetStatus(kJobStatusHandedOver);
  }
}

// With a hook in place the status is left to the hook. The hook is read without a lock, so it must
// be set before job threads start.
void CJobRunner::RunRemote(CScheduledJob& job) {
  if (!job.GetEnabled()) return;
  if (m_remote) {
    m_remote(job);
    return;
  }
  CString message;
  message.Format(u"Unable to load AGENTSHIM_DLL.\n error code:%u", static_cast<unsigned>(ERROR_MOD_NOT_FOUND));
  m_log.WriteBoth(message, 0);
  job.SetStatus(kJobStatusFailed);
}
