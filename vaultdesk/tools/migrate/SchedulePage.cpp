/*
 * Carries the migration schedule from the document to the page's controls and back. Load fills the
 * controls and ends in ShowKind, which records the kind in m_kind; later clicks reach OnCommand,
 * which calls ShowKind again or switches the mode. Save gathers the controls through Read and
 * hands the result to SaveSchedulePage. A click on a kind radio puts the category into the
 * document at once, while dates, times and settings wait for Save.
 */
#include "vaultdesk/tools/migrate/SchedulePage.h"

#include "jobdef/document/Tarvik32Doc.h"

#include <cstdlib>
#include <iterator>
#include <vector>

namespace vaultdesk::migrate {
namespace {

using namespace schedule_ids;
using options::kChecked;
using options::kUnchecked;

// Position plus one is the ScheduleKind value: kWeekly at index 4 is kind 5. ShowKind and
// OnCommand both convert that way, so the order here has to follow the enum.
constexpr int kKindRadios[] = {kNow, kOnce, kHourly, kDaily, kWeekly, kMonthly, kContinuous};

// Takes the leading number through atoi, so an empty or non-numeric field counts as 0 and "12x" as
// 12.
int Number(const CString& text) {
  const std::string digits = platform::ToUtf8(text.str());
  return std::atoi(digits.c_str());
}

CString Text(long value) {
  CString text;
  text.Format(u"%ld", value);
  return text;
}

std::vector<int> KindControls(DWORD kind) {
  std::vector<int> ids;
  if (kind != kScheduleNow) ids = {kStartLabel, kStartLabel2, kStartTime};
  switch (kind) {
    case kScheduleOnce: ids.insert(ids.end(), {kMonth, kMonthLabel, kDay, kYear}); break;
    case kScheduleHourly:
      ids.insert(ids.end(), {kEveryHours, kEveryMinutes, kHoursLabel, kMinutesLabel, kEveryLabel});
      break;
    case kScheduleDaily:
      ids.push_back(kWeekdayArea);
      for (int i = 0; i < 7; ++i) ids.push_back(kFirstWeekday + i);
      break;
    case kScheduleWeekly: ids.insert(ids.end(), {kWeekday, kWeekdayLabel}); break;
    case kScheduleMonthly: ids.insert(ids.end(), {kDay, kMonthlyLabel, kMonthlyLabel2}); break;
    default: break;
  }
  return ids;
}

// Ids shared between kinds, such as kDay, come out more than once, which does no harm as the list
// serves to hide controls. Continuous needs no round of its own: it has just the start-time
// controls, which other kinds bring in.
std::vector<int> AllKindControls() {
  std::vector<int> all;
  for (DWORD kind = kScheduleNow; kind <= kScheduleMonthly; ++kind)
    for (int id : KindControls(kind)) all.push_back(id);
  return all;
}

}  // namespace

void CSchedulePage::Load() {
  const JobSchedule& s = m_document.m_migrationSchedule;
  const MigrationSettings& m = m_document.m_migration;
  m_controls.Enable(kContinuous, false);
  m_controls.SetText(kStartTime, [&] {
    CString t;
    t.Format(u"%02u:%02u", static_cast<unsigned>(s.hour), static_cast<unsigned>(s.minute));
    return t;
  }());
  m_controls.SetSelection(kMonth, s.month >= 1 && s.month <= 12 ? static_cast<int>(s.month) - 1 : 0);
  // One field serves two stored values: the day of the month for a monthly schedule, the once
  // date's day otherwise. Read fills both from it again.
  m_controls.SetText(kDay, Text(s.category == kScheduleMonthly ? s.monthlyDay : s.day));
  m_controls.SetText(kYear, Text(s.year));
  m_controls.SetText(kEveryHours, Text(s.everyHour));
  m_controls.SetText(kEveryMinutes, Text(s.everyMinute));
  int weekday = 0;
  for (int i = 0; i < 7; ++i) {
    m_controls.SetCheck(kFirstWeekday + i, s.weekdays[static_cast<size_t>(i)] ? kChecked : kUnchecked);
    if (s.weekdays[static_cast<size_t>(i)] && weekday == 0) weekday = i;
  }
  m_controls.SetSelection(kWeekday, weekday);
  m_controls.SetText(kIdle, Text(m.idleTime));
  m_controls.SetText(kRetry, Text(m.retryTime));
  m_controls.SetSelection(kPriority, static_cast<int>(m.priority));
  m_controls.SetCheck(kStandard, m.mode == 1 ? kUnchecked : kChecked);
  m_controls.SetCheck(kLow, m.mode == 1 ? kChecked : kUnchecked);
  EnableLowPriority(m.mode == 1);
  // A category outside 1 to 6, continuous included, is shown as now; the document keeps its stored
  // category until a radio is clicked or the page is saved.
  ShowKind(s.category >= kScheduleNow && s.category <= kScheduleMonthly ? s.category : kScheduleNow);
}

void CSchedulePage::ShowKind(DWORD kind) {
  m_kind = kind;
  for (size_t i = 0; i < std::size(kKindRadios); ++i)
    m_controls.SetCheck(kKindRadios[i], i + 1 == kind ? kChecked : kUnchecked);
  // Hiding comes first because kinds share controls: going from once to monthly, kDay is hidden
  // here and shown again by the next loop. In the other order it would stay hidden.
  for (int id : AllKindControls()) m_controls.Show(id, false);
  for (int id : KindControls(kind)) m_controls.Show(id, true);
}

void CSchedulePage::EnableLowPriority(bool enabled) {
  for (int id : {kIdleSpin, kIdle, kRetrySpin, kRetry, kPriority, 1346, 1347, 1348, 1349, 5864, 5865, 5974, 5866})
    m_controls.Enable(id, enabled);
}

// Lowers the day and never raises it: 31 becomes 30 when April is chosen, and stays 30 on going
// back to March.
void CSchedulePage::ClampDay() {
  const int month = m_controls.GetSelection(kMonth) + 1;
  const int last = DaysInMonth(Number(m_controls.GetText(kYear)), month);
  if (Number(m_controls.GetText(kDay)) > last) m_controls.SetText(kDay, Text(last));
}

void CSchedulePage::OnCommand(int id, int code) {
  if ((id == kMonth && code == options::kNotifySelChange) || (id == kYear && code == options::kNotifyChanged)) {
    // Monthly uses the same day field, and its day must not be cut to the length of the hidden
    // once month.
    if (m_kind == kScheduleOnce) ClampDay();
    return;
  }
  if (code != options::kNotifyClicked) return;
  for (size_t i = 0; i < std::size(kKindRadios); ++i) {
    if (id == kKindRadios[i] && id != kContinuous) {
      ShowKind(static_cast<DWORD>(i + 1));
      m_document.m_migrationSchedule.category = static_cast<DWORD>(i + 1);
      return;
    }
  }
  if (id == kStandard || id == kLow) {
    m_controls.SetCheck(kStandard, id == kStandard ? kChecked : kUnchecked);
    m_controls.SetCheck(kLow, id == kLow ? kChecked : kUnchecked);
    EnableLowPriority(id == kLow);
    m_document.SetModifiedFlag(TRUE);
  }
}

ScheduleControls CSchedulePage::Read() const {
  ScheduleControls c;
  c.kind = m_kind;
  c.month = m_controls.GetSelection(kMonth) + 1;
  c.day = Number(m_controls.GetText(kDay));
  c.year = Number(m_controls.GetText(kYear));
  const CString time = m_controls.GetText(kStartTime);
  const int colon = time.Find(u':');
  // "08:30" gives 8 and 30; without a colon the whole text is the hour, so "9" means 9:00.
  c.hour = Number(colon < 0 ? time : time.Left(colon));
  c.minute = colon < 0 ? 0 : Number(time.Mid(colon + 1));
  c.everyHours = Number(m_controls.GetText(kEveryHours));
  c.everyMinutes = Number(m_controls.GetText(kEveryMinutes));
  for (int i = 0; i < 7; ++i) c.weekdays[static_cast<size_t>(i)] = m_controls.GetCheck(kFirstWeekday + i) == kChecked;
  c.weekdayIndex = m_controls.GetSelection(kWeekday);
  c.monthlyDay = Number(m_controls.GetText(kDay));
  auto clamp = [](int v, int lo, int hi) { return static_cast<DWORD>(v < lo ? lo : v > hi ? hi : v); };
  c.settings.mode = m_controls.GetCheck(kLow) == kChecked ? 1 : 0;
  // An empty idle field reads as 0 and is raised to 1, whereas a retry time of 0 is allowed.
  c.settings.idleTime = clamp(Number(m_controls.GetText(kIdle)), 1, 999);
  c.settings.retryTime = clamp(Number(m_controls.GetText(kRetry)), 0, 999);
  c.settings.priority = clamp(m_controls.GetSelection(kPriority), 0, 2);
  return c;
}

bool CSchedulePage::Save(const LocalMoment& now) { return SaveSchedulePage(m_ui, Read(), now, m_document); }

}  // namespace vaultdesk::migrate
