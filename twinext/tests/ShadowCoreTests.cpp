// The shadow restore's items, catalog questions, menu and command line over
// fake jobs whose catalogs the service's own catalog code wrote.
#include "twinext/RestoreContext.h"
#include "twinext/ShadowCatalog.h"
#include "twinext/ShadowPaths.h"
#include "twinext/tests/TwinextTestSupport.h"

#include "platform/core/String.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace twinext_test {
namespace {

namespace fs = std::filesystem;
using keepline::testing::WriteWholeFile;

// Each test gets its own drive table: C:, D: and V: stand for the folders c, d and var below the
// machine root. D:\Backup\src\a.txt is therefore the file d/Backup/src/a.txt there, and tests use
// the Windows form for restore calls and the Linux form for files they create.
class ShadowCoreTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* d : {"d", "var"}) fs::create_directories(Root().Under(d));
    Root().WritePlatformIni("[drives]\nC=c\nD=d\nV=var\n");
  }
  // Takes a path relative to the root in Linux form and creates its parent folders before the
  // file, so a test can name a deep path without preparing it.
  void Make(const std::string& relative, const std::string& bytes = "x") {
    fs::create_directories(fs::path(Root().Under(relative)).parent_path());
    WriteWholeFile(Root().Under(relative), bytes);
  }
  // Builds a new context per call, so the items of one path cannot leak into the next case. A file
  // item reads "1 file <selected> <- <original>"; a folder item stops after the selected path.
  std::vector<std::string> Items(FakeJobs& jobs, const std::u16string& path) {
    twinext::RestoreContext context(jobs);
    context.AddPath(path);
    std::vector<std::string> out;
    for (const auto& i : context.items())
      out.push_back(std::to_string(i.jobId) + (i.folder ? " folder " : " file ") + Utf8(i.selected) +
                    (i.folder ? "" : " <- " + Utf8(i.original)));
    return out;
  }
};

// Several files exist on disk but in no catalog, such as unknown.txt and a_b\f.txt. An empty
// result for them therefore comes from the catalog lookup and not from a missing file; gone.txt is
// the case for a path absent from the disk.
TEST_F(ShadowCoreTest, ItemsOfSelectedPaths) {
  // The copies on disk and the catalog of job 1 (destination D:\Backup).
  for (const char* f : {"d/Backup/src/a.txt", "d/Backup/src/sub/b.txt", "d/Backup/src/unknown.txt",
                        "d/Backup2/src/a.txt", "d/Backup/it's/f.txt", "d/Backup/aXb/f.txt", "d/Backup/a_b/f.txt",
                        "d/Backup/xyz/f.txt", "d/Backup/x%/g.txt", "d/Backup/gz/doc.txt.gz", "c/other/x.txt"})
    Make(f);
  const std::string cat1 = Root().Under("var/1.db"), cat2 = Root().Under("var/2.db");
  // The last pair names the copy doc.txt although the file on disk is doc.txt.gz, which sets up
  // the gzip case below.
  WriteCatalog(cat1, {{u"C:\\src\\a.txt", u"D:\\Backup\\src\\a.txt"},
                      {u"C:\\src\\sub\\b.txt", u"D:\\Backup\\src\\sub\\b.txt"},
                      {u"C:\\it's\\f.txt", u"D:\\Backup\\it's\\f.txt"},
                      {u"C:\\aXb\\f.txt", u"D:\\Backup\\aXb\\f.txt"},
                      {u"C:\\xyz\\f.txt", u"D:\\Backup\\xyz\\f.txt"},
                      {u"C:\\gz\\doc.txt", u"D:\\Backup\\gz\\doc.txt"}});
  // The second catalog claims the same copy as the first but with another source, so selecting
  // that one file has to give an item per job.
  WriteCatalog(cat2, {{u"C:\\two\\a.txt", u"D:\\Backup\\src\\a.txt"}});
  // What the tables below rely on, as sqlite3 reads the file.
  EXPECT_EQ(Sqlite3(cat1, "SELECT count(*) FROM backup_restore_file;"), "6\n");
  // Confirms that the stored name has no .gz, since the gzip case would prove nothing if the
  // catalog had kept the suffix.
  EXPECT_EQ(Sqlite3(cat1, "SELECT dst_base FROM backup_restore_file WHERE dst_prefix_id = "
                          "(SELECT id FROM directory WHERE path = 'D:\\Backup\\gz');"),
            "doc.txt\n");

  FakeJobs jobs;
  jobs.jobs.push_back({1, u"one", u"D:\\Backup", 2, cat1});
  // This destination lies inside that of job 1 and ends in a backslash, which must not affect
  // whether a path counts as below it.
  jobs.jobs.push_back({2, u"two", u"D:\\Backup\\src\\", 2, cat2});
  // The wildcard cases work in pairs: read as SQL LIKE patterns, a_b would match the catalogued
  // aXb and x% would match xyz. Their empty lists show that names are compared literally.
  struct Case {
    const char* what;
    std::u16string path;
    std::vector<std::string> items;
  } cases[] = {
      {"background of a destination folder", u"D:\\Backup\\src", {"1 folder D:\\Backup\\src", "2 folder D:\\Backup\\src"}},
      {"a folder below it", u"D:\\Backup\\src\\sub", {"1 folder D:\\Backup\\src\\sub"}},
      {"a file of two nested jobs", u"D:\\Backup\\src\\a.txt",
       {"1 file D:\\Backup\\src\\a.txt <- C:\\src\\a.txt", "2 file D:\\Backup\\src\\a.txt <- C:\\two\\a.txt"}},
      {"case ignored", u"D:\\BACKUP\\SRC\\SUB\\B.TXT", {"1 file D:\\BACKUP\\SRC\\SUB\\B.TXT <- C:\\src\\sub\\b.txt"}},
      {"outside every destination", u"C:\\other\\x.txt", {}},
      {"a sibling named like the destination", u"D:\\Backup2\\src\\a.txt", {}},
      {"a file the catalog does not know", u"D:\\Backup\\src\\unknown.txt", {}},
      {"a path that does not exist", u"D:\\Backup\\src\\gone.txt", {}},
      {"an apostrophe", u"D:\\Backup\\it's\\f.txt", {"1 file D:\\Backup\\it's\\f.txt <- C:\\it's\\f.txt"}},
      {"an apostrophe folder", u"D:\\Backup\\it's", {"1 folder D:\\Backup\\it's"}},
      {"'_' is no wildcard (file)", u"D:\\Backup\\a_b\\f.txt", {}},
      {"'_' is no wildcard (folder)", u"D:\\Backup\\a_b", {}},
      {"'%' is no wildcard", u"D:\\Backup\\x%", {}},
      {"gzip copy looked up without .gz", u"D:\\Backup\\gz\\doc.txt.gz", {"1 file D:\\Backup\\gz\\doc.txt.gz <- C:\\gz\\doc.txt"}},
      {"a path with ..", u"D:\\Backup\\src\\..\\src\\a.txt", {}},
      {"a relative path", u"Backup\\src\\a.txt", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Items(jobs, c.path), c.items) << c.what;

  // The gzip item restores from the name the catalog keeps.
  twinext::RestoreContext context(jobs);
  // The item keeps the selected name with .gz for display, while its copy field carries the name
  // without it.
  context.AddPath(u"D:\\Backup\\gz\\doc.txt.gz");
  // Stops the test here on a wrong count, because the next line indexes the first item.
  ASSERT_EQ(context.items().size(), 1u);
  EXPECT_EQ(Utf8(context.items()[0].copy), "D:\\Backup\\gz\\doc.txt");
}

// One selected path is tried against differing job lists. A bad job must lower the number of items
// without making AddPath fail.
TEST_F(ShadowCoreTest, FailingJobsAndCatalogsGiveFewerItems) {
  Make("d/Backup/src/a.txt");
  const std::string cat = Root().Under("var/1.db");
  WriteCatalog(cat, {{u"C:\\src\\a.txt", u"D:\\Backup\\src\\a.txt"}});
  // 4096 bytes of the letter j make a file that opens normally but is no database, unlike the
  // empty catalog path, which gives no descriptor at all.
  Make("var/junk.db", std::string(4096, 'j'));
  const std::u16string path = u"D:\\Backup\\src\\a.txt";
  struct Case {
    const char* what;
    // The two trailing booleans in one case are mayPause and idFails. A failing id ends the loop,
    // so the good second job yields nothing, while an empty destination merely skips its job and
    // the second still gives one item.
    std::vector<FakeJob> jobs;
    bool reachable;
    size_t items;
  } cases[] = {
      {"good job", {{1, u"a", u"D:\\Backup", 2, cat}}, true, 1},
      {"service unreachable", {{1, u"a", u"D:\\Backup", 2, cat}}, false, 0},
      {"no catalog", {{1, u"a", u"D:\\Backup", 2, ""}}, true, 0},
      {"a file that is no catalog", {{1, u"a", u"D:\\Backup", 2, Root().Under("var/junk.db")}}, true, 0},
      {"an id that fails stops the loop", {{1, u"a", u"D:\\Backup", 2, cat, true, true}, {2, u"b", u"D:\\Backup", 2, cat}}, true, 0},
      {"a job without a destination", {{1, u"a", u"", 2, cat}, {2, u"b", u"D:\\Backup", 2, cat}}, true, 1},
  };
  for (const Case& c : cases) {
    FakeJobs jobs;
    jobs.jobs = c.jobs;
    jobs.reachable = c.reachable;
    twinext::RestoreContext context(jobs);
    context.AddPath(path);
    EXPECT_EQ(context.items().size(), c.items) << c.what;
  }
}

// Covers an embedded NUL and malformed UTF-8: a lead byte without its continuation, an overlong
// form, an encoded surrogate and a value above U+10FFFF. The length limit is tested on both sides,
// 32767 accepted and 32768 refused.
TEST_F(ShadowCoreTest, BadCatalogTextsAreRefused) {
  struct Case {
    // A std::string with an explicit length is needed for the NUL case; built from the bare
    // literal, the text would end at C:\a and pass.
    std::string text;
    bool ok;
  } cases[] = {
      {"C:\\plain", true},          {"C:\\caf\xc3\xa9", true},       {std::string("C:\\a\0b", 6), false},
      {"C:\\\xc3", false},          {"C:\\\xc0\xaf", false},         {"C:\\\xed\xa0\x80", false},
      {"C:\\\xf4\x90\x80\x80", false}, {std::string(32767, 'a'), true}, {std::string(32768, 'a'), false},
  };
  // The message is cut to 20 characters so that a failure of the long cases stays readable.
  for (const Case& c : cases) EXPECT_EQ(twinext::CheckedCatalogText(c.text).has_value(), c.ok) << c.text.substr(0, 20);
}

TEST_F(ShadowCoreTest, CollectionPastItsBudgetGivesNoEntry) {
  Make("d/Backup/src/a.txt");
  const std::string cat = Root().Under("var/1.db");
  WriteCatalog(cat, {{u"C:\\src\\a.txt", u"D:\\Backup\\src\\a.txt"}});
  FakeJobs jobs;
  // Three jobs share one destination and one catalog, so a single selected file gives three items.
  for (int i = 1; i <= 3; ++i) jobs.jobs.push_back({i, u"j", u"D:\\Backup", 2, cat});
  {
    twinext::RestoreContext context(jobs);
    EXPECT_TRUE(twinext::CollectItems(context, {u"D:\\Backup\\src\\a.txt"}));
    EXPECT_EQ(context.items().size(), 3u);
    const auto menu = twinext::BuildRestoreMenu(context);
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(Utf8(menu[0].text), "Qvr Keepline 5 Shadow Restore");
    ASSERT_EQ(menu[0].children.size(), 2u);
    EXPECT_EQ(Utf8(menu[0].children[0].text), "Original Location");
    EXPECT_EQ(menu[0].children[0].command, twinext::kRestoreOriginal);
    EXPECT_EQ(Utf8(menu[0].children[1].text), "Other Location");
    EXPECT_EQ(menu[0].children[1].command, twinext::kRestoreOther);
    EXPECT_EQ(Utf8(twinext::RestoreCommandHelp()), "Qvr Keepline 5 Shadow Quick Restore Utility");
  }
  jobs.itemDelayMs = 120;  // three jobs: past 300 ms
  // With the delay set, three Item calls need at least 3 x 120 = 360 ms, so CollectItems has to
  // report that it did not finish.
  twinext::RestoreContext slow(jobs);
  EXPECT_FALSE(twinext::CollectItems(slow, {u"D:\\Backup\\src\\a.txt"}));
  // Timing decides how many items were found before the stop, so both outcomes pass: no menu, or a
  // menu backed by at least one item.
  EXPECT_TRUE(twinext::BuildRestoreMenu(slow).empty() || !slow.items().empty());
  twinext::RestoreContext none(jobs);
  EXPECT_TRUE(twinext::BuildRestoreMenu(none).empty());
}

// Command 0 becomes --original and 1 becomes --other. The result is an argument vector, so a space
// or a semicolon in a path stays part of that one argument.
TEST(ShadowCommandLine, ArgumentVectors) {
  using V = std::vector<std::string>;
  EXPECT_EQ(twinext::RestoreCommandLine("/usr/lib/keepline/ShadowRestore", 0, {"/a b", "/c;rm -rf x"}),
            (V{"/usr/lib/keepline/ShadowRestore", "--original", "/a b", "/c;rm -rf x"}));
  // Entries that do not start with a slash are left out, which keeps "-rf" from being read as an
  // option.
  EXPECT_EQ(twinext::RestoreCommandLine("/x/ShadowRestore", 1, {"/d", "relative", "-rf"}),
            (V{"/x/ShadowRestore", "--other", "/d"}));
  // A program path that is not absolute gives an empty vector, as does the unknown command 2
  // below.
  EXPECT_TRUE(twinext::RestoreCommandLine("ShadowRestore", 0, {"/d"}).empty());
  EXPECT_TRUE(twinext::RestoreCommandLine("/x/ShadowRestore", 2, {"/d"}).empty());
}

TEST(ShadowPaths, JoinParentLastAndContainment) {
  using twinext::PathJoin, twinext::PathParent, twinext::PathLastComponent, twinext::PathIsUnder;
  // Separators at the seam collapse to one, whether they come from the left part, the right part
  // or both.
  EXPECT_EQ(Utf8(PathJoin(u"C:\\a\\", u"\\\\b\\c")), "C:\\a\\b\\c");
  EXPECT_EQ(Utf8(PathJoin(u"C:\\a", u"b")), "C:\\a\\b");
  // Trailing separators are dropped before the last component is cut, and so is the run in front
  // of it.
  EXPECT_EQ(Utf8(PathParent(u"C:\\a\\\\b\\\\")), "C:\\a");
  EXPECT_EQ(Utf8(PathParent(u"\\\\srv\\share\\x")), "\\\\srv\\share");
  // A server name alone has nothing above it, so the answer is empty.
  EXPECT_EQ(Utf8(PathParent(u"\\\\srv")), "");
  EXPECT_EQ(Utf8(PathLastComponent(u"C:\\a\\b.txt\\")), "b.txt");
  EXPECT_TRUE(PathIsUnder(u"D:\\backup\\x", u"D:\\Backup"));
  // A folder counts as under itself, with or without a trailing backslash; the next check shows
  // that a shared prefix such as Backup2 is not enough.
  EXPECT_TRUE(PathIsUnder(u"D:\\Backup", u"D:\\Backup\\"));
  EXPECT_FALSE(PathIsUnder(u"D:\\Backup2\\x", u"D:\\Backup"));
  struct Case {
    std::u16string path;
    // Plain means rooted at a drive or share, with no dot components, doubled separators, forward
    // slashes or second colon. A single trailing backslash is allowed.
    bool plain;
  } cases[] = {{u"C:\\a\\b", true},   {u"\\\\srv\\share\\a", true}, {u"C:\\a\\..\\b", false}, {u"C:\\a\\.\\b", false},
               {u"a\\b", false},      {u"\\a\\b", false},          {u"C:\\a\\\\b", false},   {u"C:\\a/b", false},
               {u"D:\\x\\C:\\y", false}, {u"C:\\a\\", true}};
  for (const Case& c : cases) EXPECT_EQ(twinext::IsPlainRootedPath(c.path), c.plain) << Utf8(c.path);
}

}  // namespace
}  // namespace twinext_test
