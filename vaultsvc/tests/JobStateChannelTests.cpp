// The service's side of the job-state channel on the real named objects of a
// private machine root, with this process playing the client: the wake-up
// descriptor, answers tied to the request they belong to, and objects made
// anew when their header was overwritten.
#include "auxcore/backup/JobStateClient.h"
#include "platform/core/Errors.h"
#include "platform/ipc/NamedEvent.h"
#include "platform/ipc/SharedMapping.h"
#include "testing/TestSupport.h"
#include "vaultsvc/JobStateChannel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

using platform::KernelObjectKind;

class JobStateChannelTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_EQ(m_channel.CreateJobStateChannel(std::nullopt), static_cast<DWORD>(ERROR_SUCCESS));
  }
  void TearDown() override {
    m_channel.Release();
    MachineRootTest::TearDown();
  }

  bool Readable(int ms) {
    pollfd wait{m_channel.WakeFd(), POLLIN, 0};
    return ::poll(&wait, 1, ms) == 1 && (wait.revents & POLLIN);
  }
  // A client's post, written straight into the block.
  void Post(DWORD code, DWORD jobId) {
    auto mapping = platform::SharedMapping::Open(kJobRequestBlockName, platform::ObjectAccess::kReadWrite);
    ASSERT_TRUE(mapping);
    auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
    ASSERT_TRUE(view);
    JobRequestBlock* block = view->As<JobRequestBlock>();
    StoreJobRequestWord(block->code, code);
    StoreJobRequestWord(block->jobId, jobId);
    StoreJobRequestWord(block->state, kJobRequestPosted);
  }
  JobRequestBlock Block() {
    JobRequestBlock copy{};
    auto mapping = platform::SharedMapping::Open(kJobRequestBlockName, platform::ObjectAccess::kRead);
    if (mapping)
      if (auto view = mapping->MapView(platform::ObjectAccess::kRead)) copy = *view->As<JobRequestBlock>();
    return copy;
  }
  void SetState(DWORD state) {
    auto mapping = platform::SharedMapping::Open(kJobRequestBlockName, platform::ObjectAccess::kReadWrite);
    ASSERT_TRUE(mapping);
    auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
    ASSERT_TRUE(view);
    StoreJobRequestWord(view->As<JobRequestBlock>()->state, state);
  }

  CJobStateChannel m_channel;
};

TEST_F(JobStateChannelTest, AClientsWakeUpMakesTheDescriptorReadable) {
  EXPECT_FALSE(Readable(0));
  auto wake = platform::NamedEvent::Open(kJobRequestWakeName);
  ASSERT_TRUE(wake);
  ASSERT_TRUE(wake->Set());
  EXPECT_TRUE(Readable(10000));
  m_channel.DrainWake();
  EXPECT_FALSE(Readable(0));
  // Every set wakes again.
  ASSERT_TRUE(wake->Set());
  EXPECT_TRUE(Readable(10000));
  m_channel.DrainWake();
}

TEST_F(JobStateChannelTest, AnAnswerGoesOnlyToTheRequestItBelongsTo) {
  EXPECT_FALSE(m_channel.TakePostedRequest());
  Post(kJobCodeQuery, 7);
  auto first = m_channel.TakePostedRequest();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, static_cast<DWORD>(kJobCodeQuery));
  EXPECT_EQ(first->jobId, 7u);
  EXPECT_EQ(Block().state, static_cast<DWORD>(kJobRequestTaken));
  EXPECT_FALSE(m_channel.TakePostedRequest());

  // Its client gives up; the next client posts and that request is taken.
  SetState(kJobRequestIdle);
  Post(kJobCodeQuery, 8);
  auto second = m_channel.TakePostedRequest();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->jobId, 8u);
  // The first request's late answer must not answer the second.
  EXPECT_FALSE(m_channel.Answer(*first, 1));
  EXPECT_FALSE(m_channel.Acknowledge(*first));
  EXPECT_EQ(Block().state, static_cast<DWORD>(kJobRequestTaken));
  EXPECT_TRUE(m_channel.Answer(*second, 1));
  EXPECT_EQ(Block().state, static_cast<DWORD>(kJobRequestAnswered));
  EXPECT_EQ(Block().answer, 1u);
  // A taken request keeps the words it was taken with.
  EXPECT_EQ(first->jobId, 7u);
}

TEST_F(JobStateChannelTest, AnObjectWhoseHeaderWasOverwrittenIsMadeAgain) {
  struct Case {
    const char* what;
    KernelObjectKind kind;
    const char16_t* name;
  } cases[] = {
      {"block", KernelObjectKind::kMapping, kJobRequestBlockName},
      {"mutex", KernelObjectKind::kMutex, kJobRequestMutexName},
      {"wake-up event", KernelObjectKind::kEvent, kJobRequestWakeName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD error = 1;
    EXPECT_EQ(m_channel.Check(error), CJobStateChannel::Health::kIntact);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    Post(kJobCodeQuery, 3);
    auto taken = m_channel.TakePostedRequest();
    ASSERT_TRUE(taken);

    const std::string path = *platform::KernelObjectPath(c.name, c.kind);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::uint32_t zero = 0;
    ASSERT_EQ(::pwrite(fd, &zero, sizeof zero, 0), static_cast<ssize_t>(sizeof zero));
    ::close(fd);
    // A client finds no service behind a damaged block or mutex.
    if (c.kind != KernelObjectKind::kEvent) {
      EXPECT_EQ(RunJobStateExchange(3, kJobCodeQuery).outcome, JobStateOutcome::kNoChannel);
    }

    EXPECT_EQ(m_channel.Check(error), CJobStateChannel::Health::kRemade);
    EXPECT_EQ(m_channel.Check(error), CJobStateChannel::Health::kIntact);
    // The request taken from the old objects is answered nowhere else.
    EXPECT_FALSE(m_channel.Answer(*taken, 1));
    EXPECT_EQ(Block().state, static_cast<DWORD>(kJobRequestIdle));
    // New objects, usable at once; the wake-up thread waits on the new event.
    Post(kJobCodeQuery, 4);
    auto next = m_channel.TakePostedRequest();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->jobId, 4u);
    EXPECT_TRUE(m_channel.Answer(*next, 0));
    SetState(kJobRequestIdle);
    m_channel.DrainWake();
    auto wake = platform::NamedEvent::Open(kJobRequestWakeName);
    ASSERT_TRUE(wake);
    ASSERT_TRUE(wake->Set());
    EXPECT_TRUE(Readable(10000));
    m_channel.DrainWake();
  }
}

}  // namespace
