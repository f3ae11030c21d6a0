/*
 * Keeps the shared job record consistent between threads and turns the reports' time texts into
 * times that can be compared. Fields are read and replaced under the record's mutex, and the texts
 * are cut before the lock is let go, so a snapshot never carries an over-long one. The after-job
 * cache parses both the stored and the asked end time, and compares the bare texts when either
 * does not parse.
 */
#include "vaultdesk/jobs/JobStatusRecord.h"

#include "vaultdesk/shell/DisplayFormat.h"

#include <cstdlib>

void SetFieldText(CString& text, const CString& value, int chars) {
  text = value.GetLength() >= chars ? value.Left(chars - 1) : value;
}

void JobRecordFields::Clamp() {
  for (CString* text : {&name, &sourceSummary, &destination, &destinationFile, &reportPath, &reportSuffix,
                        &currentFile, &description}) {
    if (text->GetLength() >= kRecordTextChars) *text = text->Left(kRecordTextChars - 1);
  }
  if (statusText.GetLength() >= kRecordStatusChars) statusText = statusText.Left(kRecordStatusChars - 1);
  for (CString* text : {&endTime, &startTime}) {
    if (text->GetLength() >= kRecordTimeChars) *text = text->Left(kRecordTimeChars - 1);
  }
}

JobStatusRecord* JobStatusRecord::Create() { return new JobStatusRecord(); }

JobStatusRecord* JobStatusRecord::CopyOf(const JobStatusRecord& other) {
  JobStatusRecord* copy = new JobStatusRecord();
  // The new record is known to no other thread yet, so only the source needs its lock, which
  // Snapshot takes.
  copy->m_fields = other.Snapshot();
  copy->pendingItems.store(other.pendingItems.load());
  return copy;
}

int JobStatusRecord::Release() {
  // fetch_sub gives the count before the subtraction, hence the - 1. The acquire-release order
  // makes the other holders' last writes visible to the thread that deletes.
  const int left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

JobRecordFields JobStatusRecord::Snapshot() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fields;
}

void JobStatusRecord::Assign(const JobRecordFields& fields) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fields = fields;
  m_fields.Clamp();
}

namespace {

bool ReadDigits(const std::u16string& s, size_t at, size_t count, int& out) {
  if (at + count > s.size()) return false;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    value = value * 10 + (s[i] - u'0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<std::time_t> ParseEndTimeText(const CString& text) {
  CString trimmed = text;
  trimmed.Trim();
  const std::u16string& s = trimmed.str();
  int month = 0, day = 0, year = 0;
  // The length test must come before s[2] and s[5] are read; ReadDigits checks its own range.
  if (!ReadDigits(s, 0, 2, month) || s.size() < 8 || s[2] != u'/' || !ReadDigits(s, 3, 2, day) || s[5] != u'/' ||
      !ReadDigits(s, 6, 2, year)) {
    return std::nullopt;
  }
  CString rest = trimmed.Mid(8);
  rest.Trim();
  if (rest.GetLength() < 3) return std::nullopt;
  CString marker = rest.Right(2);
  marker.MakeUpper();
  if (marker != u"AM" && marker != u"PM") return std::nullopt;
  CString clock = rest.Left(rest.GetLength() - 2);
  clock.Trim();
  const std::u16string& c = clock.str();
  const size_t colon = c.find(u':');
  int hour = 0, minute = 0, second = 0;
  // For "12:07:09" the colon is at 2, the length 8 is colon + 6 and the second colon sits at 5;
  // "7:07:09" gives 1, 7 and 4. The length test guards the index that follows it.
  if (colon == std::u16string::npos || colon == 0 || colon > 2 || !ReadDigits(c, 0, colon, hour) ||
      !ReadDigits(c, colon + 1, 2, minute) || c.size() != colon + 6 || c[colon + 3] != u':' ||
      !ReadDigits(c, colon + 4, 2, second)) {
    return std::nullopt;
  }
  if (hour < 1 || hour > 12 || month < 1 || month > 12 || day < 1 || day > 31 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // 12 AM is midnight and 12 PM noon; 1 to 11 PM are 13 to 23.
  hour %= 12;
  if (marker == u"PM") hour += 12;
  std::tm tm{};
  tm.tm_year = 2000 + year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

bool CStatusTextCache::Lookup(const CString& endTime, int jobId) const {
  const auto given = ParseEndTimeText(endTime);
  // m_since is set only in the constructor, so it is read before the lock is taken.
  if (m_since && given && *given < *m_since) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Entry& entry : m_entries) {
    if (entry.jobId != jobId) continue;
    const auto stored = ParseEndTimeText(entry.endTime);
    // Store keeps one entry per job id, so the first match decides.
    if (stored && given) return *stored >= *given;
    CString a = entry.endTime, b = endTime;
    return a.Trim() == b.Trim();
  }
  return false;
}

void CStatusTextCache::Store(const CString& endTime, int jobId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  CString cut = endTime.GetLength() > 29 ? endTime.Left(29) : endTime;
  for (Entry& entry : m_entries) {
    if (entry.jobId == jobId) {
      entry.endTime = cut;
      return;
    }
  }
  m_entries.push_back({jobId, cut});
}

CString ShownTimeText(const CString& text) {
  const auto when = ParseEndTimeText(text);
  if (!when) return text;
  const CString shown = vaultdesk::FormatDateTime(*when);
  return shown.IsEmpty() ? text : shown;
}
