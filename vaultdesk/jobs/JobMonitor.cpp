/*
 * Runs the polling threads behind the job list and turns what they find into events for the sink.
 * A start method picks the work by job kind, creates item records where a job has several reports,
 * and passes them to Launch, which stores each thread with references to its records. The report
 * loops check the job file's state, find the report, parse it into a record and wait on the shared
 * stop event. StopAll alone removes entries, so a loop that ended by itself keeps its entry until
 * then.
 */
#include "vaultdesk/jobs/JobMonitor.h"

#include "vaultdesk/jobs/JobTexts.h"

#include "jobdef/JobDefXml.h"
#include "platform/host/HostName.h"

JobTreeCategory CategoryOfKind(int majorType) {
  switch (majorType) {
    case kRecordFile:
      return JobTreeCategory::kFile;
    case kRecordContinuous:
      return JobTreeCategory::kContinuous;
    case kRecordImage:
      return JobTreeCategory::kImage;
    case kRecordMigration:
      return JobTreeCategory::kMigration;
    default:
      return JobTreeCategory::kNone;
  }
}

bool IsJobFileDisabled(const CJobPaths& paths, int jobId) {
  CJobDefXml xml;
  if (!xml.Load(paths.JobFilePath(jobId))) return false;
  LONG state = 0;
  GetAttributeInt(xml.GetRoot(), u"state", state);
  return state == 0;
}

CJobMonitor::CJobMonitor(IJobEventSink& sink, JobMonitorServices services)
    : m_sink(sink), m_services(std::move(services)) {}

// The threads use this object, so they must be joined before its members are destroyed.
CJobMonitor::~CJobMonitor() { StopAll(); }

// Counts entries rather than running threads: a loop that has returned is still counted until
// StopAll.
int CJobMonitor::ThreadCount() const {
  std::lock_guard<std::mutex> lock(m_entriesMutex);
  return static_cast<int>(m_entries.size());
}

void CJobMonitor::PostRecord(JobEventKind kind, JobStatusRecord& record) {
  JobEvent event;
  event.kind = kind;
  event.record = JobRecordRef::Share(&record);
  event.snapshot = record.Snapshot();
  event.listMode = m_listMode;
  event.category = CategoryOfKind(event.snapshot.majorType);
  m_sink.Post(std::move(event));
}

// The event carries no record reference, so the receiver has only the snapshot to tell which job
// it was. A kind outside the four categories posts nothing, as there is no category to rebuild.
void CJobMonitor::PostRefresh(const JobRecordFields& record) {
  const JobTreeCategory category = CategoryOfKind(record.majorType);
  if (category == JobTreeCategory::kNone) return;
  JobEvent event;
  event.kind = JobEventKind::kCategoryRefresh;
  event.category = category;
  event.snapshot = record;
  event.listMode = 0;
  m_sink.Post(std::move(event));
}

ReportParseContext CJobMonitor::ParseContext() {
  ReportParseContext context;
  context.stop = &m_stop;
  context.paths = &m_services.paths;
  context.endTimes = m_services.endTimes;
  context.post = [this](JobStatusRecord& record) { PostRecord(JobEventKind::kUpdate, record); };
  context.jobState = m_services.jobState;
  context.afterJob = m_services.afterJob;
  context.pollMs = m_services.pollMs;
  return context;
}

void CJobMonitor::Launch(std::vector<JobRecordRef> records, std::function<void()> body) {
  auto entry = std::make_unique<Entry>();
  entry->records = std::move(records);
  // Marked before the thread starts, because StartSingle and StartContinuous refuse a watched
  // record and so avoid a second poller for it. The entry's references keep the raw pointers in
  // `body` valid until StopAll has joined the thread.
  for (JobRecordRef& record : entry->records) record->watched = true;
  entry->thread = std::thread(std::move(body));
  std::lock_guard<std::mutex> lock(m_entriesMutex);
  m_entries.push_back(std::move(entry));
}

void CJobMonitor::Start(JobStatusRecord* record, int listMode) {
  m_listMode = listMode;
  const JobRecordFields fields = record->Snapshot();
  // A file restore takes the single-report path, while an image job goes through items for backup
  // and restore alike; ItemsOf has a separate builder for image restores.
  const bool itemised = (fields.majorType == kRecordFile && !fields.IsRestore()) || fields.majorType == kRecordImage;
  if (!itemised) {
    StartSingle(record);
  } else if (listMode == 0) {
    StartItems(record);
  } else {
    StartItemsInCategory(record);
  }
}

void CJobMonitor::StartSingle(JobStatusRecord* record) {
  if (record->watched) return;
  PostRecord(JobEventKind::kMonitorStarted, *record);
  Launch({JobRecordRef::Share(record)}, [this, record] { RunSingle(record); });
}

void CJobMonitor::StartContinuous(JobStatusRecord* record, int listMode) {
  m_listMode = listMode;
  if (record->watched) return;
  PostRecord(JobEventKind::kMonitorStarted, *record);
  Launch({JobRecordRef::Share(record)}, [this, record] { RunContinuous(record); });
}

namespace {

std::vector<JobRecordFields> ItemsOf(JobStatusRecord* job, const CJobPaths& paths) {
  JobRecordFields fields = job->Snapshot();
  const bool hadDisk = fields.hasDiskNumber;
  std::vector<JobRecordFields> items = fields.majorType == kRecordImage && fields.IsRestore()
                                           ? BuildDiskRestoreItems(fields, paths, platform::GetLocalComputerName())
                                           : BuildReportItems(fields, paths);
  // Building the items can change hasDiskNumber in the local copy. It must reach the job, because
  // StartDiskList and StartItemsInCategory read it from there afterwards.
  if (fields.hasDiskNumber != hadDisk) job->Update([&](JobRecordFields& f) { f.hasDiskNumber = fields.hasDiskNumber; });
  return items;
}

}  // namespace

// Gives each report item its own record, row and thread. The row index is the item's position, so
// three items get rows 0, 1 and 2, and the disabled state is copied from the job. A gone job
// without items gets a refresh and no threads.
void CJobMonitor::StartItems(JobStatusRecord* job) {
  m_listMode = 0;
  const JobRecordFields fields = job->Snapshot();
  std::vector<JobRecordFields> items = ItemsOf(job, m_services.paths);
  if (fields.gone && items.empty()) {
    PostRefresh(fields);
    return;
  }
  std::vector<JobRecordRef> made;
  for (size_t i = 0; i < items.size(); ++i) {
    JobRecordFields f = items[i];
    f.majorType = fields.majorType;
    f.rowIndex = static_cast<int>(i);
    f.disabled = fields.disabled;
    f.drawnDisabled = fields.drawnDisabled;
    JobStatusRecord* item = JobStatusRecord::Create();
    item->Assign(f);
    made.push_back(JobRecordRef::Share(item));
    PostRecord(JobEventKind::kMonitorStarted, *item);
    Launch({JobRecordRef::Share(job), JobRecordRef::Adopt(item)}, [this, job, item] { RunItem(job, item); });
  }
  StartDiskList(job, std::move(made));
}

// Must run after ItemsOf, which may just have set the flag tested here.
void CJobMonitor::StartDiskList(JobStatusRecord* job, std::vector<JobRecordRef> items) {
  const JobRecordFields fields = job->Snapshot();
  if (fields.majorType != kRecordImage || !fields.IsRestore() || !job->Snapshot().hasDiskNumber) return;
  std::vector<JobRecordRef> held = items;
  held.push_back(JobRecordRef::Share(job));
  Launch(std::move(held), [this, job, items] { RunDiskList(job, items); });
}

// Shows a single row: only the job is posted as started, and the items serve to fill its record.
// The mutex is shared by the item threads and the disk thread because they all change that one
// job; the shared_ptr keeps it alive until the last of them is finished.
void CJobMonitor::StartItemsInCategory(JobStatusRecord* job) {
  m_listMode = 1;
  PostRecord(JobEventKind::kMonitorStarted, *job);
  const JobRecordFields fields = job->Snapshot();
  std::vector<JobRecordFields> items = ItemsOf(job, m_services.paths);
  if (fields.gone && items.empty()) {
    PostRefresh(fields);
    return;
  }
  auto shared = std::make_shared<std::mutex>();
  const int count = static_cast<int>(items.size());
  std::vector<JobRecordRef> made;
  for (size_t i = 0; i < items.size(); ++i) {
    JobRecordFields f = items[i];
    f.majorType = fields.majorType;
    f.rowIndex = static_cast<int>(i);
    f.percent = 0;
    JobStatusRecord* item = JobStatusRecord::Create();
    item->Assign(f);
    made.push_back(JobRecordRef::Share(item));
    Launch({JobRecordRef::Share(job), JobRecordRef::Adopt(item)},
           [this, job, item, shared, count] { RunCategoryItem(job, item, shared, count); });
  }
  StartDiskList(job, std::move(made));
  // A whole-disk job also has the report of the disk itself.
  if (job->Snapshot().hasDiskNumber && !items.empty()) {
    JobRecordFields f;
    f.jobId = fields.jobId;
    f.majorType = fields.majorType;
    f.minorType = fields.minorType;
    f.reportSuffix = items.back().reportSuffix;
    JobStatusRecord* disk = JobStatusRecord::Create();
    disk->Assign(f);
    Launch({JobRecordRef::Share(job), JobRecordRef::Adopt(disk)},
           [this, job, disk, shared] { RunDiskReport(job, disk, shared); });
  }
}

// The order matters. The event is set first so that waiting loops wake, and the entries are
// swapped out so that m_entriesMutex is not held during the joins. The event is reset only after
// the last join, or a loop that had not yet seen it would poll on and its join would hang. m_lock
// keeps a second caller, who would find no entries, from resetting it too early. A monitor thread
// must not call this, since it would join itself.
void CJobMonitor::StopAll() {
  std::lock_guard<std::mutex> stopping(m_lock);
  m_stop.Set();
  std::vector<std::unique_ptr<Entry>> entries;
  {
    std::lock_guard<std::mutex> lock(m_entriesMutex);
    entries.swap(m_entries);
  }
  for (auto& entry : entries) {
    if (entry->thread.joinable()) entry->thread.join();
    for (JobRecordRef& record : entry->records) record->watched = false;
  }
  entries.clear();
  m_stop.Reset();
}

// The flag is written both ways, so a job enabled again loses it on the next pass. The old text is
// not cleared here; that is left to the rest of the pass.
bool CJobMonitor::CheckDisabled(JobStatusRecord* job, JobStatusRecord* item) {
  const bool disabled = IsJobFileDisabled(m_services.paths, job->Snapshot().jobId);
  auto apply = [disabled](JobRecordFields& f) {
    f.disabled = disabled;
    if (disabled) f.statusText = JobText(kTextDisabled);
  };
  job->Update(apply);
  if (item && item != job) item->Update(apply);
  return disabled;
}

void CJobMonitor::RunSingle(JobStatusRecord* record) {
  const ReportParseContext context = ParseContext();
  do {
    if (CheckDisabled(record, nullptr)) {
      PostRecord(JobEventKind::kUpdate, *record);
      // In a do-while loop `continue` jumps to the condition, so a disabled job still waits pollMs
      // and still notices a stop.
      continue;
    }
    JobRecordFields fields = record->Snapshot();
    if (m_services.paths.FindNewestReport(fields)) {
      // Only the path is copied back. `fields` is an older copy, and assigning it whole could undo
      // a change made since, such as `gone`.
      record->Update([&](JobRecordFields& f) { f.reportPath = fields.reportPath; });
      if (ParseReport(*record, nullptr, context) == ParseEnd::kStopped) return;
    } else if (fields.gone) {
      // `gone` is looked at only when no report is found, so a deleted job stays watched for as
      // long as its report exists.
      PostRefresh(fields);
      return;
    } else {
      record->Update([](JobRecordFields& f) { f.statusText = JobText(kTextNoReport); });
      PostRecord(JobEventKind::kUpdate, *record);
    }
  } while (!m_stop.Wait(m_services.pollMs));
}

void CJobMonitor::RunItem(JobStatusRecord* job, JobStatusRecord* item) {
  const ReportParseContext context = ParseContext();
  do {
    if (CheckDisabled(job, item)) {
      PostRecord(JobEventKind::kUpdate, *item);
      continue;
    }
    JobRecordFields fields = job->Snapshot();
    const JobRecordFields itemFields = item->Snapshot();
    const bool folder = m_services.paths.FindReportFolder(fields);
    const CString candidate = fields.reportPath + itemFields.reportSuffix;
    // Either the progress file or its newest permanent copy is enough to go on; reportPath gets
    // the progress file's name in both cases.
    if (!folder || (!FileExistsW(candidate) && !FileExistsW(FindNewestReportCopy(candidate)))) {
      if (fields.gone || itemFields.gone) {
        PostRefresh(fields);
        return;
      }
      item->Update([](JobRecordFields& f) { f.statusText = JobText(kTextNoReport); });
      PostRecord(JobEventKind::kUpdate, *item);
      continue;
    }
    item->Update([&](JobRecordFields& f) {
      f.reportPath = candidate;
      f.percent = 0;
    });
    if (ParseReport(*item, job, context) == ParseEnd::kStopped) return;
  } while (!m_stop.Wait(m_services.pollMs));
}

// Feeds one item's report into the job's row. Where this loop sets the job's status text it holds
// the lock shared with the job's other threads, and a pass that does not return ends by posting
// the job, even when it is disabled.
void CJobMonitor::RunCategoryItem(JobStatusRecord* job, JobStatusRecord* item, std::shared_ptr<std::mutex> lock,
                                  int count) {
  const ReportParseContext context = ParseContext();
  do {
    if (!CheckDisabled(job, item)) {
      JobRecordFields fields = job->Snapshot();
      if (m_services.paths.FindReportFolder(fields)) {
        {
          std::lock_guard<std::mutex> guard(*lock);
          job->Update([](JobRecordFields& f) { f.statusText.Empty(); });
        }
        const CString path = fields.reportPath + item->Snapshot().reportSuffix;
        item->Update([&](JobRecordFields& f) { f.reportPath = path; });
        if (ParseItemReport(*job, *item, *lock, count, context) == ParseEnd::kStopped) return;
      } else if (fields.gone) {
        PostRefresh(fields);
        return;
      } else {
        std::lock_guard<std::mutex> guard(*lock);
        job->Update([](JobRecordFields& f) { f.statusText = JobText(kTextNoReport); });
      }
    }
    PostRecord(JobEventKind::kUpdate, *job);
  } while (!m_stop.Wait(m_services.pollMs));
}

// A missing run folder or a gone job is not reported here; the item monitors do that, and this
// loop ends only on a stop. With run folder D:\R and computer PC1 the list is D:\R\PC1.txt.
// `items` is held by value so that the raw pointers stay valid.
void CJobMonitor::RunDiskList(JobStatusRecord* job, std::vector<JobRecordRef> items) {
  std::vector<JobStatusRecord*> records;
  for (const JobRecordRef& item : items) records.push_back(item.get());
  do {
    if (CheckDisabled(job, nullptr)) {
      PostRecord(JobEventKind::kUpdate, *job);
      continue;
    }
    JobRecordFields fields = job->Snapshot();
    if (!m_services.paths.FindLatestRunFolder(fields)) continue;
    CString list;
    list.Format(u"%s\\%s.txt", fields.reportPath.GetString(), platform::GetLocalComputerName().GetString());
    ReadDiskList(list, records);
  } while (!m_stop.Wait(m_services.pollMs));
}

// Differs from RunCategoryItem in the file it reads: the report is named after the computer, not
// after an item's suffix.
void CJobMonitor::RunDiskReport(JobStatusRecord* job, JobStatusRecord* disk, std::shared_ptr<std::mutex> lock) {
  const ReportParseContext context = ParseContext();
  do {
    if (!CheckDisabled(job, disk)) {
      JobRecordFields fields = job->Snapshot();
      if (m_services.paths.FindReportFolder(fields)) {
        CString path;
        path.Format(u"%s\\%s.txt", fields.reportPath.GetString(), platform::GetLocalComputerName().GetString());
        disk->Update([&](JobRecordFields& f) { f.reportPath = path; });
        if (ParseDiskReport(*job, *disk, *lock, context) == ParseEnd::kStopped) return;
      } else if (fields.gone) {
        PostRefresh(fields);
        return;
      } else {
        std::lock_guard<std::mutex> guard(*lock);
        job->Update([](JobRecordFields& f) { f.statusText = JobText(kTextNoReport); });
      }
    }
    PostRecord(JobEventKind::kUpdate, *job);
  } while (!m_stop.Wait(m_services.pollMs));
}

// Ends without an event when there is no poll function or it returns false. The state change is
// posted before the update, and again on each pass while `disabled` differs from `drawnDisabled`,
// which this loop does not change.
void CJobMonitor::RunContinuous(JobStatusRecord* record) {
  do {
    const JobRecordFields before = record->Snapshot();
    if (before.gone) {
      PostRefresh(before);
      return;
    }
    if (!m_services.pollContinuous || !m_services.pollContinuous(*record)) return;
    const JobRecordFields after = record->Snapshot();
    if (after.disabled != after.drawnDisabled) PostRecord(JobEventKind::kStateChanged, *record);
    PostRecord(JobEventKind::kUpdate, *record);
  } while (!m_stop.Wait(m_services.pollMs));
}
