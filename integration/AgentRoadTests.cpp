// The road of a remote job, inside a private network namespace that the
// test makes (so the agent port 10000 is free and no name query or packet
// leaves it): the scheduler and the backup service installed and started in
// a private machine root, job files handed over with libJobkick.so, and the
// real agent Peerlisthost on 127.0.0.2:10000 with a stand-in backup program
// that keeps a copy of the job file it is given. The job's status is read
// from the scheduler's job table.
#include "demo/Road.h"
#include "integration/RoadTestSupport.h"
#include "peerlist/tests/AgentTestSupport.h"
#include "testing/PrivateNetwork.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

namespace {

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class AgentRoadTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    m_network = std::make_unique<keepline::testing::PrivateNetwork>();
    ASSERT_TRUE(m_network->Made()) << "the agent road runs only in a private network namespace, which could not be "
                                      "made: "
                                   << m_network->Failure();
    MachineRootTest::SetUp();
    ::umask(022);
    m_road = std::make_unique<CKeeplineRoad>(Root().Path(), KEEPLINE_PROGRAMS);
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
    fs::create_directories(Root().OnC("sample"));
    fs::create_directories(Root().OnC("sets"));
    fs::create_directories(Runs());
    m_standIn = Root().Under("standin.sh");
    WriteWholeFile(m_standIn, "#!/bin/sh\necho \"$#\" > \"" + Runs() + "/$$.count\"\ncp \"$1\" \"" + Runs() +
                                  "/$$.job\"\n");
    ::chmod(m_standIn.c_str(), 0755);
    // The scheduler's connections come from 127.0.0.1, which the agent lets
    // hand over jobs.
    m_agent = std::make_unique<agenttest::AgentHost>(
        std::vector<std::string>{"-b", m_standIn, "--allow", "127.0.0.1"}, 10000, "127.0.0.2");
  }
  void TearDown() override {
    m_agent.reset();
    if (m_road) EndRoad(m_road, Root().Path());
    if (m_network && m_network->Made()) MachineRootTest::TearDown();
    m_network.reset();
  }

  std::string Runs() { return Root().Under("runs"); }
  std::string SchedulerLog() {
    return fs::exists(m_road->SchedulerLog()) ? ReadWholeFile(m_road->SchedulerLog()) : std::string();
  }
  // The job's status in the job table once the scheduler has run it (2 or
  // 5), or -1.
  int HandOverAndWait(const RoadBackupJob& job) {
    EXPECT_TRUE(m_road->WriteBackupJob(job)) << m_road->Failure();
    EXPECT_TRUE(m_road->HandOver(job.id)) << m_road->Failure();
    int status = -1;
    const std::string key = "job id[" + std::to_string(job.id) + "]";
    WaitUntil(
        [&] {
          const std::string table = fs::exists(m_road->JobTable()) ? ReadWholeFile(m_road->JobTable()) : "";
          const std::size_t line = table.find(key);
          if (line == std::string::npos) return false;
          const std::size_t field = table.find("nStatus[", line);
          if (field == std::string::npos) return false;
          status = std::atoi(table.c_str() + field + 8);
          return status == 2 || status == 5;
        },
        60);
    return status;
  }
  RoadBackupJob Job(int id, std::vector<RoadSourceHost> hosts) {
    RoadBackupJob job;
    job.id = id;
    job.name = "Remote" + std::to_string(id);
    job.source = Root().OnC("sample");
    job.destination = Root().OnC("sets");
    job.hosts = std::move(hosts);
    return job;
  }
  // The job files the stand-in was given, with their argument counts.
  std::vector<std::pair<std::string, std::string>> StandInRuns() {
    std::vector<std::pair<std::string, std::string>> runs;
    for (const auto& entry : fs::directory_iterator(Runs())) {
      if (entry.path().extension() != ".job") continue;
      fs::path count = entry.path();
      count.replace_extension(".count");
      runs.emplace_back(fs::exists(count) ? ReadWholeFile(count) : "", ReadWholeFile(entry.path()));
    }
    return runs;
  }

  std::unique_ptr<keepline::testing::PrivateNetwork> m_network;
  std::unique_ptr<CKeeplineRoad> m_road;
  std::unique_ptr<agenttest::AgentHost> m_agent;
  std::string m_standIn;
};


TEST_F(AgentRoadTest, TheSchedulerHandsARemoteJobToItsHostsAgentAndRecordsWhetherItWasTaken) {
  // No library in the program folder: status 5, before the scheduler has
  // ever loaded it (once loaded, it stays mapped).
  const std::string library = m_road->Bin() + "/libAgentshim.so";
  ASSERT_TRUE(fs::remove(library));
  EXPECT_EQ(HandOverAndWait(Job(40, {{"pc2", "127.0.0.2"}})), 5) << SchedulerLog();
  EXPECT_NE(SchedulerLog().find("Unable to load AGENTSHIM_DLL."), std::string::npos) << SchedulerLog();
  fs::copy_file(std::string(KEEPLINE_PROGRAMS) + "/libAgentshim.so", library);

  // "pc2" does not resolve; its address takes the job file, which the
  // stand-in gets as its one argument.
  EXPECT_EQ(HandOverAndWait(Job(41, {{"pc2", "127.0.0.2"}})), 2) << SchedulerLog();
  ASSERT_TRUE(WaitUntil([&] { return StandInRuns().size() == 1; }, 30));
  const std::string sent = ReadWholeFile(m_road->JobsFolder() + "/41.bjf");
  EXPECT_EQ(StandInRuns()[0], std::make_pair(std::string("1\n"), sent));
  std::string log = SchedulerLog();
  EXPECT_NE(log.find("41.bjf from host pc2"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to connect peer error code:11001"), std::string::npos) << log;
  EXPECT_NE(log.find("41.bjf from host 127.0.0.2"), std::string::npos) << log;
  EXPECT_NE(log.find("41.bjf has been send to computer 127.0.0.2 by agent"), std::string::npos) << log;

  // A second host where nobody listens fails the job, though the first took it.
  const std::size_t refusedBefore = Count(SchedulerLog(), "Unable to connect peer error code:10061");
  EXPECT_EQ(HandOverAndWait(Job(42, {{"127.0.0.2", ""}, {"127.0.0.3", ""}})), 5) << SchedulerLog();
  log = SchedulerLog();
  EXPECT_NE(log.find("42.bjf has been send to computer 127.0.0.2 by agent"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "Unable to connect peer error code:10061"), refusedBefore + 1) << log;
  ASSERT_TRUE(WaitUntil([&] { return StandInRuns().size() == 2; }, 30));

  // The agent stopped: the connect message and status 5.
  m_agent->Stop();
  EXPECT_EQ(HandOverAndWait(Job(43, {{"127.0.0.2", ""}})), 5) << SchedulerLog();
  EXPECT_EQ(Count(SchedulerLog(), "Unable to connect peer error code:10061"), refusedBefore + 2) << SchedulerLog();
  EXPECT_EQ(StandInRuns().size(), 2u);
  // The spool holds no job file once the runs have ended.
  for (const auto& entry : fs::recursive_directory_iterator(Root().Under("var/lib")))
    EXPECT_EQ(entry.path().filename().string().rfind("job_", 0), std::string::npos) << entry.path();
}

}  // namespace
