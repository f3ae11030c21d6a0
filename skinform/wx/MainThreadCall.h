// A question from another thread (a test hook's, say) answered on the main
// thread, with a bounded wait. Header only: wx programs of every kind call it.
#pragma once

#include <wx/event.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Runs `work` on `handler`'s (the main) thread and gives its answer, or
// `busy` when none came within `limit`. The answer's state is shared with
// the queued call, so a call that runs after the wait gave up writes into
// state of its own, not into this caller's finished frame.
inline std::string AskMainThread(wxEvtHandler& handler, std::function<std::string()> work,
                                 std::chrono::milliseconds limit, const std::string& busy = "BUSY") {
  struct Answer {
    std::mutex m;
    std::condition_variable done;
    std::string text;
    bool ready = false;
  };
  auto answer = std::make_shared<Answer>();
  handler.CallAfter([answer, work = std::move(work)] {
    std::string text = work();
    std::lock_guard<std::mutex> lock(answer->m);
    answer->text = std::move(text);
    answer->ready = true;
    answer->done.notify_one();
  });
  std::unique_lock<std::mutex> lock(answer->m);
  if (!answer->done.wait_for(lock, limit, [&] { return answer->ready; })) return busy;
  return std::move(answer->text);
}
