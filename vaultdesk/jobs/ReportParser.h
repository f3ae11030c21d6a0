// Turns the tail of a job's report into the fields of its record while the
// job runs: status, current file, percents, start and end time. A parse pass
// reads only a bounded part of a report, whatever its size: the last 300
// bytes to learn whether the run ended, the header, and then at most 3,000
// bytes before the end after each jump (the start line and the engines'
// skip marker), and at each pause at the end the engine's state block
// again (at most its last 3,000 bytes), which the engine rewrites in place
// rather than appending to. A line is cut at 64 KiB; the rest of a longer line is
// skipped by such a jump. Reports are UTF-16 with FF FE at byte 0, so every
// seek lands on an even offset: a file cut to an odd length does not shift
// the decoding of what follows.
#pragma once

#include "vaultdesk/jobs/JobStatusRecord.h"
#include "vaultdesk/jobs/ReportPaths.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A manual-reset stop signal shared by the monitor threads.
class CStopEvent {
 public:
  void Set();
  void Reset();
  bool IsSet() const;
  // Waits up to `ms` or until set; true when set.
  bool Wait(int ms) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_set = false;
};

// Line-by-line reading of a UTF-16 report through the file layer's Env.
class CReportLineReader {
 public:
  static constexpr std::size_t kLineCapBytes = 64 * 1024;

  ~CReportLineReader() { Close(); }
  bool Open(const std::string& linuxPath);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  std::int64_t Size();
  std::int64_t Position() const { return m_position; }
  // Moves to `offset`, rounded down to a whole UTF-16 unit.
  bool Seek(std::int64_t offset);
  // The next line without its CR LF. false at the end of the file (a last
  // line without a line feed is returned first, with `complete` false).
  // `cut` is set when the line was longer than the cap; reading stops there.
  bool ReadLine(std::u16string& line, bool* cut = nullptr, bool* complete = nullptr);

 private:
  bool Fill();
  int m_fd = -1;
  std::int64_t m_position = 0;  // of the next unread byte
  std::string m_buffer;
  std::size_t m_next = 0;
};

// What the backup service says of a job's slot.
enum class JobSlotState { kRunning, kNoSlot, kCannotAsk };

// Codes of the report lines.
bool LineHasCode(std::u16string_view line, std::u16string_view code);
// The integer after the first ":" (0 when none).
int ParseLogNumber(std::u16string_view line);
// The text after the first ":", trimmed.
CString LogValue(std::u16string_view line);
// "KPL101" to "KPL199".
bool IsLogErrorLine(std::u16string_view line);
// The text after the first ";", trimmed.
CString GetLogMessage(std::u16string_view line);

struct ReportParseContext {
  const CStopEvent* stop = nullptr;
  const CJobPaths* paths = nullptr;
  CStatusTextCache* endTimes = nullptr;
  // A record changed (the monitor posts an update for it).
  std::function<void(JobStatusRecord&)> post;
  std::function<JobSlotState(int jobId)> jobState;
  // The sound and power action after a run; called once per run.
  std::function<void(const JobRecordFields&)> afterJob;
  // The pause at the end of a report while the job runs.
  int pollMs = 1000;
};

enum class ParseEnd { kEnded, kNoReport, kGone, kStopped, kShrunk };

// One report of a record (and its parent job when the record is a report
// item of the one-job view).
ParseEnd ParseReport(JobStatusRecord& record, JobStatusRecord* parent, const ReportParseContext& context);
// A report item whose progress adds up into its job (the category view);
// `jobLock` guards the job record's sums across its items.
ParseEnd ParseItemReport(JobStatusRecord& job, JobStatusRecord& item, std::mutex& jobLock, int itemCount,
                         const ReportParseContext& context);

// The whole-disk report of a job with a disk number (its path in the disk
// item's report path, never a copy): start, end and result into the job.
ParseEnd ParseDiskReport(JobStatusRecord& job, JobStatusRecord& diskItem, std::mutex& jobLock,
                         const ReportParseContext& context);

// Reads the disk list of an image restore job's run (groups of "KPL012",
// "KPL013" image file, "KPL014" target drive, from byte 100 on): an item
// whose caption is that image (any case) and which has no destination yet
// gets the target and its report file name. Reads to the end of the file or
// to the first line after a group that starts none; answers the number of
// items completed.
int ReadDiskList(const CString& listPath, const std::vector<JobStatusRecord*>& items);

// Texts of the end lines compared as times, the later one (a text that does
// not read as a time loses to one that does).
CString LaterEndTime(const CString& a, const CString& b);
