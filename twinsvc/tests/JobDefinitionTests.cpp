/*
 * Checks a job definition's defaults and setters, the choice of a free job number, the text form
 * of GUIDs, and the paths and folder modes of job files. The first three tests work on plain
 * values. The last needs the fixture, which prepares the drive map before a path is asked for, and
 * reads the modes back through the mapped Linux path.
 */
#include "twinsvc/JobDefinition.h"

#include "common/DataFolder.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

using namespace twinsvc;

namespace {

TEST(JobDefinition, Defaults) {
  JobDefinition d;
  EXPECT_EQ(d.id, 0);
  EXPECT_TRUE(d.retain_full_path);
  EXPECT_TRUE(d.synch_deletion);
  EXPECT_FALSE(d.active);
  EXPECT_FALSE(d.compression);
  EXPECT_EQ(d.revision, 0u);
  EXPECT_FALSE(d.filter.has_value());
  EXPECT_EQ(d.schedule.category, SC_UNDEFINED);
  EXPECT_TRUE(IsZeroGuid(d.destination_volume_id));
  d.set_category(SC_NOW);
  EXPECT_EQ(d.schedule.category, SC_CONTINUOUS);
  d.set_category(SC_WEEKLY);
  EXPECT_EQ(d.schedule.category, SC_WEEKLY);
  // A definition holds one filter, so the next call replaces this one. Lower-casing touches ASCII
  // letters only.
  d.set_filter(false, u"*.DOC\u00c4");
  d.set_filter(true, u"Report*.TXT");
  ASSERT_TRUE(d.filter.has_value());
  EXPECT_TRUE(d.filter->include);
  EXPECT_EQ(d.filter->pattern, CString(u"report*.txt"));
  EXPECT_EQ(LowerAscii(u"A\u00c4Z"), CString(u"a\u00c4z"));
}

TEST(JobDefinition, AllocateLowestFreeId) {
  struct Case {
    std::vector<INT> ids;
    // The lowest unused number from 1 up: 1, 2, 4 gives the gap 3, not 5. Zero, negatives and
    // duplicates do not count, so -5, 0, 1 gives 2.
    INT expected;
  } cases[] = {
      {{1, 2, 4}, 3}, {{2, 3}, 1}, {{}, 1}, {{3, 1, 2}, 4}, {{1, 1, 2}, 3}, {{-5, 0, 1}, 2}, {{2147483646, 1}, 2},
  };
  for (const Case& c : cases) {
    CString name;
    EXPECT_EQ(AllocateJobFileName(c.ids, &name), c.expected);
    CString expected;
    expected.Format(u"%d.xml", c.expected);
    EXPECT_EQ(name, expected);
  }
}

TEST(JobDefinition, GuidText) {
  GUID id = GuidFromString(u"0123abcd-4567-89EF-0123-456789abcdef");
  EXPECT_EQ(id.Data1, 0x0123abcdu);
  EXPECT_EQ(id.Data2, 0x4567);
  EXPECT_EQ(id.Data4[7], 0xef);
  EXPECT_EQ(GuidToString(id), CString(u"0123abcd-4567-89ef-0123-456789abcdef"));
  EXPECT_EQ(GuidToString(GUID{}), CString(u"00000000-0000-0000-0000-000000000000"));
  // Malformed text gives the zero GUID, so a caller cannot tell it from a real all-zero id.
  for (const char16_t* bad : {u"", u"{0123abcd-4567-89ef-0123-456789abcdef}", u"0123abcd-4567-89ef-0123-456789abcdeg",
                              u"0123abcd+4567-89ef-0123-456789abcdef", u"0123abcd-4567-89ef-0123-456789abcde"})
    EXPECT_TRUE(IsZeroGuid(GuidFromString(bad)));
}

class JobFilesTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
  }
};

// Returns 0 when the path does not map or stat fails, so a missing folder fails the mode checks.
mode_t ModeOf(const CString& windows) {
  auto linux = platform::ToLinuxPath(windows.str());
  struct stat st {};
  if (!linux || ::stat(linux->c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(JobFilesTest, PathsAndFolderModes) {
  ::umask(0);  // whatever the umask, the folders end up as the service needs them
  CString data = GetAppDataFolder();
  ASSERT_FALSE(data.IsEmpty());
  EXPECT_EQ(LogPath(5), data + u"\\shadow_data\\log\\5.log");
  EXPECT_EQ(CatalogPath(5), data + u"\\shadow_data\\catalog\\5.db");
  // This number is above the signed 32-bit range and must print unsigned, while the job number
  // below keeps its sign.
  EXPECT_EQ(HistoryPath(4000000000u), data + u"\\shadow_data\\history\\4000000000.txt");
  EXPECT_EQ(JobFilePath(-3), data + u"\\shadow_data\\job\\-3.xml");
  EXPECT_EQ(EnsureJobFolder(), 0u);
  ::umask(022);
  EXPECT_EQ(ModeOf(data + u"\\shadow_data"), 0755u);
  EXPECT_EQ(ModeOf(data + u"\\shadow_data\\job"), 0700u);
  EXPECT_EQ(ModeOf(data + u"\\shadow_data\\catalog"), 0700u);
  EXPECT_EQ(ModeOf(data + u"\\shadow_data\\log"), 0755u);
  EXPECT_EQ(ModeOf(data + u"\\shadow_data\\history"), 0755u);
}

}  // namespace
