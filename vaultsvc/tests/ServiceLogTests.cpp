// The service log in a private machine root: the mark, the lines, and the
// rotation by copy and truncation that an engine's open log handle follows.
#include "common/JobLog.h"
#include "common/LogLock.h"
#include "platform/core/String.h"
#include "testing/TestSupport.h"
#include "vaultsvc/ServiceLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

// Gives each test its own machine root in which drive D maps to var/lib, and looks for the log and
// its old generation below that folder. SetUp creates neither file, so a test starts without a
// log.
class ServiceLogTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
    m_logs = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Logs");
  }
  std::string LogFile() const { return m_logs + "/Vaultsvc.log"; }
  std::string OldFile() const { return m_logs + "/Vaultsvc.log.1"; }

  // Decodes the bytes from `from` on as 16-bit units, low byte first; callers pass 2 to step over
  // the mark. `from` must not exceed the size, because the unsigned subtraction would wrap to a
  // huge length. An odd last byte is dropped.
  static std::string Utf8Of(const std::string& bytes, size_t from) {
    std::u16string units((bytes.size() - from) / 2, u'\0');
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended and spilling
    // into the other half of the unit.
    for (size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[from + 2 * i]) |
                                       static_cast<unsigned char>(bytes[from + 2 * i + 1]) << 8);
    return platform::ToUtf8(units);
  }

  std::string m_logs;
};

TEST_F(ServiceLogTest, InitCreatesAnEmptyLogAndTheFirstLineGetsTheMark) {
  CServiceLog log;
  log.InitServiceLog();
  ASSERT_TRUE(std::filesystem::exists(LogFile()));
  // Creating the log writes nothing, not even the mark; that comes with the first line.
  EXPECT_EQ(std::filesystem::file_size(LogFile()), 0u);

  log.WriteServiceLog(u"Vaultsvc start... \r\n");
  log.WriteServiceLogInt(u"Get a backup local job. Job id is: %d\r\n", 42);
  const std::string bytes = ReadWholeFile(LogFile());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  const std::string text = Utf8Of(bytes, 2);
  // "[2024-01-02 03:04:05] " before each text.
  ASSERT_GE(text.size(), 22u);
  // The stamp takes 22 units: a bracket, 19 for date and time, then "] " at 20 and 21. The text
  // therefore starts at 22.
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text.substr(20, 2), "] ");
  EXPECT_EQ(text.substr(22, 20), "Vaultsvc start... \r\n");
  EXPECT_NE(text.find("] Get a backup local job. Job id is: 42\r\n"), std::string::npos);
}

TEST_F(ServiceLogTest, FormatLineStampsLocalTime) {
  // Single-digit fields show the padding with zeros.
  SYSTEMTIME t{};
  t.wYear = 2007;
  t.wMonth = 3;
  t.wDay = 4;
  t.wHour = 5;
  t.wMinute = 6;
  t.wSecond = 7;
  EXPECT_EQ(CServiceLog::FormatLine(t, u"x \r\n").str(), u"[2007-03-04 05:06:07] x \r\n");
}

TEST_F(ServiceLogTest, ALogWithoutTheMarkGetsItOverItsFirstTwoBytes) {
  WriteWholeFile(LogFile(), "ab");
  CServiceLog log;
  log.WriteServiceLog(u"x\r\n");
  const std::string bytes = ReadWholeFile(LogFile());
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_NE(Utf8Of(bytes, 2).find("] x\r\n"), std::string::npos);
}

TEST_F(ServiceLogTest, RotatesAfterTheLineThatFindsTheSizeReachedAndReplacesTheOldGeneration) {
  CServiceLog log;
  log.SetRotationSize(200);
  log.InitServiceLog();
  // An old generation already in place must not block the rotation or survive in front of the
  // copied log.
  WriteWholeFile(OldFile(), "older generation");
  int lines = 0;
  while (!std::filesystem::exists(LogFile()) || std::filesystem::file_size(LogFile()) < 200) {
    log.WriteServiceLogInt(u"line %d \r\n", lines++);
    ASSERT_LT(lines, 100);
  }
  // The log has reached the size; the next line still goes into it.
  log.WriteServiceLogInt(u"line %d \r\n", 999);
  EXPECT_EQ(std::filesystem::file_size(LogFile()), 0u);
  const std::string old = ReadWholeFile(OldFile());
  EXPECT_EQ(old.substr(0, 2), "\xFF\xFE");
  EXPECT_NE(Utf8Of(old, 2).find("] line 999 \r\n"), std::string::npos);
  EXPECT_NE(Utf8Of(old, 2).find("] line 0 \r\n"), std::string::npos);

  log.WriteServiceLog(u"after\r\n");
  const std::string fresh = ReadWholeFile(LogFile());
  EXPECT_EQ(fresh.substr(0, 2), "\xFF\xFE");
  EXPECT_NE(Utf8Of(fresh, 2).find("] after\r\n"), std::string::npos);
  EXPECT_EQ(Utf8Of(fresh, 2).find("line"), std::string::npos);
}

TEST_F(ServiceLogTest, AnEngineHandleKeptOpenWritesIntoTheNewLogAfterARotation) {
  CLogLock lock;
  CServiceLog log;
  log.SetRotationSize(100);
  log.InitServiceLog();
  CJobLog engine;
  // The engine opens its handle before the rotation; opened later, it would prove nothing about a
  // handle that is kept.
  engine.Open(&lock, platform::FileHandle(), 7);
  ASSERT_TRUE(engine.HasFile());
  {
    std::lock_guard<CLogLock> hold(lock);
    // Each line is 78 bytes. The third finds 158 bytes, past the limit of 100, and rotates after
    // it is written, which leaves the log empty.
    for (int i = 0; i < 3; ++i) log.WriteServiceLogInt(u"service line %d \r\n", i);
  }
  ASSERT_EQ(std::filesystem::file_size(LogFile()), 0u);
  ASSERT_EQ(engine.WriteLine(u"engine line ", 0), 1);
  const std::string fresh = ReadWholeFile(LogFile());
  // The log was empty just before, so here the engine's own write supplied the mark.
  EXPECT_EQ(fresh.substr(0, 2), "\xFF\xFE");
  EXPECT_NE(Utf8Of(fresh, 2).find("[Auxcore][JOB_ID = 7]: engine line "), std::string::npos);
  EXPECT_EQ(Utf8Of(fresh, 2).find("service line"), std::string::npos);
  // Had the rotation renamed the log, the open handle would have followed it and the line would be
  // here.
  EXPECT_EQ(Utf8Of(ReadWholeFile(OldFile()), 2).find("engine line"), std::string::npos);
}

// The steps share one tally and must run in order of time, since each result depends on what was
// counted before. The caller passes the time in seconds, so the test never waits.
TEST(RefusalTallyTest, OneLinePerPeerAndMinuteWithTheCountOfTheRest) {
  CRefusalTally tally;
  struct Step {
    const char* peer;
    DWORD code;
    std::int64_t at;
    const char* line;  // "" when only counted
  };
  const Step steps[] = {
      {"127.0.0.1", 613, 1000, "Refused a request from 127.0.0.1. Code is: 613. \r\n"},
      {"127.0.0.1", 614, 1001, ""},
      {"10.0.0.5", 203, 1002, "Refused a request from 10.0.0.5. Code is: 203. \r\n"},
      {"127.0.0.1", 612, 1030, ""},
      {"127.0.0.1", 621, 1059, ""},
      // A minute after its line the peer's count goes out with this refusal.
      {"127.0.0.1", 613, 1060, "Refused 4 more requests from 127.0.0.1 in the last minute. Last code is: 613. \r\n"},
      {"127.0.0.1", 613, 1061, ""},
  };
  for (const Step& s : steps)
    EXPECT_EQ(platform::ToUtf8(tally.Note(s.peer, s.code, s.at).str()), s.line) << s.peer << " at " << s.at;

  // What is still counted when the peer falls silent goes out on its own.
  EXPECT_TRUE(tally.Due(1100).empty());
  const std::vector<CString> due = tally.Due(1120);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(platform::ToUtf8(due[0].str()), "Refused 1 more requests from 127.0.0.1 in the last minute. Last code is: 613. \r\n");
  // A peer quiet for a minute starts again with a line of its own.
  EXPECT_TRUE(tally.Due(1200).empty());
  EXPECT_EQ(platform::ToUtf8(tally.Note("127.0.0.1", 612, 1300).str()), "Refused a request from 127.0.0.1. Code is: 612. \r\n");
}

TEST(RefusalTallyTest, ManyPeersShareOneEntryBeyondTheBound) {
  CRefusalTally tally;
  // Fills the table with distinct peers, each of which still gets its own line.
  for (size_t i = 0; i < CRefusalTally::kMaxPeers; ++i)
    EXPECT_FALSE(tally.Note("peer" + std::to_string(i), 613, 5).IsEmpty());
  EXPECT_EQ(platform::ToUtf8(tally.Note("late-1", 613, 6).str()), "Refused a request from other peers. Code is: 613. \r\n");
  // The second late peer is only counted, because late-1 has already used the shared entry's line
  // for this minute.
  EXPECT_TRUE(tally.Note("late-2", 613, 6).IsEmpty());
}

}  // namespace
