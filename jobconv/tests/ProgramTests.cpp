// The Jobconv program from outside: its command lines and exit codes in a
// private machine root, then the hand-over of converted jobs to the real
// scheduler (both services installed and started in the root as the road
// test does), and a converted job run by the backup service whose set
// restores equal to the source. Every wait is bounded.
#include "jobconv/fixtures/LegacyFixtures.h"

#include "demo/Road.h"
#include "platform/registry/Registry.h"
#include "platform/services/ServiceManager.h"
#include "platform/services/tests/ServiceTestSupport.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace jobconv_fixtures;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

// The folder of the built programs, set by the build through a macro. Held as a std::string so
// that the tests can append file names with +.
const std::string kPrograms = KEEPLINE_PROGRAMS;

// The same folder the program's messages call D:\Morvane Holdwerks\Qvr Keepline 5, since SetUp
// maps D: to var/lib. Tests use this form to look at the files on disk.
std::string DataFolderUnder(const std::string& root) { return root + "/var/lib/Morvane Holdwerks/Qvr Keepline 5"; }

// An old job file of version 40 backing up `source` into `set` (Windows paths).
std::string OldJobBytes(const std::string& source, const std::string& set) {
  // Fields not set here keep the fixture's defaults, so two jobs made by this function differ in
  // source and set alone.
  LegacyArchive a;
  a.destinationPath = set;
  a.selected = {source};
  return PlaceTrailer(LegacyTrailer(a), 1);
}

// Runs Jobconv in a root where no scheduler service is installed, so even a good old job cannot be
// handed over. The tests tell four exit codes apart: 0 for success, 1 for a job not made or not
// handed over, 2 for wrong use, and 255 for an old job file that cannot be read.
class JobconvProgramTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    // The base class goes first because the lines below write into Root().
    MachineRootTest::SetUp();
    // T: is the temporary folder the scheduler would take job files from.
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nT=tmp\n");
    // Log() looks for Jobconv.log in this folder.
    fs::create_directories(DataFolderUnder(Root().Path()) + "/Logs");
    fs::create_directories(Root().OnC("old"));
  }
  // A missing log reads as an empty string, so comparing with "" covers both a log that was not
  // made and one without entries. The log grows over the runs of one test, so a text found late
  // may come from an earlier run.
  std::string Log() {
    const std::string path = DataFolderUnder(Root().Path()) + "/Logs/Jobconv.log";
    return fs::exists(path) ? ReadWholeFile(path) : std::string();
  }
  // A Jobs folder that was not created counts as empty, because a run that stops early may not get
  // as far as making it.
  bool JobsEmpty() {
    const std::string jobs = DataFolderUnder(Root().Path()) + "/Jobs";
    return !fs::exists(jobs) || fs::is_empty(jobs);
  }
  // The exit code; what the program printed goes to m_output.
  int Run(std::vector<std::string> args, const std::string& program = kPrograms + "/Jobconv") {
    // args is a copy, so putting the program in front leaves the caller's list as it was.
    args.insert(args.begin(), program);
    const auto r = RunProgram(args, 60);
    m_output = r.output;
    // Every run through this helper that ends with 0 must print nothing. A call that succeeds with
    // output, such as --help, has to use RunProgram directly.
    if (r.exitCode == 0) {
      EXPECT_EQ(r.output, "");  // a job made says nothing
    }
    return r.exitCode;
  }
  // The temporary job files left in the temporary folder.
  std::vector<std::string> TemporaryJobFiles() {
    // Looks at the extension alone, so other files in the folder do not count. A missing folder
    // gives an empty list, whereas directory_iterator would throw.
    std::vector<std::string> left;
    if (!fs::exists(Root().Under("tmp"))) return left;
    for (const auto& e : fs::directory_iterator(Root().Under("tmp")))
      if (e.path().extension() == ".bjf") left.push_back(e.path().filename());
    return left;
  }
  std::string m_output;
};

// The old job file is a good one, so an option wrongly taken for -F, such as -f or /F, would have
// something to convert. The checks after the loop would then see a log entry or a missing file.
TEST_F(JobconvProgramTest, WrongUseGetsTheUsageLineAndDoesNothing) {
  WriteWholeFile(Root().OnC("old/a.qbj"), OldJobBytes("C:\\old\\", "C:\\sets\\a.QBF"));
  // Options are case-sensitive, start with a dash and must match whole: -g, /F and -Fx are all
  // unknown. A path made of blanks alone counts as no path.
  const struct {
    std::vector<std::string> args;
    const char* names;  // what the line before the usage line names
  } cases[] = {
      {{}, ""},
      {{"-g"}, "unknown option -g"},
      {{"-a"}, "unknown option -a"},
      {{"-f", "C:\\old\\a.qbj"}, "unknown option -f"},
      {{"-G", "extra"}, "-G takes no argument"},
      {{"-A", "extra"}, "-A takes no argument"},
      {{"-Fx"}, "unknown option -Fx"},
      {{"/F", "C:\\old\\a.qbj"}, "unknown option /F"},
      {{"-F"}, "-F needs the path"},
      {{"-F", "  "}, "-F needs the path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 2) << ::testing::PrintToString(c.args);
    EXPECT_NE(m_output.find("usage: Jobconv -G | -A | -F <old job file>\n"), std::string::npos) << m_output;
    // With no arguments the table holds an empty name, and then the usage line is all that is
    // checked.
    if (*c.names) {
      EXPECT_NE(m_output.find(std::string("Jobconv: ") + c.names), std::string::npos) << m_output;
    }
  }
  // Help prints the same usage line as wrong use but ends with 0, and the line is its whole
  // output.
  const auto help = RunProgram({kPrograms + "/Jobconv", "--help"}, 60);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.output, "usage: Jobconv -G | -A | -F <old job file>\n");
  EXPECT_EQ(Log(), "");
  EXPECT_TRUE(fs::exists(Root().OnC("old/a.qbj")));
  EXPECT_TRUE(JobsEmpty());
}

// The program ends with -1, and the parent process sees the low eight bits of that: -1 & 0xFF is
// 255.
TEST_F(JobconvProgramTest, DamagedOldJobFilesEndWithMinusOne) {
  LegacyArchive a;
  a.selected = {"C:\\old\\"};
  std::vector<size_t> ends;
  // LegacyTrailer also fills `ends` with positions inside the trailer; ends[5] serves below as the
  // length at which to cut it.
  const std::string trailer = LegacyTrailer(a, &ends);
  // Swaps the last 8 bytes for six bytes of FF, which leaves the trailer two bytes shorter. Four
  // such bytes read as an unsigned 32-bit count give 4294967295, far more items than the file can
  // hold. The explicit length 6 fixes how many bytes are taken.
  std::string counts = trailer.substr(0, trailer.size() - 8) + std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6);
  // Built by hand instead of through PlaceTrailer: 700 filler bytes, then the trailer's start up
  // to the cut. The resize brings the file to exactly 956 bytes, filling with FF what the cut took
  // away.
  std::string cut = std::string(700, 'p') + trailer.substr(0, ends[5]);
  cut.resize(700 + 256, '\xFF');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no trailer", std::string(4000, 'x')},
      {"count of 2^32-1", PlaceTrailer(counts, 1)},
      {"cut inside an item", cut},
      {"a file of 256 bytes", std::string(256, '\0')},
  };
  int n = 0;
  for (const Case& c : cases) {
    // n++ moves n on at once, so the call below uses n - 1 for the same number. In the first round
    // the file is "bad 0.qbj", n is then 1, and the arguments are C:\old\bad and 0.qbj, which the
    // program must join with one blank.
    const std::string name = "bad " + std::to_string(n++) + ".qbj";
    WriteWholeFile(Root().OnC("old/" + name), c.bytes);
    EXPECT_EQ(Run({"-F", "C:\\old\\bad", std::to_string(n - 1) + ".qbj"}), 255) << c.name;
    EXPECT_NE(Log().find("Read old Job file: C:\\old\\" + name + " failed."), std::string::npos) << c.name << Log();
    // A file that cannot be read must keep its bytes, since it may be the user's sole copy of the
    // job.
    EXPECT_EQ(ReadWholeFile(Root().OnC("old/" + name)), c.bytes) << c.name;
    EXPECT_EQ(m_output, "Jobconv: the old job file 'C:\\old\\" + name + "' is damaged or no old job file\n") << c.name;
  }
  EXPECT_NE(Log().find("The old job file is damaged or no old job file."), std::string::npos) << Log();
  // A missing file is told apart from a damaged one, on standard error and in the log.
  EXPECT_EQ(Run({"-F", "C:\\old\\missing.qbj"}), 255);
  EXPECT_EQ(m_output, "Jobconv: the old job file 'C:\\old\\missing.qbj' does not exist\n");
  EXPECT_NE(Log().find("The old job file does not exist."), std::string::npos) << Log();
  // The root's drive list has C, D and T but no Q, so the path cannot be mapped at all. This gets
  // its own message, apart from that of a missing file on a known drive.
  EXPECT_EQ(Run({"-F", "Q:\\old\\missing.qbj"}), 255);
  EXPECT_EQ(m_output, "Jobconv: the old job file 'Q:\\old\\missing.qbj' lies on no drive of this machine\n");
  EXPECT_TRUE(JobsEmpty());
}

TEST_F(JobconvProgramTest, PathsWithBlanksAndTheProgramsOwnPath) {
  // No scheduler in this root: the job is read and written, the hand-over
  // fails, and the old file stays.
  WriteWholeFile(Root().OnC("old/my  old job.qbj"), OldJobBytes("C:\\old\\", "C:\\sets\\a.QBF"));
  // The arguments are joined with one blank and the blanks at the end dropped. "C:\old\my " and
  // "old job.qbj  " thus give "C:\old\my  old job.qbj" with two blanks inside, which is the file's
  // real name. The exit code is 1 and not 255 because the old file was read well and the failure
  // came later.
  EXPECT_EQ(Run({"-F", "C:\\old\\my ", "old job.qbj  "}), 1);
  EXPECT_NE(Log().find("Can not trasform the old job file: C:\\old\\my  old job.qbj\r\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Unable to start scheduler."), std::string::npos) << Log();
  EXPECT_NE(m_output.find("Jobconv: the scheduler did not take job 1: the scheduler service QvrAgendasvc does not run"),
            std::string::npos)
      << m_output;
  EXPECT_NE(m_output.find("Jobconv: the old job file 'C:\\old\\my  old job.qbj' was not converted; it stays\n"),
            std::string::npos)
      << m_output;
  EXPECT_TRUE(fs::exists(Root().OnC("old/my  old job.qbj")));
  EXPECT_TRUE(TemporaryJobFiles().empty()) << "a job not handed over leaves no file in the shared temporary folder";

  // "-F" inside the program's own path plays no part; nor does a folder
  // without libJobkick.so beside the program take one from elsewhere.
  const std::string folder = Root().Under("opt/a -F b");
  fs::create_directories(folder);
  // Copies the program alone, so the client library is not beside it. The failure must come from
  // loading the library, before any scheduler is asked.
  fs::copy_file(kPrograms + "/Jobconv", folder + "/Jobconv");
  WriteWholeFile(Root().OnC("old/x.qbj"), OldJobBytes("C:\\old\\", "C:\\sets\\x.QBF"));
  EXPECT_EQ(Run({"-F", "C:\\old\\x.qbj"}, folder + "/Jobconv"), 1);
  EXPECT_NE(Log().find("Unable load the dll MoveJobFileTo from schedule."), std::string::npos) << Log();
  EXPECT_NE(m_output.find("the scheduler client library cannot be loaded"), std::string::npos) << m_output;
  EXPECT_TRUE(TemporaryJobFiles().empty());
  EXPECT_NE(Log().find("Can not trasform the old job file: C:\\old\\x.qbj\r\n"), std::string::npos) << Log();
  EXPECT_TRUE(fs::exists(Root().OnC("old/x.qbj")));
  EXPECT_TRUE(JobsEmpty());
  // Nothing is left in the temporary folder that another user could read.
  for (const auto& e : fs::directory_iterator(Root().Under("tmp"))) {
    // lstat looks at the entry itself and not at what a link points to. The mask 077 keeps the
    // bits for group and others: 0600 gives 0 and passes, 0644 gives 044 and fails.
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }
}

TEST_F(JobconvProgramTest, AnotherUsersFileUnderTheTemporaryNameStopsWithAClearError) {
  WriteWholeFile(Root().OnC("old/a.qbj"), OldJobBytes("C:\\old\\", "C:\\sets\\a.QBF"));
  fs::create_directories(Root().Under("tmp"));
  // The first job in an empty root gets number 1, so 1.bjf is the name the program will want for
  // its temporary file.
  const std::string foreign = Root().Under("tmp/1.bjf");
  WriteWholeFile(foreign, "not ours");
  // The case turns on the file having another owner, so the test ends here if the owner cannot be
  // changed.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Run({"-F", "C:\\old\\a.qbj"}), 1);
  EXPECT_NE(m_output.find("Jobconv: unable to save the temporary job file '" + foreign +
                          "': another user's file has the job file's name; remove it, or set TMP"),
            std::string::npos)
      << m_output;
  EXPECT_NE(m_output.find("was not converted; it stays"), std::string::npos) << m_output;
  EXPECT_NE(Log().find("another user's file has the job file's name"), std::string::npos) << Log();
  // The content is compared as well, because a program that had written through the existing name
  // would leave the file in place with other bytes.
  EXPECT_EQ(ReadWholeFile(foreign), "not ours") << "another user's file stays as it was";
  EXPECT_TRUE(fs::exists(Root().OnC("old/a.qbj")));
  EXPECT_TRUE(JobsEmpty());
}

TEST_F(JobconvProgramTest, NoTemplateJobWithoutItsConfiguration) {
  const std::string config = Root().Under("etc/keepline/jobconv.ini");
  // Makes sure the first run really meets a missing configuration. The file is written later in
  // this test for the second case.
  ASSERT_FALSE(fs::exists(config));
  EXPECT_EQ(Run({"-A"}), 1);
  EXPECT_NE(m_output.find("Jobconv: the template configuration '" + config + "' cannot be read: "), std::string::npos)
      << m_output;
  // A template job that is made logs a line starting with "Success", so none may be found here.
  EXPECT_EQ(Log().find("Success"), std::string::npos) << Log();
  EXPECT_NE(Log().find("no template job made"), std::string::npos) << Log();
  // One that lists no path makes no job either.
  WriteWholeFile(config, "[template]\nsystem=earlier\n[earlier]\n");
  // The configuration can now be read, and its system entry leads to the section [earlier], which
  // is empty. The run has to fail on the missing paths and not on the file.
  EXPECT_EQ(Run({"-A"}), 1);
  EXPECT_NE(m_output.find("lists no source paths"), std::string::npos) << m_output;
  EXPECT_TRUE(JobsEmpty());
  EXPECT_TRUE(TemporaryJobFiles().empty());
}

// --- Through the real scheduler ---------------------------------------------

class JobconvRoadTest : public keepline::testing::MachineRootTest {
 protected:
  // The order matters: the user must exist before the road is told of it and prepared, and the
  // channel group must be in platform.ini before the services start. When an ASSERT fails here,
  // googletest skips the test body but still calls TearDown, which therefore copes with a
  // half-made state.
  void SetUp() override {
    MachineRootTest::SetUp();
    m_road = std::make_unique<CKeeplineRoad>(Root().Path(), kPrograms);
    // Making accounts needs root. Without it m_user and m_group stay empty, and the tests that
    // need a second user skip themselves.
    if (keepline::testing::RunningAsRoot()) {
      // The process ID keeps test programs running at the same time apart, and the counter keeps
      // the tests within one process apart. Process 4711 makes kljc4711x0 with group kljc4711x0g,
      // then kljc4711x1.
      static int counter = 0;
      m_user = "kljc" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
      // The user may speak to the scheduler through its channel's group.
      m_group = m_user + "g";
      // The group comes before the user, because useradd -G accepts existing groups only.
      ASSERT_EQ(RunProgram({"/usr/sbin/groupadd", m_group}).exitCode, 0);
      ASSERT_EQ(
          RunProgram({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", "-G", m_group, m_user}).exitCode,
          0);
      // getpwnam returns storage that a later call may overwrite, so the two IDs are copied at
      // once.
      const passwd* account = ::getpwnam(m_user.c_str());
      ASSERT_NE(account, nullptr);
      m_uid = account->pw_uid;
      m_gid = account->pw_gid;
      m_road->SetConsoleUser(m_user);
    }
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    if (!m_group.empty()) {
      // Appends to the file as it stands after Prepare, so the settings already in it are kept.
      const std::string ini = Root().Under("etc/keepline/platform.ini");
      WriteWholeFile(ini, ReadWholeFile(ini) + "[scheduler]\nchannel_group=" + m_group + "\n");
    }
    fs::copy_file(kPrograms + "/Jobconv", m_road->Bin() + "/Jobconv");
    fs::create_directories(m_road->LogsFolder());
    fs::create_directories(Root().OnC("old"));
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
  }
  // Services go first, then whatever process is still left under the root, and the accounts after
  // that. The base class comes last because the steps before it still use Root().
  void TearDown() override {
    if (m_road) {
      EXPECT_TRUE(m_road->StopAndRemoveServices()) << m_road->Failure();
      services_test::KillServicesUnder(Root().Path());
      for (const char16_t* service : {u"QvrVaultsvc", u"QvrAgendasvc"}) {
        const std::string output = m_road->ServiceOutput(service);
        // The services run as processes of their own, so a memory or undefined-behaviour report in
        // them would not fail a test by itself. Their output is searched for the words such
        // reports contain.
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
      }
    }
    m_road.reset();
    // Results are ignored here, since the accounts may not exist if SetUp stopped early.
    if (!m_user.empty()) RunProgram({"/usr/sbin/userdel", m_user});
    if (!m_group.empty()) RunProgram({"/usr/sbin/groupdel", m_group});
    MachineRootTest::TearDown();
  }
  // Gives a folder and everything below it to the test user, and does nothing when there is none.
  // lchown changes a link itself and not its target. An ASSERT that fails here leaves this
  // function but not the calling test.
  void GiveToUser(const std::string& path) {
    if (m_user.empty()) return;
    ASSERT_EQ(::lchown(path.c_str(), m_uid, m_gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(path)) ASSERT_EQ(::lchown(e.path().c_str(), m_uid, m_gid), 0);
  }
  // For runs that should print nothing, whatever their exit code. Runs expected to fail with a
  // message call RunProgram directly.
  int Jobconv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {m_road->Bin() + "/Jobconv"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = RunProgram(argv, 120);
    EXPECT_EQ(r.output, "");
    return r.exitCode;
  }
  std::string Log() {
    const std::string path = m_road->LogsFolder() + "/Jobconv.log";
    return fs::exists(path) ? ReadWholeFile(path) : std::string();
  }
  // The scheduler is a separate process and may write its table after Jobconv has ended, so this
  // polls for a limited time and gives false when that runs out. The closing bracket in the text
  // keeps job 1 from matching job 10.
  bool InTable(int id) {
    return keepline::testing::WaitUntil(
        [&] {
          return fs::exists(m_road->JobTable()) &&
                 ReadWholeFile(m_road->JobTable()).find("job id[" + std::to_string(id) + "]") != std::string::npos;
        },
        20);
  }

  std::unique_ptr<CKeeplineRoad> m_road;
  // Empty when the tests do not run as root; the helpers and tests take that as the sign that
  // there is no second user.
  std::string m_user;
  std::string m_group;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

// Job numbers run on through the steps, so their order matters: -G makes job 1 and -F job 2. The
// job that is not handed over does not use up number 3, which then goes to the template job.
TEST_F(JobconvRoadTest, ConvertedJobsReachTheScheduler) {
  // -G: a version-4.0 schedule file found through its machine key.
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, u"SoftWare\\Morvane Holdwerks\\Qvr Keepline 4", key),
            0u);
  // Tells the converter where the old program lived, and so where to look for SCHDLR.DAT.
  ASSERT_EQ(key.SetString(u"Directory", u"C:\\old\\"), 0u);
  WriteWholeFile(Root().OnC("old/weekly.qbj"), OldJobBytes("C:\\old\\", "C:\\sets\\weekly.QBF"));
  ScheduleRecord r;
  r.type = 2;
  r.path = "C:\\old\\weekly.qbj";
  WriteWholeFile(Root().OnC("old/SCHDLR.DAT"), ScheduleRecordBytes(r));
  EXPECT_EQ(Jobconv({"-G"}), 0);
  // The log gives the new file by its Windows path; the check below looks for the same file by its
  // path on disk.
  EXPECT_NE(Log().find("Trasformed the old job file: C:\\old\\weekly.qbj to the new job file: D:\\Morvane Holdwerks\\Qvr "
                       "Keepline 5\\Jobs\\1.bjf"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(fs::exists(m_road->JobsFolder() + "/1.bjf"));
  EXPECT_TRUE(InTable(1)) << ReadWholeFile(m_road->JobTable());
  // Once the job is handed over, the old job file and the schedule that named it are both removed,
  // so a second -G would not convert them again.
  EXPECT_FALSE(fs::exists(Root().OnC("old/weekly.qbj")));
  EXPECT_FALSE(fs::exists(Root().OnC("old/SCHDLR.DAT")));
  // Must stay ahead of the library step below, which puts an "Unable" line into this same log on
  // purpose.
  EXPECT_EQ(Log().find("Unable"), std::string::npos) << Log();

  // -F with the scheduler stopped: the converter starts it.
  ASSERT_EQ(RunProgram({m_road->Bin() + "/QvrAgendasvc", "-stop"}, 60).exitCode, 0);
  // Waits until the service is really down. Otherwise the converter might find it still running,
  // and its starting of the service would go untested.
  ASSERT_TRUE(keepline::testing::WaitUntil([] { return !platform::IsServiceRunning(u"QvrAgendasvc"); }, 20));
  WriteWholeFile(Root().OnC("old/daily copy.qbj"), OldJobBytes("C:\\old\\", "C:\\sets\\daily.QBF"));
  EXPECT_EQ(Jobconv({"-F", "C:\\old\\daily", "copy.qbj"}), 0);
  EXPECT_TRUE(platform::IsServiceRunning(u"QvrAgendasvc"));
  EXPECT_TRUE(fs::exists(m_road->JobsFolder() + "/2.bjf")) << Log();
  EXPECT_TRUE(InTable(2)) << ReadWholeFile(m_road->JobTable());
  EXPECT_FALSE(fs::exists(Root().OnC("old/daily copy.qbj")));
  EXPECT_FALSE(fs::exists(Root().Under("tmp/2.bjf")));

  // A scheduler client library without the move command: nothing is
  // handed over and the old job stays.
  const std::string other = Root().Under("opt/other");
  fs::create_directories(other);
  fs::copy_file(kPrograms + "/Jobconv", other + "/Jobconv");
  // A real library under the expected name, so loading works and the search for the command fails.
  // The log line is the same as for a library that cannot be loaded; the printed message tells the
  // two apart.
  fs::copy_file(kPrograms + "/libAgendaaux.so", other + "/libJobkick.so");
  WriteWholeFile(Root().OnC("old/kept.qbj"), OldJobBytes("C:\\old\\", "C:\\sets\\kept.QBF"));
  const auto kept = RunProgram({other + "/Jobconv", "-F", "C:\\old\\kept.qbj"}, 120);
  EXPECT_EQ(kept.exitCode, 1) << kept.output;
  EXPECT_NE(kept.output.find("the scheduler client library has no move command"), std::string::npos) << kept.output;
  EXPECT_FALSE(fs::exists(Root().Under("tmp/3.bjf")));
  EXPECT_NE(Log().find("Unable load the dll MoveJobFileTo from schedule."), std::string::npos) << Log();
  EXPECT_NE(Log().find("Can not trasform the old job file: C:\\old\\kept.qbj"), std::string::npos) << Log();
  EXPECT_TRUE(fs::exists(Root().OnC("old/kept.qbj")));
  EXPECT_FALSE(fs::exists(m_road->JobsFolder() + "/3.bjf"));

  // -A with the path lists as the build ships them in etc/keepline.
  fs::copy_file(kPrograms + "/../etc/keepline/jobconv.ini", Root().Under("etc/keepline/jobconv.ini"));
  EXPECT_EQ(Jobconv({"-A"}), 0);
  EXPECT_NE(Log().find("Success to create the template job file: D:\\Morvane Holdwerks\\Qvr Keepline 5\\Jobs\\3.bjf"),
            std::string::npos)
      << Log();
  const std::string job = ReadWholeFile(m_road->JobsFolder() + "/3.bjf");
  EXPECT_NE(job.find("name=\"TemplateJob\""), std::string::npos) << job;
  size_t nodes = 0;
  // Moving on by one after each hit keeps find from returning the same place again. The blank
  // after "<node" keeps longer element names out of the count.
  for (size_t at = 0; (at = job.find("<node ", at)) != std::string::npos; ++at) ++nodes;
  // Goes with the jobconv.ini copied above: a change to the shipped path lists that adds or
  // removes a node needs a new number here.
  EXPECT_EQ(nodes, 38u);
  EXPECT_TRUE(InTable(3));
  EXPECT_TRUE(fs::is_directory(Root().OnC("Brightvale Backup Template")));
}

TEST_F(JobconvRoadTest, AnOrdinaryUserConvertsTheirOwnOldJob) {
  if (m_user.empty()) GTEST_SKIP() << "needs root to make the user";
  WriteWholeFile(Root().OnC("old/mine.qbj"), OldJobBytes("C:\\old\\", "C:\\sets\\mine.QBF"));
  // Removing a file takes write permission on its folder, so the user gets the folder and not just
  // the job file.
  GiveToUser(Root().OnC("old"));
  // The temporary folder is every user's, as /tmp is.
  ASSERT_EQ(::chmod(Root().Under("tmp").c_str(), 01777), 0);
  const auto r = RunProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
                             "--init-groups", m_road->Bin() + "/Jobconv", "-F", "C:\\old\\mine.qbj"},
                            120);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The scheduler took the user's file; the user's old job is gone.
  EXPECT_TRUE(fs::exists(m_road->JobsFolder() + "/1.bjf")) << ReadWholeFile(m_road->SchedulerLog());
  EXPECT_TRUE(InTable(1)) << ReadWholeFile(m_road->JobTable());
  EXPECT_FALSE(fs::exists(Root().OnC("old/mine.qbj")));
  EXPECT_FALSE(fs::exists(Root().Under("tmp/1.bjf")));
}

TEST_F(JobconvRoadTest, AJobTheSchedulerRefusesFailsAndLeavesNoFile) {
  if (m_user.empty()) GTEST_SKIP() << "needs root to make the user";
  WriteWholeFile(Root().OnC("old/mine.qbj"), OldJobBytes("C:\\old\\", "C:\\sets\\mine.QBF"));
  GiveToUser(Root().OnC("old"));
  // With the temporary folder open to this user, the run gets as far as the scheduler, and the
  // refusal is what gets tested.
  ASSERT_EQ(::chmod(Root().Under("tmp").c_str(), 01777), 0);
  // Without the channel's group the scheduler does not take the user's job.
  const auto r = RunProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
                             "--clear-groups", m_road->Bin() + "/Jobconv", "-F", "C:\\old\\mine.qbj"},
                            120);
  // The same user, file and command succeed in the test above. The one difference is
  // --clear-groups in place of --init-groups, which takes the channel's group away from the
  // process.
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("Jobconv: the scheduler did not take job 1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("was not converted; it stays"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(m_road->JobsFolder() + "/1.bjf"));
  EXPECT_TRUE(fs::exists(Root().OnC("old/mine.qbj")));
  for (const auto& e : fs::directory_iterator(Root().Under("tmp")))
    EXPECT_NE(e.path().extension(), ".bjf") << "left in the shared temporary folder: " << e.path();
}

TEST_F(JobconvRoadTest, AConvertedJobRunsAndItsSetRestoresEqual) {
  const std::string source = Root().OnC("data");
  fs::create_directories(source + "/docs/deep");
  fs::create_directories(source + "/skip");
  WriteWholeFile(source + "/top.txt", "top\n");
  WriteWholeFile(source + "/docs/notes.txt", std::string(5000, 'n'));
  WriteWholeFile(source + "/docs/deep/Grüße.txt", "non-ASCII name\n");
  // Lies in the folder the job excludes, so it must not come back from the set.
  WriteWholeFile(source + "/skip/tmp.txt", "left out\n");
  const std::string sets = Root().OnC("sets");
  fs::create_directories(sets);
  GiveToUser(source);
  GiveToUser(sets);
  LegacyArchive a;
  // The old job names a .QBF file, while the converted job writes its set as .QBS, which is the
  // name checked and restored below.
  a.destinationPath = "C:\\sets\\Converted.QBF";
  a.selected = {"C:\\data\\"};
  a.excluded = {"C:\\data\\skip"};
  WriteWholeFile(Root().OnC("old/Converted.qbj"), PlaceTrailer(LegacyTrailer(a), 1));
  ASSERT_EQ(Jobconv({"-F", "C:\\old\\Converted.qbj"}), 0);
  ASSERT_TRUE(fs::exists(m_road->JobsFolder() + "/1.bjf")) << Log();
  // A job of "once" at the moment of conversion: the scheduler runs it now.
  const auto folder = m_road->WaitForEngineStart(1, "Converted", "Backup", {}, 90);
  ASSERT_TRUE(folder) << m_road->Failure() << ReadWholeFile(m_road->SchedulerLog());
  const auto report = m_road->WaitForReport(*folder, 180);
  ASSERT_TRUE(report) << m_road->Failure();
  // The report's last line starts with a message code, and both the backup and the restore must
  // end with this one. On a failure the report's message lines are printed.
  ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
  ASSERT_TRUE(fs::exists(sets + "/Converted.QBS"));

  // The set holds the selection without the excluded folder.
  fs::remove_all(source + "/skip");
  RoadRestoreJob restore;
  // The converted job holds number 1, so the restore job takes the next.
  restore.id = 2;
  restore.name = "ConvertedRestore";
  restore.set = sets + "/Converted.QBS";
  restore.select = source;
  restore.target = Root().OnC("restored");
  fs::create_directories(restore.target);
  GiveToUser(restore.target);
  ASSERT_TRUE(m_road->WriteRestoreJob(restore)) << m_road->Failure();
  // Listed before the hand-over, so that the wait below can tell the new run's report folder from
  // those already there.
  const auto known = m_road->ReportFolders(2, restore.name, "Restore");
  ASSERT_TRUE(m_road->HandOver(2)) << m_road->Failure();
  const auto restoreFolder = m_road->WaitForEngineStart(2, restore.name, "Restore", known, 90);
  ASSERT_TRUE(restoreFolder) << m_road->Failure();
  const auto restored = m_road->WaitForReport(*restoreFolder, 180);
  ASSERT_TRUE(restored) << m_road->Failure();
  ASSERT_EQ(restored->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(restored->kplLines);
  const TreeComparison comparison = CompareRestoredTree(source, restore.target);
  ASSERT_TRUE(comparison.same) << comparison.difference;
  // A second check by an independent tool: diff ends with 0 only if both trees hold the same names
  // and contents. It starts at restoredRoot, the place below the target where the comparison found
  // the tree.
  const auto diff = RunProgram({"diff", "-r", source, comparison.restoredRoot});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

}  // namespace
