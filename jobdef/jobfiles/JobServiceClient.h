// The desktop application's hold on the scheduler: the scheduler client
// library libJobkick.so, loaded by absolute path from the program's folder
// (never through the search path) and freed with the object, and the
// scheduler service, started through the service manager when it is not
// running. One object per job save; one thread.
#pragma once

#include "jobdef/document/UiServices.h"

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <string>

// String ids of the texts this object shows.
inline constexpr UINT kMsgSchedulerLibrary = 57714;

class CJobServiceClient {
 public:
  // `programFolder` is the Linux folder that holds libJobkick.so; empty for
  // the folder of the running program. Loads the library (Load).
  explicit CJobServiceClient(IUiServices& ui, std::string programFolder = {});
  ~CJobServiceClient();
  CJobServiceClient(const CJobServiceClient&) = delete;
  CJobServiceClient& operator=(const CJobServiceClient&) = delete;

  // Loads the library once; on failure shows message 57714 with the
  // loader's reason and answers false.
  bool Load();
  bool IsLoaded() const { return m_library != nullptr; }

  // Non-zero when the scheduler service runs, after starting it by name
  // and waiting for it when it was stopped.
  int StartSchedulerService();
  // Asks the scheduler to move "<sourceFolder>\<id>.bjf" into
  // `targetFolder`: 0 on success, non-zero when the library is not loaded
  // or the command was not delivered.
  int MoveJobFileTo(DWORD jobId, const CString& sourceFolder, const CString& targetFolder);

  // The job commands. Each answers 0 when the scheduler took the command,
  // -1 when the library or its export is missing or the command was not
  // delivered. SendJobId alone starts a stopped scheduler and sends once
  // more; when the start is refused (a user the service manager does not
  // let start it) it says so in a message box and answers -1.
  int SendJobId(int jobId);
  int RerunJobId(int jobId);
  int CancelJobId(int jobId);
  int DeleteJobId(int jobId);
  int ChangeState(int jobId, bool enabled);
  // The same for a job file's path; -1 without sending anything when the
  // file holds no readable id.
  int SendJob(const CString& path);
  int RerunJob(const CString& path);
  int CancelJob(const CString& path);
  int ChangeJobState(const CString& path, bool enabled);

  // The "id" of a job file's root element; -1 when unreadable.
  static int ReadJobId(const CString& path);

  // How long StartSchedulerService waits for the running state: three
  // seconds, so a scheduler that cannot come up is reported, never waited on.
  static constexpr DWORD kStartWaitMs = 3000;

 private:
  using MoveFn = std::int32_t (*)(const std::int32_t*, const char16_t*, const char16_t*);
  using IdFn = std::int32_t (*)(const std::int32_t*);

  // An export by name at the call, so a library without it fails that call only.
  int CallWithId(const char* name, int jobId);

  IUiServices& m_ui;
  std::string m_folder;
  void* m_library = nullptr;
  MoveFn m_move = nullptr;
};
