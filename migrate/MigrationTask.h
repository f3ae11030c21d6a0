// One migration job: the backup-set files of the job's source folders
// copied or moved to its destination folder, with a log and a report under
// "<data>\Reports\Migrate". One object per call of Migrate, on the caller's
// thread; the only datum another thread touches is the stop word, which the
// scheduler's command thread may set at any time.
//
// A move deletes a source only after its copy was read back and found equal
// to it, and while the thread still works as the job's user; a failure or a
// cancel leaves that source and every later one where they were, and no
// partial target behind.
#pragma once

#include "jobdef/JobDefXml.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <vector>

class CMigrationTask {
 public:
  // `stopFlag` null: the task's own word, which only a disc prompt sets.
  CMigrationTask(const CString& jobFile, LONG* stopFlag);

  // 0 when the job ran to its end or was cancelled, -1 when the job file
  // does not load or the copy loop failed.
  int Run();

  // The job readers. Action: kMigrationActionCopy, kMigrationActionMove, or
  // 0 for a word that is neither (the job then fails, deleting nothing).
  DWORD GetJobId();
  CString GetJobName();
  bool GetCoverFlag();
  std::vector<CString> GetSourcePaths();
  std::vector<CString> GetDestinationPaths();
  CString GetFirstDestination();
  LONG GetAction();
  CString GetActionWord();
  bool IsOpticalDestination();

  // The report pair: "<data>\Reports\Migrate\<name>_<id>.txt" and
  // "..._report.txt", numbered ".N" while either name is taken.
  bool OpenReports();
  void WriteReportHeader();
  void WriteReportFooter();
  void WriteLog(const CString& line);
  void WriteReport(const CString& line);
  void WriteBoth(const CString& line);

  // -1 on failure, 0 when the stop word ended the loop, 1 at its end.
  int MigrateFiles();

  // The matches of `pattern` ("*.qbf") in `folder`, appended to `list`:
  // regular files only; links and other kinds get a log line. Answers the
  // list's length.
  size_t CollectFiles(const CString& folder, const CString& pattern, std::vector<CString>& list);
  // Fills the size list; answers total bytes.
  ULONGLONG GetTotalSize(const std::vector<CString>& list);

  const CString& LogPath() const { return m_logPath; }
  const CString& ReportPath() const { return m_reportPath; }

 private:
  static DWORD OnCopyProgress(LARGE_INTEGER fileSize, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER,
                              DWORD, DWORD, void*, void*, void* task);
  bool Stopped() const;
  // One file to the destination folder; 1 done, 0 cancelled, -1 failed.
  int CopyOne(const CString& source, const CString& target, DWORD copyFlags, bool move);
  void Fail(const CString& reason);
  CString Timestamp() const;

  CString m_jobFile;
  CJobDefXml m_xml;
  platform::FileHandle m_log, m_report;
  CString m_logPath, m_reportPath;
  ULONGLONG m_totalBytes = 0, m_baseBytes = 0;
  std::vector<ULONGLONG> m_sizes;
  LONG m_ownStop = 0;
  LONG* m_stop;
  int m_lastFilePercent = 0, m_lastPercent = 0;
};
