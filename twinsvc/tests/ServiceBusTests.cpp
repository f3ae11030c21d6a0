// The real Twinsvc on a private machine root and a private bus, called as
// its clients call it: the contract, the members' rules, the controller,
// who may do what, a user's job end to end, and installation.
#include "platform/eventlog/EventLog.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "twinsvc/JobDefinition.h"
#include "twinsvc/jobdefinition/JobDefinitionWriter.h"
#include "twinsvc/tests/ServiceBusSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/services/ServiceManager.h"
#include "platform/services/ServiceRecord.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace service_test {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

constexpr char kError[] = "Keepline.Twinsvc.Error ";
constexpr char kDenied[] = "org.freedesktop.DBus.Error.AccessDenied";

std::string Code(const char* hr) { return std::string(kError) + hr; }
bool Denied(const std::string& error) { return error.rfind(kDenied, 0) == 0; }

// A job file as the service would have written it.
void WriteJobFile(INT id, const std::string& name, const std::string& destination, bool active = false) {
  twinsvc::JobDefinition def;
  def.id = id;
  def.name = CString(platform::FromUtf8(name));
  def.destination = CString(platform::FromUtf8(destination));
  def.active = active;
  ASSERT_EQ(twinsvc::EnsureJobFolder(), 0u);
  ASSERT_TRUE(twinsvc::Job_Definition_Writer().Write(twinsvc::JobFilePath(id).GetString(), &def));
}

// ---------------------------------------------------------------------------

TEST_F(ServiceBusTest, ClassFactoryAndSharedController) {
  StartService();
  Client a, b;
  for (const char* prog : {"Twinsvc.Job", "Twinsvc.Job.1", "Twinsvc.DirectorySource", "Twinsvc.DirectorySource.1"})
    EXPECT_EQ(a.Error("/Twinsvc", "ClassFactory", "CreateObject", std::string(prog)), "") << prog;
  EXPECT_EQ(a.Error("/Twinsvc", "ClassFactory", "CreateObject", std::string("Twinsvc.Other")), Code("0x80040154"));
  // One controller for everyone: a job one client adds, the other sees.
  EXPECT_EQ(a.Get<sdbus::ObjectPath>("/Twinsvc", "ClassFactory", "CreateObject", std::string("Twinsvc.JobController")),
            kController);
  EXPECT_EQ(b.Get<sdbus::ObjectPath>("/Twinsvc", "ClassFactory", "CreateObject", std::string("Twinsvc.JobController.1")),
            kController);
  fs::create_directories(Root().OnC("src"));
  const std::string job = a.NewJob();
  a.Do(job, "IJob", "put_Destination", std::string("C:\\dst"));
  a.Do(kController, "IJobController", "Add", sdbus::ObjectPath(job));
  EXPECT_EQ(b.Get<int32_t>(kController, "IJobController", "Count"), 1);
  EXPECT_EQ(b.Get<sdbus::ObjectPath>(kController, "IJobController", "Item", int32_t{1}), job);
  // Names map to dispids without regard to case.
  std::vector<int32_t> ids = a.Get<std::vector<int32_t>>(job, "IDispatch", "GetIDsOfNames",
                                                         std::vector<std::string>{"NAME", "put_name"});
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(a.Error(job, "IDispatch", "GetIDsOfNames", std::vector<std::string>{"Nope"}), Code("0x80020006"));
  // busctl sees the same list.
  auto listed = Busctl({"call", kName, kController, "Keepline.Twinsvc.IJobController", "Count"});
  EXPECT_EQ(listed.output, "i 1\n");
  // An object its connection made goes when that connection leaves the bus.
  std::string left;
  {
    Client brief;
    left = brief.NewJob();
    EXPECT_EQ(brief.Error(left, "IJob", "get_Id"), "");
  }
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] { return Busctl({"introspect", kName, left}).output.find("Keepline.Twinsvc.IJob") == std::string::npos; }, 10));
  auto introspect = Busctl({"introspect", kName, job});
  EXPECT_NE(introspect.output.find("Keepline.Twinsvc.IJobEvents"), std::string::npos);
  EXPECT_NE(introspect.output.find(".get_Destination"), std::string::npos);
}

TEST_F(ServiceBusTest, JobMemberRules) {
  StartService();
  Client c;
  const std::string job = c.NewJob();
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_Id"), 0);
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_State"), 1);
  // VARIANT_BOOL: only -1 is true.
  for (auto [in, out] : {std::pair<int16_t, int16_t>{1, 0}, {-1, -1}, {2, 0}, {0, 0}}) {
    c.Do(job, "IJob", "put_Compression", in);
    EXPECT_EQ(c.Get<int16_t>(job, "IJob", "get_Compression"), out) << in;
  }
  // Hours in the high half, minutes in the low one.
  struct Every {
    uint32_t value;
    bool ok;
  } every[] = {{0, false}, {1, true}, {23u << 16, true}, {24u << 16, false}, {(1u << 16) | 60, false},
               {(1u << 16) | 59, true}};
  for (const Every& e : every)
    EXPECT_EQ(c.Error(job, "ISchedule", "put_EveryTime", e.value).empty(), e.ok) << e.value;
  EXPECT_EQ(c.Get<uint32_t>(job, "ISchedule", "get_EveryTime"), (1u << 16) | 59);
  for (auto [day, ok] : {std::pair<uint16_t, bool>{0, false}, {1, true}, {31, true}, {32, false}})
    EXPECT_EQ(c.Error(job, "ISchedule", "put_Day", day).empty(), ok) << day;
  // A day without year and month is no date: StartAt reads 0.0, still a success.
  EXPECT_EQ(c.Get<double>(job, "ISchedule", "get_StartAt"), 0.0);
  c.Do(job, "ISchedule", "put_StartAt", 46373.75);
  EXPECT_EQ(c.Get<double>(job, "ISchedule", "get_StartAt"), 46373.75);
  c.Do(job, "ISchedule", "put_StartAt", 1e9);  // not a date: unchanged
  EXPECT_EQ(c.Get<double>(job, "ISchedule", "get_StartAt"), 46373.75);
  c.Do(job, "ISchedule", "put_Category", int32_t{1});
  EXPECT_EQ(c.Get<int32_t>(job, "ISchedule", "get_Category"), 7);
  // Filters keep their pattern in lower case; an empty one is refused.
  c.Do(job, "IJob", "SetFilterPattern", int16_t{0}, std::string("*.DOC;*.Txt"));
  int16_t include = 5;
  std::string pattern;
  c.proxy(job).callMethod("GetFilterPattern").onInterface("Keepline.Twinsvc.IJob").storeResultsTo(include, pattern);
  EXPECT_EQ(include, 0);
  EXPECT_EQ(pattern, "*.doc;*.txt");
  EXPECT_EQ(c.Error(job, "IJob", "SetFilterPattern", int16_t{-1}, std::string()), Code("0x80070057"));
  // Destinations: normalised, and never without a drive or network root.
  c.Do(job, "IJob", "put_Destination", std::string("C:\\a\\.\\b\\..\\c\\"));
  EXPECT_EQ(c.Get<std::string>(job, "IJob", "get_Destination"), "C:\\a\\c");
  EXPECT_EQ(c.Error(job, "IJob", "put_Destination", std::string("\\temp")), Code("0x80070057"));
  EXPECT_EQ(c.Error(job, "IJob", "put_Destination", std::string("C:\\..")), Code("0x80070057"));
  EXPECT_EQ(c.Get<std::string>(job, "IJob", "get_Destination"), "C:\\a\\c");
  EXPECT_EQ(c.Error(job, "IJob", "GetLastBackupStatus"), Code("0x80070103"));
  // Activating a job that is not listed only keeps the flag.
  c.Do(job, "IJob", "Activate", int16_t{-1});
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_State"), 1);
  EXPECT_TRUE(JobFiles().empty());
  // Late binding by dispid.
  c.Do(job, "IDispatch", "Invoke", int32_t{2}, uint16_t{4}, std::vector<sdbus::Variant>{sdbus::Variant(std::string("By dispid"))});
  EXPECT_EQ(c.Get<std::string>(job, "IJob", "get_Name"), "By dispid");
  auto got = c.Get<sdbus::Variant>(job, "IDispatch", "Invoke", int32_t{2}, uint16_t{2}, std::vector<sdbus::Variant>{});
  EXPECT_EQ(got.get<std::string>(), "By dispid");
  EXPECT_EQ(c.Error(job, "IDispatch", "Invoke", int32_t{99}, uint16_t{2}, std::vector<sdbus::Variant>{}),
            Code("0x80020003"));
  EXPECT_EQ(c.Error(job, "IDispatch", "Invoke", int32_t{2}, uint16_t{4}, std::vector<sdbus::Variant>{}),
            Code("0x8002000E"));
}

TEST_F(ServiceBusTest, DirectorySourcesAndViews) {
  StartService();
  Client c;
  const std::string job = c.NewJob();
  const std::string source = c.NewSource("C:\\data\\.\\old\\..\\new\\");
  EXPECT_EQ(c.Get<std::string>(source, "IDirectorySource", "get_Path"), "C:\\data\\new");
  EXPECT_EQ(c.Error(source, "IDirectorySource", "put_Path", std::string("\\temp")), Code("0x80070057"));
  c.Do(source, "IFileCollection", "Add", std::string("a.txt"));
  c.Do(source, "IFileCollection", "Add", std::string("a.txt"));
  EXPECT_EQ(c.Get<int32_t>(source, "IFileCollection", "Count"), 2);
  EXPECT_EQ(c.Error(source, "IFileCollection", "Item", int32_t{0}), Code("0x80070057"));
  EXPECT_EQ(c.Error(source, "IFileCollection", "Remove", int32_t{0}), Code("0x80070057"));
  EXPECT_EQ(c.Get<std::vector<std::string>>(source, "IFileCollection", "Items"),
            (std::vector<std::string>{"a.txt", "a.txt"}));
  c.Do(job, "IDirectoryCollection", "Add", sdbus::ObjectPath(source));
  c.Do(job, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource("C:\\second")));
  EXPECT_EQ(c.Error(job, "IDirectoryCollection", "Add", sdbus::ObjectPath("/Twinsvc/DirectorySource/999")),
            Code("0x80070057"));
  EXPECT_EQ(c.Get<int32_t>(job, "IDirectoryCollection", "Count"), 2);
  // A view changes the job's entry in place.
  const std::string view = c.Get<sdbus::ObjectPath>(job, "IDirectoryCollection", "Item", int32_t{1});
  c.Do(view, "IDirectorySource", "put_Path", std::string("C:\\changed"));
  const std::string again = c.Get<sdbus::ObjectPath>(job, "IDirectoryCollection", "Item", int32_t{1});
  EXPECT_EQ(c.Get<std::string>(again, "IDirectorySource", "get_Path"), "C:\\changed");
  EXPECT_EQ(c.Get<std::string>(source, "IDirectorySource", "get_Path"), "C:\\data\\new");  // a copy was added
  // Items is a snapshot of views; a view whose entry is gone answers an error.
  EXPECT_EQ(c.Get<std::vector<sdbus::ObjectPath>>(job, "IDirectoryCollection", "Items").size(), 2u);
  const std::string second = c.Get<sdbus::ObjectPath>(job, "IDirectoryCollection", "Item", int32_t{2});
  c.Do(job, "IDirectoryCollection", "Remove", int32_t{1});
  EXPECT_EQ(c.Error(view, "IDirectorySource", "get_Path"), Code("0x80010108"));
  EXPECT_EQ(c.Get<std::string>(second, "IDirectorySource", "get_Path"), "C:\\second");
  c.Do(job, "IDirectoryCollection", "Clear");
  EXPECT_EQ(c.Error(second, "IFileCollection", "Count"), Code("0x80010108"));
  EXPECT_EQ(c.Error(job, "IDirectoryCollection", "Item", int32_t{1}), Code("0x80070057"));
  // Released objects are gone.
  c.Do(source, "IUnknown", "Release");
  EXPECT_NE(c.Error(source, "IDirectorySource", "get_Path"), "");
}

TEST_F(ServiceBusTest, ControllerIdsVariantsClearAndRestart) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "job files are checked for root's ownership";
  WriteJobFile(1, "one", "C:\\d1");
  WriteJobFile(2, "two", "C:\\d2");
  WriteJobFile(4, "four", "C:\\d4");
  // A second file with a known id is skipped: two jobs would share one
  // status block, catalog, log and history.
  {
    twinsvc::JobDefinition def;
    def.id = 2;
    def.name = u"copy of two";
    def.destination = u"C:\\d5";
    ASSERT_TRUE(twinsvc::Job_Definition_Writer().Write((twinsvc::JobFolder() + u"\\9.xml").GetString(), &def));
  }
  // A job file others may write is not loaded, nor one whose destination
  // has no root; destinations are normalised as they are read.
  WriteJobFile(7, "writable", "C:\\d7");
  WriteJobFile(8, "rootless", "\\temp");
  WriteJobFile(6, "unnormal", "C:\\x\\..\\d6\\");
  ::chmod((JobFolder() + "/7.xml").c_str(), 0666);
  StartService();
  Client c;
  EXPECT_EQ(c.Get<int32_t>(kController, "IJobController", "Count"), 4);
  {
    const std::string six = c.Get<sdbus::ObjectPath>(kController, "IJobController", "Item", int32_t{1});
    bool found = false;
    for (int32_t i = 1; i <= 4; ++i) {
      const std::string j = c.Get<sdbus::ObjectPath>(kController, "IJobController", "Item", i);
      if (c.Get<int32_t>(j, "IJob", "get_Id") != 6) continue;
      found = true;
      EXPECT_EQ(c.Get<std::string>(j, "IJob", "get_Destination"), "C:\\d6");
    }
    EXPECT_TRUE(found) << six;
  }
  EXPECT_EQ(c.Error(kController, "IJobController", "Remove", sdbus::Variant(int32_t{6})), "");
  EXPECT_EQ(c.Get<int32_t>(kController, "IJobController", "Count"), 3);
  const std::string job = c.NewJob();
  c.Do(job, "IJob", "put_Name", std::string("new"));
  c.Do(job, "IJob", "put_Destination", std::string("C:\\d3"));
  c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(job));
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_Id"), 3);
  EXPECT_TRUE(fs::exists(JobFolder() + "/3.xml"));
  // The same job again would get a second id and file.
  EXPECT_EQ(c.Error(kController, "IJobController", "Add", sdbus::ObjectPath(job)), Code("0x80070057"));
  EXPECT_EQ(c.Get<int32_t>(kController, "IJobController", "Count"), 4);
  // Finding a job: 32-bit ids, names with their case, job objects.
  EXPECT_EQ(c.Error(kController, "IJobController", "Remove", sdbus::Variant(int16_t{4})), Code("0x80070057"));
  EXPECT_EQ(c.Error(kController, "IJobController", "Remove", sdbus::Variant(std::string("FOUR"))), Code("0x80070057"));
  EXPECT_EQ(c.Error(kController, "IJobController", "Remove", sdbus::Variant(true)), Code("0x80070057"));
  // A pass of an inactive job is refused by the runtime.
  EXPECT_EQ(c.Error(kController, "IJobController", "Backup", sdbus::Variant(int32_t{3}), int16_t{-1}),
            Code("0x80070057"));
  // Removing deletes the definition, history, log and catalog.
  const std::string data = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/shadow_data");
  fs::create_directories(data + "/history");
  fs::create_directories(data + "/log");
  fs::create_directories(data + "/catalog");
  WriteWholeFile(data + "/history/4.txt", "1,2,3,0\r\n");
  WriteWholeFile(data + "/log/4.log", "log");
  WriteWholeFile(data + "/catalog/4.db", "db");
  EXPECT_EQ(c.Error(kController, "IJobController", "Remove", sdbus::Variant(int32_t{4})), "");
  for (const char* gone : {"/job/4.xml", "/history/4.txt", "/log/4.log", "/catalog/4.db"})
    EXPECT_FALSE(fs::exists(data + gone)) << gone;
  EXPECT_EQ(c.Error(kController, "IJobController", "Remove", sdbus::Variant(std::string("one"))), "");
  EXPECT_EQ(c.Error(kController, "IJobController", "Remove", sdbus::Variant(sdbus::ObjectPath(job))), "");
  EXPECT_EQ(c.Get<int32_t>(kController, "IJobController", "Count"), 1);
  // Clear empties the list and keeps the files; they come back at the next start.
  WriteJobFile(5, "five", "C:\\d5");
  c.Do(kController, "IJobController", "Clear");
  EXPECT_EQ(c.Get<int32_t>(kController, "IJobController", "Count"), 0);
  EXPECT_TRUE(fs::exists(JobFolder() + "/2.xml"));
  EXPECT_TRUE(fs::exists(JobFolder() + "/5.xml"));
  StopService();
  StartService();
  Client d;
  EXPECT_EQ(d.Get<int32_t>(kController, "IJobController", "Count"), 2);  // id 2 once, and 5
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("a job with id 2 is loaded already"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to read job configure"), std::string::npos) << log;
  EXPECT_NE(log.find("Skip job file '8.xml': its destination"), std::string::npos) << log;
}

// Who may do what: root, an administrator, the job's owner, another user and
// nobody, against every kind of call on a job the owner added.
TEST_F(ServiceBusTest, AuthorisationTable) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to make users";
  const std::string admins = MakeGroup("a");
  WriteWholeFile(Root().Under("etc/keepline/twinsvc.ini"), "[security]\nadmin_group=" + admins + "\n");
  const platform::UserAccount admin = MakeUser("a", admins);
  const platform::UserAccount owner = MakeUser("o");
  const platform::UserAccount other = MakeUser("x");
  const platform::UserAccount nobody = *platform::LookUpUser("nobody");
  StartService();
  const std::string src = UserFolder(owner, "own/src");
  const std::string dst = UserFolder(owner, "own/dst");
  fs::create_directories(Root().OnC("tmpdst"));
  ::chmod(Root().OnC("tmpdst").c_str(), 0777);
  ::chmod(Root().OnC("own").c_str(), 0755);
  ::chown(Root().OnC("own").c_str(), owner.uid, owner.gid);
  // The owner adds a job of their own folders.
  const std::string job = AsUser(owner, [&](Client& c) {
    const std::string j = c.NewJob();
    c.Do(j, "IJob", "put_Name", std::string("owned"));
    c.Do(j, "IJob", "put_Destination", dst);
    c.Do(j, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource(src)));
    c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(j));
    return j;
  });
  ASSERT_EQ(job.rfind("/Twinsvc/Job/", 0), 0u) << job;
  const auto before = JobFiles();
  ASSERT_EQ(before.size(), 2u);  // the job file and its owner record
  EXPECT_EQ(before.at("1.owner"), std::to_string(owner.uid) + "\n");
  struct stat record {};
  ASSERT_EQ(::stat((JobFolder() + "/1.owner").c_str(), &record), 0);
  EXPECT_EQ(record.st_uid, 0u);

  // Each row: the calls as one user, each answering "ok", "denied" or what it gave.
  auto calls = [&](Client& c) {
    auto kind = [](const std::string& e) { return e.empty() ? std::string("ok") : Denied(e) ? "denied" : e; };
    std::string row;
    row += std::to_string(c.Get<int32_t>(kController, "IJobController", "Count")) + " ";
    row += kind(c.Error(job, "IJob", "get_Name")) + " ";
    row += kind(c.Error(job, "IJob", "put_Description", std::string("changed"))) + " ";
    row += kind(c.Error(job, "IConnectionPointContainer", "Advise", std::string("Keepline.Twinsvc.IJobEvents"))) + " ";
    row += kind(c.Error(kController, "IJobController", "Backup", sdbus::Variant(int32_t{1}), int16_t{0})) + " ";
    return row;
  };
  const std::string stopped = Code("0x80070490");  // no pass to stop: it got that far
  EXPECT_EQ(calls(*std::make_unique<Client>()), "1 ok ok ok " + stopped + " ");
  EXPECT_EQ(AsUser(admin, calls), "1 ok ok ok " + stopped + " ");
  EXPECT_EQ(AsUser(owner, calls), "1 ok ok ok " + stopped + " ");
  EXPECT_EQ(AsUser(other, calls), "0 denied denied denied denied ");
  EXPECT_EQ(AsUser(nobody, calls), "0 denied denied denied denied ");
  // Remove and Add as those who may not: nothing changes.
  const auto mid = JobFiles();
  for (const auto* user : {&other, &nobody}) {
    EXPECT_TRUE(Denied(AsUser(*user, [&](Client& c) {
      return c.Error(kController, "IJobController", "Remove", sdbus::Variant(int32_t{1}));
    })));
    // A job of someone else's folder, or into it, may not be added.
    EXPECT_TRUE(Denied(AsUser(*user, [&](Client& c) {
      const std::string j = c.NewJob();
      c.Do(j, "IJob", "put_Destination", std::string("C:\\tmpdst"));
      c.Do(j, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource(src)));
      return c.Error(kController, "IJobController", "Add", sdbus::ObjectPath(j));
    })));
    EXPECT_TRUE(Denied(AsUser(*user, [&](Client& c) {
      const std::string j = c.NewJob();
      c.Do(j, "IJob", "put_Destination", dst);
      return c.Error(kController, "IJobController", "Add", sdbus::ObjectPath(j));
    })));
    EXPECT_TRUE(Denied(AsUser(*user, [&](Client& c) { return c.Error(kController, "IJobController", "Clear"); })));
  }
  EXPECT_EQ(JobFiles(), mid);
  // An object another connection made, even of the same user, is refused.
  Client mine;
  const std::string free = mine.NewJob();
  Client theirs;
  EXPECT_TRUE(Denied(theirs.Error(free, "IJob", "get_Name")));
  EXPECT_TRUE(Denied(theirs.Error(kController, "IJobController", "Add", sdbus::ObjectPath(free))));
  // The owner's own changes, checked as them: a destination they cannot write.
  EXPECT_TRUE(Denied(AsUser(owner, [&](Client& c) {
    return c.Error(job, "IJob", "put_Destination", std::string("C:\\"));
  })));
  // The owner may remove their job; the record goes with it.
  EXPECT_EQ(AsUser(owner, [&](Client& c) {
              return c.Error(kController, "IJobController", "Remove", sdbus::Variant(std::string("owned")));
            }),
            "");
  EXPECT_TRUE(JobFiles().empty());
  EXPECT_NE(ServiceLog().find("Refused get_Name"), std::string::npos);
  // An administrator may add a job of folders that are not theirs.
  EXPECT_EQ(AsUser(admin, [&](Client& c) {
              const std::string j = c.NewJob();
              c.Do(j, "IJob", "put_Destination", std::string("C:\\tmpdst"));
              c.Do(j, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource(src)));
              return c.Error(kController, "IJobController", "Add", sdbus::ObjectPath(j));
            }),
            "");
  EXPECT_EQ(AsUser(other, [&](Client& c) { return std::to_string(c.Get<int32_t>(kController, "IJobController", "Count")); }),
            "0");
}

// An ordinary user's continuous job, end to end over the bus.
TEST_F(ServiceBusTest, OrdinaryUserEndToEnd) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to make users";
  const platform::UserAccount user = MakeUser("e");
  StartService();
  ::chmod(Root().OnC("").c_str(), 0755);
  const std::string src = UserFolder(user, "home/src");
  const std::string dst = UserFolder(user, "home/dst");
  ::chmod(Root().OnC("home").c_str(), 0755);
  const std::string marker = Root().OnC("home/src/../pre-ran");
  const std::string answer = AsUser(user, [&](Client& c) {
    const std::string j = c.NewJob();
    c.Do(j, "IJob", "put_Name", std::string("mine"));
    c.Do(j, "IJob", "put_Destination", dst);
    c.Do(j, "IJob", "put_Revision", uint32_t{2});
    c.Do(j, "ISchedule", "put_Category", int32_t{7});
    c.Do(j, "IJob", "put_RetainFullPath", int16_t{0});
    c.Do(j, "IJob", "put_PreJobScript", std::string("touch ") + Root().OnC("home/dst/pre-ran"));
    c.Do(j, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource(src)));
    c.Do(j, "IJob", "Activate", int16_t{-1});
    c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(j));
    const int32_t id = c.Get<int32_t>(j, "IJob", "get_Id");
    if (c.Get<int32_t>(j, "IJob", "get_State") != 2) return std::string("not active");
    // Written files get copies, changed ones revisions.
    const std::string file = Root().OnC("home/src/report.txt");
    std::ofstream(file) << "first";
    if (!keepline::testing::WaitUntil([&] { return fs::exists(Root().OnC("home/dst/src/report.txt")); }, 10))
      return std::string("no copy");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::ofstream(file, std::ios::trunc) << "second";
    if (!keepline::testing::WaitUntil([&] { return ReadWholeFile(Root().OnC("home/dst/src/report.txt")) == "second"; }, 10))
      return std::string("no second copy");
    const std::string revisions = Root().OnC("home/dst/revision/src");
    if (!keepline::testing::WaitUntil([&] { return fs::exists(revisions) && !fs::is_empty(revisions); }, 10))
      return std::string("no revision");
    // A pass brings its begin and end to this connection.
    std::vector<std::string> events;
    auto slot = c.connection().addMatch("type='signal',interface='Keepline.Twinsvc.IJobEvents'",
                                        [&](sdbus::Message& m) { events.push_back(m.getMemberName()); });
    const uint32_t cookie =
        c.Get<uint32_t>(j, "IConnectionPointContainer", "Advise", std::string("Keepline.Twinsvc.IJobEvents"));
    c.Do(kController, "IJobController", "Backup", sdbus::Variant(id), int16_t{-1});
    if (!c.Pump([&] { return events.size() >= 2; }, 20)) return std::string("events: ") + std::to_string(events.size());
    c.Do(j, "IConnectionPointContainer", "Unadvise", cookie);
    std::string out = j + " " + std::to_string(id);
    for (const auto& e : events) out += " " + e;
    return out;
  });
  ASSERT_EQ(answer, "/Twinsvc/Job/1 1 OnBeginBackup OnEndBackup") << ServiceLog();
  const std::string history = ReadWholeFile(Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/shadow_data/history/1.txt"));
  EXPECT_NE(history.find(",0\r\n"), std::string::npos) << history;
  // The pre-job script ran as the user whose job it is.
  struct stat st {};
  ASSERT_EQ(::stat(Root().OnC("home/dst/pre-ran").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid);
  // After a stop and a start the same jobs are listed, and still the user's.
  StopService();
  StartService();
  EXPECT_EQ(AsUser(user, [&](Client& c) {
              const std::string j = c.Get<sdbus::ObjectPath>(kController, "IJobController", "Item", int32_t{1});
              return std::to_string(c.Get<int32_t>(kController, "IJobController", "Count")) + " " +
                     c.Get<std::string>(j, "IJob", "get_Name") + " " +
                     std::to_string(c.Get<int32_t>(j, "IJob", "get_State"));
            }),
            "1 mine 2");
  // A source the user may no longer read keeps the job listed but idle.
  StopService();
  ::chown(Root().OnC("home/src").c_str(), 0, 0);
  StartService();
  EXPECT_EQ(AsUser(user, [&](Client& c) {
              const std::string j = c.Get<sdbus::ObjectPath>(kController, "IJobController", "Item", int32_t{1});
              return std::to_string(c.Get<int32_t>(j, "IJob", "get_State"));
            }),
            "1");
  EXPECT_NE(ServiceLog().find("may not use its folders any more"), std::string::npos);
}

// A root job of root's folders, active and continuous, held by `c`.
std::string AddActiveJob(Client& c, const std::string& src, const std::string& dst) {
  const std::string job = c.NewJob();
  c.Do(job, "IJob", "put_Name", std::string("watched"));
  c.Do(job, "IJob", "put_Destination", dst);
  c.Do(job, "IJob", "put_RetainFullPath", int16_t{0});
  c.Do(job, "ISchedule", "put_Category", int32_t{1});
  c.Do(job, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource(src)));
  c.Do(job, "IJob", "Activate", int16_t{-1});
  c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(job));
  return job;
}

// Events go to the connections that advised, one by one, and to no other.
TEST_F(ServiceBusTest, EventsReachOnlyAdvisedConnections) {
  fs::create_directories(Root().OnC("evsrc"));
  fs::create_directories(Root().OnC("evdst"));
  StartService();
  Client owner, gone, bystander;
  const std::string job = AddActiveJob(owner, "C:\\evsrc", "C:\\evdst");
  ASSERT_EQ(owner.Get<int32_t>(job, "IJob", "get_State"), 2);
  const std::string events = "Keepline.Twinsvc.IJobEvents";
  EXPECT_EQ(owner.Error(job, "IConnectionPointContainer", "Advise", std::string("IOther")), Code("0x80040200"));
  EXPECT_EQ(owner.Error(job, "IConnectionPointContainer", "Unadvise", uint32_t{7}), Code("0x80040200"));
  // The slots are numbered from 1; a connection's own cookie is its own.
  auto* second = new Client;
  EXPECT_EQ(second->Get<uint32_t>(job, "IConnectionPointContainer", "Advise", events), 0u + 1);
  EXPECT_EQ(owner.Get<uint32_t>(job, "IConnectionPointContainer", "Advise", events), 2u);
  EXPECT_EQ(owner.Get<uint32_t>(job, "IConnectionPointContainer", "Advise", std::string("IPropertyNotifySink")), 3u);
  EXPECT_EQ(owner.Error(job, "IConnectionPointContainer", "Unadvise", uint32_t{1}), Code("0x80040200"));
  // A sink that left the bus is dropped; the rest still get the events.
  delete second;
  std::vector<std::string> seen, overheard;
  auto mine = owner.connection().addMatch("type='signal',interface='Keepline.Twinsvc.IJobEvents'",
                                          [&](sdbus::Message& m) { seen.push_back(m.getMemberName()); });
  auto theirs = bystander.connection().addMatch("type='signal',interface='Keepline.Twinsvc.IJobEvents'",
                                                [&](sdbus::Message& m) { overheard.push_back(m.getMemberName()); });
  owner.Do(kController, "IJobController", "Backup", sdbus::Variant(sdbus::ObjectPath(job)), int16_t{-1});
  ASSERT_TRUE(owner.Pump([&] { return seen.size() >= 2; }, 20)) << seen.size();
  EXPECT_EQ(seen, (std::vector<std::string>{"OnBeginBackup", "OnEndBackup"}));
  // The pass's history line, as local DATE values.
  double started = 0, finished = 0;
  uint32_t error = 7;
  owner.proxy(job).callMethod("GetLastBackupStatus").onInterface("Keepline.Twinsvc.IJob").storeResultsTo(started, finished, error);
  EXPECT_GT(started, 46000.0);
  EXPECT_GE(finished, started);
  EXPECT_EQ(error, 0u);
  bystander.Pump([] { return false; }, 1);
  EXPECT_TRUE(overheard.empty());
  // Slots are bounded.
  std::string last;
  for (int i = 0; i < 70 && last.empty(); ++i) last = owner.Error(job, "IConnectionPointContainer", "Advise", events);
  EXPECT_EQ(last, Code("0x80040201"));
}

// Activate reports a state it could not keep; Clear leaves no job running.
TEST_F(ServiceBusTest, ActivateSaveFailureAndClear) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "job files are checked for root's ownership";
  fs::create_directories(Root().OnC("lsrc"));
  fs::create_directories(Root().OnC("ldst"));
  StartService();
  Client c;
  const std::string job = AddActiveJob(c, "C:\\lsrc", "C:\\ldst");
  ASSERT_EQ(c.Get<int32_t>(job, "IJob", "get_State"), 2);
  // The job file cannot be replaced: the change is made and the failure told.
  const std::string file = JobFolder() + "/1.xml";
  fs::remove(file);
  fs::create_directories(file + "/in-the-way");
  EXPECT_NE(c.Error(job, "IJob", "Activate", int16_t{0}), "");
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_State"), 1);
  fs::remove_all(file);
  EXPECT_EQ(c.Error(job, "IJob", "Activate", int16_t{-1}), "");
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_State"), 2);
  EXPECT_NE(ReadWholeFile(file).find("active=\"true\""), std::string::npos);
  WriteWholeFile(Root().OnC("lsrc/before.txt"), "x");
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return fs::exists(Root().OnC("ldst/lsrc/before.txt")); }, 10));
  // Cleared, the job this client still holds watches nothing any more.
  c.Do(kController, "IJobController", "Clear");
  EXPECT_EQ(c.Get<int32_t>(job, "IJob", "get_State"), 1);
  WriteWholeFile(Root().OnC("lsrc/after.txt"), "y");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(Root().OnC("ldst/lsrc/after.txt")));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(ServiceBusTest, InstallServiceAndEventLog) {
  {
    // Installed for automatic start, it gets the unit that starts it at boot, and the console is told
    // that on a private machine root nothing does.
    const auto installed = RunTwinsvc({"-Service"});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_NE(installed.output.find("nothing starts it at boot: start it with Svcwarden -s Twinsvc"), std::string::npos)
        << installed.output;
    EXPECT_NE(ReadWholeFile(platform::ServiceSystemdUnitPath(u"Twinsvc")).find("WantedBy=multi-user.target"),
              std::string::npos);
  }
  const std::string record = Root().Under("etc/keepline/services");
  std::map<std::string, std::string> first;
  for (const auto& e : fs::directory_iterator(record)) first[e.path().filename().string()] = ReadWholeFile(e.path());
  ASSERT_FALSE(first.empty());
  std::string all;
  for (const auto& [name, text] : first) all += text;
  EXPECT_NE(all.find("Qvr Keepline 5 Shadow Service"), std::string::npos) << all;
  EXPECT_NE(all.find("RPCSS"), std::string::npos) << all;
  ASSERT_EQ(RunTwinsvc({"/SERVICE"}).exitCode, 0);
  std::map<std::string, std::string> second;
  for (const auto& e : fs::directory_iterator(record)) second[e.path().filename().string()] = ReadWholeFile(e.path());
  EXPECT_EQ(first, second);
  EXPECT_TRUE(fs::exists(Root().Under("etc/dbus-1/system.d/Keepline.Twinsvc.conf")));
  {
    using platform::Hive;
    auto text = [](const char16_t* key, const char16_t* name) {
      return platform::ToUtf8(platform::ReadRegistryString(Hive::LocalMachine, key, name, u"(none)").str());
    };
    const char16_t* app = u"SOFTWARE\\Classes\\AppID\\{0B640D55-556E-40ED-A752-34B9A9D1133E}";
    EXPECT_EQ(text(app, u""), "Twinsvc");
    EXPECT_EQ(text(app, u"LocalService"), "Twinsvc");
    EXPECT_EQ(text(u"SOFTWARE\\Classes\\AppID\\Twinsvc.EXE", u"AppID"), "{0B640D55-556E-40ED-A752-34B9A9D1133E}");
    EXPECT_EQ(text(u"SOFTWARE\\Classes\\Twinsvc.Job\\CurVer", u""), "Twinsvc.Job.1");
    const char16_t* clsid = u"SOFTWARE\\Classes\\CLSID\\{492E610D-B14B-40BC-AA28-31BE1E5BC220}";
    EXPECT_EQ(text(clsid, u"AppID"), "{0B640D55-556E-40ED-A752-34B9A9D1133E}");
    EXPECT_EQ(text((CString(clsid) + u"\\ProgID").GetString(), u""), "Twinsvc.JobController.1");
    EXPECT_EQ(text((CString(clsid) + u"\\LocalServer32").GetString(), u"ThreadingModel"), "");
    EXPECT_EQ(text((CString(clsid) + u"\\LocalServer32").GetString(), u"").front(), '"');
    const char16_t* events = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Twinsvc";
    EXPECT_EQ(platform::ReadRegistryDword(Hive::LocalMachine, events, u"TypesSupported", 0), 7u);
    EXPECT_NE(text(events, u"EventMessageFile"), "(none)");
  }
  // A second registration as a local server takes the service switch away.
  ASSERT_EQ(RunTwinsvc({"-regserver"}).exitCode, 0);
  EXPECT_EQ(ReadWholeFile(Root().Under("etc/keepline/registry/hive.reg")).find("LocalService"), std::string::npos);
  ASSERT_EQ(RunTwinsvc({"-Service"}).exitCode, 0);
  // Started by the service manager, it serves; stopped, it says so.
  {
    platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), u"Twinsvc", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service);
    ASSERT_TRUE(platform::StartService(service.Get()));
    ASSERT_TRUE(platform::WaitForServiceState(service.Get(), SERVICE_RUNNING, 20000))
        << ReadWholeFile(Root().Under("run/keepline/services/Twinsvc.log")) << ServiceLog();
    Client c;
    EXPECT_EQ(c.Get<int32_t>(kController, "IJobController", "Count"), 0);
    ASSERT_TRUE(platform::StopServiceWithin(service.Get(), 20000));
    // SIGTERM, all that systemd sends for `systemctl stop` (and the service
    // layer hands on as the shutdown control), stops it too: a service
    // that stayed would outlive its unit's removal.
    ASSERT_TRUE(platform::StartService(service.Get()));
    ASSERT_TRUE(platform::WaitForServiceState(service.Get(), SERVICE_RUNNING, 20000));
    SERVICE_STATUS_PROCESS running{};
    ASSERT_TRUE(platform::QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, &running));
    ASSERT_GT(running.dwProcessId, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(running.dwProcessId), SIGTERM), 0);
    EXPECT_TRUE(platform::WaitForServiceState(service.Get(), SERVICE_STOPPED, 20000)) << "SIGTERM left it running";
    if (!platform::WaitForServiceState(service.Get(), SERVICE_STOPPED, 0)) ::kill(static_cast<pid_t>(running.dwProcessId), SIGKILL);
  }
  std::vector<std::string> texts;
  for (const auto& r : platform::ReadEventLogFile(platform::EventLogFilePath()))
    for (const CString& s : r.strings) texts.push_back(platform::ToUtf8(s.str()));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Service started"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Service stopped"), texts.end());
  // Unregistering takes the record, the keys and the policy away.
  ASSERT_EQ(RunTwinsvc({"-UnregServer"}).exitCode, 0);
  for (const auto& e : fs::directory_iterator(record))
    EXPECT_EQ(e.path().filename().string()[0], '.') << e.path();  // the manager's lock stays
  EXPECT_FALSE(fs::exists(Root().Under("etc/dbus-1/system.d/Keepline.Twinsvc.conf")));
  EXPECT_FALSE(fs::exists(platform::ServiceSystemdUnitPath(u"Twinsvc")));
  const std::string hive = ReadWholeFile(Root().Under("etc/keepline/registry/hive.reg"));
  EXPECT_EQ(hive.find("Twinsvc"), std::string::npos) << hive;
  // Without registration the program will not run, and says what to do.
  const auto unregistered = RunTwinsvc({});
  EXPECT_NE(unregistered.exitCode, 0);
  EXPECT_NE(unregistered.output.find("run Twinsvc -RegServer or -Service first"), std::string::npos)
      << unregistered.output;
}

// The service's names come from the language's string file when there is
// one, else from the program's own table.
TEST_F(ServiceBusTest, ServiceNamesFromStringResources) {
  fs::create_directories(Root().Under("usr/share/keepline"));
  WriteWholeFile(Root().Under("usr/share/keepline/TwinsvcLOC.strings"),
                 "102 \"Schattendienst\"\n103 \"Dauernde Sicherung\"\n");
  ASSERT_EQ(RunTwinsvc({"-Service"}).exitCode, 0);
  std::string all;
  for (const auto& e : fs::directory_iterator(Root().Under("etc/keepline/services"))) all += ReadWholeFile(e.path());
  EXPECT_NE(all.find("Schattendienst"), std::string::npos) << all;
  EXPECT_NE(all.find("Dauernde Sicherung"), std::string::npos) << all;
  EXPECT_EQ(all.find("Qvr Keepline 5 Shadow Service"), std::string::npos) << all;
}

// The bus policy the registration installs: root alone may own the name,
// anyone may call, and the service itself refuses what a caller may not do.
class StrictBusTest : public ServiceBusTest {
 protected:
  bool StrictBus() const override { return true; }
};

TEST_F(StrictBusTest, PolicyFileLetsAnyoneCallAndOnlyRootOwn) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to own the name";
  StartService();
  const platform::UserAccount nobody = *platform::LookUpUser("nobody");
  EXPECT_EQ(AsUser(nobody, [&](Client& c) {
              std::string out = std::to_string(c.Get<int32_t>(kController, "IJobController", "Count"));
              out += " " + c.Error(kController, "IJobController", "Clear");
              try {
                c.connection().requestName("Keepline.Twinsvc");
                out += " owned";
              } catch (const sdbus::Error& e) {
                out += " " + e.getName();
              }
              return out;
            }),
            std::string("0 ") + kDenied + " Not allowed: Clear org.freedesktop.DBus.Error.AccessDenied");
}

// Not a timed test: the figure goes to the report.
TEST_F(ServiceBusTest, ThousandCountCalls) {
  StartService();
  Client c;
  const auto start = std::chrono::steady_clock::now();
  int32_t sum = 0;
  for (int i = 0; i < 1000; ++i) sum += c.Get<int32_t>(kController, "IJobController", "Count");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(sum, 0);
  std::printf("1000 Count calls through the bus: %lld ms\n", static_cast<long long>(ms.count()));
}

}  // namespace
}  // namespace service_test
