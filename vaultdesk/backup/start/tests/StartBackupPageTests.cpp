// The start page without a display: the count-down on a timer ticked by
// hand, the summary of each job kind, the disc count, the hand-over's
// refusals in their order, a changed job replaced only after its successor
// was handed over, a job file that never appears, and the count-down bar's
// geometry.
#include "vaultdesk/backup/start/StartBackupPage.h"
#include "vaultdesk/backup/start/StartStrings.h"
#include "vaultdesk/backup/start/TextColorProgress.h"
#include "vaultdesk/backup/start/tests/StartPageFakes.h"
#include "vaultdesk/locations/CheckTreeModel.h"

#include "platform/files/FileSystem.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace start_test {
namespace {

using namespace vaultdesk::backup;
using vaultdesk::options::kNotifyChanged;
using vaultdesk::options::kNotifyClicked;

// Comparing as UTF-8 std::string lets a failed expectation print the text itself, and lets the
// tables below use plain literals.
std::string U8(const CString& text) { return platform::ToUtf8(text.str()); }

// Fixture that stands in for the scheduler, the jobs folder and the drives. The lambdas made by
// Services() capture this and read the fields below when they are called, so a test may change a
// result after its page was made and the next call sees it.
class StartPageTest : public ::testing::Test {
 protected:
  StartWorld w;
  FakeBackupWhereToView whereTo;
  FakeJobsView jobs;
  // Holds the write, send and delete calls in the order they came. Name checks, file checks and
  // sleeps are not entered, so an empty list means that no job was written, sent or deleted.
  std::vector<std::string> calls;
  // Zero stands for a refused write. For sendResult it is the other way round: 0 is accepted and
  // the tests use -1 for a refusal. A deleteResult of 0 means the old job stayed behind.
  int writeResult = 1;
  int sendResult = 0;
  int deleteResult = 1;
  bool nameExists = false;
  bool fileAppears = true;
  // 99 is an id no test expects, so a write that saw job id 0 can be told from a write that did
  // not happen.
  DWORD writeSawJobId = 99;
  DWORD writeKind = 0;
  // -1 marks a name check that was not made; the tests expect 0 for "no job excepted" or the id of
  // the job being changed.
  int nameExcept = -1;
  // The jobs folder's jobs by id, for the name check.
  std::map<int, std::string> storedJobs;
  // What the application says the wizard edits.
  int editedJobId = 0;
  // Milliseconds asked for through the sleep service. The fake adds them up and returns at once,
  // so a wait of ten seconds costs the test no time.
  DWORD slept = 0;
  // Keyed by the root exactly as the page passes it, upper and lower case being different keys. A
  // root that is not entered counts as a fixed drive.
  std::map<std::u16string, UINT> driveTypes;
  std::map<std::u16string, ULONGLONG> sizes;

  void SetUp() override {
    w.Attach(whereTo);
    w.Attach(jobs);
  }

  StartPageServices Services() {
    StartPageServices s;
    s.environment.driveType = [this](const CString& root) {
      auto it = driveTypes.find(root.str());
      return it == driveTypes.end() ? DRIVE_FIXED : it->second;
    };
    // Drops the two characters of the drive and puts the share before the rest: "Z:\Weekly"
    // becomes "\\NAS\Backups" plus "\Weekly".
    s.environment.universalName = [](const CString& path) { return CString(u"\\\\NAS\\Backups") + path.Mid(2); };
    // Notes the job id and kind as they stand at the moment of writing, then stores the path of
    // the new file in the document. A refused write leaves the path as it was. The send entry in
    // calls shows whether the page passed on the path stored here.
    s.writeJob = [this](CTarvik32Doc& doc, DWORD kind) {
      calls.push_back("write");
      writeSawJobId = doc.m_jobId;
      writeKind = kind;
      if (writeResult) doc.m_jobFilePath = u"V:\\Keepline\\Jobs\\12.bjf";
      return writeResult;
    };
    s.sendJob = [this](const CString& path) {
      calls.push_back("send " + U8(path));
      return sendResult;
    };
    s.deleteJobAndWait = [this](int id) {
      calls.push_back("delete " + std::to_string(id));
      return deleteResult;
    };
    // Looks for an exact match of the name among the stored jobs, leaving out exceptId, then falls
    // back to the nameExists flag. With 7 stored as "Daily Docs", asking with except id 7 finds
    // nothing, while asking with 0 finds job 7, since no stored job has id 0.
    s.jobNameExists = [this](const CString& name, int exceptId) {
      nameExcept = exceptId;
      for (const auto& [id, stored] : storedJobs)
        if (id != exceptId && stored == U8(name)) return true;
      return nameExists;
    };
    s.editedJobId = [this] { return editedJobId; };
    // The path is ignored: one flag answers for whatever file is asked about, which is how a test
    // makes the job file stay away.
    s.fileExists = [this](const CString&) { return fileAppears; };
    // A trailing backslash alone makes a path a folder here, so "c:\Data\" is one and
    // "c:\Data\notes.txt" is not. No disk is touched.
    s.isDirectory = [](const CString& path) { return path.Right(1) == CString(u"\\"); };
    // A folder without an entry has size 0, because operator[] adds a zero for an unknown key.
    s.folderSize = [this](const CString& path) { return sizes[path.str()]; };
    s.sleep = [this](DWORD ms) { slept += ms; };
    return s;
  }

  // A file job of "c:\Data\" to "d:\Backups", ready to hand over.
  CStartBackupPage& FileJob(const char16_t* name = u"Daily Docs") {
    CTarvik32Doc& doc = *w.doc;
    doc.m_jobKind = kJobKindFileBackup;
    doc.m_backupJobName = name;
    doc.m_backupSchedule.category = kScheduleDaily;
    CCheckTreeModel& tree = *doc.GetSelectionRoot();
    auto* host = static_cast<CHostNode*>(tree.GetRoot()->AddChild(std::make_unique<CHostNode>(u"WORKSTATION7", u"")));
    CLocationNode* item = host->AddChild(std::make_unique<CFileSystemNode>(u"c:\\Data\\"));
    tree.SetCheck(item, CLocationNode::kChecked);
    // Replaces the list, so a test that wants no destination has to clear it after calling
    // FileJob. The same holds for the job kind and the wizard mode, which are set here too and
    // must be changed afterwards.
    whereTo.destinations = {w.Item(u"d:\\Backups")};
    w.host.wizardMode = kModeNewFile;
    return w.MakePage(Services());
  }
};

// The bar starts at 100 and loses one step per tick of 600 ms, so 100 ticks make one minute. After
// the first tick 99 steps are left, which is 59.4 seconds and shows as 59.
TEST_F(StartPageTest, TheCountdownShows59AfterTheFirstTickAndHandsOverAfter101) {
  CStartBackupPage& page = FileJob();
  page.OnInitialUpdate();
  page.OnShowWindow(true);
  EXPECT_TRUE(w.timer.running);
  EXPECT_EQ(w.timer.period, 600u);
  EXPECT_EQ(w.host.countdownActive, 1) << "steps do nothing while it counts";
  EXPECT_EQ(w.controls.GetText(kCtlStatus), StartString(kTextCounting));
  EXPECT_TRUE(w.controls.IsEnabled(kCtlStop));

  page.OnTimer();
  EXPECT_EQ(U8(w.controls.GetText(kCtlSeconds)), "59");
  EXPECT_EQ(page.Countdown().GetPos(), 99);
  // Brings the count to 100 ticks in total. The display reaches 0 here, yet the hand-over waits
  // for one more tick, so an off-by-one in the page shows up on either side of this point.
  for (int tick = 2; tick <= 100; ++tick) page.OnTimer();
  EXPECT_EQ(U8(w.controls.GetText(kCtlSeconds)), "0");
  EXPECT_TRUE(calls.empty()) << "nothing is handed over before the 101st tick";
  EXPECT_TRUE(w.host.countdownActive);

  page.OnTimer();
  // The write has to come first, because the path that is sent is the one the write stored in the
  // document.
  ASSERT_EQ(calls, (std::vector<std::string>{"write", "send V:\\Keepline\\Jobs\\12.bjf"}));
  EXPECT_EQ(writeKind, kJobKindFileBackup);
  EXPECT_FALSE(w.timer.running);
  EXPECT_EQ(w.host.countdownActive, 0);
  EXPECT_EQ(page.Countdown().GetPos(), 0);
  // The job manager shows the new job, and the wizard starts a new one.
  ASSERT_EQ(jobs.shown.size(), 1u);
  EXPECT_EQ(U8(jobs.shown[0]), "V:\\Keepline\\Jobs\\12.bjf");
  EXPECT_EQ(w.ui.pagesShown, (std::vector<UINT>{kCmdJobsPage}));
  EXPECT_EQ(w.host.wizardMode, kModeNewFile);
  EXPECT_GE(w.host.reloads, 1);
  // After the hand-over the summary is that of an undefined job: the kind is blank and the disc
  // count falls back to its "not applicable" text.
  EXPECT_EQ(U8(w.controls.GetText(kCtlJobKind)), "");
  EXPECT_EQ(U8(w.controls.GetText(kCtlDiscs)), "N/A");
  EXPECT_TRUE(w.ui.messages.empty());
}

TEST_F(StartPageTest, LeavingThePageStopsTheCountdownAndComingBackStartsItAgain) {
  CStartBackupPage& page = FileJob();
  page.OnInitialUpdate();
  page.OnShowWindow(true);
  // Thirty ticks would leave the bar at 70. Had the count gone on from there, the next tick would
  // show 41 seconds (69 steps of 600 ms), so the 59 below proves a fresh start.
  for (int tick = 0; tick < 30; ++tick) page.OnTimer();
  page.OnShowWindow(false);
  EXPECT_FALSE(w.timer.running);
  EXPECT_EQ(w.host.countdownActive, 0);
  page.OnShowWindow(true);
  EXPECT_TRUE(w.timer.running);
  EXPECT_EQ(page.Countdown().GetPos(), 100) << "a full minute again";
  page.OnTimer();
  EXPECT_EQ(U8(w.controls.GetText(kCtlSeconds)), "59");
  EXPECT_TRUE(calls.empty());
}

TEST_F(StartPageTest, StopAsksAndYesStopsWithTheDateWhileNoCountsOn) {
  // The yes pass runs first and leaves the stop button disabled. The controls are not cleared in
  // between, so the no pass also checks that starting a new count enables the button again.
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    StartWorld& world = w;
    CStartBackupPage& page = FileJob();
    page.OnInitialUpdate();
    page.OnShowWindow(true);
    page.OnTimer();
    world.ui.messages.clear();
    world.ui.messageAnswers = {yes ? kIdYes : kIdNo};
    page.OnCommand(kCtlStop, kNotifyClicked);
    ASSERT_EQ(world.ui.MessageIds(), (std::vector<UINT>{kMsgStopCountdown}));
    // The low four bits of a message box style hold the set of buttons; the icon and default
    // button bits lie above them and are left out of the comparison.
    EXPECT_EQ(world.ui.messages[0].style & 0x0F, kMbYesNo);
    EXPECT_EQ(world.timer.running, !yes);
    EXPECT_EQ(world.host.countdownActive, yes ? 0 : 1);
    EXPECT_EQ(world.controls.IsEnabled(kCtlStop), !yes);
    if (yes) {
      // The expected text is built from the document's own clock, down to the minute, with month,
      // day and year in that order. The page has to use the same clock and the same order of
      // arguments.
      const SYSTEMTIME now = world.doc->LocalNow();
      CString expected;
      expected.Format(StartString(kMsgStoppedAt).GetString(), now.wMonth, now.wDay, now.wYear, now.wHour, now.wMinute);
      EXPECT_EQ(U8(world.controls.GetText(kCtlStatus)), U8(expected));
    } else {
      EXPECT_EQ(world.controls.GetText(kCtlStatus), StartString(kTextCounting));
    }
    EXPECT_TRUE(calls.empty());
  }
}

TEST_F(StartPageTest, TheSummarySaysWhatEachKindOfJobDoes) {
  FakeShadowView shadow;
  FakeShadowWhereView shadowWhere;
  FakeWhatToBackupImgView image;
  w.Attach(shadow);
  w.Attach(shadowWhere);
  w.Attach(image);
  shadow.paths = {u"c:\\Mail\\", u"c:\\Data\\notes.txt"};
  shadowWhere.destination = u"e:\\Copies";
  shadowWhere.revisions = 4;
  image.volumes = {w.Item(u"c:\\")};
  struct Case {
    DWORD kind;
    DWORD revisionMode;
    const char* kindText;
    const char* compression;
    const char* password;
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    const char* revisions;  // null: hidden
  };
  // One page and one document serve the rows in turn, so what a row leaves behind must be undone
  // by the next. The revision line is hidden for the file job, shown for the three continuous rows
  // and hidden again for the image job.
  const Case cases[] = {
      // C: is "/": its paths read as Linux paths; D: and E: name no folder
      // here and read as stored.
      {kJobKindFileBackup, 1, "File backup", "Yes", "Yes", {"/Data/"}, {"D:\\Backups"}, nullptr},
      {kJobKindContinuous, 1, "Continuous protection", "N/A", "N/A", {"/Mail/", "/Data/notes.txt"},
       {"e:\\Copies"}, "Keep every revision of each file"},
      {kJobKindContinuous, 2, "Continuous protection", "N/A", "N/A", {"/Mail/", "/Data/notes.txt"},
       {"e:\\Copies"}, "Keep 4 revisions of each file"},
      {kJobKindContinuous, 3, "Continuous protection", "N/A", "N/A", {"/Mail/", "/Data/notes.txt"},
       {"e:\\Copies"}, "Keep no revisions"},
      {kJobKindImage, 1, "Image backup", "No", "No", {"/"}, {"D:\\Backups"}, nullptr},
  };
  CStartBackupPage& page = FileJob();
  CTarvik32Doc& doc = *w.doc;
  // The password counts for the file job alone: the continuous rows expect "N/A" and the image row
  // "No" although it stays set. Compression differs as well, since imageCompression is 0 while the
  // file job's own setting keeps its default.
  doc.m_options.password = u"secret";
  doc.m_options.imageCompression = 0;
  doc.m_options.filterTypes = u"*.doc;*.xls";
  doc.m_options.filterAction = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kindText);
    doc.m_jobKind = c.kind;
    doc.m_revisionMode = c.revisionMode;
    page.ShowSummary();
    EXPECT_EQ(U8(w.controls.GetText(kCtlJobName)), "Daily Docs");
    EXPECT_EQ(U8(w.controls.GetText(kCtlJobKind)), c.kindText);
    EXPECT_EQ(U8(w.controls.GetText(kCtlCompression)), c.compression);
    EXPECT_EQ(U8(w.controls.GetText(kCtlPassword)), c.password);
    EXPECT_EQ(U8(w.controls.GetText(kCtlFilterTypes)), "*.doc;*.xls");
    EXPECT_EQ(U8(w.controls.GetText(kCtlFilterAction)), "Exclude");
    EXPECT_EQ(U8(w.controls.GetText(kCtlDiscs)), "N/A");
    std::vector<std::string> sources, destinations;
    for (const CString& s : w.controls.GetItems(kCtlSources)) sources.push_back(U8(s));
    for (const CString& d : w.controls.GetItems(kCtlDestinations)) destinations.push_back(U8(d));
    EXPECT_EQ(sources, c.sources);
    EXPECT_EQ(destinations, c.destinations);
    // The page's own flag and the two controls, the text and its frame, must agree; checking the
    // three apart catches a frame left standing around nothing.
    EXPECT_EQ(page.RevisionsShown(), c.revisions != nullptr);
    EXPECT_EQ(w.controls.hidden.count(kCtlRevisions) == 0, c.revisions != nullptr);
    EXPECT_EQ(w.controls.hidden.count(kCtlRevisionFrame) == 0, c.revisions != nullptr);
    if (c.revisions) {
      EXPECT_EQ(U8(w.controls.GetText(kCtlRevisions)), c.revisions);
    }
  }
  // No types: every file; the include action.
  doc.m_options.filterTypes.Empty();
  doc.m_options.filterAction = 1;
  page.ShowSummary();
  EXPECT_EQ(U8(w.controls.GetText(kCtlFilterTypes)), "All file types");
  EXPECT_EQ(U8(w.controls.GetText(kCtlFilterAction)), "Include");
  // The name typed is kept trimmed.
  w.controls.SetText(kCtlJobName, u"  Weekly Mail ");
  page.OnCommand(kCtlJobName, kNotifyChanged);
  EXPECT_EQ(U8(doc.m_backupJobName), "Weekly Mail");
}

TEST_F(StartPageTest, TheScheduleLineOfEveryCategory) {
  CStartBackupPage& page = FileJob();
  JobSchedule& s = w.doc->m_backupSchedule;
  // One set of values is used for the whole table, so the expected texts show which fields a
  // category reads. Month, day, minute and second have one digit on purpose of the check: they are
  // printed without leading zeros, as in "2024-3-7 9:0:5".
  s.year = 2024;
  s.month = 3;
  s.day = 7;
  s.hour = 9;
  s.minute = 0;
  s.second = 5;
  s.everyHour = 2;
  s.everyMinute = 30;
  s.monthlyDay = 31;
  s.weekdays = {0, 1, 0, 0, 0, 1, 0};  // Monday and Friday
  const std::pair<DWORD, const char*> cases[] = {
      {kScheduleNow, "Now"},
      {kScheduleOnce, "Once, at 2024-3-7 9:0:5"},
      {kScheduleHourly, "Every 2 hours and 30 minutes"},
      {kScheduleDaily, "Daily: Monday, Friday"},
      {kScheduleWeekly, "Weekly: Monday"},
      {kScheduleMonthly, "Monthly, on day 31"},
      {kScheduleContinuous, "Continuously"},
      {0, ""},
      {9, ""},
  };
  // Daily joins the days that are set, while weekly takes the first one, hence "Monday" without
  // Friday. The categories 0 and 9 match no schedule and give an empty line.
  for (const auto& [category, text] : cases) {
    s.category = category;
    EXPECT_EQ(U8(page.FormatScheduleText()), text) << category;
  }
  s.weekdays = {1, 1, 1, 1, 1, 1, 1};
  // The day array starts with Sunday. Argument 4 lists the days that are set and argument 5 stops
  // at the first; with no day set both give an empty text.
  EXPECT_EQ(U8(page.FormatWeekdays(4)), "Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday");
  EXPECT_EQ(U8(page.FormatWeekdays(5)), "Sunday");
  s.weekdays = {};
  EXPECT_EQ(U8(page.FormatWeekdays(4)), "");
  EXPECT_EQ(U8(page.FormatWeekdays(5)), "");
}

// The count is the data size divided by the capacity, rounded up and at least 1. 1,500 MB on 700
// MB discs is 2.14 and gives 3, exactly 700 MB stays at 1, and an unknown capacity of 0 must not
// be divided by and gives 1.
TEST_F(StartPageTest, OpticalDestinationsCountTheDiscsTheSourcesNeed) {
  constexpr ULONGLONG kMB = 1048576;
  struct Case {
    const char* name;
    int destinationType;
    UINT driveType;
    ULONGLONG capacity;
    ULONGLONG data;
    const char* discs;
  };
  const Case cases[] = {
      {"1,500 MB on 700 MB discs", kDestinationOptical, DRIVE_CDROM, 700 * kMB, 1500 * kMB, "3"},
      {"exactly one disc", kDestinationOptical, DRIVE_CDROM, 700 * kMB, 700 * kMB, "1"},
      {"no data", kDestinationOptical, DRIVE_CDROM, 700 * kMB, 0, "1"},
      {"capacity unknown", kDestinationOptical, DRIVE_CDROM, 0, 1500 * kMB, "1"},
      {"the drive is no optical drive", kDestinationOptical, DRIVE_FIXED, 700 * kMB, 1500 * kMB, "N/A"},
      {"a local folder", kDestinationLocal, DRIVE_CDROM, 700 * kMB, 1500 * kMB, "N/A"},
  };
  CStartBackupPage& page = FileJob();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whereTo.destinationType = c.destinationType;
    whereTo.destinations = {w.Item(u"e:\\")};
    driveTypes[u"e:\\"] = c.driveType;
    COpticalDriveEntry drive;
    // Spaces and the capital letter differ from the destination "e:\" on purpose of the match: the
    // page has to trim and ignore case to find this drive's capacity, without which the first row
    // could not come to 3 discs.
    drive.drivePath = u" E:\\ ";
    drive.capacity = c.capacity;
    w.ui.opticalDrives = {drive};
    // The key is the source folder that FileJob checks in the tree, so this is the amount of data
    // the discs have to hold.
    sizes[u"c:\\Data\\"] = c.data;
    page.ShowSummary();
    EXPECT_EQ(U8(w.controls.GetText(kCtlDiscs)), c.discs);
  }
}

TEST_F(StartPageTest, TheHandOverRefusesInItsOrderAndKeepsThePage) {
  struct Case {
    const char* name;
    const char16_t* jobName;
    bool nameUsed;
    bool destination;
    int write;
    int send;
    std::vector<UINT> messages;
    std::vector<std::string> calls;
    bool stopped;  // status 495, the stop button off
  };
  // A row's calls show how far the hand-over got: a bad name or a missing destination stops it
  // before the write, a refused write before the send. The refused write brings no message here
  // and is told by the status line instead.
  const Case cases[] = {
      {"name used by another job", u"Daily Docs", true, true, 1, 0, {kMsgJobNameUsed}, {}, false},
      {"empty name", u"   ", false, true, 1, 0, {kMsgJobNameInvalid}, {}, false},
      {"name with a slash", u"a/b", false, true, 1, 0, {kMsgJobNameInvalid}, {}, false},
      {"name with a colon", u"x:y", false, true, 1, 0, {kMsgJobNameInvalid}, {}, false},
      {"name with a question mark", u"why?", false, true, 1, 0, {kMsgJobNameInvalid}, {}, false},
      {"no destination", u"Daily Docs", false, false, 1, 0, {kMsgNoDestination}, {}, false},
      {"the writer refused", u"Daily Docs", false, true, 0, 0, {}, {"write"}, true},
      {"the scheduler refused", u"Daily Docs", false, true, 1, -1, {kMsgSchedulerRefused},
       {"write", "send V:\\Keepline\\Jobs\\12.bjf"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    w.ui.messages.clear();
    w.ui.pagesShown.clear();
    jobs.shown.clear();
    // Texts and disabled controls outlive a row. Without clearing them, the stop button turned off
    // by the refused write would still be off in the scheduler row, which expects it enabled.
    w.controls.texts.clear();
    w.controls.disabled.clear();
    CStartBackupPage& page = FileJob(c.jobName);
    if (!c.destination) whereTo.destinations.clear();
    nameExists = c.nameUsed;
    writeResult = c.write;
    sendResult = c.send;
    page.OnInitialUpdate();
    page.OnShowWindow(true);
    // Starts the hand-over without a single tick; the count-down must still be ended, as the timer
    // and the host's flag are checked next.
    page.OnCommand(kCtlStartNow, kNotifyClicked);
    EXPECT_FALSE(w.timer.running);
    EXPECT_EQ(w.host.countdownActive, 0);
    EXPECT_EQ(w.ui.MessageIds(), c.messages);
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(w.ui.pagesShown.empty()) << "the page stays";
    EXPECT_TRUE(jobs.shown.empty());
    EXPECT_EQ(w.host.wizardMode, kModeNewFile);
    // rfind with position 0 tests whether the text starts with these words; the date that follows
    // them is not compared.
    EXPECT_EQ(U8(w.controls.GetText(kCtlStatus)).rfind("The count-down was stopped", 0) == 0, c.stopped);
    EXPECT_EQ(w.controls.IsEnabled(kCtlStop), !c.stopped);
  }
}

TEST_F(StartPageTest, AChangedJobGoesOnlyAfterItsSuccessorWasHandedOver) {
  // Job 7 "Daily Docs" is the one opened for editing, job 3 "Weekly"
  // another one. The document's own job id is left at 7 throughout, as a
  // job read earlier may leave it: it never names the file written.
  struct Case {
    const char* name;
    int mode;
    DWORD kind;
    int edited;  // what the application says is being edited
    const char16_t* jobName;
    int write;
    int send;
    int deleted;
    std::vector<std::string> calls;
    std::vector<UINT> messages;
    int nameExcept;
    bool handedOver;
  };
  const std::string sent = "send V:\\Keepline\\Jobs\\12.bjf";
  // The excepted id decides the name check. "Weekly" with 7 excepted still meets job 3 and is
  // refused; "Daily Docs" with 7 excepted passes. When the application names no job, or the wizard
  // makes a new one, the id is 0 and "Daily Docs" meets job 7.
  const Case cases[] = {
      {"same name kept", kModeChangeFile, kJobKindFileBackup, 7, u"Daily Docs", 1, 0, 1, {"write", sent, "delete 7"},
       {}, 7, true},
      {"renamed", kModeChangeFile, kJobKindFileBackup, 7, u"Docs Renamed", 1, 0, 1, {"write", sent, "delete 7"}, {}, 7,
       true},
      {"renamed to another job's name", kModeChangeFile, kJobKindFileBackup, 7, u"Weekly", 1, 0, 1, {},
       {kMsgJobNameUsed}, 7, false},
      {"the new file refused: the old job stays", kModeChangeFile, kJobKindFileBackup, 7, u"Daily Docs", 0, 0, 1,
       {"write"}, {}, 7, false},
      {"the scheduler refused the new file: the old job stays", kModeChangeFile, kJobKindFileBackup, 7, u"Daily Docs",
       1, -1, 1, {"write", sent}, {kMsgSchedulerRefused}, 7, false},
      {"the old job stays behind", kModeChangeFile, kJobKindFileBackup, 7, u"Daily Docs", 1, 0, 0,
       {"write", sent, "delete 7"}, {kMsgChangedJobNotDeleted}, 7, true},
      {"an image job changed", kModeChangeImage, kJobKindImage, 7, u"Daily Docs", 1, 0, 1, {"write", sent, "delete 7"},
       {}, 7, true},
      {"a job file from outside the jobs folder replaces none", kModeChangeFile, kJobKindFileBackup, 0, u"Elsewhere", 1,
       0, 1, {"write", sent}, {}, 0, true},
      {"the same name from outside the jobs folder is another job's", kModeChangeFile, kJobKindFileBackup, 0,
       u"Daily Docs", 1, 0, 1, {}, {kMsgJobNameUsed}, 0, false},
      {"a new job deletes nothing", kModeNewFile, kJobKindFileBackup, 7, u"Another", 1, 0, 1, {"write", sent}, {}, 0,
       true},
      {"a new job keeps the name check", kModeNewFile, kJobKindFileBackup, 7, u"Daily Docs", 1, 0, 1, {},
       {kMsgJobNameUsed}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    w.ui.messages.clear();
    w.ui.pagesShown.clear();
    storedJobs = {{3, "Weekly"}, {7, "Daily Docs"}};
    editedJobId = c.edited;
    writeSawJobId = 99;
    nameExcept = -1;
    CStartBackupPage& page = FileJob(c.jobName);
    w.doc->m_jobKind = c.kind;
    // A leftover id that the page has to reset before writing: the write is expected to see 0.
    // Kind, id and mode are set after FileJob, which would otherwise overwrite the kind and the
    // mode.
    w.doc->m_jobId = 7;
    w.host.wizardMode = c.mode;
    writeResult = c.write;
    sendResult = c.send;
    deleteResult = c.deleted;
    page.StartBackup();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(w.ui.MessageIds(), c.messages);
    EXPECT_EQ(nameExcept, c.nameExcept) << "only the job being changed keeps its own name";
    // Rows refused before the write leave writeSawJobId at 99 and writeKind from an earlier row,
    // so there is nothing to compare for them.
    if (!c.calls.empty()) {
      EXPECT_EQ(writeSawJobId, 0u) << "the written file takes a new id, never the changed or another job's";
      EXPECT_EQ(writeKind, c.kind);
    }
    // Showing the jobs page is the sign of a hand-over. It is expected even when the old job could
    // not be deleted, because by then the new one had been accepted.
    EXPECT_EQ(!w.ui.pagesShown.empty(), c.handedOver);
  }
}

TEST_F(StartPageTest, ANewJobAfterAnEditedOneLeavesTheEditedJobAlone) {
  storedJobs = {{7, "Daily Docs"}};
  editedJobId = 7;
  CStartBackupPage& page = FileJob();
  w.host.wizardMode = kModeChangeFile;
  page.StartBackup();
  ASSERT_EQ(calls, (std::vector<std::string>{"write", "send V:\\Keepline\\Jobs\\12.bjf", "delete 7"}));
  // The mode going back to a new job is what protects job 7 from the next hand-over: editedJobId
  // still says 7, but it counts only while the wizard is in a change mode.
  EXPECT_EQ(w.host.wizardMode, kModeNewFile);

  // The next job of the wizard, defined without a new task in between: the
  // application still names job 7 (now job 12 "Daily Docs" in its place).
  storedJobs = {{12, "Daily Docs"}};
  calls.clear();
  w.ui.messages.clear();
  w.doc->m_backupJobName = u"Next Docs";
  page.StartBackup();
  EXPECT_TRUE(w.ui.messages.empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"write", "send V:\\Keepline\\Jobs\\12.bjf"}));
  EXPECT_EQ(writeSawJobId, 0u);
  // 0 excepts no job, so the name "Daily Docs" tried next meets job 12 and is refused before a
  // write.
  EXPECT_EQ(nameExcept, 0);

  // Its name is still checked against the job saved by the edit.
  calls.clear();
  w.doc->m_backupJobName = u"Daily Docs";
  page.StartBackup();
  EXPECT_EQ(w.ui.MessageIds(), (std::vector<UINT>{kMsgJobNameUsed}));
  EXPECT_TRUE(calls.empty());
}

TEST_F(StartPageTest, AJobFileThatNeverAppearsIsToldAfterTenSeconds) {
  CStartBackupPage& page = FileJob();
  fileAppears = false;
  page.StartBackup();
  // The page waits by repeated sleeps, whose sum is counted in slept. The upper bound leaves room
  // for one step of up to 50 ms past the limit.
  EXPECT_GE(slept, 10000u);
  EXPECT_LE(slept, 10050u);
  ASSERT_EQ(w.ui.MessageIds(), (std::vector<UINT>{kMsgJobFileLate}));
  EXPECT_NE(U8(w.ui.messages[0].text).find("V:\\Keepline\\Jobs\\12.bjf"), std::string::npos);
  // With no file there is nothing for the job manager to show, yet the page still changes to the
  // jobs page, since the scheduler had already accepted the job.
  EXPECT_TRUE(jobs.shown.empty());
  EXPECT_EQ(w.ui.pagesShown, (std::vector<UINT>{kCmdJobsPage})) << "the job was handed over";
}

TEST_F(StartPageTest, ImageJobsNeedADestinationOrTheEmergencyImage) {
  CStartBackupPage& page = FileJob(u"System Image");
  w.doc->m_jobKind = kJobKindImage;
  w.host.wizardMode = kModeNewImage;
  whereTo.destinations.clear();
  page.StartBackup();
  EXPECT_EQ(w.ui.MessageIds(), (std::vector<UINT>{kMsgNoDestination}));
  EXPECT_TRUE(calls.empty());
  w.ui.messages.clear();
  // With this image type the same empty destination list is accepted, and the page refused a
  // moment ago can go on without being made again.
  w.doc->m_imageType = 1;
  page.StartBackup();
  EXPECT_TRUE(w.ui.messages.empty());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(writeKind, kJobKindImage);
  EXPECT_EQ(w.host.wizardMode, kModeNewImage);
}

TEST_F(StartPageTest, PathsOnNetworkDrivesTakeTheirUniversalForm) {
  CStartBackupPage& page = FileJob();
  // Both spellings are entered because the map tells case apart, and the cases below use the drive
  // letter in both.
  driveTypes[u"Z:\\"] = DRIVE_REMOTE;
  driveTypes[u"z:\\"] = DRIVE_REMOTE;
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"  Z:\\Weekly ", "\\\\NAS\\Backups\\Weekly"},
      {u"z:\\Weekly", "\\\\NAS\\Backups\\Weekly"},
      {u" c:\\Data\\ ", "c:\\Data\\"},
      {u"\\\\srv\\share\\x", "\\\\srv\\share\\x"},
      {u"relative", "relative"},
      {u"", ""},
  };
  // Blanks around the path go in each case; a fixed drive, a share path, a relative path and an
  // empty one otherwise stay as they are. Sending a share path through the fake universalName
  // would cut off its two leading backslashes and show up here.
  for (const auto& [path, normal] : cases) EXPECT_EQ(U8(page.NormalizePath(path)), normal) << U8(path);
}

// An automation date counts days from 30 December 1899, with the time of day as a fraction: 9:00
// is 9/24 or 0.375, added to day 45358. The row for 29 February 2000 covers the leap day of a
// century year.
TEST(StartPageDates, AutomationDatesOfLocalTimes) {
  const struct {
    int y, mo, d, h, mi, s;
    double date;
  } cases[] = {
      {2024, 3, 7, 9, 0, 0, 45358.375},
      {1899, 12, 30, 0, 0, 0, 0.0},
      {2000, 2, 29, 12, 0, 0, 36585.5},
      {2023, 12, 31, 18, 0, 0, 45291.75},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(OleDateOf(c.y, c.mo, c.d, c.h, c.mi, c.s), c.date) << c.y;
}

// ---------------------------------------------------------- count-down bar

TEST(TextColorProgress, TheBarRedrawsOnlyWhenItGainsOrLosesAPixelColumn) {
  int redraws = 0;
  CTextColorProgress bar([&] { ++redraws; });
  // SetPos returns the previous position, or -1 without a window, in which case the position is
  // not stored either.
  EXPECT_EQ(bar.SetPos(5), -1) << "no window yet";
  EXPECT_EQ(bar.GetPos(), 0);
  bar.SetWindow(true);
  bar.SetClientSize(100, 20);
  // 1000 positions over 100 pixels make one column per 10 positions, rounded down: 5 gives none,
  // 10 and 19 give one, 20 gives two. Setting the size and the range calls for no redraw, as the
  // first step still expects 0.
  bar.SetRange(0, 1000);
  const struct {
    int pos, previous, width, redraws;
  } steps[] = {
      {5, 0, 0, 0},        // still no column
      {10, 5, 1, 1},       // the first column
      {19, 10, 1, 1},      // the same column
      {20, 19, 2, 2},
      {1000, 20, 100, 3},
      {1500, 1000, 100, 3},  // beyond the end: full already
      {-50, 1500, 0, 4},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(bar.SetPos(s.pos), s.previous) << s.pos;
    EXPECT_EQ(bar.BarWidth(), s.width) << s.pos;
    // The count rises when the width changes, not when the position does. 1500 is kept as the
    // position and returned by the next call, but its width is held at 100, so going there from
    // 1000 redraws nothing.
    EXPECT_EQ(redraws, s.redraws) << s.pos;
  }
  bar.SetRange(5, 5);
  // The position is still stored and the old one returned; what must not happen is a division by
  // the range of zero.
  EXPECT_EQ(bar.SetPos(5), -50);
  EXPECT_EQ(redraws, 4) << "an empty range has no width to follow";
}

TEST(TextColorProgress, WhatAPaintDrawsOverTheRange) {
  struct Case {
    const char* name;
    int min, max, pos;
    bool draw;
    int barRight;
    const char* text;  // null: none
  };
  // The bar's right edge is 200 * (pos - min) / (max - min), rounded down: 1 of 3 gives 66 and
  // "33%", and 100 in 50 to 150 gives 100 and "50%". A position past the end is held at 100%. An
  // empty range still paints the background, without a text.
  const Case cases[] = {
      {"37 of 100", 0, 100, 37, true, 74, "37%"},
      {"beyond the end", 0, 100, 150, true, 200, "100%"},
      {"at the start", 0, 100, 0, true, 0, "0%"},
      {"below the start", 10, 100, 5, false, 0, nullptr},
      {"reversed range", 10, 5, 7, false, 0, nullptr},
      {"empty range", 5, 5, 5, true, 0, nullptr},
      {"a third", 0, 3, 1, true, 66, "33%"},
      {"shifted range", 50, 150, 100, true, 100, "50%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTextColorProgress bar;
    bar.SetWindow(true);
    bar.SetClientSize(200, 20);
    bar.SetRange(c.min, c.max);
    bar.SetPos(c.pos);
    // Measures ten pixels per character and ten in height, so the expected rectangles can be
    // computed without a font or a display.
    const ProgressPaint paint = bar.Plan([](const CString& text) { return ProgressTextSize{text.GetLength() * 10, 10}; });
    EXPECT_EQ(paint.draw, c.draw);
    if (!paint.draw) continue;
    EXPECT_EQ(paint.bar, (ProgressRect{0, 0, c.barRight, 20}));
    EXPECT_EQ(paint.rest, (ProgressRect{c.barRight, 0, 200, 20}));
    EXPECT_EQ(paint.text, c.text != nullptr);
    if (!c.text) continue;
    EXPECT_EQ(U8(paint.percentText), c.text);
    // Centred over the whole client rectangle, split by the bar's edge.
    const int width = static_cast<int>(std::string(c.text).size()) * 10;
    // For "37%" the text is 30 wide: it runs from (200 - 30) / 2 = 85 to 115, and from 5 to 15 in
    // a height of 20. The position of the bar does not move it.
    EXPECT_EQ(paint.textRect, (ProgressRect{(200 - width) / 2, 5, (200 - width) / 2 + width, 15}));
  }
  CTextColorProgress plain;
  plain.SetWindow(true);
  plain.SetClientSize(200, 20);
  plain.SetRange(0, 100);
  plain.SetPos(40);
  plain.showPercentage = false;
  plain.gradientBar = false;
  // No measuring function is passed, so with the percentage switched off the plan has to do
  // without one.
  const ProgressPaint paint = plain.Plan({});
  EXPECT_TRUE(paint.draw);
  EXPECT_FALSE(paint.text);
  EXPECT_FALSE(paint.gradient);
  EXPECT_EQ(paint.percent, 40) << "the value is still there for screen readers";
}

}  // namespace
}  // namespace start_test
