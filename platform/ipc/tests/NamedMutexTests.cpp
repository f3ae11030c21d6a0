/*
 * Checks a named mutex against the Win32 rules for ownership, timeouts and abandonment, across
 * threads and processes. The cases create the mutex in the test process and let a second party, a
 * spawned child or a std::thread, hold, probe or abandon it. Ownership is per thread and
 * recursive, so an owner cannot learn by waiting whether the mutex is held; ProbeFromChild asks
 * from another process instead. Children report through their exit codes, which Join hands back.
 */
#include "platform/core/Errors.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/ipc/SharedMapping.h"

#include "IpcTestSupport.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace platform {
namespace {

using ipc_test::Join;
using ipc_test::Pipe;
using ipc_test::Spawn;

constexpr char16_t kName[] = u"Global\\{C85D6301-4C84-4138-BB0F-AE3050F2C9B9}_mutex";

class NamedMutexTest : public ipc_test::MachineRoot {};

// A child that opens the mutex and answers Wait(0).
int ProbeFromChild() {
  // The exit code is the answer: 0 free, 1 held elsewhere, 2 abandoned, 3 another result, 100 the
  // name could not be opened. Both 0 and 2 mean the child took the mutex, so it releases it before
  // it ends and does not disturb the caller's next check.
  pid_t pid = Spawn([] {
    auto mutex = NamedMutex::Open(kName);
    if (!mutex) return 100;
    DWORD r = mutex->Wait(0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) mutex->Release();
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : r == WAIT_ABANDONED ? 2 : 3;
  });
  return Join(pid);
}

TEST_F(NamedMutexTest, TheOwnerWaitsAgainAndReleasesAsOftenAsItWaited) {
  auto mutex = NamedMutex::Create(kName, false);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(mutex->Release(), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  EXPECT_EQ(mutex->Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(mutex->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(mutex->Wait(100), WAIT_OBJECT_0);
  // Three waits set the count to 3; these two releases leave 1, so the child must still time out.
  EXPECT_EQ(mutex->Release(), TRUE);
  EXPECT_EQ(mutex->Release(), TRUE);
  EXPECT_EQ(ProbeFromChild(), 1) << "still owned once";
  std::thread([&] {
    EXPECT_EQ(mutex->Release(), FALSE) << "another thread is not the owner";
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_EQ(mutex->Release(), TRUE);
  EXPECT_EQ(ProbeFromChild(), 0);
  EXPECT_EQ(mutex->Release(), FALSE);
}

TEST_F(NamedMutexTest, AWaitTimesOutWhileAnotherProcessHoldsIt) {
  auto mutex = NamedMutex::Create(kName, false);
  ASSERT_TRUE(mutex);
  // The pipes fix the order without sleeps: the child owns the mutex before the first timed wait,
  // and lets go only when told.
  Pipe held, letGo;
  pid_t holder = Spawn([&] {
    auto m = NamedMutex::Open(kName);
    if (!m || m->Wait(INFINITE) != WAIT_OBJECT_0) return 1;
    held.Send();
    letGo.Receive();
    return m->Release() ? 0 : 2;
  });
  ASSERT_TRUE(held.Receive());
  EXPECT_EQ(mutex->Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(mutex->Wait(50), WAIT_TIMEOUT);
  letGo.Send();
  EXPECT_EQ(mutex->Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(Join(holder), 0);
  EXPECT_EQ(mutex->Release(), TRUE);
}

TEST_F(NamedMutexTest, AnOwnerThatDiesAbandonsItAndItStaysUsable) {
  auto mutex = NamedMutex::Create(kName, false);
  ASSERT_TRUE(mutex);
  pid_t owner = Spawn([] {
    auto m = NamedMutex::Open(kName);
    if (!m || m->Wait(INFINITE) != WAIT_OBJECT_0 || m->Wait(INFINITE) != WAIT_OBJECT_0) return 1;
    // _exit skips the destructor of m, so no cleanup in the child can release or close the mutex
    // first.
    _exit(0);  // dies holding it twice
  });
  ASSERT_EQ(Join(owner), 0);
  EXPECT_EQ(mutex->Wait(10000), WAIT_ABANDONED);
  EXPECT_EQ(mutex->Release(), TRUE) << "the abandoned mutex is owned once by the new owner";
  // Abandonment is reported once: after the new owner's release the next waiter sees a normal
  // mutex, so the probe answers 0 and not 2.
  EXPECT_EQ(ProbeFromChild(), 0);
  EXPECT_EQ(mutex->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(mutex->Release(), TRUE);
}

TEST_F(NamedMutexTest, AThreadThatEndsHoldingItAbandonsIt) {
  auto mutex = NamedMutex::Create(kName, false);
  ASSERT_TRUE(mutex);
  std::thread([] {
    // The handle goes out of scope while its thread still owns the mutex.
    auto m = NamedMutex::Open(kName);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Wait(INFINITE), WAIT_OBJECT_0);
  }).join();
  EXPECT_EQ(mutex->Wait(10000), WAIT_ABANDONED);
  EXPECT_EQ(mutex->Release(), TRUE);
}

TEST_F(NamedMutexTest, AnInitialOwnerHoldsItFromTheStart) {
  auto mutex = NamedMutex::Create(kName, true);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(ProbeFromChild(), 1);
  EXPECT_EQ(mutex->Release(), TRUE);
  EXPECT_EQ(ProbeFromChild(), 0);

  auto reused = NamedMutex::Create(kName, true, {CreateDisposition::kOpenOrCreate});
  ASSERT_TRUE(reused);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ProbeFromChild(), 0) << "an existing mutex is not taken by its second creator";

  EXPECT_FALSE(NamedMutex::Create(kName, true, {CreateDisposition::kCreateNew}));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ProbeFromChild(), 0) << "a failed create leaves no owner behind";
}

TEST_F(NamedMutexTest, ProcessesRacingToCreateShareOneMutexAndOneBlock) {
  constexpr int kProcesses = 6, kRounds = 300;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(Spawn([] {
      CreateOptions shared{CreateDisposition::kOpenOrCreate};
      auto mutex = NamedMutex::Create(kName, false, shared);
      auto block = SharedMapping::Create(u"counter", 8, shared);
      if (!mutex || !block) return 1;
      auto view = block->MapView(ObjectAccess::kReadWrite);
      if (!view) return 2;
      volatile std::uint64_t* counter = view->As<std::uint64_t>();
      for (int round = 0; round < kRounds; ++round) {
        if (mutex->Wait(30000) != WAIT_OBJECT_0) return 3;
        std::uint64_t value = *counter;
        // Yielding between the load and the store widens the window for a lost update: without
        // exclusion two processes could both read 41 and both store 42.
        sched_yield();
        *counter = value + 1;
        mutex->Release();
      }
      return 0;
    }));
  }
  for (pid_t pid : children) EXPECT_EQ(Join(pid), 0);
  auto block = SharedMapping::Open(u"counter", ObjectAccess::kRead);
  ASSERT_TRUE(block);
  // 6 processes times 300 rounds must give exactly 1800; a second mutex or a second block under
  // the same name would lose counts.
  EXPECT_EQ(*block->MapView(ObjectAccess::kRead)->As<std::uint64_t>(),
            static_cast<std::uint64_t>(kProcesses * kRounds));
}

}  // namespace
}  // namespace platform
