// The agent end to end against the real Vaultsvc with the real engine
// libraries, started through the service layer on a private machine root:
// Vaultcmd runs as a program of its own on the job files, backs source trees
// of an ordinary user up over loopback connections and restores them, and
// the restored trees are compared with their sources.
#include "vaultcmd/tests/AgentTestSupport.h"

#include "auxcore/restore/tests/LinuxTreeSupport.h"

#include "vaultsvc/tests/VaultsvcFixture.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <regex>
#include <set>

namespace {

using namespace agent_test;

constexpr char kStoredPassword[] = "c2VjcmV0IHN0b3JlZCBmb3JtIG9mIGEgam9iIHBhc3N3b3Jk";

class AgentServiceTest : public VaultsvcEngineTest {
 protected:
  void SetUp() override {
    VaultsvcEngineTest::SetUp();
    SetUpService("C=c\nD=d\nV=var/lib\n");
    for (const char* folder : {"c/dest", "d"}) fs::create_directories(Root().Under(folder));
    SetIni(u"RemoteAgents", "127.0.0.1");
    SetIni(u"RemoteRetryLimit", "100");
    SetIni(u"RemoteWaitSeconds", "60");
    SetIni(u"RemoteJoinWaitSeconds", "20");
    InstallAgent(m_bin, m_port);
    Start();
  }

  void WriteJob(const AgentJob& job) { WriteWholeFile(JobPath(job.id), JobXml(job)); }
  std::string JobPath(int id) { return Data() + "/Jobs/" + std::to_string(id) + ".bjf"; }
  keepline::testing::ProgramResult Agent(int id) { return RunProgram({m_bin + "/Vaultcmd", JobPath(id)}, 240); }

  // Backs the job up and waits until every connection of the run has ended.
  void BackUp(const AgentJob& job, int runs = 1) {
    WriteJob(job);
    const auto ran = Agent(job.id);
    ASSERT_EQ(ran.exitCode, 0) << ran.output << Log();
    ASSERT_TRUE(keepline::testing::WaitUntil(
        [&] { return Count("Backup remote job end. Job id is: " + std::to_string(job.id) + " \r\n") >= runs; }, 60))
        << Log();
  }
  // Restores the set into `target` (empty: to the recorded paths).
  keepline::testing::ProgramResult Restore(int id, const std::string& set, const std::vector<std::string>& nodes,
                                           const std::string& target, int replace = 0, bool accumulative = false,
                                           const std::string& password = "") {
    AgentJob job;
    // The set's password when it has one: the agent proves it and keys the
    // set with it (the service sends no stored password).
    job.password = password;
    job.id = id;
    job.name = "Back";
    job.minorType = "restore";
    job.paths = nodes;
    job.destination = target;
    job.backupFile = set;
    job.replace = replace;
    job.accumulative = accumulative;
    std::string xml = JobXml(job);
    if (target.empty()) xml = std::regex_replace(xml, std::regex("<destination[^\n]*</destination>\n"), "");
    WriteWholeFile(JobPath(id), xml);
    const auto ran = Agent(id);
    EXPECT_TRUE(WaitForLog("Restore remote job end. Job id is: " + std::to_string(id) + " \r\n")) << Log();
    return ran;
  }

  std::string Parse(const std::string& kind, const std::string& path) {
    const auto parsed = RunProgram({"/usr/bin/python3", SETFORMAT_PARSER, kind, path});
    EXPECT_EQ(parsed.exitCode, 0) << path << ": " << parsed.output;
    return parsed.output;
  }
};

TEST_F(AgentServiceTest, EveryModeGivesBackTheTreeThroughTheService) {
  struct Case {
    const char* name;
    bool lz;
    int keySize;  // 0: no cipher
    int cipherCode;
  };
  const Case cases[] = {{"plain", false, 0, 0},      {"lz", true, 0, 0},          {"aes128", false, 128, 129},
                        {"aes192", false, 192, 193}, {"aes256", false, 256, 257}, {"lz+aes256", true, 256, 257}};
  int id = 41;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "m" + std::to_string(id);
    MakeTree(Root().OnC(folder), static_cast<unsigned>(id));
    AgentJob job;
    job.id = id;
    job.paths = {"C:\\" + folder};
    job.destination = "C:\\dest\\S" + std::to_string(id) + ".QBS";
    job.compression = c.lz;
    if (c.keySize) {
      job.password = kStoredPassword;
      job.keySize = c.keySize;
    }
    BackUp(job);
    const std::string status =
        Utf16File(Data() + "/Reports/Backup/Standard/Remote_" + std::to_string(id) + "_report/" + HostName() + "_C.txt");
    EXPECT_NE(status.find("KPL040"), std::string::npos) << status << Log();
    const std::string parsed = Parse("volume", Root().OnC("dest/S" + std::to_string(id) + "_" + HostName() + "_C.QBF"));
    EXPECT_NE(parsed.find("sset.compression=" + std::to_string(c.lz ? 49418 : 0) + "\n"), std::string::npos);
    EXPECT_NE(parsed.find("sset.encryption=" + std::to_string(c.cipherCode) + "\n"), std::string::npos) << parsed;

    const auto restored = Restore(id + 100, "C:\\dest\\S" + std::to_string(id) + ".QBS", {"C:\\" + folder}, "C:\\back",
                                  0, false, c.keySize ? kStoredPassword : "");
    EXPECT_EQ(restored.exitCode, 0) << restored.output << Log();
    ExpectSameTree(Root().OnC(folder), Root().OnC("back/" + folder));
    EXPECT_EQ(LeftOvers(Root().OnC("back")), std::vector<std::string>());
    EXPECT_EQ(restored.output.find(kStoredPassword), std::string::npos);
    ++id;
  }
}

// Every entry below `top` (and `top`) made the ordinary user's, as the
// agent's sources are; links keep their own owner.
void GiveToOwner(const std::string& top) {
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(top))
    EXPECT_EQ(::lchown(e.path().c_str(), kOwner, kOwner), 0) << e.path();
  EXPECT_EQ(::lchown(top.c_str(), kOwner, kOwner), 0);
}

// Names that differ only in case are files of their own through the agent
// too: each comes back with its own bytes, a folder beside its namesake of
// another case keeps its own files, and a job path names every file that
// matches it without regard to case (a set of single files, whose folder
// is recorded only as their way).
TEST_F(AgentServiceTest, NamesThatDifferOnlyInCaseComeBackWithTheirOwnBytesThroughTheService) {
  const std::string top = Root().OnC("cases");
  linuxtree_test::WriteBytes(top + "/X.h", "upper");
  linuxtree_test::WriteBytes(top + "/x.h", "lower-longer");
  linuxtree_test::WriteBytes(top + "/X.H", "both upper, longer still");
  linuxtree_test::WriteBytes(top + "/other.h", "not named by the second job");
  linuxtree_test::WriteBytes(top + "/Dir/a.txt", "in Dir");
  linuxtree_test::WriteBytes(top + "/dir/a.txt", "in dir, another file");
  linuxtree_test::WriteBytes(top + "/dir/only-lower.txt", "only in dir");
  GiveToOwner(top);
  AgentJob job;
  job.id = 62;
  job.paths = {"C:\\cases"};
  job.destination = "C:\\dest\\Cases.QBS";
  BackUp(job);
  const auto restored = Restore(162, "C:\\dest\\Cases.QBS", {"C:\\cases"}, "C:\\back");
  EXPECT_EQ(restored.exitCode, 0) << restored.output << Log();
  linuxtree_test::ExpectSameAs(linuxtree_test::Walk(top), linuxtree_test::Walk(Root().OnC("back/cases")));

  AgentJob named = job;
  named.id = 63;
  named.paths = {"C:\\cases\\x.h"};
  named.destination = "C:\\dest\\Named.QBS";
  BackUp(named);
  const auto again = Restore(163, "C:\\dest\\Named.QBS", {"C:\\cases"}, "C:\\named");
  EXPECT_EQ(again.exitCode, 0) << again.output << Log();
  std::map<std::string, linuxtree_test::Seen> expected = linuxtree_test::Walk(top);
  for (const char* left : {"other.h", "Dir", "Dir/a.txt", "dir", "dir/a.txt", "dir/only-lower.txt"}) expected.erase(left);
  linuxtree_test::ExpectSameAs(expected, linuxtree_test::Walk(Root().OnC("named/cases")));
}

// The whole Linux tree (links of every kind, hard links with a name outside
// the selection, a 1 GiB file of three data ranges, a file that is one
// hole, a FIFO, a name that is not UTF-8) through the agent comes back as
// rsync -aHS copies it, and only its data crossed.
TEST_F(AgentServiceTest, ALinuxTreeComesBackThroughTheServiceAsRsyncCopiesIt) {
  const std::string top = Root().OnC("tree");
  linuxtree_test::MakeLinuxTree(top, Root().OnC("outside-name.txt"));
  GiveToOwner(top);
  const std::string copy = linuxtree_test::RsyncCopy(top, Root().OnC("copy"));
  AgentJob job;
  job.id = 64;
  job.paths = {"C:\\tree"};
  job.destination = "C:\\dest\\Tree.QBS";
  BackUp(job);
  EXPECT_LT(fs::file_size(Root().OnC("dest/Tree_" + HostName() + "_C.QBF")), 4u << 20);
  const auto restored = Restore(164, "C:\\dest\\Tree.QBS", {"C:\\tree"}, "C:\\back");
  EXPECT_EQ(restored.exitCode, 0) << restored.output << Log();
  linuxtree_test::ExpectSameAs(linuxtree_test::Walk(copy), linuxtree_test::Walk(Root().OnC("back/tree")));
  linuxtree_test::ExpectRsyncClean(top, Root().OnC("back/tree"));
  EXPECT_EQ(linuxtree_test::ReadBytes("/etc/passwd").find("the file"), std::string::npos);
}

// Links (also a dangling one) and a FIFO go through the agent and come back
// as themselves: the same text, the same kind and mode, nothing followed.
TEST_F(AgentServiceTest, LinksAndAFifoComeBackAsThemselvesThroughTheService) {
  const std::string top = Root().OnC("links");
  MakeTree(top, 61);
  ASSERT_EQ(::symlink("a.txt", (top + "/to-a").c_str()), 0);
  ASSERT_EQ(::symlink("sub/deeper", (top + "/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("/no/such/place", (top + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((top + "/pipe").c_str(), 0640), 0);
  for (const char* name : {"to-a", "to-folder", "dangling", "pipe"})
    ASSERT_EQ(::lchown((top + "/" + name).c_str(), kOwner, kOwner), 0);
  // A file of three names across two folders: one file again.
  fs::create_directories(top + "/group");
  fs::create_directories(top + "/other");
  std::string noise(300000, '\0');
  std::mt19937 random(61);
  for (char& c : noise) c = static_cast<char>(random());
  WriteWholeFile(top + "/group/one.bin", noise);
  ASSERT_EQ(::link((top + "/group/one.bin").c_str(), (top + "/group/two.bin").c_str()), 0);
  ASSERT_EQ(::link((top + "/group/one.bin").c_str(), (top + "/other/three.bin").c_str()), 0);
  AgentJob job;
  job.id = 61;
  job.paths = {"C:\\links"};
  job.destination = "C:\\dest\\Links.QBS";
  BackUp(job);
  const auto restored = Restore(161, "C:\\dest\\Links.QBS", {"C:\\links"}, "C:\\back");
  EXPECT_EQ(restored.exitCode, 0) << restored.output << Log();
  const std::string back = Root().OnC("back/links");
  for (const char* name : {"to-a", "to-folder", "dangling"}) {
    std::error_code ec;
    EXPECT_TRUE(fs::is_symlink(back + "/" + name)) << name;
    EXPECT_EQ(fs::read_symlink(back + "/" + name, ec), fs::read_symlink(top + "/" + name)) << name;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((back + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadWholeFile(back + "/a.txt"), ReadWholeFile(top + "/a.txt"));
  EXPECT_FALSE(fs::exists(back + "/to-folder/text.txt") && !fs::is_symlink(back + "/to-folder"));
  // Each link keeps its own owner.
  for (const char* name : {"to-a", "to-folder", "dangling"}) {
    ASSERT_EQ(::lstat((back + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner) << name;
  }
  // The group's data crossed once and came back as one file of three names.
  std::uintmax_t once = 0;
  std::set<ino_t> counted;
  for (const auto& e : fs::recursive_directory_iterator(top))
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && counted.insert(st.st_ino).second)
      once += static_cast<std::uintmax_t>(st.st_size);
  EXPECT_LT(fs::file_size(Root().OnC("dest/Links_" + HostName() + "_C.QBF")), once + 200000u);
  struct stat one {}, two {}, three {};
  ASSERT_EQ(::lstat((back + "/group/one.bin").c_str(), &one), 0);
  ASSERT_EQ(::lstat((back + "/group/two.bin").c_str(), &two), 0);
  ASSERT_EQ(::lstat((back + "/other/three.bin").c_str(), &three), 0);
  EXPECT_EQ(one.st_nlink, 3u);
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_EQ(one.st_ino, three.st_ino);
  EXPECT_EQ(ReadWholeFile(back + "/other/three.bin"), noise);
}

TEST_F(AgentServiceTest, ThreeSourcesOnTwoDrivesAreThreeConnectionsRestoredToATargetAndToTheirPlaces) {
  MakeTree(Root().OnC("a"), 1);
  MakeTree(Root().Under("d/x"), 2);
  MakeTree(Root().OnC("b"), 3);
  AgentJob job;
  job.paths = {"C:\\a", "D:\\x", "C:\\b"};
  job.compression = true;
  job.password = kStoredPassword;
  job.keySize = 256;
  BackUp(job);
  const std::string descriptor = Parse("descriptor", Root().OnC("dest/Remote.QBS"));
  const std::string host = HostName();
  for (const std::string& stem : {host + "_C", host + "_D", host + "_2_C"})
    EXPECT_NE(descriptor.find("C:\\dest\\Remote_" + stem + ".QBF\n"), std::string::npos) << stem << descriptor;

  const auto intoTarget =
      Restore(141, "C:\\dest\\Remote.QBS", {"C:\\a", "D:\\x", "C:\\b"}, "C:\\back", 0, false, kStoredPassword);
  EXPECT_EQ(intoTarget.exitCode, 0) << intoTarget.output << Log();
  ExpectSameTree(Root().OnC("a"), Root().OnC("back/a"));
  ExpectSameTree(Root().Under("d/x"), Root().OnC("back/x"));
  ExpectSameTree(Root().OnC("b"), Root().OnC("back/b"));

  // With the sources gone, back to where they were.
  fs::create_directories(Root().Under("saved"));
  for (const char* from : {"c/a", "d/x", "c/b"}) {
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", Root().Under(from), Root().Under("saved/") + fs::path(from).filename().string()})
                  .exitCode,
              0);
    fs::remove_all(Root().Under(from));
  }
  const auto inPlace = Restore(142, "C:\\dest\\Remote.QBS", {"C:\\a", "D:\\x", "C:\\b"}, "", 0, false, kStoredPassword);
  EXPECT_EQ(inPlace.exitCode, 0) << inPlace.output << Log();
  ExpectSameTree(Root().Under("saved/a"), Root().OnC("a"));
  ExpectSameTree(Root().Under("saved/x"), Root().Under("d/x"));
  ExpectSameTree(Root().Under("saved/b"), Root().OnC("b"));
}

TEST_F(AgentServiceTest, ReplaceModesLeaveOrReplaceOlderAndNewerCopies) {
  MakeTree(Root().OnC("r"), 9);
  AgentJob job;
  job.paths = {"C:\\r"};
  BackUp(job);
  // The target holds an older and a newer copy of two of the files.
  auto prepare = [&](const std::string& target) {
    fs::remove_all(target);
    fs::create_directories(target + "/r/sub");
    WriteWholeFile(target + "/r/a.txt", "older\n");
    WriteWholeFile(target + "/r/sub/big.bin", "newer\n");
    const struct timespec older[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (target + "/r/a.txt").c_str(), older, 0);
    struct stat source {};
    ::stat(Root().OnC("r/sub/big.bin").c_str(), &source);
    // Same write time as the backed-up file, other content: mode 2 leaves it.
    const struct timespec same[2] = {source.st_mtim, source.st_mtim};
    ::utimensat(AT_FDCWD, (target + "/r/sub/big.bin").c_str(), same, 0);
  };
  struct Case {
    int mode;
    const char* a;    // a.txt afterwards: "older" or "source"
    const char* big;  // sub/big.bin afterwards: "newer" or "source"
  };
  const Case cases[] = {{1, "older", "newer"}, {2, "source", "newer"}, {0, "source", "source"}, {3, "source", "source"}};
  int id = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    prepare(Root().OnC("t"));
    const auto ran = Restore(id++, "C:\\dest\\Remote.QBS", {"C:\\r"}, "C:\\t", c.mode);
    EXPECT_EQ(ran.exitCode, 0) << ran.output;
    const std::string a = keepline::testing::ReadWholeFile(Root().OnC("t/r/a.txt"));
    const std::string big = keepline::testing::ReadWholeFile(Root().OnC("t/r/sub/big.bin"));
    EXPECT_TRUE(a == (std::string(c.a) == "older" ? "older\n" : keepline::testing::ReadWholeFile(Root().OnC("r/a.txt")))) << a.size();
    EXPECT_TRUE(big == (std::string(c.big) == "newer" ? "newer\n" : keepline::testing::ReadWholeFile(Root().OnC("r/sub/big.bin")))) << big.size();
    // Files the target lacked are restored whatever the mode.
    EXPECT_TRUE(keepline::testing::ReadWholeFile(Root().OnC("t/r/piece.bin")) ==
              keepline::testing::ReadWholeFile(Root().OnC("r/piece.bin")));
  }
}

TEST_F(AgentServiceTest, AnIncrementalRunSendsOnlyTheChangedFilesAndTheChainRestoresTheNewestState) {
  const std::string top = Root().OnC("inc");
  fs::create_directories(top);
  for (int i = 0; i < 100; ++i) WriteWholeFile(top + "/f" + std::to_string(i) + ".txt", "first " + std::to_string(i));
  time_t changed = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(top)) {
    ::chown(e.path().c_str(), kOwner, kOwner);
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    changed = std::max(changed, st.st_ctim.tv_sec);
  }
  // A set's start time is kept to the second: files changed in the second
  // the run starts go into the next run again, so the run starts after it.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ::time(nullptr) > changed; }, 5));
  AgentJob job;
  job.paths = {"C:\\inc"};
  job.minorType = "incremental_backup";
  job.compression = true;
  BackUp(job);
  // One file in a hundred changes; its times move forward.
  WriteWholeFile(top + "/f7.txt", "second");
  const struct timespec later[2] = {{4000000000LL, 0}, {4000000000LL, 0}};
  ::utimensat(AT_FDCWD, (top + "/f7.txt").c_str(), later, 0);
  BackUp(job, 2);
  const std::string second = Parse("volume", Root().OnC("dest/Remote.1_" + HostName() + "_C.QBF"));
  std::vector<std::string> files;
  const std::regex record("records\\.(\\d+)\\.path=(f\\d+\\.txt)\n");
  for (std::sregex_iterator it(second.begin(), second.end(), record), end; it != end; ++it) files.push_back((*it)[2]);
  EXPECT_EQ(files, std::vector<std::string>({"f7.txt"})) << second;

  fs::remove_all(Root().OnC("back"));
  const auto ran = Restore(160, "C:\\dest\\Remote.1.QBS", {"C:\\inc"}, "C:\\back", 0, true);
  EXPECT_EQ(ran.exitCode, 0) << ran.output << Log();
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("back/inc/f7.txt")), "second");
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("back/inc/f8.txt")), "first 8");
}

TEST_F(AgentServiceTest, ARefusedAgentSaysWhyExitsNonZeroAndTakesNoRunNumber) {
  MakeTree(Root().OnC("src"), 5);
  AgentJob job;
  job.paths = {"C:\\src"};
  job.password = kStoredPassword;
  WriteJob(job);
  // The agent's own copies of the job files, as on another machine.
  const std::string agentJobs = Root().Under("agent-jobs");
  fs::create_directories(agentJobs);
  auto agentRun = [&](const AgentJob& copy, const std::string& file) {
    WriteWholeFile(agentJobs + "/" + file, JobXml(copy));
    return RunProgram({m_bin + "/Vaultcmd", agentJobs + "/" + file}, 120);
  };
  AgentJob guessed = job;
  guessed.password = "Z3Vlc3NlZA==";
  AgentJob unknown = job;
  unknown.id = 77;
  AgentJob restore;
  restore.id = 141;
  restore.name = "Back";
  restore.minorType = "restore";
  restore.paths = {"C:\\src"};
  restore.destination = "C:\\back";
  restore.backupFile = "C:\\dest\\Remote.QBS";
  restore.password = kStoredPassword;
  WriteJob(restore);
  AgentJob restoreGuessed = restore;
  restoreGuessed.password = "Z3Vlc3NlZA==";
  struct Case {
    const char* name;
    const AgentJob* copy;
    const char* reason;
  };
  const Case cases[] = {
      {"backup with a wrong password", &guessed, "the job's password is not the one the service keeps"},
      {"backup of a job the service does not have", &unknown,
       "the service has no job file of this job id in its Jobs folder"},
      {"restore with a wrong password", &restoreGuessed, "the job's password is not the one the service keeps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ran = agentRun(*c.copy, std::to_string(c.copy->id) + ".bjf");
    EXPECT_EQ(ran.exitCode, 1) << ran.output;
    EXPECT_NE(ran.output.find(std::string("Vaultcmd: ERROR: the backup service refused the job: ") + c.reason),
              std::string::npos)
        << ran.output;
  }
  EXPECT_FALSE(fs::exists(Data() + "/Reports/Backup/Standard/Remote_41_report")) << Log();
  EXPECT_FALSE(fs::exists(Data() + "/Reports/Restore/Standard/Back_141.txt")) << Log();
  // The agent with the right copy is served, and its run has the plain name.
  BackUp(job);
  EXPECT_TRUE(fs::exists(Data() + "/Reports/Backup/Standard/Remote_41_report/" + HostName() + "_C.txt"));
  EXPECT_FALSE(fs::exists(Data() + "/Reports/Backup/Standard/Remote_41_report.1"));
  const auto restored = agentRun(restore, "141.bjf");
  EXPECT_EQ(restored.exitCode, 0) << restored.output << Log();
  ExpectSameTree(Root().OnC("src"), Root().OnC("back/src"));
}

}  // namespace

namespace {
TEST_F(AgentServiceTest, AServiceThatMakesNoSetIsAFailureWithItsReason) {
  MakeTree(Root().OnC("src"), 6);
  // The set's folder cannot be made: a file holds its name.
  WriteWholeFile(Root().OnC("blocked"), "a file, not a folder");
  AgentJob job;
  job.paths = {"C:\\src"};
  job.destination = "C:\\blocked\\Remote.QBS";
  WriteJob(job);
  const auto ran = Agent(job.id);
  EXPECT_EQ(ran.exitCode, 1) << ran.output << Log();
  EXPECT_NE(ran.output.find("Vaultcmd: ERROR: the backup service made no set: KPL131; Cannot create file!"),
            std::string::npos)
      << ran.output;
}
}  // namespace
