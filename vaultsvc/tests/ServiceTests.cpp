// The real Vaultsvc, copied with stand-in engine libraries into a program
// folder of a private machine root, installed and run through the service
// manager, and driven over its job-state channel and its TCP port.
#include "vaultsvc/tests/VaultsvcFixture.h"

#include "common/RemoteTransfer.h"
#include "platform/services/ServiceCapabilities.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace {

// The service's refusal of an opening message, as the agent reads it.
std::string RefusalBytes(DWORD reason) {
  return Peer::Word(kRemoteRefused) + Peer::Word(reason) + Peer::Word(0) + Peer::Word(0) + Peer::Word(0) + Peer::Word(0);
}

// A backup's opening record for the job: no password, the job's destination.
std::string BackupRecord(DWORD id, const char16_t* destination) {
  RemoteStart start;
  start.minorType = 1;
  start.jobId = id;
  start.text2 = destination;
  const std::vector<BYTE> bytes = EncodeRemoteStart(start);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(VaultsvcTest, CommandLineInstallsStartsStopsAndRemovesTheService) {
  ASSERT_EQ(Run({"-install"}).exitCode, 0);
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), kVaultsvcServiceName, SERVICE_ALL_ACCESS));
  ASSERT_TRUE(service);
  platform::ServiceConfig config;
  ASSERT_TRUE(platform::QueryServiceConfig(service.Get(), &config));
  EXPECT_EQ(platform::ToUtf8(config.displayName.str()), "Qvr Keepline 5 Backup Service");
  EXPECT_EQ(platform::ToUtf8(config.description.str()), "Qvr Keepline 5 Backup service for backup(restore).  \r\n");
  EXPECT_EQ(config.startType, SERVICE_DEMAND_START);
  EXPECT_EQ(config.serviceType, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
  ASSERT_EQ(config.command.size(), 1u);
  EXPECT_EQ(platform::ToUtf8(config.command[0].str()), m_bin + "/Vaultsvc");
  const auto events = platform::ReadEventLogFile(Root().Under("eventlog.txt"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(platform::ToUtf8(events[0].source.str()), "Qvr Keepline 5 Backup Service");
  EXPECT_EQ(events[0].eventId, 0u);
  ASSERT_EQ(events[0].strings.size(), 1u);
  EXPECT_EQ(platform::ToUtf8(events[0].strings[0].str()), " service installed! ");
  // A second install fails, and says so without an event.
  EXPECT_NE(Run({"-install"}).exitCode, 0);
  EXPECT_EQ(platform::ReadEventLogFile(Root().Under("eventlog.txt")).size(), 1u);

  auto started = Run({"-start"});
  EXPECT_EQ(started.output, "Vaultsvc started with no error.\n") << Output();
  EXPECT_EQ(started.exitCode, 0);
  EXPECT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Status().dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(TcpQuery(1), 0);

  auto stopped = Run({"-stop"});
  EXPECT_EQ(stopped.output, "Vaultsvc stoped with no error.\n");
  EXPECT_EQ(Status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Status().dwWin32ExitCode, 0u);
  const std::string log = LogText();
  const size_t start = log.find("] Vaultsvc start... \r\n");
  const size_t listening = log.find("] Service is listening... \r\n");
  const size_t end = log.find("] Vaultsvc end... \r\n");
  EXPECT_NE(start, std::string::npos);
  EXPECT_LT(start, listening);
  EXPECT_LT(listening, end);
  EXPECT_NE(end, std::string::npos);
  // Stopped, the channel is gone: a query answers 0 at once.
  EXPECT_EQ(GetJobState(1), 0);

  EXPECT_EQ(Run({"-remove"}).exitCode, 0);
  EXPECT_FALSE(platform::OpenService(manager.Get(), kVaultsvcServiceName, SERVICE_QUERY_STATUS));
  // The console's text, then the reason on standard error.
  EXPECT_EQ(Run({"-stop"}).output, "Vaultsvc stoped failed.\nVaultsvc: the service QvrVaultsvc is not installed\n");
  EXPECT_EQ(Run({"-start"}).output,
            "Vaultsvc started failed.\nVaultsvc: the service QvrVaultsvc is not installed (use -install)\n");

  // A service started on demand has no unit; an automatic one leaves its
  // unit where systemd looks for it at boot, as the scheduler's does, though
  // systemd does not run under this root.
  const std::string unit = Root().Under("etc/systemd/system/qvrvaultsvc.service");
  EXPECT_FALSE(std::filesystem::exists(unit));
  ASSERT_EQ(Run({"-install", "-auto"}).exitCode, 0);
  platform::ScopedServiceHandle automatic(platform::OpenService(manager.Get(), kVaultsvcServiceName, SERVICE_ALL_ACCESS));
  ASSERT_TRUE(platform::QueryServiceConfig(automatic.Get(), &config));
  EXPECT_EQ(config.startType, SERVICE_AUTO_START);
  EXPECT_NE(ReadWholeFile(unit).find("ExecStart=\"" + m_bin + "/Vaultsvc\""), std::string::npos) << ReadWholeFile(unit);
  EXPECT_EQ(Run({"-remove"}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(unit));
}

// One of the capability sets of a task's status file, as a mask.
uint64_t CapabilityMask(const std::string& statusFile, const std::string& set) {
  const std::string text = ReadWholeFile(statusFile);
  const size_t at = text.find("\n" + set + ":");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::strtoull(text.c_str() + at + set.size() + 2, nullptr, 16);
}

// Running as root, every thread of the service holds only what its jobs
// need, and its bounding set no more, so that a program it starts gains
// nothing back.
TEST_F(VaultsvcTest, TheRunningServiceHoldsOnlyTheCapabilitiesItsJobsNeed) {
  uint64_t wanted = 0;
  for (int c : platform::kBackupServiceCapabilities) wanted |= uint64_t{1} << c;
  const std::string self = "/proc/self/status";
  if (CapabilityMask(self, "CapEff") != CapabilityMask(self, "CapBnd"))
    GTEST_SKIP() << "needs every capability of its bounding set (root)";
  StartService();
  const DWORD pid = [] {
    platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), kVaultsvcServiceName, SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS status{};
    EXPECT_TRUE(platform::QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, &status));
    return status.dwProcessId;
  }();
  ASSERT_NE(pid, 0u);
  size_t tasks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++tasks;
    const std::string status = task.path().string() + "/status";
    for (const char* set : {"CapPrm", "CapEff", "CapBnd"})
      EXPECT_EQ(CapabilityMask(status, set), wanted & CapabilityMask(self, "CapBnd")) << set << " of " << task.path();
    EXPECT_EQ(CapabilityMask(status, "CapInh"), 0u) << task.path();
    EXPECT_EQ(CapabilityMask(status, "CapAmb"), 0u) << task.path();
  }
  EXPECT_GT(tasks, 1u);
  // The jobs' work still goes on: the service answers on its port.
  EXPECT_EQ(TcpQuery(1), 0);
}

TEST_F(VaultsvcTest, OtherArgumentsPrintTheUsageText) {
  const std::string usage =
      "vaultsvc   [option]\noption:\n-?                      ----------help\n"
      "-install [-auto]        ----------install it as a service\n"
      "-start                  ----------start service\n-stop                   ----------stop service\n"
      "-remove                 ----------remove the service\n"
      "-loglevel [0|1|2]       ----------set log level for service\n"
      "-port n                 ----------set listening port\n-logsize n              ----------set log file size\n";
  for (const char* help : {"-?", "--help", "-h"}) {
    const auto result = Run({help});
    EXPECT_EQ(result.output, usage) << help;
    EXPECT_EQ(result.exitCode, 0) << help;
  }
  // A word that is no option is also named on standard error, and fails.
  for (const char* argument : {"-Start", "start", "-help", "-port2"}) {
    const auto result = Run({argument});
    EXPECT_EQ(result.output, usage + "Vaultsvc: unknown option " + argument + "\n") << argument;
    EXPECT_EQ(result.exitCode, 2) << argument;
  }
  const auto level = Run({"-loglevel", "2"});
  EXPECT_EQ(level.exitCode, 0);
  EXPECT_EQ(level.output, "");
}

TEST_F(VaultsvcTest, PortAndLogSizeTakeEffectAtTheNextStart) {
  const int first = m_port;
  StartService();
  const int second = FreePort();
  ASSERT_EQ(Run({"-port", std::to_string(second)}).exitCode, 0);
  ASSERT_EQ(Run({"-logsize", "600"}).exitCode, 0);
  EXPECT_TRUE(Peer(first).Connected());
  EXPECT_FALSE(Peer(second).Connected());
  StopService();
  ASSERT_FALSE(fs::exists(LogsFolder() + "/Vaultsvc.log.1"));

  m_port = second;
  StartService();
  EXPECT_FALSE(Peer(first).Connected());
  EXPECT_EQ(TcpQuery(5), 0);
  // Each cancel writes one line; at 600 bytes the log moves to ".1".
  for (DWORD id = 1; id <= 8; ++id) {
    Peer peer(m_port);
    peer.SendJob(612, id);
    peer.ReadUntilClosed();
  }
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(LogsFolder() + "/Vaultsvc.log.1"); }));
  const std::string old = ReadWholeFile(LogsFolder() + "/Vaultsvc.log.1");
  EXPECT_EQ(old.substr(0, 2), "\xFF\xFE");
  EXPECT_GE(old.size(), 600u);
  EXPECT_NE(Utf16File(LogsFolder() + "/Vaultsvc.log.1").find("Get user cancel message. Job id is: "), std::string::npos);
  StopService();
  EXPECT_EQ(ReadWholeFile(LogsFolder() + "/Vaultsvc.log").substr(0, 2), "\xFF\xFE");

  // Without a value the keys go, and the defaults apply again.
  ASSERT_EQ(Run({"-port"}).exitCode, 0);
  ASSERT_EQ(Run({"-logsize"}).exitCode, 0);
  const CServiceSettings settings = CServiceSettings::Read(m_bin + "/Vaultsvc.ini");
  EXPECT_EQ(settings.port, 8384u);
  EXPECT_EQ(settings.logSize, 1048576u);
}

// As installed, the settings beside the program are a link into the
// machine's configuration: the options write through it, the link stays, and
// the service starts on what they wrote.
TEST_F(VaultsvcTest, PortAndLogSizeAreWrittenThroughTheLinkToTheConfiguration) {
  const std::string config = Root().Under("etc/keepline/Vaultsvc.ini");
  const std::string beside = m_bin + "/Vaultsvc.ini";
  fs::create_directories(Root().Under("etc/keepline"));
  fs::rename(beside, config);
  fs::create_symlink(config, beside);
  const int second = FreePort();
  ASSERT_EQ(Run({"-port", std::to_string(second)}).exitCode, 0);
  ASSERT_EQ(Run({"-logsize", "600"}).exitCode, 0);
  EXPECT_TRUE(fs::is_symlink(beside));
  EXPECT_EQ(fs::read_symlink(beside), config);
  const CServiceSettings written = CServiceSettings::Read(config);
  EXPECT_EQ(written.port, static_cast<DWORD>(second));
  EXPECT_EQ(written.logSize, 600u);
  // The settings the earlier options wrote are still there.
  EXPECT_NE(ReadWholeFile(config).find("JobPeers=127.0.0.1"), std::string::npos) << ReadWholeFile(config);
  for (const auto& entry : fs::directory_iterator(m_bin))
    EXPECT_NE(entry.path().filename().string().rfind(".Vaultsvc.ini", 0), 0u) << entry.path() << " was left behind";

  m_port = second;
  StartService();
  EXPECT_EQ(TcpQuery(5), 0);
  StopService();

  // A link whose configuration folder is gone: the file it leads to is named, and the link stays.
  ASSERT_EQ(Run({"-port"}).exitCode, 0);
  EXPECT_EQ(CServiceSettings::Read(config).port, 8384u);
  fs::remove_all(Root().Under("etc/keepline"));
  const auto refused = Run({"-port", "9000"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find("Vaultsvc: cannot write " + config + ": The system cannot find the path specified."),
            std::string::npos)
      << refused.output;
  EXPECT_TRUE(fs::is_symlink(beside));
}

TEST_F(VaultsvcTest, AMissingEngineOrEntryPointIsLoggedAndTheServiceNeverRuns) {
  struct Case {
    const char* auxcore;
    const char* imgcore;
    const char* line;
  };
  const Case cases[] = {
      {"full", "partial", "] Load StartRestoreHD(image) failed \r\n"},
      {"", "full", "] Load Auxcore.dll failed \r\n"},
      {"full", "", "] Load Imgcore.dll failed \r\n"},
  };
  ASSERT_EQ(Run({"-install"}).exitCode, 0);
  for (const Case& c : cases) {
    InstallEngines(c.auxcore, c.imgcore);
    fs::remove(LogsFolder() + "/Vaultsvc.log");
    EXPECT_EQ(Run({"-start"}).output,
              "Vaultsvc started failed.\nVaultsvc: it did not reach the running state within 5 seconds (see "
              "Logs/Vaultsvc.log)\n")
        << c.line;
    ASSERT_TRUE(WaitUntil([&] { return Status().dwCurrentState == SERVICE_STOPPED; }));
    EXPECT_NE(Status().dwWin32ExitCode, 0u);
    const std::string log = LogText();
    const size_t failed = log.find(c.line);
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("] Vaultsvc end... \r\n", failed), std::string::npos) << log;
    EXPECT_EQ(log.find("Service is listening"), std::string::npos);
    EXPECT_FALSE(Peer(m_port).Connected());
  }
}

TEST_F(VaultsvcTest, AJobThroughTheChannelRunsCancelsAndIsQueried) {
  StartService();
  Block(77);
  ASSERT_EQ(SendMessageDLL(77, 613), 0);
  ASSERT_TRUE(WaitUntil([&] { return EngineLeft("started-77"); }));
  EXPECT_EQ(GetJobState(77), 1);
  EXPECT_EQ(GetJobState(78), 0);
  ASSERT_EQ(SendMessageDLL(77, 612), 0);
  ASSERT_TRUE(WaitUntil([&] { return EngineLeft("cancelled-77"); }));
  ASSERT_TRUE(WaitUntil([&] { return LogHas("] Backup local job end. Job id is: 77 \r\n"); }));
  EXPECT_EQ(GetJobState(77), 0);
  EXPECT_EQ(Calls(), "StartLocalBackup 77 ok\n");
  const std::string log = LogText();
  EXPECT_LT(log.find("] Get a backup local job. Job id is: 77\r\n"), log.find("] Get user cancel message. Job id is: 77 \r\n"));
  // A cancel for a job that no slot holds is taken and only logged.
  EXPECT_EQ(SendMessageDLL(5, 612), 0);
  EXPECT_TRUE(WaitUntil([&] { return LogHas("] Get user cancel message. Job id is: 5 \r\n"); }));
}

TEST_F(VaultsvcTest, EveryJobCodeOverTcpReachesItsEntryPoint) {
  StartService();
  struct Case {
    DWORD code;
    const char* entry;
    const char* startText;
  };
  const Case cases[] = {
      {613, "StartLocalBackup", "Get a backup local job. Job id is: %d\r\n"},
      {614, "StartLocalRestore", "Get a restore local job. Job id is: %d \r\n"},
      {615, "StartBackup(image)", "Get a image backup job. Job id is: %d \r\n"},
      {616, "StartRestore(image)", "Get a image restore job. Job id is: %d \r\n"},
      {617, "StartBackupToCD", "Get a backup to cd job. Job id is: %d \r\n"},
      {618, "StartBackupToCD(image)", "Get a backup to cd job. Job id is: %d \r\n"},
      {619, "StartBackupHD(image)", "Get a backup HD job. Job id is: %d \r\n"},
      {620, "StartRestoreHD(image)", "Get a restore hd job. Job id is: %d \r\n"},
  };
  for (const Case& c : cases) {
    const DWORD id = c.code * 10;
    Peer peer(m_port);
    ASSERT_TRUE(peer.Connected());
    peer.SendJob(c.code, id);
    // No bytes back; the close says the job has ended.
    EXPECT_EQ(peer.ReadUntilClosed(), "");
    EXPECT_TRUE(peer.SawClose());
    EXPECT_TRUE(EngineLeft("done-" + std::to_string(id)));
    EXPECT_NE(Calls().find(std::string(c.entry) + " " + std::to_string(id) + " ok\n"), std::string::npos) << c.entry;
    char text[128];
    std::snprintf(text, sizeof text, c.startText, static_cast<int>(id));
    EXPECT_TRUE(LogHas(std::string("] ") + text)) << text;
  }
}

TEST_F(VaultsvcTest, TwentyJobsRunAndTheTwentyFirstWaitsForAFreeSlot) {
  StartService();
  std::vector<Peer> peers;
  for (DWORD id = 101; id <= 121; ++id) {
    Block(id);
    peers.emplace_back(m_port);
    ASSERT_TRUE(peers.back().Connected());
    peers.back().SendJob(613, id);
  }
  auto startedCount = [&] {
    int n = 0;
    for (DWORD id = 101; id <= 121; ++id) n += EngineLeft("started-" + std::to_string(id));
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return startedCount() == 20; }));
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Job id is: 121\r\n") && LogHas("Job id is: 120\r\n"); }));
  DWORD waiting = 0;
  for (DWORD id = 101; id <= 121; ++id)
    if (!EngineLeft("started-" + std::to_string(id))) waiting = id;
  ASSERT_NE(waiting, 0u);
  EXPECT_EQ(TcpQuery(waiting), 0);
  const DWORD first = waiting == 101 ? 102 : 101;
  EXPECT_EQ(TcpQuery(first), 1);

  Release(first);
  ASSERT_TRUE(WaitUntil([&] { return EngineLeft("started-" + std::to_string(waiting)); }));
  EXPECT_EQ(TcpQuery(first), 0);
  EXPECT_EQ(TcpQuery(waiting), 1);
  // Cancels over TCP end every job that is left.
  for (DWORD id = 101; id <= 121; ++id) {
    if (id == first) continue;
    Peer cancel(m_port);
    cancel.SendJob(612, id);
    EXPECT_EQ(cancel.ReadUntilClosed(), "");
  }
  for (DWORD id = 101; id <= 121; ++id) {
    if (id == first) continue;
    EXPECT_TRUE(WaitUntil([&] { return EngineLeft("cancelled-" + std::to_string(id)); })) << id;
  }
  for (Peer& peer : peers) peer.ReadUntilClosed();
  for (DWORD id : {first, waiting}) EXPECT_EQ(TcpQuery(id), 0);
}

TEST_F(VaultsvcTest, ASecondRequestForARunningJobIsRefused) {
  StartService();
  Block(55);
  Peer one(m_port);
  one.SendJob(613, 55);
  ASSERT_TRUE(WaitUntil([&] { return EngineLeft("started-55"); }));
  Peer two(m_port);
  two.SendJob(613, 55);
  EXPECT_EQ(two.ReadUntilClosed(), "");
  EXPECT_TRUE(two.SawClose());
  EXPECT_TRUE(LogHas("] The job is running already. Job id is: 55 \r\n"));
  Release(55);
  one.ReadUntilClosed();
  EXPECT_EQ(Calls(), "StartLocalBackup 55 ok\n");
}

TEST_F(VaultsvcTest, HostilePeersAreDroppedAndOthersStillServed) {
  StartService();
  std::vector<Peer> silent;
  for (int i = 0; i < 120; ++i) silent.emplace_back(m_port);

  struct Case {
    const char* what;
    std::string bytes;
    std::string answer;  // a remote agent is told why it is refused
  };
  const Case cases[] = {
      {"nothing", "", ""},
      {"short header", std::string("\x65\x02\0\0\0\0", 6), ""},
      {"huge payload count", Peer::Header(613, 0xFFFFFFFFu) + Peer::Word(9), ""},
      {"payload longer than a job id", Peer::Header(613, 8) + Peer::Word(9) + Peer::Word(9), ""},
      {"payload shorter than announced", Peer::Header(621, 4) + std::string("\1\0", 2), ""},
      {"unknown code", Peer::Header(999, 4) + Peer::Word(9), ""},
      {"remote code from a peer not in the list", Peer::Header(204, 4) + Peer::Word(9), RefusalBytes(kRefusedNotListed)},
      {"oversized remote record", Peer::Header(203, 5000) + std::string(5000, 'x'), RefusalBytes(kRefusedNotListed)},
  };
  for (const Case& c : cases) {
    Peer peer(m_port);
    ASSERT_TRUE(peer.Connected()) << c.what;
    if (!c.bytes.empty()) peer.Send(c.bytes);
    EXPECT_EQ(peer.ReadUntilClosed(), c.answer) << c.what;
    EXPECT_TRUE(peer.SawClose()) << c.what;
  }
  {
    // A peer that goes away right after its header.
    Peer early(m_port);
    early.Send(Peer::Header(613, 4));
  }
  for (Peer& peer : silent) {
    peer.ReadUntilClosed();
    EXPECT_TRUE(peer.SawClose());
  }
  EXPECT_EQ(TcpQuery(3), 0);
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(LogHas("] Refused a request from 127.0.0.1. Code is: 204. \r\n"));
  EXPECT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
}

TEST_F(VaultsvcTest, ARemoteJobWithoutAJobFileIsRefusedBeforeItTakesASlot) {
  SetIni(u"RemoteAgents", "127.0.0.1");
  StartService();
  std::string record(2584, '\0');
  record.replace(12, 4, Peer::Word(31));
  Peer agent(m_port);
  agent.SendRequest(203, record, static_cast<DWORD>(record.size()));
  EXPECT_EQ(agent.ReadUntilClosed(), RefusalBytes(kRefusedNoJob));
  EXPECT_TRUE(agent.SawClose());
  EXPECT_TRUE(WaitUntil([&] { return LogHas("] Refused a request from 127.0.0.1. Code is: 203. \r\n"); }));
  EXPECT_FALSE(LogHas("Job id is: 31"));
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(TcpQuery(31), 0);
}

TEST_F(VaultsvcTest, ARemoteJobExpectsOneConnectionPerRunOfPathsOnADriveAndRefusesMore) {
  SetIni(u"RemoteAgents", "127.0.0.1");
  SetIni(u"RemoteJoinWaitSeconds", "3");
  const std::string jobs = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Jobs");
  auto job = [&](int id, const std::string& nodes, const std::string& ftp) {
    WriteWholeFile(jobs + "/" + std::to_string(id) + ".bjf",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
                       "\" name=\"R\" major_type=\"standard\" minor_type=\"completed_backup\">\n<source><host "
                       "name=\"PC1\" ip=\"127.0.0.1\"><filesystem>" + nodes + "</filesystem></host></source>\n"
                       "<destination><path value=\"C:\\d\\R.QBS\"/></destination>\n" + ftp + "</job_def>\n");
  };
  // e:\a and E:\b in a row are one run; F:\x another.
  job(51, "<node path=\"e:\\a\"/><node path=\"E:\\b\"/><node path=\"F:\\x\"/>", "");
  job(52, "<node path=\"E:\\a\"/><node path=\"F:\\x\"/><node path=\"E:\\b\"/>", "<ftp host=\"127.0.0.1\"/>\n");
  StartService();
  auto connect = [&](DWORD id) {
    const std::string record = BackupRecord(id, u"C:\\d\\R.QBS");
    auto agent = std::make_unique<Peer>(m_port);
    agent->SendRequest(203, record, static_cast<DWORD>(record.size()));
    return agent;
  };
  {
    auto first = connect(51);
    auto second = connect(51);
    // The two connections start their engine calls at once, in either order.
    EXPECT_TRUE(WaitUntil([&] {
      return Calls().find("StartRemoteBackup 1/2\n") != std::string::npos &&
             Calls().find("StartRemoteBackup 0/2\n") != std::string::npos;
    })) << Calls();
    first->ReadUntilClosed();
    second->ReadUntilClosed();
    EXPECT_TRUE(first->SawClose() && second->SawClose());
    EXPECT_TRUE(WaitUntil([&] { return LogHas("] Backup remote job end. Job id is: 51 \r\n"); }));
  }
  // Three runs expected, one after another (FTP): while the first runs, the
  // others wait for it, and a fourth connection is refused.
  fs::create_directories(Root().Under("engine"));
  WriteWholeFile(Engine("block-remote"), "");
  auto a = connect(52);
  EXPECT_TRUE(WaitUntil([&] { return Calls().find("StartRemoteBackup 0/3\n") != std::string::npos; })) << Calls();
  auto b = connect(52), c = connect(52), d = connect(52);
  EXPECT_TRUE(WaitUntil([&] { return LogHas("] A remote connection beyond the job's count is refused. Job id is: 52 \r\n"); }))
      << LogText();
  EXPECT_EQ(Calls().find("StartRemoteBackup 1/3"), std::string::npos) << Calls();
  fs::remove(Engine("block-remote"));
  EXPECT_TRUE(WaitUntil([&] { return Calls().find("StartRemoteBackup 2/3\n") != std::string::npos; })) << Calls();
  EXPECT_TRUE(WaitUntil([&] { return LogHas("] Backup remote job end. Job id is: 52 \r\n"); })) << LogText();
  const std::string calls = Calls();
  EXPECT_LT(calls.find("StartRemoteBackup 0/3"), calls.find("StartRemoteBackup 1/3"));
  EXPECT_EQ(TcpQuery(52), 0);
}

TEST_F(VaultsvcTest, ARemoteJobWhoseConnectionNeverJoinsIsCancelledAfterTheJoinWait) {
  SetIni(u"RemoteAgents", "127.0.0.1");
  SetIni(u"RemoteJoinWaitSeconds", "1");
  WriteWholeFile(Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Jobs/53.bjf"),
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"53\" name=\"R\" major_type=\"standard\">"
                 "<source><host name=\"PC1\" ip=\"127.0.0.1\"><filesystem><node path=\"E:\\a\"/><node "
                 "path=\"F:\\x\"/></filesystem></host></source><destination><path value=\"C:\\d\\R.QBS\"/>"
                 "</destination></job_def>\n");
  StartService();
  const std::string record = BackupRecord(53, u"C:\\d\\R.QBS");
  Peer agent(m_port);
  agent.SendRequest(203, record, static_cast<DWORD>(record.size()));
  agent.ReadUntilClosed();
  EXPECT_TRUE(agent.SawClose());
  EXPECT_TRUE(WaitUntil([&] { return LogHas("] Backup remote job end. Job id is: 53 \r\n"); }));
  EXPECT_TRUE(LogHas("] A remote connection did not join in time. Job id is: 53 \r\n"));
  EXPECT_EQ(Calls(), "StartRemoteBackup 0/2\n");
  EXPECT_EQ(TcpQuery(53), 0);
}

TEST_F(VaultsvcTest, TheChannelIsTheServicesOwnAndOnlyItsOperatorsMayUseIt) {
  auto modeOf = [](platform::KernelObjectKind kind, const char16_t* name) {
    auto path = platform::KernelObjectPath(name, kind);
    struct stat st{};
    EXPECT_TRUE(path && ::stat(path->c_str(), &st) == 0);
    return std::pair<mode_t, gid_t>(st.st_mode & 07777, st.st_gid);
  };
  // A block left behind by an earlier run is replaced, not reused.
  WriteWholeFile(*platform::KernelObjectPath(kJobRequestBlockName, platform::KernelObjectKind::kMapping), "stale");
  StartService();
  EXPECT_EQ(modeOf(platform::KernelObjectKind::kMapping, kJobRequestBlockName).first, 0600u);
  EXPECT_EQ(modeOf(platform::KernelObjectKind::kMutex, kJobRequestMutexName).first, 0600u);
  EXPECT_EQ(GetJobState(1), 0);
  StopService();

  const group* operators = ::getgrnam("users");
  if (operators == nullptr) GTEST_SKIP() << "no group \"users\" here";
  const gid_t gid = operators->gr_gid;
  SetIni(u"OperatorGroup", "users");
  StartService();
  for (auto [kind, name] : {std::pair{platform::KernelObjectKind::kMapping, kJobRequestBlockName},
                            std::pair{platform::KernelObjectKind::kMutex, kJobRequestMutexName}}) {
    const auto [mode, group] = modeOf(kind, name);
    EXPECT_EQ(mode, 0660u);
    EXPECT_EQ(group, gid);
  }
  EXPECT_EQ(SendMessageDLL(3, 612), 0);
}

// Every client of the channel opens the block and the mutex by name and
// refuses one whose header was overwritten: the service makes them again on
// its next turn, so the call after that works without a restart.
TEST_F(VaultsvcTest, AChannelObjectWhoseHeaderWasOverwrittenIsMadeAgainByTheRunningService) {
  StartService();
  const std::string remade = "] The job state channel was damaged and has been made again. \r\n";
  struct Case {
    const char* what;
    platform::KernelObjectKind kind;
    const char16_t* name;
  } cases[] = {
      {"block", platform::KernelObjectKind::kMapping, kJobRequestBlockName},
      {"mutex", platform::KernelObjectKind::kMutex, kJobRequestMutexName},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SendMessageDLL(9, 612), 0);
    const std::string path = *platform::KernelObjectPath(c.name, c.kind);
    // The mode lets the owner's group write the header; overwrite it in place.
    const std::string header(64, '\xEE');
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), 64);
    ::close(fd);
    ++expected;
    ASSERT_TRUE(WaitUntil([&] {
      const std::string log = LogText();
      size_t count = 0;
      for (size_t at = log.find(remade); at != std::string::npos; at = log.find(remade, at + 1)) ++count;
      return count == expected;
    })) << LogText();
    EXPECT_EQ(SendMessageDLL(9, 612), 0);
    EXPECT_EQ(RunJobStateExchange(9, kJobCodeQuery).outcome, JobStateOutcome::kAnswered);
  }
}

// A client that cannot set the wake-up event is still served, at the
// service's one-second look at the block.
TEST_F(VaultsvcTest, AClientThatCannotWakeTheServiceIsServedAtItsNextLook) {
  StartService();
  ASSERT_TRUE(fs::remove(*platform::KernelObjectPath(kJobRequestWakeName, platform::KernelObjectKind::kEvent)));
  EXPECT_EQ(SendMessageDLL(11, 612), 0);
  EXPECT_TRUE(WaitUntil([&] { return LogHas("] Get user cancel message. Job id is: 11 \r\n"); })) << LogText();
  EXPECT_EQ(GetJobState(11), 0);
}

TEST_F(VaultsvcTest, AStopCancelsRunningJobsBeforeTheServiceReportsStopped) {
  StartService();
  Block(9);
  Peer peer(m_port);
  peer.SendJob(615, 9);
  ASSERT_TRUE(WaitUntil([&] { return EngineLeft("started-9"); }));
  StopService();
  EXPECT_TRUE(EngineLeft("cancelled-9"));
  EXPECT_EQ(peer.ReadUntilClosed(), "");
}

}  // namespace
