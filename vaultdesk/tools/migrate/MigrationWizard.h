// The migration wizard's behaviour without a GUI toolkit: the schedule
// page's save checks, the validation before the start page, the start
// page's summary texts, estimate and count-down, and StartMigration, which
// writes the migration job and hands its id to the scheduler. The wx views
// only draw these and forward their events. User-interface thread only.
#pragma once

#include "jobdef/document/DocumentTypes.h"
#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

class CTarvik32Doc;

namespace vaultdesk::migrate {

// Message and text ids the wizard shows.
inline constexpr UINT kMsgOnceInPast = 29;
inline constexpr UINT kMsgHandOverFailed = 118;
inline constexpr UINT kTextNoWeekday = 199;
inline constexpr UINT kMsgSourceGone = 493;
inline constexpr UINT kMsgDeleteOldJobFailed = 890;
inline constexpr UINT kMsgIntervalBothZero = 933;
inline constexpr UINT kMsgJobNameUsed = 1429;
inline constexpr UINT kMsgJobNameInvalid = 1435;
inline constexpr UINT kMsgStopCountdown = 57721;
inline constexpr UINT kMsgNoSourceFolder = 57722;
inline constexpr UINT kMsgNoDestination = 57723;
inline constexpr UINT kTextCountdownRunning = 822;
inline constexpr UINT kTextSecondsLeft = 884;
inline constexpr UINT kTextStoppedAt = 495;

// The schedule kinds of the schedule page's radios (the record's category).
enum ScheduleKind : DWORD {
  kScheduleNow = 1,
  kScheduleOnce = 2,
  kScheduleHourly = 3,
  kScheduleDaily = 4,
  kScheduleWeekly = 5,
  kScheduleMonthly = 6,
  kScheduleContinuous = 7,
};

// A moment of local time, as the schedule record keeps it.
struct LocalMoment {
  int year = 0;
  int month = 0;      // 1 to 12
  int day = 0;
  int dayOfWeek = 0;  // 1 Sunday to 7
  int hour = 0;
  int minute = 0;
  int second = 0;
};
LocalMoment LocalNow();

// What the schedule page's controls hold when it is saved.
struct ScheduleControls {
  DWORD kind = kScheduleNow;
  int month = 1, day = 1, year = 2000;  // the once date (1051, 1206, 1207)
  int hour = 0, minute = 0;             // the start time 1205
  int everyHours = 0, everyMinutes = 0; // hourly interval 5787, 5929
  std::array<bool, 7> weekdays{};       // daily: 1222-1228, Sunday first
  int weekdayIndex = 0;                 // weekly: combo 1076, 0 Sunday
  int monthlyDay = 1;                   // monthly: 1206
  MigrationSettings settings;           // mode, idle and retry times, priority
};

// Saving the schedule page: the settings and a new record from `now` and the
// controls go into the document; false after message 29 (a once-moment a
// minute or more before now), 933 (hourly 0 h 0 min) or 199 (daily without a
// weekday), the document untouched then.
bool SaveSchedulePage(IUiServices& ui, const ScheduleControls& controls, const LocalMoment& now,
                      CTarvik32Doc& document);

// The days of a month (the once date's day is clamped to it).
int DaysInMonth(int year, int month);

// What the container knows when step 4 is asked for.
struct ValidationInput {
  // Null when the schedule page was never shown (the document's schedule
  // stands then); else its save, which shows its own message on failure.
  std::function<bool()> saveSchedulePage;
  bool sourcePageExists = false;
  CString sourceFolder;  // the checked folder; empty when none
  bool destinationPageExists = false;
  std::vector<CString> destinations;
};
// 0 when the start page may be shown; else the step to show instead (after
// message 57722 or 57723), or -1 to stay where the wizard is.
int ValidateSelection(IUiServices& ui, const ValidationInput& input);

// The start page's summary texts.
CString SummaryPath(const CString& path);  // a mapped drive's as its Linux path, else the letter upper-cased
CString SummaryDestinations(const std::vector<CString>& destinations);
UINT ModeTextId(DWORD mode);              // 622 standard, 623 low priority
UINT ScheduleTextId(DWORD category);      // 496 ... 621; 0 for none

// The estimated time: for the first destination on an optical drive, the
// set size over the drive's speed ("<n> MB", megabytes per second), rounded
// up, at least 1; "N/A" when no destination is on an optical drive.
CString EstimateText(const std::vector<CString>& destinations, const std::vector<COpticalDriveEntry>& drives,
                     const std::function<CString(const COpticalDriveEntry&)>& speedText, ULONGLONG setBytes);

// The 600 ms timer the count-down runs on (a wx timer in the view, a
// test's fake clock in the tests).
class ICountdownTimer {
 public:
  virtual ~ICountdownTimer() = default;
  virtual void Start(unsigned milliseconds) = 0;
  virtual void Kill() = 0;
};

// The start page's count-down: 100 ticks of 600 ms, then the start. It runs
// only while the page is shown: hiding the page stops it, so the job never
// starts after the user has left the page.
class CMigrationCountdown {
 public:
  static constexpr unsigned kTickMs = 600;
  static constexpr int kTicks = 100;

  struct Display {
    CString status;   // 5884
    CString seconds;  // 5883
    int position = 0; // the bar
    bool stopEnabled = false;
  };

  CMigrationCountdown(IUiServices& ui, ICountdownTimer& timer, std::function<void()> start,
                      std::function<LocalMoment()> now = LocalNow);

  void OnShown();
  void OnHidden();
  // One timer tick; at 0 the timer is killed and the start runs.
  void OnTick();
  // Button 5887.
  void OnStartNow();
  // Button 5888: asks 57721; Yes ends the count-down with text 495 and the
  // date, No lets it run on from where it was.
  void OnStop();
  // The display after a failed write (as after a confirmed stop).
  void EndWithDate();

  bool Running() const { return m_running; }
  const Display& Shown() const { return m_display; }

 private:
  void Finish();

  IUiServices& m_ui;
  ICountdownTimer& m_timer;
  std::function<void()> m_start;
  std::function<LocalMoment()> m_now;
  bool m_running = false;
  Display m_display;
};

// What StartMigration needs from the job service and the job files.
class IMigrationJobs {
 public:
  virtual ~IMigrationJobs() = default;
  // 1 once the edited job's file is gone, 0 when it stays.
  virtual int DeleteJobAndWait(int jobId) = 0;
  // Another job's file holds the name; the job of `exceptId` (the one
  // being edited) does not count.
  virtual bool JobNameExists(const CString& name, int exceptId) = 0;
  // Writes the document's migration job as a new job file; true on success
  // with the saved file's path (the writer has said why on failure).
  virtual bool WriteJob(CTarvik32Doc& document, CString& savedPath) = 0;
  // Sends the job's id to the scheduler (starting it when needed): 0 on
  // success; -1 when the file holds no id or the scheduler did not take it.
  virtual int SendJob(const CString& savedPath) = 0;
};

struct StartResult {
  enum Outcome { kStarted, kRefused, kWriteFailed, kHandOverFailed } outcome = kRefused;
  CString jobFile;
};

// StartMigration: checks the name, writes the job as a new job file (never
// over another job's), hands it over and, when a loaded job of
// `editedJobId` is being edited, deletes that one only then: a job that
// could not be written or handed over leaves the old job as it was (message
// 890 when the old one stays next to the new). On success the caller
// switches to the jobs page, clears the loaded job and refreshes the
// pages; the migration media options are reset here.
StartResult StartMigration(IUiServices& ui, CTarvik32Doc& document, IMigrationJobs& jobs, int editedJobId);

// The main frame's step buttons as the wizard's container sets them.
class IWizardFrame {
 public:
  virtual ~IWizardFrame() = default;
  virtual bool Exists() const = 0;
  virtual void SetButtonNormal(int button) = 0;
  virtual void SelectStep(int step) = 0;
  virtual void RememberStep(int step) = 0;
};

// The container (CMigrateView): shows one step page at a time, validates
// before the start page, opens the migration options sheet for step 6.
class CMigrateWizard {
 public:
  struct Hooks {
    // Hides every page and shows page 1 to 4.
    std::function<void(int page)> showPage;
    // What the validation looks at, when step 4 is asked for.
    std::function<ValidationInput()> validation;
    // The start page's count-down runs: the steps do nothing then.
    std::function<bool()> countdownRunning;
  };
  CMigrateWizard(IUiServices& ui, CTarvik32Doc& document, IWizardFrame& frame, Hooks hooks)
      : m_ui(ui), m_document(document), m_frame(frame), m_hooks(std::move(hooks)) {}

  // Answers the page shown (1 to 4), 0 when none changed.
  int GoToStep(int step);

 private:
  int Show(int page, std::initializer_list<int> normalButtons, int selected, int remembered);

  IUiServices& m_ui;
  CTarvik32Doc& m_document;
  IWizardFrame& m_frame;
  Hooks m_hooks;
};

// The real jobs: the job files of the data folder, CJobFileWriter and the
// scheduler client (libJobkick.so from `programFolder`).
class CMigrationJobs : public IMigrationJobs {
 public:
  CMigrationJobs(IUiServices& ui, CString dataFolder, std::string programFolder);
  int DeleteJobAndWait(int jobId) override;
  bool JobNameExists(const CString& name, int exceptId) override;
  bool WriteJob(CTarvik32Doc& document, CString& savedPath) override;
  int SendJob(const CString& savedPath) override;

 private:
  IUiServices& m_ui;
  CString m_dataFolder;
  std::string m_programFolder;
};

}  // namespace vaultdesk::migrate
