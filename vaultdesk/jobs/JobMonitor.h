// Watches the jobs the job manager shows: one thread per watched job or per
// report item, each polling once a second until the one stop event is set.
// Every change reaches the GUI thread as a queued event that holds a count
// on the record and a snapshot of its fields, so the list draws what one
// moment of the record was.
#pragma once

#include "vaultdesk/jobs/JobStatusRecord.h"
#include "vaultdesk/jobs/ReportParser.h"
#include "vaultdesk/jobs/ReportPaths.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

enum class JobEventKind {
  kUpdate,           // a record changed; redraw its row
  kMonitorStarted,   // a monitor starts for a record; insert its row
  kCategoryRefresh,  // the job is gone; rebuild its category
  kStateChanged,     // a continuous job's enabled state changed
};

// The categories of the job tree, in tree order.
enum class JobTreeCategory { kFile = 0, kContinuous = 1, kImage = 2, kMigration = 3, kNone = -1 };
JobTreeCategory CategoryOfKind(int majorType);

struct JobEvent {
  JobEventKind kind = JobEventKind::kUpdate;
  JobRecordRef record;
  JobRecordFields snapshot;
  int listMode = 1;  // 1 a category is shown, 0 one job with its items
  JobTreeCategory category = JobTreeCategory::kNone;
};

// A row's start queued by a listing that was replaced before the GUI
// thread got to it (the page shown twice in a row): its record is no
// longer watched, and a row added for it would list the job twice.
inline bool IsStaleStart(const JobEvent& event) {
  return event.kind == JobEventKind::kMonitorStarted && event.record && !event.record->watched;
}

// Receives events on any thread; queues them to the GUI thread.
class IJobEventSink {
 public:
  virtual ~IJobEventSink() = default;
  virtual void Post(JobEvent event) = 0;
};

struct JobMonitorServices {
  CJobPaths paths;
  CStatusTextCache* endTimes = nullptr;
  std::function<JobSlotState(int jobId)> jobState;
  std::function<void(const JobRecordFields&)> afterJob;
  // The status of a continuous job, read once a pass; false ends the poller.
  std::function<bool(JobStatusRecord&)> pollContinuous;
  int pollMs = 1000;
};

// True when the job's file says `state` 0 or has none; a file that does not
// load counts as enabled.
bool IsJobFileDisabled(const CJobPaths& paths, int jobId);

class CJobMonitor {
 public:
  CJobMonitor(IJobEventSink& sink, JobMonitorServices services);
  ~CJobMonitor();
  CJobMonitor(const CJobMonitor&) = delete;
  CJobMonitor& operator=(const CJobMonitor&) = delete;

  // By kind: file and image backups are watched through their report items
  // (of the one job for list mode 0, summed into the job for 1); the others
  // through one report.
  void Start(JobStatusRecord* record, int listMode);
  void StartSingle(JobStatusRecord* record);
  void StartContinuous(JobStatusRecord* record, int listMode);
  void StartItems(JobStatusRecord* job);
  void StartItemsInCategory(JobStatusRecord* job);
  // Sets the stop event, waits for every thread and releases their records.
  void StopAll();

  int ThreadCount() const;
  const JobMonitorServices& Services() const { return m_services; }

 private:
  struct Entry {
    std::thread thread;
    std::vector<JobRecordRef> records;
  };
  void PostRecord(JobEventKind kind, JobStatusRecord& record);
  // Image restore jobs with a disk number: the items' targets from the run's disk list.
  void StartDiskList(JobStatusRecord* job, std::vector<JobRecordRef> items);
  void PostRefresh(const JobRecordFields& record);
  ReportParseContext ParseContext();
  void Launch(std::vector<JobRecordRef> records, std::function<void()> body);
  void RunSingle(JobStatusRecord* record);
  void RunItem(JobStatusRecord* job, JobStatusRecord* item);
  void RunCategoryItem(JobStatusRecord* job, JobStatusRecord* item, std::shared_ptr<std::mutex> lock, int count);
  void RunContinuous(JobStatusRecord* record);
  void RunDiskList(JobStatusRecord* job, std::vector<JobRecordRef> items);
  void RunDiskReport(JobStatusRecord* job, JobStatusRecord* disk, std::shared_ptr<std::mutex> lock);
  // Marks both records disabled (text 1437) when the job file says so.
  bool CheckDisabled(JobStatusRecord* job, JobStatusRecord* item);

  IJobEventSink& m_sink;
  JobMonitorServices m_services;
  CStopEvent m_stop;
  std::mutex m_lock;  // held while all monitors stop
  mutable std::mutex m_entriesMutex;
  std::vector<std::unique_ptr<Entry>> m_entries;
  int m_listMode = 1;
};
