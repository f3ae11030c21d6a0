/*
 * Exercises named shared memory blocks: passing data between processes, lifetime, lookup by name,
 * and what creating over an existing name does. A mapping is created or opened by name, views are
 * mapped from it, and the bytes are reached through a view. Several cases reopen a block by name
 * after a change, since the name, the mapping and the views have separate lifetimes. Failures show
 * as an empty result or false, with the reason in GetLastError.
 */
#include "platform/core/Errors.h"
#include "platform/ipc/SharedMapping.h"

#include "IpcTestSupport.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

using ipc_test::Join;
using ipc_test::Spawn;

constexpr char16_t kName[] = u"Global\\{258FB4BD-2668-46b7-A0CF-B560D0596985}_map";

// The cases reuse kName, and OpenChecksPresenceSizeAndAccess expects it to be absent at its start,
// so blocks must not carry over from one case to the next.
class SharedMappingTest : public ipc_test::MachineRoot {};

TEST_F(SharedMappingTest, BytesWrittenByOneProcessAreReadByAnother) {
  auto mapping = SharedMapping::Create(kName, 20);
  ASSERT_TRUE(mapping);
  auto view = mapping->MapView(ObjectAccess::kReadWrite);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->Size(), 20u);
  auto* words = view->As<std::uint32_t>();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(words[i], 0u) << "a new block starts zeroed";

  pid_t writer = Spawn([] {
    // The last argument is the size the opener expects; the reader further down leaves it out and
    // finds the block's own size, 20.
    auto other = SharedMapping::Open(kName, ObjectAccess::kReadWrite, {}, 20);
    if (!other) return 1;
    auto otherView = other->MapView(ObjectAccess::kReadWrite);
    if (!otherView) return 2;
    auto* w = otherView->As<std::uint32_t>();
    w[1] = 0;
    w[2] = 613;
    w[3] = 42;
    // Word 0 is stored last and with release order, so a concurrent reader that loads the 3 with
    // acquire order would also see words 1 to 3. Here Join already orders the two processes.
    std::atomic_ref<std::uint32_t>(w[0]).store(3, std::memory_order_release);
    return 0;
  });
  ASSERT_EQ(Join(writer), 0);
  EXPECT_EQ(words[0], 3u);
  EXPECT_EQ(words[2], 613u);
  EXPECT_EQ(words[3], 42u);

  words[4] = 0xA5A5A5A5u;
  pid_t reader = Spawn([] {
    auto other = SharedMapping::Open(kName, ObjectAccess::kRead);
    if (!other || other->Size() != 20) return 1;
    auto otherView = other->MapView(ObjectAccess::kRead);
    return otherView && otherView->As<std::uint32_t>()[4] == 0xA5A5A5A5u ? 0 : 2;
  });
  EXPECT_EQ(Join(reader), 0);
}

TEST_F(SharedMappingTest, AViewOutlivesItsMapping) {
  std::optional<MappedView> view;
  {
    auto mapping = SharedMapping::Create(u"x", 8);
    ASSERT_TRUE(mapping);
    view = mapping->MapView(ObjectAccess::kReadWrite);
  }
  ASSERT_TRUE(view);
  view->As<char>()[7] = 'z';
  // The mapping object is gone by now, so this open succeeds only because destroying a mapping
  // leaves the block under its name.
  auto again = SharedMapping::Open(u"x", ObjectAccess::kRead);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->MapView(ObjectAccess::kRead)->As<char>()[7], 'z');
}

TEST_F(SharedMappingTest, AMappingAssignedOverAnotherTakesItsBlock) {
  auto first = SharedMapping::Create(u"first", 8);
  auto second = SharedMapping::Create(u"second", 16);
  ASSERT_TRUE(first && second);
  // Copied before the move, as second can no longer be asked for its path afterwards.
  const std::string secondPath = second->Path();
  *first = std::move(*second);
  EXPECT_EQ(first->Size(), 16u);
  EXPECT_EQ(first->Path(), secondPath);
  EXPECT_TRUE(first->MapView(ObjectAccess::kReadWrite));
}

TEST_F(SharedMappingTest, OpenChecksPresenceSizeAndAccess) {
  EXPECT_FALSE(SharedMapping::Open(kName, ObjectAccess::kRead));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The temporary mapping is destroyed at the end of this statement; the opens below rely on the
  // block staying behind.
  ASSERT_TRUE(SharedMapping::Create(kName, 20));
  EXPECT_FALSE(SharedMapping::Open(kName, ObjectAccess::kRead, {}, 1024));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  auto readOnly = SharedMapping::Open(kName, ObjectAccess::kRead, {}, 20);
  ASSERT_TRUE(readOnly);
  EXPECT_FALSE(readOnly->MapView(ObjectAccess::kReadWrite));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SharedMapping::Create(u"empty", 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SharedMappingTest, TwoMachineRootsDoNotShareAnObject) {
  auto first = SharedMapping::Create(kName, 4);
  ASSERT_TRUE(first);
  first->MapView(ObjectAccess::kReadWrite)->As<char>()[0] = 'A';

  {
    // While other is alive, names resolve in its root. second is declared later and so is
    // destroyed before that root goes.
    keepline::testing::TempMachineRoot other(keepline::testing::TempMachineRoot::Layout::Empty);
    EXPECT_FALSE(SharedMapping::Open(kName, ObjectAccess::kRead));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    auto second = SharedMapping::Create(kName, 4);
    ASSERT_TRUE(second) << "the same name is free in another root";
    second->MapView(ObjectAccess::kReadWrite)->As<char>()[0] = 'B';
  }  // back to this test's root

  // Opened by name again rather than read through first, which shows that lookups are back in the
  // outer root.
  auto again = SharedMapping::Open(kName, ObjectAccess::kRead);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->MapView(ObjectAccess::kRead)->As<char>()[0], 'A');
}

TEST_F(SharedMappingTest, DispositionsDecideWhatAnExistingBlockGets) {
  auto original = SharedMapping::Create(kName, 20);
  ASSERT_TRUE(original);
  auto originalView = original->MapView(ObjectAccess::kReadWrite);
  originalView->As<char>()[0] = 'o';

  EXPECT_FALSE(SharedMapping::Create(kName, 20, {CreateDisposition::kCreateNew}));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  auto reused = SharedMapping::Create(kName, 20, {CreateDisposition::kOpenOrCreate});
  ASSERT_TRUE(reused);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(reused->MapView(ObjectAccess::kRead)->As<char>()[0], 'o') << "the same block, data kept";

  auto resized = SharedMapping::Create(kName, 32, {CreateDisposition::kOpenOrCreate});
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->Size(), 32u);
  EXPECT_EQ(resized->MapView(ObjectAccess::kRead)->As<char>()[0], 0) << "a block of another size is replaced";

  auto replaced = SharedMapping::Create(kName, 20, {CreateDisposition::kCreateAlways});
  ASSERT_TRUE(replaced);
  // kCreateAlways over an existing name leaves ERROR_SUCCESS, while the reuse above left
  // ERROR_ALREADY_EXISTS: the last error tells the two successful creates apart.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(SharedMapping::Open(kName, ObjectAccess::kRead)->MapView(ObjectAccess::kRead)->As<char>()[0], 0);
  EXPECT_EQ(originalView->As<char>()[0], 'o') << "holders of the old block keep it";
}

TEST_F(SharedMappingTest, UnlinkRemovesOnlyTheSameBlock) {
  auto old = SharedMapping::Create(kName, 20);
  ASSERT_TRUE(old);
  auto replacement = SharedMapping::Create(kName, 20, {CreateDisposition::kCreateAlways});
  ASSERT_TRUE(replacement);
  // old and replacement share a name and a size, so Unlink has to compare the blocks themselves to
  // know that the name has moved on.
  EXPECT_FALSE(old->Unlink()) << "the name now belongs to the replacement";
  EXPECT_TRUE(SharedMapping::Open(kName, ObjectAccess::kRead));
  EXPECT_TRUE(replacement->Unlink());
  EXPECT_FALSE(SharedMapping::Open(kName, ObjectAccess::kRead));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace platform
