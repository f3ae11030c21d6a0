// The migration wizard's schedule page over its controls by id: the kind
// radios show the kind's own controls and hide the others', the mode radios
// enable the low-priority settings, the once date's day follows its month
// and year, and saving reads the controls into ScheduleControls for
// SaveSchedulePage. The wx view draws the controls and forwards clicks.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/tools/migrate/MigrationWizard.h"

namespace vaultdesk::migrate {

// Control ids of the schedule page.
namespace schedule_ids {
inline constexpr int kNow = 5775, kOnce = 1146, kHourly = 5782, kDaily = 1148, kWeekly = 5771, kMonthly = 5772,
                     kContinuous = 5774;
inline constexpr int kStartLabel = 1073, kStartLabel2 = 5780, kStartTime = 1205;
inline constexpr int kMonth = 1051, kMonthLabel = 1175, kDay = 1206, kYear = 1207;
inline constexpr int kEveryHours = 5787, kEveryMinutes = 5929, kHoursLabel = 5788, kMinutesLabel = 5789,
                     kEveryLabel = 5930;
inline constexpr int kWeekdayArea = 5778, kFirstWeekday = 1222;  // 1222-1228, Sunday first
inline constexpr int kWeekday = 1076, kWeekdayLabel = 1075;
inline constexpr int kMonthlyLabel = 1077, kMonthlyLabel2 = 1078;
inline constexpr int kStandard = 5776, kLow = 1012;
inline constexpr int kIdleSpin = 5994, kIdle = 5996, kRetrySpin = 5995, kRetry = 5997, kPriority = 1345;
}  // namespace schedule_ids

class CSchedulePage {
 public:
  CSchedulePage(options::IOptionPageControls& controls, IUiServices& ui, CTarvik32Doc& document)
      : m_controls(controls), m_ui(ui), m_document(document) {}

  // The document's schedule and settings into the controls (also command
  // 32786, after the document's reset).
  void Load();
  void OnCommand(int id, int code);
  // The kind's controls shown, the others hidden.
  void ShowKind(DWORD kind);
  // What the controls hold.
  ScheduleControls Read() const;
  // Saving on the way to the start page (SaveSchedulePage's checks).
  bool Save(const LocalMoment& now);
  DWORD Kind() const { return m_kind; }

 private:
  void EnableLowPriority(bool enabled);
  void ClampDay();

  options::IOptionPageControls& m_controls;
  IUiServices& m_ui;
  CTarvik32Doc& m_document;
  DWORD m_kind = kScheduleNow;
};

}  // namespace vaultdesk::migrate
