// The prompt server over a real block, with views that need no display.
#include "promptbox/PromptServer.h"
#include "promptbox/tests/PromptboxTestSupport.h"
#include "platform/ipc/KernelObject.h"
#include "resources/promptbox/PromptboxStrings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace promptbox_test {
namespace {

// Puts a request block in shared memory, runs the server over it once and reads back what the
// server left. WriteBlock asks for kCreateNew, so a test that serves more than once unlinks the
// name in between. The views belong to the fixture, not to one run: their recorded calls add up
// until a test clears them.
class PromptServerTest : public PromptboxTest {
 protected:
  // The block as the engine leaves it, 0600 and the test's own.
  void WriteBlock(const PromptRequestBlock& block, mode_t mode = 0600) {
    // Lets go of the earlier mapping before Create runs; plain assignment would drop it only after
    // the new one had been made.
    m_mapping.reset();
    m_mapping = platform::SharedMapping::Create(kPromptBlockName, sizeof block,
                                                {platform::CreateDisposition::kCreateNew, mode, std::nullopt});
    ASSERT_TRUE(m_mapping);
    auto view = m_mapping->MapView(platform::ObjectAccess::kReadWrite);
    ASSERT_TRUE(view);
    std::memcpy(view->Data(), &block, sizeof block);
  }
  // Copies the block out, so the result stays valid after the view is gone. A function that
  // returns a value cannot use ASSERT, hence EXPECT and the check: a failed mapping gives a zeroed
  // block.
  PromptRequestBlock ReadBlock() {
    PromptRequestBlock block{};
    auto view = m_mapping->MapView(platform::ObjectAccess::kReadWrite);
    EXPECT_TRUE(view);
    if (view) std::memcpy(&block, view->Data(), sizeof block);
    return block;
  }
  // Builds a request with result and answered at zero, so any other value found there afterwards
  // came from the server. For a message box, text carries the caption and inOut the message; for
  // the file dialog they carry the title and the path.
  static PromptRequestBlock Request(DWORD type, const char16_t* text, const char16_t* inOut, DWORD flags = 0) {
    PromptRequestBlock block{};
    block.requestType = type;
    block.flags = flags;
    platform::CopyString16(block.text, std::size(block.text), text);
    platform::CopyString16(block.inOut, std::size(block.inOut), inOut);
    return block;
  }
  // One request through a server of its own that must accept the block; tests that expect a
  // refusal build the server themselves. The second argument is the folder under which the cover
  // program is looked for, as Covr/Coverforge32.EXE.
  PromptRequestBlock Serve(const PromptRequestBlock& request) {
    WriteBlock(request);
    CPromptServer server(m_views, m_root + "/bin");
    EXPECT_TRUE(server.Serve());
    return ReadBlock();
  }

  HeadlessViews m_views;
  std::optional<platform::SharedMapping> m_mapping;
};

TEST_F(PromptServerTest, MessageBoxesAnswerTheButtonAndComeToTheFront) {
  m_views.messageAnswers = {6};
  auto block = Serve(Request(kPromptRequestMessage, u"Caption", u"Overwrite the file?", msgbox::kYesNo));
  EXPECT_EQ(block.result, 6u);
  EXPECT_EQ(block.answered, 1u);
  ASSERT_EQ(m_views.messages.size(), 1u);
  EXPECT_EQ(m_views.messages[0].text, u"Overwrite the file?");
  EXPECT_EQ(m_views.messages[0].caption, u"Caption");
  // The request asked for kYesNo alone, so the server itself has added kSetForeground.
  EXPECT_EQ(m_views.messages[0].style, msgbox::kYesNo | msgbox::kSetForeground);

  // Request 9 shows its own text, whatever the block holds.
  m_mapping->Unlink();
  // Without this the first box would still be in the list and the size check below would see 2.
  m_views.messages.clear();
  m_views.messageAnswers = {2};
  block = Serve(Request(kPromptRequestInsertDisc, u"Disc", u"ignored", msgbox::kOkCancel));
  EXPECT_EQ(block.result, 2u);
  EXPECT_EQ(block.answered, 1u);
  ASSERT_EQ(m_views.messages.size(), 1u);
  EXPECT_EQ(m_views.messages[0].text, u"Please insert the next blank disc.");
  EXPECT_EQ(m_views.messages[0].caption, u"Disc");
}

TEST_F(PromptServerTest, FileDialogSpeaksWindowsPathsBothWaysAndCancelLeavesTheBlock) {
  std::filesystem::create_directories(m_root + "/c/Data");
  m_views.fileChoice = m_root + "/c/Data/set.qbs";
  // SetUp maps C: to the folder c of the machine root, so C:\Data\old.qbs must reach the view as
  // <root>/c/Data/old.qbs, and the chosen <root>/c/Data/set.qbs must come back as C:\Data\set.qbs.
  // old.qbs is never created: the starting path need not name a file that exists.
  auto block = Serve(Request(kPromptRequestFileName, u"Locate the catalog", u"C:\\Data\\old.qbs"));
  EXPECT_EQ(m_views.fileTitle, u"Locate the catalog");
  EXPECT_EQ(m_views.fileInitial, m_root + "/c/Data/old.qbs");
  EXPECT_EQ(block.result, 1u);
  EXPECT_EQ(block.answered, 1u);
  EXPECT_EQ(std::u16string(block.inOut), u"C:\\Data\\set.qbs");

  m_mapping->Unlink();
  // An empty choice is Cancel: the result is 2, answered stays 0 and inOut keeps the path that was
  // sent.
  m_views.fileChoice.reset();
  block = Serve(Request(kPromptRequestFileName, u"Locate", u"C:\\Data\\old.qbs"));
  EXPECT_EQ(block.result, 2u);
  EXPECT_EQ(block.answered, 0u);
  EXPECT_EQ(std::u16string(block.inOut), u"C:\\Data\\old.qbs");
}

TEST_F(PromptServerTest, DriveRequestsWithALetterNoWriterHasAnswerMinusOneAndShowNothing) {
  for (DWORD type : {kPromptRequestEraseDialog, kPromptRequestEraseDisc, kPromptRequestMediumCheck}) {
    // E: is the only writer of the machine root. The lower-case e must fail too, so the letter is
    // not folded to upper case; the others are a letter without a drive, a sign, a letter beyond
    // ASCII and no letter at all.
    for (const char16_t* letter : {u"Q", u"#", u"e", u"\u00C4", u""}) {
      SCOPED_TRACE(::testing::Message() << type << " " << platform::ToUtf8(letter));
      // The letter goes into both strings, so the outcome does not hang on which of them a request
      // type reads.
      auto block = Serve(Request(type, letter, letter));
      EXPECT_EQ(static_cast<int>(block.result), -1);
      EXPECT_EQ(block.answered, 1u);
      // The list is not cleared between rounds, so a view called in any earlier round would show
      // here as well.
      EXPECT_TRUE(m_views.calls.empty());
      m_mapping->Unlink();
    }
  }
}

TEST_F(PromptServerTest, UnknownTypesComeBackByteForByte) {
  PromptRequestBlock request = Request(11, u"text", u"in/out", 0x1234);
  // Values other than zero, so that a server which merely cleared these fields would be caught by
  // the comparison.
  request.result = 0xDEADBEEF;
  request.answered = 7;
  // Strings without a terminator, as a careless or hostile writer leaves them.
  for (auto& unit : request.text) unit = u'x';
  auto block = Serve(request);
  EXPECT_EQ(std::memcmp(&block, &request, sizeof block), 0);
  EXPECT_TRUE(m_views.calls.empty());
}

TEST_F(PromptServerTest, StringsAreReadTo520UnitsWithTheTerminatorForced) {
  PromptRequestBlock request = Request(kPromptRequestMessage, u"", u"");
  // Every unit is overwritten, the terminator included. With the last of the 520 units forced to
  // zero, 519 characters are left, and the different letters show which string went where.
  for (auto& unit : request.text) unit = u'c';
  for (auto& unit : request.inOut) unit = u'm';
  Serve(request);
  ASSERT_EQ(m_views.messages.size(), 1u);
  EXPECT_EQ(m_views.messages[0].caption.GetLength(), 519);
  EXPECT_EQ(m_views.messages[0].text.GetLength(), 519);
}

TEST_F(PromptServerTest, CoverProgramGetsAnArgumentVectorAndAnswersNothing) {
  // A shell script takes the place of the cover program and writes each argument it gets on a line
  // of its own.
  const std::string covr = m_root + "/bin/Covr";
  std::filesystem::create_directories(covr);
  const std::string out = m_root + "/cover-args";
  {
    // The inner scope closes the script, and so flushes it, before it is made executable and run.
    std::ofstream script(covr + "/Coverforge32.EXE");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out << "'\nexit 3\n";
  }
  ::chmod((covr + "/Coverforge32.EXE").c_str(), 0755);
  // Blanks, quotes and something like an option: split at blanks or passed through a shell, the
  // path would not come out as the single line expected below.
  const char16_t* path = u"C:\\Temp\\Qvr \"Cover\" -x.ini";
  auto block = Serve(Request(kPromptRequestPrintCover, path, path));
  EXPECT_EQ(block.answered, 0u);
  // The script ends with 3, yet the result stays 0: the exit code is not handed back.
  EXPECT_EQ(block.result, 0u);
  EXPECT_EQ(keepline::testing::ReadWholeFile(out), "-i\nC:\\Temp\\Qvr \"Cover\" -x.ini\n");

  // Without the program nothing is started and nothing answered.
  std::filesystem::remove_all(covr);
  // The output lies outside the Covr folder and survives its removal; it has to go too, or the
  // last check would find the first run's file.
  std::filesystem::remove(out);
  m_mapping->Unlink();
  block = Serve(Request(kPromptRequestPrintCover, path, path));
  EXPECT_EQ(block.answered, 0u);
  EXPECT_EQ(block.result, 0u);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(PromptServerTest, ABlockOthersCanWriteOrThatAnotherUserOwnsIsRefusedUnchanged) {
  const PromptRequestBlock request = Request(kPromptRequestMessage, u"Caption", u"text");
  // 0622 lets group and others write; the owner is still right, so the mode alone must cause the
  // refusal.
  WriteBlock(request, 0622);
  {
    CPromptServer server(m_views, m_root + "/bin");
    EXPECT_FALSE(server.Serve());
  }
  auto block = ReadBlock();
  EXPECT_EQ(std::memcmp(&block, &request, sizeof block), 0);
  EXPECT_TRUE(m_views.calls.empty());
  m_mapping->Unlink();

  // The skip ends the test here, after the check of the mode has already run.
  if (geteuid() != 0) GTEST_SKIP() << "a block of another user needs root to make";
  WriteBlock(request, 0600);
  // Now the mode is right and only the owner is wrong.
  ASSERT_EQ(::chown(m_mapping->Path().c_str(), 65534, 65534), 0);
  {
    CPromptServer server(m_views, m_root + "/bin");
    EXPECT_FALSE(server.Serve());
  }
  ASSERT_EQ(::chown(m_mapping->Path().c_str(), 0, 0), 0);
  block = ReadBlock();
  EXPECT_EQ(std::memcmp(&block, &request, sizeof block), 0);
  EXPECT_TRUE(m_views.calls.empty());
}

TEST_F(PromptServerTest, NoBlockMeansNothingDone) {
  CPromptServer server(m_views, m_root + "/bin");
  EXPECT_FALSE(server.Serve());
  EXPECT_TRUE(m_views.calls.empty());
}

TEST_F(PromptServerTest, QuestionDialogsAnswerTheirModalResults) {
  // Button 0 presses nothing, so the timer runs out and gives 1. In the overwrite choice, 1084 and
  // 1120 are buttons that must answer 101 and 102.
  struct Case {
    DWORD type;
    int button;
    int expected;
  } cases[] = {
      {kPromptRequestCountDown, 0, 1},        {kPromptRequestCountDown, 1, 1},  {kPromptRequestCountDown, 2, 2},
      {kPromptRequestOverwriteChoice, 1084, 101}, {kPromptRequestOverwriteChoice, 1120, 102},
      {kPromptRequestOverwriteChoice, 2, 2},  {kPromptRequestOverwriteWarning, 0, 1},
      {kPromptRequestOverwriteWarning, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " button " << c.button);
    m_views.button = c.button;
    // The count-down dialogs get three timer ticks before the button; the overwrite choice has no
    // timer and takes its button at once.
    m_views.ticksBeforeButton = 3;
    auto block = Serve(Request(c.type, u"", u""));
    EXPECT_EQ(static_cast<int>(block.result), c.expected);
    EXPECT_EQ(block.answered, 1u);
    m_mapping->Unlink();
  }
}

}  // namespace
}  // namespace promptbox_test
