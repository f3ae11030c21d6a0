// The persisted job table "<data>\Logs\Jobs.log": rewritten whole from the
// job table whenever the table changes, read back at start-up to restore
// each job's status. Stateless; writers hold the job table's lock, so two
// threads never interleave their rewrites.
//
// Format: 8-bit text in the ANSI code page, one line per job whose flag is
// not 4, in table order:
//   "job id[%d]  job name[%s] nStatus[%d] nType[%d]    startTime[%s]  nFlag[%d] " CR LF
// with the category as nType and the start time as "%Y-%m-%d %H:%M:%S" in
// local time. A reader takes the bracketed fields in order; a line counts
// only with exactly six fields whose first, third and sixth are decimal.
#pragma once

#include "agendasvc/JobScheduler.h"
#include "agendasvc/SchedulerLog.h"

#include <string>
#include <vector>

struct JobLogRecord {
  LONG jobId = 0;
  LONG status = 0;
  LONG flag = 0;
  friend bool operator==(const JobLogRecord&, const JobLogRecord&) = default;
};

// The one line of a job, without its line end.
std::string FormatJobTableLine(const CScheduledJob& job);
// The fields of one line; false unless it gives a record.
bool ParseJobTableLine(std::string_view line, JobLogRecord& record);

// 0 when written; -1 when the file cannot be opened (message 122) or a line
// cannot be written.
int WriteJobTable(const CJobScheduler& table, CSchedulerLog& log);
// The path is a Windows-form path. A missing file is created empty (true);
// damaged lines are reported and skipped; the table file is read up to
// kMaxJobTableBytes, the rest counting as damaged.
bool ReadJobTable(const CString& path, std::vector<JobLogRecord>& records, CSchedulerLog& log);

inline constexpr size_t kMaxJobTableBytes = 8u << 20;
