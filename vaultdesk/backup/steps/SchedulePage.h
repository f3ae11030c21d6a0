// The schedule page (step 3 of every backup job): one of seven categories
// (now, once, hourly, daily, weekly, monthly, continuous) with the date,
// time, interval, weekdays or day of month the category needs, and for
// file and image jobs the choice of a full or an incremental backup.
//
// The page keeps its settings in its controls and members; it writes them
// into the document's backup schedule only when the backup page checks the
// job (ApplySchedule). A refused schedule leaves the document's record as
// it was: the page works on a copy and stores it only when accepted.
//
// The current time comes from an injected clock (the document's by
// default), so that the tests fix it.
//
// Main thread only.
#pragma once

#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/backup/options/OptionPage.h"

#include <array>
#include <functional>
#include <string>

namespace vaultdesk::backup {

namespace schedule_ids {
// The category radios in the order of their group (index = category - 1).
inline constexpr std::array<int, 7> kCategoryRadios = {5775, 1146, 5782, 1148, 5771, 5772, 5774};
inline constexpr int kStartTime = 1205, kDay = 1206, kYear = 1207, kIntervalHours = 5787, kIntervalMinutes = 5929;
inline constexpr int kFirstWeekdayCheck = 1222;  // Sunday; to 1228, Saturday
inline constexpr int kWeekdayCombo = 1076, kMonthCombo = 1051;
inline constexpr int kFull = 1470, kIncremental = 1471, kFullLabel = 1472, kIncrementalLabel = 1473;
inline constexpr int kBackupTypeGroup = 1474, kCategoryGroup = 5773;
inline constexpr int kWeekdayGroup = 5778, kWeekdayLabel = 5783;
inline constexpr int kDetailsGroup = 1073, kStartLabel = 5780, kHoursLabel = 5788, kMinutesLabel = 5789;
inline constexpr int kHoursUnit = 5930, kMonthLabel = 1175, kWeekdayComboLabel = 1075;
inline constexpr int kDayLabel = 1077, kDayUnit = 1078;
inline constexpr int kHelp = 1084;
}  // namespace schedule_ids

// The date and time controls of the page, by control id. Each holds a
// whole local date and time and shows the part its format names.
class IDateTimeControls {
 public:
  virtual ~IDateTimeControls() = default;
  virtual SYSTEMTIME GetDateTime(int id) const = 0;
  virtual void SetDateTime(int id, const SYSTEMTIME& value) = 0;
  // The display format in the picture-string form of date-time controls
  // ("h':'mm':'ss tt", "H", "yyyy", ...).
  virtual void SetFormat(int id, const CString& format) = 0;
};

// The time locale of the user: LC_ALL, else LC_TIME, else LANG.
std::string UserTimeLocale();
// The start time's format: a 12-hour clock with AM/PM for an en_US time
// locale, else a 24-hour clock.
CString StartTimeFormat(const std::string& timeLocale);

class CSchedulePage : public CBackupScheduleView {
 public:
  struct Environment {
    std::function<SYSTEMTIME()> clock;           // local now; empty: the document's
    std::function<std::string()> timeLocale;     // empty: UserTimeLocale
  };

  // `controls` and `times` are the page's own (not owned; they outlive it).
  CSchedulePage(const BackupStepContext& context, options::IOptionPageControls& controls, IDateTimeControls& times,
                Environment environment = {});
  // A page attached to the document leaves it.
  ~CSchedulePage() override;
  CSchedulePage(const CSchedulePage&) = delete;
  CSchedulePage& operator=(const CSchedulePage&) = delete;

  // Told when the controls below the category group move: up for a
  // continuous job (no backup type group), back down for the others.
  std::function<void(bool continuousLayout)> onAdjustLayout;
  // Told when the category's controls have been shown (the others hidden),
  // so the view can fit what is on show inside the page.
  std::function<void()> onControlsShown;

  // Once, when the page's window exists.
  void OnInitDialog();
  // Each time the page is shown: a job kind other than the last one seen
  // starts from the default schedule.
  void OnShowWindow();
  // A control's command (options::kNotify* code), or kCmdRefreshPage.
  void OnCommand(int id, int code);

  int ApplySchedule() override;
  int GetCategory() override;
  void LoadSchedule() override;
  void ShowScheduleDetails(bool show);
  void ShowWeekdayChecks(bool show);

 private:
  void ReadControls();
  void FillControls();
  void AdjustForJobKind();
  void ShowCategoryControls();
  void OnCategoryChange();
  void OnMonthOrYearChange();
  SYSTEMTIME Now() const;
  DWORD JobKind() const;

  BackupStepContext m_context;
  options::IOptionPageControls& m_controls;
  IDateTimeControls& m_times;
  Environment m_environment;

  int m_category = 0;  // 0 to 6
  SYSTEMTIME m_start{}, m_year{}, m_day{}, m_intervalHours{}, m_intervalMinutes{};
  std::array<int, 7> m_weekdays{};
  int m_weekdayIndex = 0;
  int m_monthIndex = 0;
};

}  // namespace vaultdesk::backup
