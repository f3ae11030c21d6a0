// Copies on the dispatcher's asynchronous I/O: plain and gzip members that
// gzip reads back, the temporary name renamed into place only when whole,
// faults of the file layer, busy destinations and the manager's places.
#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "platform/files/FileAttributes.h"
#include "twinsvc/implementation/AsynchFileTransfer.h"
#include "twinsvc/implementation/CompletionPortDispatcher.h"
#include "twinsvc/implementation/tests/RuntimeTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>

using namespace twinsvc;
using namespace runtime_test;

namespace {

class RecordingCopy : public Asynch_File_Transfer_T {
 public:
  using Asynch_File_Transfer_T::Asynch_File_Transfer_T;
  void on_finished() override { m_done = true; }
  void on_progress(DWORD error, DWORD bytes) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (error) errors.push_back(error);
    else writes.push_back(bytes);
  }
  bool done() const { return m_done.load(); }
  std::vector<DWORD> writes, errors;

 private:
  std::atomic<bool> m_done{false};
  std::mutex m_lock;
};

class CopyTest : public RuntimeMachine {
 protected:
  void SetUp() override {
    RuntimeMachine::SetUp();
    ASSERT_EQ(m_dispatcher.start(), 0);
    Transfer_Manager::set_retry(5000, 30);
  }
  void TearDown() override {
    m_dispatcher.stop();
    RuntimeMachine::TearDown();
  }
  // Copies C:\<from> to C:\<to> with one transfer and waits for its end.
  std::unique_ptr<RecordingCopy> Copy(const std::string& from, const std::string& to, bool gzip) {
    auto copy = std::make_unique<RecordingCopy>(gzip, m_dispatcher);
    copy->set_source(CString(platform::FromUtf8("C:\\" + from)));
    copy->set_destination(CString(platform::FromUtf8("C:\\" + to)));
    RecordingCopy* c = copy.get();
    run_on_dispatcher(m_dispatcher, [c] {
      if (c->start() != 0) c->cancel(true);
    });
    EXPECT_TRUE(keepline::testing::WaitUntil([&] { return c->done(); }, 120));
    return copy;
  }
  // The same plain copy with `env` as the file layer.
  std::unique_ptr<RecordingCopy> CopyThrough(platform::Env& env, const std::string& from, const std::string& to) {
    platform::ScopedEnv scope(env);
    return Copy(from, to, false);
  }
  // Write times equal to the 100 ns that a FILETIME keeps.
  static bool SameTime(const std::string& a, const std::string& b) {
    auto d = fs::last_write_time(a) - fs::last_write_time(b);
    return d < std::chrono::nanoseconds(100) && d > -std::chrono::nanoseconds(100);
  }
  std::vector<std::string> Leftovers(const std::string& onC) {
    std::vector<std::string> out;
    for (auto& [name, content] : Tree(onC))
      if (name.find(".#") != std::string::npos) out.push_back(name);
    return out;
  }
  Completion_Port_Dispatcher m_dispatcher;
};

// Swaps a link to another folder in for a folder of the destination at one
// call of the file layer: the source's open (before the copy reaches its
// folder) or the first write of data (after).
class LinkSwapEnv : public platform::EnvWrapper {
 public:
  LinkSwapEnv(std::string source, bool atWrite, std::string folder, std::string elsewhere)
      : EnvWrapper(nullptr), m_source(std::move(source)), m_atWrite(atWrite), m_folder(std::move(folder)),
        m_elsewhere(std::move(elsewhere)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    if (!m_atWrite && path == m_source) Swap();
    return EnvWrapper::Open(path, flags, mode, fd);
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    if (m_atWrite) Swap();
    return EnvWrapper::Write(fd, buffer, count, done);
  }
  bool swapped() const { return m_swapped.load(); }

 private:
  void Swap() {
    if (m_swapped.exchange(true)) return;
    if (::rename(m_folder.c_str(), (m_folder + ".moved").c_str()) != 0 ||
        ::symlink(m_elsewhere.c_str(), m_folder.c_str()) != 0)
      ADD_FAILURE() << "no swap of " << m_folder;
  }
  std::string m_source;
  bool m_atWrite;
  std::string m_folder, m_elsewhere;
  std::atomic<bool> m_swapped{false};
};

TEST_F(CopyTest, GzipMembersReadBackWithGzip) {
  const std::string gzip = keepline::testing::FindProgram("gzip");
  ASSERT_FALSE(gzip.empty());
  std::mt19937 random(7);
  std::string noise(150000, '\0');
  for (char& c : noise) c = static_cast<char>(random() % 64 + 32);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {{"empty", ""}, {"abc", "abc"}, {"noise", noise}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserFile(std::string("src/") + c.name, c.content);
    auto copy = Copy(std::string("src\\") + c.name, std::string("dst\\") + c.name, true);
    EXPECT_TRUE(copy->succeeded());
    const std::string gz = Root().OnC(std::string("dst/") + c.name + ".gz");
    const std::string bytes = keepline::testing::ReadWholeFile(gz);
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\0", 10));
    if (c.content.empty()) {
      EXPECT_EQ(bytes.size(), 20u);
    }
    EXPECT_EQ(keepline::testing::RunProgram({gzip, "-t", gz}).exitCode, 0);
    auto out = keepline::testing::RunProgram({"/bin/sh", "-c", "gzip -dc '" + gz + "' | cmp - '" +
                                                                    Root().OnC(std::string("src/") + c.name) + "'"});
    EXPECT_EQ(out.exitCode, 0) << out.output;
    // The copy keeps the source's write time; the mapped name itself is not there.
    EXPECT_TRUE(SameTime(gz, Root().OnC(std::string("src/") + c.name)));
    EXPECT_FALSE(Exists(std::string("dst/") + c.name));
  }
  // A large member, written in 16 KiB pieces after the 10 header bytes.
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 5);
    std::ofstream big(Root().OnC("src/big"), std::ios::binary);
    for (int i = 0; i < 200; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto copy = Copy("src\\big", "dst\\big", true);
  EXPECT_TRUE(copy->succeeded());
  ASSERT_FALSE(copy->writes.empty());
  EXPECT_EQ(copy->writes.front(), 10u);
  for (size_t i = 1; i < copy->writes.size(); ++i) EXPECT_EQ(copy->writes[i], 16384u) << i;
  auto out = keepline::testing::RunProgram(
      {"/bin/sh", "-c", "gzip -t '" + Root().OnC("dst/big.gz") + "' && gzip -dc '" + Root().OnC("dst/big.gz") +
                            "' | cmp - '" + Root().OnC("src/big") + "'"});
  EXPECT_EQ(out.exitCode, 0) << out.output;
}

TEST_F(CopyTest, PlainCopiesReadInWholePiecesAndReplaceOnlyWhenWhole) {
  UserFile("src/a.bin", std::string(150000, 'a'));
  auto copy = Copy("src\\a.bin", "dst\\deep\\er\\a.bin", false);
  EXPECT_TRUE(copy->succeeded());
  EXPECT_EQ(copy->writes, (std::vector<DWORD>{65536, 65536, 18928}));
  EXPECT_EQ(Read("dst/deep/er/a.bin"), std::string(150000, 'a'));
  EXPECT_TRUE(SameTime(Root().OnC("dst/deep/er/a.bin"), Root().OnC("src/a.bin")));
  // A read-only old copy is replaced.
  fs::permissions(Root().OnC("dst/deep/er/a.bin"), fs::perms::owner_read | fs::perms::group_read);
  UserFile("src/a.bin", "new");
  EXPECT_TRUE(Copy("src\\a.bin", "dst\\deep\\er\\a.bin", false)->succeeded());
  EXPECT_EQ(Read("dst/deep/er/a.bin"), "new");
  UserFile("src/empty", "");
  EXPECT_TRUE(Copy("src\\empty", "dst\\empty", false)->succeeded());
  EXPECT_TRUE(Exists("dst/empty"));

  // The disk fills up half-way: the old copy stays whole, nothing is left over.
  UserFile("src/b.bin", std::string(300000, 'b'));
  UserFile("dst/b.bin", "old copy");
  {
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    faults.DiskFullAfter(100000, Root().OnC("dst"));
    auto failed = Copy("src\\b.bin", "dst\\b.bin", false);
    EXPECT_FALSE(failed->succeeded());
    EXPECT_EQ(failed->errors, std::vector<DWORD>{ERROR_DISK_FULL});
  }
  EXPECT_EQ(Read("dst/b.bin"), "old copy");
  EXPECT_TRUE(Leftovers("dst").empty());
  EXPECT_NE(ServiceLog().find("Fail to complete writing file 'C:\\dst\\b.bin', err=112"), std::string::npos);
  // The source cannot be read: the error is reported and nothing replaces the copy.
  {
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    faults.Fail(platform::FaultOp::Read, Root().OnC("src/b.bin"), EIO, 1);
    auto failed = Copy("src\\b.bin", "dst\\b.bin", true);
    EXPECT_EQ(failed->errors, std::vector<DWORD>{ERROR_GEN_FAILURE});
  }
  EXPECT_FALSE(Exists("dst/b.bin.gz"));
  EXPECT_TRUE(Leftovers("dst").empty());
  EXPECT_NE(ServiceLog().find("Fail to complete reading file 'C:\\src\\b.bin', err=31"), std::string::npos);
  // A missing source.
  auto missing = Copy("src\\none", "dst\\none", false);
  EXPECT_EQ(missing->errors, std::vector<DWORD>{ERROR_FILE_NOT_FOUND});
  EXPECT_NE(ServiceLog().find("Fail to open source file 'C:\\src\\none'. err=2"), std::string::npos);
}

TEST_F(CopyTest, ALinkSwappedIntoTheDestinationNeverLeadsACopyOutOfIt) {
  UserFile("src/a.txt", std::string(100000, 'a'));
  for (bool atWrite : {false, true}) {
    SCOPED_TRACE(atWrite ? "swapped at the first write" : "swapped before the copy's folder is reached");
    fs::remove_all(Root().OnC("dst"));
    fs::remove_all(Root().OnC("outside"));
    fs::create_directories(Root().OnC("dst/deep/er"));
    fs::create_directories(Root().OnC("outside/er"));
    auto root = Destination_Root::open(Root().OnC("dst"));
    ASSERT_TRUE(root);
    LinkSwapEnv swap(Root().OnC("src/a.txt"), atWrite, Root().OnC("dst/deep"), Root().OnC("outside"));
    std::unique_ptr<RecordingCopy> copy;
    {
      platform::ScopedEnv scope(swap);
      copy = std::make_unique<RecordingCopy>(false, m_dispatcher);
      copy->set_source(u"C:\\src\\a.txt");
      copy->set_destination(u"C:\\dst\\deep\\er\\a.txt");
      copy->set_root(root);
      RecordingCopy* c = copy.get();
      run_on_dispatcher(m_dispatcher, [c] {
        if (c->start() != 0) c->cancel(true);
      });
      ASSERT_TRUE(keepline::testing::WaitUntil([&] { return c->done(); }, 60));
    }
    EXPECT_TRUE(swap.swapped());
    // Nothing reached the folder the link points to.
    EXPECT_EQ(Tree("outside"), (std::map<std::string, std::string>{{"er/", ""}}));
    if (atWrite) {
      // The copy's folder was held open: the copy is where the folder went.
      EXPECT_TRUE(copy->succeeded());
      EXPECT_EQ(Read("dst/deep.moved/er/a.txt"), std::string(100000, 'a'));
    } else {
      EXPECT_FALSE(copy->succeeded());
      EXPECT_EQ(copy->errors, std::vector<DWORD>{ERROR_ACCESS_DENIED});
      EXPECT_TRUE(Tree("dst/deep.moved").count("er/") == 1 && Tree("dst/deep.moved").size() == 1);
    }
    EXPECT_TRUE(Leftovers("dst/deep.moved").empty());
  }
}

// Holds the first open of one file until released, so that a copy's open
// is under way on an I/O thread while the test acts on the dispatcher.
class OpenGateEnv : public platform::EnvWrapper {
 public:
  explicit OpenGateEnv(std::string path) : EnvWrapper(nullptr), m_path(std::move(path)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    if (path == m_path && !m_entered.exchange(true)) {
      std::unique_lock<std::mutex> lock(m_lock);
      m_wake.wait(lock, [&] { return m_released; });
    }
    return EnvWrapper::Open(path, flags, mode, fd);
  }
  bool entered() const { return m_entered.load(); }
  void Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_released = true;
    m_wake.notify_all();
  }

 private:
  std::string m_path;
  std::atomic<bool> m_entered{false};
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_released = false;
};

TEST_F(CopyTest, ACancelOrRestartWhileTheFilesAreOpeningEndsOrRepeatsTheCopy) {
  UserFile("src/a.txt", "new");
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "cancel");
    UserFile("dst/a.txt", "old copy");
    OpenGateEnv gate(Root().OnC("src/a.txt"));
    platform::ScopedEnv scope(gate);
    RecordingCopy copy(false, m_dispatcher);
    copy.set_source(u"C:\\src\\a.txt");
    copy.set_destination(u"C:\\dst\\a.txt");
    run_on_dispatcher(m_dispatcher, [&] {
      if (copy.start() != 0) copy.cancel(true);
    });
    ASSERT_TRUE(keepline::testing::WaitUntil([&] { return gate.entered(); }, 30));
    std::atomic<int> told{-2};
    run_on_dispatcher(m_dispatcher, [&] { told = restart ? copy.restart() : copy.cancel(true); });
    ASSERT_TRUE(keepline::testing::WaitUntil([&] { return told.load() != -2; }, 30));
    EXPECT_EQ(told.load(), 0);
    EXPECT_FALSE(copy.done());  // the open still holds the files
    gate.Release();
    ASSERT_TRUE(keepline::testing::WaitUntil([&] { return copy.done(); }, 30));
    EXPECT_EQ(copy.succeeded(), restart);
    EXPECT_EQ(Read("dst/a.txt"), restart ? "new" : "old copy");
    EXPECT_TRUE(Leftovers("dst").empty());
  }
}

// A file layer that knows the descriptor its one file was opened on.
class OneFileEnv : public platform::EnvWrapper {
 public:
  explicit OneFileEnv(std::string path) : EnvWrapper(nullptr), m_path(std::move(path)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    int e = EnvWrapper::Open(path, flags, mode, fd);
    if (e == 0 && path == m_path) m_fd = *fd;
    return e;
  }

 protected:
  bool IsTheFile(int fd) const { return fd == m_fd.load(); }
  const std::string& ThePath() const { return m_path; }

 private:
  std::string m_path;
  std::atomic<int> m_fd{-1};
};

// Makes its file longer just before the first read of it, so that a file
// that was small when opened is not once the copy reads it.
class GrowingEnv : public OneFileEnv {
 public:
  GrowingEnv(std::string path, size_t more) : OneFileEnv(std::move(path)), m_more(more) {}
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    if (IsTheFile(fd) && !m_grown.exchange(true)) {
      std::ofstream(ThePath(), std::ios::binary | std::ios::app) << std::string(m_more, 'z');
    }
    return EnvWrapper::Read(fd, buffer, count, done);
  }

 private:
  size_t m_more;
  std::atomic<bool> m_grown{false};
};

TEST_F(CopyTest, ASmallFileThatGrowsAsItIsCopiedIsCopiedWhole) {
  const std::string start(30000, 'a');
  UserFile("src/g.bin", start);
  GrowingEnv growing(Root().OnC("src/g.bin"), 70000);
  auto copy = CopyThrough(growing, "src\\g.bin", "dst\\g.bin");
  EXPECT_TRUE(copy->succeeded());
  // The open copied what one buffer holds; the rest came in steps.
  EXPECT_EQ(copy->writes, (std::vector<DWORD>{65536, 34464}));
  EXPECT_EQ(Read("dst/g.bin"), start + std::string(70000, 'z'));
  EXPECT_TRUE(Leftovers("dst").empty());
}

// Gives at most `limit` bytes per read of its file and counts the reads,
// as a file system may whose reads come back short before the end.
class ShortReadEnv : public OneFileEnv {
 public:
  ShortReadEnv(std::string path, size_t limit) : OneFileEnv(std::move(path)), m_limit(limit) {}
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    if (!IsTheFile(fd)) return EnvWrapper::Read(fd, buffer, count, done);
    ++reads;
    return EnvWrapper::Read(fd, buffer, std::min(count, m_limit), done);
  }
  std::atomic<int> reads{0};

 private:
  size_t m_limit;
};

TEST_F(CopyTest, ShortReadsBeforeTheEndStillCopyTheWholeFile) {
  std::string content;
  for (int i = 0; i < 30000; ++i) content += static_cast<char>('a' + i % 26);
  UserFile("src/s.bin", content);
  ShortReadEnv shortReads(Root().OnC("src/s.bin"), 10000);
  auto copy = CopyThrough(shortReads, "src\\s.bin", "dst\\s.bin");
  EXPECT_TRUE(copy->succeeded());
  const std::string copied = Read("dst/s.bin");
  EXPECT_EQ(copied.size(), content.size());
  EXPECT_TRUE(copied == content);
  // The third read completes the size the open found: no fourth confirms the end.
  EXPECT_EQ(shortReads.reads.load(), 3);
  EXPECT_TRUE(Leftovers("dst").empty());
}

TEST_F(CopyTest, PlainCopiesKeepTheSourcesAttributesAndGzipCopiesDoNot) {
  for (const char* name : {"small.txt", "large.bin"}) {
    SCOPED_TRACE(name);
    UserFile(std::string("src/") + name, std::string(name[0] == 's' ? 10 : 100000, 'x'));
    const CString src = CString(platform::FromUtf8(std::string("C:\\src\\") + name));
    ASSERT_TRUE(platform::SetFileAttributesW(src, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    for (bool gzip : {false, true}) {
      ASSERT_TRUE(Copy(std::string("src\\") + name, std::string("dst\\") + name, gzip)->succeeded());
      const CString copy = CString(platform::FromUtf8(std::string("C:\\dst\\") + name + (gzip ? ".gz" : "")));
      const DWORD attributes = platform::GetFileAttributesW(copy);
      ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ((attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0, !gzip);
    }
  }
}

TEST_F(CopyTest, BusyDestinationsAreRetriedABoundedNumberOfTimes) {
  UserFile("src/a.txt", "a");
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  Transfer_Manager::set_retry(10, 3);
  faults.Fail(platform::FaultOp::Open, Root().OnC("dst"), EACCES);
  fs::create_directories(Root().OnC("dst"));
  auto failed = Copy("src\\a.txt", "dst\\a.txt", false);
  EXPECT_FALSE(failed->succeeded());
  EXPECT_EQ(failed->errors, std::vector<DWORD>{ERROR_ACCESS_DENIED});
  EXPECT_NE(ServiceLog().find("Fail to open destination file 'C:\\dst\\a.txt'. err=5"), std::string::npos);
  // Busy for two tries, then free.
  faults.Clear();
  faults.Fail(platform::FaultOp::Open, Root().OnC("dst"), EACCES, 0, 2);
  auto later = Copy("src\\a.txt", "dst\\a.txt", false);
  EXPECT_TRUE(later->succeeded());
  EXPECT_EQ(Read("dst/a.txt"), "a");
}

TEST_F(CopyTest, TheManagerRunsEightAndQueuesTheRest) {
  Transfer_Manager manager(m_dispatcher);
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  Transfer_Manager::set_retry(3600000, 30);
  fs::create_directories(Root().OnC("busy"));
  faults.Fail(platform::FaultOp::Open, Root().OnC("busy"), EACCES);
  for (int i = 0; i < 9; ++i) UserFile("src/f" + std::to_string(i), "content " + std::to_string(i));
  // Eight copies wait for a busy folder and hold every place.
  for (int i = 0; i < 8; ++i)
    manager.copy(CString(platform::FromUtf8("C:\\src\\f" + std::to_string(i))),
                 CString(platform::FromUtf8("C:\\busy\\f" + std::to_string(i))), false);
  manager.copy(u"C:\\src\\f8", u"C:\\free\\f8", false);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return manager.running_count() == 8 && manager.waiting_count() == 1; }, 30));
  EXPECT_FALSE(Exists("free/f8"));
  // Ending one lets the ninth start. A copy is found by its own name, as
  // the job maps it: on Linux "BUSY" would be another folder.
  std::atomic<int> dropped{-2};
  run_on_dispatcher(m_dispatcher, [&] { dropped = manager.drop_for(u"C:\\busy\\f3"); });
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return Exists("free/f8"); }, 30));
  EXPECT_EQ(dropped.load(), 0);
  EXPECT_EQ(Read("free/f8"), "content 8");
  // A copy that waits for its retry takes a new source and name.
  std::atomic<int> moved{-2};
  run_on_dispatcher(m_dispatcher, [&] { moved = manager.retarget(u"C:\\src\\f8", u"C:\\busy\\f5", u"C:\\free\\f5"); });
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return moved.load() != -2; }, 30));
  EXPECT_EQ(moved.load(), 0);
  std::atomic<int> none{-2};
  run_on_dispatcher(m_dispatcher, [&] { none = manager.drop_for(u"C:\\busy\\nothing"); });
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return none.load() != -2; }, 30));
  EXPECT_EQ(none.load(), -1);
  // The rest are dropped; nothing is left behind.
  run_on_dispatcher(m_dispatcher, [&] {
    for (int i = 0; i < 8; ++i) manager.drop_for(CString(platform::FromUtf8("C:\\busy\\f" + std::to_string(i))));
    manager.drop_for(u"C:\\free\\f5");
  });
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return manager.idle(); }, 30));
  EXPECT_TRUE(Tree("busy").empty());
}

}  // namespace
