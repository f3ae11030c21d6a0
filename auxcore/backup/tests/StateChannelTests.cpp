// The job-state channel client against a service side played by a child
// process over the real named block and mutex of a private machine root.
#include "auxcore/backup/JobRequestBlock.h"
#include "auxcore/backup/JobStateClient.h"
#include "platform/core/Errors.h"
#include "platform/ipc/NamedEvent.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/ipc/SharedMapping.h"
#include "platform/ipc/tests/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

using ipc_test::Join;
using ipc_test::Spawn;
using platform::NamedMutex;
using platform::ObjectAccess;
using platform::SharedMapping;

// Short limits so that the time-out cases stay quick.
const JobStateTimeouts kShort{2000, 400, 5};

// What the fake service saw of one request.
struct SeenRequest {
  DWORD code;
  DWORD jobId;
  // Set when the code, job id or state changed while the request was in
  // flight, or the client never took the answer: a broken exchange.
  DWORD broken;
  // Set when the client had set the wake-up event for this request.
  DWORD woken;
};

// A pipe that carries fixed-size records between processes, with bounded reads.
class RecordPipe {
 public:
  RecordPipe() {
    if (pipe(m_fd) != 0) m_fd[0] = m_fd[1] = -1;
  }
  ~RecordPipe() {
    for (int fd : m_fd)
      if (fd >= 0) close(fd);
  }
  template <class T>
  bool Send(const T& value) {
    return write(m_fd[1], &value, sizeof(T)) == static_cast<ssize_t>(sizeof(T));
  }
  template <class T>
  bool Receive(T* value, int ms = 10000) {
    pollfd p{m_fd[0], POLLIN, 0};
    return poll(&p, 1, ms) == 1 && read(m_fd[0], value, sizeof(T)) == static_cast<ssize_t>(sizeof(T));
  }

 private:
  int m_fd[2];
};

// Waits (bounded) until the word holds `value`.
bool WaitForWord(DWORD& word, DWORD value, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (LoadJobRequestWord(word) != value) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits (bounded) until the word no longer holds `value`.
bool WaitForWordChange(DWORD& word, DWORD value, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (LoadJobRequestWord(word) == value) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

enum class Behaviour {
  kAnswer,       // takes each request and acknowledges or answers it
  kTakeOnly,     // takes requests and never answers
  kLetFirstGo,   // leaves the first request posted until its client gives up
  kNeverTake,    // leaves every request posted
};

struct ServiceOptions {
  Behaviour behaviour = Behaviour::kAnswer;
  int requests = 1;
  std::set<DWORD> runningJobs;
  // Time between taking a request and answering it.
  int holdMs = 0;
  // kLetFirstGo: how long the first request is left posted.
  int firstHoldMs = 0;
  // The service word names this process, as the real service's does.
  bool ownPid = false;
};

// The service side in a child process: creates the block and the mutex as
// the backup service does, reports readiness, serves `requests` requests and
// reports each one. Exits 0 when all went as the protocol says.
pid_t StartService(const ServiceOptions& options, ipc_test::Pipe& ready, RecordPipe& seen, ipc_test::Pipe& stop) {
  return Spawn([&]() -> int {
    auto mapping = SharedMapping::Create(kJobRequestBlockName, sizeof(JobRequestBlock),
                                         platform::CreateOptions(platform::CreateDisposition::kCreateNew, 0660));
    auto mutex = NamedMutex::Create(kJobRequestMutexName, false,
                                    platform::CreateOptions(platform::CreateDisposition::kCreateNew, 0660));
    auto wake = platform::NamedEvent::Create(kJobRequestWakeName, false, false,
                                             platform::CreateOptions(platform::CreateDisposition::kCreateNew, 0660));
    if (!mapping || !mutex || !wake) return 10;
    auto view = mapping->MapView(ObjectAccess::kReadWrite);
    if (!view) return 11;
    JobRequestBlock* block = view->As<JobRequestBlock>();
    const DWORD serviceWord = options.ownPid ? static_cast<DWORD>(getpid()) : 0x5EED;
    StoreJobRequestWord(block->serviceWord, serviceWord);
    ready.Send();
    if (options.behaviour == Behaviour::kNeverTake) {
      stop.Receive();
      return 0;
    }
    if (options.behaviour == Behaviour::kLetFirstGo) {
      // Busy elsewhere for longer than the client waits: it withdraws its
      // request and posts it again.
      if (!WaitForWord(block->state, kJobRequestPosted, 10000)) return 14;
      std::this_thread::sleep_for(std::chrono::milliseconds(options.firstHoldMs));
    }
    for (int i = 0; i < options.requests; ++i) {
      if (!WaitForWord(block->state, kJobRequestPosted, 10000)) return 12;
      SeenRequest request{LoadJobRequestWord(block->code), LoadJobRequestWord(block->jobId), 0, 0};
      request.woken = wake->Wait(1000) == WAIT_OBJECT_0 ? 1 : 0;
      StoreJobRequestWord(block->state, kJobRequestTaken);
      if (options.behaviour == Behaviour::kTakeOnly) {
        seen.Send(request);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(options.holdMs));
      // Another client writing while this request is in flight shows here.
      if (LoadJobRequestWord(block->code) != request.code || LoadJobRequestWord(block->jobId) != request.jobId ||
          LoadJobRequestWord(block->state) != kJobRequestTaken) {
        request.broken = 1;
      }
      if (request.code == kJobCodeQuery) {
        StoreJobRequestWord(block->answer, options.runningJobs.count(request.jobId) ? 1 : 0);
      }
      StoreJobRequestWord(block->state, kJobRequestAnswered);
      // The client resets the state; the next client may post right after.
      if (!WaitForWordChange(block->state, kJobRequestAnswered, 10000)) request.broken = 1;
      seen.Send(request);
    }
    if (LoadJobRequestWord(block->serviceWord) != serviceWord) return 13;
    stop.Receive();
    return 0;
  });
}

class StateChannelTest : public ipc_test::MachineRoot {
 protected:
  void Start(const ServiceOptions& options) {
    m_service = StartService(options, m_ready, m_seen, m_stop);
    ASSERT_GT(m_service, 0);
    ASSERT_TRUE(m_ready.Receive());
  }
  // Ends the fake service and answers its exit code.
  int Finish() {
    m_stop.Send();
    const int rc = Join(m_service);
    m_service = -1;
    return rc;
  }
  void TearDown() override {
    if (m_service > 0) Finish();
    ipc_test::MachineRoot::TearDown();
  }
  // The block as the service left it.
  JobRequestBlock ReadBlock() {
    auto mapping = SharedMapping::Open(kJobRequestBlockName, ObjectAccess::kRead);
    JobRequestBlock copy{};
    if (mapping) {
      auto view = mapping->MapView(ObjectAccess::kRead);
      if (view) copy = *view->As<JobRequestBlock>();
    }
    return copy;
  }

  pid_t m_service = -1;
  ipc_test::Pipe m_ready;
  ipc_test::Pipe m_stop;
  RecordPipe m_seen;
};

TEST_F(StateChannelTest, WithoutTheServiceNothingIsPostedAndTheQueryAnswersZero) {
  EXPECT_EQ(RunJobStateExchange(5, kJobCodeFileBackup).outcome, JobStateOutcome::kNoChannel);
  EXPECT_EQ(SendMessageDLL(5, kJobCodeFileBackup), -1);
  EXPECT_EQ(GetJobState(5), 0);

  // A block without its mutex is no channel either, and stays untouched.
  auto mapping = SharedMapping::Create(kJobRequestBlockName, sizeof(JobRequestBlock));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(RunJobStateExchange(5, kJobCodeFileBackup).outcome, JobStateOutcome::kNoChannel);
  EXPECT_EQ(ReadBlock().state, kJobRequestIdle);
  EXPECT_EQ(ReadBlock().code, 0u);
}

TEST_F(StateChannelTest, EveryJobCodeReachesTheServiceAndIsAcknowledged) {
  const DWORD codes[] = {kJobCodeCancel,       kJobCodeFileBackup,     kJobCodeFileRestore,
                         kJobCodeImageBackup,  kJobCodeImageRestore,   kJobCodeDiscFileBackup,
                         kJobCodeDiscImageBackup, kJobCodeDiskBackup,  kJobCodeDiskRestore};
  ServiceOptions options;
  options.requests = static_cast<int>(std::size(codes));
  Start(options);
  DWORD jobId = 40;
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(SendMessageDLL(jobId, code), 0);
    SeenRequest seen{};
    ASSERT_TRUE(m_seen.Receive(&seen));
    EXPECT_EQ(seen.code, code);
    EXPECT_EQ(seen.jobId, jobId);
    EXPECT_EQ(seen.broken, 0u);
    EXPECT_EQ(seen.woken, 1u);
    ++jobId;
  }
  EXPECT_EQ(ReadBlock().state, kJobRequestIdle);
  EXPECT_EQ(Finish(), 0);
}

TEST_F(StateChannelTest, QueryAnswersWhetherAJobSlotRunsTheJob) {
  ServiceOptions options;
  options.requests = 3;
  options.runningJobs = {7};
  Start(options);
  EXPECT_EQ(GetJobState(7), 1);
  EXPECT_EQ(GetJobState(8), 0);
  EXPECT_EQ(GetJobState(7), 1);
  for (int i = 0; i < 3; ++i) {
    SeenRequest seen{};
    ASSERT_TRUE(m_seen.Receive(&seen));
    EXPECT_EQ(seen.code, kJobCodeQuery);
    EXPECT_EQ(seen.broken, 0u);
  }
  EXPECT_EQ(Finish(), 0);
}

TEST_F(StateChannelTest, AServiceThatNeverAnswersEndsInATimeOutAndAnIdleBlock) {
  ServiceOptions options;
  options.behaviour = Behaviour::kTakeOnly;
  options.requests = 2;
  Start(options);

  JobStateReply reply = RunJobStateExchange(7, kJobCodeQuery, kShort);
  EXPECT_EQ(reply.outcome, JobStateOutcome::kTakenUnanswered);
  EXPECT_EQ(reply.answer, 0u);
  SeenRequest seen{};
  ASSERT_TRUE(m_seen.Receive(&seen));
  EXPECT_EQ(seen.jobId, 7u);
  EXPECT_EQ(ReadBlock().state, kJobRequestIdle);

  // The next client is not stuck behind the unanswered one.
  EXPECT_EQ(RunJobStateExchange(9, kJobCodeFileBackup, kShort).outcome, JobStateOutcome::kTakenUnanswered);
  ASSERT_TRUE(m_seen.Receive(&seen));
  EXPECT_EQ(seen.jobId, 9u);
  EXPECT_EQ(Finish(), 0);
}

// A burst: a client whose wait ends before the service took its request
// posts again, so the request is taken exactly once and never lost.
TEST_F(StateChannelTest, AHandOverThatWasNotTakenInTimeIsPostedAgainUntilTaken) {
  ServiceOptions options;
  options.behaviour = Behaviour::kLetFirstGo;
  options.requests = 1;
  options.ownPid = true;
  options.firstHoldMs = static_cast<int>(kShort.answerMs) + 100;
  Start(options);
  const JobHandOver handOver = HandOverJobCommand(31, kJobCodeFileBackup, kShort);
  EXPECT_TRUE(handOver.taken);
  EXPECT_GE(handOver.attempts, 2);
  SeenRequest seen{};
  ASSERT_TRUE(m_seen.Receive(&seen));
  EXPECT_EQ(seen.jobId, 31u);
  EXPECT_EQ(seen.broken, 0u);
  EXPECT_EQ(ReadBlock().state, kJobRequestIdle);
  EXPECT_EQ(Finish(), 0);
}

TEST_F(StateChannelTest, AHandOverEndsWhenTheServiceIsGone) {
  struct Case {
    const char* what;
    bool keepObjects;  // a service that was killed leaves its objects behind
  } cases[] = {{"killed", true}, {"stopped", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceOptions options;
    options.behaviour = Behaviour::kNeverTake;
    options.ownPid = true;
    Start(options);
    EXPECT_EQ(Finish(), 0);
    if (!c.keepObjects) std::filesystem::remove_all(platform::KernelObjectFolder());
    const JobHandOver handOver = HandOverJobCommand(32, kJobCodeFileBackup, kShort);
    EXPECT_FALSE(handOver.taken);
    EXPECT_EQ(handOver.attempts, 1);
    EXPECT_EQ(ReadBlock().state, kJobRequestIdle);
    std::filesystem::remove_all(platform::KernelObjectFolder());
  }
}

TEST_F(StateChannelTest, AMutexHeldElsewhereEndsInATimeOutWithoutPosting) {
  ServiceOptions options;
  options.requests = 0;
  Start(options);
  ipc_test::Pipe held, release;
  pid_t holder = Spawn([&]() -> int {
    auto mutex = NamedMutex::Open(kJobRequestMutexName);
    if (!mutex || mutex->Wait(0) != WAIT_OBJECT_0) return 1;
    held.Send();
    release.Receive();
    mutex->Release();
    return 0;
  });
  ASSERT_TRUE(held.Receive());
  EXPECT_EQ(RunJobStateExchange(3, kJobCodeFileBackup, kShort).outcome, JobStateOutcome::kMutexTimeout);
  const JobRequestBlock block = ReadBlock();
  EXPECT_EQ(block.state, kJobRequestIdle);
  EXPECT_EQ(block.code, 0u);
  EXPECT_EQ(block.jobId, 0u);
  release.Send();
  EXPECT_EQ(Join(holder), 0);
  EXPECT_EQ(Finish(), 0);
}

TEST_F(StateChannelTest, TwoClientsAtOnceAreServedOneAfterTheOther) {
  ServiceOptions options;
  options.requests = 2;
  options.holdMs = 200;  // a second writer would land in this window
  Start(options);
  ipc_test::Pipe go;
  std::vector<pid_t> clients;
  for (DWORD jobId : {21u, 22u}) {
    clients.push_back(Spawn([&go, jobId]() -> int {
      if (!go.Receive()) return 2;
      return SendMessageDLL(jobId, kJobCodeFileBackup) == 0 ? 0 : 1;
    }));
  }
  go.Send();
  go.Send();
  std::set<DWORD> jobs;
  for (int i = 0; i < 2; ++i) {
    SeenRequest seen{};
    ASSERT_TRUE(m_seen.Receive(&seen));
    EXPECT_EQ(seen.broken, 0u);
    EXPECT_EQ(seen.code, kJobCodeFileBackup);
    jobs.insert(seen.jobId);
  }
  EXPECT_EQ(jobs, (std::set<DWORD>{21, 22}));
  for (pid_t client : clients) EXPECT_EQ(Join(client), 0);
  EXPECT_EQ(Finish(), 0);
}

TEST_F(StateChannelTest, AClientThatDiedHoldingTheMutexDoesNotBlockTheNext) {
  ServiceOptions options;
  options.requests = 1;
  options.runningJobs = {4};
  Start(options);
  pid_t dead = Spawn([]() -> int {
    auto mutex = NamedMutex::Open(kJobRequestMutexName);
    return mutex && mutex->Wait(0) == WAIT_OBJECT_0 ? 0 : 1;
  });
  ASSERT_EQ(Join(dead), 0);
  EXPECT_EQ(GetJobState(4), 1);
  SeenRequest seen{};
  ASSERT_TRUE(m_seen.Receive(&seen));
  EXPECT_EQ(seen.broken, 0u);
  EXPECT_EQ(Finish(), 0);
}

TEST_F(StateChannelTest, ObjectsOfAnotherOwnerAreNotUsed) {
  ServiceOptions options;
  options.requests = 0;
  Start(options);
  platform::OpenOptions other;
  other.owner = getuid() + 1;
  EXPECT_EQ(RunJobStateExchange(1, kJobCodeQuery, kShort, other).outcome, JobStateOutcome::kNoChannel);
  EXPECT_EQ(ReadBlock().state, kJobRequestIdle);
  EXPECT_EQ(Finish(), 0);
}

}  // namespace
