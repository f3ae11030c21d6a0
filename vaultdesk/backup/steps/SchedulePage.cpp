/*
 * Drives the schedule step of a job: it turns the document's schedule record into control states
 * and back. LoadSchedule copies the record into the members and ShowCategoryControls shows what
 * the chosen category needs, then FillControls writes the members to the controls. A user's change
 * travels the other way first: ReadControls takes the controls into the members before anything is
 * redrawn, or FillControls would write old values over it. ApplySchedule reads the controls once
 * more, checks them against the current time and stores the record. m_category counts from 0,
 * while the record's category counts from 1.
 */
#include "vaultdesk/backup/steps/SchedulePage.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "platform/core/FileTime.h"
#include "vaultdesk/backup/steps/ContinuousFilterPage.h"
#include "vaultdesk/backup/steps/StepStrings.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

namespace vaultdesk::backup {

namespace {

using options::kChecked;
using options::kUnchecked;
namespace sid = schedule_ids;

// The date and time controls hidden together when no category needs them.
constexpr int kDetailControls[] = {sid::kDetailsGroup, sid::kStartLabel, sid::kHoursLabel, sid::kMinutesLabel,
                                   sid::kIntervalHours, sid::kStartTime, sid::kDay, sid::kWeekdayCombo,
                                   sid::kMonthCombo, sid::kYear, sid::kMonthLabel, sid::kWeekdayComboLabel,
                                   sid::kDayLabel, sid::kDayUnit, sid::kHoursUnit, sid::kIntervalMinutes};

// Shown for file and image jobs and hidden as one set for continuous jobs.
constexpr int kBackupTypeControls[] = {sid::kFull, sid::kIncremental, sid::kFullLabel, sid::kIncrementalLabel,
                                       sid::kBackupTypeGroup};

// Returns 0 for Sunday to 6 for Saturday. Adding 11 keeps the sum positive for days before 1970,
// where the remainder can be as low as -6: day 0 gives 11 % 7 = 4, Thursday, and day -1 gives 10 %
// 7 = 3, Wednesday.
int WeekdayOf(int year, int month, int day) {
  // 1970-01-01 was a Thursday (4).
  const std::int64_t days = platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<int>(((days % 7) + 11) % 7);
}

// The years are the range a FILETIME-based SYSTEMTIME allows. The month is tested before
// DaysInMonth is asked, so that call gets a month from 1 to 12.
bool ValidDate(int year, int month, int day) {
  return year >= 1601 && year <= 30827 && month >= 1 && month <= 12 && day >= 1 &&
         day <= platform::DaysInMonth(year, month);
}

// A date and time of the calendar (the day limited to its month), its
// weekday worked out.
SYSTEMTIME MakeTime(int year, int month, int day, int hour, int minute, int second) {
  year = std::clamp(year, 1601, 30827);
  month = std::clamp(month, 1, 12);
  // Year and month must be limited first, because the day's upper end depends on both: 31 February
  // 2023 becomes 28 February, and in 2024 the 29th.
  day = std::clamp(day, 1, platform::DaysInMonth(year, month));
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wDayOfWeek = static_cast<WORD>(WeekdayOf(year, month, day));
  t.wHour = static_cast<WORD>(std::clamp(hour, 0, 23));
  t.wMinute = static_cast<WORD>(std::clamp(minute, 0, 59));
  t.wSecond = static_cast<WORD>(std::clamp(second, 0, 59));
  return t;
}

// Seconds of a local date and time on one scale, for differences.
std::int64_t Seconds(const SYSTEMTIME& t) {
  // No time zone or clock change is taken into account, so a difference is one of wall-clock
  // readings.
  return platform::DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
}

// The ids must run without a gap from first, as the weekdays and months do in the string table.
std::vector<CString> Texts(UINT first, UINT count) {
  std::vector<CString> texts;
  for (UINT i = 0; i < count; ++i) texts.push_back(StepString(first + i));
  return texts;
}

}  // namespace

std::string UserTimeLocale() {
  // A variable that is set but empty counts as unset, and the next one is tried.
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return {};
}

CString StartTimeFormat(const std::string& timeLocale) {
  // Compares the beginning, so a value with an encoding such as en_US.UTF-8 matches too.
  const bool us = timeLocale.rfind("en_US", 0) == 0;
  return CString(us ? u"h':'mm':'ss tt" : u"H':'mm':'ss");
}

CSchedulePage::CSchedulePage(const BackupStepContext& context, options::IOptionPageControls& controls,
                             IDateTimeControls& times, Environment environment)
    : m_context(context), m_controls(controls), m_times(times), m_environment(std::move(environment)) {
  // Filled in here so that OnInitDialog can call it without a test; calling an empty std::function
  // throws.
  if (!m_environment.timeLocale) m_environment.timeLocale = UserTimeLocale;
  // The times hold the current time until a schedule is loaded.
  m_start = m_year = m_day = m_intervalHours = m_intervalMinutes = Now();
}

// The injected clock goes before the document's, and the system's local time serves when there is
// neither.
SYSTEMTIME CSchedulePage::Now() const {
  if (m_environment.clock) return m_environment.clock();
  if (m_context.document) return m_context.document->LocalNow();
  SYSTEMTIME now{};
  platform::GetLocalTime(&now);
  return now;
}

// A page without a document behaves as for a file backup.
DWORD CSchedulePage::JobKind() const { return m_context.document ? m_context.document->m_jobKind : kJobKindFileBackup; }

void CSchedulePage::OnInitDialog() {
  m_times.SetFormat(sid::kStartTime, StartTimeFormat(m_environment.timeLocale()));
  m_times.SetFormat(sid::kDay, u"d");
  m_times.SetFormat(sid::kIntervalHours, u"H");
  m_times.SetFormat(sid::kYear, u"yyyy");
  m_times.SetFormat(sid::kIntervalMinutes, u"m");
  m_controls.SetText(sid::kFullLabel, StepString(kTextFullLabel));
  m_controls.SetText(sid::kIncrementalLabel, StepString(kTextIncrementalLabel));
  // LoadSchedule changes this check only for a document whose backup type it knows, so full stays
  // the choice otherwise.
  m_controls.SetCheck(sid::kFull, kChecked);
  LoadSchedule();
}

// The default schedule is taken once per job kind: the kind is remembered in the host, so going
// back and forth between steps keeps the settings. Without a host nothing is remembered and each
// showing resets the schedule.
void CSchedulePage::OnShowWindow() {
  if (!m_context.document) return;
  const int kind = static_cast<int>(JobKind());
  if (m_context.host && m_context.host->scheduleKindSeen == kind) return;
  m_context.document->ResetBackupSchedule();
  LoadSchedule();
  if (m_context.host) m_context.host->scheduleKindSeen = kind;
}

void CSchedulePage::OnCommand(int id, int code) {
  if (id == kCmdRefreshPage) {
    if (m_context.document) m_context.document->ResetBackupSchedule();
    LoadSchedule();
    return;
  }
  // The category is not taken from the id; OnCategoryChange finds it by reading the radios.
  const auto& radios = sid::kCategoryRadios;
  if (code == options::kNotifyClicked && std::find(radios.begin(), radios.end(), id) != radios.end())
    return OnCategoryChange();
  if ((id == sid::kMonthCombo && code == options::kNotifySelChange) || (id == sid::kYear && code == options::kNotifyChanged))
    OnMonthOrYearChange();
}

// When no radio is checked, m_category keeps its former value.
void CSchedulePage::ReadControls() {
  for (size_t i = 0; i < sid::kCategoryRadios.size(); ++i)
    if (m_controls.GetCheck(sid::kCategoryRadios[i]) == kChecked) {
      m_category = static_cast<int>(i);
      break;
    }
  m_start = m_times.GetDateTime(sid::kStartTime);
  m_day = m_times.GetDateTime(sid::kDay);
  m_year = m_times.GetDateTime(sid::kYear);
  m_intervalHours = m_times.GetDateTime(sid::kIntervalHours);
  m_intervalMinutes = m_times.GetDateTime(sid::kIntervalMinutes);
  for (int i = 0; i < 7; ++i) m_weekdays[static_cast<size_t>(i)] = m_controls.GetCheck(sid::kFirstWeekdayCheck + i) == kChecked;
  // Limiting the selection turns a list without one, reported as a negative index, into the first
  // entry, so that it can index m_weekdays or give a month.
  m_weekdayIndex = std::clamp(m_controls.GetSelection(sid::kWeekdayCombo), 0, 6);
  m_monthIndex = std::clamp(m_controls.GetSelection(sid::kMonthCombo), 0, 11);
}

void CSchedulePage::FillControls() {
  for (size_t i = 0; i < sid::kCategoryRadios.size(); ++i)
    m_controls.SetCheck(sid::kCategoryRadios[i], static_cast<int>(i) == m_category ? kChecked : kUnchecked);
  m_times.SetDateTime(sid::kStartTime, m_start);
  m_times.SetDateTime(sid::kDay, m_day);
  m_times.SetDateTime(sid::kYear, m_year);
  m_times.SetDateTime(sid::kIntervalHours, m_intervalHours);
  m_times.SetDateTime(sid::kIntervalMinutes, m_intervalMinutes);
  for (int i = 0; i < 7; ++i)
    m_controls.SetCheck(sid::kFirstWeekdayCheck + i, m_weekdays[static_cast<size_t>(i)] ? kChecked : kUnchecked);
  m_controls.SetSelection(sid::kWeekdayCombo, m_weekdayIndex);
  m_controls.SetSelection(sid::kMonthCombo, m_monthIndex);
}

// Answers from the radios as they stand, without touching the members; m_category serves when none
// is checked. Adding 1 gives the record's numbering, 1 to 7.
int CSchedulePage::GetCategory() {
  for (size_t i = 0; i < sid::kCategoryRadios.size(); ++i)
    if (m_controls.GetCheck(sid::kCategoryRadios[i]) == kChecked) return static_cast<int>(i) + 1;
  return m_category + 1;
}

void CSchedulePage::LoadSchedule() {
  // The two branches make the result a temporary copy, which the reference keeps alive to the end
  // of the method.
  const JobSchedule& s = m_context.document ? m_context.document->m_backupSchedule : JobSchedule{};
  const DWORD kind = JobKind();
  // 1. The category; a record holding none shows the first one.
  m_category = s.category >= 1 && s.category <= 7 ? static_cast<int>(s.category) - 1 : 0;
  // 2. The start and the interval, on the start's date. A record whose date
  // is no date of the calendar starts from today.
  int year = static_cast<int>(s.year), month = static_cast<int>(s.month), day = static_cast<int>(s.day);
  // The date is replaced as a whole: a record with month 0 takes today's year and day as well, not
  // just the month.
  if (!ValidDate(year, month, day)) {
    const SYSTEMTIME now = Now();
    year = now.wYear;
    month = now.wMonth;
    day = now.wDay;
  }
  const int second = static_cast<int>(s.second);
  m_start = MakeTime(year, month, day, static_cast<int>(s.hour), static_cast<int>(s.minute), second);
  // Both controls get the same time and show one part of it each. An interval of 2 hours 30
  // minutes is 02:30 in both; ApplySchedule later takes the hour from the first and the minute
  // from the second.
  m_intervalHours = m_intervalMinutes =
      MakeTime(year, month, day, static_cast<int>(s.everyHour), static_cast<int>(s.everyMinute), second);
  // 3. The weekday list: the last weekday the record runs on.
  m_controls.SetItems(sid::kWeekdayCombo, Texts(kTextSunday, 7));
  // Later weekdays replace earlier ones: a record for Monday and Friday selects index 5, Friday. A
  // record without weekdays selects Sunday.
  m_weekdayIndex = 0;
  for (int i = 0; i < 7; ++i)
    if (s.weekdays[static_cast<size_t>(i)]) m_weekdayIndex = i;
  // 4. The day in December, so that every day 1 to 31 can be shown.
  m_day = MakeTime(year, 12, day, m_start.wHour, m_start.wMinute, m_start.wSecond);
  m_year = m_start;
  // 5. The months.
  m_controls.SetItems(sid::kMonthCombo, Texts(kTextJanuary, 12));
  m_monthIndex = m_start.wMonth - 1;
  // 6. The weekday checks.
  for (size_t i = 0; i < 7; ++i) m_weekdays[i] = s.weekdays[i] ? 1 : 0;
  // 7. and 8. The radios the job kind allows.
  for (int radio : sid::kCategoryRadios) m_controls.Enable(radio, true);
  // All radios were enabled just before, so what an earlier job kind disabled does not linger when
  // the kind's own limits are set below.
  ShowScheduleDetails(false);
  ShowWeekdayChecks(false);
  AdjustForJobKind();
  if (kind == kJobKindFileBackup) {
    m_controls.Enable(sid::kCategoryRadios[6], false);
    m_controls.Show(sid::kCategoryRadios[2], true);
  } else if (kind == kJobKindContinuous) {
    m_controls.Enable(sid::kCategoryRadios[0], false);
    m_controls.Enable(sid::kCategoryRadios[1], false);
  } else if (kind == kJobKindImage) {
    m_controls.Enable(sid::kCategoryRadios[2], false);
    m_controls.Enable(sid::kCategoryRadios[6], false);
  }
  // 9. The backup type of file and image jobs.
  const bool continuous = kind == kJobKindContinuous;
  for (int id : kBackupTypeControls) m_controls.Show(id, !continuous);
  if (!continuous && m_context.document) {
    // File and image jobs keep their backup types in separate fields. A value that is neither full
    // nor incremental leaves the two checks as they are.
    const DWORD type = kind == kJobKindImage ? m_context.document->m_imageBackupType : m_context.document->m_backupType;
    if (type == kBackupTypeFull) {
      m_controls.SetCheck(sid::kFull, kChecked);
      m_controls.SetCheck(sid::kIncremental, kUnchecked);
    } else if (type == kBackupTypeIncremental) {
      m_controls.SetCheck(sid::kIncremental, kChecked);
      m_controls.SetCheck(sid::kFull, kUnchecked);
    }
  }
  // 10.
  ShowCategoryControls();
}

void CSchedulePage::AdjustForJobKind() {
  if (onAdjustLayout) onAdjustLayout(JobKind() == kJobKindContinuous);
}

void CSchedulePage::ShowScheduleDetails(bool show) {
  // The weekday box and the details box exclude each other: showing either set hides the other's
  // box, here and in ShowWeekdayChecks.
  if (show) m_controls.Show(sid::kWeekdayGroup, false);
  for (int id : kDetailControls) m_controls.Show(id, show);
}

void CSchedulePage::ShowWeekdayChecks(bool show) {
  m_controls.Show(sid::kWeekdayGroup, show);
  m_controls.Show(sid::kWeekdayLabel, show);
  for (int i = 0; i < 7; ++i) m_controls.Show(sid::kFirstWeekdayCheck + i, show);
  if (show) m_controls.Show(sid::kDetailsGroup, false);
}

// Hides both sets first and then shows what the category uses, so nothing of the former category
// stays visible. The members must be up to date on entry, because FillControls at the end
// overwrites the controls.
void CSchedulePage::ShowCategoryControls() {
  ShowScheduleDetails(false);
  ShowWeekdayChecks(false);
  auto show = [this](std::initializer_list<int> list) {
    for (int id : list) m_controls.Show(id, true);
  };
  // The cases count from 0: 1 is once, 2 hourly, 3 daily, 4 weekly and 5 monthly. The first and
  // the last category need no details and take the default.
  switch (m_category) {
    case 1:
      show({sid::kDetailsGroup, sid::kStartLabel, sid::kStartTime, sid::kDay, sid::kMonthCombo, sid::kMonthLabel,
            sid::kYear});
      // The day in the month of the list, in the day control's year.
      m_day = MakeTime(m_day.wYear, m_monthIndex + 1, m_day.wDay, m_day.wHour, m_day.wMinute, m_day.wSecond);
      break;
    case 2:
      show({sid::kDetailsGroup, sid::kStartLabel, sid::kHoursLabel, sid::kMinutesLabel, sid::kStartTime,
            sid::kIntervalHours, sid::kHoursUnit, sid::kIntervalMinutes});
      break;
    case 3:
      // This call hides the details box, so the start time is shown after it and without that box.
      ShowWeekdayChecks(true);
      show({sid::kStartLabel, sid::kStartTime});
      break;
    case 4:
      show({sid::kDetailsGroup, sid::kStartLabel, sid::kStartTime, sid::kWeekdayCombo, sid::kWeekdayComboLabel});
      break;
    case 5:
      show({sid::kDetailsGroup, sid::kStartLabel, sid::kStartTime, sid::kDay, sid::kDayLabel, sid::kDayUnit});
      // Every day 1 to 31: the day in December.
      m_day = MakeTime(m_day.wYear, 12, m_day.wDay, m_day.wHour, m_day.wMinute, m_day.wSecond);
      break;
    default: break;
  }
  FillControls();
  if (onControlsShown) onControlsShown();
}

void CSchedulePage::OnCategoryChange() {
  // Must come first: it takes the newly checked radio into m_category and saves what the user
  // entered in the controls about to be refilled.
  ReadControls();
  ShowCategoryControls();
}

void CSchedulePage::OnMonthOrYearChange() {
  // The day depends on the month list and the year only for a job that runs once; a monthly job
  // keeps its day in December.
  if (m_category != 1) return;
  ReadControls();
  // Shortens the day where the new month or year needs it: 29 February 2024 becomes 28 February
  // when the year changes to 2023.
  m_day = MakeTime(m_year.wYear, m_monthIndex + 1, m_day.wDay, m_day.wHour, m_day.wMinute, m_day.wSecond);
  FillControls();
}

// Returns 1 when the schedule was stored and 0 when it was refused or there is no document. Each
// refusal returns before the copy is assigned back, so new checks belong above that assignment.
int CSchedulePage::ApplySchedule() {
  if (!m_context.document) return 0;
  ReadControls();
  // The record is changed on a copy and stored only when accepted.
  JobSchedule s = m_context.document->m_backupSchedule;
  s.category = static_cast<DWORD>(m_category + 1);
  // Read once, so that the check for a past start and the stored fields use the same moment.
  const SYSTEMTIME now = Now();
  // The monthly and interval fields start from the current time; the hourly and monthly cases
  // below replace the ones they use.
  s.monthlyYear = now.wYear;
  s.monthlyMonth = now.wMonth;
  s.monthlyDay = now.wDay;
  s.everyHour = now.wHour;
  s.everyMinute = now.wMinute;
  s.intervalSecond = now.wSecond;
  DWORD startYear = now.wYear, startMonth = now.wMonth, startDay = now.wDay;
  // SYSTEMTIME counts Sunday as 0 and the record gets 1 to 7, so a Wednesday, 3, is stored as 4.
  const DWORD startWeekday = now.wDayOfWeek + 1u;
  IUiServices& ui = m_context.ui ? *m_context.ui : m_context.document->Ui();
  switch (m_category + 1) {
    case kScheduleOnce: {
      const SYSTEMTIME at = MakeTime(m_year.wYear, m_monthIndex + 1, m_day.wDay, m_start.wHour, m_start.wMinute, 0);
      // The division cuts toward zero, so the current minute is still accepted. At 10:30:45 a
      // start at 10:30 gives -45 / 60 = 0 and passes, while 10:29 gives -105 / 60 = -1 and is
      // refused.
      if ((Seconds(at) - Seconds(now)) / 60 < 0) {
        ShowStepMessage(ui, kMsgStartInPast);
        return 0;
      }
      startYear = at.wYear;
      startMonth = at.wMonth;
      startDay = at.wDay;
      break;
    }
    case kScheduleHourly:
      s.everyHour = m_intervalHours.wHour;
      s.everyMinute = m_intervalMinutes.wMinute;
      if (s.everyHour == 0 && s.everyMinute == 0) {
        ShowStepMessage(ui, kMsgNoInterval);
        return 0;
      }
      break;
    case kScheduleDaily:
      for (size_t i = 0; i < 7; ++i) s.weekdays[i] = m_weekdays[i] ? 1 : 0;
      if (std::none_of(s.weekdays.begin(), s.weekdays.end(), [](DWORD d) { return d != 0; })) {
        ShowStepMessage(ui, kMsgNoWeekday);
        return 0;
      }
      break;
    case kScheduleWeekly:
      // Clears the weekdays of an earlier daily schedule, leaving exactly one for LoadSchedule to
      // find again.
      s.weekdays.fill(0);
      s.weekdays[static_cast<size_t>(m_weekdayIndex)] = 1;
      break;
    // m_day lies in December here, so a 31 reaches the record uncut.
    case kScheduleMonthly: s.monthlyDay = m_day.wDay; break;
    default: break;
  }
  s.year = startYear;
  s.month = startMonth;
  s.day = startDay;
  s.dayOfWeek = startWeekday;
  s.hour = m_start.wHour;
  s.minute = m_start.wMinute;
  s.second = m_start.wSecond;
  CTarvik32Doc& doc = *m_context.document;
  doc.m_backupSchedule = s;
  const DWORD type = m_controls.GetCheck(sid::kFull) == kChecked ? kBackupTypeFull : kBackupTypeIncremental;
  // A continuous job matches neither branch and leaves both stored types alone.
  if (doc.m_jobKind == kJobKindFileBackup) doc.m_backupType = type;
  else if (doc.m_jobKind == kJobKindImage) doc.m_imageBackupType = type;
  return 1;
}

CSchedulePage::~CSchedulePage() {
  // Asks the view's own document, not m_context.document: a page may have a context document
  // without being attached to it.
  if (GetDocument()) GetDocument()->RemoveView(this);
}

}  // namespace vaultdesk::backup
