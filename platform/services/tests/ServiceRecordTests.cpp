/*
 * Exercises service records in three forms: the text record with its parser, the systemd unit
 * text, and the binary status record. The plain tests work on strings in memory; the RecordTest
 * ones get a fresh temporary folder, which the fixture puts in KEEPLINE_ROOT, and so touch real
 * files. SampleConfig supplies the service for the tests that need a whole configuration, and
 * damaged input is made by editing good text or bytes.
 */
#include "platform/core/Errors.h"
#include "platform/services/ServiceFiles.h"
#include "platform/services/ServiceRecord.h"
#include "platform/services/tests/ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

using namespace platform;

namespace {

using RecordTest = services_test::MachineRootTest;

// The strings are picked to strain the escaping: a description ending in two spaces, a carriage
// return and a line feed, and arguments with a space, quotes, a backslash, a tab and non-ASCII
// letters. Flattening this text would leave the round trip with little to prove.
ServiceConfig SampleConfig() {
  ServiceConfig config;
  config.name = u"QvrVaultsvc";
  config.displayName = u"Qvr Keepline 5 Backup Service";
  config.description = u"Qvr Keepline 5 Backup service for backup(restore).  \r\n";
  config.serviceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  config.startType = SERVICE_AUTO_START;
  config.errorControl = SERVICE_ERROR_NORMAL;
  config.command = {u"/opt/keep line/Vaultsvc", u"a \"quoted\" arg", u"back\\slash", u"tab\there", u"Grüße"};
  config.dependencies = {u"Other"};
  return config;
}

TEST(ServiceRecord, RoundTripKeepsEveryFieldAndCharacter) {
  ServiceConfig in = SampleConfig();
  // The description holds a carriage return and one argument a tab, so the two searches below
  // would hit if either were written unescaped. A line feed cannot be checked this way, since it
  // ends the record's own lines.
  std::string text = FormatServiceRecord(in);
  // One record line per field: control characters never reach the file raw.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos);
  std::optional<ServiceConfig> out = ParseServiceRecord(text);
  // ASSERT, not EXPECT, because everything after it dereferences the result.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->name.str(), in.name.str());
  EXPECT_EQ(out->displayName.str(), in.displayName.str());
  EXPECT_EQ(out->description.str(), in.description.str());
  EXPECT_EQ(out->serviceType, in.serviceType);
  EXPECT_EQ(out->startType, in.startType);
  EXPECT_EQ(out->errorControl, in.errorControl);
  // The loop indexes the parsed vector by the input's size, so a shorter vector has to end the
  // test here.
  ASSERT_EQ(out->command.size(), in.command.size());
  for (size_t i = 0; i < in.command.size(); ++i) EXPECT_EQ(out->command[i].str(), in.command[i].str());
  ASSERT_EQ(out->dependencies.size(), 1u);
  EXPECT_EQ(out->dependencies[0].str(), u"Other");
}

TEST(ServiceRecord, DamagedRecordsAreRefused) {
  const std::string good = FormatServiceRecord(SampleConfig());
  // Cuts one whole line out of the good record. The search includes the line feed before the key,
  // so "Name" cannot match inside "DisplayName"; that line feed stays and the line's own goes.
  // With at = 9 and the next line feed at 20, 11 characters from position 10 are erased. The key
  // must be present after the first line.
  auto without = [&](const std::string& key) {
    std::string t = good;
    size_t at = t.find("\n" + key + "=");
    t.erase(at + 1, t.find('\n', at + 1) - at);
    return t;
  };
  // The short entries keep the same keys and vary one value each. Mind the C++ escapes: "/x\\q"
  // reaches the parser as a backslash and a q, while "/x\tb" holds a real tab.
  const std::string cases[] = {
      "",
      "Name=x\n",                                         // no section
      good + "Unknown=1\n",                               // unknown key
      good + "noequals\n",                                // not a key line
      without("Program"),                                 // no program
      without("Name"),                                    // no name
      without("Start"),                                   // no start type
      "[Service]\nName=a\nType=16\nStart=boot\nProgram=/x\n",    // unknown start word
      "[Service]\nName=a\nType=1x\nStart=auto\nProgram=/x\n",    // bad number
      "[Service]\nName=a\nType=16\nStart=auto\nProgram=rel\n",   // relative program
      "[Service]\nName=a/b\nType=16\nStart=auto\nProgram=/x\n",  // name with a separator
      "[Service]\nName=a\nType=16\nStart=auto\nProgram=/x\\q\n", // unknown escape
      "[Service]\nName=a\nType=16\nStart=auto\nProgram=/x\\x4\n",// short hex escape
      "[Service]\nName=a\nType=16\nStart=auto\nProgram=/x\\\n",  // escape at the end
      "[Service]\nName=a\nType=16\nStart=auto\nProgram=/x\tb\n", // raw control character
      std::string(300 * 1024, 'x'),                       // far too large
  };
  // Only the first 80 characters are printed, as the last case is 307200 characters long.
  for (const std::string& text : cases) EXPECT_FALSE(ParseServiceRecord(text)) << text.substr(0, 80);
}

TEST(ServiceRecord, NamesTheManagerCanKeep) {
  EXPECT_TRUE(IsValidServiceName(u"QvrAgendasvc"));
  EXPECT_TRUE(IsValidServiceName(u"with space.and-dots"));
  EXPECT_FALSE(IsValidServiceName(u""));
  EXPECT_FALSE(IsValidServiceName(u"a/b"));
  EXPECT_FALSE(IsValidServiceName(u"a\\b"));
  EXPECT_FALSE(IsValidServiceName(u"a\nb"));
  EXPECT_FALSE(IsValidServiceName(std::u16string(100, u'a')));  // its socket path would not fit
  // The key is the lower-case name; the record's file name below is built from the same form.
  EXPECT_EQ(ServiceKey(u"QvrVaultsvc"), "qvrvaultsvc");
}

TEST_F(RecordTest, RecordsLiveUnderTheMachineRoot) {
  ServiceConfig config = SampleConfig();
  ASSERT_EQ(WriteServiceRecord(config, true), 0u);
  EXPECT_TRUE(std::filesystem::exists(m_root + "/etc/keepline/services/qvrvaultsvc.service"));
  // The same call now finds the record in place and has to report that instead of success.
  EXPECT_EQ(WriteServiceRecord(config, true), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  DWORD error = 0;
  EXPECT_TRUE(ReadServiceRecord(u"QVRVAULTSVC", &error));  // names compare without case
  EXPECT_FALSE(ReadServiceRecord(u"Missing", &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // The section line is good and the next has no equals sign. A damaged record must give another
  // error than a missing one, or a caller would take the service for not installed.
  std::ofstream(m_root + "/etc/keepline/services/qvrvaultsvc.service") << "[Service]\ngarbage\n";
  EXPECT_FALSE(ReadServiceRecord(u"QvrVaultsvc", &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST(ServiceRecord, SystemdUnitQuotesTheArgumentVector) {
  ServiceConfig config = SampleConfig();
  // systemd expands % and $ in ExecStart, so both must be doubled to stay literal, and inner
  // quotes need a backslash: 100% $HOME "q" becomes 100%% $$HOME \"q\" within its own pair of
  // quotes.
  config.command = {u"/opt/x/Vaultsvc", u"100% $HOME \"q\""};
  std::string unit = FormatSystemdUnit(config);
  EXPECT_NE(unit.find("ExecStart=\"/opt/x/Vaultsvc\" \"100%% $$HOME \\\"q\\\"\""), std::string::npos) << unit;
  EXPECT_NE(unit.find("KEEPLINE_SERVICE_NAME=QvrVaultsvc"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  // The sample starts automatically and so is wanted by the boot target; a demand-start unit must
  // not name one.
  config.startType = SERVICE_DEMAND_START;
  EXPECT_EQ(FormatSystemdUnit(config).find("WantedBy"), std::string::npos);
}

TEST_F(RecordTest, StatusRecordsThatAreNotWholeOrWhoseProcessIsGoneReadAsStopped) {
  std::string path = m_root + "/status";
  svc::ServiceStatusRecord record{};
  record.magic = svc::kStatusMagic;
  record.version = svc::kStatusVersion;
  record.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  record.status.dwCurrentState = SERVICE_RUNNING;
  // The test's own pid and start time describe a process that is certain to be alive during the
  // check.
  record.processId = static_cast<DWORD>(getpid());
  record.processStart = svc::ProcessStartTicks(getpid()).value();
  ASSERT_EQ(svc::WriteStatusRecord(path, record), 0u);
  SERVICE_STATUS_PROCESS live = svc::EffectiveStatus(svc::ReadStatusRecord(path));
  EXPECT_EQ(live.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(live.dwProcessId, static_cast<DWORD>(getpid()));

  // The same pid with another start time is another process.
  record.processStart += 1;
  ASSERT_EQ(svc::WriteStatusRecord(path, record), 0u);
  // The pid still exists, but the start time no longer fits. The running state must turn into
  // stopped with an abort code, and the pid into 0, so that no caller acts on a stranger's
  // process.
  SERVICE_STATUS_PROCESS reused = svc::EffectiveStatus(svc::ReadStatusRecord(path));
  EXPECT_EQ(reused.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(reused.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(reused.dwProcessId, 0u);

  std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
  // One record cut to 40 bytes, one with a byte too many, and 64 zero bytes without the magic
  // value.
  for (const std::string& damaged : {bytes.substr(0, 40), bytes + "x", std::string(64, '\0')}) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_FALSE(svc::ReadStatusRecord(path));
    // An absent record is valid input to EffectiveStatus and counts as stopped.
    EXPECT_EQ(svc::EffectiveStatus(svc::ReadStatusRecord(path)).dwCurrentState, SERVICE_STOPPED);
  }
}

}  // namespace
