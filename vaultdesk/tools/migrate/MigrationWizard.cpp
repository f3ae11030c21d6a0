/*
 * Carries the wizard from its pages to a job handed to the scheduler. Moving to the summary step
 * first saves the schedule page into the document and checks source and destinations, and a failed
 * check leads back to the page concerned. The count-down then calls its start callback when it
 * runs out or when the user starts at once. StartMigration writes the document as a job file,
 * sends it and only then removes the edited job, reaching files and scheduler through the job
 * interface that CMigrationJobs implements.
 */
#include "vaultdesk/tools/migrate/MigrationWizard.h"

#include "platform/paths/ShownPaths.h"
#include "vaultdesk/jobs/JobCommands.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/ReportPaths.h"
#include "vaultdesk/tools/migrate/MigrateTexts.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "jobdef/jobfiles/JobServiceClient.h"

#include <ctime>

namespace vaultdesk::migrate {
namespace {

int Show(IUiServices& ui, UINT id, UINT style = kMbOk | kMbIconWarning) {
  return ui.MessageBox(MigrateText(id), style, id);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
  // January and February count as the last months of the year before, which puts a leap day at the
  // very end of the year.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1970-01-01 the year becomes 1969, era is 4, yoe
  // 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// No time zone is applied: both moments compared are local wall-clock times, and only their
// difference is used.
long long SecondsOf(int year, int month, int day, int hour, int minute, int second) {
  return DaysFromCivil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL + second;
}

bool HasDriveLetter(const CString& path) {
  return path.GetLength() >= 2 && path[1] == u':' &&
         ((path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z'));
}

// "D:\" becomes "D:", but a lone "/" stays, since the last character is never removed.
CString WithoutTrailingSeparators(CString path) {
  path.Trim();
  while (path.GetLength() > 1 && (path[path.GetLength() - 1] == u'\\' || path[path.GetLength() - 1] == u'/'))
    path = path.Left(path.GetLength() - 1);
  return path;
}

}  // namespace

// The weekday runs from 1 for Sunday to 7 for Saturday, one more than the C library's count.
LocalMoment LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday + 1, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// A month outside 1 to 12 answers 31 instead of reading past the table. The century rule gives
// February 28 days in 1900 and 29 in 2000.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// All changes go into a copy of the schedule that is stored at the very end, so a refused page
// leaves the document as it was.
bool SaveSchedulePage(IUiServices& ui, const ScheduleControls& c, const LocalMoment& now, CTarvik32Doc& document) {
  // The fields the kind does not set (the interval of a daily job, the
  // monthly date of a weekly one) keep what the record held, as the
  // page's hidden controls do: the job file needs them all.
  JobSchedule record = document.m_migrationSchedule;
  record.category = c.kind;
  record.year = static_cast<DWORD>(now.year);
  record.month = static_cast<DWORD>(now.month);
  record.day = static_cast<DWORD>(now.day);
  record.dayOfWeek = static_cast<DWORD>(now.dayOfWeek);
  record.hour = static_cast<DWORD>(now.hour);
  record.minute = static_cast<DWORD>(now.minute);
  record.second = static_cast<DWORD>(now.second);
  switch (c.kind) {
    case kScheduleNow:
      break;
    case kScheduleOnce: {
      // The division below drops the fraction toward zero. With 10:00 chosen, 10:00:59 gives -59 /
      // 60 = 0 and passes, while 10:01:00 gives -1 and is refused.
      const long long then = SecondsOf(c.year, c.month, c.day, c.hour, c.minute, 0);
      const long long at = SecondsOf(now.year, now.month, now.day, now.hour, now.minute, now.second);
      // Whole minutes of the difference: half a minute back still passes.
      if ((then - at) / 60 < 0) {
        Show(ui, kMsgOnceInPast);
        return false;
      }
      record.month = static_cast<DWORD>(c.month);
      record.day = static_cast<DWORD>(c.day);
      record.year = static_cast<DWORD>(c.year);
      record.second = 0;
      break;
    }
    case kScheduleHourly:
      if (c.everyHours == 0 && c.everyMinutes == 0) {
        Show(ui, kMsgIntervalBothZero);
        return false;
      }
      record.everyHour = static_cast<DWORD>(c.everyHours);
      record.everyMinute = static_cast<DWORD>(c.everyMinutes);
      break;
    case kScheduleDaily: {
      bool any = false;
      for (size_t i = 0; i < 7; ++i) {
        record.weekdays[i] = c.weekdays[i] ? 1 : 0;
        any = any || c.weekdays[i];
      }
      if (!any) {
        Show(ui, kTextNoWeekday);
        return false;
      }
      break;
    }
    case kScheduleWeekly:
      // The copied record may still hold the days of an earlier daily schedule, so they are
      // cleared before the one day is set.
      record.weekdays.fill(0);
      if (c.weekdayIndex >= 0 && c.weekdayIndex < 7) record.weekdays[static_cast<size_t>(c.weekdayIndex)] = 1;
      break;
    case kScheduleMonthly:
      record.monthlyDay = static_cast<DWORD>(c.monthlyDay);
      break;
    default:
      break;
  }
  // An immediate job keeps the full current time set above. The repeating kinds take only the time
  // of day from the page and keep the date of saving.
  if (c.kind != kScheduleNow) {
    record.hour = static_cast<DWORD>(c.hour);
    record.minute = static_cast<DWORD>(c.minute);
    if (c.kind != kScheduleOnce) record.second = 0;
  }
  document.m_migration.mode = c.settings.mode;
  document.m_migration.idleTime = c.settings.idleTime;
  document.m_migration.retryTime = c.settings.retryTime;
  document.m_migration.priority = c.settings.priority;
  document.m_migrationSchedule = record;
  return true;
}

// Answers 0 when all is well, -1 to stay on the current page, or the number of the step to go back
// to. The schedule is saved first, so it stays in the document even if the source or the
// destinations are then refused.
int ValidateSelection(IUiServices& ui, const ValidationInput& input) {
  if (input.saveSchedulePage && !input.saveSchedulePage()) return -1;
  if (!input.sourcePageExists || WithoutTrailingSeparators(input.sourceFolder).IsEmpty()) {
    Show(ui, kMsgNoSourceFolder);
    return 2;
  }
  // Joining the paths before trimming makes a list of nothing but blank entries count as no
  // destination.
  CString joined;
  for (const CString& d : input.destinations) joined += d;
  joined.Trim();
  if (!input.destinationPageExists || joined.IsEmpty()) {
    Show(ui, kMsgNoDestination);
    return 3;
  }
  return 0;
}

CString SummaryPath(const CString& path) {
  CString out = path;
  // HasDriveLetter has already limited the first character to a plain letter, so subtracting 32 is
  // enough: "d:\sets" becomes "D:\sets".
  if (HasDriveLetter(out)) out.SetAt(0, static_cast<char16_t>(out[0] >= u'a' ? out[0] - 32 : out[0]));
  // A mapped drive's path reads as the Linux folder it names.
  return platform::ShownPath(out.str());
}

CString SummaryDestinations(const std::vector<CString>& destinations) {
  CString out;
  for (size_t i = 0; i < destinations.size(); ++i) {
    if (i) out += u"\r\n";
    out += SummaryPath(destinations[i]);
  }
  return out;
}

UINT ModeTextId(DWORD mode) { return mode == 1 ? 623 : 622; }

UINT ScheduleTextId(DWORD category) {
  switch (category) {
    case kScheduleNow: return 496;
    case kScheduleOnce: return 497;
    case kScheduleHourly: return 617;
    case kScheduleDaily: return 618;
    case kScheduleWeekly: return 619;
    case kScheduleMonthly: return 620;
    case kScheduleContinuous: return 621;
    default: return 0;
  }
}

// Gives the time to write the set to the first destination that lies on an optical drive, in whole
// seconds rounded up. At 12 MB per second, 100000000 bytes are divided by 12582912 and give "8". A
// speed that cannot be read gives "1", and no match at all gives "N/A".
CString EstimateText(const std::vector<CString>& destinations, const std::vector<COpticalDriveEntry>& drives,
                     const std::function<CString(const COpticalDriveEntry&)>& speedText, ULONGLONG setBytes) {
  for (const CString& destination : destinations) {
    const CString wanted = WithoutTrailingSeparators(destination);
    for (const COpticalDriveEntry& drive : drives) {
      const CString root = WithoutTrailingSeparators(drive.drivePath);
      if (root.IsEmpty() || wanted.GetLength() < root.GetLength()) continue;
      if (wanted.Left(root.GetLength()).CompareNoCase(root.GetString()) != 0) continue;
      // The root has to end at a separator or at the path's end, otherwise "/media/cd" would also
      // match "/media/cd1/sets".
      if (wanted.GetLength() > root.GetLength() && wanted[root.GetLength()] != u'\\' &&
          wanted[root.GetLength()] != u'/')
        continue;
      // Only the first destination on an optical drive counts.
      CString speed = speedText ? speedText(drive) : CString();
      speed.Replace(u"MB", u"");
      speed.Trim();
      long long mbPerSecond = 0;
      // Reading stops at the first character that is not a digit. The limit holds the number below
      // ten million, so the multiplication into bytes cannot overflow.
      for (int i = 0; i < speed.GetLength() && speed[i] >= u'0' && speed[i] <= u'9' && mbPerSecond < 1000000; ++i)
        mbPerSecond = mbPerSecond * 10 + (speed[i] - u'0');
      long long estimate = 1;
      if (mbPerSecond > 0) {
        const ULONGLONG bytesPerSecond = static_cast<ULONGLONG>(mbPerSecond) * 1048576ULL;
        estimate = static_cast<long long>((setBytes + bytesPerSecond - 1) / bytesPerSecond);
        if (estimate < 1) estimate = 1;
      }
      CString text;
      text.Format(u"%d", static_cast<int>(estimate));
      return text;
    }
  }
  return CString(u"N/A");
}

CMigrationCountdown::CMigrationCountdown(IUiServices& ui, ICountdownTimer& timer, std::function<void()> start,
                                         std::function<LocalMoment()> now)
    : m_ui(ui), m_timer(timer), m_start(std::move(start)), m_now(std::move(now)) {}

void CMigrationCountdown::OnShown() {
  m_display.status = MigrateText(kTextCountdownRunning);
  m_display.seconds.Empty();
  m_display.stopEnabled = true;
  m_display.position = kTicks;
  m_running = true;
  m_timer.Start(kTickMs);
}

void CMigrationCountdown::OnHidden() {
  // A count-down nobody sees must not start a job.
  if (!m_running) return;
  m_timer.Kill();
  m_running = false;
}

// The position counts ticks down from kTicks, and the text scales them so that the whole run
// stands for 60 seconds. It shows the value after this tick, so 0 is written just before Finish
// starts the job.
void CMigrationCountdown::OnTick() {
  if (!m_running) return;
  m_display.seconds.Format(MigrateText(kTextSecondsLeft).GetString(), (m_display.position - 1) * 60 / kTicks);
  --m_display.position;
  if (m_display.position <= 0) Finish();
}

// Also starts the job when no count-down is running. As in Finish, the running flag is cleared
// before the callback, which therefore finds the count-down ended.
void CMigrationCountdown::OnStartNow() {
  if (m_running) m_timer.Kill();
  m_running = false;
  if (m_start) m_start();
}

void CMigrationCountdown::OnStop() {
  if (!m_running) return;
  // The timer stands still while the question is open, so the job cannot start under it. The
  // position is kept, and after a "no" the count-down goes on from there.
  m_timer.Kill();
  if (m_ui.MessageBox(MigrateText(kMsgStopCountdown), kMbYesNo, kMsgStopCountdown) == kIdYes) {
    m_running = false;
    EndWithDate();
    return;
  }
  m_timer.Start(kTickMs);
}

void CMigrationCountdown::EndWithDate() {
  const LocalMoment at = m_now ? m_now() : LocalNow();
  m_display.status.Format(MigrateText(kTextStoppedAt).GetString(), at.month, at.day, at.year, at.hour, at.minute);
  m_display.stopEnabled = false;
}

void CMigrationCountdown::Finish() {
  m_timer.Kill();
  m_running = false;
  if (m_start) m_start();
}

// The outcome is kStarted only once the scheduler has taken the job. A refused name or a failed
// step returns earlier and leaves the edited job in place. The trimmed name is written back to the
// document even when it is then refused.
StartResult StartMigration(IUiServices& ui, CTarvik32Doc& document, IMigrationJobs& jobs, int editedJobId) {
  StartResult result;
  CString name = document.m_migrationJobName;
  name.Trim();
  document.m_migrationJobName = name;
  // The job being edited keeps its own name.
  if (jobs.JobNameExists(name, editedJobId)) {
    Show(ui, kMsgJobNameUsed);
    return result;
  }
  if (IsValidJobName(name) != 0) {
    Show(ui, kMsgJobNameInvalid);
    return result;
  }
  // Always a new file under the next free id: the edited job stays until
  // its successor is with the scheduler.
  document.m_jobId = 0;
  if (!jobs.WriteJob(document, result.jobFile)) {
    result.outcome = StartResult::kWriteFailed;
    return result;
  }
  // Here 0 means success, whereas for DeleteJobAndWait below 0 means failure. After a failed
  // hand-over the written file is not removed, and the result still carries its path.
  if (jobs.SendJob(result.jobFile) != 0) {
    Show(ui, kMsgHandOverFailed);
    result.outcome = StartResult::kHandOverFailed;
    return result;
  }
  // A failed deletion is told to the user but does not change the outcome, as the new job is
  // already with the scheduler.
  if (editedJobId > 0 && jobs.DeleteJobAndWait(editedJobId) == 0) Show(ui, kMsgDeleteOldJobFailed);
  document.ResetMigrationMediaOptions();
  result.outcome = StartResult::kStarted;
  return result;
}

int CMigrateWizard::Show(int page, std::initializer_list<int> normalButtons, int selected, int remembered) {
  if (m_hooks.showPage) m_hooks.showPage(page);
  for (int button : normalButtons) m_frame.SetButtonNormal(button);
  m_frame.SelectStep(selected);
  m_frame.RememberStep(remembered);
  return page;
}

// Answers the page now shown, or 0 when the page stays as it is: without a frame, during a
// count-down, after a refused schedule page, and for steps 5 and 6.
int CMigrateWizard::GoToStep(int step) {
  if (!m_frame.Exists() || (m_hooks.countdownRunning && m_hooks.countdownRunning())) return 0;
  switch (step) {
    case 2: return Show(2, {1}, 2, 2);
    case 3: return Show(3, {1, 2}, 3, 3);
    case 4: {
      const int back = ValidateSelection(m_ui, m_hooks.validation ? m_hooks.validation() : ValidationInput{});
      if (back < 0) return 0;
      // The step to go back to is 2 or 3, and neither validates, so this call goes one level deep
      // at most.
      if (back > 0) return GoToStep(back);
      return Show(4, {1, 2, 3}, 4, 1);
    }
    case 5:
      for (int button : {1, 2}) m_frame.SetButtonNormal(button);
      m_frame.SelectStep(5);
      return 0;
    case 6:
      m_document.ShowMigrationOptionsSheet();
      return 0;
    default: return Show(1, {2}, 1, 1);
  }
}

CMigrationJobs::CMigrationJobs(IUiServices& ui, CString dataFolder, std::string programFolder)
    : m_ui(ui), m_dataFolder(std::move(dataFolder)), m_programFolder(std::move(programFolder)) {}

int CMigrationJobs::DeleteJobAndWait(int jobId) {
  CSchedulerJobs scheduler(m_ui, m_programFolder);
  // The leading colons pick the free function; without them the name would mean this method
  // itself.
  return ::DeleteJobAndWait(CJobPaths(m_dataFolder), scheduler, jobId);
}

bool CMigrationJobs::JobNameExists(const CString& name, int exceptId) {
  return CJobPaths(m_dataFolder).JobNameExists(name, exceptId);
}

bool CMigrationJobs::WriteJob(CTarvik32Doc& document, CString& savedPath) {
  JobFileEnvironment environment;
  // With no data folder given, the environment keeps its own default. The lambda holds its own
  // copy of the folder and so does not depend on this object.
  if (!m_dataFolder.IsEmpty()) {
    const CString folder = m_dataFolder;
    environment.dataFolder = [folder] { return folder; };
  }
  environment.store.programFolder = m_programFolder;
  CJobFileWriter writer(document, environment);
  if (!writer.WriteMigrationJob(CString())) return false;
  savedPath = document.m_jobFilePath;
  return true;
}

// A client that did not load answers -1, which StartMigration treats like any other failed
// hand-over.
int CMigrationJobs::SendJob(const CString& savedPath) {
  CJobServiceClient client(m_ui, m_programFolder);
  if (!client.IsLoaded()) return -1;
  return client.SendJob(savedPath);
}

}  // namespace vaultdesk::migrate
