// The large-block copy gives memcpy's result at every size and every
// distance between the two places, the distances that take its own loop
// (1 to 63 bytes past the source in a page) and those that do not, and
// touches nothing beside the destination.
#include "common/ByteCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FreeAligned {
  void operator()(unsigned char* p) const { std::free(p); }
};

TEST(ByteCopy, CopiesEveryByteAtEverySizeAndDistanceAndNothingBeside) {
  constexpr std::size_t kRoom = (1u << 19) + 3 * 4096;
  std::unique_ptr<unsigned char, FreeAligned> source(static_cast<unsigned char*>(std::aligned_alloc(4096, kRoom)));
  std::unique_ptr<unsigned char, FreeAligned> target(static_cast<unsigned char*>(std::aligned_alloc(4096, kRoom)));
  ASSERT_TRUE(source && target);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < kRoom; ++i) {
    x = x * 1103515245u + 12345u;
    source.get()[i] = static_cast<unsigned char>(x >> 16);
  }
  const std::vector<unsigned char> untouched(kRoom, 0xA5);
  const std::size_t sizes[] = {0, 1, 63, 64, 2047, 2048, 2049, 4096 + 17, 65536, 262144, 262144 + 9};
  const std::size_t distances[] = {0, 1, 9, 16, 31, 32, 63, 64, 100, 4095};
  const std::size_t sourceOffsets[] = {0, 5, 4096 - 3};
  for (std::size_t n : sizes)
    for (std::size_t distance : distances)
      for (std::size_t from : sourceOffsets) {
        SCOPED_TRACE(testing::Message() << "size " << n << ", " << distance << " past, source at " << from);
        const unsigned char* s = source.get() + from;
        unsigned char* d = target.get() + 4096 + from + distance;
        std::memset(target.get(), 0xA5, kRoom);
        CopyBytes(d, s, n);
        ASSERT_EQ(0, std::memcmp(d, s, n));
        const std::size_t before = static_cast<std::size_t>(d - target.get());
        EXPECT_EQ(0, std::memcmp(target.get(), untouched.data(), before)) << "before the destination";
        EXPECT_EQ(0, std::memcmp(d + n, untouched.data(), kRoom - before - n)) << "after the destination";
      }
}

}  // namespace
