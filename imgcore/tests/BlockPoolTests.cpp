// The pool between an image job's reader and writer: every task runs once,
// the caller takes them back in order whatever order the workers end them
// in, and a task that throws, a stop or a pool torn down with work queued
// ends in bounded time.
#include "imgcore/BlockPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

using imgcore::CBlockPool;

// Runs `body` and fails the whole program when it does not end in time: a
// pool that hangs must not hang the suite.
template <typename Body>
void WithinTime(Body body) {
  auto run = std::async(std::launch::async, body);
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the pool did not end its work";
    std::_Exit(1);
  }
  run.get();
}

// A hand-opened gate a task waits at, so a test knows which task is running.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_open = true;
    m_changed.notify_all();
  }
  void Arrive() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_arrived = true;
    m_changed.notify_all();
    m_changed.wait(hold, [&] { return m_open; });
  }
  void AwaitArrival() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_arrived; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_open = false, m_arrived = false;
};

// The cores counted are the ones the process may run on.
TEST(BlockPoolTest, OneWorkerPerCoreTheProcessMayUseAndAtLeastTwo) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) allowed.push_back(c);
  }
  EXPECT_EQ(CBlockPool::WorkersForCores(), std::max<unsigned>(2, static_cast<unsigned>(allowed.size())));
  for (const std::size_t pinned : {std::size_t{1}, std::size_t{3}}) {
    if (allowed.size() < pinned) continue;
    // On a thread of its own, so that the test's own thread keeps its cores.
    std::thread([&] {
      cpu_set_t few;
      CPU_ZERO(&few);
      for (std::size_t i = 0; i < pinned; ++i) CPU_SET(allowed[i], &few);
      ASSERT_EQ(::sched_setaffinity(0, sizeof few, &few), 0);
      EXPECT_EQ(CBlockPool::WorkersForCores(), std::max<unsigned>(2, static_cast<unsigned>(pinned))) << pinned;
    }).join();
  }
}

// Tasks of uneven length, a window of them ahead as the image jobs hand
// them out: each is taken back in order with its own result, on no workers
// (the caller runs them), one, two and many.
TEST(BlockPoolTest, TasksComeBackInOrderWithTheirOwnResults) {
  for (const unsigned workers : {0u, 1u, 2u, 8u}) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", seed " + std::to_string(seed));
      WithinTime([&] {
        std::mt19937 random(seed);
        constexpr std::size_t kTasks = 300, kWindow = 6;
        std::vector<unsigned> spins(kTasks);
        for (unsigned& s : spins) s = random() % 20000;
        std::vector<unsigned long long> out(kTasks, 0);
        std::atomic<int> runs{0};
        CBlockPool pool(workers);
        EXPECT_EQ(pool.Workers(), workers);
        std::size_t submitted = 0;
        for (std::size_t n = 0; n < kTasks; ++n) {
          for (; submitted < std::min(kTasks, n + kWindow); ++submitted) {
            const std::size_t i = submitted;
            const std::size_t ticket = pool.Submit([&, i] {
              unsigned long long v = i + 1;
              for (unsigned k = 0; k < spins[i]; ++k) v = v * 6364136223846793005ull + 1442695040888963407ull;
              out[i] = v | 1;  // never 0: 0 is "not run"
              ++runs;
            });
            EXPECT_EQ(ticket, i);
          }
          ASSERT_TRUE(pool.Wait(n));
          unsigned long long want = n + 1;
          for (unsigned k = 0; k < spins[n]; ++k) want = want * 6364136223846793005ull + 1442695040888963407ull;
          ASSERT_EQ(out[n], want | 1) << "task " << n;
        }
        EXPECT_EQ(runs.load(), static_cast<int>(kTasks));
      });
    }
  }
}

// A task that throws (a worker out of memory) is reported by its Wait; the
// tasks around it still run and the pool still ends.
TEST(BlockPoolTest, AThrowingTaskFailsItsWaitAlone) {
  for (const unsigned workers : {0u, 2u}) {
    SCOPED_TRACE(workers);
    WithinTime([&] {
      CBlockPool pool(workers);
      std::vector<int> ran(5, 0);
      for (int i = 0; i < 5; ++i) {
        pool.Submit([&, i] {
          if (i == 2) throw std::bad_alloc();
          if (i == 3) throw std::runtime_error("worker fault");
          ran[i] = 1;
        });
      }
      const std::vector<bool> want = {true, true, false, false, true};
      for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(pool.Wait(i), want[i]) << i;
      EXPECT_EQ(ran, (std::vector<int>{1, 1, 0, 0, 1}));
    });
  }
}

// A stop (a cancelled job, a failed read or write) skips what is queued,
// lets the running task end, and refuses what comes after.
TEST(BlockPoolTest, StopSkipsTheQueuedTasksAndLetsTheRunningOneEnd) {
  WithinTime([] {
    Gate gate;
    std::atomic<int> after{0};
    CBlockPool pool(1);
    pool.Submit([&] { gate.Arrive(); });
    for (int i = 0; i < 10; ++i) pool.Submit([&] { ++after; });
    gate.AwaitArrival();
    pool.Stop();
    gate.Open();
    EXPECT_TRUE(pool.Wait(0));
    for (std::size_t i = 1; i <= 10; ++i) EXPECT_FALSE(pool.Wait(i)) << i;
    EXPECT_FALSE(pool.Wait(pool.Submit([&] { ++after; })));
    EXPECT_EQ(after.load(), 0);
  });
}

// A pool torn down with work queued and nothing waited for (the job ended
// by a failure elsewhere) returns once its running tasks end.
TEST(BlockPoolTest, APoolTornDownWithWorkQueuedEnds) {
  WithinTime([] {
    std::atomic<int> runs{0};
    Gate gate;
    {
      CBlockPool pool(2);
      pool.Submit([&] { gate.Arrive(); });
      for (int i = 0; i < 100; ++i) pool.Submit([&] { ++runs; });
      gate.AwaitArrival();
      gate.Open();
    }
    EXPECT_LE(runs.load(), 100);
  });
}

// Each worker runs inside what the pool was given (a restore's workers act
// as the job's user), around all of its tasks.
TEST(BlockPoolTest, EveryWorkerRunsInsideItsEnter) {
  WithinTime([] {
    thread_local bool inside = false;
    std::atomic<int> entered{0}, outside{0};
    {
      CBlockPool pool(3, [&](const std::function<void()>& run) {
        ++entered;
        inside = true;
        run();
        inside = false;
      });
      for (int i = 0; i < 50; ++i) pool.Submit([&] {
          if (!inside) ++outside;
        });
      for (std::size_t i = 0; i < 50; ++i) EXPECT_TRUE(pool.Wait(i));
    }
    EXPECT_EQ(entered.load(), 3);
    EXPECT_EQ(outside.load(), 0);
  });
}

}  // namespace
