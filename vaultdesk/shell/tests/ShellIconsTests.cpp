// The shell's icons by type, from the desktop's own MIME database and icon
// theme names, with our file types installed in a private data folder.
#include "vaultdesk/shell/ShellIcons.h"
#include "vaultdesk/shell/tests/ShellTestSupport.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vaultdesk {
namespace {

namespace fs = std::filesystem;

TEST(ShellIcons, TypesAndIconsComeFromTheDesktopDatabase) {
  if (keepline::testing::FindProgram("update-mime-database").empty()) GTEST_SKIP() << "shared-mime-info is missing";
  vaultdesk_test::TempDir dir;
  fs::create_directories(dir.Path() + "/mime/packages");
  fs::copy_file(std::string(KEEPLINE_SOURCE_DIR) + "/vaultdesk/desktop/keepline-vaultdesk.xml",
                dir.Path() + "/mime/packages/keepline-vaultdesk.xml");
  ASSERT_EQ(keepline::testing::RunProgram({"update-mime-database", dir.Path() + "/mime"}).exitCode, 0);
  // Set before the database is first read in this process.
  keepline::testing::ScopedEnvVar home("XDG_DATA_HOME", dir.Path().c_str());
  keepline::testing::ScopedEnvVar dirs("XDG_DATA_DIRS", (dir.Path() + ":/usr/share").c_str());
  fs::create_directories(dir.Path() + "/A folder");

  auto types = MakeDesktopShellTypes();
  ShellIconList list(*types);
  struct Case {
    const char* path;
    const char* firstIcon;  // nullptr: index 0
  } cases[] = {
      {".bjf", "application-x-keepline-job"},
      {"Daily.QBS", "application-x-keepline-qbs"},
      {"/nowhere/Disk_001.qpf", "application-x-keepline-qpf"},
      {"notes.txt", "text-plain"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const int index = list.SmallIconIndex(CString(c.path));
    if (!c.firstIcon) {
      EXPECT_EQ(index, 0) << c.path;
      continue;
    }
    ASSERT_GT(index, 0) << c.path;
    ASSERT_LT(static_cast<size_t>(index), list.Icons().size());
    EXPECT_EQ(list.Icons()[static_cast<size_t>(index)].front(), c.firstIcon) << c.path;
  }
  // One type, one entry.
  EXPECT_EQ(list.SmallIconIndex(u"x.bjf"), list.SmallIconIndex(u".bjf"));
  EXPECT_EQ(list.Icons()[0].front(), kGenericFileIcon);
  // An existing folder opens; a name alone does not.
  const int open = list.OpenIconIndex(CString((dir.Path() + "/A folder").c_str()));
  EXPECT_EQ(list.Icons()[static_cast<size_t>(open)].front(), kOpenFolderIcon);
  EXPECT_EQ(list.OpenIconIndex(u".bjf"), list.SmallIconIndex(u".bjf"));
}

}  // namespace
}  // namespace vaultdesk
