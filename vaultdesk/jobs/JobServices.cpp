/*
 * Connects the job pages with the job-state exchange, the job service client, the job files and
 * the status blocks of continuous jobs. Commands go out through CSchedulerJobs, which creates its
 * client on first use. Status comes in through PollContinuousStatus, which maps a job's block,
 * lets ReadContinuousStatus decode it and copies the result into the record. CAfterJobActions
 * reads the job file and calls the sound and power hooks.
 */
#include "vaultdesk/jobs/JobServices.h"

#include "vaultdesk/jobs/JobTexts.h"

#include "auxcore/backup/JobStateClient.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/jobfiles/JobFileStore.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "platform/ipc/SharedMapping.h"
#include "twinsvc/implementation/JobStatus.h"

#include <algorithm>
#include <cstring>

JobSlotState AskJobSlot(int jobId) {
  const JobStateReply reply = RunJobStateExchange(static_cast<DWORD>(jobId), kJobCodeQuery);
  // A failed exchange is kept apart from the answer 0, so that "could not ask" is not taken for
  // "not running".
  if (reply.outcome != JobStateOutcome::kAnswered) return JobSlotState::kCannotAsk;
  return reply.answer != 0 ? JobSlotState::kRunning : JobSlotState::kNoSlot;
}

void CAfterJobActions::Run(const JobRecordFields& record) {
  CJobDefXml xml;
  if (xml.Load(m_paths.JobFilePath(record.jobId))) {
    LONG tone = 0;
    GetAttributeInt(xml.GetRoot(), u"tone", tone);
    if (tone != 0 && m_hooks.sound) m_hooks.sound();
  }
  const bool backup = (record.majorType == kRecordFile || record.majorType == kRecordImage) && !record.IsRestore();
  // The sound applies to jobs of any kind, but the power choice is asked for only after a file or
  // image backup. Values other than the four listed are ignored, so the cast sees only those.
  if (!backup || !m_hooks.powerChoice || !m_hooks.power) return;
  switch (const int choice = m_hooks.powerChoice()) {
    case kPowerOff:
    case kPowerLogOff:
    case kPowerHibernate:
    case kPowerSuspend:
      m_hooks.power(static_cast<AfterJobPower>(choice));
      break;
    default:
      break;
  }
}

// The client library is loaded at the first command, so a page that only
// shows jobs never asks for it (its failure is a message box).
struct CSchedulerJobs::Impl {
  Impl(IUiServices& u, std::string folder) : ui(u), programFolder(std::move(folder)) {}
  CJobServiceClient& Client() {
    if (!client) client = std::make_unique<CJobServiceClient>(ui, programFolder);
    return *client;
  }
  IUiServices& ui;
  std::string programFolder;
  std::unique_ptr<CJobServiceClient> client;
};

CSchedulerJobs::CSchedulerJobs(IUiServices& ui, std::string programFolder)
    : m_impl(std::make_unique<Impl>(ui, std::move(programFolder))) {}
CSchedulerJobs::~CSchedulerJobs() = default;

int CSchedulerJobs::Rerun(int jobId) { return m_impl->Client().RerunJobId(jobId); }
int CSchedulerJobs::Cancel(int jobId) { return m_impl->Client().CancelJobId(jobId); }
int CSchedulerJobs::Delete(int jobId) { return m_impl->Client().DeleteJobId(jobId); }
int CSchedulerJobs::ChangeState(int jobId, bool enabled) { return m_impl->Client().ChangeState(jobId, enabled); }

bool CSchedulerJobs::StoreState(const CString& jobFile, int jobId, bool enabled) {
  CJobDefXml xml;
  if (!xml.Load(jobFile)) return false;
  if (FAILED(SetAttributeInt(xml.GetRoot(), u"state", enabled ? 1 : 0))) return false;
  JobStoreOptions options;
  options.programFolder = m_impl->programFolder;
  CJobFileStore store(m_impl->ui, options);
  CString stored;
  CJobXmlElement root = xml.GetRoot();
  // The new state exists only in memory until Store succeeds, which it reports as 1. The callback
  // writes the id Store passes into the same document.
  const int result = store.Store(
      xml, static_cast<DWORD>(jobId), CString(),
      [&root](DWORD id, bool) { SetAttributeInt(root, u"id", static_cast<LONG>(id)); }, stored);
  return result == 1;
}

using twinsvc::ContinuousJobStatusBlock;

namespace {

CString FileTimeText(std::uint64_t value) {
  // A zero upper half counts as "no time", which covers values up to about 429 seconds after the
  // start of 1601. For example, 116444736000000000 gives 1970-01-01   00:00:00.
  if ((value >> 32) == 0) return {};
  // 100 ns units since 1601, shown as they are (the service's own clock).
  const std::int64_t unix = static_cast<std::int64_t>(value / 10000000ULL) - 11644473600LL;
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  CString text;
  text.Format(u"%04d-%02d-%02d   %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
              tm.tm_sec);
  return text;
}

int Percent(std::uint64_t done, std::uint64_t total) {
  // An empty total counts as done. Long double keeps done * 100 from overflowing 64 bits; the
  // result is cut, not rounded, so 199 of 200 gives 99, and 5 of 4 is held at 100.
  if (total == 0) return 100;
  const long double percent = static_cast<long double>(done) * 100.0L / static_cast<long double>(total);
  return static_cast<int>(std::min<long double>(100.0L, percent));
}

}  // namespace

// Decodes a local copy, so the offset that is checked is the offset that is used even if the
// source changes meanwhile. On false the record is untouched. Outside state 3 the file name and
// percentages keep their earlier values.
bool ReadContinuousStatus(const void* bytes, std::size_t size, JobRecordFields& record) {
  if (!bytes || size != sizeof(ContinuousJobStatusBlock)) return false;
  ContinuousJobStatusBlock block;
  std::memcpy(&block, bytes, sizeof(block));
  record.startTime = FileTimeText(block.start);
  record.endTime = FileTimeText(block.finish);
  record.disabled = false;
  const CString busy = JobText(kTextBusy);
  switch (block.state) {
    case 1:
      record.disabled = true;
      record.statusText = JobText(kTextDisabled);
      if (block.error) record.statusText.AppendFormat(u"( %s )", busy.GetString());
      break;
    case 3: {
      record.statusText = JobText(kTextRunning);
      // The path text must start inside the block, on a whole character,
      // and end before the block does.
      record.currentFile.Empty();
      const std::size_t offset = block.path_offset;
      if (offset >= offsetof(ContinuousJobStatusBlock, path) && offset < sizeof(block) && offset % 2 == 0) {
        const auto* base = reinterpret_cast<const unsigned char*>(&block);
        std::u16string path;
        bool terminated = false;
        // Both bytes of a character must lie inside the block; the low byte comes first, so 0x41
        // 0x00 gives "A". Text without a terminator is dropped and leaves currentFile empty.
        for (std::size_t at = offset; at + 1 < sizeof(block); at += 2) {
          const char16_t c = static_cast<char16_t>(base[at] | (base[at + 1] << 8));
          if (c == 0) {
            terminated = true;
            break;
          }
          path.push_back(c);
        }
        if (terminated) record.currentFile = CString(path);
      }
      record.filePercent = Percent(block.file_written, block.file_size);
      record.percent = Percent(block.bytes_written, block.total_bytes);
      break;
    }
    default:
      record.statusText = JobText(kTextReady);
      if (block.error) record.statusText.AppendFormat(u"( %s )", busy.GetString());
      break;
  }
  record.Clamp();
  return true;
}

bool PollContinuousStatus(JobStatusRecord& record) {
  CString name;
  // Job 12 is read from Global\twinsvc_job_12.
  name.Format(u"Global\\twinsvc_job_%d", record.Snapshot().jobId);
  auto mapping = platform::SharedMapping::Open(name.str(), platform::ObjectAccess::kRead, {},
                                               sizeof(ContinuousJobStatusBlock));
  if (!mapping) return false;
  auto view = mapping->MapView(platform::ObjectAccess::kRead);
  if (!view) return false;
  JobRecordFields fields = record.Snapshot();
  if (!ReadContinuousStatus(view->Data(), view->Size(), fields)) return false;
  // Copies just the fields the block supplies; writing the whole older snapshot back could undo a
  // change made in between, such as `gone`.
  record.Update([&](JobRecordFields& f) {
    f.startTime = fields.startTime;
    f.endTime = fields.endTime;
    f.disabled = fields.disabled;
    f.statusText = fields.statusText;
    f.currentFile = fields.currentFile;
    f.percent = fields.percent;
    f.filePercent = fields.filePercent;
  });
  return true;
}
