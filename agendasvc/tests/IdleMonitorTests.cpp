// The idle monitor's counting rule and the processor-use probe over
// readings of the kernel's processor times.
#include "agendasvc/CpuUsageProbe.h"
#include "agendasvc/IdleMonitor.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

class CScriptedTimes : public ICpuTimesSource {
 public:
  std::deque<std::optional<CpuTimes>> readings;
  std::optional<CpuTimes> Read() override {
    if (readings.empty()) return std::nullopt;
    auto next = readings.front();
    readings.pop_front();
    return next;
  }
};

TEST(IdleCounterTest, MinutesAndFlagFollowTheLowSamples) {
  CIdleState state;
  CIdleCounter counter;
  for (int i = 0; i < 65; ++i) counter.AddSample(3, state);
  EXPECT_EQ(state.idleMinutes.load(), 1);
  EXPECT_TRUE(state.idleFlag.load());
  counter.AddSample(5, state);
  EXPECT_EQ(state.idleMinutes.load(), 0);
  EXPECT_FALSE(state.idleFlag.load());
  counter.AddSample(4, state);
  EXPECT_FALSE(state.idleFlag.load());
  counter.AddSample(4, state);
  EXPECT_TRUE(state.idleFlag.load());
}

TEST(CpuUsageProbeTest, UsageFromIdleAndElapsedTime) {
  struct Case {
    const char* what;
    CpuTimes first, second;
    DWORD usage;
  };
  const Case cases[] = {
      {"two processors, one busy", {0, 0, 2}, {100, 100, 2}, 50},
      {"one idle processor", {1000, 1000, 1}, {1100, 1100, 1}, 0},
      {"one busy processor", {1000, 1000, 1}, {1000, 1100, 1}, 100},
      {"three percent", {0, 0, 4}, {388, 100, 4}, 3},
  };
  for (const Case& c : cases) {
    CScriptedTimes source;
    source.readings = {c.first, c.second};
    CCpuUsageProbe probe(source);
    EXPECT_EQ(probe.Sample(), 0u) << c.what;  // the first reading only stores
    EXPECT_EQ(probe.Sample(), c.usage) << c.what;
  }
  // No reading counts as fully busy.
  CScriptedTimes none;
  CCpuUsageProbe probe(none);
  EXPECT_EQ(probe.Sample(), 100u);
}

TEST(CpuUsageProbeTest, ProcStatText) {
  const std::string text =
      "cpu  100 0 50 800 50 0 0 0 0 0\n"
      "cpu0 50 0 25 400 25 0 0 0 0 0\n"
      "cpu1 50 0 25 400 25 0 0 0 0 0\n"
      "intr 1 2 3\n";
  auto times = ParseProcStat(text);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->processors, 2u);
  EXPECT_EQ(times->idle, 850u);
  EXPECT_EQ(times->elapsed, 500u);
  EXPECT_FALSE(ParseProcStat("intr 1\n"));
  EXPECT_FALSE(ParseProcStat("cpu  1 2\ncpu0 1 2\n"));
  EXPECT_FALSE(ParseProcStat("cpu  1 2 3 4\n"));  // no processor lines
  CProcStatSource real;
  auto live = real.Read();
  ASSERT_TRUE(live);
  EXPECT_GT(live->processors, 0u);
}

TEST(IdleMonitorTest, TheThreadPublishesAndEndsOnTheExitEvent) {
  CScriptedTimes source;
  for (int i = 0; i < 100000; ++i) source.readings.push_back(CpuTimes{static_cast<std::uint64_t>(i) * 100,
                                                                  static_cast<std::uint64_t>(i) * 100, 1});
  CIdleState state;
  CLocalEvent exitEvent(true, false);
  CIdleMonitor monitor(source, state, exitEvent, 5);
  monitor.Start();
  for (int i = 0; i < 400 && !state.idleFlag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(state.idleFlag.load());
  exitEvent.Set();
  monitor.Join();
}

}  // namespace
