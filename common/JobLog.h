// The job log channel of one engine job: appends UTF-16 lines about the job
// to the backup service's "Vaultsvc.log" under the service's log lock, so the
// file holds the service's and every engine's lines in time order. Owned by
// one engine object; one thread writes through it at a time, while any
// number of channels (each with its own handle) share the file and the lock.
#pragma once

#include "common/LogLock.h"
#include "platform/files/FileHandle.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

// Where a channel that opens the file itself looks for it: the file engine
// uses "<data folder>\Logs\Vaultsvc.log", the image engine the "Logs" folder
// beside the program file of the process.
enum class JobLogHome { DataFolder, ProgramFolder };

class CJobLog {
 public:
  explicit CJobLog(JobLogHome home = JobLogHome::DataFolder) : m_home(home) {}
  ~CJobLog() { Close(); }
  CJobLog(const CJobLog&) = delete;
  CJobLog& operator=(const CJobLog&) = delete;

  // Stores the lock and the job id. With an invalid handle the channel
  // opens the log file itself (opened if present, created if not; the Logs
  // folder is not created); otherwise it takes over `file`, which Close then
  // closes. The channel is enabled either way, also when the open failed.
  void Open(CLogLock* lock, platform::FileHandle file, DWORD jobId);

  // One line "[Y-MM-DD hh:mm:ss] [Auxcore][JOB_ID = n]: <text>[LastError = e]"
  // with CR LF in local time; an empty file first gets FF FE, a non-empty one
  // is appended to as it is. 1 when written; 0 when disabled, without file or
  // lock, or when the write failed. The text is taken as is, so a text
  // without a trailing blank runs into "[LastError".
  int WriteLine(const CString& text, DWORD error);

  void Close();

  bool IsEnabled() const { return m_enabled != 0; }
  DWORD JobId() const { return m_jobId; }
  bool HasFile() const { return m_file.IsValid(); }
  // The file's path when the channel opened it itself, else empty.
  const CString& Path() const { return m_path; }

  // The log file's path (Windows form) for a channel of the given home.
  static CString DefaultLogPath(JobLogHome home);
  // The text of one line as WriteLine writes it at the local time `local`.
  static CString FormatLine(const SYSTEMTIME& local, DWORD jobId, const CString& text, DWORD error);

 private:
  JobLogHome m_home;
  DWORD m_jobId = 0;
  CString m_path;
  platform::FileHandle m_file;
  CLogLock* m_lock = nullptr;
  DWORD m_enabled = 0;
};
