/*
 * Saves the job table as one text line per job and reads the id, status and flag back from such
 * lines. WriteJobTable formats the live jobs under the table's lock and swaps the finished file
 * into place; ReadJobTable splits a file into lines and hands them to ParseJobTableLine, reporting
 * those it refuses. Writer and parser share the bracketed field order, so a change to one needs
 * the same change in the other.
 */
#include "agendasvc/JobTableFile.h"

#include "common/AdminAccess.h"

#include "platform/core/Errors.h"
#include "platform/files/Files.h"

#include <cstdio>

namespace {

// Ten digits are enough for any 32-bit number and keep ToLong's sum far inside a long long. A sign
// is refused, so "-1" is not decimal.
bool IsDecimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects text that IsDecimal accepted. Larger values are capped: "3000000000" gives 2147483647.
LONG ToLong(std::string_view digits) {
  long long value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(value);
}

void ReportModified(CSchedulerLog& log) {
  log.WriteBoth(u"serious error! \n The File Logs\\Jobs.log was modified! ", 2, true);
}

constexpr int kMaxDamageReports = 16;

}  // namespace

std::string FormatJobTableLine(const CScheduledJob& job) {
  const std::string name = platform::ToCodePage(job.GetJobName().str());
  const std::string start = FormatLocalTime(job.GetStartTime());
  std::string line = "job id[" + std::to_string(job.GetJobId()) + "]  job name[" + name + "] nStatus[" +
                     std::to_string(job.GetStatus()) + "] nType[" + std::to_string(job.GetCategory()) +
                     "]    startTime[" + start + "]  nFlag[" + std::to_string(job.GetFlag()) + "] ";
  return line;
}

// Fields are found by their brackets alone, the labels are not compared. In order they are id,
// name, status, type, start time and flag, hence the indexes 0, 2 and 5. `record` is untouched
// when the line is refused.
bool ParseJobTableLine(std::string_view line, JobLogRecord& record) {
  std::vector<std::string_view> fields;
  std::string_view rest = line;
  // Lets a seventh field in, so that a line with too many is told from a right one and refused,
  // without scanning the rest of a long line.
  while (!rest.empty() && fields.size() <= 6) {
    const size_t open = rest.find('[');
    const size_t close = rest.find(']');
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    if (close < open)
      fields.push_back(rest.substr(open + 1));
    else
      fields.push_back(rest.substr(open + 1, close - open - 1));
    rest.remove_prefix(close + 1);
  }
  if (fields.size() != 6 || !IsDecimal(fields[0]) || !IsDecimal(fields[2]) || !IsDecimal(fields[5])) return false;
  record = JobLogRecord{ToLong(fields[0]), ToLong(fields[2]), ToLong(fields[5])};
  return true;
}

int WriteJobTable(const CJobScheduler& table, CSchedulerLog& log) {
  // Held to the end, so the jobs cannot be added or removed during the write and two writers
  // cannot share the temporary file. Jobs() locks again below, which the recursive lock allows.
  auto lock = table.Lock();
  const CString path = table.GetDataFolder() + u"Logs\\Jobs.log";
  // The table is written beside its place and renamed over it, so that a
  // reader or a crash never meets a table cut short.
  const CString temporary = path + u".new";
  platform::FileHandle file =
      platform::CreateFileW(temporary, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!file) {
    CString message;
    message.Format(u"serious error ! Cannot write job file %s.", path.GetString());
    log.WriteBoth(message, 2, false);
    return -1;
  }
  // The table names every user's jobs: root and the administrators read it.
  ShareWithAdministrators(file.Fd());
  std::string content;
  for (const auto& job : table.Jobs()) {
    if (job->GetFlag() == kJobFlagDeleted) continue;
    content += FormatJobTableLine(*job) + "\r\n";
  }
  DWORD written = 0;
  // A short write counts as failure, and the data is flushed and the file closed before the
  // rename; otherwise an incomplete table could replace the good one.
  const bool ok = platform::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written) &&
                  written == content.size() && platform::FlushFileBuffers(file) && file.Close();
  if (!ok || !platform::MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING)) {
    platform::DeleteFileW(temporary);
    CString message;
    message.Format(u"serious error ! Cannot write job file %s.", path.GetString());
    log.WriteBoth(message, 2, false);
    return -1;
  }
  return 0;
}

// Appends to `records` without clearing it. When the table cannot be opened, an empty one is
// created and the answer is true with nothing added.
bool ReadJobTable(const CString& path, std::vector<JobLogRecord>& records, CSchedulerLog& log) {
  if (path.IsEmpty()) return false;
  platform::FileHandle file =
      platform::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!file) {
    platform::FileHandle created =
        platform::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!created) {
      log.WriteBoth(u"severity! create scheduler file error!", 2, true);
      return false;
    }
    ShareWithAdministrators(created.Fd());
    return true;
  }
  std::string data;
  char buffer[65536];
  bool cut = false;
  while (true) {
    DWORD got = 0;
    if (!platform::ReadFile(file, buffer, sizeof buffer, &got) || got == 0) break;
    if (data.size() + got > kMaxJobTableBytes) {
      // Fills up to exactly the limit, so the whole lines before it are still read.
      data.append(buffer, kMaxJobTableBytes - data.size());
      cut = true;
      break;
    }
    data.append(buffer, got);
  }
  // A file of garbage must not flood the logs: the first few damaged lines
  // are reported, the rest only skipped.
  int reports = 0;
  auto damaged = [&] {
    if (reports++ < kMaxDamageReports) ReportModified(log);
  };
  std::string_view rest(data);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // The last piece of a cut file may be half a line, whose shortened number could still look
    // valid, so it is dropped.
    if (cut && end == std::string_view::npos) break;
    std::string_view line = rest.substr(0, end);
    // Without a final newline the rest is one last line and is consumed whole, which ends the
    // loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    JobLogRecord record;
    if (ParseJobTableLine(line, record))
      records.push_back(record);
    else
      damaged();
  }
  // Reports the cut once, within the same limit of sixteen reports; the records read so far still
  // count.
  if (cut) damaged();
  return true;
}
