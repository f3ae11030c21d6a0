#include "twinsvc/JobCatalog.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/files/FaultEnv.h"
#include "twinsvc/implementation/EngineUtilities.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace twinsvc;

namespace {

// Reads the catalog with plain SQLite, as the shell extension does.
class Reader {
 public:
  explicit Reader(const std::string& path) { sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr); }
  ~Reader() { sqlite3_close(m_db); }
  std::vector<std::string> Rows(const char* sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(m_db);
      return rows;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += "|";
        const unsigned char* t = sqlite3_column_text(s, i);
        row += t ? reinterpret_cast<const char*>(t) : "";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(s);
    return rows;
  }
  std::set<std::string> Pairs() {
    auto rows = Rows("SELECT s.path || '\\' || f.src_base || ' -> ' || d.path || '\\' || f.dst_base FROM backup_restore_file f "
                     "JOIN directory s ON s.id = f.src_prefix_id JOIN directory d ON d.id = f.dst_prefix_id");
    return {rows.begin(), rows.end()};
  }
  std::set<std::string> Folders() {
    auto rows = Rows("SELECT path FROM directory");
    return {rows.begin(), rows.end()};
  }

 private:
  sqlite3* m_db = nullptr;
};

class CatalogTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    fs::create_directories(Root().OnC("catalog"));
    m_file = Root().OnC("catalog/1.db");
    ASSERT_EQ(m_catalog.Open(kPath), 0) << m_catalog.result_code();
  }
  static constexpr const char16_t* kPath = u"C:\\catalog\\1.db";
  JobCatalog m_catalog;
  std::string m_file;
};

TEST_F(CatalogTest, SchemaAsSharedWithTheShellExtension) {
  auto r = keepline::testing::RunProgram({"/usr/bin/sqlite3", m_file, ".schema"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output,
            "CREATE TABLE directory (id INTEGER PRIMARY KEY AUTOINCREMENT,path VARCHAR(32768) UNIQUE);\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE TABLE backup_restore_file (src_prefix_id INTEGER,src_base VARCHAR(256),dst_prefix_id INTEGER,"
            "dst_base VARCHAR(256),UNIQUE (src_prefix_id, src_base, dst_prefix_id, dst_base));\n"
            "CREATE TRIGGER before_delete_directory BEFORE DELETE ON directory BEGIN DELETE FROM backup_restore_file "
            "WHERE src_prefix_id=old.id OR dst_prefix_id=old.id; END;\n"
            "CREATE INDEX directory_path_nocase ON directory (path COLLATE NOCASE);\n");
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\data\\a.txt", u"E:\\backup\\data\\a.txt"), 0);
  r = keepline::testing::RunProgram({"/usr/bin/sqlite3", m_file,
                                     "SELECT id, path FROM directory; SELECT * FROM backup_restore_file;"});
  EXPECT_EQ(r.output, "1|C:\\data\n2|E:\\backup\\data\n1|a.txt|2|a.txt\n");
  // A second open keeps what is there.
  ASSERT_EQ(m_catalog.Open(kPath), 0);
  EXPECT_EQ(Reader(m_file).Pairs().size(), 1u);
}

TEST_F(CatalogTest, OperationsTable) {
  struct Step {
    const char* what;
    std::function<int(JobCatalog&)> run;
    int result;
  } steps[] = {
      {"add", [](JobCatalog& c) { return c.AddFilePair(u"C:\\data\\a.txt", u"E:\\backup\\data\\a.txt"); }, 0},
      {"add again", [](JobCatalog& c) { return c.AddFilePair(u"C:\\data\\a.txt", u"E:\\backup\\data\\a.txt"); }, -1},
      {"add in a sub folder", [](JobCatalog& c) { return c.AddFilePair(u"C:\\data\\sub\\b.txt", u"E:\\backup\\data\\sub\\b.txt"); }, 0},
      {"add next door", [](JobCatalog& c) { return c.AddFilePair(u"C:\\database\\c.txt", u"E:\\backup\\database\\c.txt"); }, 0},
      {"apostrophe", [](JobCatalog& c) { return c.AddFilePair(u"C:\\it's\\d'x.txt", u"E:\\backup\\it's\\d'x.txt"); }, 0},
      {"no backslash", [](JobCatalog& c) { return c.AddFilePair(u"plain", u"other"); }, 0},
      {"rename of unknown folders", [](JobCatalog& c) { return c.RenameFilePair(u"C:\\none\\a", u"C:\\none\\b", u"E:\\none\\a", u"E:\\none\\b"); }, -1},
      {"remove with an unknown folder", [](JobCatalog& c) { return c.RemoveFilePair(u"E:\\nowhere\\a.txt"); }, 0},
      {"rename without a matching row", [](JobCatalog& c) { return c.RenameFilePair(u"C:\\data\\zz", u"C:\\data\\yy", u"E:\\backup\\data\\zz", u"E:\\backup\\data\\yy"); }, 0},
      {"found without regard to case", [](JobCatalog& c) { return c.RenameFilePair(u"c:\\DATA\\A.TXT", u"C:\\data\\renamed.txt", u"e:\\backup\\data\\a.txt", u"E:\\backup\\data\\renamed.txt"); }, 0},
      {"remove a pair", [](JobCatalog& c) { return c.RemoveFilePair(u"E:\\backup\\it's\\D'X.TXT"); }, 0},
      {"remove the tree", [](JobCatalog& c) { return c.RemoveDirectoryTree(u"C:\\data"); }, 0},
      {"folder pair", [](JobCatalog& c) { return c.AddDirectoryPair(u"C:\\new", u"E:\\backup\\new"); }, 0},
      {"folder pair again", [](JobCatalog& c) { return c.AddDirectoryPair(u"C:\\NEW", u"E:\\backup\\new"); }, 0},
  };
  for (auto& s : steps) EXPECT_EQ(s.run(m_catalog), s.result) << s.what;
  Reader reader(m_file);
  EXPECT_EQ(reader.Pairs(), (std::set<std::string>{"C:\\database\\c.txt -> E:\\backup\\database\\c.txt", "\\ -> \\"}));
  EXPECT_EQ(reader.Folders(), (std::set<std::string>{"", "C:\\database", "C:\\it's", "C:\\new", "E:\\backup\\data",
                                                      "E:\\backup\\data\\sub", "E:\\backup\\database", "E:\\backup\\it's",
                                                      "E:\\backup\\new"}));
  EXPECT_EQ(reader.Rows("SELECT count(*) FROM backup_restore_file")[0], "2");
}

// A catalog made before folders had their index gets it at its next open,
// and folders are found as LIKE finds them: ASCII letters without regard to
// case, every other character (and "%", "_") as it is, the first row first.
TEST_F(CatalogTest, FoldersAreFoundAsLikeFindsThemAlsoInAnOlderCatalog) {
  ASSERT_EQ(m_catalog.Close(), 0);
  fs::remove(m_file);
  auto made = keepline::testing::RunProgram(
      {"/usr/bin/sqlite3", m_file,
       "CREATE TABLE directory (id INTEGER PRIMARY KEY AUTOINCREMENT,path VARCHAR(32768) UNIQUE);"
       "CREATE TABLE backup_restore_file (src_prefix_id INTEGER,src_base VARCHAR(256),dst_prefix_id INTEGER,"
       "dst_base VARCHAR(256),UNIQUE (src_prefix_id, src_base, dst_prefix_id, dst_base));"
       "INSERT INTO directory (path) VALUES ('C:\\Data\\\xc3\x84pfel'), ('E:\\Copy'), ('E:\\copy');"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_EQ(m_catalog.Open(kPath), 0) << m_catalog.result_code();
  Reader reader(m_file);
  EXPECT_EQ(reader.Rows("SELECT count(*) FROM sqlite_master WHERE name = 'directory_path_nocase'")[0], "1");
  ASSERT_EQ(m_catalog.AddFilePair(u"c:\\DATA\\\u00c4pfel\\a.txt", u"e:\\COPY\\a.txt"), 0);
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\Data\\\u00e4pfel\\b.txt", u"E:\\C_py\\b.txt"), 0);
  EXPECT_EQ(reader.Rows("SELECT s.id || ' ' || f.src_base || ' ' || d.id || ' ' || d.path FROM backup_restore_file f "
                        "JOIN directory s ON s.id = f.src_prefix_id JOIN directory d ON d.id = f.dst_prefix_id "
                        "ORDER BY f.src_base"),
            (std::vector<std::string>{"1 a.txt 2 E:\\Copy", "4 b.txt 5 E:\\C_py"}));
}

TEST_F(CatalogTest, WildcardsInNamesAreLiteral) {
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\aXb\\f.txt", u"E:\\aXb\\f.txt"), 0);
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\a_b\\f.txt", u"E:\\a_b\\f.txt"), 0);
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\x%\\one.txt", u"E:\\x%\\one.txt"), 0);
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\xylophone\\two.txt", u"E:\\xylophone\\two.txt"), 0);
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\x%\\1_2.txt", u"E:\\x%\\1_2.txt"), 0);
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\x%\\1X2.txt", u"E:\\x%\\1X2.txt"), 0);
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\back\\sl\\a\\b.txt", u"E:\\back\\sl\\a\\b.txt"), 0);

  EXPECT_EQ(m_catalog.RemoveDirectoryTree(u"C:\\a_b"), 0);
  EXPECT_EQ(m_catalog.RemoveFilePair(u"E:\\x%\\1_2.txt"), 0);
  EXPECT_EQ(m_catalog.RemoveDirectoryTree(u"E:\\x%"), 0);
  Reader reader(m_file);
  EXPECT_EQ(reader.Pairs(), (std::set<std::string>{"C:\\aXb\\f.txt -> E:\\aXb\\f.txt",
                                                    "C:\\xylophone\\two.txt -> E:\\xylophone\\two.txt",
                                                    "C:\\back\\sl\\a\\b.txt -> E:\\back\\sl\\a\\b.txt"}));
  EXPECT_EQ(reader.Folders().count("C:\\aXb"), 1u);
  EXPECT_EQ(reader.Folders().count("E:\\xylophone"), 1u);
  // A pair of "a_b" renamed does not touch "aXb".
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\a_b\\g.txt", u"E:\\a_b\\g.txt"), 0);
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\aXb\\g.txt", u"E:\\aXb\\g.txt"), 0);
  EXPECT_EQ(m_catalog.RenameFilePair(u"C:\\a_b\\g.txt", u"C:\\a_b\\h.txt", u"E:\\a_b\\g.txt", u"E:\\a_b\\h.txt"), 0);
  EXPECT_EQ(Reader(m_file).Pairs().count("C:\\aXb\\g.txt -> E:\\aXb\\g.txt"), 1u);
  EXPECT_EQ(Reader(m_file).Pairs().count("C:\\a_b\\h.txt -> E:\\a_b\\h.txt"), 1u);
}

TEST_F(CatalogTest, ClosedCatalogAndUntranslatableNames) {
  const char16_t lone[] = {u'C', u':', u'\\', u'a', 0xD800, u'\\', u'f', 0};
  EXPECT_EQ(m_catalog.AddFilePair(lone, u"E:\\x\\f"), -1);
  EXPECT_EQ(m_catalog.result_code(), SQLITE_MISMATCH);
  EXPECT_EQ(platform::GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_TRUE(Reader(m_file).Folders().empty());
  EXPECT_EQ(m_catalog.Close(), 0);
  EXPECT_EQ(m_catalog.result_code(), SQLITE_OK);
  EXPECT_EQ(m_catalog.AddFilePair(u"C:\\a\\b", u"E:\\a\\b"), -1);
  EXPECT_EQ(m_catalog.result_code(), SQLITE_MISUSE);
  EXPECT_EQ(m_catalog.RemoveFilePair(u"E:\\a\\b"), -1);
  EXPECT_EQ(m_catalog.RenameFilePair(u"a", u"b", u"c", u"d"), -1);
  EXPECT_EQ(m_catalog.RemoveDirectoryTree(u"C:\\a"), -1);
  EXPECT_EQ(m_catalog.AddDirectoryPair(u"C:\\a", u"E:\\a"), -1);
  EXPECT_EQ(m_catalog.Open(u"C:\\no\\such\\folder\\1.db"), -1);
  EXPECT_EQ(m_catalog.result_code(), SQLITE_CANTOPEN);

  // A file that is no database is refused and left as it is.
  const std::string junk(5000, 'j');
  keepline::testing::WriteWholeFile(Root().OnC("catalog/2.db"), junk);
  EXPECT_EQ(m_catalog.Open(u"C:\\catalog\\2.db"), -1);
  EXPECT_EQ(m_catalog.result_code(), SQLITE_NOTADB);
  EXPECT_EQ(m_catalog.AddFilePair(u"C:\\a\\b", u"E:\\a\\b"), -1);
  m_catalog.Close();
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("catalog/2.db")), junk);
}

TEST_F(CatalogTest, FaultsAtTheVfsSeamFailCleanlyAndPass) {
  ASSERT_EQ(m_catalog.AddFilePair(u"C:\\keep\\a.txt", u"E:\\keep\\a.txt"), 0);
  const std::string folder = Root().OnC("catalog");
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  struct Fault {
    const char* what;
    std::function<void()> install;
    int code;
  } cases[] = {
      {"full disk", [&] { faults.DiskFullAfter(0, folder); }, SQLITE_FULL},
      {"EIO on write", [&] { faults.Fail(platform::FaultOp::Write, folder, EIO); }, SQLITE_IOERR},
      {"EIO on read", [&] { faults.Fail(platform::FaultOp::Read, folder, EIO); }, SQLITE_IOERR},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.install();
    std::u16string src = u"C:\\new" + std::u16string(1, static_cast<char16_t>(u'0' + n)) + u"\\f.txt";
    EXPECT_EQ(m_catalog.AddFilePair(src.c_str(), u"E:\\new\\f.txt"), -1);
    EXPECT_EQ(m_catalog.result_code(), c.code);
    faults.Clear();
    EXPECT_EQ(Reader(m_file).Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(Reader(m_file).Pairs().size(), static_cast<size_t>(1 + n));
    EXPECT_EQ(m_catalog.AddFilePair(src.c_str(), u"E:\\new\\f.txt"), 0) << m_catalog.result_code();
    ++n;
  }
  // The catalog writes without syncs (synchronous = OFF), so a failing sync
  // has nothing to fail.
  int rule = faults.Fail(platform::FaultOp::Sync, folder, EIO);
  EXPECT_EQ(m_catalog.AddFilePair(u"C:\\sync\\f.txt", u"E:\\sync\\f.txt"), 0);
  EXPECT_EQ(faults.Hits(rule), 0);
  faults.Clear();
  // The catalog file cannot be opened.
  faults.Fail(platform::FaultOp::Open, folder, EACCES);
  JobCatalog other;
  EXPECT_EQ(other.Open(kPath), -1);
  EXPECT_EQ(other.result_code(), SQLITE_CANTOPEN);
}

TEST_F(CatalogTest, ALockHeldElsewhereDelaysAnInsertNeverLosesIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(m_file.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
      ::_exit(2);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    ::usleep(1000 * 1000);  // the other process's hold on the file
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(m_catalog.AddFilePair(u"C:\\locked\\a.txt", u"E:\\locked\\a.txt"), 0) << m_catalog.result_code();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Reader(m_file).Pairs().count("C:\\locked\\a.txt -> E:\\locked\\a.txt"), 1u);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(CatalogTest, BatchedPairsAreCommittedInBoundedBatchesEachWhole) {
  // An open batch: others read the file as it was, without waiting.
  ASSERT_EQ(m_catalog.AddFilePairBatched(u"C:\\b\\1.txt", u"E:\\b\\1.txt"), 0) << m_catalog.result_code();
  EXPECT_TRUE(m_catalog.batch_open());
  EXPECT_TRUE(Reader(m_file).Pairs().empty());
  // A pair there already (its folders found without regard to case): -1,
  // and the batch keeps what it had.
  EXPECT_EQ(m_catalog.AddFilePairBatched(u"C:\\B\\1.txt", u"e:\\B\\1.txt"), -1);
  EXPECT_EQ(m_catalog.result_code(), SQLITE_CONSTRAINT);
  ASSERT_EQ(m_catalog.AddFilePairBatched(u"C:\\b\\2.txt", u"E:\\b\\2.txt"), 0);
  // Any other operation writes the batch first, then runs on its own.
  EXPECT_EQ(m_catalog.RemoveFilePair(u"E:\\b\\1.txt"), 0);
  EXPECT_FALSE(m_catalog.batch_open());
  EXPECT_EQ(Reader(m_file).Pairs(), (std::set<std::string>{"C:\\b\\2.txt -> E:\\b\\2.txt"}));
  EXPECT_EQ(Reader(m_file).Folders(), (std::set<std::string>{"C:\\b", "E:\\b"}));

  // A batch never holds more than kBatchPairs pairs (it may close earlier,
  // when it grows old first).
  auto name = [](int i) { return platform::FromUtf8("\\f" + std::to_string(i)); };
  int inBatch = 0;
  for (int i = 0; i < 2 * JobCatalog::kBatchPairs; ++i) {
    ASSERT_EQ(m_catalog.AddFilePairBatched((u"C:\\many" + name(i)).c_str(), (u"E:\\many" + name(i)).c_str()), 0);
    ++inBatch;
    if (!m_catalog.batch_open()) inBatch = 0;
    ASSERT_LT(inBatch, JobCatalog::kBatchPairs);
  }
  EXPECT_EQ(m_catalog.CommitBatch(), 0);
  EXPECT_EQ(Reader(m_file).Pairs().size(), 1u + 2 * JobCatalog::kBatchPairs);
  // Old enough after kBatchMs: the next pair, or the owner's timer, commits it.
  ASSERT_EQ(m_catalog.AddFilePairBatched(u"C:\\t\\1.txt", u"E:\\t\\1.txt"), 0);
  EXPECT_EQ(m_catalog.CommitBatchIfDue(), 0);
  EXPECT_TRUE(m_catalog.batch_open());
  ::usleep((JobCatalog::kBatchMs + 20) * 1000);
  EXPECT_EQ(m_catalog.CommitBatchIfDue(), 0);
  EXPECT_FALSE(m_catalog.batch_open());
  ASSERT_EQ(m_catalog.AddFilePairBatched(u"C:\\t\\2.txt", u"E:\\t\\2.txt"), 0);
  ::usleep((JobCatalog::kBatchMs + 20) * 1000);
  ASSERT_EQ(m_catalog.AddFilePairBatched(u"C:\\t\\3.txt", u"E:\\t\\3.txt"), 0);
  EXPECT_FALSE(m_catalog.batch_open());
  EXPECT_EQ(Reader(m_file).Pairs().count("C:\\t\\3.txt -> E:\\t\\3.txt"), 1u);

  // A reader inside a read transaction holds the commit back; the commit
  // waits for it (the busy time-out) and loses nothing.
  ASSERT_EQ(m_catalog.AddFilePairBatched(u"C:\\r\\1.txt", u"E:\\r\\1.txt"), 0);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(m_file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM backup_restore_file;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread letGo([reader] {
    ::usleep(300 * 1000);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(m_catalog.CommitBatch(), 0) << m_catalog.result_code();
  letGo.join();
  sqlite3_close(reader);
  EXPECT_EQ(Reader(m_file).Pairs().count("C:\\r\\1.txt -> E:\\r\\1.txt"), 1u);
  // Closing writes what is open.
  ASSERT_EQ(m_catalog.AddFilePairBatched(u"C:\\c\\1.txt", u"E:\\c\\1.txt"), 0);
  EXPECT_EQ(m_catalog.Close(), 0);
  EXPECT_EQ(Reader(m_file).Pairs().count("C:\\c\\1.txt -> E:\\c\\1.txt"), 1u);
  EXPECT_EQ(Reader(m_file).Rows("PRAGMA integrity_check")[0], "ok");
}

// Operation k of the kill test: even k add a pair in new folders, odd k
// rename the pair of k - 1 into new folders.
std::u16string Src(int k) { return u"C:\\src\\g" + platform::FromUtf8(std::to_string(k)) + u"\\f.txt"; }
std::u16string Dst(int k) { return u"E:\\dst\\g" + platform::FromUtf8(std::to_string(k)) + u"\\f.txt"; }
std::u16string RenSrc(int k) { return u"C:\\ren\\h" + platform::FromUtf8(std::to_string(k)) + u"\\n.txt"; }
std::u16string RenDst(int k) { return u"E:\\ren\\h" + platform::FromUtf8(std::to_string(k)) + u"\\n.txt"; }

struct Expected {
  std::set<std::string> pairs, folders;
};
std::string U8(const std::u16string& s) { return platform::ToUtf8(s); }
std::string FolderOf(const std::u16string& s) { return U8(s.substr(0, s.rfind(u'\\'))); }

Expected After(int applied) {
  Expected e;
  for (int k = 0; k < applied; k += 2) {
    e.folders.insert(FolderOf(Src(k)));
    e.folders.insert(FolderOf(Dst(k)));
    if (k + 1 < applied) {
      e.folders.insert(FolderOf(RenSrc(k + 1)));
      e.folders.insert(FolderOf(RenDst(k + 1)));
      e.pairs.insert(U8(RenSrc(k + 1)) + " -> " + U8(RenDst(k + 1)));
    } else {
      e.pairs.insert(U8(Src(k)) + " -> " + U8(Dst(k)));
    }
  }
  return e;
}

TEST_F(CatalogTest, KilledMidWriteLeavesEveryOperationWholeOrAbsent) {
  m_catalog.Close();
  std::mt19937 random(12345);
  int applied = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(progress[0]);
      JobCatalog catalog;
      if (catalog.Open(kPath) != 0) ::_exit(2);
      for (int k = applied;; ++k) {
        int rc = k % 2 == 0 ? catalog.AddFilePair(Src(k).c_str(), Dst(k).c_str())
                            : catalog.RenameFilePair(Src(k - 1).c_str(), RenSrc(k).c_str(), Dst(k - 1).c_str(), RenDst(k).c_str());
        if (rc != 0) ::_exit(3);
        char c = 'k';
        if (::write(progress[1], &c, 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    int target = 1 + static_cast<int>(random() % 16);
    int done = 0;
    char buffer[64];
    while (done < target) {
      ssize_t n = ::read(progress[0], buffer, std::min<size_t>(sizeof buffer, static_cast<size_t>(target - done)));
      ASSERT_GT(n, 0) << "the writer stopped early";
      done += static_cast<int>(n);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The writer may have got further than the reports read so far before
    // the kill landed: what it reported after them counts too.
    for (ssize_t n; (n = ::read(progress[0], buffer, sizeof buffer)) > 0;) done += static_cast<int>(n);
    ::close(progress[0]);

    Reader reader(m_file);
    EXPECT_EQ(reader.Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(reader.Rows("SELECT count(*) FROM backup_restore_file WHERE src_prefix_id NOT IN (SELECT id FROM directory) "
                          "OR dst_prefix_id NOT IN (SELECT id FROM directory)")[0],
              "0");
    // Reported operations are there; the one under way is whole or absent.
    int reported = applied + done;
    Expected absent = After(reported), whole = After(reported + 1);
    auto pairs = reader.Pairs();
    auto folders = reader.Folders();
    bool isAbsent = pairs == absent.pairs && folders == absent.folders;
    bool isWhole = pairs == whole.pairs && folders == whole.folders;
    ASSERT_TRUE(isAbsent || isWhole) << "after " << reported << " operations: " << pairs.size() << " pairs, " << folders.size() << " folders";
    applied = isWhole ? reported + 1 : reported;
  }
  EXPECT_GE(applied, 20);
}

}  // namespace
