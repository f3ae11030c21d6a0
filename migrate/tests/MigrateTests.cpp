// The migration engine on real files in a private machine root, as root in
// CI with a throw-away ordinary user at the console, who owns the sets and
// the destination and as whom the copies and deletes are made: the file
// list, copy and move with their reports, the existing-target question
// answered by the fake prompt program, faults at the file layer's seam, a
// cancel, and the job words that must move nothing.
#include "migrate/MigrationTask.h"

#include "common/tests/SessionTestSupport.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobXmlElement.h"
#include "jobdef/JobXmlNodeList.h"
#include "platform/files/FaultEnv.h"
#include "platform/resources/StringResources.h"
#include "resources/migrate/MigrateStrings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

std::string Bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The text of a UTF-16LE file after its mark, as UTF-8 lines.
std::vector<std::string> Lines(const std::string& path) {
  const std::string raw = ReadWholeFile(path);
  std::u16string text;
  for (size_t i = 2; i + 1 < raw.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2)
    lines.push_back(platform::ToUtf8(text.substr(start, end - start)));
  return lines;
}

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& line : lines)
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

std::string Text(UINT id) { return platform::ToUtf8(LoadMigrateString(id).str()); }

// Sets the stop word when the n-th write under a folder happens; flips one
// byte of what reads of one file return.
class JobEnv : public platform::EnvWrapper {
 public:
  JobEnv() : EnvWrapper(nullptr) {}
  std::string writePrefix;
  int stopAtWrite = -1;
  LONG* stop = nullptr;
  std::string flipPath;

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int e = EnvWrapper::Open(path, flags, mode, fd);
    if (e == 0) m_paths[*fd] = path;
    return e;
  }
  int Close(int fd) override {
    m_paths.erase(fd);
    return EnvWrapper::Close(fd);
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    if (stop && !writePrefix.empty() && m_paths[fd].rfind(writePrefix, 0) == 0 && --stopAtWrite == 0)
      std::atomic_ref<LONG>(*stop).store(1);
    return EnvWrapper::Write(fd, buffer, count, done);
  }
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    const int e = EnvWrapper::Read(fd, buffer, count, done);
    if (e == 0 && *done > 0 && !flipPath.empty() && m_paths[fd] == flipPath) static_cast<char*>(buffer)[*done / 2] ^= 1;
    return e;
  }

 private:
  std::map<int, std::string> m_paths;
};

class MigrateTest : public session_test::SessionMachine {
 protected:
  void SetUp() override {
    SessionMachine::SetUp();
    Root().WritePlatformIni(
        "[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n[drives]\nC=c\nD=var/lib\n");
    fs::create_directories(Root().Under("c"));
    fs::create_directories(Root().Under("var/lib"));
    ::chmod(Root().Under("c").c_str(), 0755);
    LogUserOn();
    fs::create_directories(Sets());
    fs::create_directories(Target());
    GiveToUser(Sets());
    GiveToUser(Target());
    platform::ReloadStringResources();
  }
  void TearDown() override {
    platform::ReloadStringResources();
    SessionMachine::TearDown();
  }

  std::string Sets() { return Root().OnC("sets"); }
  std::string Target() { return Root().OnC("target"); }
  void GiveToUser(const std::string& path) {
    if (!AsRoot()) return;
    ASSERT_EQ(::lchown(path.c_str(), m_user.uid, m_user.gid), 0) << path;
  }
  void PutFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, bytes);
    GiveToUser(path);
  }
  // The answer the fake prompt program gives to the existing-target question.
  void AnswerExistingTarget(int button) {
    fs::create_directories(Root().Under("usr/share/keepline"));
    WriteWholeFile(Root().Under("usr/share/keepline/MigrateLOC.strings"),
                   "132 \"answer:" + std::to_string(button) + "\"\n");
    platform::ReloadStringResources();
  }

  // A migration job file; an empty action word writes no action.
  CString WriteJob(const std::vector<std::string>& sourceFolders, const std::string& destination,
                   const std::string& action, const std::string& name = "Archive") {
    CJobDefXml job;
    CJobXmlElement root = job.GetRoot();
    job.SetName(CString(platform::FromUtf8(name)));
    SetAttributeInt(root, kAttrId, 7);
    SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeMigrate);
    CJobXmlNodeList hosts;
    hosts.InitHosts(job.GetSource());
    CJobXmlElement host = hosts.AppendHost();
    CJobXmlNodeList nodes;
    nodes.InitNodes(host.GetFilesystem());
    for (const auto& folder : sourceFolders) SetAttributeString(nodes.AppendNode(), kAttrPath, Windows(folder));
    CJobXmlNodeList paths;
    paths.InitPaths(job.GetDestination());
    SetAttributeString(paths.AppendPath(), kAttrValue, destination.empty() ? CString() : Windows(destination));
    SetAttributeString(paths.AppendPath(), kAttrValue, u"C:\\never");
    if (!action.empty()) SetAttributeString(job.GetMigration(), kAttrAction, CString(platform::FromUtf8(action)));
    const CString path = u"C:\\7.bjf";
    EXPECT_TRUE(job.Save(path));
    return path;
  }
  static CString Windows(const std::string& linux) { return *platform::ToWindowsPath(linux); }

  std::string ReportFolder() { return Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Reports/Migrate"); }
  std::vector<std::string> Report(const std::string& suffix = "") {
    return Lines(ReportFolder() + "/Archive_7_report" + suffix + ".txt");
  }
  std::vector<std::string> Log(const std::string& suffix = "") {
    return Lines(ReportFolder() + "/Archive_7" + suffix + ".txt");
  }
  int Run(const CString& job, LONG* stop = nullptr) {
    CMigrationTask task(job, stop);
    return task.Run();
  }
  // Entries of the destination whose names are not among `names`.
  std::vector<std::string> Strays(const std::vector<std::string>& names) {
    std::vector<std::string> strays;
    for (const auto& e : fs::directory_iterator(Target())) {
      const std::string name = e.path().filename().string();
      if (std::find(names.begin(), names.end(), name) == names.end()) strays.push_back(name);
    }
    return strays;
  }
};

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
      if (AsRoot()) EXPECT_EQ(st.st_uid, m_user.uid) << "copied as the console user";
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
    if (fs::exists(second)) EXPECT_EQ(ReadWholeFile(second), Bytes(1200000, 9)) << "only a whole, equal copy stays";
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
  LONG stop = 0;
  int result = 0;
  {
    JobEnv jobEnv;
    jobEnv.stop = &stop;
    jobEnv.writePrefix = Target() + "/.B.qbf";
    jobEnv.stopAtWrite = 2;
    platform::ScopedEnv scope(jobEnv);
    result = Run(job, &stop);
  }
  EXPECT_EQ(result, 0);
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
