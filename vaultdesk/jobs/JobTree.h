// The job tree's model: the four categories, the jobs of a category loaded
// from their job files into records, and the switch between the category
// view (one row per job) and the one-job view (one row per report item).
#pragma once

#include "vaultdesk/jobs/JobMonitor.h"
#include "vaultdesk/jobs/JobStatusRecord.h"
#include "vaultdesk/jobs/ReportPaths.h"

#include <functional>
#include <optional>
#include <vector>

// Tree images: categories 0 to 3 in tree order, jobs 4 enabled, 5 disabled.
inline constexpr int kImageJobEnabled = 4;
inline constexpr int kImageJobDisabled = 5;
inline constexpr UINT kTextCategoryFile = 825;

// The summary of a job's sources: "PC1\D:, E:; PC2\F:" (drive letters, or
// the servers of network paths, per host).
CString SourceSummaryOf(CJobDefXml& xml);

// A job file loaded as a record of `kind`; nullopt when it does not load
// (`error` is told) or names another kind.
std::optional<JobRecordFields> LoadJobRecord(int kind, const CString& path, const JobFileErrorSink& error = {});

// The ids of the "<data>\Jobs\*.bjf" files (any case), ascending.
std::vector<int> ListJobIds(const CJobPaths& paths);

// True when the job file's `state` is not 0; sets the record's disabled
// flag to the opposite. A file that does not load answers false and leaves
// the flag.
bool IsJobEnabled(const CJobPaths& paths, JobRecordFields& record);

class CJobTreeModel {
 public:
  CJobTreeModel(CJobMonitor& monitor, const CJobPaths& paths);
  ~CJobTreeModel();

  // The category's jobs as records (row index = running count), each
  // watched unless `refreshing`. Releases the records shown before.
  const std::vector<JobRecordRef>& LoadCategory(JobTreeCategory category, bool refreshing = false);
  // One job selected: its report items are watched in list mode 0.
  void SelectJob(JobStatusRecord* record);
  // Stops every monitor and lets the records go.
  void Clear();

  int ListMode() const { return m_listMode; }
  JobTreeCategory Category() const { return m_category; }
  const std::vector<JobRecordRef>& Records() const { return m_records; }
  JobStatusRecord* FindById(int jobId) const;
  // Whether a monitor's row event belongs to what is loaded now: a
  // category's rows only for the records of its last load. Events of an
  // earlier load may still be queued when the list is loaded again.
  bool Shows(const JobEvent& event) const;
  // Continuous jobs come from the protection service.
  std::function<std::vector<JobRecordRef>()> loadContinuous;

 private:
  CJobMonitor& m_monitor;
  CJobPaths m_paths;
  std::vector<JobRecordRef> m_records;
  JobTreeCategory m_category = JobTreeCategory::kFile;
  int m_listMode = 1;
};
