// The migration engine on real files in a private machine root, as root in
// CI with a throw-away ordinary user at the console, who owns the sets and
// the destination and as whom the copies and deletes are made: the file
// list, copy and move with their reports, the existing-target question
// answered by the fake prompt program, faults at the file layer's seam, a
// cancel, and the job words that must move nothing.
#include "migrate/tests/MigrateTestSupport.h"

#include "platform/files/FaultEnv.h"

#include <sys/stat.h>

#include <functional>

using namespace migrate_test;

namespace {

TEST_F(MigrateTest, TheFileListTakesTheSetKindsInOrderFolderByFolderAndNothingElse) {
  PutFile(Sets() + "/one/A.qbf", Bytes(3000, 1));
  PutFile(Sets() + "/one/A.QBS", Bytes(200, 2));
  PutFile(Sets() + "/one/B.qpf", Bytes(5000, 3));
  PutFile(Sets() + "/one/notes.txt", "not a set");
  PutFile(Sets() + "/two/C.QPS", Bytes(100, 4));
  PutFile(Root().OnC("elsewhere/secret.qbf"), "outside the job's folders");
  fs::create_symlink(Root().OnC("elsewhere/secret.qbf"), Sets() + "/one/link.qbf");
  ASSERT_EQ(Run(WriteJob({Sets() + "/one", Sets() + "/two"}, Target(), "move")), 0);

  std::vector<std::string> taken;
  for (const auto& line : Log())
    if (line.rfind(Text(kMigIdsCurrentFile), 0) == 0) taken.push_back(line.substr(line.rfind('\\') + 1));
  EXPECT_EQ(taken, (std::vector<std::string>{"A.qbf", "B.qpf", "A.QBS", "C.QPS"}));
  EXPECT_TRUE(HasLineStarting(Log(), Text(kMigIdsNotRegularFile) + platform::ToUtf8(Windows(Sets()).str()) +
                                         "\\one\\link.qbf"));
  EXPECT_TRUE(HasLineStarting(Report(), Text(kMigIdsTotalBytes) + "8300"));
  // The link and what it names stay; other files stay.
  EXPECT_TRUE(fs::is_symlink(Sets() + "/one/link.qbf"));
  EXPECT_EQ(ReadWholeFile(Root().OnC("elsewhere/secret.qbf")), "outside the job's folders");
  EXPECT_TRUE(fs::exists(Sets() + "/one/notes.txt"));
  EXPECT_TRUE(Strays({"A.qbf", "B.qpf", "A.QBS", "C.QPS"}).empty());
}

TEST_F(MigrateTest, CopyKeepsAndMoveRemovesEachSourceWithTheTargetsEqualAndTheReportsWritten) {
  struct Case {
    const char* action;
    bool keeps;
    UINT typeLine;
  };
  const Case cases[] = {{"copy", true, kMigIdsActionCopy}, {"move", false, kMigIdsActionMove},
                        {"", false, kMigIdsActionMove}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    fs::remove_all(Target());
    fs::create_directories(Target());
    GiveToUser(Target());
    const std::map<std::string, std::string> files = {{"Daily.qbf", Bytes(2500000, 5)}, {"Daily.QBS", Bytes(700, 6)}};
    for (const auto& [name, bytes] : files) {
      PutFile(Sets() + "/" + name, bytes);
      const struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (Sets() + "/" + name).c_str(), times, 0), 0);
    }
    ASSERT_EQ(Run(WriteJob({Sets()}, Target(), c.action)), 0);
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(ReadWholeFile(Target() + "/" + name), bytes) << name;
      struct stat st {};
      ASSERT_EQ(::stat((Target() + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << name;
      if (AsRoot()) {
        EXPECT_EQ(st.st_uid, m_user.uid) << "copied as the console user";
      }
      EXPECT_EQ(fs::exists(Sets() + "/" + name), c.keeps) << name;
    }
    EXPECT_TRUE(Strays({"Daily.qbf", "Daily.QBS"}).empty());
    const std::string suffix = run == 0 ? "" : "." + std::to_string(run);
    const std::vector<std::string> report = Report(suffix);
    ASSERT_GE(report.size(), 11u);
    EXPECT_EQ(report[0], Text(kMigIdsStartJobReport));
    EXPECT_EQ(report[1], Text(kMigIdsSeparator));
    EXPECT_EQ(report[2], Text(kMigIdsProductLine) + " " + Text(kMigIdsVersion));
    EXPECT_EQ(report[3], Text(kMigIdsJobType));
    EXPECT_EQ(report[4], Text(c.typeLine));
    EXPECT_EQ(report[5], Text(kMigIdsJobName) + "Archive");
    EXPECT_EQ(report[6].rfind(Text(kMigIdsJobStarted), 0), 0u);
    EXPECT_EQ(report[7], Text(kMigIdsTotalBytes) + "2500700");
    EXPECT_EQ(report[report.size() - 3].rfind(Text(kMigIdsJobEnded), 0), 0u);
    EXPECT_EQ(report[report.size() - 2], Text(kMigIdsSeparator));
    EXPECT_EQ(report.back(), Text(kMigIdsEndJobReport));
    const std::vector<std::string> log = Log(suffix);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[2], "") << "the log's blank lines after the header";
    EXPECT_EQ(log[3], "");
    EXPECT_TRUE(HasLineStarting(log, Text(kMigIdsFilePercent) + "100"));
    EXPECT_TRUE(HasLineStarting(log, Text(kMigIdsPercent) + "100"));
    ++run;
  }
  // Numbering tests both names: a report of the next number without its log
  // is never overwritten.
  WriteWholeFile(ReportFolder() + "/Archive_7_report.3.txt", "an earlier report");
  PutFile(Sets() + "/Next.qbf", "next");
  ASSERT_EQ(Run(WriteJob({Sets()}, Target(), "copy")), 0);
  EXPECT_EQ(ReadWholeFile(ReportFolder() + "/Archive_7_report.3.txt"), "an earlier report");
  EXPECT_FALSE(fs::exists(ReportFolder() + "/Archive_7.3.txt"));
  EXPECT_TRUE(HasLineStarting(Report(".4"), Text(kMigIdsEndJobReport)));
}

TEST_F(MigrateTest, AnExistingTargetIsOverwrittenOnYesAndFailsTheJobOnNo) {
  PutFile(Sets() + "/Set.qbf", Bytes(4000, 7));
  PutFile(Target() + "/Set.qbf", "an older copy");
  AnswerExistingTarget(7);  // No
  ASSERT_EQ(Run(WriteJob({Sets()}, Target(), "move")), -1);
  EXPECT_EQ(ReadWholeFile(Target() + "/Set.qbf"), "an older copy");
  EXPECT_EQ(ReadWholeFile(Sets() + "/Set.qbf"), Bytes(4000, 7));
  const std::vector<std::string> report = Report();
  EXPECT_TRUE(HasLineStarting(report, Text(kMigIdsFailed) + "The file exists."));
  EXPECT_TRUE(HasLineStarting(report, Text(kMigIdsErrorEnd)));
  EXPECT_FALSE(HasLineStarting(report, Text(kMigIdsEndJobReport))) << "no footer after a failure";

  AnswerExistingTarget(6);  // Yes
  ASSERT_EQ(Run(WriteJob({Sets()}, Target(), "move")), 0);
  EXPECT_EQ(ReadWholeFile(Target() + "/Set.qbf"), Bytes(4000, 7));
  EXPECT_FALSE(fs::exists(Sets() + "/Set.qbf"));
  EXPECT_TRUE(Strays({"Set.qbf"}).empty());
}

// On Linux "Set.qbf" and "set.qbf" are two sets: each is copied to its own
// name with its own bytes. A link planted in the target under a set's name
// is replaced by the copy, never written through, whether it names a file
// outside or nothing.
TEST_F(MigrateTest, NamesThatDifferOnlyInCaseAreTwoSetsAndALinkInTheTargetIsReplacedNotFollowed) {
  PutFile(Sets() + "/Set.qbf", Bytes(3000, 21));
  PutFile(Sets() + "/set.qbf", Bytes(5000, 22));
  PutFile(Sets() + "/SET.QBS", Bytes(700, 23));
  PutFile(Sets() + "/Other.qbf", Bytes(900, 24));
  PutFile(Sets() + "/Gone.qbf", Bytes(800, 25));
  PutFile(Root().OnC("elsewhere/victim.qbf"), "outside the target");
  fs::create_symlink(Root().OnC("elsewhere/victim.qbf"), Target() + "/Other.qbf");
  fs::create_symlink(Root().OnC("elsewhere/nothing.qbf"), Target() + "/Gone.qbf");
  AnswerExistingTarget(6);  // Yes
  ASSERT_EQ(Run(WriteJob({Sets()}, Target(), "move")), 0);
  EXPECT_EQ(ReadWholeFile(Target() + "/Set.qbf"), Bytes(3000, 21));
  EXPECT_EQ(ReadWholeFile(Target() + "/set.qbf"), Bytes(5000, 22));
  EXPECT_EQ(ReadWholeFile(Target() + "/SET.QBS"), Bytes(700, 23));
  for (const char* name : {"Other.qbf", "Gone.qbf"}) {
    EXPECT_FALSE(fs::is_symlink(Target() + "/" + name)) << name;
    EXPECT_FALSE(fs::exists(Sets() + "/" + name)) << name;
  }
  EXPECT_EQ(ReadWholeFile(Target() + "/Other.qbf"), Bytes(900, 24));
  EXPECT_EQ(ReadWholeFile(Target() + "/Gone.qbf"), Bytes(800, 25));
  EXPECT_EQ(ReadWholeFile(Root().OnC("elsewhere/victim.qbf")), "outside the target");
  EXPECT_FALSE(fs::exists(Root().OnC("elsewhere/nothing.qbf")));
  for (const char* name : {"Set.qbf", "set.qbf", "SET.QBS"}) EXPECT_FALSE(fs::exists(Sets() + "/" + name)) << name;
  EXPECT_TRUE(Strays({"Set.qbf", "set.qbf", "SET.QBS", "Other.qbf", "Gone.qbf"}).empty());
}

TEST_F(MigrateTest, AFaultMidJobLeavesThatSourceAndTheLaterOnesAndNoPartialTarget) {
  struct Case {
    const char* what;
    std::function<void(platform::FaultEnv&, JobEnv&)> arm;
    std::string reason;  // after text 128
  };
  const std::string second = Target() + "/B.qbf";
  const std::vector<Case> cases = {
      {"disk full in the second file",
       [&](platform::FaultEnv& f, JobEnv&) { f.DiskFullAfter(1500000, Target()); }, "There is not enough space on the disk."},
      {"a failing write",
       [&](platform::FaultEnv& f, JobEnv&) { f.Fail(platform::FaultOp::Write, Target(), EIO, 1); }, ""},
      {"a failing read-back",
       [&](platform::FaultEnv& f, JobEnv&) { f.Fail(platform::FaultOp::Read, second, EIO); }, ""},
      {"a changed byte on read-back", [&](platform::FaultEnv&, JobEnv& j) { j.flipPath = second; },
       Text(kMigIdsCopyDiffers)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Target());
    fs::remove_all(Sets());
    fs::create_directories(Target());
    GiveToUser(Target());
    fs::create_directories(Sets());
    GiveToUser(Sets());
    PutFile(Sets() + "/A.qbf", Bytes(1000000, 8));
    PutFile(Sets() + "/B.qbf", Bytes(1200000, 9));
    PutFile(Sets() + "/C.qpf", Bytes(1000, 10));
    const CString job = WriteJob({Sets()}, Target(), "move");
    int result = 0;
    {
      JobEnv jobEnv;
      platform::FaultEnv faults(&jobEnv);
      platform::ScopedEnv scope(faults);
      c.arm(faults, jobEnv);
      result = Run(job);
    }
    EXPECT_EQ(result, -1);
    // The first file was moved; the second and third stay.
    EXPECT_FALSE(fs::exists(Sets() + "/A.qbf"));
    EXPECT_EQ(ReadWholeFile(Target() + "/A.qbf"), Bytes(1000000, 8));
    EXPECT_EQ(ReadWholeFile(Sets() + "/B.qbf"), Bytes(1200000, 9));
    EXPECT_EQ(ReadWholeFile(Sets() + "/C.qpf"), Bytes(1000, 10));
    EXPECT_FALSE(fs::exists(Target() + "/C.qpf"));
    EXPECT_EQ(Strays({"A.qbf", "B.qbf"}), std::vector<std::string>{}) << "no temporary file left";
    if (fs::exists(second)) {
      EXPECT_EQ(ReadWholeFile(second), Bytes(1200000, 9)) << "only a whole, equal copy stays";
    }
    const std::vector<std::string> report = Report();
    EXPECT_TRUE(HasLineStarting(report, Text(kMigIdsFailed) + c.reason));
    EXPECT_TRUE(HasLineStarting(report, Text(kMigIdsErrorEnd)));
    fs::remove_all(ReportFolder());
  }
}

TEST_F(MigrateTest, ACancelDuringTheSecondFileKeepsItsSourceAndEndsCancelled) {
  PutFile(Sets() + "/A.qbf", Bytes(100000, 11));
  PutFile(Sets() + "/B.qbf", Bytes(3500000, 12));
  PutFile(Sets() + "/C.qbf", Bytes(100, 13));
  const CString job = WriteJob({Sets()}, Target(), "move");
  JobEnv jobEnv;
  jobEnv.writePrefix = Target() + "/.B.qbf";
  jobEnv.stopAtWrite = 2;
  EXPECT_EQ(RunStoppedBy(job, jobEnv), 0);
  EXPECT_FALSE(fs::exists(Sets() + "/A.qbf"));
  EXPECT_EQ(ReadWholeFile(Sets() + "/B.qbf"), Bytes(3500000, 12));
  EXPECT_TRUE(fs::exists(Sets() + "/C.qbf"));
  EXPECT_EQ(Strays({"A.qbf"}), std::vector<std::string>{});
  const std::vector<std::string> report = Report();
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[report.size() - 3].rfind(Text(kMigIdsCancelled), 0), 0u);
  EXPECT_EQ(report.back(), Text(kMigIdsEndJobReport));
}

TEST_F(MigrateTest, JobsThatMustMoveNothing) {
  PutFile(Sets() + "/A.qbf", Bytes(1000, 14));
  // An action word that is neither copy nor move fails the job, deleting nothing.
  ASSERT_EQ(Run(WriteJob({Sets()}, Target(), "mvoe")), -1);
  EXPECT_TRUE(fs::exists(Sets() + "/A.qbf"));
  EXPECT_FALSE(fs::exists(Target() + "/A.qbf"));
  EXPECT_TRUE(HasLineStarting(Report(), Text(kMigIdsFailed) + Text(kMigIdsUnknownAction) + "mvoe"));
  // No job file, no source, no destination: -1.
  EXPECT_EQ(Run(u"C:\\missing.bjf"), -1);
  EXPECT_EQ(Run(WriteJob({}, Target(), "move")), -1);
  EXPECT_EQ(Run(WriteJob({Sets()}, "", "move")), -1);
  EXPECT_TRUE(fs::exists(Sets() + "/A.qbf"));
  // A source the job's user may not delete stays where it is: the delete
  // is made as that user, not as the service.
  if (AsRoot()) {
    const std::string locked = Root().OnC("locked");
    fs::create_directories(locked);
    WriteWholeFile(locked + "/L.qbf", Bytes(500, 15));
    ::chmod((locked + "/L.qbf").c_str(), 0644);
    ASSERT_EQ(Run(WriteJob({locked}, Target(), "move")), 0);
    EXPECT_EQ(ReadWholeFile(Target() + "/L.qbf"), Bytes(500, 15));
    EXPECT_TRUE(fs::exists(locked + "/L.qbf"));
    EXPECT_TRUE(HasLineStarting(Report(".3"), Text(kMigIdsSourceNotDeleted)));
  }
}

TEST(MigrateStrings, EveryTextTheEngineWritesHasAnEnglishText) {
  for (UINT id : {2u, 103u, 104u, 110u, 111u, 113u, 114u, 115u, 117u, 118u, 119u, 120u, 121u, 123u, 127u, 128u, 130u,
                  131u, 132u, 133u, 134u, 136u, 137u, 138u, 139u, 140u, 1002u, 1027u})
    EXPECT_FALSE(LoadMigrateString(id).IsEmpty()) << id;
}

}  // namespace

namespace {

// A system call of the copy or of its read-back that fails names the file
// and the system's own reason on the report's and the log's failure line,
// after the code's text, so that "Access is denied." alone never leaves a
// person guessing which file; refusals come from the file layer's seam, where
// root would pass, and a missing folder and a file in a folder's place are real.
TEST_F(MigrateTest, AFailedSystemCallNamesTheFileAndTheSystemsReason) {
  struct Case {
    const char* what;
    const char* action;
    std::function<std::string()> destination;  // the job's
    std::function<void(platform::FaultEnv&)> arm;
    std::function<std::string()> file;  // named on the line, as the job names it
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a target folder that refuses the copy", "copy", [&] { return Target(); },
       [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Open, Target(), EACCES); },
       [&] { return Target() + "/A.qbf"; }, "Permission denied"},
      {"a target folder that is gone", "copy", [&] { return Root().OnC("gone/target"); }, [](platform::FaultEnv&) {},
       [&] { return Root().OnC("gone/target") + "/A.qbf"; }, "No such file or directory"},
      {"a file where the target folder should be", "copy", [&] { return Root().OnC("plain"); },
       [](platform::FaultEnv&) {}, [&] { return Root().OnC("plain") + "/A.qbf"; }, "Not a directory"},
      {"a copy that cannot be read back", "move", [&] { return Target(); },
       [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Open, Target() + "/A.qbf", EACCES); },
       [&] { return Target() + "/A.qbf"; }, "Permission denied"},
      {"a source gone before its read-back", "move", [&] { return Target(); },
       [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Open, Sets() + "/A.qbf", ENOENT, 1); },
       [&] { return Sets() + "/A.qbf"; }, "No such file or directory"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(Sets() + "/A.qbf", Bytes(5000, 40));
    PutFile(Root().OnC("plain"), "a file");
    fs::remove_all(Target());
    fs::create_directories(Target());
    GiveToUser(Target());
    const CString job = WriteJob({Sets()}, c.destination(), c.action);
    int result = 0;
    {
      platform::FaultEnv faults;
      platform::ScopedEnv scope(faults);
      c.arm(faults);
      result = Run(job);
    }
    EXPECT_EQ(result, -1);
    const std::string suffix = run == 0 ? "" : "." + std::to_string(run);
    ++run;
    const std::string named = platform::ToUtf8(Windows(c.file()).str()) + ": " + c.reason;
    for (const auto& lines : {Report(suffix), Log(suffix)}) {
      bool found = false;
      for (const std::string& line : lines)
        found = found || (line.rfind(Text(kMigIdsFailed), 0) == 0 && line.size() >= named.size() &&
                          line.compare(line.size() - named.size(), named.size(), named) == 0);
      std::string all;
      for (const std::string& line : lines) all += line + "\n";
      EXPECT_TRUE(found) << named << " in\n" << all;
    }
    EXPECT_EQ(ReadWholeFile(Sets() + "/A.qbf"), Bytes(5000, 40)) << "the source stays";
  }
}

}  // namespace
