// The migration wizard's rules on a fake clock: the schedule page's checks,
// the validation before the start page, the estimate, the count-down (which
// stops when its page is hidden) and StartMigration's order of checks.
#include "vaultdesk/tools/migrate/MigrationWizard.h"
#include "platform/paths/PathMap.h"
#include "jobdef/document/DeskStrings.h"
#include "platform/core/String.h"
#include "vaultdesk/shell/MainFrameModel.h"
#include "vaultdesk/tools/migrate/SchedulePage.h"

#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

namespace vaultdesk::migrate {
namespace {

// The one clock reading most tests here share. Its 20 seconds matter: they let the schedule cases
// tell a comparison in whole minutes from one in seconds.
constexpr LocalMoment kNow{2026, 12, 19, 7, 14, 30, 20};

// One row of the save check. A non-zero message also means that the document's schedule must come
// out unchanged.
struct ScheduleCase {
  const char* name;
  ScheduleControls controls;
  bool saved;
  UINT message;  // 0: none
};

// Uses the date of kNow, so the time passed in alone decides whether the moment is past. Cases for
// another date change the fields of the returned copy.
ScheduleControls Once(int hour, int minute) {
  ScheduleControls c;
  c.kind = kScheduleOnce;
  c.year = 2026, c.month = 12, c.day = 19, c.hour = hour, c.minute = minute;
  return c;
}
ScheduleControls Hourly(int h, int m) {
  ScheduleControls c;
  c.kind = kScheduleHourly;
  c.everyHours = h, c.everyMinutes = m;
  return c;
}
// Index 0 is Sunday, so the row with only index 1 set is the Monday case. Daily({}) leaves all
// seven false.
ScheduleControls Daily(std::array<bool, 7> days) {
  ScheduleControls c;
  c.kind = kScheduleDaily;
  c.weekdays = days;
  return c;
}

TEST(MigrationSchedulePage, SaveChecksOnAFakeClock) {
  // Now is 14:30:20; a once-moment at 14:30 is 20 s back (whole minutes 0),
  // 14:29 is 80 s back.
  const ScheduleCase cases[] = {
      {"now", ScheduleControls{}, true, 0},
      {"once a minute back", Once(14, 29), false, kMsgOnceInPast},
      {"once half a minute back", Once(14, 30), true, 0},
      {"once later today", Once(18, 0), true, 0},
      {"once yesterday", [] { auto c = Once(18, 0); c.day = 18; return c; }(), false, kMsgOnceInPast},
      {"hourly 0 h 0 min", Hourly(0, 0), false, kMsgIntervalBothZero},
      {"hourly 0 h 15 min", Hourly(0, 15), true, 0},
      {"daily without a weekday", Daily({}), false, kTextNoWeekday},
      {"daily on Monday", Daily({false, true, false, false, false, false, false}), true, 0},
  };
  // Each row gets its own document and message list, so a schedule saved by one row cannot make
  // the next one pass.
  for (const ScheduleCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUiServices ui;
    CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
    // Copied before the save, because a refused save must leave the whole record as it was, not
    // just its category.
    const JobSchedule before = doc.m_migrationSchedule;
    EXPECT_EQ(SaveSchedulePage(ui, tc.controls, kNow, doc), tc.saved);
    if (tc.message) {
      // Comparing the whole list also catches a second message, for instance if a failed check did
      // not end the save.
      EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{tc.message});
      EXPECT_EQ(doc.m_migrationSchedule, before);
    } else {
      EXPECT_TRUE(ui.messages.empty());
      EXPECT_EQ(doc.m_migrationSchedule.category, tc.controls.kind);
    }
  }
}

TEST(MigrationSchedulePage, RecordFieldsAndSettings) {
  FakeUiServices ui;
  CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
  ScheduleControls weekly;
  weekly.kind = kScheduleWeekly;
  // The weekday index becomes seven flags in the record: index 3, Wednesday when Sunday is 0, sets
  // weekdays[3] to 1 and leaves the other six at 0.
  weekly.weekdayIndex = 3;
  weekly.hour = 22, weekly.minute = 5;
  weekly.settings = MigrationSettings{1, 30, 0, 2};
  ASSERT_TRUE(SaveSchedulePage(ui, weekly, kNow, doc));
  const JobSchedule& r = doc.m_migrationSchedule;
  EXPECT_EQ(r.weekdays, (std::array<DWORD, 7>{0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(r.hour, 22u);
  EXPECT_EQ(r.minute, 5u);
  // The test gives the weekly controls no year, yet the record carries 2026, the year of kNow.
  EXPECT_EQ(r.year, 2026u);
  EXPECT_EQ(doc.m_migration, (MigrationSettings{1, 30, 0, 2}));

  ScheduleControls once = Once(23, 59);
  // 31 January 2027 has a smaller month than kNow's December but lies later. It passes only if the
  // year counts before the month and the month before the day.
  once.day = 31, once.month = 1, once.year = 2027;
  ASSERT_TRUE(SaveSchedulePage(ui, once, kNow, doc));
  EXPECT_EQ(doc.m_migrationSchedule.year, 2027u);
  EXPECT_EQ(doc.m_migrationSchedule.month, 1u);
  EXPECT_EQ(doc.m_migrationSchedule.day, 31u);
  // The record holds whole minutes: the seconds are 0 although kNow stands at 20.
  EXPECT_EQ(doc.m_migrationSchedule.second, 0u);

  // A job due now keeps the record's interval, which the job file needs.
  doc.ResetMigrationJob();
  ASSERT_TRUE(SaveSchedulePage(ui, ScheduleControls{}, kNow, doc));
  EXPECT_EQ(doc.m_migrationSchedule.category, static_cast<DWORD>(kScheduleNow));
  EXPECT_EQ(doc.m_migrationSchedule.everyHour, 12u);

  // 2028 is an ordinary leap year. 2100 divides by 4 and by 100 but not by 400, so its February
  // has 28 days, and a plain test for division by 4 would fail here.
  EXPECT_EQ(DaysInMonth(2028, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  EXPECT_EQ(DaysInMonth(2026, 4), 30);
}

// ValidateSelection answers with the step to go to: 0 lets the start page open, 2 and 3 send the
// user to the source or destination step, and -1 keeps the current page. Schedule, source and
// destination are checked in that order, and the first failure ends the check, so no row expects
// more than one message.
TEST(MigrationValidation, StepsAndMessages) {
  struct Case {
    const char* name;
    int scheduleSave;  // -1 page never shown, 0 fails, 1 passes
    bool sourcePage;
    const char16_t* source;
    bool destPage;
    std::vector<CString> destinations;
    int step;
    std::vector<UINT> messages;
  };
  const Case cases[] = {
      {"schedule page never shown", -1, true, u"C:\\Sets", true, {u"N:\\Backups"}, 0, {}},
      {"schedule save fails: stay", 0, true, u"C:\\Sets", true, {u"N:\\Backups"}, -1, {}},
      {"no source page", 1, false, u"", true, {u"N:\\Backups"}, 2, {kMsgNoSourceFolder}},
      {"no folder checked", 1, true, u"", true, {u"N:\\Backups"}, 2, {kMsgNoSourceFolder}},
      {"no destination page", 1, true, u"C:\\Sets", false, {}, 3, {kMsgNoDestination}},
      {"blank destinations", 1, true, u"C:\\Sets", true, {u" ", u""}, 3, {kMsgNoDestination}},
      {"all chosen", 1, true, u"C:\\Sets", true, {u"N:\\Backups", u"E:\\"}, 0, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUiServices ui;
    ValidationInput input;
    // For -1 the function stays empty, which is how a schedule page that was never made is
    // reported. ValidateSelection must test for that before calling it, and goes on as if the save
    // had passed.
    if (tc.scheduleSave >= 0) input.saveSchedulePage = [&] { return tc.scheduleSave == 1; };
    input.sourcePageExists = tc.sourcePage;
    input.sourceFolder = tc.source;
    input.destinationPageExists = tc.destPage;
    input.destinations = tc.destinations;
    EXPECT_EQ(ValidateSelection(ui, input), tc.step);
    EXPECT_EQ(ui.MessageIds(), tc.messages);
  }
}

TEST(MigrationStartPage, SummaryAndEstimate) {
  // Drive letters are put in upper case and the paths joined with CR LF, with none after the last.
  // A path that is already in Linux form comes through unchanged.
  EXPECT_EQ(SummaryDestinations({u"n:\\sets", u"e:\\"}), CString(u"N:\\sets\r\nE:\\"));
  EXPECT_EQ(SummaryPath(u"/srv/sets"), CString(u"/srv/sets"));
  {
    // Mapped drives read as their Linux folders.
    keepline::testing::TempMachineRoot root;
    // N: is left without an entry on purpose, so its path keeps the Windows form. C: is mapped to
    // the root, so c:\srv\sets becomes /srv/sets without a doubled slash.
    root.WritePlatformIni("[drives]\nC=/\nE=/media/ann/USB\n");
    EXPECT_EQ(platform::ToUtf8(SummaryDestinations({u"n:\\sets", u"e:\\", u"c:\\srv\\sets"}).str()),
              "N:\\sets\r\n/media/ann/USB\r\n/srv/sets");
  }
  // The temporary root ended with the block above. Reading the tables again keeps its mapping of
  // E: out of the estimate cases below, which use that letter.
  platform::ReloadPathTables();
  EXPECT_EQ(ModeTextId(0), 622u);
  EXPECT_EQ(ModeTextId(1), 623u);
  EXPECT_EQ(ScheduleTextId(kScheduleHourly), 617u);
  // A category without a text gives 0 instead of the id of some other kind.
  EXPECT_EQ(ScheduleTextId(9), 0u);

  std::vector<COpticalDriveEntry> drives(2);
  drives[0].drivePath = u"E:\\";
  // The speed is read from description 4 as text, so EstimateText has to take the number out of "4
  // MB".
  drives[0].descriptions[4] = u"4 MB";
  drives[1].drivePath = u"F:\\";
  drives[1].descriptions[4] = u"0 MB";
  auto speed = [](const COpticalDriveEntry& e) { return e.descriptions[4]; };
  const ULONGLONG tenMb = 10ULL * 1048576;
  struct Case {
    const char* name;
    std::vector<CString> destinations;
    ULONGLONG bytes;
    const char16_t* text;
  };
  // The estimate is size divided by speed, rounded up: 10 MB at 4 MB a second is 2.5, shown as 3.
  // The first optical destination in the chosen order decides, so E: before F: gives 3 and F:
  // before E: gives 1. Speed 0 must not be divided by, and an empty set still shows 1. The row
  // with "e:" shows that neither case nor a missing backslash matters, and the last row that a
  // folder below E: counts as that drive.
  const Case cases[] = {
      {"no optical destination", {u"N:\\Backups"}, tenMb, u"N/A"},
      {"10 MB at 4 MB/s rounds up", {u"N:\\Backups", u"E:\\"}, tenMb, u"3"},
      {"a second optical destination does not count", {u"E:\\", u"F:\\"}, tenMb, u"3"},
      {"speed 0 gives 1", {u"F:\\", u"E:\\"}, tenMb, u"1"},
      {"an empty set gives at least 1", {u"e:"}, 0, u"1"},
      {"a sibling name is no drive", {u"E:\\x", u"EE:\\"}, tenMb, u"3"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(EstimateText(tc.destinations, drives, speed, tc.bytes), CString(tc.text));
  }
}

// Records what the count-down asks of its timer and never fires by itself. The tests call OnTick
// in its place, so a minute's count-down takes no real time.
class FakeTimer : public ICountdownTimer {
 public:
  void Start(unsigned ms) override {
    running = true;
    interval = ms;
  }
  // The interval is kept, so running alone tells whether the timer is active.
  void Kill() override { running = false; }
  bool running = false;
  unsigned interval = 0;
};

TEST(MigrationCountdown, RunsSixtySecondsWhileShown) {
  FakeUiServices ui;
  FakeTimer timer;
  int starts = 0;
  // The clock handed in stands still at kNow, so the count can only advance by its ticks, not by
  // comparing times.
  CMigrationCountdown countdown(ui, timer, [&] { ++starts; }, [] { return kNow; });
  countdown.OnShown();
  EXPECT_TRUE(timer.running);
  EXPECT_EQ(timer.interval, 600u);
  int ticks = 0;
  // The limit of 1000 ends the loop if the count-down never kills its timer. The test then fails
  // on the tick count instead of hanging.
  while (timer.running && ticks < 1000) {
    countdown.OnTick();
    ++ticks;
    if (ticks == 1) {
      // After one tick 59.4 seconds are left, and the text shows the whole seconds, rounded down.
      EXPECT_EQ(countdown.Shown().seconds, CString(u"59 seconds left"));
    }
  }
  EXPECT_EQ(ticks, 100);  // 100 x 600 ms
  // The start must run exactly once, on the tick that completes the minute, and the count-down
  // must no longer report itself as running.
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(countdown.Running());
}

// Each row runs some ticks, takes one action and then sends far more ticks than a full count
// needs. That shows both the state right after the action and whether a start can still follow.
TEST(MigrationCountdown, StopHideAndStartNow) {
  struct Case {
    const char* name;
    int ticksBefore;
    int action;  // 0 stop answered No, 1 stop answered Yes, 2 page hidden, 3 start now
    bool timerAfter;
    int startsAfterRest;
  };
  // Thirty ticks are 18 of the 60 seconds, so the rows act in the middle of the count, where a
  // restart from 0 would show as a changed position.
  const Case cases[] = {
      {"stop, No: goes on from where it was", 30, 0, true, 1},
      {"stop, Yes: ends with the date", 30, 1, false, 0},
      {"page hidden: never starts", 30, 2, false, 0},
      {"start now", 5, 3, false, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUiServices ui;
    FakeTimer timer;
    int starts = 0;
    CMigrationCountdown countdown(ui, timer, [&] { ++starts; }, [] { return kNow; });
    countdown.OnShown();
    for (int i = 0; i < tc.ticksBefore; ++i) countdown.OnTick();
    const int position = countdown.Shown().position;
    if (tc.action <= 1) {
      // The answer is queued first, because OnStop asks its question and acts on the reply within
      // the same call.
      ui.messageAnswers.push_back(tc.action == 1 ? kIdYes : kIdNo);
      countdown.OnStop();
      EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{kMsgStopCountdown});
    } else if (tc.action == 2) {
      countdown.OnHidden();
    } else {
      countdown.OnStartNow();
    }
    EXPECT_EQ(timer.running, tc.timerAfter);
    if (tc.action == 1) {
      // The text takes its date from the clock passed to the count-down, which is kNow without its
      // seconds.
      EXPECT_EQ(countdown.Shown().status, CString(u"Count-down stopped at 12/19/2026 14:30."));
      EXPECT_FALSE(countdown.Shown().stopEnabled);
    }
    if (tc.action == 0) {
      // Answering No must neither lose nor gain time: the position equals the one read before the
      // question.
      EXPECT_EQ(countdown.Shown().position, position);
    }
    // Whatever ticks still arrive (a late timer event) run the rest.
    for (int i = 0; i < 200; ++i) countdown.OnTick();
    // After No, 70 ticks of the count are left, so the 200 sent here complete it, and the surplus
    // must not start a second migration.
    if (tc.action == 0) {
      EXPECT_EQ(starts, 1);
    } else {
      // Stopped or hidden, the count stays at 0 starts. After Start now it stays at 1, so a late
      // tick cannot start the job twice.
      EXPECT_EQ(starts, tc.startsAfterRest);
    }
  }
}

// Stands in for the job files and the scheduler, and writes each request into calls. The test
// compares that list as a whole, so the order of the requests and the absence of further ones are
// both checked.
class FakeJobs : public IMigrationJobs {
 public:
  // 1 stands for a finished deletion; 0 is what the timed-out case returns.
  int DeleteJobAndWait(int jobId) override {
    calls.push_back("delete " + std::to_string(jobId));
    return deleteResult;
  }
  // "Taken" is job 12's name, "Other" job 5's.
  bool JobNameExists(const CString& name, int exceptId) override {
    // The name is left out of the log but decides the answer. It is compared without regard to
    // case, and a job does not clash with itself: "taken" is free for job 12 and used for a new
    // job, whose exceptId is 0.
    calls.push_back("exists");
    if (name.CompareNoCase(u"Taken") == 0) return exceptId != 12;
    if (name.CompareNoCase(u"Other") == 0) return exceptId != 5;
    return false;
  }
  bool WriteJob(CTarvik32Doc& document, CString& path) override {
    // The id the writer would save under (0: the next free one).
    calls.push_back("write " + std::to_string(document.m_jobId));
    // The path is filled in even when writeResult is false, so the caller has to go by the return
    // value.
    path = u"C:\\Data\\Jobs\\13.bjf";
    return writeResult;
  }
  int SendJob(const CString&) override {
    // 0 means that the scheduler took the job; the cases use -1 for a refusal.
    calls.push_back("send");
    return sendResult;
  }
  int deleteResult = 1;
  bool writeResult = true;
  int sendResult = 0;
  std::vector<std::string> calls;
};

// The order under test is name check, write, hand-over, then deletion of the edited job. Because
// the deletion comes last, a failed write or hand-over leaves the user with the old job instead of
// none.
TEST(MigrationStart, ChecksBeforeAnythingIsWrittenOrSent) {
  struct Case {
    const char* name;
    const char16_t* jobName;
    int editedId;
    int deleteResult;
    bool writeResult;
    int sendResult;
    StartResult::Outcome outcome;
    std::vector<UINT> messages;
    std::vector<std::string> calls;
  };
  // An invalid name still logs "exists", so that lookup comes before the check for blanks and
  // colons, yet nothing is written. A timed-out deletion counts as started, since the new job is
  // already handed over by then, and is only reported by a message. A failed write expects no
  // message from StartMigration itself.
  const Case cases[] = {
      {"new job", u" Weekly move ", 0, 1, true, 0, StartResult::kStarted, {}, {"exists", "write 0", "send"}},
      {"edited job: the new one is written under a new id and handed over, then the old one goes", u"Weekly", 12,
       1, true, 0, StartResult::kStarted, {}, {"exists", "write 0", "send", "delete 12"}},
      {"edited job keeps its own name", u"taken", 12, 1, true, 0, StartResult::kStarted, {},
       {"exists", "write 0", "send", "delete 12"}},
      {"edited job renamed to another job's name", u"Other", 12, 1, true, 0, StartResult::kRefused,
       {kMsgJobNameUsed}, {"exists"}},
      {"edited job whose write fails: the old job stays", u"Weekly", 12, 1, false, 0, StartResult::kWriteFailed, {},
       {"exists", "write 0"}},
      {"edited job the scheduler does not take: the old job stays", u"Weekly", 12, 1, true, -1,
       StartResult::kHandOverFailed, {kMsgHandOverFailed}, {"exists", "write 0", "send"}},
      {"the old job's deletion times out: the new one stands, 890 says the old stays", u"Weekly", 12, 0, true, 0,
       StartResult::kStarted, {kMsgDeleteOldJobFailed}, {"exists", "write 0", "send", "delete 12"}},
      {"name used", u"taken", 0, 1, true, 0, StartResult::kRefused, {kMsgJobNameUsed}, {"exists"}},
      {"empty name", u"  ", 0, 1, true, 0, StartResult::kRefused, {kMsgJobNameInvalid}, {"exists"}},
      {"name with a colon", u"a:b", 0, 1, true, 0, StartResult::kRefused, {kMsgJobNameInvalid}, {"exists"}},
      {"write fails", u"Weekly", 0, 1, false, 0, StartResult::kWriteFailed, {}, {"exists", "write 0"}},
      {"hand-over fails", u"Weekly", 0, 1, true, -1, StartResult::kHandOverFailed, {kMsgHandOverFailed},
       {"exists", "write 0", "send"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUiServices ui;
    CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
    doc.m_migrationJobName = tc.jobName;
    // A document still naming the job opened last must not make the new
    // file take that job's id.
    doc.m_jobId = 12;
    // Set to 0 so that the reset to 1 after a successful start can be seen.
    doc.m_options.migrationAction = 0;
    FakeJobs jobs;
    jobs.deleteResult = tc.deleteResult;
    jobs.writeResult = tc.writeResult;
    jobs.sendResult = tc.sendResult;
    // The edited job's id comes in as an argument, where 0 means a new job. The document's own id
    // is 12 in all the rows, yet each write is expected with id 0.
    const StartResult result = StartMigration(ui, doc, jobs, tc.editedId);
    EXPECT_EQ(result.outcome, tc.outcome);
    EXPECT_EQ(ui.MessageIds(), tc.messages);
    EXPECT_EQ(jobs.calls, tc.calls);
    // The media options are reset only once the scheduler took the job.
    EXPECT_EQ(doc.m_options.migrationAction, tc.outcome == StartResult::kStarted ? 1u : 0u);
  }
}

// A main frame reduced to a record of calls. The step fields keep 0 when they are not called,
// which is what the row with the running count-down relies on.
class FakeFrame : public IWizardFrame {
 public:
  bool Exists() const override { return exists; }
  void SetButtonNormal(int button) override { normal.push_back(button); }
  void SelectStep(int step) override { selected = step; }
  void RememberStep(int step) override { remembered = step; }
  bool exists = true;
  std::vector<int> normal;
  int selected = 0, remembered = 0;
};

TEST(MigrateWizardSteps, PagesButtonsAndTheOptionsSheet) {
  struct Case {
    const char* name;
    int step;
    bool countdown;
    bool valid;
    int page;
    std::vector<int> normal;
    int selected;
    std::vector<UINT> messages;
  };
  // Step 4 is the only one that validates here. When it is refused, the expected buttons are those
  // of the source step alone, so the validation has to run before the frame is touched. Step 9
  // counts as step 1 for the selection too, while step 5 is selected without any page being shown.
  const Case cases[] = {
      {"schedule", 1, false, true, 1, {2}, 1, {}},
      {"source", 2, false, true, 2, {1}, 2, {}},
      {"destination", 3, false, true, 3, {1, 2}, 3, {}},
      {"start page after the validation", 4, false, true, 4, {1, 2, 3}, 4, {}},
      {"start page refused: the source step", 4, false, false, 2, {1}, 2, {kMsgNoSourceFolder}},
      {"step 5: no page change", 5, false, true, 0, {1, 2}, 5, {}},
      {"any other step: the schedule", 9, false, true, 1, {2}, 1, {}},
      {"nothing while the count-down runs", 2, true, true, 0, {}, 0, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUiServices ui;
    CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
    FakeFrame frame;
    int shown = 0;
    CMigrateWizard::Hooks hooks;
    // The variable stays 0 when no page is shown, so one comparison covers both the page shown and
    // the rows that show none.
    hooks.showPage = [&](int page) { shown = page; };
    hooks.countdownRunning = [&] { return tc.countdown; };
    // No schedule save is supplied, which validation accepts, so the source folder alone makes a
    // row valid or not.
    hooks.validation = [&] {
      ValidationInput input;
      input.sourcePageExists = true;
      input.sourceFolder = tc.valid ? u"C:\\Sets" : u"";
      input.destinationPageExists = true;
      input.destinations = {u"N:\\Backups"};
      return input;
    };
    CMigrateWizard wizard(ui, doc, frame, hooks);
    EXPECT_EQ(wizard.GoToStep(tc.step), tc.page);
    EXPECT_EQ(shown, tc.page);
    EXPECT_EQ(frame.normal, tc.normal);
    EXPECT_EQ(frame.selected, tc.selected);
    EXPECT_EQ(ui.MessageIds(), tc.messages);
  }
  // Step 6 is the migration options sheet; what it confirms goes into the
  // document (and the user's option file, in a home of the test's own).
  char home[] = "/tmp/migrate-wizard-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  // Locals are destroyed in reverse order: HOME gets its old value back first, and only then is
  // the folder deleted.
  struct Remove {
    const char* path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{home};
  keepline::testing::ScopedEnvVar homeVar("HOME", home);
  FakeUiServices ui;
  // Stands for the user picking action 0 and confirming the sheet. The checks below look for that
  // value in the document.
  ui.migrationSheetEdit = [](MigrationOptionChoice& choice) { choice.action = 0; };
  CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
  FakeFrame frame;
  CMigrateWizard wizard(ui, doc, frame, {});
  // The sheet is no page of the wizard, so the answer is 0, and it opens although no hooks were
  // given.
  EXPECT_EQ(wizard.GoToStep(6), 0);
  EXPECT_EQ(ui.sheetCaptions.size(), 1u);
  EXPECT_EQ(doc.m_options.migrationAction, 0u);
  EXPECT_TRUE(std::filesystem::exists(std::string(home) + "/.config/keepline/Option/MigrateOption.BOF"));
  // Without a main frame nothing happens.
  frame.exists = false;
  EXPECT_EQ(wizard.GoToStep(2), 0);
  // The list also covers step 6 above: opening the sheet changed no button either.
  EXPECT_TRUE(frame.normal.empty());
}

}  // namespace
}  // namespace vaultdesk::migrate


namespace vaultdesk::migrate {
namespace {

using namespace schedule_ids;

TEST(MigrationSchedulePageControls, KindsModesAndTheOnceDate) {
  FakeUiServices ui;
  CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
  doc.ResetMigrationJob();
  options::FakeOptionPageControls controls;
  CSchedulePage page(controls, ui, doc);
  page.Load();
  // The defaults: now, standard mode, the low-priority settings disabled.
  EXPECT_EQ(page.Kind(), static_cast<DWORD>(kScheduleNow));
  // A job due now has no start time to enter, so that field is hidden.
  EXPECT_TRUE(controls.hidden.count(kStartTime));
  EXPECT_FALSE(controls.IsEnabled(kIdle));
  EXPECT_FALSE(controls.IsEnabled(kContinuous));
  // The defaults are filled in although the fields are disabled, so they are there as soon as the
  // low-priority mode is chosen.
  EXPECT_EQ(controls.GetText(kIdle), CString(u"10"));
  EXPECT_EQ(controls.GetText(kRetry), CString(u"60"));

  struct Case {
    int radio;
    std::vector<int> shown;
    std::vector<int> hidden;
  };
  // The start time shows for each kind but "now". The day field serves both the once date and the
  // monthly day, which is why the monthly row shows it with the month and year hidden.
  const Case cases[] = {
      {kOnce, {kStartTime, kMonth, kDay, kYear}, {kEveryHours, kWeekday, kFirstWeekday}},
      {kHourly, {kStartTime, kEveryHours, kEveryMinutes}, {kMonth, kWeekday, kFirstWeekday}},
      {kDaily, {kStartTime, kWeekdayArea, kFirstWeekday, kFirstWeekday + 6}, {kMonth, kEveryHours, kWeekday}},
      {kWeekly, {kStartTime, kWeekday}, {kMonth, kDay, kFirstWeekday}},
      {kMonthly, {kStartTime, kDay, kMonthlyLabel}, {kMonth, kYear, kWeekday}},
      {schedule_ids::kNow, {}, {kStartTime, kMonth, kDay, kEveryHours, kWeekday, kFirstWeekday}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.radio);
    // The fake controls are not clicked, only the notification is sent, so the page itself has to
    // set the radio's check.
    page.OnCommand(tc.radio, options::kNotifyClicked);
    for (int id : tc.shown) EXPECT_FALSE(controls.hidden.count(id)) << id;
    for (int id : tc.hidden) EXPECT_TRUE(controls.hidden.count(id)) << id;
    EXPECT_EQ(controls.GetCheck(tc.radio), options::kChecked);
  }
  page.OnCommand(kLow, options::kNotifyClicked);
  EXPECT_TRUE(controls.IsEnabled(kIdle));
  EXPECT_TRUE(controls.IsEnabled(kPriority));
  EXPECT_EQ(controls.GetCheck(kStandard), options::kUnchecked);

  // The once date: 31 January, then February of a leap year: the 29th.
  page.OnCommand(kOnce, options::kNotifyClicked);
  controls.SetText(kYear, u"2028");
  // Entries of the month list count from 0, so selection 0 is January, and selection 1 is read
  // back below as month 2.
  controls.SetSelection(kMonth, 0);
  controls.SetText(kDay, u"31");
  controls.SetSelection(kMonth, 1);
  // The selection was set by code, so the test sends the change itself. The page then cuts the day
  // from 31 to 29, the last day of February 2028.
  page.OnCommand(kMonth, options::kNotifySelChange);
  EXPECT_EQ(controls.GetText(kDay), CString(u"29"));

  // Read back: out-of-range settings are brought into their ranges.
  controls.SetText(kStartTime, u"07:45");
  // The two values lie on either side of the allowed range: 0 is raised to 1 and 5000 cut to 999.
  controls.SetText(kIdle, u"0");
  controls.SetText(kRetry, u"5000");
  const ScheduleControls read = page.Read();
  EXPECT_EQ(read.kind, static_cast<DWORD>(kScheduleOnce));
  EXPECT_EQ(read.month, 2);
  EXPECT_EQ(read.day, 29);
  EXPECT_EQ(read.hour, 7);
  EXPECT_EQ(read.minute, 45);
  EXPECT_EQ(read.settings.mode, 1u);
  EXPECT_EQ(read.settings.idleTime, 1u);
  EXPECT_EQ(read.settings.retryTime, 999u);
  // 07:45 is earlier in the day than this clock's 14:30, but the date lies in 2028, so the moment
  // is not past and the save goes through.
  ASSERT_TRUE(page.Save(LocalMoment{2026, 12, 19, 7, 14, 30, 0}));
  EXPECT_EQ(doc.m_migrationSchedule.day, 29u);
  EXPECT_EQ(doc.m_migration.mode, 1u);
}

// The main frame's step buttons on the migration page: each one's caption
// names the page the wizard shows for it.
TEST(MigrateWizardSteps, EachStepButtonsCaptionNamesThePageItShows) {
  // A host that only claims to have a container. The pages come from the wizard below, so nothing
  // needs to be shown here.
  struct Host : vaultdesk::IPageHost {
    bool HasContainer() override { return true; }
    void ShowPage(int) override {}
    bool IsPageShown(int) override { return false; }
    int GoToStep(int, int) override { return 0; }
    void SetRestoreHostMode(int) override {}
  } host;
  vaultdesk::MainFrameModel model(host);
  // The captions are read only after this command succeeds, since they belong to the page it
  // selects.
  ASSERT_TRUE(model.OnPageCommand(32766));
  const auto captions = model.StepCaptions();
  FakeUiServices ui;
  CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
  FakeFrame frame;
  CMigrateWizard::Hooks hooks;
  // All choices must be valid here. Otherwise step 4 would be refused and lead to page 2, and the
  // Start row would fail for a reason that has nothing to do with captions.
  hooks.validation = [] {
    ValidationInput input;
    input.sourcePageExists = true;
    input.sourceFolder = u"C:\\Sets";
    input.destinationPageExists = true;
    input.destinations = {u"N:\\Backups"};
    return input;
  };
  CMigrateWizard wizard(ui, doc, frame, hooks);
  const struct {
    int button;
    const char* caption;
    int page;
  } rows[] = {{1, "Schedule", 1}, {2, "Source", 2}, {3, "Destination", 3}, {4, "Start", 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.caption);
    // Buttons count from 1 and the captions from 0, so button 4 reads entry 3.
    EXPECT_EQ(platform::ToUtf8(LoadDeskString(captions[static_cast<size_t>(row.button - 1)]).str()), row.caption);
    EXPECT_EQ(wizard.GoToStep(row.button), row.page);
  }
}

}  // namespace
}  // namespace vaultdesk::migrate
