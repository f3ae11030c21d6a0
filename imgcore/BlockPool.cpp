#include "imgcore/BlockPool.h"

#include <algorithm>
#include <system_error>

#include <sched.h>

namespace imgcore {

CBlockPool::CBlockPool(unsigned workers, Enter enter) : m_enter(std::move(enter)) {
  m_threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      m_threads.emplace_back([this] {
        if (m_enter) m_enter([this] { Loop(); });
        else Loop();
      });
    } catch (const std::system_error&) {
      break;  // the ones started do the work
    }
  }
}

CBlockPool::~CBlockPool() {
  Stop();
  for (std::thread& t : m_threads) t.join();
}

unsigned CBlockPool::WorkersForCores() {
  // The cores this process may run on (a job pinned to two has two), not
  // the machine's: more workers than cores only take turns.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  unsigned count = 0;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) count = static_cast<unsigned>(CPU_COUNT(&cores));
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max(2u, count);
}

std::size_t CBlockPool::Submit(Task task) {
  std::size_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    ticket = m_next++;
    if (m_stop) {
      m_states.push_back(State::Failed);
      return ticket;
    }
    m_states.push_back(State::Queued);
    if (!m_threads.empty()) m_queue.emplace_back(ticket, std::move(task));
  }
  if (!m_threads.empty()) {
    m_work.notify_one();
    return ticket;
  }
  State state = State::Done;
  try {
    task();
  } catch (...) {
    state = State::Failed;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  StateOf(ticket) = state;
  return ticket;
}

bool CBlockPool::Wait(std::size_t ticket) {
  std::unique_lock<std::mutex> hold(m_lock);
  if (ticket < m_base || ticket >= m_next) return false;
  m_done.wait(hold, [&] { return StateOf(ticket) != State::Queued; });
  const bool ran = StateOf(ticket) == State::Done;
  // Tickets up to this one are settled: their places go.
  while (m_base <= ticket && !m_states.empty() && m_states.front() != State::Queued) {
    m_states.pop_front();
    ++m_base;
  }
  return ran;
}

void CBlockPool::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
    for (const auto& queued : m_queue) StateOf(queued.first) = State::Failed;
    m_queue.clear();
  }
  m_work.notify_all();
  m_done.notify_all();
}

void CBlockPool::Loop() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_work.wait(hold, [&] { return m_stop || !m_queue.empty(); });
    if (m_queue.empty()) return;
    auto [ticket, task] = std::move(m_queue.front());
    m_queue.pop_front();
    hold.unlock();
    State state = State::Done;
    try {
      task();
    } catch (...) {
      state = State::Failed;
    }
    // The task's captures go before the waiter hears of its end.
    task = nullptr;
    hold.lock();
    StateOf(ticket) = state;
    m_done.notify_all();
  }
}

}  // namespace imgcore
