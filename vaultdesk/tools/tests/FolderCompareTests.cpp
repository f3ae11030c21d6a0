#include "vaultdesk/tools/FolderCompare.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace vaultdesk::tools;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

class FolderCompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_work = fs::temp_directory_path() / ("tools-compare-" + std::to_string(::getpid()));
    fs::create_directories(m_work / "profile");
  }
  void TearDown() override { fs::remove_all(m_work); }
  void File(const std::string& relative, const std::string& bytes) {
    fs::create_directories((m_work / relative).parent_path());
    WriteWholeFile((m_work / relative).string(), bytes);
  }
  std::string Path(const std::string& relative) const { return (m_work / relative).string(); }
  // The result file as UTF-8, through iconv.
  std::string ResultText() const {
    const auto r = RunProgram({"iconv", "-f", "UTF-16", "-t", "UTF-8", Path("profile/~CmpDir.txt")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }
  fs::path m_work;
};

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(FolderCompareTest, TheResultFileListsWhatDiffFindsBetweenTheFramingLines) {
  for (int i = 0; i < 40; ++i) {
    const std::string name = "sub" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".txt";
    File("a/" + name, "same " + std::to_string(i));
    File("b/" + name, i % 7 == 0 ? "changed " + std::to_string(i) : "same " + std::to_string(i));
  }
  File("a/only in a.txt", "x");
  File("b/only-b/deep/n.txt", "y");
  File("a/grown.bin", std::string(100000, 'q'));
  File("b/grown.bin", std::string(100000, 'q') + "!");
  File("a/kind", "file here");
  fs::create_directories(m_work / "b/kind");
  File("a/\xc3\xa9t\xc3\xa9.txt", "1");
  File("b/\xc3\xa9t\xc3\xa9.txt", "2");

  const FolderCompareResult result = RunFolderCompare(Path("a"), Path("b"), Path("profile"), DIRDIFF_LIBRARY);
  ASSERT_TRUE(result.written);
  EXPECT_EQ(result.compareResult, 1);
  EXPECT_EQ(result.resultFile, Path("profile/~CmpDir.txt"));
  const std::string bytes = ReadWholeFile(result.resultFile);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  struct stat st {};
  ASSERT_EQ(::stat(result.resultFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string text = ResultText();
  const std::string head = "\r\n==== Begin of Comparison ====\r\nFile comparison in two folders:\r\n" + Path("a") +
                           "\r\n" + Path("b") + "\r\n\r\nResult: (only differences are listed)\r\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::string tail = "\r\n==== End of Comparison ====\r\n";
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string body = text.substr(head.size(), text.size() - head.size() - tail.size());

  const auto diff = RunProgram({"/usr/bin/env", "LC_ALL=C", "diff", "-rq", Path("a"), Path("b")});
  ASSERT_EQ(diff.exitCode, 1) << diff.output;
  EXPECT_EQ(SortedLines(body), SortedLines(diff.output));
  // Six changed files, two only on one side, a grown file, a kind, a name in UTF-8.
  EXPECT_EQ(SortedLines(body).size(), 11u);
}

TEST_F(FolderCompareTest, TheSameFolderTwiceHasNoDifferencesAndAMissingLibraryOnlyTheFrame) {
  File("a/x.txt", "x");
  const FolderCompareResult same = RunFolderCompare(Path("a"), Path("a"), Path("profile"), DIRDIFF_LIBRARY);
  ASSERT_TRUE(same.written);
  EXPECT_EQ(same.compareResult, 1);
  EXPECT_NE(ResultText().find("listed)\r\n\r\n==== End"), std::string::npos);

  // A longer earlier result is emptied first; a library that is missing,
  // or named without its folder, is not loaded.
  for (const std::string& library : {Path("no/libDirdiff.so"), std::string("libDirdiff.so")}) {
    const FolderCompareResult none = RunFolderCompare(Path("a"), Path("profile"), Path("profile"), library);
    ASSERT_TRUE(none.written);
    EXPECT_EQ(none.compareResult, 0);
    const std::string text = ResultText();
    const std::string end = "listed)\r\n\r\n==== End of Comparison ====\r\n";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_EQ(text.find("Only in"), std::string::npos);
  }
}

TEST_F(FolderCompareTest, ALinkPlantedAtTheResultNameIsNotFollowed) {
  File("a/x.txt", "x");
  File("victim.txt", "keep me");
  fs::create_symlink(m_work / "victim.txt", m_work / "profile/~CmpDir.txt");
  const FolderCompareResult result = RunFolderCompare(Path("a"), Path("a"), Path("profile"), DIRDIFF_LIBRARY);
  EXPECT_FALSE(result.written);
  EXPECT_EQ(ReadWholeFile(Path("victim.txt")), "keep me");
  EXPECT_TRUE(fs::is_symlink(m_work / "profile/~CmpDir.txt"));
  // A dangling link is not followed to make a file either.
  fs::remove(m_work / "profile/~CmpDir.txt");
  fs::create_symlink(m_work / "made.txt", m_work / "profile/~CmpDir.txt");
  EXPECT_FALSE(RunFolderCompare(Path("a"), Path("a"), Path("profile"), DIRDIFF_LIBRARY).written);
  EXPECT_FALSE(fs::exists(m_work / "made.txt"));
}

TEST_F(FolderCompareTest, TheFoldersAreCheckedBeforeTheCompare) {
  File("a/x.txt", "x");
  std::string bad;
  struct Case {
    std::string first, second;
    UINT message;
    std::string bad;
  } cases[] = {
      {"", Path("a"), 323, ""},
      {Path("a"), "", 323, ""},
      {Path("a"), Path("missing"), 324, Path("missing")},
      {Path("a/x.txt"), Path("a"), 324, Path("a/x.txt")},
      {Path("a"), Path("a"), 0, ""},
  };
  for (const Case& c : cases) {
    bad.clear();
    EXPECT_EQ(CheckCompareFolders(c.first, c.second, &bad), c.message) << c.first << " " << c.second;
    EXPECT_EQ(bad, c.bad);
  }
}

}  // namespace
