#include "imgcore/container/PageRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kPage = CPageRing::kPageBytes;

// A stream of random pieces from a producer thread reaches the consumer
// byte for byte; the consumer cuts its last chunk to the stream length.
TEST(PageRing, CarriesAStreamOfRandomPiecesBetweenTwoThreads) {
  auto ring = std::make_unique<CPageRing>();
  ring->m_writerAlive = 1;
  ring->m_moreData = 1;
  std::mt19937 random(11);
  std::vector<BYTE> stream(40 * 1024 * 1024 + 777);
  for (auto& b : stream) b = static_cast<BYTE>(random());

  std::vector<BYTE> received;
  std::thread consumer([&] {
    std::vector<BYTE> chunk(262144);
    while (received.size() < stream.size()) {
      if (ring->RingGetBytes(chunk.data(), static_cast<DWORD>(chunk.size())) == 0) break;
      std::size_t n = std::min(chunk.size(), stream.size() - received.size());
      received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    ring->m_writerAlive = 0;
  });
  std::size_t at = 0;
  while (at < stream.size()) {
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(random() % 70000 + 1, stream.size() - at));
    ring->RingPutBytes(stream.data() + at, n);
    at += n;
  }
  ring->FlushStagingPage();
  ring->m_moreData = 0;
  consumer.join();
  ASSERT_EQ(received.size(), stream.size());
  EXPECT_TRUE(received == stream);
}

TEST(PageRing, HoldsAtMost4095PagesAndWaitsForTheConsumer) {
  auto ring = std::make_unique<CPageRing>();
  ring->m_writerAlive = 1;
  ring->m_moreData = 1;
  std::vector<BYTE> page(kPage, 0x42);
  for (DWORD i = 0; i < 4095; ++i) ring->RingPutBytes(page.data(), kPage);
  EXPECT_EQ(ring->PagesHeld(), 4095u);
  std::memcpy(page.data(), "next", 4);
  EXPECT_EQ(ring->RingPutPage(), 0);

  // The next full page waits until the consumer takes one.
  std::atomic<bool> queued{false};
  std::thread producer([&] {
    ring->RingPutBytes(page.data(), kPage);
    queued = true;
  });
  std::vector<BYTE> got(kPage);
  EXPECT_FALSE(queued.load());
  EXPECT_EQ(ring->RingGetPage(got.data()), 1);
  producer.join();
  EXPECT_TRUE(queued.load());
  EXPECT_EQ(ring->PagesHeld(), 4095u);
}

TEST(PageRing, EmptyRingAnswersOnlyAfterTheStreamEnds) {
  auto ring = std::make_unique<CPageRing>();
  ring->m_writerAlive = 1;
  ring->m_moreData = 1;
  std::vector<BYTE> got(kPage);
  EXPECT_EQ(ring->RingGetPage(got.data()), 0);

  // 100 bytes become one full page at the stream's end.
  std::vector<BYTE> hundred(100, 0x7E);
  ring->RingPutBytes(hundred.data(), 100);
  EXPECT_EQ(ring->PagesHeld(), 0u);
  EXPECT_TRUE(ring->FlushStagingPage());
  ring->m_moreData = 0;
  EXPECT_EQ(ring->PagesHeld(), 1u);
  EXPECT_EQ(ring->RingGetPage(got.data()), 1);
  EXPECT_EQ(0, std::memcmp(got.data(), hundred.data(), 100));
  // Stale pages after the stream's end.
  EXPECT_EQ(ring->RingGetPage(got.data()), 1);
}

TEST(PageRing, GetBytesTakesWholePages) {
  auto ring = std::make_unique<CPageRing>();
  ring->m_writerAlive = 1;
  ring->m_moreData = 1;
  std::vector<BYTE> data(65 * kPage, 1);
  ring->RingPutBytes(data.data(), static_cast<DWORD>(data.size()));
  std::vector<BYTE> got(262144);
  EXPECT_EQ(ring->RingGetBytes(got.data(), 262144), 1);
  EXPECT_EQ(ring->PagesHeld(), 1u);
  EXPECT_EQ(ring->RingGetBytes(got.data(), 100), 1);
  EXPECT_EQ(ring->PagesHeld(), 1u);
}

TEST(PageRing, NeverBlocksOnceTheConsumerIsGone) {
  auto ring = std::make_unique<CPageRing>();
  ring->m_writerAlive = 0;
  ring->m_moreData = 1;
  std::vector<BYTE> data(5000 * kPage, 3);
  EXPECT_EQ(ring->RingPutBytes(data.data(), static_cast<DWORD>(data.size())), 0);
  EXPECT_EQ(ring->PagesHeld(), 4095u);
  ring->ResetPointers();
  EXPECT_TRUE(ring->IsEmpty());
}

}  // namespace
