/*
 * Decides what the jobs page's menus offer and carries out the commands chosen there. The
 * CJobCommands methods take a snapshot of the record, then send continuous jobs to m_continuous
 * and other jobs to m_scheduler; without an m_continuous, a command on a continuous job fails and
 * does not fall through to the scheduler. The record is the state they share: Delete and SetState
 * write the outcome into it only after the call succeeded, while Run resets the progress
 * beforehand.
 */
#include "vaultdesk/jobs/JobCommands.h"

#include "vaultdesk/jobs/JobTexts.h"
#include "vaultdesk/jobs/JobTree.h"

#include "jobdef/JobDefXml.h"
#include "platform/core/Errors.h"
#include "platform/core/FileReplace.h"
#include "platform/files/FileAttributes.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

// A running job can only be stopped; its toggle entry stays visible but greyed. Otherwise Stop is
// greyed, and Run follows `enabled`, so a disabled job must be enabled before it can be started by
// hand.
std::vector<MenuItemState> JobMenuStates(const JobRecordFields& record, bool enabled) {
  CString status = record.statusText;
  // Trim changes the string in place, which is why the status is copied out of the const record
  // first.
  const bool running = status.Trim() == JobText(kTextRunning);
  const CString toggle = JobText(enabled ? kTextMenuDisable : kTextMenuEnable);
  if (running) {
    return {{kCmdRunNow, false, {}}, {kCmdStop, true, {}}, {kCmdDelete, false, {}},
            {kCmdEdit, false, {}},   {kCmdToggle, false, toggle}};
  }
  return {{kCmdRunNow, enabled, {}}, {kCmdStop, false, {}}, {kCmdDelete, true, {}},
          {kCmdEdit, true, {}},      {kCmdToggle, true, toggle}};
}

// The order matters: a selected category gets no row menu whatever the row holds, and a row
// without a report has nothing to save, so it gets none either.
RowMenu RowMenuFor(const JobRecordFields& row, bool categorySelected, bool continuousJob) {
  if (categorySelected) return RowMenu::kNone;
  if (row.statusText == JobText(kTextNoReport)) return RowMenu::kNone;
  return continuousJob ? RowMenu::kReportRowWithLog : RowMenu::kReportRow;
}

std::vector<MenuItemState> ReportRowMenuStates(RowMenu menu) {
  switch (menu) {
    case RowMenu::kNone:
      return {};
    case RowMenu::kReportRow:
      return {{kCmdSaveReport, true, {}}, {kCmdRefresh, true, {}}};
    case RowMenu::kReportRowWithLog:
      return {{kCmdSaveReport, true, {}}, {kCmdDeleteLog, true, {}}, {kCmdRefresh, true, {}}};
  }
  return {};
}

// An empty category still offers Refresh, since reloading may bring jobs into it.
std::vector<MenuItemState> CategoryMenuStates(size_t jobCount) {
  const bool any = jobCount > 0;
  return {{kCmdDisableAll, any, {}}, {kCmdEnableAll, any, {}}, {kCmdRefresh, true, {}}};
}

// Returns true when the target holds the report; on false, `error` is a complete sentence for the
// user that names the path and the next step.
bool SaveReportCopy(const CString& report, const std::string& target, std::string& error) {
  // A finished run's progress file is gone once the service let the job
  // go; its permanent copy is the report then.
  const CString existing = FileExistsW(report) || FolderExistsW(report) ? report : FindNewestReportCopy(report);
  // A report without a Linux path leaves this empty and ends in the "no longer there" message
  // below.
  const std::optional<std::string> source = LinuxPathOf(existing);
  std::error_code ec;
  if (source && std::filesystem::is_directory(*source, ec)) {
    error = "The report " + platform::ToUtf8(report.str()) +
            " is a folder of reports: open it in the reports page and save its files from there.";
    return false;
  }
  if (!source || !std::filesystem::is_regular_file(*source, ec)) {
    error = "The report " + platform::ToUtf8(report.str()) + " is no longer there: refresh the list and choose it again.";
    return false;
  }
  // This compares the files themselves, not their names, so a target that is a link to the report
  // also counts as the same file.
  if (std::filesystem::equivalent(*source, target, ec)) return true;  // saved onto itself: nothing to do
  ec.clear();
  // The copy is written beside the target and renamed over it: someone
  // opening the saved file sees it whole, and a copy that fails half way
  // leaves an older copy as it was. A link is followed, as an editor would.
  std::string place = target;
  if (std::filesystem::is_symlink(target, ec))
    if (auto real = std::filesystem::canonical(target, ec); !ec) place = real.string();
  std::ifstream in(*source, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  struct stat st {};
  // The copy takes over the report's permission bits without the file type: a mode of 0100640
  // masked with 0777 gives 0640.
  const DWORD code = !in.bad() && ::stat(source->c_str(), &st) == 0
                         ? platform::ReplaceFileContents(place, bytes, st.st_mode & 0777)
                         : platform::Win32FromErrno(errno);
  if (code != ERROR_SUCCESS) {
    // The system text goes inside parentheses in the middle of a sentence, so its closing full
    // stop and line breaks are cut: "Access is denied.\r\n" becomes "Access is denied".
    std::string why = platform::ToUtf8(platform::Win32ErrorText(code));
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == '.')) why.pop_back();
    error = "The report could not be saved as " + target + " (" + (why.empty() ? "error " + std::to_string(code) : why) +
            "): choose a folder you can write to.";
    return false;
  }
  return true;
}

// Empty for a continuous job, which is edited through its job object and not through a file, for
// job id 0, and when the job file does not exist.
std::optional<std::string> JobFileToEdit(const CJobPaths& paths, const JobRecordFields& record) {
  if (record.majorType == kRecordContinuous || record.jobId == 0) return std::nullopt;
  const CString file = paths.JobFilePath(record.jobId);
  if (!FileExistsW(file)) return std::nullopt;
  return LinuxPathOf(file);
}

bool DeleteJobLog(const CString& logPath) {
  const std::optional<std::string> linux = LinuxPathOf(logPath);
  if (logPath.IsEmpty() || !linux || !FileExistsW(logPath)) return false;
  // Resets the attributes first, because a read-only mark would make DeleteFileW refuse the file.
  platform::SetFileAttributesLinux(*linux, FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(logPath);
}

// Success is judged by the job file disappearing, not by the scheduler's answer. Returns 1 once it
// is gone, and 0 for job id 0 or when the time runs out. The call blocks its thread meanwhile.
int DeleteJobAndWait(const CJobPaths& paths, IJobScheduler& scheduler, int jobId, int waitMs) {
  if (jobId == 0) return 0;
  scheduler.Delete(jobId);
  // The file is found without regard to case: a ".BJF" file is the job's too.
  const auto gone = [&] { return !FileExistsW(paths.JobFilePath(jobId)); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The file is checked before the clock, so a wait of 0 still checks once. The wait can overrun
  // by about one sleep: with 500 ms the checks fall near 0, 200, 400 and 600 ms, and the last one
  // gives up.
  while (!gone()) {
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 1;
}

bool CJobCommands::Run(JobStatusRecord& record) {
  const JobRecordFields fields = record.Snapshot();
  if (fields.majorType == kRecordContinuous) return m_continuous && m_continuous->Backup(record, true);
  // Clears the percentage left by the previous run before the scheduler is asked to start the new
  // one.
  record.Update([](JobRecordFields& f) { f.percent = 0; });
  return m_scheduler.Rerun(fields.jobId) == 0;
}

bool CJobCommands::Stop(JobStatusRecord& record) {
  const JobRecordFields fields = record.Snapshot();
  if (fields.majorType == kRecordContinuous) return m_continuous && m_continuous->Backup(record, false);
  return m_scheduler.Cancel(fields.jobId) == 0;
}

bool CJobCommands::Delete(JobStatusRecord& record) {
  const JobRecordFields fields = record.Snapshot();
  bool done = false;
  if (fields.majorType == kRecordContinuous) {
    done = m_continuous && m_continuous->Remove(record);
  } else {
    done = m_scheduler.Delete(fields.jobId) == 0;
  }
  // The record is only marked as gone; taking it out of a list is left to whoever holds that list.
  if (done) record.Update([](JobRecordFields& f) { f.gone = true; });
  return done;
}

bool CJobCommands::IsEnabled(JobStatusRecord& record) {
  JobRecordFields fields = record.Snapshot();
  if (fields.majorType == kRecordContinuous) return m_continuous && m_continuous->IsEnabled(record);
  return IsJobEnabled(m_paths, fields);
}

// Returns the image for the job's new state, or -1 on failure, in which case the record keeps its
// old state.
int CJobCommands::SetState(JobStatusRecord& record, bool enabled) {
  const JobRecordFields fields = record.Snapshot();
  if (fields.majorType == kRecordContinuous) {
    if (!m_continuous || !m_continuous->Activate(record, enabled)) return -1;
  } else {
    const CString file = m_paths.JobFilePath(fields.jobId);
    // The state goes into the job file first; if that fails, the scheduler is not told, so it does
    // not run on a state the file lacks.
    if (!m_scheduler.StoreState(file, fields.jobId, enabled)) return -1;
    m_scheduler.ChangeState(fields.jobId, enabled);
  }
  record.Update([enabled](JobRecordFields& f) { f.disabled = !enabled; });
  return enabled ? kImageJobEnabled : kImageJobDisabled;
}

int CJobCommands::Toggle(JobStatusRecord& record) {
  const JobRecordFields fields = record.Snapshot();
  if (fields.majorType == kRecordContinuous) {
    return SetState(record, !(m_continuous && m_continuous->IsEnabled(record)));
  }
  // The current state is read from the job file, not from the record, whose `disabled` flag may be
  // older. State 0 means disabled, so 0 enables the job and any other value disables it.
  CJobDefXml xml;
  if (!xml.Load(m_paths.JobFilePath(fields.jobId))) return -1;
  LONG state = 0;
  GetAttributeInt(xml.GetRoot(), u"state", state);
  return SetState(record, state == 0);
}

// The result has one entry per record in the same order, with -1 where a job failed; a failure
// does not stop the jobs after it.
std::vector<int> CJobCommands::SetAll(const std::vector<JobRecordRef>& records, bool enabled) {
  std::vector<int> images;
  images.reserve(records.size());
  for (const JobRecordRef& record : records) images.push_back(SetState(*record, enabled));
  return images;
}
