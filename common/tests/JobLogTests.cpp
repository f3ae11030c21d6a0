#include "common/JobLog.h"

#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::string;

Bytes Le(std::string_view ascii) { return keepline::testing::Utf16LeFromAscii(ascii); }
const Bytes kMark("\xFF\xFE", 2);

using keepline::testing::ReadWholeFile;
using keepline::testing::TempMachineRoot;

// Back to ASCII, for files whose every unit is ASCII.
std::string Narrow(const Bytes& le) {
  std::string out;
  for (size_t i = 0; i + 1 < le.size(); i += 2) out += le[i];
  return out;
}

class JobLogTest : public keepline::testing::MachineRootTest {
 protected:
  JobLogTest() : MachineRootTest(TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    m_data = m_root / "var/lib/Morvane Holdwerks/Qvr Keepline 5";
    m_logs = m_data / "Logs";
    fs::create_directories(m_logs);
    m_file = m_logs / "Vaultsvc.log";
  }
  fs::path m_root, m_data, m_logs, m_file;
  CLogLock m_lock;
};

TEST(JobLogFormat, LineIsByteExact) {
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 7;
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 2;
  CString line = CJobLog::FormatLine(t, 17, u"Create file error!", 5);
  Bytes got(reinterpret_cast<const char*>(line.GetString()), line.GetLength() * 2);
  EXPECT_EQ(got, Le("[2024-03-07 09:05:02] [Auxcore][JOB_ID = 17]: Create file error![LastError = 5]\r\n"));
  // The error number prints as the signed value that the caller's int had.
  EXPECT_EQ(CJobLog::FormatLine(t, 1, u"x ", 0xFFFFFFFFu),
            CString(u"[2024-03-07 09:05:02] [Auxcore][JOB_ID = 1]: x [LastError = -1]\r\n"));
}

TEST_F(JobLogTest, FirstLineGetsTheMarkAndLaterLinesAppend) {
  time_t before = time(nullptr);
  CJobLog log;
  log.Open(&m_lock, {}, 42);
  EXPECT_TRUE(log.IsEnabled());
  EXPECT_EQ(log.WriteLine(u"Load xml error!", 2), 1);
  EXPECT_EQ(log.WriteLine(u"Write file error! ", 112), 1);
  log.Close();
  time_t after = time(nullptr);

  Bytes file = ReadWholeFile(m_file);
  ASSERT_GE(file.size(), 2u);
  ASSERT_EQ(file.substr(0, 2), kMark);
  Bytes body = file.substr(2);
  // Each line: a 21-character time stamp, then fixed text.
  const Bytes tail1 = Le(" [Auxcore][JOB_ID = 42]: Load xml error![LastError = 2]\r\n");
  const Bytes tail2 = Le(" [Auxcore][JOB_ID = 42]: Write file error! [LastError = 112]\r\n");
  ASSERT_EQ(body.size(), 2 * 42 + tail1.size() + tail2.size());
  EXPECT_EQ(body.substr(42, tail1.size()), tail1);
  EXPECT_EQ(body.substr(2 * 42 + tail1.size()), tail2);
  EXPECT_EQ(file.find(kMark, 2), Bytes::npos);

  // The stamp is the local time of the write.
  std::string stamp = Narrow(body.substr(0, 42));
  std::tm tm{};
  ASSERT_EQ(sscanf(stamp.c_str(), "[%d-%d-%d %d:%d:%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                   &tm.tm_min, &tm.tm_sec),
            6);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])")));
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  time_t written = mktime(&tm);
  EXPECT_GE(written, before - 1);
  EXPECT_LE(written, after + 1);
}

TEST_F(JobLogTest, ExistingFileIsAppendedWithoutASecondMark) {
  {
    std::ofstream(m_file, std::ios::binary) << kMark << Le("service line\r\n");
  }
  CJobLog log;
  log.Open(&m_lock, {}, 3);
  ASSERT_EQ(log.WriteLine(u"Read file error!", 0), 1);
  log.Close();
  Bytes file = ReadWholeFile(m_file);
  Bytes expectedStart = kMark + Le("service line\r\n");
  ASSERT_EQ(file.substr(0, expectedStart.size()), expectedStart);
  EXPECT_EQ(file.find(kMark, 2), Bytes::npos);
  EXPECT_NE(Narrow(file.substr(2)).find("[JOB_ID = 3]: Read file error![LastError = 0]\r\n"), std::string::npos);
}

TEST_F(JobLogTest, NonEmptyFileWithoutMarkGetsNoMarkInTheMiddle) {
  {
    std::ofstream(m_file, std::ios::binary) << Le("old\r\n");
  }
  CJobLog log;
  log.Open(&m_lock, {}, 3);
  ASSERT_EQ(log.WriteLine(u"x", 0), 1);
  Bytes file = ReadWholeFile(m_file);
  EXPECT_EQ(file.substr(0, 10), Le("old\r\n"));
  EXPECT_EQ(file.find(kMark), Bytes::npos);
}

TEST_F(JobLogTest, NothingIsWrittenBeforeOpenAfterCloseOrWithoutLock) {
  CJobLog log;
  EXPECT_FALSE(log.IsEnabled());
  EXPECT_EQ(log.WriteLine(u"before open", 0), 0);

  log.Open(nullptr, {}, 1);
  EXPECT_TRUE(log.IsEnabled());
  EXPECT_EQ(log.WriteLine(u"no lock", 0), 0);

  log.Open(&m_lock, {}, 1);
  log.Close();
  EXPECT_FALSE(log.IsEnabled());
  EXPECT_FALSE(log.HasFile());
  EXPECT_EQ(log.WriteLine(u"after close", 0), 0);

  // The opens created the file, but no line reached it.
  EXPECT_EQ(ReadWholeFile(m_file), Bytes());
}

TEST_F(JobLogTest, MissingLogsFolderLeavesTheChannelEnabledWithoutFile) {
  fs::remove_all(m_logs);
  CJobLog log;
  log.Open(&m_lock, {}, 9);
  EXPECT_TRUE(log.IsEnabled());
  EXPECT_FALSE(log.HasFile());
  EXPECT_FALSE(log.Path().IsEmpty());
  EXPECT_EQ(log.WriteLine(u"lost", 0), 0);
  EXPECT_FALSE(fs::exists(m_logs));  // the service creates that folder, not the engine
}

TEST_F(JobLogTest, LogThatCannotBeOpenedWritesNothing) {
  // A folder where the file should be: no account can open it for writing.
  fs::create_directory(m_file);
  CJobLog log;
  log.Open(&m_lock, {}, 9);
  EXPECT_TRUE(log.IsEnabled());
  EXPECT_EQ(log.WriteLine(u"lost", 0), 0);
}

TEST_F(JobLogTest, GivenHandleIsUsedAndClosed) {
  fs::path other = m_logs / "other.log";
  platform::FileHandle h = platform::CreateFileW(*platform::ToWindowsPath(other.string()), GENERIC_READ | GENERIC_WRITE,
                                                 0, nullptr, CREATE_ALWAYS, 0);
  ASSERT_TRUE(h.IsValid());
  CJobLog log;
  log.Open(&m_lock, std::move(h), 5);
  EXPECT_TRUE(log.HasFile());
  EXPECT_TRUE(log.Path().IsEmpty());
  ASSERT_EQ(log.WriteLine(u"to the given file", 0), 1);
  log.Close();
  EXPECT_FALSE(fs::exists(m_file));
  Bytes file = ReadWholeFile(other);
  EXPECT_EQ(file.substr(0, 2), kMark);
  EXPECT_NE(Narrow(file.substr(2)).find("to the given file"), std::string::npos);
}

TEST_F(JobLogTest, ImpersonatingThreadOpensAsTheServiceAndStaysImpersonating) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch identities";
  auto nobody = platform::LookUpUser("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  // Only the service may enter the Logs folder.
  fs::permissions(m_logs, fs::perms::owner_all);
  std::thread worker([&] {
    ASSERT_TRUE(platform::ImpersonateUser(*nobody));
    CJobLog log;
    log.Open(&m_lock, {}, 11);
    EXPECT_EQ(platform::CurrentThreadIdentity().fsuid, nobody->uid);
    EXPECT_EQ(log.WriteLine(u"as the user", 0), 1);
    EXPECT_TRUE(platform::IsImpersonating());
    EXPECT_EQ(platform::CurrentThreadIdentity().fsuid, nobody->uid);
    log.Close();
    platform::RevertToSelf();
  });
  worker.join();
  struct stat st {};
  ASSERT_EQ(stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(Narrow(ReadWholeFile(m_file).substr(2)).find("as the user"), std::string::npos);
}

TEST_F(JobLogTest, WritersSharingTheLockNeverInterleaveOrLoseLines) {
  constexpr int kLines = 1500;
  // Two engine channels on the same file, each on its own thread.
  auto writer = [&](DWORD jobId, char letter) {
    CJobLog log;
    log.Open(&m_lock, {}, jobId);
    std::u16string text(200, static_cast<char16_t>(letter));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(log.WriteLine(CString(text), static_cast<DWORD>(i)), 1);
  };
  std::thread a(writer, 1, 'a');
  std::thread b(writer, 2, 'b');
  a.join();
  b.join();

  Bytes file = ReadWholeFile(m_file);
  ASSERT_EQ(file.substr(0, 2), kMark);
  EXPECT_EQ(file.find(kMark, 2), Bytes::npos);
  std::string text = Narrow(file.substr(2));
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[Auxcore\]\[JOB_ID = ([12])\]: (a{200}|b{200})\[LastError = (\d+)\])");
  std::map<int, int> next{{1, 0}, {2, 0}};
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    std::string one = text.substr(pos, end - pos);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    int job = std::stoi(m[1]);
    EXPECT_EQ(m[2].str()[0], job == 1 ? 'a' : 'b');
    EXPECT_EQ(std::stoi(m[3]), next[job]++);  // each writer's lines in order, none lost
    ++count;
    pos = end + 2;
  }
  EXPECT_EQ(count, 2u * kLines);
}

TEST(JobLogHomeTest, ImageEngineChannelLooksBesideTheProgram) {
  CString path = CJobLog::DefaultLogPath(JobLogHome::ProgramFolder);
  std::string exeFolder = fs::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(path, *platform::ToWindowsPath(exeFolder) + u"\\Logs\\Vaultsvc.log");
}

}  // namespace
