/*
 * Turns the job files on disk into shared records and decides which of them are watched. Loading a
 * file-based category lists the job ids, reads the files, numbers the rows and only then starts
 * the monitors; selecting one job stops them and watches that record alone in list mode 0. The
 * list mode and the record list also filter the events that come back, so both have to change
 * together with what is shown.
 */
#include "vaultdesk/jobs/JobTree.h"

#include "vaultdesk/jobs/JobTexts.h"

#include "jobdef/JobDefFormat.h"

#include <algorithm>

namespace {

CString AttributeOf(const CJobXmlElement& element, const char16_t* name) {
  CString value;
  GetAttributeString(element, name, value);
  return value;
}

}  // namespace

CString SourceSummaryOf(CJobDefXml& xml) {
  // This computer's drives read as the folders they are; another
  // machine's letters are its own to tell.
  CString summary;
  CJobXmlNodeList hosts = xml.GetSource().GetHostList();
  const LONG count = hosts.GetCount();
  for (LONG h = 0; h < count; ++h) {
    CJobXmlElement host = hosts.GetItem(h);
    if (h > 0) summary += u"; ";
    const CString name = AttributeOf(host, u"name");
    summary += name + u": ";
    CString lastDrive, lastServer;
    CJobXmlNodeList nodes = host.GetFilesystem().GetNodeList();
    const LONG nodeCount = nodes.GetCount();
    for (LONG n = 0; n < nodeCount; ++n) {
      const CString path = AttributeOf(nodes.GetItem(n), u"path");
      // Only the drive taken last is compared, so paths of one drive give one entry when they
      // stand together: D:\a, D:\b, E:\c add D once and E once.
      if (path.IsEmpty() || path.Left(1) == lastDrive) continue;
      if (path.Left(2) != u"\\\\") {
        lastDrive = path.Left(1);
        summary += ShownDriveKey(name, lastDrive) + u", ";
      } else {
        const CString server = ServerOrDriveKey(path);
        if (server != lastServer) {
          summary += server + u",";
          lastServer = server;
        }
      }
    }
    // Trims the separator after the host's last entry, first the space and then the comma, before
    // "; " is added for the next host.
    summary.TrimRight();
    summary.TrimRight(u',');
  }
  summary.TrimRight();
  summary.TrimRight(u',');
  return summary;
}

std::optional<JobRecordFields> LoadJobRecord(int kind, const CString& path, const JobFileErrorSink& error) {
  CJobDefXml xml;
  if (!xml.Load(path)) {
    if (error) error(path, xml.GetLastResult());
    return std::nullopt;
  }
  CJobXmlElement root = xml.GetRoot();
  LONG major = 0, minor = 0, id = 0;
  GetAttributeEnum(JobMajorType, root, u"major_type", major);
  // A file of another kind is not reported as an error, which lets a caller try one kind after
  // another.
  if (major != kind) return std::nullopt;
  GetAttributeEnum(JobMinorType, root, u"minor_type", minor);
  GetAttributeInt(root, u"id", id);
  JobRecordFields record;
  record.jobId = id;
  record.majorType = major;
  record.minorType = minor;
  record.name = AttributeOf(root, u"name");
  record.description = AttributeOf(root, u"description");
  LONG disk = -1;
  CJobXmlNodeList targets = xml.GetDestination().GetPathList();
  if (targets.GetCount() > 0) {
    record.destination = AttributeOf(targets.GetItem(0), u"value");
    disk = targets.GetItem(0).GetHdNumber();
  }
  record.sourceSummary = SourceSummaryOf(xml);
  if (kind == kRecordImage) {
    if (record.IsRestore() && disk >= 0) {
      record.destination.Format(u"Hard Disk %d", static_cast<int>(disk));
      CString lastNode;
      CJobXmlNodeList hosts = xml.GetSource().GetHostList();
      for (LONG h = 0; h < hosts.GetCount(); ++h) {
        CJobXmlNodeList nodes = hosts.GetItem(h).GetFilesystem().GetNodeList();
        for (LONG n = 0; n < nodes.GetCount(); ++n) lastNode = AttributeOf(nodes.GetItem(n), u"path");
      }
      record.sourceSummary = lastNode;
    } else {
      // "E:\img\a.bin" splits into the folder "E:\img" and the file "a.bin". Without a backslash
      // ReverseFind gives -1, so Mid(0) takes the whole text as the file and the folder is left
      // empty, to be replaced by the no-destination text below.
      const int slash = record.destination.ReverseFind(u'\\');
      record.destinationFile = record.destination.Mid(slash + 1);
      record.destination = slash < 0 ? CString() : record.destination.Left(slash);
      record.emergency = AttributeOf(root, u"image_type").CompareNoCase(u"emergency") == 0;
    }
  }
  CString trimmed = record.destination;
  if (trimmed.Trim().IsEmpty()) record.destination = JobText(kTextNoDestination);
  record.Clamp();
  return record;
}

std::vector<int> ListJobIds(const CJobPaths& paths) {
  std::vector<int> ids;
  for (const CString& name : FolderNames(paths.DataFolder() + u"\\Jobs")) {
    if (name.GetLength() <= 4 || name.Right(4).CompareNoCase(u".bjf") != 0) continue;
    CString title = name.Left(name.GetLength() - 4);
    title.Trim();
    // At most nine digits keeps the value at 999,999,999 or below, which fits an int, so std::stoi
    // does not throw.
    if (title.IsEmpty() || title.SpanIncluding(u"0123456789") != title || title.GetLength() > 9) continue;
    ids.push_back(std::stoi(platform::ToUtf8(title.str())));
  }
  std::sort(ids.begin(), ids.end());
  // Names such as 7.bjf and 007.bjf both give 7; unique drops only neighbours, so the sort has to
  // come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool IsJobEnabled(const CJobPaths& paths, JobRecordFields& record) {
  CJobDefXml xml;
  if (!xml.Load(paths.JobFilePath(record.jobId))) return false;
  LONG state = 0;
  GetAttributeInt(xml.GetRoot(), u"state", state);
  record.disabled = state == 0;
  return state != 0;
}

CJobTreeModel::CJobTreeModel(CJobMonitor& monitor, const CJobPaths& paths) : m_monitor(monitor), m_paths(paths) {}

CJobTreeModel::~CJobTreeModel() { Clear(); }

void CJobTreeModel::Clear() {
  // The monitors are stopped before the list gives up its counts on the records they were started
  // with.
  m_monitor.StopAll();
  m_records.clear();
}

const std::vector<JobRecordRef>& CJobTreeModel::LoadCategory(JobTreeCategory category, bool refreshing) {
  Clear();
  m_category = category;
  m_listMode = 1;
  if (category == JobTreeCategory::kContinuous) {
    if (loadContinuous) m_records = loadContinuous();
    if (!refreshing) {
      for (JobRecordRef& record : m_records) m_monitor.StartContinuous(record.get(), m_listMode);
    }
    return m_records;
  }
  const int kind = category == JobTreeCategory::kImage ? kRecordImage
                   : category == JobTreeCategory::kMigration ? kRecordMigration
                                                          : kRecordFile;
  int row = 0;
  for (const int id : ListJobIds(m_paths)) {
    auto fields = LoadJobRecord(kind, m_paths.JobFilePath(id));
    if (!fields) continue;
    // Counts only the jobs kept: of ids 3, 5 and 8, with 5 of another kind, 3 gets row 0 and 8
    // gets row 1.
    fields->rowIndex = row++;
    IsJobEnabled(m_paths, *fields);
    fields->drawnDisabled = fields->disabled;
    JobStatusRecord* record = JobStatusRecord::Create();
    record->Assign(*fields);
    // Create starts the count at 1 and Adopt takes that count over; Share would add one that is
    // never released.
    m_records.push_back(JobRecordRef::Adopt(record));
  }
  if (!refreshing) {
    for (JobRecordRef& record : m_records) m_monitor.Start(record.get(), m_listMode);
  }
  return m_records;
}

void CJobTreeModel::SelectJob(JobStatusRecord* record) {
  m_monitor.StopAll();
  m_listMode = 0;
  JobRecordFields fields = record->Snapshot();
  if (fields.majorType == kRecordContinuous) {
    record->Update([](JobRecordFields& f) { f.rowIndex = 0; });
    m_monitor.StartContinuous(record, 0);
    return;
  }
  // The job file is read into the snapshot, outside the record's lock. Update then copies only the
  // flags and the row, so other fields changed meanwhile are kept.
  IsJobEnabled(m_paths, fields);
  record->Update([&](JobRecordFields& f) {
    f.disabled = fields.disabled;
    f.drawnDisabled = fields.disabled;
    f.rowIndex = 0;
  });
  m_monitor.Start(record, 0);
}

bool CJobTreeModel::Shows(const JobEvent& event) const {
  if (event.listMode != m_listMode) return false;
  if (m_listMode != 1) return true;
  // Addresses can be compared because a queued event holds a count on its record, so no new record
  // can reuse that address.
  for (const JobRecordRef& record : m_records)
    if (record.get() == event.record.get()) return true;
  return false;
}

// Adds no count: the pointer is good only while m_records keeps the record, that is until the next
// load or Clear.
JobStatusRecord* CJobTreeModel::FindById(int jobId) const {
  for (const JobRecordRef& record : m_records) {
    if (record->Snapshot().jobId == jobId) return record.get();
  }
  return nullptr;
}
