// One row of the job manager: a job of the shown category, or one report
// item of the shown job. The job tree fills it from a job file (or from a
// continuous job of the protection service), its monitor thread keeps it up
// to date, and the list draws it.
//
// Sharing: a record is counted (starts at 1). Every event handed to the GUI
// thread holds one count and a snapshot of the fields taken under the
// record's lock, so a drawing never sees a text half written by the monitor
// thread; the last Release deletes the record.
#pragma once

#include "platform/core/String.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum JobRecordKind : int { kRecordFile = 1, kRecordContinuous = 2, kRecordImage = 3, kRecordMigration = 4 };
inline constexpr int kJobMinorRestore = 3;

// The field widths in characters, terminator included; a longer text is cut.
inline constexpr int kRecordTextChars = 260;
inline constexpr int kRecordStatusChars = 100;
inline constexpr int kRecordTimeChars = 50;

struct JobRecordFields {
  int jobId = 0;
  int majorType = 0;
  int minorType = 0;
  CString name;
  CString statusText;
  CString sourceSummary;
  CString destination;
  CString destinationFile;
  CString reportPath;
  CString reportSuffix;
  CString currentFile;
  CString description;
  CString endTime;
  CString startTime;
  int rowIndex = 0;
  int percent = 0;
  int filePercent = 0;
  bool gone = false;
  bool hasDiskNumber = false;
  bool disabled = false;
  bool drawnDisabled = false;
  bool emergency = false;
  // Continuous jobs: the job's object path on the protection service.
  std::string jobObject;

  bool IsRestore() const { return minorType == kJobMinorRestore; }
  // Cuts every text to its field's width.
  void Clamp();
};

// Sets `text` to `value` cut to `chars - 1` characters.
void SetFieldText(CString& text, const CString& value, int chars);

class JobStatusRecord {
 public:
  // A zero-filled record with a count of 1.
  static JobStatusRecord* Create();
  // A copy of another's fields with a count of 1 (a report item of a job).
  static JobStatusRecord* CopyOf(const JobStatusRecord& other);

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the record at 0; answers the count left.
  int Release();
  int RefCount() const { return m_refs.load(); }

  // The fields as one consistent copy.
  JobRecordFields Snapshot() const;
  // Changes fields under the record's lock; texts are cut afterwards.
  template <typename F>
  void Update(F&& change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    change(m_fields);
    m_fields.Clamp();
  }
  void Assign(const JobRecordFields& fields);

  // Items of the job whose run has not ended yet.
  std::atomic<int> pendingItems{0};
  // Set while a monitor thread watches the record.
  std::atomic<bool> watched{false};

 private:
  JobStatusRecord() = default;
  ~JobStatusRecord() = default;

  mutable std::mutex m_mutex;
  JobRecordFields m_fields;
  std::atomic<int> m_refs{1};
};

// A counted hold on a record (an AddRef on copy, a Release on destruction).
class JobRecordRef {
 public:
  JobRecordRef() = default;
  // Takes over a count the caller holds.
  static JobRecordRef Adopt(JobStatusRecord* record) { return JobRecordRef(record); }
  // Adds a count of its own.
  static JobRecordRef Share(JobStatusRecord* record) {
    if (record) record->AddRef();
    return JobRecordRef(record);
  }
  JobRecordRef(const JobRecordRef& other) : m_record(other.m_record) {
    if (m_record) m_record->AddRef();
  }
  JobRecordRef(JobRecordRef&& other) noexcept : m_record(other.m_record) { other.m_record = nullptr; }
  JobRecordRef& operator=(JobRecordRef other) {
    std::swap(m_record, other.m_record);
    return *this;
  }
  ~JobRecordRef() {
    if (m_record) m_record->Release();
  }
  JobStatusRecord* get() const { return m_record; }
  JobStatusRecord* operator->() const { return m_record; }
  JobStatusRecord& operator*() const { return *m_record; }
  explicit operator bool() const { return m_record != nullptr; }

 private:
  explicit JobRecordRef(JobStatusRecord* record) : m_record(record) {}
  JobStatusRecord* m_record = nullptr;
};

// "mm/dd/yy h:mm:ss AM" as a local time (12 AM is hour 0, 12 PM hour 12);
// nullopt for a text of another layout.
std::optional<std::time_t> ParseEndTimeText(const CString& text);
// A start or end time as the reports keep it, shown in the locale's form;
// a text of another layout as it is.
CString ShownTimeText(const CString& text);

// Which job runs have had their after-job actions: one end time per job id.
// Thread-safe.
class CStatusTextCache {
 public:
  // End times before `since` (the program's start) count as handled: a run
  // that ended before anyone watched it gets no sound or power action.
  explicit CStatusTextCache(std::optional<std::time_t> since = std::nullopt) : m_since(since) {}

  // True when the job has an entry whose end time is the same as or later
  // than `endTime` (compared as times; a text that does not read as a time
  // only matches the same text).
  bool Lookup(const CString& endTime, int jobId) const;
  void Store(const CString& endTime, int jobId);

 private:
  struct Entry {
    int jobId;
    CString endTime;
  };
  std::optional<std::time_t> m_since;
  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
};
