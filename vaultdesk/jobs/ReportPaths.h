// Where the job manager finds a job's file and its reports: the job file of
// an id, the report base of a record by its kind, the newest numbered report
// and its permanent copy, the folder of the latest run, and the report items
// of a job (one per host and source drive). Paths are in Windows form, as the
// records keep them; every file-system call goes through the file layer's
// Env, and every name is found without regard to case, because the engines
// and older versions do not agree on the spelling of the folders.
#pragma once

#include "vaultdesk/jobs/JobStatusRecord.h"

#include "jobdef/JobDefXml.h"
#include "platform/core/String.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The Linux path of a Windows path (components found without regard to case).
std::optional<std::string> LinuxPathOf(const CString& windowsPath);
bool FileExistsW(const CString& windowsPath);
bool FolderExistsW(const CString& windowsPath);
// The names in a folder (in the folder's order); empty when it cannot be read.
std::vector<CString> FolderNames(const CString& windowsFolder);
// Removes a file; true when it was removed.
bool DeleteFileW(const CString& windowsPath);

// The job manager's view of the data folder.
class CJobPaths {
 public:
  // `dataFolder` in Windows form; empty takes the machine's data folder.
  explicit CJobPaths(CString dataFolder = {});
  const CString& DataFolder() const { return m_data; }

  // "<data>\Jobs\<id>.bjf", the existing file found without regard to case
  // (a ".BJF" file is the same job); the lower-case name when none exists.
  CString JobFilePath(int jobId) const;
  // The report base of the record's kind; empty for continuous jobs.
  CString ReportBase(const JobRecordFields& record) const;
  // B.N.txt for the highest run N above 0 among the record's reports, else
  // B.txt, into the record's report path; false (record unchanged) when the
  // job has no report.
  bool FindNewestReport(JobRecordFields& record) const;
  // The report folder of the latest run into the record's report path (and,
  // for file backups, the run's catalog into its destination); true when
  // that folder holds something.
  bool FindReportFolder(JobRecordFields& record) const;
  // Image jobs with a disk number: the latest run folder; true when the base
  // is not empty.
  bool FindLatestRunFolder(JobRecordFields& record) const;

  // True when a job file of the folder names a job `name` (trimmed, without
  // regard to case); the job `exceptId` (a job being changed, not 0) does
  // not count.
  bool JobNameExists(const CString& name, int exceptId = 0) const;
  // The name of the job, empty for id 0 or a file that does not load.
  CString JobNameById(int jobId) const;

 private:
  CString m_data;
};

// The permanent copy of a progress file: "S_Report.N.txt" for the highest N,
// else "S_Report.txt" (S = the path less ".txt"), the existing names found
// without regard to case; the path of "S_Report.txt" when nothing matches.
CString FindNewestReportCopy(const CString& progressPath);
// True when the folder has no entries (or does not exist).
bool IsFolderEmpty(const CString& windowsFolder);
// The drive letter of a path, or the server of a network path.
CString ServerOrDriveKey(const CString& path);
// The caption of a drive key of `hostName`'s job: this computer's mapped
// letter as the folder it names ("/", "/media/ann/USB"), any other letter
// as "X:", a server as its name.
CString ShownDriveKey(const CString& hostName, const CString& key);
// 0 for a usable job name, -1 for an empty one or one with \ / : * ? " < > |.
int IsValidJobName(const CString& name);

// What the report item builders report when a job file does not load:
// (path, HRESULT). Only called for a job that is not marked gone.
using JobFileErrorSink = std::function<void(const CString& path, HRESULT hr)>;

// The report items of a file or image backup job, in order.
std::vector<JobRecordFields> BuildReportItems(JobRecordFields& job, const CJobPaths& paths,
                                              const JobFileErrorSink& error = {});
// The items of an image restore job, one per target volume.
std::vector<JobRecordFields> BuildDiskRestoreItems(JobRecordFields& job, const CJobPaths& paths,
                                                   const CString& computerName,
                                                   const JobFileErrorSink& error = {});
