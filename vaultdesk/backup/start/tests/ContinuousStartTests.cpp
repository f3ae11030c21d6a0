// The start page's continuous jobs against the real Twinsvc on a private
// dbus-daemon: a new job with folders and files of one new folder, its
// revisions, filter, scripts and schedule as the service keeps them; sources
// and destinations inside each other refused before the service is touched;
// a failing Add as an ordinary user, a service that is not there, and a
// changed job that goes on protecting after a refused change.
#include "vaultdesk/backup/start/StartBackupPage.h"
#include "vaultdesk/backup/start/StartStrings.h"
#include "vaultdesk/backup/start/tests/StartPageFakes.h"
#include "vaultdesk/jobs/ContinuousJobs.h"
#include "jobdef/jobfiles/JobFileReader.h"

#include "twinsvc/tests/ServiceBusSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace start_test {
namespace {

namespace fs = std::filesystem;
using namespace vaultdesk::backup;
using service_test::Client;
using service_test::kController;

std::string U8(const CString& text) { return platform::ToUtf8(text.str()); }

// A continuous job on the page: sources, destination, name and schedule.
struct ContinuousJob {
  explicit ContinuousJob(StartWorld& world) : w(world) {
    w.Attach(shadow);
    w.Attach(shadowWhere);
    w.Attach(filter);
    w.Attach(jobs);
    CTarvik32Doc& doc = *w.doc;
    doc.m_jobKind = kJobKindContinuous;
    doc.m_backupJobName = u"Photos";
    doc.m_description = u"every change";
    doc.m_revisionMode = 1;
    JobSchedule& s = doc.m_backupSchedule;
    s = JobSchedule{};
    s.category = kScheduleContinuous;
    s.year = 2024;
    s.month = 3;
    s.day = 7;
    s.hour = 9;
    w.host.wizardMode = kModeNewJob;
  }
  StartWorld& w;
  FakeShadowView shadow;
  FakeShadowWhereView shadowWhere;
  FakeFilterView filter;
  FakeJobsView jobs;
};

// The page's messages as one text, for the answer of a child process.
std::string Messages(const FakeUiServices& ui) {
  std::string out;
  for (const auto& m : ui.messages) out += std::to_string(m.id) + ":" + U8(m.text) + "|";
  return out;
}

class ContinuousStartTest : public service_test::ServiceBusTest {
 protected:
  int32_t Count(Client& c) { return c.Get<int32_t>(kController, "IJobController", "Count"); }
  std::vector<std::string> Directories(Client& c, const std::string& job) {
    std::vector<std::string> out;
    const int32_t n = c.Get<int32_t>(job, "IDirectoryCollection", "Count");
    for (int32_t i = 1; i <= n; ++i) {
      const std::string view = c.Get<sdbus::ObjectPath>(job, "IDirectoryCollection", "Item", i);
      std::string line = c.Get<std::string>(view, "IDirectorySource", "get_Path");
      for (const std::string& file : c.Get<std::vector<std::string>>(view, "IFileCollection", "Items"))
        line += " [" + file + "]";
      out.push_back(line);
      c.Do(view, "IUnknown", "Release");
    }
    return out;
  }
};

TEST_F(ContinuousStartTest, NewJobsGoIntoTheServiceAsThePageShowsThem) {
  StartService();
  Client client;
  fs::create_directories(Root().OnC("Data/new"));
  fs::create_directories(Root().OnC("Mail"));
  fs::create_directories(Root().OnC("Data2"));
  keepline::testing::WriteWholeFile(Root().OnC("Data/new/a.txt"), "a");
  keepline::testing::WriteWholeFile(Root().OnC("Data/new/b.txt"), "b");
  CTwinsvcJobs service;
  StartWorld w;
  ContinuousJob job(w);
  // Two files of one new folder, a folder, and a folder named without its
  // backslash beside a destination whose name begins with it.
  job.shadow.paths = {u"C:\\Data\\new\\a.txt", u"C:\\Mail\\", u"C:\\Data\\new\\b.txt", u"C:\\Data"};
  job.shadowWhere.destination = u" C:\\Data2 ";
  job.filter.pattern = u"*.jpg;*.png";
  CTarvik32Doc& doc = *w.doc;
  doc.m_options.filterAction = 1;
  doc.m_options.scriptSwitch[kScriptPreContinuous] = 1;
  doc.m_options.scriptText[kScriptPreContinuous] = u"C:\\before.cmd";
  doc.m_options.scriptSwitch[kScriptPostContinuous] = 0;
  doc.m_options.scriptText[kScriptPostContinuous] = u"C:\\never.cmd";
  doc.m_options.retainFullPath = 0;
  doc.m_options.syncDeletion = 1;
  JobSchedule& s = doc.m_backupSchedule;
  s.category = kScheduleHourly;
  s.everyHour = 2;
  s.everyMinute = 30;
  StartPageServices services;
  services.continuous = &service;
  CStartBackupPage& page = w.MakePage(services);
  page.StartBackup();
  EXPECT_TRUE(w.ui.messages.empty()) << Messages(w.ui) << ServiceLog();

  ASSERT_EQ(Count(client), 1);
  const std::string listed = client.Get<sdbus::ObjectPath>(kController, "IJobController", "Item", int32_t{1});
  EXPECT_EQ(client.Get<std::string>(listed, "IJob", "get_Name"), "Photos");
  EXPECT_EQ(client.Get<std::string>(listed, "IJob", "get_Description"), "every change");
  EXPECT_EQ(client.Get<uint32_t>(listed, "IJob", "get_Revision"), 255u) << "revision mode 1 keeps every revision";
  EXPECT_EQ(client.Get<std::string>(listed, "IJob", "get_PreJobScript"), "C:\\before.cmd");
  EXPECT_EQ(client.Get<std::string>(listed, "IJob", "get_PostJobScript"), "") << "its switch is off";
  EXPECT_EQ(client.Get<int16_t>(listed, "IJob", "get_RetainFullPath"), 0);
  EXPECT_EQ(client.Get<int16_t>(listed, "IJob", "get_SynchDeletion"), -1);
  int16_t include = 0;
  std::string pattern;
  client.proxy(listed).callMethod("GetFilterPattern").onInterface("Keepline.Twinsvc.IJob").storeResultsTo(include, pattern);
  EXPECT_EQ(include, -1);
  EXPECT_EQ(pattern, "*.jpg;*.png");
  EXPECT_EQ(Directories(client, listed),
            (std::vector<std::string>{"C:\\Data\\new [a.txt] [b.txt]", "C:\\Mail", "C:\\Data"}));
  EXPECT_EQ(client.Get<int32_t>(listed, "ISchedule", "get_Category"), 3);
  EXPECT_EQ(client.Get<uint32_t>(listed, "ISchedule", "get_EveryTime"), 131102u) << "2 hours 30 minutes";
  EXPECT_DOUBLE_EQ(client.Get<double>(listed, "ISchedule", "get_StartAt"), 45358.375);
  const int32_t id = client.Get<int32_t>(listed, "IJob", "get_Id");
  EXPECT_GT(id, 0);
  EXPECT_EQ(page.ContinuousJobId(), id);
  // The job manager selects it; an hourly job is not asked to run at once.
  EXPECT_EQ(job.jobs.selected, (std::vector<std::pair<int, bool>>{{id, false}}));
  EXPECT_EQ(w.ui.pagesShown, (std::vector<UINT>{kCmdJobsPage}));
  EXPECT_EQ(w.host.wizardMode, kModeNewContinuous);
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return ContinuousJobState(id) >= 2; }, 5)) << "active";

  // A weekly job on Monday and Friday, continuous category asked to run now.
  doc.m_backupJobName = u"Mail";
  job.shadow.paths = {u"C:\\Mail\\"};
  job.shadowWhere.destination = u"C:\\Data2\\mail";
  s.category = kScheduleWeekly;
  s.weekdays = {0, 1, 0, 0, 0, 1, 0};
  page.StartBackup();
  ASSERT_EQ(Count(client), 2) << Messages(w.ui);
  const std::string weekly = client.Get<sdbus::ObjectPath>(kController, "IJobController", "Item", int32_t{2});
  EXPECT_EQ(client.Get<uint8_t>(weekly, "ISchedule", "get_Weekday"), 0x22);
  s.category = kScheduleContinuous;
  doc.m_backupJobName = u"Live";
  w.ui.messageAnswers = {kIdYes};
  page.StartBackup();
  ASSERT_EQ(Count(client), 3) << Messages(w.ui);
  EXPECT_EQ(w.ui.MessageIds(), (std::vector<UINT>{kMsgStartPassNow}));
  ASSERT_EQ(job.jobs.selected.size(), 3u);
  EXPECT_TRUE(job.jobs.selected[2].second) << "Yes runs a pass at once";

  // A source and a destination inside each other are refused before the
  // service is asked anything: the count stops, nothing is added.
  const struct {
    const char16_t* destination;
    std::vector<CString> sources;
  } refused[] = {
      {u"C:\\Data\\dest", {u"C:\\Mail\\", u"c:\\data\\"}},  // the destination below a source
      {u"c:\\data", {u"C:\\Data\\new\\a.txt"}},             // a source below the destination
      {u"C:\\Mail", {u"C:\\Mail\\"}},                        // the same folder
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(U8(r.destination));
    w.ui.messages.clear();
    w.ui.pagesShown.clear();
    job.shadow.paths = r.sources;
    job.shadowWhere.destination = r.destination;
    page.OnShowWindow(true);
    page.OnCommand(kCtlStartNow, vaultdesk::options::kNotifyClicked);
    EXPECT_EQ(w.ui.MessageIds(), (std::vector<UINT>{kMsgSourceInDestination}));
    EXPECT_EQ(U8(w.controls.GetText(kCtlStatus)).rfind("The count-down was stopped", 0), 0u);
    EXPECT_TRUE(w.ui.pagesShown.empty());
    EXPECT_EQ(Count(client), 3);
  }
  // Listing the jobs again and again leaves no objects of the page behind.
  const auto objects = [&] {
    const std::string tree = Busctl({"tree", "--list", service_test::kName}).output;
    return std::count(tree.begin(), tree.end(), '\n');
  };
  // "/", "/Twinsvc", its controller, "/Twinsvc/Job" and the three jobs.
  EXPECT_LE(objects(), 7) << Busctl({"tree", "--list", service_test::kName}).output;
}

TEST_F(ContinuousStartTest, RefusalsOfTheServiceAreToldInItsOwnWordsAndAChangedJobGoesOnProtecting) {
  fs::create_directories(Root().OnC("Data"));
  fs::create_directories(Root().OnC("Copies"));
  StartWorld w;
  ContinuousJob job(w);
  job.shadow.paths = {u"C:\\Data\\"};
  job.shadowWhere.destination = u"C:\\Copies";
  {
    // No service on the bus: the job object cannot be made.
    CTwinsvcJobs absent;
    StartPageServices services;
    services.continuous = &absent;
    CStartBackupPage& page = w.MakePage(services);
    EXPECT_FALSE(page.CreateContinuousJob());
    ASSERT_EQ(w.ui.MessageIds(), (std::vector<UINT>{kMsgContinuousFailed}));
    EXPECT_NE(U8(w.ui.messages[0].text).find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
        << U8(w.ui.messages[0].text);
  }
  StartService();
  Client client;

  // An ordinary user whose source is another user's private folder: the
  // service refuses the Add, and the page fails with the service's words.
  const platform::UserAccount user = MakeUser("s");
  const std::string own = UserFolder(user, "own");
  fs::create_directories(Root().OnC("private"));
  ::chmod(Root().OnC("private").c_str(), 0700);
  const std::string ownSource = UserFolder(user, "mine");
  const std::string answer = AsUser(user, [&](Client&) {
    StartWorld child;
    ContinuousJob childJob(child);
    childJob.shadow.paths = {u"C:\\private\\"};
    childJob.shadowWhere.destination = CString(platform::FromUtf8(own));
    CTwinsvcJobs childService;
    StartPageServices services;
    services.continuous = &childService;
    // The page's answer, then its messages: the job is made first, as the
    // operands of one + are evaluated in no set order (GCC takes the right
    // one first).
    const auto attempt = [&child](CStartBackupPage& on) {
      const bool made = on.CreateContinuousJob();
      return std::string(made ? "made " : "failed ") + Messages(child.ui) + "\n";
    };
    CStartBackupPage& page = child.MakePage(services);
    std::string out = attempt(page);
    // The user's own job, then changed with the private folder before one
    // of their own: the refused Add fails the change although the later
    // calls succeed, and the job protects again.
    child.ui.messages.clear();
    childJob.shadow.paths = {CString(platform::FromUtf8(ownSource + "\\"))};
    out += attempt(page);
    const int id = page.ContinuousJobId();
    std::vector<JobRecordRef> records = childService.Load();
    if (records.size() != 1) return out + "not listed";
    const std::string object = records[0]->Snapshot().jobObject;
    services.editedContinuousJob = [object] { return object; };
    CStartBackupPage& change = child.MakePage(services);
    child.host.wizardMode = kModeChangeContinuous;
    child.ui.messages.clear();
    childJob.shadow.paths = {u"C:\\private\\", CString(platform::FromUtf8(ownSource + "\\"))};
    out += attempt(change);
    const bool active = keepline::testing::WaitUntil([&] { return ContinuousJobState(id) >= 2; }, 5);
    return out + (active ? "active" : "off");
  });
  // The system's message for the refusal, then the service's words.
  EXPECT_EQ(answer.rfind("failed 57720:The continuous protection service refused the job:\nAccess is denied.\n", 0), 0u)
      << answer;
  const size_t made = answer.find("\nmade \n");
  ASSERT_NE(made, std::string::npos) << answer;
  EXPECT_EQ(answer.find("failed 0:Unable to create activate the job.\nAccess is denied.\n"
                        "org.freedesktop.DBus.Error.AccessDenied",
                        made),
            made + 7)
      << answer;
  EXPECT_EQ(answer.find("0x8007"), std::string::npos) << "no bare result code: " << answer;
  EXPECT_EQ(answer.substr(answer.size() - 6), "active") << answer;
  EXPECT_EQ(Count(client), 1) << "only the user's own job is listed";
  const std::string usersJob = client.Get<sdbus::ObjectPath>(kController, "IJobController", "Item", int32_t{1});
  EXPECT_EQ(Directories(client, usersJob), (std::vector<std::string>{"C:\\mine"})) << "what it protected before";

  for (const std::string& job : client.Get<std::vector<sdbus::ObjectPath>>(kController, "IJobController", "Items"))
    client.Do(kController, "IJobController", "Remove", sdbus::Variant(sdbus::ObjectPath(job)));

  // A job made on the page, then changed with a schedule the service
  // refuses: the change fails and the job is active again.
  CTwinsvcJobs service;
  StartPageServices services;
  services.continuous = &service;
  CStartBackupPage& page = w.MakePage(services);
  w.ui.messages.clear();
  ASSERT_TRUE(page.CreateContinuousJob()) << Messages(w.ui);
  const int id = page.ContinuousJobId();
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ContinuousJobState(id) >= 2; }, 5)) << ServiceLog();
  std::vector<JobRecordRef> records = service.Load();
  ASSERT_EQ(records.size(), 1u) << service.Error();
  const std::string changed = records[0]->Snapshot().jobObject;
  services.editedContinuousJob = [changed] { return changed; };
  CStartBackupPage& change = w.MakePage(services);
  w.host.wizardMode = kModeChangeContinuous;
  JobSchedule& s = w.doc->m_backupSchedule;
  s.category = kScheduleHourly;
  s.everyHour = 0;
  s.everyMinute = 0;
  EXPECT_FALSE(change.CreateContinuousJob());
  ASSERT_EQ(w.ui.messages.size(), 1u) << Messages(w.ui);
  EXPECT_EQ(U8(w.ui.messages[0].text),
            "Unable to create activate the job.\nThe parameter is incorrect.\n");
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return ContinuousJobState(id) >= 2; }, 5))
      << "the changed job protects again: " << ContinuousJobState(id);

  // The same change with a schedule it takes: the job keeps its id and place.
  w.ui.messages.clear();
  s.everyHour = 3;
  w.doc->m_backupJobName = u"Photos again";
  w.doc->m_revisionMode = 2;
  job.shadowWhere.revisions = 6;
  EXPECT_TRUE(change.CreateContinuousJob()) << Messages(w.ui);
  EXPECT_EQ(change.ContinuousJobId(), id);
  EXPECT_EQ(Count(client), 1);
  EXPECT_EQ(client.Get<std::string>(changed, "IJob", "get_Name"), "Photos again");
  EXPECT_EQ(client.Get<uint32_t>(changed, "IJob", "get_Revision"), 6u);
  EXPECT_EQ(client.Get<uint32_t>(changed, "ISchedule", "get_EveryTime"), 3u << 16);
  EXPECT_EQ(Directories(client, changed), (std::vector<std::string>{"C:\\Data"})) << "the sources once, not twice";
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return ContinuousJobState(id) >= 2; }, 5));
}

// Edit on the jobs page reads the job into the document and names its
// object; the start page then writes the change to that object.
TEST_F(ContinuousStartTest, AJobEditedFromTheJobsPageIsChangedInTheServiceNotAddedAgain) {
  StartService();
  Client client;
  fs::create_directories(Root().OnC("Data"));
  StartWorld w;
  ContinuousJob job(w);
  job.shadow.paths = {u"C:\\Data\\"};
  job.shadowWhere.destination = u"C:\\Copies";
  CTwinsvcJobs service;
  StartPageServices services;
  services.continuous = &service;
  std::string edited;
  services.editedContinuousJob = [&edited] { return edited; };
  CStartBackupPage& page = w.MakePage(services);
  ASSERT_TRUE(page.CreateContinuousJob()) << Messages(w.ui);
  const int id = page.ContinuousJobId();
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ContinuousJobState(id) >= 2; }, 5)) << ServiceLog();
  std::vector<JobRecordRef> records = service.Load();
  ASSERT_EQ(records.size(), 1u) << service.Error();

  const auto openContinuous = [&](IJob& read, const std::string& object) {
    edited = object;
    CJobFileReader(*w.doc).OpenContinuousJob(&read);
  };
  ASSERT_TRUE(EditJob(CJobPaths(), service, *records[0], {}, openContinuous).IsEmpty()) << service.Error();
  EXPECT_EQ(edited, records[0]->Snapshot().jobObject);
  EXPECT_EQ(w.doc->m_backupJobName, u"Photos");

  // The backup page is in its change mode after the read.
  w.host.wizardMode = kModeChangeContinuous;
  w.doc->m_backupJobName = u"Photos changed";
  w.ui.messages.clear();
  CStartBackupPage& change = w.MakePage(services);
  EXPECT_TRUE(change.CreateContinuousJob()) << Messages(w.ui);
  EXPECT_EQ(change.ContinuousJobId(), id);
  EXPECT_EQ(Count(client), 1) << "changed, not added a second time";
  EXPECT_EQ(client.Get<std::string>(edited, "IJob", "get_Name"), "Photos changed");
  EXPECT_EQ(Directories(client, edited), (std::vector<std::string>{"C:\\Data"}));
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return ContinuousJobState(id) >= 2; }, 5));
}

}  // namespace
}  // namespace start_test
