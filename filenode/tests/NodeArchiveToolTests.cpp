// KeeplineNodeArchive over a real folder: store and list in both builds,
// a damaged archive and a failing disk.
#include "filenode/tests/NodeTestSupport.h"
#include "filenode/tools/FolderTree.h"
#include "platform/archive/ArchiveFile.h"
#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "testing/TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <utility>

namespace filenode::testing {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

class NodeArchiveTool : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tree = m_root.OnC("Photos");
    fs::create_directories(m_tree + "/2024/Summer");
    fs::create_directories(m_tree + "/empty");
    WriteWholeFile(m_tree + "/2024/Summer/beach.jpg", std::string(3000, 'b'));
    WriteWholeFile(m_tree + "/2024/notes.txt", "hello");
    WriteWholeFile(m_tree + "/caf\xC3\xA9.txt", "");
  }
  keepline::testing::TempMachineRoot m_root;
  std::string m_tree;
};

TEST_F(NodeArchiveTool, StoresAndListsAFolderInBothBuilds) {
  const std::string expected =
      "Photos\tD\n"
      "Photos\\2024\tD\n"
      "Photos\\2024\\notes.txt\t5\n"
      "Photos\\2024\\Summer\tD\n"
      "Photos\\2024\\Summer\\beach.jpg\t3000\n"
      "Photos\\caf\xC3\xA9.txt\t0\n"
      "Photos\\empty\tD\n";
  for (bool ansi : {false, true}) {
    SCOPED_TRACE(ansi ? "8-bit" : "UTF-16");
    const std::string archive = m_root.Under(ansi ? "a.arc" : "w.arc");
    std::vector<std::string> store = {NODE_ARCHIVE_TOOL, "store", m_tree, archive};
    std::vector<std::string> list = {NODE_ARCHIVE_TOOL, "list", archive};
    if (ansi) {
      store.insert(store.begin() + 2, "--ansi");
      list.insert(list.begin() + 2, "--ansi");
    }
    auto stored = RunProgram(store);
    ASSERT_EQ(stored.exitCode, 0) << stored.output;
    auto listed = RunProgram(list);
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_EQ(listed.output, expected);
    // The archive is the list's own form: a count of 1, then the root
    // introducing the extended node class.
    const std::string bytes = ReadWholeFile(archive);
    EXPECT_EQ(bytes.substr(0, 2 + 6 + 12), W(1) + NewClass("CFileNodeEx1"));
    // The other build reads it too.
    std::vector<std::string> other = {NODE_ARCHIVE_TOOL, "list", archive};
    if (!ansi) other.insert(other.begin() + 2, "--ansi");
    auto crossed = RunProgram(other);
    EXPECT_EQ(crossed.exitCode, 0) << crossed.output;
    EXPECT_EQ(crossed.output, expected);
  }
}

// On Linux two names that differ only in case are two files, and two such
// folders two folders: the archive keeps all of them, with their own sizes
// and children, and says nothing of leaving one out.
TEST_F(NodeArchiveTool, NamesThatDifferOnlyInCaseAreAllStored) {
  const std::string tree = m_root.OnC("Cases");
  WriteWholeFile(tree + "/X.h", "upper");
  WriteWholeFile(tree + "/x.h", "lower-longer");
  WriteWholeFile(tree + "/Dir/a", "1");
  WriteWholeFile(tree + "/dir/b", "22");
  const std::string archive = m_root.Under("cases.arc");
  auto stored = RunProgram({NODE_ARCHIVE_TOOL, "store", tree, archive});
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  EXPECT_EQ(stored.output, "");
  auto listed = RunProgram({NODE_ARCHIVE_TOOL, "list", archive});
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  std::set<std::string> lines;
  std::istringstream in(listed.output);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  const std::set<std::string> expected = {"Cases\tD",     "Cases\\Dir\tD",   "Cases\\Dir\\a\t1",
                                          "Cases\\dir\tD", "Cases\\dir\\b\t2", "Cases\\X.h\t5",
                                          "Cases\\x.h\t12"};
  EXPECT_EQ(lines, expected) << listed.output;
}

TEST_F(NodeArchiveTool, ABadArchiveExitsWithOneLineOfReason) {
  const std::string archive = m_root.Under("w.arc");
  ASSERT_EQ(RunProgram({NODE_ARCHIVE_TOOL, "store", m_tree, archive}).exitCode, 0);
  const std::string bytes = ReadWholeFile(archive);
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut", bytes.substr(0, bytes.size() / 2)},
      {"trailing bytes", bytes + "x"},
      {"unknown class", W(1) + NewClass("CWhatever") + "...."},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(archive, c.bytes);
    auto r = RunProgram({NODE_ARCHIVE_TOOL, "list", archive});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_NE(r.output.find("KeeplineNodeArchive: "), std::string::npos) << r.output;
  }
  auto missing = RunProgram({NODE_ARCHIVE_TOOL, "list", m_root.Under("none.arc")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(RunProgram({NODE_ARCHIVE_TOOL, "list"}).exitCode, 2);
  auto noFolder = RunProgram({NODE_ARCHIVE_TOOL, "store", m_root.Under("nothing"), archive});
  EXPECT_EQ(noFolder.exitCode, 1);
}

TEST_F(NodeArchiveTool, AFullDiskLeavesNoHalfArchive) {
  const std::string archive = m_root.Under("full/w.arc");
  fs::create_directories(m_root.Under("full"));
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  faults.DiskFullAfter(10, m_root.Under("full").c_str());
  CFileNodeListExT<char16_t> list;
  auto* root = new CFileNodeEx1T<char16_t>;
  root->SetFileName(u"x");
  list.AddTail(root);
  CArchive ar;
  list.Serialize(ar);
  list.RemoveFreeAll();
  std::string reason;
  EXPECT_NE(platform::StoreArchiveFile(archive, ar, &reason), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(fs::is_empty(m_root.Under("full")));
}

// Folders are listed by several threads at once: the tree, its archive and
// the entries left out must be those of a walk by one thread.
TEST_F(NodeArchiveTool, ParallelListingBuildsTheTreeOfOneLister) {
  const std::string tree = m_root.OnC("Many");
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 12; ++b) {
      const std::string dir = tree + "/top" + std::to_string(a) + "/sub" + std::to_string(b);
      fs::create_directories(dir + "/deep");
      for (int f = 0; f < 20; ++f) WriteWholeFile(dir + "/f" + std::to_string(f) + ".txt", std::string(f, 'x'));
      // Names that differ only in case: each kept, in the same order by any lister.
      WriteWholeFile(dir + "/Read.me", "a");
      WriteWholeFile(dir + "/deep/READ.ME", "b");
      WriteWholeFile(dir + "/deep/read.ME", "c");
    }
  }
  auto build = [&](unsigned listers, std::set<std::pair<std::string, std::string>>* leftOut) {
    std::string reason;
    auto root = BuildFolderTree<char16_t>(
        tree, &reason, [&](const std::string& path, const std::string& kept) { leftOut->insert({path, kept}); },
        listers);
    EXPECT_TRUE(root) << reason;
    if (!root) return std::string();
    CFileNodeListExT<char16_t> list;
    list.AddTail(root.get());
    CArchive ar;
    list.Serialize(ar);
    list.RemoveAll();
    root->FreeChildren();
    const std::string archive = m_root.Under("many" + std::to_string(listers) + ".arc");
    EXPECT_EQ(platform::StoreArchiveFile(archive, ar, &reason), ERROR_SUCCESS) << reason;
    return ReadWholeFile(archive);
  };
  // The first listing of a fresh folder moves its access time, which the
  // nodes record: one walk first, so that the walks compared meet the same times.
  std::set<std::pair<std::string, std::string>> leftAlone, leftTogether;
  build(1, &leftAlone);
  leftAlone.clear();
  const std::string alone = build(1, &leftAlone);
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(leftAlone.size(), 0u);
  for (int run = 0; run < 3; ++run) {
    leftTogether.clear();
    const std::string together = build(4, &leftTogether);
    EXPECT_TRUE(together == alone) << "archives of " << together.size() << " and " << alone.size() << " bytes differ";
    EXPECT_EQ(leftTogether, leftAlone);
  }
}

}  // namespace
}  // namespace filenode::testing
