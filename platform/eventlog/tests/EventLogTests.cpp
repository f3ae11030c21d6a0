/*
 * Checks the event log from registration through reporting to reading the file back, against a
 * machine root set up for the test. The file sink is chosen by writing platform.ini under that
 * root, so a test has to call SelectFile before it reports. The cases cover a full round trip,
 * running without a file, refused calls and damaged input. What syslog receives is not inspected.
 */
#include "platform/eventlog/EventLog.h"

#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class EventLogTest : public keepline::testing::MachineRootTest {
 protected:
  EventLogTest() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  // The base set-up runs first because Root() is asked for its path right after it; the settings
  // folder must exist before SelectFile can write into it.
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    fs::create_directories(m_root + "/etc/keepline");
  }
  // Replaces the whole settings file. The temporary stream closes at the end of the statement, so
  // the text is on disk before the next call reads it.
  void SelectFile(const std::string& value) {
    std::ofstream(m_root + "/etc/keepline/platform.ini") << "[eventlog]\nfile=" << value << "\n";
  }
  std::string m_root;
};

TEST_F(EventLogTest, EntriesReachTheFileSinkWithTheirFieldsAndLineBreaks) {
  SelectFile("var/log/events.log");
  // The sink creates its file but not the folders above it.
  fs::create_directories(m_root + "/var/log");
  EXPECT_EQ(platform::EventLogFilePath(), m_root + "/var/log/events.log");

  HEVENTSOURCE source = platform::RegisterEventSourceW(nullptr, u"Agendasvc");
  ASSERT_NE(source, nullptr);
  // Contains LF, TAB, backslash and CR, the four characters that are escaped. If one LF reached
  // the file raw, the entry would break into several lines and the comparison below would fail.
  const char16_t* strings[] = {u"Agendasvc:\nline one\tand\\two\r\n"};
  EXPECT_TRUE(platform::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1000, nullptr, 1, 0, strings, nullptr));
  const char16_t* two[] = {u"a", u"b"};
  EXPECT_TRUE(platform::ReportEventW(source, EVENTLOG_WARNING_TYPE, 3, 7, nullptr, 2, 0, two, nullptr));
  EXPECT_TRUE(platform::DeregisterEventSource(source));

  auto records = platform::ReadEventLogFile(m_root + "/var/log/events.log");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, CString(u"Agendasvc"));
  EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records[0].category, 0);
  EXPECT_EQ(records[0].eventId, 1000u);
  ASSERT_EQ(records[0].strings.size(), 1u);
  EXPECT_EQ(records[0].strings[0], CString(u"Agendasvc:\nline one\tand\\two\r\n"));
  EXPECT_EQ(records[1].category, 3);
  ASSERT_EQ(records[1].strings.size(), 2u);
  EXPECT_EQ(records[1].strings[1], CString(u"b"));
  // "YYYY-MM-DD HH:MM:SS" has 10 + 1 + 8 = 19 characters.
  EXPECT_EQ(records[0].time.size(), 19u);
}

// No platform.ini is written by this test, so the path is empty and ReportEventW returns TRUE
// without an append. It also covers "." as a name for the local machine.
TEST_F(EventLogTest, WithoutTheSettingOnlySyslogTakesTheEntry) {
  EXPECT_TRUE(platform::EventLogFilePath().empty());
  HEVENTSOURCE source = platform::RegisterEventSourceW(u".", u"Agendasvc");
  ASSERT_NE(source, nullptr);
  const char16_t* strings[] = {u"text"};
  EXPECT_TRUE(platform::ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  platform::DeregisterEventSource(source);
}

TEST_F(EventLogTest, BadCallsAndAnUnwritableSinkFail) {
  EXPECT_EQ(platform::RegisterEventSourceW(u"otherhost", u"Agendasvc"), nullptr);
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(platform::RegisterEventSourceW(nullptr, u""), nullptr);
  EXPECT_FALSE(platform::ReportEventW(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));

  // These folders are not created, so opening the file fails and the report returns FALSE although
  // the handle and strings are valid.
  SelectFile("missing/folder/events.log");
  HEVENTSOURCE source = platform::RegisterEventSourceW(nullptr, u"Agendasvc");
  const char16_t* strings[] = {u"text"};
  EXPECT_FALSE(platform::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  platform::DeregisterEventSource(source);
}

TEST_F(EventLogTest, DamagedLinesOfTheFileAreSkipped) {
  // The first line has a single field and fails the count; the second has five, but its type "x"
  // is no number. The third parses, which shows that reading goes on after a bad line.
  std::ofstream(m_root + "/f.log") << "garbage\n2020-01-01 00:00:00\tS\tx\t0\t1\n2020-01-01 00:00:00\tS\t1\t0\t1\tok\n";
  auto records = platform::ReadEventLogFile(m_root + "/f.log");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings.at(0), CString(u"ok"));
}

}  // namespace
