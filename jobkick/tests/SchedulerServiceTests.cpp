// The real scheduler, installed and started through the service layer (and
// run in the console), driven through libJobkick.so from client processes.
#include "jobkick/tests/ServiceTestSupport.h"

#include "agendasvc/CommandChannel.h"
#include "agendasvc/SchedulerLog.h"
#include "common/ConsoleUser.h"
#include "platform/identity/UserAccount.h"
#include "platform/services/ServiceCapabilities.h"

#include <fcntl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern char** environ;

namespace jobkick_test {
namespace {

using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class SchedulerServiceTest : public SchedulerMachineTest {
 protected:
  // A job file handed in through the clients' temporary folder.
  void MoveIn(int id, const std::string& name) {
    WriteWholeFile(m_temp + "/" + std::to_string(id) + ".bjf", NowJob(id, name));
    ASSERT_EQ(Send({"moveJobFileToW", std::to_string(id), Windows(m_temp), JobsFolderWindows()}), 0);
    ASSERT_TRUE(fs::exists(m_data + "/Jobs/" + std::to_string(id) + ".bjf"));
  }
};

TEST_F(SchedulerServiceTest, EveryVerbReachesTheServiceAndTheTableSurvivesARestart) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "moves between users need root";
  InstallBackupStandIn();
  ASSERT_EQ(Scheduler({"-install"}).exitCode, 0);
  ASSERT_EQ(Scheduler({"-start"}).exitCode, 0);

  // move_jobfile from the temporary folder, then send_jobid: the now job runs.
  MoveIn(9, "Daily");
  EXPECT_FALSE(fs::exists(m_temp + "/9.bjf"));
  EXPECT_TRUE(Contains(SchedulerLog(), "success."));
  ASSERT_EQ(Send({"sendJobId", "9"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return Count(AuxcoreCalls(), "9 613\n") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Contains(JobTable(), "job id[9]  job name[Daily] nStatus[2]"); }));
  EXPECT_TRUE(Contains(SchedulerLog(), "readed data[send_jobid;9] from client"));

  // Both move exports send the same text.
  WriteWholeFile(m_temp + "/10.bjf", NowJob(10, "Other", "daily"));
  ASSERT_EQ(Send({"moveJobFileTo", "10", Windows(m_temp), JobsFolderWindows()}), 0);
  const std::string moveText = "readed data[move_jobfile;10;" + Windows(m_temp) + ";" + JobsFolderWindows() + "]";
  EXPECT_TRUE(Contains(SchedulerLog(), moveText));
  WriteWholeFile(m_temp + "/10.bjf", NowJob(10, "Other", "daily"));
  ASSERT_EQ(Send({"moveJobFileToW", "10", Windows(m_temp), JobsFolderWindows()}), 0);
  EXPECT_EQ(Count(SchedulerLog(), moveText), 2u);
  ASSERT_EQ(Send({"sendJobId", "10"}), 0);

  ASSERT_EQ(Send({"changeState", "9", "0"}), 0);
  EXPECT_TRUE(Contains(JobTable(), "job id[9]  job name[Daily] nStatus[2] nType[1]"));
  EXPECT_TRUE(Contains(JobTable(), "nFlag[3]"));
  ASSERT_EQ(Send({"changeState", "9", "1"}), 0);
  EXPECT_FALSE(Contains(JobTable(), "nFlag[3]"));

  // restart_jobid answers after the hand-over.
  ASSERT_EQ(Send({"restartJobId", "9"}), 0);
  EXPECT_EQ(Count(AuxcoreCalls(), "9 613\n"), 2u);

  ASSERT_EQ(Send({"cancelJobId", "9"}), 0);
  EXPECT_EQ(Count(AuxcoreCalls(), "9 612\n"), 1u);
  EXPECT_TRUE(Contains(JobTable(), "nFlag[1]"));
  EXPECT_TRUE(Contains(SchedulerLog(), "user cancel job"));

  // Stop within the wait the option gives, then start again: the table
  // comes back from Jobs.log and the done now job is not run again.
  ASSERT_EQ(Scheduler({"-stop"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(CommandLockPath()));
  EXPECT_EQ(Send({"sendJobId", "9"}), 10);
  ASSERT_EQ(Scheduler({"-start"}).exitCode, 0);
  // The table is loaded first; a few ticks later the done job must still not
  // have run again.
  EXPECT_TRUE(WaitUntil([&] { return Contains(JobTable(), "job id[9]  job name[Daily] nStatus[2]"); }));
  EXPECT_TRUE(WaitUntil([&] { return Contains(JobTable(), "job id[10]  job name[Other]"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Count(AuxcoreCalls(), "9 613\n"), 2u);

  // delete_jobid removes the job's reports and file; the tick drops the job.
  const std::string reports = m_data + "/Reports/Backup/Standard";
  fs::create_directories(reports + "/Daily_9_report");
  WriteWholeFile(reports + "/Daily_9_report/log.txt", "x");
  WriteWholeFile(reports + "/Daily_9_report.1", "x");
  WriteWholeFile(reports + "/Daily_90_report", "another job's");
  ASSERT_EQ(Send({"deleteJobId", "9"}), 0);
  EXPECT_FALSE(fs::exists(reports + "/Daily_9_report"));
  EXPECT_FALSE(fs::exists(reports + "/Daily_9_report.1"));
  EXPECT_TRUE(fs::exists(reports + "/Daily_90_report"));
  EXPECT_FALSE(fs::exists(m_data + "/Jobs/9.bjf"));
  EXPECT_TRUE(WaitUntil([&] { return !Contains(JobTable(), "job id[9]"); }));
  EXPECT_TRUE(Contains(JobTable(), "job id[10]"));

  ASSERT_EQ(Scheduler({"-remove"}).exitCode, 0);
  EXPECT_EQ(Send({"sendJobId", "10"}), 10);
}

TEST_F(SchedulerServiceTest, MovesOnlyTheRequestersOwnRegularFilesFromTheTemporaryFolder) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "files of other users need root";
  ASSERT_EQ(Scheduler({"-install"}).exitCode, 0);
  ASSERT_EQ(Scheduler({"-start"}).exitCode, 0);
  const std::string jobs = m_data + "/Jobs";
  auto moved = [&](int id) { return fs::exists(jobs + "/" + std::to_string(id) + ".bjf"); };

  // A link to a file elsewhere.
  WriteWholeFile(m_root->Under("secret.xml"), NowJob(21, "Secret"));
  fs::create_symlink(m_root->Under("secret.xml"), m_temp + "/21.bjf");
  EXPECT_EQ(Send({"moveJobFileToW", "21", Windows(m_temp), JobsFolderWindows()}), 0);
  EXPECT_FALSE(moved(21));
  EXPECT_TRUE(fs::is_symlink(m_temp + "/21.bjf"));

  // Another user's file, asked for by root.
  WriteWholeFile(m_temp + "/22.bjf", NowJob(22, "Theirs"));
  ASSERT_EQ(::chown((m_temp + "/22.bjf").c_str(), 65534, 65534), 0);
  EXPECT_EQ(Send({"moveJobFileToW", "22", Windows(m_temp), JobsFolderWindows()}), 0);
  EXPECT_FALSE(moved(22));

  // A folder that is not the temporary folder.
  const std::string elsewhere = m_root->Under("elsewhere");
  fs::create_directories(elsewhere);
  WriteWholeFile(elsewhere + "/23.bjf", NowJob(23, "Elsewhere"));
  EXPECT_EQ(Send({"moveJobFileToW", "23", Windows(elsewhere), JobsFolderWindows()}), 0);
  EXPECT_FALSE(moved(23));
  EXPECT_TRUE(fs::exists(elsewhere + "/23.bjf"));

  // A target that is not the jobs folder.
  WriteWholeFile(m_temp + "/24.bjf", NowJob(24, "Target"));
  EXPECT_EQ(Send({"moveJobFileToW", "24", Windows(m_temp), Windows(elsewhere)}), 0);
  EXPECT_FALSE(fs::exists(elsewhere + "/24.bjf"));
  EXPECT_TRUE(fs::exists(m_temp + "/24.bjf"));

  // A second name of a file.
  WriteWholeFile(m_temp + "/25.src", NowJob(25, "Linked"));
  fs::create_hard_link(m_temp + "/25.src", m_temp + "/25.bjf");
  EXPECT_EQ(Send({"moveJobFileToW", "25", Windows(m_temp), JobsFolderWindows()}), 0);
  EXPECT_FALSE(moved(25));

  // That user's own file, asked for by that user, replacing an older one.
  WriteWholeFile(jobs + "/22.bjf", "old");
  EXPECT_EQ(Send({"moveJobFileToW", "22", Windows(m_temp), JobsFolderWindows()}, "65534:65534"), 0);
  EXPECT_EQ(ReadWholeFile(jobs + "/22.bjf"), NowJob(22, "Theirs"));
  struct stat st {};
  ASSERT_EQ(::stat((jobs + "/22.bjf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(fs::exists(m_temp + "/22.bjf"));

  const std::string log = SchedulerLog();
  EXPECT_GE(Count(log, "unable move "), 5u);
  EXPECT_GE(Count(log, "move job file from "), 4u);
  ASSERT_EQ(Scheduler({"-remove"}).exitCode, 0);
}

#if defined(VAULTSVC_PROGRAM) && defined(AUXCORE_LIBRARY)
// One capability set of a task's status file, as a mask.
uint64_t CapabilityMaskIn(const std::string& text, const std::string& set) {
  const size_t at = text.find("\n" + set + ":");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::strtoull(text.c_str() + at + set.size() + 2, nullptr, 16);
}
uint64_t CapabilityMask(const std::string& statusFile, const std::string& set) {
  return CapabilityMaskIn(ReadWholeFile(statusFile), set);
}
uint64_t MaskOf(std::initializer_list<int> capabilities) {
  uint64_t mask = 0;
  for (int c : capabilities) mask |= uint64_t{1} << c;
  return mask & CapabilityMask("/proc/self/status", "CapBnd");
}
// That every thread of the running service holds `held` in its permitted
// and effective sets and `bound` in its bounding set, and nothing more.
void ExpectCapabilities(const char16_t* name, uint64_t held, uint64_t bound) {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), name, SERVICE_QUERY_STATUS));
  SERVICE_STATUS_PROCESS status{};
  ASSERT_TRUE(platform::QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, &status));
  ASSERT_NE(status.dwProcessId, 0u);
  int checked = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(status.dwProcessId) + "/task")) {
    // Read once: a thread that ended since the folder was listed has no
    // status left to read.
    const std::string text = ReadWholeFile(task.path().string() + "/status");
    if (text.empty()) continue;
    ++checked;
    EXPECT_EQ(CapabilityMaskIn(text, "CapPrm"), held) << task.path();
    EXPECT_EQ(CapabilityMaskIn(text, "CapEff"), held) << task.path();
    EXPECT_EQ(CapabilityMaskIn(text, "CapBnd"), bound) << task.path();
    EXPECT_EQ(CapabilityMaskIn(text, "CapAmb"), 0u) << task.path();
  }
  EXPECT_GT(checked, 0);
}

// The road of a job to the real backup service: the scheduler's job thread
// starts QvrVaultsvc, the real libAuxcore.so posts code 613 on its job-state
// channel and the service runs its engine; a cancel reaches the running job.
// Run as root, each service holds only what its jobs need, and the backup
// service that the scheduler started holds all that its own jobs need.
TEST_F(SchedulerServiceTest, JobsAndCancelsReachTheRealBackupService) {
  const std::string vault = m_root->Under("opt/keepline/vault");
  fs::create_directories(vault);
  fs::copy_file(VAULTSVC_PROGRAM, vault + "/Vaultsvc");
  fs::copy_file(VAULTSVC_TEST_ENGINES "/libAuxcore.so", vault + "/libAuxcore.so");
  fs::copy_file(VAULTSVC_TEST_ENGINES "/libImgcore.so", vault + "/libImgcore.so");
  fs::remove(m_bin + "/libAuxcore.so");
  fs::copy_file(AUXCORE_LIBRARY, m_bin + "/libAuxcore.so");
  ASSERT_EQ(RunProgram({vault + "/Vaultsvc", "-port", std::to_string(FreePort())}, 30).exitCode, 0);
  ASSERT_EQ(RunProgram({vault + "/Vaultsvc", "-install"}, 30).exitCode, 0);
  ASSERT_EQ(Scheduler({"-install"}).exitCode, 0);
  ASSERT_EQ(Scheduler({"-start"}).exitCode, 0);

  const std::string engine = m_root->Under("engine");
  fs::create_directories(engine);
  WriteWholeFile(engine + "/block-12", "");
  MoveIn(12, "Road");
  ASSERT_EQ(Send({"sendJobId", "12"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(engine + "/started-12"); }, 30))
      << SchedulerLog() << ReadWholeFile(platform::ServiceLogPath(u"QvrVaultsvc"));
  EXPECT_EQ(ReadWholeFile(engine + "/calls.log"), "StartLocalBackup 12 ok\n");
  if (CapabilityMask("/proc/self/status", "CapEff") == CapabilityMask("/proc/self/status", "CapBnd")) {
    const uint64_t backup = MaskOf(platform::kBackupServiceCapabilities);
    ExpectCapabilities(u"QvrVaultsvc", backup, backup);
    ExpectCapabilities(u"QvrAgendasvc", MaskOf(platform::kSchedulerCapabilities),
                       MaskOf(platform::kSchedulerCapabilities) | MaskOf(platform::kSchedulerBound));
  }
  EXPECT_TRUE(WaitUntil([&] { return Contains(JobTable(), "job id[12]  job name[Road] nStatus[2]"); }));
  ASSERT_EQ(Send({"cancelJobId", "12"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(engine + "/cancelled-12"); }, 30));
  EXPECT_TRUE(Contains(JobTable(), "nFlag[1]"));
  ASSERT_EQ(Scheduler({"-remove"}).exitCode, 0);
  ASSERT_EQ(RunProgram({vault + "/Vaultsvc", "-remove"}, 60).exitCode, 0);
}
#endif

// A machine that has run 2,000 jobs, and a user who hands 200 of them in
// again at once (each client moves its file in, then sends its id): every
// client is answered and every job runs once more.
TEST_F(SchedulerServiceTest, ABurstOfJobsSentAgainOnABusyMachineIsTakenWholeAndRuns) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the clients run as another user";
  constexpr int kKnown = 2000;
  constexpr int kBurst = 200;
  constexpr unsigned kUser = 65534;
  const std::string user = std::to_string(kUser) + ":" + std::to_string(kUser);
  // The jobs as they are after their runs: files in the jobs folder, their
  // lines in the job table file (handed over), their user recorded.
  std::string table;
  std::string users = "[job_user]\r\n";
  const std::string userName = platform::LookUpUser(kUser) ? platform::LookUpUser(kUser)->name : "nobody";
  fs::create_directories(m_data + "/Jobs");
  fs::create_directories(m_data + "/Logs");
  for (int id = 1; id <= kKnown; ++id) {
    WriteWholeFile(m_data + "/Jobs/" + std::to_string(id) + ".bjf", NowJob(id, "Job" + std::to_string(id)));
    table += "job id[" + std::to_string(id) + "]  job name[Job" + std::to_string(id) +
             "] nStatus[2] nType[1]    startTime[2023-06-01 06:00:00]  nFlag[0] \r\n";
    users += std::to_string(id) + "=" + userName + "\r\n";
  }
  WriteWholeFile(m_data + "/Logs/Jobs.log", table);
  fs::create_directories(fs::path(JobUserSettingsPath()).parent_path());
  WriteWholeFile(JobUserSettingsPath(), users);
  ::chmod(JobUserSettingsPath().c_str(), 0644);

  InstallBackupStandIn();
  ASSERT_EQ(Scheduler({"-install"}).exitCode, 0);
  ASSERT_EQ(Scheduler({"-start"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return Contains(JobTable(), "job id[" + std::to_string(kKnown) + "]"); }, 60));
  EXPECT_EQ(Count(AuxcoreCalls(), " 613\n"), 0u);

  for (int id = 1; id <= kBurst; ++id) {
    const std::string file = m_temp + "/" + std::to_string(id) + ".bjf";
    WriteWholeFile(file, NowJob(id, "Job" + std::to_string(id)));
    ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0);
  }
  std::vector<int> moved(kBurst + 1, -1);
  std::vector<int> sent(kBurst + 1, -1);
  std::vector<std::thread> clients;
  for (int id = 1; id <= kBurst; ++id) {
    clients.emplace_back([&, id] {
      const std::string text = std::to_string(id);
      moved[id] = Send({"moveJobFileToW", text, Windows(m_temp), JobsFolderWindows()}, user);
      sent[id] = Send({"sendJobId", text}, user);
    });
  }
  for (std::thread& client : clients) client.join();
  std::vector<int> lost;
  for (int id = 1; id <= kBurst; ++id)
    if (moved[id] != 0 || sent[id] != 0) lost.push_back(id);
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kBurst << " clients had no answer, the first job "
                            << (lost.empty() ? 0 : lost.front());

  // Every job of the burst runs once, and only those.
  const auto ran = [&](const std::string& calls, int id) { return Count(calls, "\n" + std::to_string(id) + " 613\n"); };
  EXPECT_TRUE(WaitUntil([&] { return Count(AuxcoreCalls(), " 613\n") >= static_cast<size_t>(kBurst); }, 120))
      << Count(AuxcoreCalls(), " 613\n") << " of " << kBurst << " jobs ran";
  const std::string calls = "\n" + AuxcoreCalls();
  for (int id = 1; id <= kBurst; ++id) EXPECT_EQ(ran(calls, id), 1u) << "job " << id;
  EXPECT_TRUE(WaitUntil([&] { return Count(JobTable(), "nStatus[2]") == static_cast<size_t>(kKnown); }))
      << JobTable();
  ASSERT_EQ(Scheduler({"-remove"}).exitCode, 0);
}

TEST_F(SchedulerServiceTest, ConsoleRunServesUntilTheInterruptKey) {
  const std::string output = m_root->Under("console.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string program = Program();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-debug"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  ASSERT_TRUE(WaitUntil([] { return fs::exists(CommandLockPath()); }));
  WriteWholeFile(m_data + "/Jobs/31.bjf", NowJob(31, "Console"));
  EXPECT_EQ(Send({"sendJobId", "31"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return Contains(JobTable(), "job id[31]"); }));

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = -1;
  ASSERT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = ReadWholeFile(output);
  EXPECT_TRUE(Contains(text, "Debugging Qvr Keepline 5 Scheduler Service.\n"));
  EXPECT_TRUE(Contains(text, "Stopping Qvr Keepline 5 Scheduler Service.\n"));
  EXPECT_TRUE(Contains(SchedulerLog(), "service stop"));
  EXPECT_FALSE(fs::exists(CommandLockPath()));
}

TEST_F(SchedulerServiceTest, CommandLineOptions) {
  // Started from a console without an option: nothing runs, and the console is told what to do instead.
  ProgramResult bare = Scheduler({});
  EXPECT_EQ(bare.exitCode, 0);
  EXPECT_EQ(bare.output,
            "QvrAgendasvc: not started by the service manager; install and start the service with -install and "
            "-start, run it here with -debug, or see -? for the options\n");

  ProgramResult removed = Scheduler({"-remove"});
  EXPECT_EQ(removed.exitCode, 1);
  // The step in the service's Chinese words, as a terminal shows them, then
  // the system's own message.
  const std::string openFailed = "(6026)无法打开指定的服务:";
  EXPECT_EQ(removed.output.rfind(openFailed, 0), 0u) << removed.output;
  EXPECT_GT(removed.output.size(), openFailed.size() + 1) << removed.output;

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"-loglevel", "3"}, {"-loglevel", "x"}, {"/LOGLEVEL"}}) {
    ProgramResult result = Scheduler(bad);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.output, "\nerror command format or content!\n")) << bad[0];
    EXPECT_TRUE(Contains(result.output, "-loglevel [0|1|2]")) << bad[0];
  }

  // install with "auto" in its forms gives an automatic service.
  for (const auto& [args, start] : std::vector<std::pair<std::vector<std::string>, DWORD>>{
           {{"-install"}, SERVICE_DEMAND_START},
           {{"/INSTALL", "-Auto"}, SERVICE_AUTO_START},
           {{"-install", "auto"}, SERVICE_AUTO_START},
           {{"-install", "later"}, SERVICE_DEMAND_START}}) {
    ASSERT_EQ(Scheduler(args).exitCode, 0) << args[0];
    platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), u"QvrAgendasvc", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service);
    platform::ServiceConfig config;
    ASSERT_TRUE(platform::QueryServiceConfig(service.Get(), &config));
    EXPECT_EQ(config.startType, start) << args.size();
    EXPECT_EQ(config.displayName, u"Qvr Keepline 5 Scheduler Service");
    EXPECT_EQ(config.description, u"Qvr Keepline 5 Manage Keepline backup jobs and  etc...");
    ASSERT_EQ(Scheduler({"-remove"}).exitCode, 0);
  }

  // The level is stored while the service is installed but stopped.
  ASSERT_EQ(Scheduler({"-install"}).exitCode, 0);
  ProgramResult level = Scheduler({"-loglevel", "1"});
  EXPECT_EQ(level.exitCode, 0);
  EXPECT_EQ(level.output, "set loglevel to 1   ");
  CSchedulerLog log;
  LONG stored = -1;
  ASSERT_TRUE(log.ReadLogLevel(u"2", stored));
  EXPECT_EQ(stored, 1);

  ProgramResult help = Scheduler({"-?"});
  EXPECT_EQ(help.output.rfind("QvrAgendasvc   [option]\noption:\n", 0), 0u);
  // An option that is none of the table's is named, with the options, and fails.
  ProgramResult unknown = Scheduler({"-unknown"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_TRUE(Contains(unknown.output, "QvrAgendasvc: unknown option -unknown")) << unknown.output;
  EXPECT_TRUE(Contains(unknown.output, "QvrAgendasvc   [option]\noption:\n")) << unknown.output;
}

}  // namespace
}  // namespace jobkick_test
