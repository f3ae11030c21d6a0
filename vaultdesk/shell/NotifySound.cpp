/*
 * Plays a notification on one background thread and falls back to bells if no sound played. Start
 * and the destructor both join the previous thread through Wait, so two notifications never
 * overlap. Only the stop flag is atomic; m_thread has no lock, so calls to Start and Wait must not
 * run at the same time.
 */
#include "vaultdesk/shell/NotifySound.h"

#include <canberra.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vaultdesk {

namespace {

struct Finished {
  std::mutex m;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
};

void OnFinished(ca_context*, uint32_t, int error, void* data) {
  auto* f = static_cast<Finished*>(data);
  std::lock_guard<std::mutex> lock(f->m);
  f->finished = true;
  f->error = error;
  f->done.notify_one();
}

bool PlayWithCanberra() {
  ca_context* context = nullptr;
  if (ca_context_create(&context) != CA_SUCCESS) return false;
  ca_proplist* props = nullptr;
  ca_proplist_create(&props);
  ca_proplist_sets(props, CA_PROP_EVENT_ID, "complete");
  ca_proplist_sets(props, CA_PROP_EVENT_DESCRIPTION, "Backup job finished");
  Finished f;
  bool played = ca_context_play_full(context, 1, props, OnFinished, &f) == CA_SUCCESS;
  if (played) {
    // Waiting on the flag catches a sound that ended before the wait began. OnFinished takes this
    // mutex too, so the lock ends with this block, before the cancel.
    std::unique_lock<std::mutex> lock(f.m);
    // A sound that does not end within seconds is cut off.
    played = f.done.wait_for(lock, std::chrono::seconds(10), [&] { return f.finished; }) && f.error == CA_SUCCESS;
  }
  ca_context_cancel(context, 1);
  ca_proplist_destroy(props);
  ca_context_destroy(context);
  return played;
}

void TerminalBell() { (void)!::write(STDERR_FILENO, "\a", 1); }

}  // namespace

NotifySound::NotifySound() : NotifySound(PlayWithCanberra, TerminalBell) {}
NotifySound::NotifySound(Play play, Bell bell) : m_play(std::move(play)), m_bell(std::move(bell)) {}

NotifySound::~NotifySound() {
  // The flag ends the loops at their next check, but a sound already playing is still waited for.
  m_stop = true;
  Wait();
}

void NotifySound::Wait() {
  if (m_thread.joinable()) m_thread.join();
}

void NotifySound::Start(int count, int pauseMs) {
  Wait();
  m_stop = false;
  count = std::clamp(count, 1, kMaxSounds);
  pauseMs = std::clamp(pauseMs, 0, kMaxPauseMs);
  m_thread = std::thread([this, count, pauseMs] {
    auto pause = [&](int ms) {
      // Sleeps in slices of at most 50 ms so a stop is noticed soon: 120 ms becomes 50, 50 and 20.
      for (int waited = 0; waited < ms && !m_stop; waited += 50) ::poll(nullptr, 0, std::min(50, ms - waited));
    };
    int played = 0;
    for (int i = 0; i < count && !m_stop; ++i) {
      // A failed try skips the pause, so the bells are reached without needless delay.
      if (!m_play()) continue;
      ++played;
      pause(pauseMs);
    }
    if (played > 0) return;
    for (int i = 0; i < kBells && !m_stop; ++i) {
      m_bell();
      pause(300);
    }
  });
}

}  // namespace vaultdesk
