/*
 * Drives the logger against real files under a machine root and compares what it leaves there. A
 * typical test opens the log by its Windows path, writes through priorities and format directives,
 * closes it, and converts the UTF-16LE file to UTF-8 for matching. Other tests force bad paths,
 * failing writes, rotation and two threads at once, to pin down what is kept, moved aside or lost.
 * The mask, verbosity and source position are state of the logger that later log calls depend on.
 */
#include "twinsvc/Logger.h"

#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "platform/resources/StringResources.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace twinsvc;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

class LoggerTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    fs::create_directories(Root().OnC("logs"));
  }
  std::string LogFile() const { return const_cast<LoggerTest*>(this)->Root().OnC("logs/Twinsvc.log"); }
  // The log's text as iconv reads it, CR LF kept.
  std::string ReadBack() {
    // With UTF-16LE named outright, iconv keeps the byte-order mark as a character, so the text
    // read back starts with EF BB BF.
    auto r = keepline::testing::RunProgram({"/usr/bin/iconv", "-f", "UTF-16LE", "-t", "UTF-8", LogFile()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }
};

constexpr char16_t kPath[] = u"C:\\logs\\Twinsvc.log";

TEST_F(LoggerTest, WritesUtf16WithBomAndCrLf) {
  Logger logger;
  ASSERT_EQ(logger.open(kPath), 0);
  // The result counts characters of the formatted message, with the newline as one: 19 + 1 = 20.
  // The CR added in the file is not counted.
  EXPECT_EQ(logger.log(LM_INFO, u"Activate job(id=%u).\n", 7u), 20);
  EXPECT_EQ(logger.log(LM_ERROR, u"caf\u00e9 %s %hs %d%%\n", u"w\u00fcnsch", "utf8", -3), 21);
  logger.close();
  std::string bytes = ReadWholeFile(LogFile());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // The literal is split after the mark because the A of "Activate" is a hex digit and would be
  // taken into the \xBF escape.
  EXPECT_EQ(ReadBack(), "\xEF\xBB\xBF" "Activate job(id=7).\r\ncaf\xC3\xA9 w\xC3\xBCnsch utf8 -3%\r\n");
  // Read-only while in use; the next open clears the mark again.
  struct stat st {};
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  Logger again;
  ASSERT_EQ(again.open(kPath), 0);
  EXPECT_GT(again.log(LM_INFO, u"more\n"), 0);
  again.close();
  EXPECT_NE(ReadBack().find("more\r\n"), std::string::npos);
}

TEST_F(LoggerTest, MaskVerboseAndPrefix) {
  Logger logger;
  ASSERT_EQ(logger.open(kPath), 0);
  // Bits 2 to 10 are on by default. LM_TRACE and LM_SHUTDOWN fall outside them, so both calls
  // below return 0 and write nothing.
  EXPECT_EQ(logger.priority_mask(), 0x7FCu);
  EXPECT_EQ(logger.log(LM_TRACE, u"hidden\n"), 0);
  EXPECT_EQ(logger.log(LM_SHUTDOWN, u"hidden\n"), 0);
  logger.set_verbose(1);
  // With two priority bits set, the line carries the single name LM_WARNING.
  EXPECT_GT(logger.log(LM_WARNING | LM_ERROR, u"both\n"), 0);
  // Bit 20 is outside the default mask, so the mask must be widened before this message can pass.
  logger.set_priority_mask(0xFFFFFFFFu);
  EXPECT_GT(logger.log(1u << 20, u"nameless\n"), 0);
  logger.close();
  std::string text = ReadBack();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // "LM_WARNING yyyy-mm-dd hh:mm:ss both"
  auto at = text.find("LM_WARNING ");
  ASSERT_NE(at, std::string::npos) << text;
  // The name and its blank take 11 characters, the date and time 19 and one more blank 1, so the
  // message starts at 11 + 20 = 31.
  std::string stamp = text.substr(at + 11, 20);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[13], ':');
  EXPECT_EQ(stamp[19], ' ');
  EXPECT_EQ(text.substr(at + 31, 6), "both\r\n");
  // A nameless priority prints a blank where the name goes, then the same
  // stamp form (the second may have turned between the two lines).
  const auto nameless = text.find("nameless");
  ASSERT_NE(nameless, std::string::npos) << text;
  ASSERT_GE(nameless, 22u) << text;
  // These 22 characters are the newline of the line before, the lone blank and the 20-character
  // stamp. Positions in the stamp therefore move up by 2: the dash at 4 is found at 6.
  const std::string second = text.substr(nameless - 22, 22);
  EXPECT_EQ(second.substr(0, 2), "\n ") << text;
  EXPECT_EQ(second[6], '-') << text;
  EXPECT_EQ(second[15], ':') << text;
  EXPECT_EQ(second.substr(2, 2), stamp.substr(0, 2)) << text;
}

TEST_F(LoggerTest, Directives) {
  Logger logger;
  ASSERT_EQ(logger.open(kPath), 0);
  logger.set_program_name(u"Twinsvc");
  // The error given here is what %m and %p turn into text. It stays set over both log calls below,
  // and the 2 passed for err= is only printed.
  logger.set_source(u".\\implementation\\Job.cpp", 120, ERROR_FILE_NOT_FOUND);
  logger.log(LM_ERROR, u"Fail to activate job(id=%u). err=%u, %m\n", 4u, 2u);
  // %*d takes two arguments, width 3 and value 7, and prints "  7". %p puts its string before the
  // error text, and the unknown %y is printed as it stands without using an argument.
  logger.log(LM_ERROR, u"[%N:%l] %n %M %5d|%-4x|%Q|%q|%c|%.2f|%*d|%p|%y|%%\n", 42, 255,
             18446744073709551615ull, -5ll, u'Z', 2.5, 3, 7, u"open");
  Logger other;
  other.log(LM_ERROR, u"");
  // Runs on the same thread as the first logger yet prints the placeholders, so source and program
  // name belong to one logger and are not shared.
  Logger fresh;
  ASSERT_EQ(fresh.open(u"C:\\logs\\fresh.log"), 0);
  fresh.log(LM_ERROR, u"%N %l %n\n");
  fresh.close();
  logger.close();
  std::string text = ReadBack();
  EXPECT_NE(text.find("Fail to activate job(id=4). err=2, The system cannot find the file specified.\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[.\\implementation\\Job.cpp:120] Twinsvc LM_ERROR    42|ff  |18446744073709551615|-5|Z|2.50|  7|open: The system cannot find the file specified.|%y|%\r\n"),
            std::string::npos)
      << text;
  auto r = keepline::testing::RunProgram({"/usr/bin/iconv", "-f", "UTF-16LE", "-t", "UTF-8", Root().OnC("logs/fresh.log")});
  EXPECT_EQ(r.output, "\xEF\xBB\xBF<unknown file> 0 <unknown>\r\n");
}

TEST_F(LoggerTest, LongMessageIsCut) {
  Logger logger;
  ASSERT_EQ(logger.open(kPath), 0);
  std::u16string big(5000, u'a');
  // The message is 5001 characters with its newline and is cut to 4096, which drops the newline.
  // The verbose prefix in the second call counts towards the same limit.
  EXPECT_EQ(logger.log(LM_INFO, u"%s\n", big.c_str()), 4096);
  logger.set_verbose(1);
  EXPECT_EQ(logger.log(LM_INFO, u"%s\n", big.c_str()), 4096);
  logger.close();
  std::string bytes = ReadWholeFile(LogFile());
  // Two bytes of mark, then two messages of 4096 two-byte units: 2 + 16384 = 16386.
  EXPECT_EQ(bytes.size(), 2u + 2 * 4096 * 2);  // no newline made it
}

TEST_F(LoggerTest, ForeignFileIsMovedAsideAndRotationCountsOn) {
  // A file without the mark cannot be continued as UTF-16, so open renames it to ".1" and starts a
  // new one.
  WriteWholeFile(LogFile(), "plain text, no byte-order mark");
  {
    Logger logger;
    ASSERT_EQ(logger.open(kPath), 0);
    logger.log(LM_INFO, u"x\n");
  }
  EXPECT_EQ(ReadWholeFile(LogFile() + ".1"), "plain text, no byte-order mark");
  EXPECT_EQ(ReadWholeFile(LogFile()).substr(0, 2), "\xFF\xFE");

  // With ".1" and ".7" beside it, an over-large log becomes ".8".
  WriteWholeFile(LogFile() + ".7", "seven");
  // The next number is one above the highest numeric suffix, so the gap from 2 to 6 is not filled
  // and this name is ignored.
  WriteWholeFile(LogFile() + ".notanumber", "n");
  // The log holds 8 bytes by now, the mark plus x, CR and LF at two bytes each, which is over a
  // limit of 4.
  keepline::testing::ScopedEnvVar size("ROTATION_SIZE", "4");
  std::string before = ReadWholeFile(LogFile());
  {
    Logger logger;
    ASSERT_EQ(logger.open(kPath), 0);
    logger.log(LM_INFO, u"y\n");
  }
  EXPECT_EQ(ReadWholeFile(LogFile() + ".8"), before);
  EXPECT_EQ(ReadWholeFile(LogFile() + ".7"), "seven");
  EXPECT_EQ(ReadBack(), "\xEF\xBB\xBFy\r\n");

  // Under the limit nothing moves.
  keepline::testing::ScopedEnvVar large("ROTATION_SIZE", "1000");
  {
    Logger logger;
    ASSERT_EQ(logger.open(kPath), 0);
    logger.log(LM_INFO, u"z\n");
  }
  EXPECT_FALSE(fs::exists(LogFile() + ".9"));
  EXPECT_EQ(ReadBack(), "\xEF\xBB\xBFy\r\nz\r\n");
}

TEST_F(LoggerTest, OpenFailures) {
  Logger logger;
  EXPECT_EQ(logger.open(u""), -1);
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(logger.open(nullptr), -1);
  // Open does not create missing folders.
  EXPECT_EQ(logger.open(u"C:\\missing\\folder\\x.log"), -1);
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Logging without a file never fails its caller.
  EXPECT_GT(logger.log(LM_ERROR, u"nowhere\n"), 0);
}

TEST_F(LoggerTest, FailedWriteIsRetriedThroughAReopen) {
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  Logger logger;
  ASSERT_EQ(logger.open(kPath), 0);
  // One failed write is covered by the retry, so the message still reaches the file.
  int rule = faults.Fail(platform::FaultOp::Write, LogFile(), EIO, 0, 1);
  logger.log(LM_INFO, u"kept\n");
  EXPECT_EQ(faults.Hits(rule), 1);
  // Two failures use up both the first try and the retry. That message is dropped, not queued, and
  // the next one is written normally.
  faults.Fail(platform::FaultOp::Write, LogFile(), EIO, 0, 2);
  logger.log(LM_INFO, u"lost\n");
  logger.log(LM_INFO, u"after\n");
  logger.close();
  EXPECT_EQ(ReadBack(), "\xEF\xBB\xBFkept\r\nafter\r\n");
}

TEST_F(LoggerTest, ThreadsKeepTheirOwnSource) {
  Logger logger;
  ASSERT_EQ(logger.open(kPath), 0);
  auto worker = [&](const char16_t* file, DWORD error) {
    for (int i = 0; i < 300; ++i) {
      logger.set_source(file, i, error);
      // Yielding between the two calls gives the other thread a chance to set its own source. If
      // the source were shared, lines would show the wrong file or error text.
      std::this_thread::yield();
      logger.log(LM_INFO, u"%N %l %m\n");
    }
  };
  std::thread a(worker, u"a.cpp", ERROR_FILE_NOT_FOUND);
  std::thread b(worker, u"b.cpp", ERROR_ACCESS_DENIED);
  a.join();
  b.join();
  logger.close();
  std::string text = ReadBack();
  int lines = 0;
  // Skips the byte-order mark, which is three bytes in UTF-8.
  size_t pos = 3;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    if (line.rfind("a.cpp ", 0) == 0) {
      EXPECT_NE(line.find("cannot find the file"), std::string::npos) << line;
    } else if (line.rfind("b.cpp ", 0) == 0) {
      EXPECT_NE(line.find("Access is denied"), std::string::npos) << line;
    } else {
      // A line with neither prefix means that output of the two threads was mixed.
      ADD_FAILURE() << line;
    }
    ++lines;
    pos = end + 2;
  }
  EXPECT_EQ(lines, 600);
}

TEST_F(LoggerTest, ResourceTextsAndSettings) {
  static const platform::StringResource kTable[] = {{9001, u"Start backup job(id=%u).\n"}, {9002, u""}};
  platform::RegisterStringTable("Twinsvc", kTable);
  Logger logger;
  ASSERT_EQ(logger.open(kPath), 0);
  EXPECT_GT(logger.log_resource(LM_INFO, 9001, 5u), 0);
  // An empty text is treated like an unknown number: -1, and nothing is written.
  EXPECT_EQ(logger.log_resource(LM_INFO, 9002), -1);
  EXPECT_EQ(logger.log_resource(LM_INFO, 9999), -1);
  logger.close();
  EXPECT_EQ(ReadBack(), "\xEF\xBB\xBFStart backup job(id=5).\r\n");

  // Names match in any case and may be shortened, and their bits are added: 128 + 8 = 136. Bars,
  // blanks and tabs separate them, and unknown words add nothing.
  EXPECT_EQ(Logger::parse_priorities(u"lm_err|LM_INFO"), 136u);
  EXPECT_EQ(Logger::parse_priorities(u"LM_\tlm_d  LM_EMERG"), 1u | 4u | 1024u);
  EXPECT_EQ(Logger::parse_priorities(u"nothing"), 0u);
  std::string ini = Root().OnC("Twinsvc.ini");
  WriteWholeFile(ini, "[logger]\r\npriority=lm_err|LM_INFO\r\nverbose=0\r\n");
  Logger configured;
  // Starts from a value other than the file's 0, so the check below proves that the file was read.
  configured.set_verbose(3);
  configured.load_settings(ini);
  EXPECT_EQ(configured.priority_mask(), 136u);
  EXPECT_EQ(configured.verbose(), 0);
  // An empty priority leaves the mask alone, but a missing verbose entry sets 1 instead of keeping
  // the earlier 0.
  WriteWholeFile(ini, "[logger]\r\npriority=\r\n");
  configured.load_settings(ini);
  EXPECT_EQ(configured.priority_mask(), 136u);
  EXPECT_EQ(configured.verbose(), 1);
}

}  // namespace
