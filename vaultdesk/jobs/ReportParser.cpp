/*
 * Follows the report an engine writes for a job and copies its state into shared records until the
 * run ends or the pass has to give up. The Parse functions each build a ReportPass, whose Run
 * scans the tail for an end line, then goes back to the head for the start time and reads on line
 * by line, pausing at the end of the file. Coded lines change m_state and the records; the
 * parent's pendingItems and the end-time cache decide when the after-job action runs. Passes can
 * be interrupted through the stop event.
 */
#include "vaultdesk/jobs/ReportParser.h"

#include "vaultdesk/jobs/JobTexts.h"

#include "platform/files/Env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

// ---- stop event ----

void CStopEvent::Set() {
  {
    // The flag changes under the mutex, so a thread in Wait cannot see it unset and then miss the
    // notification before it sleeps.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
  }
  m_changed.notify_all();
}

void CStopEvent::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_set = false;
}

bool CStopEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_set;
}

bool CStopEvent::Wait(int ms) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_set; });
}

// ---- line reader ----

namespace {
constexpr std::size_t kReadBlock = 4096;
}

bool CReportLineReader::Open(const std::string& linuxPath) {
  Close();
  int fd = -1;
  if (platform::CurrentEnv().Open(linuxPath, O_RDONLY | O_CLOEXEC, 0, &fd) != 0) return false;
  m_fd = fd;
  m_position = 0;
  m_buffer.clear();
  m_next = 0;
  return true;
}

void CReportLineReader::Close() {
  if (m_fd >= 0) platform::CurrentEnv().Close(m_fd);
  m_fd = -1;
}

std::int64_t CReportLineReader::Size() {
  platform::FileStat st;
  if (m_fd < 0 || platform::CurrentEnv().StatFd(m_fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.size);
}

bool CReportLineReader::Seek(std::int64_t offset) {
  if (m_fd < 0) return false;
  const std::int64_t size = Size();
  // Clamping to the current size allows an offset past the end of a short report: with 80 bytes,
  // Seek(150) lands at 80. Clearing the lowest bit turns 2,001 into 2,000.
  offset = std::clamp<std::int64_t>(offset, 0, std::max<std::int64_t>(0, size)) & ~static_cast<std::int64_t>(1);
  std::int64_t at = 0;
  if (platform::CurrentEnv().Seek(m_fd, offset, SEEK_SET, &at) != 0) return false;
  m_position = at;
  m_buffer.clear();
  m_next = 0;
  return true;
}

// Called with fewer than two unread bytes, so at most one is carried over. The descriptor stands
// behind what was buffered, hence a later call picks up text appended since. A read error counts
// as the end of the file.
bool CReportLineReader::Fill() {
  // Keeps a lone byte of a unit split by the last read.
  std::string rest = m_buffer.substr(m_next);
  m_buffer.assign(kReadBlock, '\0');
  std::size_t done = 0;
  if (platform::CurrentEnv().Read(m_fd, m_buffer.data(), m_buffer.size(), &done) != 0) done = 0;
  m_buffer.resize(done);
  m_buffer.insert(0, rest);
  m_next = 0;
  return done > 0;
}

// Builds the line unit by unit, low byte first, over as many blocks as it takes. m_position moves
// with the units taken, not with the blocks read, so Run can note it before a line and seek back
// there. At the end of the file `complete` is false whether or not some text was read.
bool CReportLineReader::ReadLine(std::u16string& line, bool* cut, bool* complete) {
  line.clear();
  if (cut) *cut = false;
  if (complete) *complete = true;
  if (m_fd < 0) return false;
  bool any = false;
  for (;;) {
    if (m_buffer.size() - m_next < 2 && !Fill()) {
      // A lone byte at the end of the file (an odd length) is no character.
      break;
    }
    while (m_buffer.size() - m_next >= 2) {
      const auto lo = static_cast<unsigned char>(m_buffer[m_next]);
      const auto hi = static_cast<unsigned char>(m_buffer[m_next + 1]);
      m_next += 2;
      m_position += 2;
      any = true;
      const char16_t unit = static_cast<char16_t>(lo | (hi << 8));
      if (unit == u'\n') {
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        return true;
      }
      line.push_back(unit);
      // 32,768 units make the 65,536 bytes of the cap. The position then stands inside the line,
      // and the next call goes on with its remainder.
      if (line.size() * 2 >= kLineCapBytes) {
        if (cut) *cut = true;
        return true;
      }
    }
  }
  if (complete) *complete = false;
  if (!line.empty() && line.back() == u'\r') line.pop_back();
  return any;
}

// ---- line helpers ----

bool LineHasCode(std::u16string_view line, std::u16string_view code) { return line.substr(0, code.size()) == code; }

// Splits at the first colon, so the value may hold colons itself: "KPL006 Start: 10:15:00" gives
// "10:15:00".
CString LogValue(std::u16string_view line) {
  const size_t colon = line.find(u':');
  if (colon == std::u16string_view::npos) return {};
  CString value(line.substr(colon + 1));
  value.Trim();
  return value;
}

int ParseLogNumber(std::u16string_view line) {
  const CString value = LogValue(line);
  const std::u16string& s = value.str();
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  long long n = 0;
  bool digits = false;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    digits = true;
    // Held at 2,147,483,648, a long run of digits cannot overflow n. Negated, that is exactly
    // INT32_MIN; the clamp below brings a positive one down to INT32_MAX.
    n = std::min<long long>(n * 10 + (s[i] - u'0'), 1LL << 31);
  }
  if (!digits) return 0;
  return static_cast<int>(std::clamp<long long>(negative ? -n : n, INT32_MIN, INT32_MAX));
}

bool IsLogErrorLine(std::u16string_view line) {
  if (line.size() < 6 || line.substr(0, 3) != u"KPL") return false;
  int n = 0;
  for (size_t i = 3; i < 6; ++i) {
    if (line[i] < u'0' || line[i] > u'9') return false;
    n = n * 10 + (line[i] - u'0');
  }
  return n >= 101 && n <= 199;
}

CString GetLogMessage(std::u16string_view line) {
  const size_t semi = line.find(u';');
  if (semi == std::u16string_view::npos) return {};
  CString message(line.substr(semi + 1));
  message.Trim();
  return message;
}

// Lets a job with several items keep the latest end, in whatever order they report. Equal times
// keep `a`; when neither text reads as a time, `b` counts only if `a` is empty.
CString LaterEndTime(const CString& a, const CString& b) {
  const auto ta = ParseEndTimeText(a);
  const auto tb = ParseEndTimeText(b);
  if (ta && tb) return *tb > *ta ? b : a;
  if (tb) return b;
  if (ta) return a;
  return a.IsEmpty() ? b : a;
}

// ---- parsers ----

namespace {

// Chooses the records a pass fills: kOneReport its own record, kItem an item and the job that sums
// its items, kDisk the disk item and its job. The last two need a parent, which Shown
// dereferences.
enum class ParserKind { kOneReport, kItem, kDisk };

struct ParseState {
  CString status;
  CString endTime;
  bool errorSeen = false;
  bool ended = false;
  bool cancelled = false;
};

// At most this much of a state block is read again at each pass: a long
// run of failed entries ahead of it is not read over and over.
constexpr std::int64_t kStateBlockReread = 3000;

// The lines an engine keeps only the newest of, in a block at its status
// file's end rewritten in place (file number and name, status, percents,
// speed, time left), and the blank or space-filled lines between and after
// them.
bool IsStateBlockLine(std::u16string_view line) {
  static constexpr std::u16string_view kCodes[] = {u"KPL020", u"KPL021", u"KPL022", u"KPL024",
                                                   u"KPL025", u"KPL026", u"KPL027"};
  if (line.find_first_not_of(u' ') == std::u16string_view::npos) return true;
  for (const auto code : kCodes) {
    if (LineHasCode(line, code)) return true;
  }
  return false;
}

// The end line of a run, if `line` is one; sets the state.
bool TakeEndLine(std::u16string_view line, ParseState& state, bool errorKeepsStatus) {
  if (LineHasCode(line, u"KPL040")) {
    state.status = JobText(kTextFinished);
  } else if (LineHasCode(line, u"KPL100")) {
    // With `errorKeepsStatus` and an error line seen before, the status keeps that line's message
    // instead of the general text. TailScan asks for this in all passes, the main loop in those
    // other than kItem.
    if (!(errorKeepsStatus && state.errorSeen)) state.status = JobText(kTextFinishedWithErrors);
  } else if (LineHasCode(line, u"KPL121")) {
    state.status = JobText(kTextCancelled);
    state.cancelled = true;
  } else {
    return false;
  }
  state.ended = true;
  state.endTime = LogValue(line);
  return true;
}

// "S_report.txt" or "S_report.N.txt" (any case): a permanent copy.
bool IsReportCopyName(const CString& path) {
  CString name = path.Mid(path.ReverseFind(u'\\') + 1);
  name.MakeLower();
  const int at = name.Find(u"_report.");
  if (at < 0) return false;
  CString rest = name.Mid(at + 8);
  if (rest == u"txt") return true;
  if (rest.Right(4) != u".txt") return false;
  rest = rest.Left(rest.GetLength() - 4);
  return !rest.IsEmpty() && rest.SpanIncluding(u"0123456789") == rest;
}

// The engine's progress file, never a permanent copy.
void DeleteProgressFile(const CString& progressPath) {
  if (!IsReportCopyName(progressPath)) DeleteFileW(progressPath);
}

// Runs the after-job actions once per run: `parent` (when given) counts
// its items still running, and the actions follow the last of them.
void EndTimeCheck(const JobRecordFields& item, const CString& status, JobStatusRecord* parent,
                  const ReportParseContext& context) {
  // The lookup comes before the countdown, so a run whose end is already stored does not lower
  // pendingItems again. Without a cache, no action runs.
  if (!context.endTimes || context.endTimes->Lookup(item.endTime, item.jobId)) return;
  if (parent) {
    // fetch_sub gives the count before the step: of three running items the first two see 3 and 2
    // and leave, the last sees 1 and goes on. A count of 0 arises when the run had ended before
    // the pass began, as its start was then not counted; the counter goes back to 0 and the
    // actions run.
    const int before = parent->pendingItems.fetch_sub(1);
    if (before > 1) return;
    if (before <= 0) parent->pendingItems.store(0);
    parent->Update([&](JobRecordFields& f) { f.statusText = status; });
  }
  context.endTimes->Store(item.endTime, item.jobId);
  if (context.afterJob) context.afterJob(item);
}

// Serves a single Run call, as m_state, the last percent and the reader carry over from step to
// step. Records, lock and context are held by reference or pointer and must outlive it.
class ReportPass {
 public:
  ReportPass(ParserKind kind, JobStatusRecord& record, JobStatusRecord* parent, std::mutex* jobLock, int itemCount,
             const ReportParseContext& context)
      : m_kind(kind), m_record(record), m_parent(parent), m_jobLock(jobLock),
        m_items(std::max(1, itemCount)), m_context(context) {}

  ParseEnd Run();

 private:
  bool Stopped() const { return m_context.stop && m_context.stop->IsSet(); }
  // The record the list shows: the record itself, or the job of an item.
  JobStatusRecord& Shown() { return m_kind == ParserKind::kOneReport ? m_record : *m_parent; }
  void Post() {
    if (m_context.post) m_context.post(Shown());
  }
  template <typename F>
  void UpdateShown(F&& change) {
    if (m_jobLock) {
      std::lock_guard<std::mutex> lock(*m_jobLock);
      Shown().Update(change);
    } else {
      Shown().Update(change);
    }
  }
  void JumpNearEnd(std::int64_t& lastJumpEnd, bool onlyAfterLastJump);
  void TailScan();
  std::optional<ParseEnd> AtEndOfFile();

  ParserKind m_kind;
  JobStatusRecord& m_record;
  JobStatusRecord* m_parent;
  std::mutex* m_jobLock;
  int m_items;
  const ReportParseContext& m_context;
  CReportLineReader m_reader;
  CString m_progressPath;
  ParseState m_state;
  int m_lastPercent = 0;
  bool m_firstPercent = true;
};

// Skips ahead when more than 3,000 bytes remain. With `onlyAfterLastJump` the position must also
// have passed the file's end as of the last jump: after a jump in a 10,000-byte file that has
// since grown to 20,000, a marker at 8,000 does not jump, while one at 10,400 jumps to 17,000.
void ReportPass::JumpNearEnd(std::int64_t& lastJumpEnd, bool onlyAfterLastJump) {
  const std::int64_t size = m_reader.Size();
  const std::int64_t at = m_reader.Position();
  if (size - at > 3000 && (!onlyAfterLastJump || at >= lastJumpEnd)) {
    m_reader.Seek(size - 3000);
    lastJumpEnd = size;
  }
}

void ReportPass::TailScan() {
  const std::int64_t size = m_reader.Size();
  if (size > 300) m_reader.Seek(size - 300);
  std::u16string line;
  bool complete = true;
  // A last line still being written is not read yet.
  while (!Stopped() && m_reader.ReadLine(line, nullptr, &complete) && complete) {
    if (TakeEndLine(line, m_state, true)) {
      if (m_state.cancelled) {
        JobStatusRecord& target = m_parent ? *m_parent : m_record;
        target.Update([&](JobRecordFields& f) { f.statusText = m_state.status; });
      }
      break;
    }
    if (IsLogErrorLine(line)) {
      m_state.status = GetLogMessage(line);
      m_state.errorSeen = true;
    }
  }
}

std::optional<ParseEnd> ReportPass::AtEndOfFile() {
  const JobRecordFields fields = m_record.Snapshot();
  if (m_reader.Size() < m_reader.Position()) return ParseEnd::kShrunk;  // rewritten: scan it again
  // The pass waits for more text only while the job's slot is running; kCannotAsk ends it with the
  // no-report text just as kNoSlot does. Migration records are not asked about and go on waiting.
  if (fields.majorType != kRecordMigration && m_context.jobState) {
    const JobSlotState state = m_context.jobState(fields.jobId);
    if (state != JobSlotState::kRunning) {
      m_reader.Close();
      // Only a positive "no slot" lets the progress file go; the permanent
      // report always stays.
      if (state == JobSlotState::kNoSlot) DeleteProgressFile(m_progressPath);
      m_record.Update([](JobRecordFields& f) { f.statusText = JobText(kTextNoReport); });
      if (m_kind != ParserKind::kOneReport) UpdateShown([](JobRecordFields& f) { f.statusText = JobText(kTextNoReport); });
      Post();
      return ParseEnd::kNoReport;
    }
  }
  Post();
  // Without a stop event there is nothing to wait on, so the pass reads what is there and returns.
  // With one, an empty result tells Run to read on after the pause.
  if (!m_context.stop) return ParseEnd::kStopped;
  if (m_context.stop->Wait(m_context.pollMs)) return ParseEnd::kStopped;
  return std::nullopt;
}

ParseEnd ReportPass::Run() {
  m_state.status = JobText(kTextRunning);
  JobRecordFields fields = m_record.Snapshot();
  m_progressPath = fields.reportPath;
  CString path = fields.reportPath;
  if (m_kind != ParserKind::kDisk && !FileExistsW(path)) path = FindNewestReportCopy(path);
  const auto linux = LinuxPathOf(path);
  if (!linux || !m_reader.Open(*linux)) return ParseEnd::kNoReport;

  TailScan();
  if (Stopped()) return ParseEnd::kStopped;
  const bool endedInTail = m_state.ended;
  // For an item of a job with a disk number, start, end and result come from the whole-disk
  // report, so the branches on start and end lines below leave those fields alone.
  const bool hasDisk = m_kind == ParserKind::kItem && m_parent->Snapshot().hasDiskNumber;
  if (endedInTail && m_kind == ParserKind::kDisk) {
    UpdateShown([&](JobRecordFields& f) {
      // What is already recorded wins over a plain finish: the end time is filled in only when
      // empty, and a status text gives way only to an error or a cancellation.
      if (f.endTime.IsEmpty()) f.endTime = m_state.endTime;
      if (f.statusText.IsEmpty() || m_state.status != JobText(kTextFinished)) f.statusText = m_state.status;
    });
  } else if (endedInTail) {
    if (m_kind == ParserKind::kOneReport) {
      m_record.Update([&](JobRecordFields& f) {
        f.endTime = m_state.endTime;
        f.statusText = m_state.status;
      });
    } else if (!hasDisk) {
      m_record.Update([&](JobRecordFields& f) {
        f.endTime = m_state.endTime;
        f.statusText = m_state.status;
      });
      UpdateShown([&](JobRecordFields& f) {
        // A lone item decides its job's fields outright. Among several, the job takes the latest
        // end time and keeps a running or cancelled status, so one finished item does not hide
        // another still at work.
        if (m_items == 1) {
          f.percent = 100;
          f.endTime = m_state.endTime;
          f.statusText = m_state.status;
        } else {
          f.endTime = LaterEndTime(f.endTime, m_state.endTime);
          if (f.statusText != JobText(kTextRunning) && f.statusText != JobText(kTextCancelled)) {
            f.statusText = m_state.status;
          }
        }
      });
    }
  }

  // Goes back to the head even after an end line in the tail: the start time stands in the KPL006
  // line, and a pass over an ended run normally returns from that line's branch.
  m_reader.Seek(m_kind == ParserKind::kOneReport ? 150 : 100);
  std::int64_t lastJumpEnd = 0;
  // Where the lines of the entry in progress begin at the file's end (-1
  // while the last line read was another).
  std::int64_t stateBlock = -1;
  std::u16string line;
  for (;;) {
    if (Stopped()) return ParseEnd::kStopped;
    bool cut = false;
    bool complete = true;
    const std::int64_t lineStart = m_reader.Position();
    const bool got = m_reader.ReadLine(line, &cut, &complete);
    if (!got || !complete) {
      // A line the engine is still writing is read again once it is whole.
      if (got) m_reader.Seek(lineStart);
      if (const auto end = AtEndOfFile()) return *end;
      // The engine rewrites its state block in place, so the file need not
      // grow while the job moves on: the block is read again each time.
      if (stateBlock >= 0) {
        // With the block at 5,000 and the end at 5,400, reading resumes at 5,000; with the block
        // at 2,000 and the end at 9,000, at 6,000. Clearing stateBlock lets the lines read next
        // mark its start anew.
        m_reader.Seek(std::max(stateBlock, m_reader.Position() - kStateBlockReread));
        stateBlock = -1;
      }
      continue;
    }
    if (cut) {
      // The rest of an over-long line is a detail stretch like any other.
      JumpNearEnd(lastJumpEnd, false);
      stateBlock = -1;
      continue;
    }
    if (!IsStateBlockLine(line)) {
      stateBlock = -1;
    } else if (stateBlock < 0) {
      stateBlock = lineStart;
    }
    const bool progressLine =
        LineHasCode(line, u"KPL021") || LineHasCode(line, u"KPL024") || LineHasCode(line, u"KPL027");
    if (m_kind == ParserKind::kDisk && progressLine) {
      continue;  // the whole-disk report's progress is read from its items
    }
    if (LineHasCode(line, u"KPL021")) {
      const CString file = LogValue(line);
      UpdateShown([&](JobRecordFields& f) { f.currentFile = file; });
      Post();
    } else if (LineHasCode(line, u"KPL024")) {
      const int n = ParseLogNumber(line);
      if (m_kind == ParserKind::kOneReport) {
        // The percent only rises here, so reading the state block again posts nothing until the
        // number has grown.
        if (n > m_lastPercent) {
          m_record.Update([&](JobRecordFields& f) { f.percent = n > 99 ? 100 : n; });
          m_lastPercent = n;
          Post();
        }
      } else {
        const int value = std::clamp(n, 0, 100);
        // An item adds its rise divided by the number of items. With three items a first value of
        // 40 adds 13; 42 is a rise of 2 and waits with m_lastPercent still at 40; 43 then adds 3 /
        // 3 = 1.
        int add = 0;
        if (m_firstPercent) {
          add = value / m_items;
          m_firstPercent = false;
          m_lastPercent = value;
        } else if (value - m_lastPercent >= m_items) {
          add = (value - m_lastPercent) / m_items;
          m_lastPercent = value;
        }
        m_record.Update([&](JobRecordFields& f) { f.percent = value; });
        UpdateShown([&](JobRecordFields& f) {
          f.percent = std::min(100, f.percent + add);
          f.statusText = JobText(kTextRunning);
        });
        Post();
      }
    } else if (LineHasCode(line, u"KPL027")) {
      const int n = std::clamp(ParseLogNumber(line), 0, 100);
      UpdateShown([&](JobRecordFields& f) { f.filePercent = n; });
      Post();
    } else if (LineHasCode(line, u"KPL006")) {
      const CString start = LogValue(line);
      if (m_kind == ParserKind::kDisk) {
        const CString running = JobText(kTextRunning);
        UpdateShown([&](JobRecordFields& f) {
          f.startTime = start;
          if (!endedInTail) f.statusText = running;
        });
        Post();
        // The tail already gave the end, so the start time was the last thing needed. The null
        // parent makes the after-job check independent of pendingItems.
        if (endedInTail) {
          m_reader.Close();
          EndTimeCheck(m_record.Snapshot(), m_state.status, nullptr, m_context);
          return ParseEnd::kEnded;
        }
        m_state.status = running;
        m_parent->pendingItems.fetch_add(1);
        JumpNearEnd(lastJumpEnd, false);
        continue;
      }
      if (endedInTail) {
        if (m_kind == ParserKind::kOneReport) {
          m_record.Update([&](JobRecordFields& f) { f.startTime = start; });
          Post();
          m_reader.Close();
          DeleteProgressFile(m_progressPath);
          if (!m_state.cancelled) EndTimeCheck(m_record.Snapshot(), m_state.status, m_parent, m_context);
          return ParseEnd::kEnded;
        }
        if (hasDisk) return ParseEnd::kEnded;
        bool first = false;
        m_record.Update([&](JobRecordFields& f) {
          f.startTime = start;
          // A percent of 0 is taken to mean that the item has not been counted yet, so its whole
          // share goes to the job once: 100 / 3 = 33 for three items. A later pass finds 100 and
          // adds nothing.
          if (f.percent == 0) {
            f.percent = 100;
            first = true;
          }
        });
        UpdateShown([&](JobRecordFields& f) {
          f.startTime = start;
          if (first) f.percent = std::min(100, f.percent + 100 / m_items);
        });
        Post();
        m_reader.Close();
        DeleteProgressFile(m_progressPath);
        if (!m_state.cancelled) EndTimeCheck(m_record.Snapshot(), m_state.status, m_parent, m_context);
        return ParseEnd::kEnded;
      }
      const CString running = JobText(kTextRunning);
      m_state.status = running;
      if (m_kind == ParserKind::kOneReport) {
        m_record.Update([&](JobRecordFields& f) {
          f.startTime = start;
          f.statusText = running;
        });
        // Counts this run as started in the parent; EndTimeCheck takes it off again at the end
        // line.
        if (m_parent) {
          m_parent->Update([&](JobRecordFields& f) { f.statusText = running; });
          m_parent->pendingItems.fetch_add(1);
        }
      } else if (!hasDisk) {
        m_record.Update([&](JobRecordFields& f) { f.statusText = running; });
        UpdateShown([&](JobRecordFields& f) {
          f.startTime = start;
          f.statusText = running;
        });
        m_parent->pendingItems.fetch_add(1);
      }
      Post();
      JumpNearEnd(lastJumpEnd, false);
    } else if (TakeEndLine(line, m_state, m_kind != ParserKind::kItem)) {
      if (m_kind == ParserKind::kDisk) {
        m_record.Update([&](JobRecordFields& f) { f.endTime = m_state.endTime; });
        UpdateShown([&](JobRecordFields& f) {
          f.statusText = m_state.status;
          f.endTime = m_state.endTime;
        });
        Post();
        m_reader.Close();
        if (!m_state.cancelled) EndTimeCheck(m_record.Snapshot(), m_state.status, nullptr, m_context);
        return ParseEnd::kEnded;
      }
      if (m_kind == ParserKind::kOneReport || !hasDisk) {
        m_record.Update([&](JobRecordFields& f) {
          f.statusText = m_state.status;
          f.endTime = m_state.endTime;
        });
        if (m_kind == ParserKind::kItem) {
          UpdateShown([&](JobRecordFields& f) {
            f.statusText = m_state.status;
            f.endTime = m_state.endTime;
          });
        }
        Post();
        if (!m_state.cancelled) EndTimeCheck(m_record.Snapshot(), m_state.status, m_parent, m_context);
      }
      m_reader.Close();
      if (m_kind == ParserKind::kItem) UpdateShown([](JobRecordFields& f) { f.percent = std::min(100, f.percent); });
      DeleteProgressFile(m_progressPath);
      return ParseEnd::kEnded;
    } else if (LineHasCode(line, u"KPL026")) {
      JumpNearEnd(lastJumpEnd, true);
    } else if (IsLogErrorLine(line)) {
      // Only remembered here: the message reaches the record with a closing KPL100 line, in passes
      // that keep it.
      m_state.status = GetLogMessage(line);
      m_state.errorSeen = true;
    }
  }
}

}  // namespace

// Completes the items BuildDiskRestoreItems leaves open for a disk job, whose suffix ends in "_".
// For target "E:\" the suffix "\PC_" becomes "\PC_E.txt". A list that cannot be opened gives 0,
// and an unfinished group ends the reading with the count so far.
int ReadDiskList(const CString& listPath, const std::vector<JobStatusRecord*>& items) {
  const auto linux = LinuxPathOf(listPath);
  CReportLineReader reader;
  if (!linux || !reader.Open(*linux)) return 0;
  reader.Seek(100);
  int completed = 0;
  bool afterGroup = false;
  std::u16string line;
  bool complete = true;
  while (reader.ReadLine(line, nullptr, &complete) && complete) {
    if (!LineHasCode(line, u"KPL012")) {
      if (afterGroup) break;
      continue;
    }
    std::u16string imageLine, targetLine;
    if (!reader.ReadLine(imageLine, nullptr, &complete) || !complete || !LineHasCode(imageLine, u"KPL013")) break;
    if (!reader.ReadLine(targetLine, nullptr, &complete) || !complete || !LineHasCode(targetLine, u"KPL014")) break;
    afterGroup = true;
    const CString image = LogValue(imageLine);
    const CString target = LogValue(targetLine);
    CString bare = target;
    bare.TrimRight(u"\\:");
    for (JobStatusRecord* item : items) {
      const JobRecordFields f = item->Snapshot();
      // A filled destination marks an item as taken and the search stops at the first match, so
      // two items with the same image take one group apiece.
      if (f.sourceSummary.CompareNoCase(image) != 0 || !f.destination.IsEmpty()) continue;
      item->Update([&](JobRecordFields& g) {
        g.destination = target;
        g.reportSuffix.AppendFormat(u"%s.txt", bare.GetString());
      });
      ++completed;
      break;
    }
  }
  return completed;
}

ParseEnd ParseReport(JobStatusRecord& record, JobStatusRecord* parent, const ReportParseContext& context) {
  ReportPass pass(ParserKind::kOneReport, record, parent, nullptr, 1, context);
  return pass.Run();
}

// `itemCount` divides the item's progress into its share of the job's percent; a value below 1
// counts as 1.
ParseEnd ParseItemReport(JobStatusRecord& job, JobStatusRecord& item, std::mutex& jobLock, int itemCount,
                         const ReportParseContext& context) {
  ReportPass pass(ParserKind::kItem, item, &job, &jobLock, itemCount, context);
  return pass.Run();
}

ParseEnd ParseDiskReport(JobStatusRecord& job, JobStatusRecord& diskItem, std::mutex& jobLock,
                         const ReportParseContext& context) {
  ReportPass pass(ParserKind::kDisk, diskItem, &job, &jobLock, 1, context);
  return pass.Run();
}
