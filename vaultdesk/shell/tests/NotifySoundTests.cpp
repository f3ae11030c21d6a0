// The notification sound: bounded, on its own thread, bells only when no
// sound played.
#include "vaultdesk/shell/NotifySound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace vaultdesk {
namespace {

// Counts the calls a NotifySound makes to its two callbacks, one trying a sound and one ringing a
// bell. Start returns at once, so Wait must come before the counters are read.
TEST(NotifySound, BoundedAsynchronousAndBellsOnlyWithoutSound) {
  // A count of 400 is cut to kMaxSounds, and a count of 0 still plays once.
  struct Case {
    int count, pauseMs;
    bool plays;
    int sounds, bells;
  } cases[] = {{2, 10, true, 2, 0}, {400, 0, true, NotifySound::kMaxSounds, 0},
               {3, 10, false, 0, NotifySound::kBells}, {0, 0, true, 1, 0}};
  for (const Case& c : cases) {
    // Atomic because the callbacks run on another thread, and declared outside the block so that
    // they outlive the notifier.
    std::atomic<int> sounds{0}, bells{0}, tries{0};
    {
      NotifySound sound(
          [&] {
            ++tries;
            if (c.plays) ++sounds;
            return c.plays;
          },
          [&] { ++bells; });
      const auto before = std::chrono::steady_clock::now();
      sound.Start(c.count, c.pauseMs);
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200)) << "the caller never waits";
      sound.Wait();
    }
    EXPECT_EQ(sounds.load(), c.sounds) << c.count;
    EXPECT_EQ(bells.load(), c.bells) << c.count;
    EXPECT_LE(tries.load(), NotifySound::kMaxSounds);
  }
}

TEST(NotifySound, ClosingStopsALongPause) {
  const auto before = std::chrono::steady_clock::now();
  {
    NotifySound sound([] { return true; }, [] {});
    // The pause is 100 seconds, so leaving the block within two shows that destruction interrupts
    // it.
    sound.Start(5, 100000);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vaultdesk
