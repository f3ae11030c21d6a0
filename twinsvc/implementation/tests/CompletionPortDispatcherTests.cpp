/*
 * Tests the dispatcher that runs timers and file completions on one thread. Some tests leave it
 * unstarted, so that posted packets stay in the port and can be counted and taken out by hand; the
 * others start it and wait for a handler to be called. Recorder stands in for a timer's owner and
 * IoKey for the owner of a file or of queued work. Both keep what they were given, for the test
 * thread to check afterwards.
 */
#include "twinsvc/implementation/CompletionPortDispatcher.h"

#include "platform/core/FileTime.h"
#include "testing/TestSupport.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace twinsvc;
using keepline::testing::WaitUntil;

namespace {

// Times are counted in steps of 100 ns, so 10000 of them make a millisecond.
constexpr ULONGLONG kMs = 10000;

// Several recorders can share one order vector, and then also have to share the lock that guards
// it. Without a vector the lock is not used and may be null.
struct Recorder : Timer_Handler {
  explicit Recorder(int tag = 0, std::vector<int>* order = nullptr, std::mutex* lock = nullptr)
      : tag(tag), order(order), lock(lock) {}
  void handle_timeout(DWORD low, DWORD high) override {
    due = static_cast<ULONGLONG>(high) << 32 | low;
    firedAt = local_now_u64();
    if (order) {
      std::lock_guard<std::mutex> g(*lock);
      order->push_back(tag);
    }
    // Counted last, so a test that sees the new count also finds due, firedAt and the order entry
    // written.
    ++calls;
  }
  int tag;
  std::vector<int>* order;
  std::mutex* lock;
  std::atomic<int> calls{0};
  ULONGLONG due = 0;
  ULONGLONG firedAt = 0;
};

// Checks how the wait is derived from the earliest timer, the root, and which changes to the
// timers post a wake-up packet.
TEST(Dispatcher, WaitsForDueTimes) {
  ULONGLONG now = 133000000000000000ull;
  EXPECT_EQ(Completion_Port_Dispatcher::compute_wait(now - 1, now), 1000u);
  EXPECT_EQ(Completion_Port_Dispatcher::compute_wait(now, now), 1000u);
  // 5000 steps are half a millisecond, which also gets the one-second wait of a time already due.
  EXPECT_EQ(Completion_Port_Dispatcher::compute_wait(now + 5000, now), 1000u);
  EXPECT_EQ(Completion_Port_Dispatcher::compute_wait(now + 250 * kMs, now), 250u);
  // 60 days are 5,184,000,000 ms, more than 32 bits can hold. The wait stops one below INFINITE,
  // which would mean no timer at all.
  EXPECT_EQ(Completion_Port_Dispatcher::compute_wait(now + 60ull * 86400 * 1000 * kMs, now), 0xFFFFFFFEu);

  // Not started: the packets stay in the port where the test can see them.
  Completion_Port_Dispatcher d;
  EXPECT_EQ(d.current_wait(), INFINITE);
  Recorder far, farther, nearer, past;
  ULONGLONG base = local_now_u64();
  d.add_timer_at(&far, base + 60ull * 86400 * 1000 * kMs);
  EXPECT_EQ(d.current_wait(), 0xFFFFFFFEu);
  EXPECT_EQ(d.port().Pending(), 1u);  // the first timer is a new root
  d.add_timer_at(&farther, base + 61ull * 86400 * 1000 * kMs);
  EXPECT_EQ(d.port().Pending(), 1u) << "a later timer posts no wake-up";
  d.add_timer_at(&nearer, base + 10000 * kMs);
  EXPECT_EQ(d.port().Pending(), 2u) << "an earlier one does";
  // The timer is 10 s away; the lower bound leaves room for a slow machine.
  EXPECT_LE(d.current_wait(), 10000u);
  EXPECT_GT(d.current_wait(), 5000u);
  // Ids count up from 1 in the order of adding, whatever the due times.
  EXPECT_EQ(nearer.timer_id, 3);

  // Cancelling the root wakes the thread to the new root's wait.
  EXPECT_EQ(d.cancel_timer(&nearer), 0);
  EXPECT_EQ(d.port().Pending(), 3u);
  CompletionPort::Packet p;
  // Takes out all three packets and leaves the last one in p, the one posted by the cancel. It
  // carries the id of the new root.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.port().Get(p, 0));
  EXPECT_EQ(p.bytes, 4u);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p.overlapped), static_cast<ULONG_PTR>(far.timer_id));
  EXPECT_EQ(d.current_wait(), 0xFFFFFFFEu);
  // A timer can be cancelled only once.
  EXPECT_EQ(d.cancel_timer(&nearer), -1);
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(d.cancel_timer(&farther), 0);
  EXPECT_EQ(d.port().Pending(), 0u) << "not the root: no wake-up";
  EXPECT_EQ(d.cancel_timer(&far), 0);
  EXPECT_EQ(d.port().Pending(), 0u) << "the last entry: nothing to wake up for";
  EXPECT_EQ(d.current_wait(), INFINITE);

  // A time already come still waits its second.
  d.add_timer_at(&past, base - 5000 * kMs);
  DWORD wait = d.current_wait();
  EXPECT_GT(wait, 0u);
  EXPECT_LE(wait, 1000u);
  EXPECT_EQ(d.timer_count(), 1u);
  Recorder never;
  never.timer_id = -1;
  EXPECT_EQ(d.cancel_timer(&never), -1);
  // Month 13 does not convert to a time, so no timer may be added.
  SYSTEMTIME bad{2024, 13, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(d.add_timer_at_local_time(&never, bad), -1);
  EXPECT_EQ(d.timer_count(), 1u);
}

// The timers are added out of order, so the order of firing can only come from the due times.
TEST(Dispatcher, TimersFireInDueOrderOnTheDispatcherThread) {
  Completion_Port_Dispatcher d;
  ASSERT_EQ(d.start(), 0);
  std::vector<int> order;
  std::mutex lock;
  Recorder a(1, &order, &lock), b(2, &order, &lock), c(3, &order, &lock), twin(4, &order, &lock);
  ULONGLONG base = local_now_u64();
  d.add_timer_at(&c, base + 450 * kMs);
  d.add_timer_at(&a, base + 150 * kMs);
  d.add_timer_at(&b, base + 300 * kMs);
  d.add_timer_at(&twin, base + 300 * kMs);
  // c is due last, so once it has fired the other three have too.
  ASSERT_TRUE(WaitUntil([&] { return c.calls == 1; }, 10));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(order.size(), 4u);
  // Only the first and last places are checked: b and twin are due at the same instant, and the
  // test leaves their order open.
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[3], 3);
  EXPECT_EQ(b.due, base + 300 * kMs);
  // A timer may be late but never early.
  EXPECT_GE(a.firedAt, a.due);
  EXPECT_GE(c.firedAt, c.due);
}

TEST(Dispatcher, SteadyPacketsDoNotStarveATimer) {
  Completion_Port_Dispatcher d;
  ASSERT_EQ(d.start(), 0);
  // Gives the posted packets a key to arrive at.
  struct Counter : Completion_Handler {
    std::atomic<int> n{0};
    void handle_completion(DWORD, DWORD, void*) override { ++n; }
  } counter;
  Recorder timer;
  ULONGLONG due = local_now_u64() + 300 * kMs;
  d.add_timer_at(&timer, due);
  // Packets every 10 ms, each of which would restart a wait that is not
  // derived from the due time; they stop only once the timer has fired.
  std::atomic<bool> stop{false};
  int sent = 0;
  std::thread poster([&] {
    // 500 packets at 10 ms apart last at least 5 s, far longer than the timer's 300 ms. A timer
    // held back until the packets end would find sent at 500.
    for (int i = 0; i < 500 && !stop; ++i) {
      d.port().Post(1, &counter, nullptr);
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  bool fired = WaitUntil([&] { return timer.calls == 1; }, 10);
  stop = true;
  // After the join, sent can be read without a lock or an atomic.
  poster.join();
  ASSERT_TRUE(fired);
  EXPECT_LT(sent, 500) << "the timer fired only after the packets stopped";
  std::printf("timer late by %.1f ms with %d packets\n", static_cast<double>(timer.firedAt - due) / kMs, sent);
}

TEST(Dispatcher, ClockChangeCancelsEveryTimerOnce) {
  Completion_Port_Dispatcher d;
  ASSERT_EQ(d.start(), 0);
  Recorder r[3];
  // An hour ahead, so within the test only the clock change can make these timers fire.
  ULONGLONG base = local_now_u64() + 3600ull * 1000 * kMs;
  INT last = 0;
  for (int i = 0; i < 3; ++i) last = d.add_timer_at(&r[i], base + static_cast<ULONGLONG>(i) * kMs);
  ASSERT_TRUE(d.post_clock_change());
  ASSERT_TRUE(WaitUntil([&] { return r[0].calls + r[1].calls + r[2].calls == 3; }, 10));
  for (auto& x : r) {
    EXPECT_EQ(x.calls, 1);
    // A due time of all ones tells the handler that the timer was dropped by a clock change and
    // did not come due.
    EXPECT_EQ(x.due, 0xFFFFFFFFFFFFFFFFull);
  }
  EXPECT_EQ(d.timer_count(), 0u);
  Recorder next;
  // Ids go on rising after all timers are gone, so an id from before the change does not come back
  // for a new timer.
  EXPECT_GT(d.add_timer_at(&next, base), last);
}

TEST(Dispatcher, HandlersMayAddTimersFromTheirTimeout) {
  Completion_Port_Dispatcher d;
  ASSERT_EQ(d.start(), 0);
  struct Again : Timer_Handler {
    Completion_Port_Dispatcher* d;
    std::atomic<int> n{0};
    void handle_timeout(DWORD, DWORD) override {
      // The handler adds itself again at counts 1 and 2 and stops at 3. This works only if
      // add_timer_at may be called on the dispatcher thread while a timeout is being handled.
      if (++n < 3) d->add_timer_at(this, local_now_u64() + 20 * kMs);
    }
  } again;
  again.d = &d;
  d.add_timer_at(&again, local_now_u64() + 20 * kMs);
  EXPECT_TRUE(WaitUntil([&] { return again.n == 3; }, 10));
}

class DispatcherFiles : public keepline::testing::MachineRootTest {};

// Keeps each completion in order of arrival. The lock is needed because the dispatcher thread
// appends while the test thread polls Count().
struct IoKey : Completion_Handler {
  struct Done {
    DWORD error, bytes;
    void* overlapped;
    bool onThread;
  };
  Completion_Port_Dispatcher* d = nullptr;
  std::mutex lock;
  std::vector<Done> done;
  void handle_completion(DWORD error, DWORD bytes, void* overlapped) override {
    std::lock_guard<std::mutex> g(lock);
    done.push_back({error, bytes, overlapped, d->on_dispatcher_thread()});
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return done.size();
  }
};

TEST_F(DispatcherFiles, AsynchronousReadsAndWritesRoundTrip) {
  Completion_Port_Dispatcher d;
  ASSERT_EQ(d.start(), 0);
  std::string path = Root().Under("io.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  IoKey key;
  key.d = &d;
  ASSERT_TRUE(d.associate(fd, &key));
  std::vector<unsigned char> out(100000);
  // The pattern repeats every 256 bytes, and 60000 is not a multiple of 256: the first part begins
  // with 3 and the second with 163. Parts written at each other's offsets would therefore show up
  // in the comparison.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7 + 3);
  OVERLAPPED w1, w2;
  w2.Offset = 60000;
  // The tail is written before the head, so the result depends on the offset in each OVERLAPPED
  // and not on a file position. False with ERROR_IO_PENDING means that the request was accepted.
  EXPECT_FALSE(d.write_file(fd, out.data() + 60000, 40000, &w2));
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  d.write_file(fd, out.data(), 60000, &w1);
  ASSERT_TRUE(WaitUntil([&] { return key.Count() == 2; }, 10));
  for (auto& x : key.done) {
    EXPECT_EQ(x.error, 0u);
    EXPECT_TRUE(x.onThread);
  }
  std::vector<unsigned char> in(100000);
  OVERLAPPED r1, eof;
  r1.Offset = 0;
  d.read_file(fd, in.data(), 100000, &r1);
  // Starts exactly at the end of the file, where there is nothing to read. It can share the buffer
  // because no byte is stored.
  eof.Offset = 100000;
  d.read_file(fd, in.data(), 10, &eof);
  ASSERT_TRUE(WaitUntil([&] { return key.Count() == 4; }, 10));
  std::lock_guard<std::mutex> g(key.lock);
  // Entries 0 and 1 are the writes. The two reads may finish in either order, so each is
  // recognised by its OVERLAPPED.
  for (size_t i = 2; i < 4; ++i) {
    if (key.done[i].overlapped == &r1) {
      EXPECT_EQ(key.done[i].error, 0u);
      EXPECT_EQ(key.done[i].bytes, 100000u);
    } else {
      EXPECT_EQ(key.done[i].overlapped, &eof);
      EXPECT_EQ(key.done[i].error, static_cast<DWORD>(ERROR_HANDLE_EOF));
      EXPECT_EQ(key.done[i].bytes, 0u);
    }
  }
  EXPECT_EQ(in, out);
  EXPECT_EQ(r1.InternalHigh, 100000u);
  d.disassociate(fd);
  OVERLAPPED late;
  // Once the descriptor is disassociated, a request is refused at once and not queued.
  EXPECT_FALSE(d.read_file(fd, in.data(), 1, &late));
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ::close(fd);
}

TEST_F(DispatcherFiles, CancelCompletesPendingRequestsWith995) {
  // Not started: nothing carries the requests out before the cancel.
  Completion_Port_Dispatcher d;
  std::string path = Root().Under("c.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  IoKey key;
  key.d = &d;
  ASSERT_TRUE(d.associate(fd, &key));
  char buffer[16];
  OVERLAPPED a, b;
  d.read_file(fd, buffer, sizeof buffer, &a);
  d.write_file(fd, buffer, sizeof buffer, &b);
  EXPECT_TRUE(d.cancel_io(fd));
  CompletionPort::Packet p;
  // Each cancelled request still delivers its one packet, in the order of the requests, so an
  // owner that waits for its completions gets them all.
  for (OVERLAPPED* expected : {&a, &b}) {
    ASSERT_TRUE(d.port().Get(p, 0));
    EXPECT_EQ(p.key, &key);
    EXPECT_EQ(p.overlapped, expected);
    EXPECT_EQ(p.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  }
  // The outcome is also stored in the OVERLAPPED itself.
  EXPECT_EQ(a.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(d.port().Get(p, 0));
  ::close(fd);
}

TEST_F(DispatcherFiles, WorkOnTheIoThreadsCompletesOnItsKeyAndQueuedWorkCanBeTakenBack) {
  // Not started: the work stays queued, and a cancel completes it with 995
  // without running it; another key's work is left alone.
  Completion_Port_Dispatcher d;
  IoKey key, other;
  key.d = other.d = &d;
  std::atomic<int> ran{0};
  OVERLAPPED a, b;
  // The work returns its error code and sets its byte count through the reference; both arrive
  // later in the completion.
  EXPECT_FALSE(d.run_io(&key, &a, [&](DWORD& bytes) {
    ++ran;
    bytes = 1;
    return 0u;
  }));
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  d.run_io(&other, &b, [&](DWORD& bytes) {
    ++ran;
    bytes = 7;
    return static_cast<DWORD>(ERROR_DISK_FULL);
  });
  EXPECT_TRUE(d.cancel_key(&key));
  CompletionPort::Packet p;
  ASSERT_TRUE(d.port().Get(p, 0));
  EXPECT_EQ(p.key, &key);
  EXPECT_EQ(p.overlapped, &a);
  EXPECT_EQ(p.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // The other key's work has neither been cancelled nor run yet.
  EXPECT_FALSE(d.port().Get(p, 0));
  // Started: the other key's work runs on an I/O thread and its outcome
  // arrives on the dispatcher thread.
  ASSERT_EQ(d.start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return other.Count() == 1; }, 10));
  // One of the two pieces of work ran: the cancelled one stays cancelled after the start.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(key.Count(), 0u);
  std::lock_guard<std::mutex> g(other.lock);
  // An error returned by the work reaches the handler together with its byte count.
  EXPECT_EQ(other.done[0].error, static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(other.done[0].bytes, 7u);
  EXPECT_EQ(other.done[0].overlapped, &b);
  EXPECT_TRUE(other.done[0].onThread);
  EXPECT_EQ(b.InternalHigh, 7u);
}

}  // namespace
