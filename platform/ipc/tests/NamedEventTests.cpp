/*
 * Tests how events wake waiters, time out and reset, with the waiting or setting side often in a
 * real child process. The parent creates the event first, because the children open it by name.
 * Waiter children send a byte through a Pipe just before they wait, and their exit codes carry the
 * result back to the parent.
 */
#include "platform/core/Errors.h"
#include "platform/ipc/NamedEvent.h"

#include "IpcTestSupport.h"

#include <chrono>
#include <thread>

namespace platform {
namespace {

using ipc_test::Join;
using ipc_test::Pipe;
using ipc_test::Spawn;

constexpr char16_t kName[] = u"Global\\{D0DCDFEF-B05C-4ce5-AED5-B11018C3DE0D}";

class NamedEventTest : public ipc_test::MachineRoot {};

// A child that opens the event, reports that it is about to wait, and exits
// with 0 when its wait succeeded, 1 when it timed out.
pid_t Waiter(Pipe& ready, DWORD timeoutMs) {
  // The child inherits the pipe through fork. If its open fails it exits with 10 and sends
  // nothing, so the parent's Receive runs into its time limit.
  return Spawn([&ready, timeoutMs] {
    auto event = NamedEvent::Open(kName);
    if (!event) return 10;
    ready.Send();
    DWORD r = event->Wait(timeoutMs);
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 11;
  });
}

TEST_F(NamedEventTest, AnAutoResetEventReleasesExactlyOneOfTwoWaiters) {
  auto event = NamedEvent::Create(kName, false, false);
  ASSERT_TRUE(event);
  Pipe ready;
  pid_t a = Waiter(ready, 1500), b = Waiter(ready, 1500);
  ASSERT_TRUE(ready.Receive());
  ASSERT_TRUE(ready.Receive());
  // The result does not hang on this pause: a waiter that comes late finds the event either still
  // set or already used up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let both block, if they will
  EXPECT_EQ(event->Set(), TRUE);
  int ra = Join(a), rb = Join(b);
  // With the codes Waiter and Join can return, only 0 and 1 add up to 1; two woken waiters would
  // give 0 and two timeouts 2.
  EXPECT_EQ(ra + rb, 1) << "one woke (0), one timed out (1): " << ra << ", " << rb;
  EXPECT_EQ(event->Wait(0), WAIT_TIMEOUT) << "the released waiter cleared it";
}

TEST_F(NamedEventTest, AManualResetEventReleasesEveryWaiterAndStaysSet) {
  auto event = NamedEvent::Create(kName, true, false);
  ASSERT_TRUE(event);
  Pipe ready;
  pid_t a = Waiter(ready, 10000), b = Waiter(ready, 10000);
  ASSERT_TRUE(ready.Receive());
  ASSERT_TRUE(ready.Receive());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(event->Set(), TRUE);
  EXPECT_EQ(Join(a), 0);
  EXPECT_EQ(Join(b), 0);
  EXPECT_EQ(event->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(event->Reset(), TRUE);
  EXPECT_EQ(event->Wait(0), WAIT_TIMEOUT);
}

TEST_F(NamedEventTest, WaitsTimeOutAndTheInitialStateCounts) {
  auto autoReset = NamedEvent::Create(kName, false, true);
  ASSERT_TRUE(autoReset);
  EXPECT_EQ(autoReset->Wait(0), WAIT_OBJECT_0) << "created set";
  EXPECT_EQ(autoReset->Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(autoReset->Wait(50), WAIT_TIMEOUT);
  EXPECT_EQ(autoReset->Set(), TRUE);
  EXPECT_EQ(autoReset->Set(), TRUE);
  EXPECT_EQ(autoReset->Wait(50), WAIT_OBJECT_0);
  EXPECT_EQ(autoReset->Wait(0), WAIT_TIMEOUT) << "two sets release one wait";
  // A reset takes back a set that no wait has used yet.
  EXPECT_EQ(autoReset->Set(), TRUE);
  EXPECT_EQ(autoReset->Reset(), TRUE);
  EXPECT_EQ(autoReset->Wait(0), WAIT_TIMEOUT);
}

TEST_F(NamedEventTest, ASetFromAnotherProcessEndsAnInfiniteWait) {
  auto event = NamedEvent::Create(kName, false, false);
  ASSERT_TRUE(event);
  pid_t setter = Spawn([] {
    // The delay makes it likely that the parent is already blocked. If it is not, the event stays
    // set and the wait still ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto other = NamedEvent::Open(kName);
    return other && other->Set() ? 0 : 1;
  });
  EXPECT_EQ(event->Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(Join(setter), 0);
}

TEST_F(NamedEventTest, AnExistingEventKeepsItsKindWhenReused) {
  auto first = NamedEvent::Create(kName, true, false);
  ASSERT_TRUE(first);
  // Asks for an auto-reset event that starts set, the opposite of the first on both counts, so
  // either setting taking effect would show below.
  auto second = NamedEvent::Create(kName, false, true, {CreateDisposition::kOpenOrCreate});
  ASSERT_TRUE(second);
  // The call succeeded; this last error is how the caller learns that the object already existed.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(second->Wait(0), WAIT_TIMEOUT) << "initial state of the second create ignored";
  EXPECT_EQ(second->Set(), TRUE);
  // Two waits in a row succeed after one set, which an auto-reset event would not allow.
  EXPECT_EQ(first->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(first->Wait(0), WAIT_OBJECT_0) << "still manual-reset";
}

}  // namespace
}  // namespace platform
