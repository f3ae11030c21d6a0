// The real work of a job thread: makes sure the backup service "QvrVaultsvc"
// runs (through the service manager layer), then hands a local file or image
// job to it with SendMessageDLL of libAuxcore.so and the job's command code,
// or runs a migration in Migrate of libMigrate.so on the job thread. Both
// libraries are loaded by absolute path from one folder (the program's own
// by default); libMigrate.so for each call and freed after it, libAuxcore.so
// at its first hand-over and kept until the runner goes, since loading it
// would otherwise be most of the time a hand-over takes. Agent machines are reached
// through the remote hook, which the agent protocol supplies; without it a
// remote job fails as when its library is missing. Any number of job
// threads may use one runner at once; each touches only its own job.
#pragma once

#include "agendasvc/LocalHost.h"
#include "agendasvc/SchedulerLog.h"
#include "agendasvc/SchedulerTick.h"

#include <functional>
#include <mutex>
#include <string>

inline constexpr char16_t kBackupServiceName[] = u"QvrVaultsvc";

// The job command codes of the backup service.
enum : UINT {
  kCodeCancel = 612,
  kCodeFileBackup = 613,
  kCodeFileRestore = 614,
  kCodeImageBackup = 615,
  kCodeImageRestore = 616,
  kCodeOpticalFileBackup = 617,
  kCodeOpticalImageBackup = 618,
  kCodeDiskBackup = 619,
  kCodeDiskRestore = 620,
};

// How a local job is handed on: a job command code for the backup service,
// the migration library, nothing, or (an optical job of another type)
// nothing but the status "handed over".
enum class HandOver { kNone, kBackupService, kMigrate, kOpticalOther };
HandOver ChooseHandOver(const CScheduledJob& job, UINT& code);

class IBackupServiceControl {
 public:
  virtual ~IBackupServiceControl() = default;
  // True when the service runs, after starting it when needed; else false
  // with the failure's text.
  virtual bool EnsureRunning(CString& errorText) = 0;
};

// The service manager layer's view: running, or start pending that turns
// running within five one-second polls.
bool EnsureServiceRunning(const char16_t* machine, const char16_t* serviceName);

class CServiceManagerControl : public IBackupServiceControl {
 public:
  explicit CServiceManagerControl(const CString& serviceName = kBackupServiceName, unsigned startWaitMs = 5000)
      : m_serviceName(serviceName), m_startWaitMs(startWaitMs) {}
  bool EnsureRunning(CString& errorText) override;

 private:
  CString m_serviceName;
  unsigned m_startWaitMs;
};

class CJobRunner : public IJobRunner {
 public:
  using RemoteHook = std::function<void(CScheduledJob&)>;

  // `dataFolder` in Windows form ending in "\"; `libraryFolder` a Linux
  // folder, empty for the program's own.
  CJobRunner(CSchedulerLog& log, IBackupServiceControl& service, const LocalHostIdentity& identity,
             const CString& dataFolder, std::string libraryFolder = {});
  ~CJobRunner() override;
  CJobRunner(const CJobRunner&) = delete;
  CJobRunner& operator=(const CJobRunner&) = delete;

  void SetRemoteHook(RemoteHook hook) { m_remote = std::move(hook); }

  // LocalJobThread or RemoteJobThread by the job's placement.
  void RunJob(CScheduledJob& job) override;
  void RunLocal(CScheduledJob& job);
  void RunRemote(CScheduledJob& job);

  // Loads libAuxcore.so ahead of the first hand-over, which would otherwise
  // wait for it; a failure is left for that hand-over to report.
  void PreloadBackupLibrary();

  CString JobFilePath(DWORD jobId) const;
  std::string LibraryPath(const char* baseName) const;

 private:
  void RunBackupService(CScheduledJob& job, UINT code, const CString& path);
  // The kept libAuxcore.so, loaded on first use; null with `error` set when
  // it cannot be loaded (tried again at the next call).
  void* BackupLibrary(DWORD& error);
  void RunMigration(CScheduledJob& job, const CString& path);

  CSchedulerLog& m_log;
  IBackupServiceControl& m_service;
  LocalHostIdentity m_identity;
  CString m_dataFolder;
  std::string m_libraryFolder;
  RemoteHook m_remote;
  std::mutex m_libraryLock;
  void* m_auxcore = nullptr;
};
