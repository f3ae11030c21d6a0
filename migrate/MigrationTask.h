// One migration job: the backup-set files of the job's source folders
// copied or moved to its destination folder, with a log and a report under
// "<data>\Reports\Migrate". One object per call of Migrate, on the caller's
// thread; the only datum another thread touches is the stop word, which the
// scheduler's command thread may set at any time.
//
// A move deletes a source only after its copy was read back and found equal
// to it, and while the thread still works as the job's user; a failure or a
// cancel leaves that source and every later one where they were, and no
// partial target behind. On a disc the copy is the file in a closed session:
// the sources of a session go only after that session was burned and each of
// its files read back from the disc.
#pragma once

#include "jobdef/JobDefXml.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"
#include "platform/optical/Drive.h"
#include "platform/optical/Nodetree.h"

#include <memory>
#include <vector>

class CMigrationTask {
 public:
  // `stopFlag` null: the task's own word, which only a disc prompt sets.
  CMigrationTask(const CString& jobFile, LONG* stopFlag);
  // Drops a session left open by a failure or a cancel (the disc keeps what
  // it had) and ends the disc library's use.
  ~CMigrationTask();
  CMigrationTask(const CMigrationTask&) = delete;
  CMigrationTask& operator=(const CMigrationTask&) = delete;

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
  // Eject flag, contain-data choice ('e' append, 'f' overwrite, 'g' ask) and disc name.
  void ReadOpticalSettings();
  char16_t ContainData() const { return m_containData; }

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

  // The optical path. SelectOpticalDrive starts the disc library, takes the
  // writer of that letter and settles with the user what becomes of data on
  // the disc. The session openings answer the library's code; ...WithRetry
  // 0 or 136 when the user gave up.
  void SelectOpticalDrive(char16_t letter);
  DWORD OpenDiscSession();
  DWORD OpenDiscSessionWithRetry();
  // One file into the open session (or a session of its own on BD-R media);
  // false when it was not written whole, or the stop word ended it.
  bool WriteFileToDisc(const CString& source);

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
  // BD-R media take one session per file.
  bool OneSessionPerFile();
  // An opening that the medium answers with "not ready" is asked again a
  // bounded number of times, a short pause apart.
  DWORD OpenDiscSessionWhenReady();
  // After a session was burned: each of its files read back from the disc
  // and, on a move, its source deleted; 1 done, 0 cancelled, -1 failed.
  int SettleSession(bool move);
  // The end of an optical job that ran through: last session, cover, tray.
  int FinishDisc(bool move);
  void PrintCover();

  CString m_jobFile;
  CJobDefXml m_xml;
  platform::FileHandle m_log, m_report;
  CString m_logPath, m_reportPath;
  ULONGLONG m_totalBytes = 0, m_baseBytes = 0;
  std::vector<ULONGLONG> m_sizes;
  LONG m_ownStop = 0;
  LONG* m_stop;
  int m_lastFilePercent = 0, m_lastPercent = 0;

  // The optical settings and state.
  bool m_eject = false;
  char16_t m_containData = u'g';
  int m_sessionSpeed = 0;
  CString m_discName;
  bool m_cover = false;
  bool m_sessionJustOpened = true;
  bool m_discLibrary = false;  // started, not yet ended
  std::unique_ptr<platform::CNodetree32> m_nodetree;
  platform::CDrive* m_drive = nullptr;
  // Files written into the session not yet burned: the source and the name
  // the file has on the disc.
  struct DiscFile {
    CString source;
    CString onDisc;
  };
  std::vector<DiscFile> m_sessionFiles;
};
