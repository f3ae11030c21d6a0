// The selection rules of the source walk: the type filter over file names,
// and the incremental date rule over write and change times of real files.
#include "auxcore/backup/SourceWalk.h"
#include "platform/core/FileTime.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::WriteWholeFile;

struct TypeCase {
  const char* name;
  std::vector<CString> include;
  std::vector<CString> exclude;
  const char16_t* path;
  int excluded;
};

TEST(WalkTypeFilter, TypesComeFromTheFileNameAndMatchWithoutCase) {
  const std::vector<TypeCase> cases = {
      {"include keeps its type whatever the case", {u"*.doc"}, {}, u"C:\\d\\report.DOC", 0},
      {"include drops other types", {u"*.doc"}, {}, u"C:\\d\\report.txt", 1},
      {"include drops names without type", {u"*.doc"}, {}, u"C:\\d\\README", 1},
      {"include takes the last dot only", {u"*.gz"}, {}, u"C:\\d\\a.tar.gz", 0},
      {"include of a longer type does not match a shorter", {u"*.docx"}, {}, u"C:\\d\\a.doc", 1},
      {"exclude *. drops names without type", {}, {u"*."}, u"C:\\d\\Makefile", 1},
      {"exclude *. keeps typed names", {}, {u"*."}, u"C:\\d\\main.c", 0},
      {"a pattern without dot stands for no type", {}, {u"Makefile"}, u"C:\\d\\LICENSE", 1},
      {"exclude drops its type", {}, {u"*.tmp", u"*.bak"}, u"C:\\d\\x.BAK", 1},
      {"exclude keeps others", {}, {u"*.tmp"}, u"C:\\d\\x.txt", 0},
      {"the include list wins over the exclude list", {u"*.txt"}, {u"*.txt"}, u"C:\\d\\x.txt", 0},
      {"no lists take everything", {}, {}, u"C:\\d\\anything.bin", 0},
      // A dotted folder lends its file no type.
      {"folder a.b does not type its file", {u"*.b"}, {}, u"C:\\a.b\\file", 1},
      {"file under a dotted folder counts as typeless", {}, {u"*."}, u"C:\\a.b\\file", 1},
      {"an empty pattern stands for no type", {u""}, {}, u"C:\\d\\plain", 0},
  };
  for (const TypeCase& c : cases) {
    SourceSelection selection;
    selection.includeTypes = c.include;
    selection.excludeTypes = c.exclude;
    CSourceWalker walker(selection, nullptr);
    EXPECT_EQ(c.excluded, walker.IsExcludedByType(c.path)) << c.name;
  }
}

class WalkDateRuleTest : public MachineRootTest {
 protected:
  // A file under C:\ with the given write and access times (seconds since
  // 1970); its change time is now, as for every file just made.
  CString MakeFile(const std::string& name, time_t writeTime, time_t accessTime) {
    const std::string linux = Root().OnC(name);
    WriteWholeFile(linux, "data");
    struct timespec times[2] = {{accessTime, 0}, {writeTime, 0}};
    EXPECT_EQ(0, utimensat(AT_FDCWD, linux.c_str(), times, 0));
    return CString((u"C:\\" + platform::FromUtf8(name)).c_str());
  }
  FILETIME ChangeTimeOf(const std::string& name) {
    struct stat st;
    EXPECT_EQ(0, ::stat(Root().OnC(name).c_str(), &st));
    return platform::TimespecToFileTime(st.st_ctim);
  }
  DWORD Count(const CString& path, const FILETIME* previous, int mode) {
    SourceSelection selection;
    selection.previousSetTime = previous;
    CSourceWalker walker(selection, nullptr);
    SourceWalkCounts counts;
    EXPECT_EQ(0, walker.CountSourceTree(path, mode, &counts));
    return counts.fileCount;
  }
};

TEST_F(WalkDateRuleTest, IncrementalRunsTakeWhatChangedAfterThePreviousSet) {
  const time_t now = time(nullptr);
  // Read after the set, written long before: the access time must not count.
  const CString readOnly = MakeFile("read.txt", now - 86400, now + 7200);
  // Moved into place with an old write time: its change time is new.
  const CString movedIn = MakeFile("moved.txt", now - 86400, now - 86400);

  const FILETIME afterEverything = platform::UnixToFileTime(now + 3600);
  const FILETIME yesterdayNoon = platform::UnixToFileTime(now - 43200);

  EXPECT_EQ(0u, Count(readOnly, &afterEverything, kWalkModeIncremental));
  EXPECT_EQ(1u, Count(movedIn, &yesterdayNoon, kWalkModeIncremental));
  // A full run, or an incremental one without a previous set, takes all.
  EXPECT_EQ(1u, Count(readOnly, &afterEverything, 1));
  EXPECT_EQ(1u, Count(readOnly, nullptr, kWalkModeIncremental));
}

TEST_F(WalkDateRuleTest, AFileChangedExactlyAtThePreviousSetTimeIsLeftOut) {
  const time_t now = time(nullptr);
  const CString path = MakeFile("same.txt", now - 600, now - 600);
  const FILETIME changed = ChangeTimeOf("same.txt");
  EXPECT_EQ(0u, Count(path, &changed, kWalkModeIncremental));
  const FILETIME justBefore = platform::U64ToFileTime(platform::FileTimeToU64(changed) - 1);
  EXPECT_EQ(1u, Count(path, &justBefore, kWalkModeIncremental));
}

}  // namespace
