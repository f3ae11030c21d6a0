// The real libAgendaaux.so, loaded and unloaded by processes of its own
// (the library stays mapped until its process ends, which is its detach).
#include "agendaaux/IdleHookSection.h"
#include "platform/ipc/SharedMapping.h"
#include "testing/TestSupport.h"

#include <cstring>

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::RunProgram;

// A block that cannot be opened fails the expectation and gives back an all-zero section. That
// never equals the initial values, whose last two fields are 0xFFFFFFFF, so a comparison after it
// fails as well.
IdleHookSection ReadSection() {
  IdleHookSection section{};
  auto mapping = platform::SharedMapping::Open(kIdleHookSectionName, platform::ObjectAccess::kRead);
  EXPECT_TRUE(mapping);
  if (!mapping) return section;
  auto view = mapping->MapView(platform::ObjectAccess::kRead);
  std::memcpy(&section, view->Data(), sizeof section);
  return section;
}

// Comparing raw bytes is exact here: five 32-bit fields fill the 20 bytes and leave no padding.
bool Same(const IdleHookSection& a, const IdleHookSection& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

int LoadAndUnload() { return RunProgram({AGENDAAUX_LOADER, AGENDAAUX_LIBRARY}, 30).exitCode; }

class AgendaauxTest : public MachineRootTest {};

TEST_F(AgendaauxTest, LoadAndUnloadWithoutHooksChangeNothingAndExportNothing) {
  ASSERT_EQ(LoadAndUnload(), 0);
  EXPECT_TRUE(Same(ReadSection(), kIdleHookSectionInitial));
  // The second run finds the block already made, so the library does not copy the initial values
  // in again; its detach must leave them as they are.
  ASSERT_EQ(LoadAndUnload(), 0);
  EXPECT_TRUE(Same(ReadSection(), kIdleHookSectionInitial));
}

TEST_F(AgendaauxTest, TheFirstUnloadReleasesHooksThatAnotherLoaderSet) {
  // This first run makes the block that is opened by name below.
  ASSERT_EQ(LoadAndUnload(), 0);
  {
    // Another loader of the shared section sets both handles.
    auto mapping = platform::SharedMapping::Open(kIdleHookSectionName, platform::ObjectAccess::kReadWrite);
    ASSERT_TRUE(mapping);
    auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
    view->As<IdleHookSection>()->firstHook = 0x1234;
    view->As<IdleHookSection>()->secondHook = 0x5678;
  }
  // The attach keeps an existing block's content, so 0x1234 and 0x5678 reach the detach, which
  // stores 0 over both.
  ASSERT_EQ(LoadAndUnload(), 0);
  const IdleHookSection after = ReadSection();
  EXPECT_EQ(after.firstHook, 0u);
  EXPECT_EQ(after.secondHook, 0u);
  EXPECT_EQ(after.unused1, 0xFFFFFFFFu);
  EXPECT_EQ(after.unused2, 0xFFFFFFFFu);
}

}  // namespace
