// The syncs behind a set file's writer: asked for once an interval is
// written, one at a time, all ended when the writer settles, and a failed
// one handed to the writer, which the closing sync would no longer report.
#include "imgcore/FlushBehind.h"

#include "platform/files/Env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using imgcore::CFlushBehind;

template <typename Body>
void WithinTime(Body body) {
  auto run = std::async(std::launch::async, body);
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the syncs behind the writer did not end";
    std::_Exit(1);
  }
  run.get();
}

// Counts the syncs of each descriptor, the most that ran at once, and fails
// or holds the ones a test names.
class SyncEnv : public platform::EnvWrapper {
 public:
  SyncEnv() : EnvWrapper(nullptr) {}
  int Sync(int fd) override {
    std::unique_lock<std::mutex> hold(m_lock);
    const int number = static_cast<int>(m_synced.size());
    m_synced.push_back(fd);
    ++m_running;
    m_mostAtOnce = std::max(m_mostAtOnce, m_running);
    m_changed.notify_all();
    m_changed.wait(hold, [&] { return !m_holding; });
    --m_running;
    ++m_ended;
    m_changed.notify_all();
    for (const int failing : m_failing) {
      if (failing == number) return EIO;
    }
    return 0;
  }
  void FailSync(int number) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_failing.push_back(number);
  }
  void Hold() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_holding = true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_holding = false;
    m_changed.notify_all();
  }
  void AwaitStarted(std::size_t count) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_synced.size() >= count; });
  }
  std::vector<int> Synced() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_synced;
  }
  int Ended() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_ended;
  }
  int MostAtOnce() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_mostAtOnce;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<int> m_synced, m_failing;
  int m_running = 0, m_mostAtOnce = 0, m_ended = 0;
  bool m_holding = false;
};

constexpr std::uint64_t kInterval = 1 << 20;

TEST(FlushBehindTest, AnIntervalWrittenIsSyncedBehindTheWriterAndSettledBeforeTheClose) {
  WithinTime([] {
    SyncEnv env;
    platform::ScopedEnv scope(env);
    {
      CFlushBehind behind(kInterval);
      behind.Start(7);
      // Less than an interval asks for nothing, and neither does a file
      // that was never started.
      behind.Wrote(kInterval / 2);
      EXPECT_EQ(behind.Settle(), 0);
      EXPECT_TRUE(env.Synced().empty());
      behind.Wrote(4 * kInterval);
      EXPECT_EQ(behind.Settle(), 0);
      EXPECT_TRUE(env.Synced().empty());

      behind.Start(7);
      behind.Wrote(kInterval / 2);
      behind.Wrote(kInterval / 2);
      // Settle returns once the sync asked for has ended, not before.
      EXPECT_EQ(behind.Settle(), 0);
      EXPECT_EQ(env.Synced(), std::vector<int>{7});
      EXPECT_EQ(env.Ended(), 1);

      // The next segment: its own descriptor.
      behind.Start(9);
      behind.Wrote(kInterval);
      EXPECT_EQ(behind.Settle(), 0);
      EXPECT_EQ(env.Synced(), (std::vector<int>{7, 9}));
    }
    EXPECT_EQ(env.Ended(), 2);
  });
}

TEST(FlushBehindTest, OneSyncRunsAtATimeAndTheBytesWrittenMeanwhileAskForTheNext) {
  WithinTime([] {
    SyncEnv env;
    platform::ScopedEnv scope(env);
    CFlushBehind behind(kInterval);
    behind.Start(5);
    env.Hold();
    behind.Wrote(kInterval);
    env.AwaitStarted(1);
    // Many intervals while the first sync is held: no second one at once.
    for (int i = 0; i < 20; ++i) behind.Wrote(kInterval);
    EXPECT_EQ(env.Synced().size(), 1u);
    auto settled = std::async(std::launch::async, [&] { return behind.Settle(); });
    EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "Settle returned while a sync was running";
    env.Release();
    EXPECT_EQ(settled.get(), 0);
    EXPECT_EQ(env.Ended(), 1);

    // Bytes written while a sync ran are synced by the next one, asked for
    // as soon as that one has ended.
    behind.Start(5);
    env.Hold();
    behind.Wrote(kInterval);
    env.AwaitStarted(2);
    behind.Wrote(kInterval);
    env.Release();
    while (env.Synced().size() < 3) {
      behind.Wrote(0);
      std::this_thread::yield();
    }
    EXPECT_EQ(behind.Settle(), 0);
    EXPECT_EQ(env.Synced().size(), 3u);
    EXPECT_EQ(env.MostAtOnce(), 1);
  });
}

TEST(FlushBehindTest, AFailedSyncIsHandedToTheWriterOnce) {
  WithinTime([] {
    SyncEnv env;
    platform::ScopedEnv scope(env);
    env.FailSync(0);
    CFlushBehind behind(kInterval);
    behind.Start(3);
    behind.Wrote(kInterval);
    // The syncs after it succeed, as the system's would once it has
    // reported the failure: the first one's answer still reaches Settle.
    behind.Wrote(kInterval);
    while (env.Synced().size() < 2) {
      behind.Wrote(0);
      std::this_thread::yield();
    }
    EXPECT_EQ(behind.Settle(), EIO);
    EXPECT_EQ(env.Synced().size(), 2u);
    // The next file starts clean.
    behind.Start(4);
    behind.Wrote(kInterval);
    EXPECT_EQ(behind.Settle(), 0);
  });
}

TEST(FlushBehindTest, ADestroyedHelperWaitsForTheSyncItRuns) {
  WithinTime([] {
    SyncEnv env;
    platform::ScopedEnv scope(env);
    env.Hold();
    auto gone = std::async(std::launch::async, [&] {
      CFlushBehind behind(kInterval);
      behind.Start(6);
      behind.Wrote(kInterval);
      env.AwaitStarted(1);
    });
    env.AwaitStarted(1);
    EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the helper went while its sync was running";
    env.Release();
    gone.get();
    EXPECT_EQ(env.Ended(), 1);
  });
}

}  // namespace
