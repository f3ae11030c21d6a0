// The counting pass and the backup walk over real trees in a private machine
// root: walk order, odd names, links and pipes, unreadable and vanishing
// sources, single-file sources, drive roots and codes that stop the walk.
#include "auxcore/backup/SourceWalk.h"
#include "platform/core/FileTime.h"
#include "platform/core/String.h"
#include "platform/files/FaultEnv.h"
#include "platform/files/FileHandle.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::WriteWholeFile;

// Records every call as one line: "F <path>" a folder entry, "f <name>" a
// file entry (with "R" before it when booked from an attribute record),
// "D <path>" the item's data. Answers `code` from the call numbered
// `failAt` (counted from 1) on.
class RecordingTarget : public ISourceWalkTarget {
 public:
  int BookEntry(const WIN32_FIND_DATAW& record, const CString& path, DWORD kind) override {
    calls.push_back(std::string(kind == 101 ? "F " : "f ") + platform::ToUtf8(path.str()));
    if (kind == 101) folderAttributes.push_back(record.dwFileAttributes);
    if (kind == 100) sizes.push_back((static_cast<QWORD>(record.nFileSizeHigh) << 32) | record.nFileSizeLow);
    return Answer();
  }
  int BookEntryFromRecord(const FileAttributeRecord& record, const CString& name, DWORD kind) override {
    calls.push_back(std::string(kind == 101 ? "RF " : "Rf ") + platform::ToUtf8(name.str()));
    if (kind == 101) folderAttributes.push_back(record.attributes);
    return Answer();
  }
  int BackupItem(const CString& path) override {
    calls.push_back("D " + platform::ToUtf8(path.str()));
    if (onItem) onItem(path);
    return Answer();
  }

  std::vector<std::string> calls;
  std::vector<DWORD> folderAttributes;
  std::vector<QWORD> sizes;
  std::function<void(const CString&)> onItem;
  size_t failAt = 0;
  int code = 0;

 private:
  int Answer() const { return failAt != 0 && calls.size() >= failAt ? code : 0; }
};

class WalkTreeTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    fs::create_directories(Root().OnC("src"));
  }
  std::string P(const std::string& relative) { return Root().OnC("src/" + relative); }
  void File(const std::string& relative, const std::string& bytes) {
    fs::create_directories(fs::path(P(relative)).parent_path());
    WriteWholeFile(P(relative), bytes);
  }
  // Report files of a group, under C:\reports.
  void OpenReports() {
    fs::create_directories(Root().OnC("reports"));
    m_status = platform::CreateFileW(u"C:\\reports\\status", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, 0);
    m_report = platform::CreateFileW(u"C:\\reports\\report", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, 0);
    ASSERT_TRUE(m_status.IsValid());
    ASSERT_TRUE(m_report.IsValid());
  }
  SourceWalkReports Reports() { return {&m_status, &m_report, &m_errors}; }
  std::string ReportText(const char* name) {
    const std::string raw = keepline::testing::ReadWholeFile(Root().OnC(std::string("reports/") + name));
    std::u16string text;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
      text += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8));
    return platform::ToUtf8(text);
  }

  platform::FileHandle m_status, m_report;
  DWORD m_errors = 0;
};

// A name of 200 characters: long, but inside the 255 bytes Linux allows.
const std::string kLongName = std::string(196, 'v') + ".txt";
const std::string kUnicodeName = "ünïcødé 文件.txt";

TEST_F(WalkTreeTest, WalkBooksFilesBeforeSubfoldersAndKeepsLinksAsLinks) {
  File("a.txt", "alpha");
  File("empty.dat", "");
  File("name with spaces.txt", "spaces");
  File(kLongName, "long");
  File(kUnicodeName, "unicode");
  File("sub1/x.doc", "xdoc");
  File("sub1/deep/y.txt", "y");
  fs::create_directories(P("sub2"));
  fs::create_symlink("a.txt", P("linkfile"));
  fs::create_directory_symlink("sub1", P("linkdir"));
  fs::create_directory_symlink("..", P("sub1/deep/loop"));
  fs::create_symlink("missing", P("dangling"));
  ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0600));

  SourceSelection selection;
  RecordingTarget target;
  CSourceWalker walker(selection, &target);
  ASSERT_EQ(0, walker.BackupSourceTree(u"C:\\src", 1));

  const std::string u = kUnicodeName;
  const std::vector<std::string> expected = {
      "F C:\\src", "D C:\\src",
      "f a.txt", "D C:\\src\\a.txt",
      "f dangling", "D C:\\src\\dangling",
      "f empty.dat", "D C:\\src\\empty.dat",
      "f fifo", "D C:\\src\\fifo",
      "f linkdir", "D C:\\src\\linkdir",
      "f linkfile", "D C:\\src\\linkfile",
      "f name with spaces.txt", "D C:\\src\\name with spaces.txt",
      "f " + kLongName, "D C:\\src\\" + kLongName,
      "f " + u, "D C:\\src\\" + u,
      "F C:\\src\\sub1", "D C:\\src\\sub1",
      "f x.doc", "D C:\\src\\sub1\\x.doc",
      "F C:\\src\\sub1\\deep", "D C:\\src\\sub1\\deep",
      "f loop", "D C:\\src\\sub1\\deep\\loop",
      "f y.txt", "D C:\\src\\sub1\\deep\\y.txt",
      "F C:\\src\\sub2", "D C:\\src\\sub2",
  };
  EXPECT_EQ(expected, target.calls);
  for (DWORD attributes : target.folderAttributes) EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  // Links are entries of their own, whatever they name (the size is their
  // text's), and are never entered; the FIFO is an entry of its kind.
  EXPECT_EQ((std::vector<QWORD>{5, 7, 0, 0, 4, 5, 6, 4, 7, 4, 2, 1}), target.sizes);

  SourceWalkCounts counts;
  EXPECT_EQ(0, walker.CountSourceTree(u"C:\\src", 1, &counts));
  EXPECT_EQ(4u, counts.folderCount);
  EXPECT_EQ(12u, counts.fileCount);
  EXPECT_EQ(45u, counts.byteTotal);
}

TEST_F(WalkTreeTest, TypeFilterLeavesFilesOutButNeverFolders) {
  File("a.txt", "alpha");
  File("sub1/x.doc", "xdoc");
  File("sub1/README", "r");
  SourceSelection selection;
  selection.includeTypes = {u"*.doc"};
  RecordingTarget target;
  CSourceWalker walker(selection, &target);
  ASSERT_EQ(0, walker.BackupSourceTree(u"C:\\src", 1));
  EXPECT_EQ((std::vector<std::string>{"F C:\\src", "D C:\\src", "F C:\\src\\sub1", "D C:\\src\\sub1", "f x.doc",
                                      "D C:\\src\\sub1\\x.doc"}),
            target.calls);
  SourceWalkCounts counts;
  walker.CountSourceTree(u"C:\\src", 1, &counts);
  EXPECT_EQ(2u, counts.folderCount);
  EXPECT_EQ(1u, counts.fileCount);
  EXPECT_EQ(4u, counts.byteTotal);
}

// What the set stores at least, for the check of its volume count before
// it is written: only regular files of one name that are not sparse count,
// as a sparse file is stored as its data ranges, a hard-linked one perhaps
// once for several names, a link as its text.
TEST_F(WalkTreeTest, OnlyWholeFilesOfOneNameCountAsDataTheSetStoresWhole) {
  File("plain.bin", std::string(10000, 'p'));
  File("sub1/also.txt", "also");
  File("holes.bin", "start");
  ASSERT_EQ(0, ::truncate(P("holes.bin").c_str(), 8 << 20));
  File("linked.bin", std::string(3000, 'l'));
  ASSERT_EQ(0, ::link(P("linked.bin").c_str(), P("sub1/second.bin").c_str()));
  ASSERT_EQ(0, ::symlink("plain.bin", P("link").c_str()));
  struct Case {
    const char16_t* source;
    QWORD whole;
  } cases[] = {{u"C:\\src", 10004}, {u"C:\\src\\plain.bin", 10000}, {u"C:\\src\\holes.bin", 0},
               {u"C:\\src\\linked.bin", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.source));
    for (int threads : {1, 3}) {
      SourceWalkCounts counts;
      SourceSelection selection;
      CSourceWalker walker(selection, nullptr);
      walker.SetCountThreads(threads, nullptr);
      EXPECT_EQ(0, walker.CountSourceTree(c.source, 1, &counts));
      EXPECT_EQ(c.whole, counts.wholeFileBytes) << threads;
    }
  }
}

TEST_F(WalkTreeTest, UnreadableFolderCostsOneFailurePairInBothReportsAndTheWalkGoesOn) {
  File("sub1/x.doc", "x");
  File("sub1/deep/y.txt", "y");
  File("sub2/z.txt", "z");
  OpenReports();
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  faults.Fail(platform::FaultOp::ReadDir, P("sub1"), EACCES);

  SourceSelection selection;
  RecordingTarget target;
  CSourceWalker walker(selection, &target, Reports());
  ASSERT_EQ(0, walker.BackupSourceTree(u"C:\\src", 1));
  EXPECT_EQ((std::vector<std::string>{"F C:\\src", "D C:\\src", "F C:\\src\\sub2", "D C:\\src\\sub2", "f z.txt",
                                      "D C:\\src\\sub2\\z.txt"}),
            target.calls);
  EXPECT_EQ(1u, m_errors);
  for (const char* name : {"status", "report"}) {
    const std::string text = ReportText(name);
    EXPECT_NE(std::string::npos, text.find("KPL021; The File name: C:\\src\\sub1\r\nKPL022; Status: ")) << text;
    EXPECT_EQ(std::string::npos, text.find("deep")) << text;
  }

  // The counting pass skips the folder without a report line.
  SourceWalkCounts counts;
  CSourceWalker counter(selection, nullptr);
  EXPECT_EQ(0, counter.CountSourceTree(u"C:\\src", 1, &counts));
  EXPECT_EQ(3u, counts.folderCount);
  EXPECT_EQ(1u, counts.fileCount);
}

TEST_F(WalkTreeTest, SourcesThatVanishDuringTheWalk) {
  File("a.txt", "a");
  File("b.txt", "b");
  File("z.txt", "z");
  File("sub/d.txt", "d");
  OpenReports();
  SourceSelection selection;
  RecordingTarget target;
  // b.txt goes away before the listing reaches it: it is simply not met.
  // The folder sub was met (it sorts before z.txt) and goes away before
  // its turn: that costs a failure pair.
  target.onItem = [&](const CString& path) {
    if (path == u"C:\\src\\a.txt") fs::remove(P("b.txt"));
    if (path == u"C:\\src\\z.txt") fs::remove_all(P("sub"));
  };
  CSourceWalker walker(selection, &target, Reports());
  ASSERT_EQ(0, walker.BackupSourceTree(u"C:\\src", 1));
  EXPECT_EQ((std::vector<std::string>{"F C:\\src", "D C:\\src", "f a.txt", "D C:\\src\\a.txt", "f z.txt",
                                      "D C:\\src\\z.txt"}),
            target.calls);
  EXPECT_EQ(1u, m_errors);
  EXPECT_NE(std::string::npos, ReportText("status").find("KPL021; The File name: C:\\src\\sub\r\nKPL022; Status: "));

  // A source that is gone before the walk is one failure; a link to
  // nothing was left behind on purpose and is passed over quietly.
  fs::create_symlink("nothing", Root().OnC("dangling"));
  target.calls.clear();
  EXPECT_EQ(0, walker.BackupSourceTree(u"C:\\gone", 1));
  EXPECT_EQ(0, walker.BackupSourceTree(u"C:\\dangling", 1));
  EXPECT_TRUE(target.calls.empty());
  EXPECT_EQ(2u, m_errors);
  EXPECT_NE(std::string::npos, ReportText("report").find("KPL021; The File name: C:\\gone\r\nKPL022; Status: "));
  SourceWalkCounts counts;
  EXPECT_EQ(-1, walker.CountSourceTree(u"C:\\gone", 1, &counts));
}

TEST_F(WalkTreeTest, SingleFileSourceBooksItsParentFolderThenTheFile) {
  File("one.txt", "12345");
  WriteWholeFile(Root().OnC("top.txt"), "top");
  RecordingTarget target;
  SourceSelection selection;
  CSourceWalker walker(selection, &target);
  ASSERT_EQ(0, walker.BackupSourceTree(u"C:\\src\\one.txt", 1));
  ASSERT_EQ(0, walker.BackupSourceTree(u"C:\\top.txt", 1));
  EXPECT_EQ((std::vector<std::string>{"RF C:\\src", "Rf one.txt", "D C:\\src\\one.txt", "RF C:", "Rf top.txt",
                                      "D C:\\top.txt"}),
            target.calls);
  for (DWORD attributes : target.folderAttributes) EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);

  // A filtered-out single file books nothing.
  selection.excludeTypes = {u"*.txt"};
  target.calls.clear();
  EXPECT_EQ(0, walker.BackupSourceTree(u"C:\\src\\one.txt", 1));
  EXPECT_TRUE(target.calls.empty());
}

TEST_F(WalkTreeTest, DriveRootIsListedWithoutDotRecordsAndALinkedSourceIsFollowed) {
  Root().WritePlatformIni("[drives]\nC=c\nD=d\n");
  fs::create_directories(Root().Under("d/folder"));
  WriteWholeFile(Root().Under("d/first.txt"), "1");
  WriteWholeFile(Root().Under("d/folder/inner.txt"), "22");
  fs::create_directories(Root().Under("e"));

  RecordingTarget target;
  SourceSelection selection;
  CSourceWalker walker(selection, &target);
  ASSERT_EQ(0, walker.BackupSourceTree(u"D:\\", 1));
  EXPECT_EQ((std::vector<std::string>{"F D:\\", "D D:\\", "f first.txt", "D D:\\first.txt", "F D:\\folder",
                                      "D D:\\folder", "f inner.txt", "D D:\\folder\\inner.txt"}),
            target.calls);
  // The root's entry describes the root, not its first child.
  ASSERT_FALSE(target.folderAttributes.empty());
  EXPECT_TRUE(target.folderAttributes[0] & FILE_ATTRIBUTE_DIRECTORY);
  SourceWalkCounts counts;
  walker.CountSourceTree(u"D:\\", 1, &counts);
  EXPECT_EQ(2u, counts.folderCount);
  EXPECT_EQ(2u, counts.fileCount);

  // A selected path that is itself a link to a folder is walked.
  fs::create_directory_symlink(Root().Under("d/folder"), Root().OnC("linked"));
  target.calls.clear();
  ASSERT_EQ(0, walker.BackupSourceTree(u"C:\\linked", 1));
  EXPECT_EQ((std::vector<std::string>{"F C:\\linked", "D C:\\linked", "f inner.txt", "D C:\\linked\\inner.txt"}),
            target.calls);
}

TEST_F(WalkTreeTest, ACodeFromABookingOrThePipelineStopsTheWalkAtOnce) {
  File("a.txt", "a");
  File("b.txt", "b");
  File("sub/c.txt", "c");
  struct Case {
    size_t failAt;
    int code;
    size_t calls;
  };
  // 3: the booking of a.txt (a cancel seen there); 4: a.txt's data (a write
  // failure of the sink); 1: the folder's own booking.
  for (const Case& c : {Case{3, 1121, 3}, Case{4, 1133, 4}, Case{1, 1102, 1}}) {
    RecordingTarget target;
    target.failAt = c.failAt;
    target.code = c.code;
    SourceSelection selection;
    CSourceWalker walker(selection, &target);
    EXPECT_EQ(c.code, walker.BackupSourceTree(u"C:\\src", 1)) << c.failAt;
    EXPECT_EQ(c.calls, target.calls.size()) << c.failAt;
  }
}

// Lists folders through its target and notes every listing made on a thread
// that is neither the one that asked for the count nor inside the scope the
// count's own threads are given (where a job's threads take its user).
class ScopeCheckingEnv : public platform::EnvWrapper {
 public:
  ScopeCheckingEnv() : platform::EnvWrapper(nullptr), m_caller(std::this_thread::get_id()) {}
  int OpenDir(const std::string& path, int* fd, std::vector<platform::DirEntry>* entries) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const std::thread::id self = std::this_thread::get_id();
      if (self != m_caller && !InScope()) ++outside;
      threads.insert(self);
    }
    return EnvWrapper::OpenDir(path, fd, entries);
  }
  static bool& InScope() {
    thread_local bool in = false;
    return in;
  }
  int outside = 0;
  std::set<std::thread::id> threads;

 private:
  std::thread::id m_caller;
  std::mutex m_lock;
};

TEST_F(WalkTreeTest, CountingOnSeveralThreadsGivesTheTotalsOfOneInsideTheirScope) {
  // 6 folders of 5 of 4 (156 in all, the source besides), files of sizes
  // that tell them apart, links and a FIFO among them (a link is an item of
  // its own, also one to a folder), and one folder unreadable.
  QWORD bytes = 0, files = 0, docs = 0, docBytes = 0;
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 5; ++b) {
      for (int c = 0; c < 4; ++c) {
        const std::string folder = "d" + std::to_string(a) + "/s" + std::to_string(b) + "/t" + std::to_string(c);
        fs::create_directories(P(folder));
        const int n = (a * 7 + b * 3 + c) % 6;
        for (int i = 0; i < n; ++i) {
          const bool doc = i % 3 == 0;
          const std::string body(static_cast<size_t>(a * 100 + b * 10 + c + i), 'x');
          File(folder + "/f" + std::to_string(i) + (doc ? ".doc" : ".txt"), body);
          if (folder.rfind("d2/s3", 0) == 0) continue;  // unreadable below
          ++files;
          bytes += body.size();
          if (doc) {
            ++docs;
            docBytes += body.size();
          }
        }
      }
    }
  }
  File("top.txt", "12345");
  fs::create_symlink(P("top.txt"), P("d1/link-to-top"));
  fs::create_directory_symlink(P("d4"), P("d0/s0/link-to-d4"));
  ASSERT_EQ(0, ::mkfifo(P("d5/fifo").c_str(), 0600));
  files += 4;  // the file, the links (each its text's size) and the FIFO
  bytes += 5 + P("top.txt").size() + P("d4").size();

  ScopeCheckingEnv checker;
  platform::FaultEnv faults(&checker);
  platform::ScopedEnv scope(faults);
  faults.Fail(platform::FaultOp::ReadDir, P("d2/s3"), EACCES);
  const FILETIME later = [] {
    FILETIME now;
    platform::GetSystemTimeAsFileTime(&now);
    const QWORD t = ((static_cast<QWORD>(now.dwHighDateTime) << 32) | now.dwLowDateTime) + 36000000000ull;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};  // an hour on
  }();

  struct Case {
    const char* what;
    std::vector<CString> include;
    int mode;
    QWORD files, bytes;
  };
  // The unreadable folder itself is counted (its listing fails), its four
  // subfolders are not.
  const QWORD folders = 1 + 6 + 30 + 120 - 4;
  const std::vector<Case> cases = {
      {"all", {}, 1, files, bytes},
      {"*.doc only", {u"*.doc"}, 1, docs, docBytes},
      {"nothing changed since", {}, kWalkModeIncremental, 0, 0},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 2, 3, 8}) {
      SourceSelection selection;
      selection.includeTypes = c.include;
      if (c.mode == kWalkModeIncremental) selection.previousSetTime = &later;
      CSourceWalker walker(selection, nullptr);
      std::atomic<int> scoped{0};  // the helpers count themselves at once
      walker.SetCountThreads(threads, [&](const std::function<void()>& body) {
        ScopeCheckingEnv::InScope() = true;
        ++scoped;
        body();
        ScopeCheckingEnv::InScope() = false;
      });
      checker.threads.clear();
      SourceWalkCounts counts;
      ASSERT_EQ(0, walker.CountSourceTree(u"C:\\src", c.mode, &counts)) << c.what << " " << threads;
      EXPECT_EQ(folders, counts.folderCount) << c.what << " " << threads;
      EXPECT_EQ(c.files, counts.fileCount) << c.what << " " << threads;
      EXPECT_EQ(c.bytes, counts.byteTotal) << c.what << " " << threads;
      EXPECT_EQ(threads - 1, scoped.load()) << c.what;
      EXPECT_LE(checker.threads.size(), static_cast<size_t>(threads)) << c.what;
    }
  }
  EXPECT_EQ(0, checker.outside) << "a folder was listed outside the threads' scope";
}

TEST_F(WalkTreeTest, ACountThreadThatThrowsEndsTheCountWithItsException) {
  for (int i = 0; i < 40; ++i) File("d" + std::to_string(i) + "/f.txt", "x");
  SourceSelection selection;
  CSourceWalker walker(selection, nullptr);
  walker.SetCountThreads(4, [](const std::function<void()>&) { throw std::runtime_error("no user for the thread"); });
  SourceWalkCounts counts;
  EXPECT_THROW(walker.CountSourceTree(u"C:\\src", 1, &counts), std::runtime_error);
}

}  // namespace
