// The job tree's loading, the monitors' threads, the menus and the job
// commands.
#include "platform/host/HostName.h"
#include "vaultdesk/jobs/ContinuousJobs.h"
#include "vaultdesk/jobs/JobCommands.h"
#include "vaultdesk/jobs/JobMonitor.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/JobTexts.h"
#include "vaultdesk/jobs/JobTree.h"
#include "vaultdesk/jobs/JobsPageView.h"
#include "vaultdesk/jobs/tests/JobsTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using jobs_test::DataFolderTest;
using jobs_test::ReportBytes;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

// The GUI thread's queue of events.
class EventQueue : public IJobEventSink {
 public:
  // Monitor threads post here while the test's thread reads, so m_events is touched under m_mutex
  // throughout.
  void Post(JobEvent event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(event));
  }
  // Moves the events out and empties the queue, so an event is handed over once and a later Count
  // or Any sees just what was posted since.
  std::vector<JobEvent> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<JobEvent> out(std::make_move_iterator(m_events.begin()), std::make_move_iterator(m_events.end()));
    m_events.clear();
    return out;
  }
  // Leaves the queue as it is, so WaitUntil can call it over and over; the count starts again from
  // zero after a Take.
  int Count(JobEventKind kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const JobEvent& e : m_events) n += e.kind == kind;
    return n;
  }
  // The match runs with the lock held and must not call back into this queue, as std::mutex cannot
  // be locked twice by one thread. Events stay queued, so one posted before the call is found too.
  bool Any(const std::function<bool(const JobEvent&)>& match) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const JobEvent& e : m_events) {
      if (match(e)) return true;
    }
    return false;
  }

 private:
  std::mutex m_mutex;
  std::deque<JobEvent> m_events;
};

class JobTreeTest : public DataFolderTest {
 protected:
  // Settings for a monitor on the test's own data folder. The slot answer is fixed to kCannotAsk,
  // so no running service is needed, and a 20 ms poll leaves room for many polls inside the tests'
  // 5 second waits. endTimes points into the fixture; the monitors are locals of the test bodies
  // and so end before it.
  JobMonitorServices Services() {
    JobMonitorServices services;
    services.paths = CJobPaths(m_data);
    services.endTimes = &m_endTimes;
    services.jobState = [](int) { return JobSlotState::kCannotAsk; };
    services.pollMs = 20;
    return services;
  }
  CStatusTextCache m_endTimes;
};

// Attributes for a job's root element that put it in the kFile category; the tests add name and
// state in front.
const char kFileJob[] = "major_type=\"standard\" minor_type=\"completed_backup\"";

TEST_F(JobTreeTest, CategoriesListTheirKindInIdOrderWithSummaries) {
  // This computer's drives read as their folders (C: and D: here), an
  // unmapped letter and another machine's as letters.
  CString here;
  // Read at run time because the expected summary depends on it: the drives of a host with this
  // name are shown as folders, those of other hosts as letters.
  ASSERT_TRUE(platform::GetComputerNameString(here));
  const std::string local = platform::ToUtf8(here.str());
  // Job 10 is written before 2 and 7, and "10" sorts before "2" as text, so neither the order of
  // writing nor a sort by file name gives the expected list. Its two nodes on PC1's D: must come
  // out as one entry.
  WriteJob(10, std::string("name=\"Ten\" state=\"1\" ") + kFileJob,
           "<source><host name=\"PC1\"><filesystem><node path=\"D:\\a\"/><node path=\"D:\\b\"/>"
           "<node path=\"E:\\c\"/></filesystem></host><host name=\"PC2\"><filesystem><node path=\"F:\\x\"/>"
           "</filesystem></host><host name=\"" + local + "\"><filesystem><node path=\"C:\\a\"/>"
           "<node path=\"D:\\x\"/><node path=\"G:\\y\"/></filesystem></host></source>");
  // Two folders on the same server give the server's name once, "PC1: srv", and state="0" must
  // arrive as the record's disabled flag.
  WriteJob(2, std::string("name=\"Two\" state=\"0\" description=\"d\" ") + kFileJob,
           "<source><host name=\"PC1\"><filesystem><node path=\"\\\\srv\\s\\a\"/><node path=\"\\\\srv\\s\\b\"/>"
           "</filesystem></host></source><destination><path value=\"F:\\Sets\\Two.QBS\"/></destination>");
  // Has no destination element, so the record must carry the kTextNoDestination text instead of an
  // empty field.
  WriteJob(7, std::string("name=\"Seven\" state=\"1\" ") + kFileJob);
  // An image job's destination is split at its last backslash: G:\Images goes to destination and
  // Sys.QPS to destinationFile.
  WriteJob(5, "name=\"Image\" major_type=\"image\" minor_type=\"completed_backup\" image_type=\"Emergency\"",
           "<destination><path value=\"G:\\Images\\Sys.QPS\"/></destination>");
  // A restore reads differently: hd_number="1" makes the destination "Hard Disk 1" although the
  // path says C:\, and the source is the image's whole path with no host in front.
  WriteJob(6, "name=\"Disk restore\" major_type=\"image\" minor_type=\"restore\"",
           "<source><host name=\"PC1\"><filesystem><node path=\"G:\\Images\\Sys.QPS\"/></filesystem></host></source>"
           "<destination><path value=\"C:\\\" hd_number=\"1\"/></destination>");
  // This file and the next must be left out of the listings: one has another extension, the other
  // no number to serve as a job id.
  Write(u"Jobs\\notes.txt", "not a job");
  Write(u"Jobs\\x.bjf", "no id in its name");

  EventQueue events;
  CJobMonitor monitor(events, Services());
  CJobTreeModel tree(monitor, CJobPaths(m_data));
  // The second argument, true, loads the records without starting monitors; the thread count of 0
  // at the end of the test rests on it.
  const auto& files = tree.LoadCategory(JobTreeCategory::kFile, true);
  ASSERT_EQ(files.size(), 3u);
  const JobRecordFields two = files[0]->Snapshot(), seven = files[1]->Snapshot(), ten = files[2]->Snapshot();
  EXPECT_EQ(two.name, CString(u"Two"));
  EXPECT_EQ(seven.name, CString(u"Seven"));
  EXPECT_EQ(ten.name, CString(u"Ten"));
  // The row index is the place in the list counted from 0, not the id: jobs 2, 7 and 10 come in
  // that order, so job 10 has index 2.
  EXPECT_EQ(ten.rowIndex, 2);
  // Drives are listed once per host, hosts in the file's order. PC1's D: stays a letter while the
  // local D: becomes the var/lib folder; the local G: has no mapping and stays a letter.
  EXPECT_EQ(platform::ToUtf8(ten.sourceSummary.str()),
            "PC1: D:, E:; PC2: F:; " + local + ": " + Root().OnC() + ", " + Root().Under("var/lib") + ", G:");
  EXPECT_EQ(two.sourceSummary, CString(u"PC1: srv"));
  EXPECT_EQ(two.destination, CString(u"F:\\Sets\\Two.QBS"));
  EXPECT_EQ(seven.destination, JobText(kTextNoDestination));
  EXPECT_TRUE(two.disabled);
  EXPECT_FALSE(ten.disabled);

  const auto& images = tree.LoadCategory(JobTreeCategory::kImage, true);
  ASSERT_EQ(images.size(), 2u);
  const JobRecordFields image = images[0]->Snapshot(), restore = images[1]->Snapshot();
  EXPECT_EQ(image.destination, CString(u"G:\\Images"));
  EXPECT_EQ(image.destinationFile, CString(u"Sys.QPS"));
  EXPECT_TRUE(image.emergency);
  EXPECT_EQ(restore.destination, CString(u"Hard Disk 1"));
  EXPECT_EQ(restore.sourceSummary, CString(u"G:\\Images\\Sys.QPS"));
  EXPECT_TRUE(tree.LoadCategory(JobTreeCategory::kMigration, true).empty());
  EXPECT_EQ(monitor.ThreadCount(), 0) << "refreshing starts no monitor";
}

// After a hand-over the document asks the job manager for the job: a job
// file names its category and id, a continuous job comes by its id; a
// request made before the page is there waits for it.
TEST_F(JobTreeTest, HandedOverJobsAreShownWhenThePageTakesThem) {
  WriteJob(3, std::string("name=\"File\" state=\"1\" ") + kFileJob);
  WriteJob(4, "name=\"Image\" major_type=\"image\" minor_type=\"completed_backup\"");
  WriteJob(5, "name=\"Move\" state=\"1\" major_type=\"migrate\"");
  Write(u"Jobs\\8.bjf", "not a job file");
  using vaultdesk::JobsPageRequest;
  struct Case {
    CString file;
    // Empty when the handler must not be called: 8.bjf exists but holds no job, and 9.bjf was
    // never written.
    std::optional<std::pair<JobTreeCategory, int>> shown;
  };
  const Case cases[] = {
      {Win(u"Jobs\\3.bjf"), std::pair{JobTreeCategory::kFile, 3}},
      {Win(u"Jobs\\4.bjf"), std::pair{JobTreeCategory::kImage, 4}},
      {Win(u"Jobs\\5.bjf"), std::pair{JobTreeCategory::kMigration, 5}},
      {Win(u"Jobs\\8.bjf"), std::nullopt},
      {Win(u"Jobs\\9.bjf"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.file.str()));
    // A new view for each case, so no request left from an earlier one can reach the handler. The
    // handler is set first and ShowJobFile calls it before returning, which is why no wait is
    // needed.
    vaultdesk::CJobsPageView view;
    std::vector<JobsPageRequest> seen;
    view.SetHandler([&seen](const JobsPageRequest& r) { seen.push_back(r); });
    view.ShowJobFile(c.file);
    ASSERT_EQ(seen.size(), c.shown ? 1u : 0u);
    if (!c.shown) continue;
    EXPECT_EQ(seen[0].category, c.shown->first);
    EXPECT_EQ(seen[0].jobId, c.shown->second);
    // Showing a job file does not ask for a start; the start flag comes from SelectJob's second
    // argument, as the waiting request below shows.
    EXPECT_FALSE(seen[0].start);
  }

  // No page yet: the last request waits and is handed over once.
  vaultdesk::CJobsPageView view;
  // With no handler set this request is kept, then replaced by the one for job 12: there is room
  // for one waiting request, not a queue.
  view.ShowJobFile(Win(u"Jobs\\3.bjf"));
  view.SelectJob(12, true);
  std::vector<JobsPageRequest> seen;
  view.SetHandler([&seen](const JobsPageRequest& r) { seen.push_back(r); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].category, JobTreeCategory::kContinuous);
  EXPECT_EQ(seen[0].jobId, 12);
  EXPECT_TRUE(seen[0].start);
  EXPECT_FALSE(view.Pending());
  // An empty handler stands for the page being closed. The request for job 13 must then be kept
  // instead of calling the old lambda.
  view.SetHandler({});
  view.SelectJob(13, false);
  EXPECT_EQ(seen.size(), 1u) << "a page that went is not called";
  EXPECT_TRUE(view.Pending());
}

// The page shown twice before the GUI thread has taken the first listing's
// row starts: only the second listing's rows are added, one a job.
TEST_F(JobTreeTest, AListingReplacedBeforeItsStartsArriveAddsOneRowPerJob) {
  for (int id = 1; id <= 3; ++id) WriteJob(id, "name=\"Job" + std::to_string(id) + "\" state=\"1\" major_type=\"migrate\"");
  EventQueue events;
  CJobMonitor monitor(events, Services());
  CJobTreeModel tree(monitor, CJobPaths(m_data));
  // Starts three monitors whose start events stay queued; the load after it replaces their
  // records, which is what makes those events stale.
  tree.LoadCategory(JobTreeCategory::kMigration);
  const auto& shown = tree.LoadCategory(JobTreeCategory::kMigration);
  ASSERT_EQ(shown.size(), 3u);
  std::vector<const JobStatusRecord*> rows;
  int stale = 0;
  // Taken with no wait, so the test also relies on LoadCategory having posted its start events
  // before it returns: six in all, three for each load.
  for (const JobEvent& event : events.Take()) {
    if (event.kind != JobEventKind::kMonitorStarted) continue;
    if (IsStaleStart(event)) {
      ++stale;
      continue;
    }
    rows.push_back(event.record.get());
  }
  EXPECT_EQ(stale, 3);
  ASSERT_EQ(rows.size(), 3u);
  // Compares addresses, not contents: the rows must be the very records of the second listing, and
  // in its order.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], shown[i].get()) << i;
  monitor.StopAll();
}

// The page loads its list again when a handed-over job is shown just after
// the page was made: the first load's events, still queued, are not rows
// of the list any more (they made every job show twice).
TEST_F(JobTreeTest, EventsOfAnEarlierLoadAreNotRowsOfTheListShownNow) {
  WriteJob(3, std::string("name=\"File\" state=\"1\" ") + kFileJob);
  WriteJob(4, std::string("name=\"Other\" state=\"1\" ") + kFileJob);
  EventQueue events;
  CJobMonitor monitor(events, Services());
  CJobTreeModel tree(monitor, CJobPaths(m_data));
  tree.LoadCategory(JobTreeCategory::kFile);
  // The first load's events are taken out and held here, as a GUI thread would that has not
  // handled them before the list is replaced.
  const std::vector<JobEvent> first = events.Take();
  tree.LoadCategory(JobTreeCategory::kFile);
  ASSERT_TRUE(WaitUntil([&] { return events.Count(JobEventKind::kMonitorStarted) == 2; }, 5));
  const std::vector<JobEvent> second = events.Take();
  int firstStarted = 0, secondStarted = 0;
  for (const JobEvent& e : first) {
    // A bool adds 0 or 1, so this counts the starts. The check after it covers the other kinds of
    // event as well: nothing from the first load may count as shown.
    firstStarted += e.kind == JobEventKind::kMonitorStarted;
    EXPECT_FALSE(tree.Shows(e)) << e.snapshot.jobId;
  }
  for (const JobEvent& e : second) {
    if (e.kind != JobEventKind::kMonitorStarted) continue;
    ++secondStarted;
    EXPECT_TRUE(tree.Shows(e)) << e.snapshot.jobId;
  }
  EXPECT_EQ(firstStarted, 2);
  EXPECT_EQ(secondStarted, 2);

  // One job selected: its report rows are the list, the category's are not.
  tree.SelectJob(tree.Records().front().get());
  for (const JobEvent& e : second) EXPECT_FALSE(tree.Shows(e)) << e.snapshot.jobId;
  // Shows judges an event by its fields, so one built by hand will do: list mode 0 and a record
  // taken from the list after the selection.
  JobEvent item;
  item.listMode = 0;
  item.record = tree.Records().front();
  EXPECT_TRUE(tree.Shows(item));
  monitor.StopAll();
}

TEST_F(JobTreeTest, MonitorsFollowReportsAndStopWithinAPoll) {
  // A migration job with a running report, a disabled one, and a deleted one
  // whose report never shows up.
  WriteJob(1, "name=\"Run\" state=\"1\" major_type=\"migrate\"");
  // Disabled by state="0" and given no report, so its text must come from the job file alone.
  WriteJob(2, "name=\"Off\" state=\"0\" major_type=\"migrate\"");
  WriteJob(3, "name=\"Gone\" state=\"1\" major_type=\"migrate\"");
  // The report lacks its KPL040 end line at first, so the run counts as under way. The file's name
  // is made of the job's name and id: Run_1.
  std::vector<std::u16string> lines = jobs_test::Header();
  lines.push_back(u"KPL006; Migration Job Started: 12/03/08 02:00:00 PM");
  lines.push_back(u"KPL021; The File name: C:\\data\\one.bin");
  lines.push_back(u"KPL024; Percent: 30");
  Write(u"Reports\\Migrate\\Run_1.txt", ReportBytes(lines));

  EventQueue events;
  CJobMonitor monitor(events, Services());
  CJobTreeModel tree(monitor, CJobPaths(m_data));
  const auto& jobs = tree.LoadCategory(JobTreeCategory::kMigration);
  ASSERT_EQ(jobs.size(), 3u);
  // One thread for each record, the disabled job's included. Both counts are read at once, so
  // threads and start events must be there when LoadCategory returns.
  EXPECT_EQ(monitor.ThreadCount(), 3);
  EXPECT_EQ(events.Count(JobEventKind::kMonitorStarted), 3);
  monitor.StartSingle(jobs[0].get());
  EXPECT_EQ(monitor.ThreadCount(), 3) << "a watched record gets no second thread";
  // Sets by hand the flag that CJobCommands::Delete sets, so the monitor sees a deleted job
  // without a scheduler taking part.
  jobs[2]->Update([](JobRecordFields& f) { f.gone = true; });

  // Percent 30 and one.bin come from the KPL024 and KPL021 lines. Any does not empty the queue, so
  // an update posted before this wait begins still counts.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return events.Any([](const JobEvent& e) {
          return e.kind == JobEventKind::kUpdate && e.snapshot.jobId == 1 && e.snapshot.percent == 30 &&
                 e.snapshot.currentFile == u"C:\\data\\one.bin" && e.snapshot.statusText == JobText(kTextRunning);
        });
      },
      5));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return events.Any([](const JobEvent& e) {
          return e.kind == JobEventKind::kUpdate && e.snapshot.jobId == 2 && e.snapshot.disabled &&
                 e.snapshot.statusText == JobText(kTextDisabled);
        });
      },
      5));
  ASSERT_TRUE(WaitUntil([&] { return events.Count(JobEventKind::kCategoryRefresh) >= 1; }, 5));
  // The run ends: its end line is read, the running job's events carry it.
  lines.push_back(u"KPL040; Migration Job Ended: 12/03/08 02:10:00 PM");
  // The whole report is written again with one line more, while the monitor is polling it. The end
  // time is the text after "Ended: ".
  Write(u"Reports\\Migrate\\Run_1.txt", ReportBytes(lines));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return events.Any([](const JobEvent& e) {
          return e.snapshot.jobId == 1 && e.snapshot.statusText == JobText(kTextFinished) &&
                 e.snapshot.endTime == u"12/03/08 02:10:00 PM";
        });
      },
      5));

  // With a 20 ms poll three threads end far inside 2 seconds; the limit catches a stop that waits
  // for something longer than a poll.
  const auto before = std::chrono::steady_clock::now();
  monitor.StopAll();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(monitor.ThreadCount(), 0);
  int refreshes = 0;
  // This test takes no events before this point, so these are all since the load, and with the
  // threads ended no more can come. A monitor that asked again at each poll would give far more
  // than one refresh.
  for (const JobEvent& e : events.Take()) refreshes += e.kind == JobEventKind::kCategoryRefresh;
  EXPECT_EQ(refreshes, 1) << "the deleted job asks once and its thread ends";
}

TEST(JobMenuTest, MenusFollowTheJobsState) {
  JobRecordFields record;
  record.statusText = JobText(kTextRunning);
  std::map<UINT, bool> running;
  // The items are gathered into a map and compared whole, so an item missing or added fails the
  // test as well as a wrong enabled flag. While running, Stop is the one command left on, even for
  // an enabled job.
  for (const MenuItemState& item : JobMenuStates(record, true)) running[item.id] = item.enabled;
  EXPECT_EQ(running, (std::map<UINT, bool>{{kCmdRunNow, false}, {kCmdStop, true}, {kCmdDelete, false},
                                           {kCmdEdit, false}, {kCmdToggle, false}}));
  record.statusText = JobText(kTextFinished);
  // For an idle job the enabled state decides just two things: whether Run now can be chosen, and
  // the toggle's text, which names the change it would make, so an enabled job offers to disable.
  for (const bool enabled : {true, false}) {
    std::map<UINT, bool> idle;
    CString toggle;
    for (const MenuItemState& item : JobMenuStates(record, enabled)) {
      idle[item.id] = item.enabled;
      if (item.id == kCmdToggle) toggle = item.text;
    }
    EXPECT_EQ(idle, (std::map<UINT, bool>{{kCmdRunNow, enabled}, {kCmdStop, false}, {kCmdDelete, true},
                                          {kCmdEdit, true}, {kCmdToggle, true}}));
    EXPECT_EQ(toggle, JobText(enabled ? kTextMenuDisable : kTextMenuEnable));
  }
  JobRecordFields row;
  row.statusText = JobText(kTextNoReport);
  EXPECT_EQ(RowMenuFor(row, false, false), RowMenu::kNone) << "a row without a report opens no menu";
  row.statusText = JobText(kTextFinished);
  EXPECT_EQ(RowMenuFor(row, false, false), RowMenu::kReportRow);
  // The third argument adds the log command to a row that has a report; the second, when true,
  // leaves the same row without a menu.
  EXPECT_EQ(RowMenuFor(row, false, true), RowMenu::kReportRowWithLog);
  EXPECT_EQ(RowMenuFor(row, true, false), RowMenu::kNone);
}

TEST(JobMenuTest, ReportRowAndCategoryMenus) {
  const auto ids = [](const std::vector<MenuItemState>& items) {
    std::map<UINT, bool> out;
    for (const MenuItemState& item : items) out[item.id] = item.enabled;
    return out;
  };
  EXPECT_TRUE(ReportRowMenuStates(RowMenu::kNone).empty());
  EXPECT_EQ(ids(ReportRowMenuStates(RowMenu::kReportRow)),
            (std::map<UINT, bool>{{kCmdSaveReport, true}, {kCmdRefresh, true}}))
      << "delete log only on a continuous job's row";
  EXPECT_EQ(ids(ReportRowMenuStates(RowMenu::kReportRowWithLog)),
            (std::map<UINT, bool>{{kCmdSaveReport, true}, {kCmdDeleteLog, true}, {kCmdRefresh, true}}));
  // With no jobs in the category the two commands for all jobs are off, but Refresh stays on, so
  // that an empty list can be read again.
  EXPECT_EQ(ids(CategoryMenuStates(0)),
            (std::map<UINT, bool>{{kCmdDisableAll, false}, {kCmdEnableAll, false}, {kCmdRefresh, true}}));
  EXPECT_EQ(ids(CategoryMenuStates(3)),
            (std::map<UINT, bool>{{kCmdDisableAll, true}, {kCmdEnableAll, true}, {kCmdRefresh, true}}));
}

// The message box of a service outage: once when it begins, again only
// after the service answered in between.
TEST(JobMenuTest, ServiceOutageBoxOncePerOutage) {
  // One notice object goes through all the loads, since the answer depends on the load before.
  // Load 1 brings the box, 2 and 3 stay quiet, load 4 carries no notice and ends the outage, so
  // load 5 brings the box again and 6 does not.
  const CString down = u"The service is not running";
  CServiceOutageNotice notice;
  const struct {
    CString notice;
    bool due;
  } loads[] = {{{}, false}, {down, true}, {down, false}, {down, false}, {{}, false}, {down, true}, {down, false}};
  for (size_t i = 0; i < std::size(loads); ++i) EXPECT_EQ(notice.BoxDue(loads[i].notice), loads[i].due) << "load " << i;
}

// Takes the scheduler's place and writes down each call as a word and the id, such as "cancel 4",
// so a test can compare the calls and their order in one go.
class RecordingScheduler : public IJobScheduler {
 public:
  int Rerun(int id) override { return Note("rerun", id); }
  int Cancel(int id) override { return Note("cancel", id); }
  int Delete(int id) override { return Note("delete", id); }
  int ChangeState(int id, bool enabled) override { return Note(enabled ? "enable" : "disable", id); }
  // Changes the real job file, because CJobCommands::IsEnabled is expected to read the state back
  // from there. A file that cannot be loaded returns false with no call noted and nothing written.
  bool StoreState(const CString& file, int id, bool enabled) override {
    CJobDefXml xml;
    if (!xml.Load(file)) return false;
    SetAttributeInt(xml.GetRoot(), u"state", enabled ? 1 : 0);
    Note(enabled ? "store 1" : "store 0", id);
    return xml.Save(file);
  }
  // Returns 0, which the commands take as success.
  int Note(const std::string& what, int id) {
    calls.push_back(what + " " + std::to_string(id));
    return 0;
  }
  std::vector<std::string> calls;
};

TEST_F(JobTreeTest, CommandsGoToTheSchedulerAndTheStateToTheFile) {
  WriteJob(4, "name=\"A\" state=\"1\" major_type=\"migrate\"");
  WriteJob(9, "name=\"B\" state=\"0\" major_type=\"migrate\"");
  EventQueue events;
  CJobMonitor monitor(events, Services());
  CJobTreeModel tree(monitor, CJobPaths(m_data));
  // Loaded without monitors, so no thread changes the records' fields between a command and the
  // check after it.
  const auto& jobs = tree.LoadCategory(JobTreeCategory::kMigration, true);
  ASSERT_EQ(jobs.size(), 2u);
  RecordingScheduler scheduler;
  CJobCommands commands(CJobPaths(m_data), scheduler);
  // A percent left over from an earlier run, so that Run's reset to 0 can be seen.
  jobs[0]->Update([](JobRecordFields& f) { f.percent = 70; });
  EXPECT_TRUE(commands.Run(*jobs[0]));
  EXPECT_EQ(jobs[0]->Snapshot().percent, 0);
  EXPECT_TRUE(commands.Stop(*jobs[0]));
  // Toggle gives the picture of the new state: job 4 had state 1, so it is now disabled. The state
  // is stored in the file before the scheduler hears of it, as "store 0 4" then "disable 4" shows
  // below.
  EXPECT_EQ(commands.Toggle(*jobs[0]), kImageJobDisabled);
  EXPECT_TRUE(jobs[0]->Snapshot().disabled);
  EXPECT_FALSE(commands.IsEnabled(*jobs[0])) << "the file says state 0 now";
  // Both jobs are disabled at this point, job 4 by the toggle and job 9 by its file. SetAll goes
  // through them in list order, store then enable for each, and returns one picture per job.
  EXPECT_EQ(commands.SetAll(jobs, true), (std::vector<int>{kImageJobEnabled, kImageJobEnabled}));
  EXPECT_TRUE(commands.IsEnabled(*jobs[1]));
  EXPECT_TRUE(commands.Delete(*jobs[1]));
  // The record is marked and stays in the list; a monitor watching it would ask for the category
  // to be loaded again because of this flag.
  EXPECT_TRUE(jobs[1]->Snapshot().gone);
  EXPECT_EQ(scheduler.calls, (std::vector<std::string>{"rerun 4", "cancel 4", "store 0 4", "disable 4", "store 1 4",
                                                       "enable 4", "store 1 9", "enable 9", "delete 9"}));
  // A job file that cannot be read changes nothing.
  JobStatusRecord* lost = JobStatusRecord::Create();
  // Made by hand with an id that has no job file. The record belongs to no list, so the test holds
  // the reference from Create and has to give it back with Release.
  lost->Update([](JobRecordFields& f) {
    f.jobId = 77;
    f.majorType = kRecordMigration;
  });
  EXPECT_EQ(commands.Toggle(*lost), -1);
  lost->Release();
}

TEST_F(JobTreeTest, DeleteJobAndWaitFollowsTheJobFileInAnyCase) {
  // Plays a service that removes the file during the call itself, so the wait after it can end at
  // once.
  class DeletingScheduler : public RecordingScheduler {
   public:
    explicit DeletingScheduler(std::string file) : m_file(std::move(file)) {}
    int Delete(int id) override {
      std::filesystem::remove(m_file);
      return Note("delete", id);
    }
    std::string m_file;
  };
  // Written with an upper-case extension: on a file system that tells case apart, a lookup of
  // 5.bjf by its exact name would miss it.
  Write(u"Jobs\\5.BJF", "<job_def id=\"5\"/>");
  DeletingScheduler deleting(Linux(u"Jobs\\5.BJF"));
  EXPECT_EQ(DeleteJobAndWait(CJobPaths(m_data), deleting, 5, 300), 1);
  EXPECT_FALSE(Exists(u"Jobs\\5.BJF"));
  Write(u"Jobs\\6.bjf", "<job_def id=\"6\"/>");
  RecordingScheduler keeping;
  EXPECT_EQ(DeleteJobAndWait(CJobPaths(m_data), keeping, 6, 300), 0) << "the file is still there";
  // Id 0 is refused before the scheduler is asked; the calls compared below hold the delete of job
  // 6 and nothing else.
  EXPECT_EQ(DeleteJobAndWait(CJobPaths(m_data), keeping, 0, 300), 0);
  EXPECT_EQ(keeping.calls, (std::vector<std::string>{"delete 6"}));
}

TEST_F(JobTreeTest, SaveReportCopiesAndDeleteLogRemovesOnlyTheLog) {
  Write(u"reports\\backup\\standard\\A_4_report.txt", "report bytes");
  const std::string target = Linux(u"saved.txt");
  WriteWholeFile(target, "older copy");
  std::string error;
  // The path is given in other letter case than the file on disk, in both the folders and the
  // name, and must still find it.
  ASSERT_TRUE(SaveReportCopy(Win(u"REPORTS\\Backup\\standard\\a_4_report.txt"), target, error)) << error;
  EXPECT_EQ(ReadWholeFile(target), "report bytes") << "the older copy is replaced";
  EXPECT_EQ(ReadWholeFile(Linux(u"reports\\backup\\standard\\A_4_report.txt")), "report bytes");
  // A report that went away, a folder and a target that cannot be written
  // say what to do and leave the target as it was.
  const struct {
    CString report;
    std::string target;
  } refused[] = {{Win(u"reports\\backup\\standard\\gone.txt"), target},
                 {Win(u"reports\\backup"), target},
                 {Win(u"reports\\backup\\standard\\A_4_report.txt"), Linux(u"") + "/no-folder/saved.txt"}};
  // The target is written anew for each case, so a change made by one refusal cannot hide behind
  // another.
  for (const auto& c : refused) {
    error.clear();
    WriteWholeFile(target, "kept");
    EXPECT_FALSE(SaveReportCopy(c.report, c.target, error)) << c.target;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadWholeFile(target), "kept");
  }
  std::string self;
  // Source and target are the same file here; a copy that emptied its target first would lose the
  // report.
  EXPECT_TRUE(SaveReportCopy(Win(u"saved.txt"), target, self)) << "saved onto itself: " << self;
  EXPECT_EQ(ReadWholeFile(target), "kept");
  // A finished run's progress file went when the service let the job go:
  // its newest permanent copy is saved.
  Write(u"reports\\backup\\standard\\B_5_report\\PC1_C_Report.txt", "first run");
  // Of the two copies this is the newer one and must win. The path asked for below, PC1_C.txt,
  // does not exist; its copies carry the added _Report and a number.
  Write(u"reports\\backup\\standard\\B_5_report\\PC1_C_Report.2.txt", "second run");
  error.clear();
  ASSERT_TRUE(SaveReportCopy(Win(u"reports\\backup\\standard\\B_5_report\\PC1_C.txt"), target, error)) << error;
  EXPECT_EQ(ReadWholeFile(target), "second run");

  Write(u"logs\\twin_1.log", "log");
  // A second log with nearly the same name, there to show that a delete takes the named file
  // alone.
  Write(u"logs\\twin_2.log", "other");
  // On Linux removing a file depends on the rights of its folder, not its own, so the read-only
  // mark must not make DeleteJobLog refuse.
  std::filesystem::permissions(Linux(u"logs\\twin_1.log"), std::filesystem::perms::owner_read);
  EXPECT_TRUE(DeleteJobLog(Win(u"logs\\TWIN_1.LOG"))) << "a read-only log is deleted too";
  EXPECT_FALSE(Exists(u"logs\\twin_1.log"));
  EXPECT_TRUE(Exists(u"logs\\twin_2.log"));
  EXPECT_FALSE(DeleteJobLog(Win(u"logs\\twin_1.log"))) << "already gone";
  EXPECT_FALSE(DeleteJobLog(Win(u"logs"))) << "a folder is no log";
  EXPECT_FALSE(DeleteJobLog({}));
  EXPECT_TRUE(std::filesystem::is_directory(Linux(u"logs")));
}

// Someone opening the saved copy while it is written (a viewer watching the
// folder, the window test) sees the older copy or the new one, never a part
// of it; the copy keeps the report's rights and is the saver's own.
TEST_F(JobTreeTest, ASavedReportCopyAppearsWhole) {
  // At least 8 MiB, so that writing the copy takes long enough for the watcher to catch a
  // part-written file if there were one.
  std::string big;
  for (int i = 0; big.size() < (8u << 20); ++i) big += "line " + std::to_string(i) + " of a long report\n";
  Write(u"reports\\backup\\standard\\L_7_report.txt", big);
  std::filesystem::permissions(Linux(u"reports\\backup\\standard\\L_7_report.txt"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read);
  const std::string target = Linux(u"watched.txt");
  WriteWholeFile(target, "older copy");
  std::atomic<bool> done{false};
  // Filled by the watcher alone and read after the join, so it needs no lock.
  std::set<long long> sizesSeen;
  std::thread watcher([&] {
    // Looks without any pause, to catch states that last a moment. A stat that fails is passed
    // over, so a time without any file under this name would go unnoticed.
    while (!done) {
      struct stat st {};
      if (::stat(target.c_str(), &st) == 0) sizesSeen.insert(st.st_size);
    }
  });
  std::string error;
  // The result is kept and checked after the join: a failed ASSERT leaves the function at once,
  // and destroying a thread not yet joined would end the whole test program.
  const bool saved = SaveReportCopy(Win(u"reports\\backup\\standard\\L_7_report.txt"), target, error);
  done = true;
  watcher.join();
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(ReadWholeFile(target), big);
  // 10 is the length of "older copy"; the other size allowed is the whole report's.
  for (long long size : sizesSeen)
    EXPECT_TRUE(size == 10 || size == static_cast<long long>(big.size())) << "a part of the copy was seen: " << size;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 0640 is what the report was given above: read and write for the owner, read for the group. It
  // differs from the common 0644, so rights left at the usual default would show.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Nothing of the writing is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(target).parent_path()))
    EXPECT_EQ(entry.path().filename().string().rfind(".watched.txt", 0), std::string::npos) << entry.path();
  // A link is written through, as an editor would: the link stays.
  const std::string link = Linux(u"link.txt");
  // The link points at the target. Putting a new file in place under the link's own name would
  // replace the link and leave the target with the long report.
  std::filesystem::create_symlink(target, link);
  Write(u"reports\\backup\\standard\\S_8_report.txt", "short");
  ASSERT_TRUE(SaveReportCopy(Win(u"reports\\backup\\standard\\S_8_report.txt"), link, error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(target), "short");
}

TEST_F(JobTreeTest, EditOpensTheJobFileInAnyCase) {
  Write(u"Jobs\\12.BJF", "<job_def id=\"12\"/>");
  const struct {
    int id;
    int majorType;
    bool opens;
  } cases[] = {{12, kRecordMigration, true}, {13, kRecordMigration, false}, {12, kRecordContinuous, false}, {0, kRecordMigration, false}};
  // Job 12 opens as a migration job but not as a continuous one, though the file is there, so the
  // type is looked at too. Job 13 has no file, and 0 is not a job's id.
  for (const auto& c : cases) {
    JobRecordFields record;
    record.jobId = c.id;
    record.majorType = c.majorType;
    const std::optional<std::string> file = JobFileToEdit(CJobPaths(m_data), record);
    EXPECT_EQ(file.has_value(), c.opens) << c.id << " " << c.majorType;
    if (file) {
      // The path comes back in the spelling found on disk, .BJF, which is the one that can be
      // opened where case matters.
      EXPECT_EQ(*file, Linux(u"Jobs\\12.BJF"));
    }
  }
}

TEST_F(JobTreeTest, AfterJobActionsSoundAndPowerOnlyAfterBackups) {
  WriteJob(1, std::string("name=\"Loud\" tone=\"1\" ") + kFileJob);
  WriteJob(2, std::string("name=\"Quiet\" tone=\"0\" ") + kFileJob);
  int sounds = 0;
  std::vector<AfterJobPower> powers;
  // The sound and power hooks just record that they were called, so nothing is played and the
  // machine stays on; the middle hook gives the same 2 each time.
  CAfterJobActions actions(CJobPaths(m_data), {[&] { ++sounds; }, [] { return 2; },
                                               [&](AfterJobPower p) { powers.push_back(p); }});
  struct Case {
    // The expected sounds and powers are running totals, since one actions object and its counters
    // serve all the cases in order.
    int id, major, minor;
    int sounds;
    size_t powers;
  };
  // Sound follows the job's tone: job 1 rings in cases one and three, taking the total to 2, and
  // job 2 is silent. Power follows the kind: file jobs of minor type 1 and image jobs of minor
  // type 2 add one each, 3 in all. Minor type 3 adds none, nor does the migration job, although
  // its minor type is 1.
  const Case cases[] = {{1, kRecordFile, 1, 1, 1},  {2, kRecordFile, 1, 1, 2},      {1, kRecordFile, 3, 2, 2},
                        {2, kRecordImage, 2, 2, 3}, {2, kRecordMigration, 1, 2, 3}, {2, kRecordImage, 3, 2, 3}};
  for (const Case& c : cases) {
    JobRecordFields record;
    record.jobId = c.id;
    record.majorType = c.major;
    record.minorType = c.minor;
    actions.Run(record);
    EXPECT_EQ(sounds, c.sounds) << c.id << "/" << c.major << "/" << c.minor;
    EXPECT_EQ(powers.size(), c.powers) << c.id << "/" << c.major << "/" << c.minor;
  }
}

}  // namespace
