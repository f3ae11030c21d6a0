// The notification after a job: the desktop's "complete" sound through
// libcanberra, played `count` times with a pause after each, on a thread of
// its own so the windows keep working; when no sound plays, a few bells
// (never minutes of beeping). A new notification waits for the last one.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace vaultdesk {

class NotifySound {
 public:
  using Play = std::function<bool()>;  // one sound, played to its end; false when none played
  using Bell = std::function<void()>;
  // Without seams: libcanberra, and the terminal bell on the error output.
  NotifySound();
  NotifySound(Play play, Bell bell);
  ~NotifySound();
  NotifySound(const NotifySound&) = delete;
  NotifySound& operator=(const NotifySound&) = delete;

  void Start(int count, int pauseMs);
  // Waits for the notification that runs.
  void Wait();

  static constexpr int kMaxSounds = 5;
  static constexpr int kBells = 3;
  static constexpr int kMaxPauseMs = 2000;

 private:
  Play m_play;
  Bell m_bell;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace vaultdesk
