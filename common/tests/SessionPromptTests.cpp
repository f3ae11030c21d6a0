// The prompt client against a stand-in prompt program that sits beside this
// test program (SessionFakePromptbox.cpp says how it answers).
#include "common/PromptClient.h"
#include "common/tests/SessionTestSupport.h"

#include <thread>

namespace {

using session_test::SessionMachine;

class PromptExchange : public SessionMachine {
 protected:
  void SetUp() override {
    SessionMachine::SetUp();
    if (AsRoot()) LogUserOn();
  }
  void TearDown() override {
    SetPromptWaitLimit(kDefaultPromptWaitLimitMs);
    SessionMachine::TearDown();
  }
};

TEST_F(PromptExchange, AnswersComeBackByRequestType) {
  struct Case {
    const char* what;
    int (*ask)();
    int expected;
  } cases[] = {
      {"message answered", [] { return PromptMessage(u"answer:6", u"Keepline 5", 0x40041); }, 6},
      {"minus one answered", [] { return PromptMessage(u"answer:-1", u"", 0); }, -1},
      {"unanswered 1 counts", [] { return PromptMessage(u"noanswer:1", u"", 0); }, 1},
      {"unanswered other is -1", [] { return PromptMessage(u"noanswer:2", u"", 0); }, -1},
      {"flags at offset 8", [] { return PromptMessage(u"flags", u"", 0x40041); }, 0x40041},
      {"overwrite choice", [] { return PromptOverwriteChoice(); }, 102},
      {"erase dialog letter", [] { return PromptEraseDialog(u'E'); }, 'E' + 1000},
      {"erase disc letter", [] { return PromptEraseDisc(u'F'); }, 'F' + 1000},
      {"medium check letter", [] { return PromptMediumCheck(u'G'); }, 'G' + 1000},
      {"cover never answered", [] { return PromptPrintCover(u"Weekly", u"", 1, u"set"); }, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ask(), c.expected) << c.what;
}

TEST_F(PromptExchange, FileNameComesBackInTheInOutString) {
  CString inOut(u"set_001.QPF");
  EXPECT_EQ(SendPromptRequest(u"set_001.QPF", 0, kPromptRequestFileName, &inOut), 1);
  EXPECT_EQ(inOut, CString(u"/chosen/set_001.QPF"));
}

TEST_F(PromptExchange, PromptProgramRunsAsTheConsoleUserWithAPrivateBlock) {
  EXPECT_EQ(PromptMessage(u"whoami", u"", 0), static_cast<int>(m_user.uid));
  EXPECT_EQ(PromptMessage(u"owner", u"", 0), 0x10000 | 0600);
}

TEST_F(PromptExchange, APromptProgramThatNeverEndsIsEndedAtTheLimit) {
  SetPromptWaitLimit(300);
  EXPECT_EQ(PromptMessage(u"hang", u"", 0), -1);
  SetPromptWaitLimit(kDefaultPromptWaitLimitMs);
  EXPECT_EQ(PromptMessage(u"answer:4", u"", 0), 4) << "the next exchange works";
}

TEST_F(PromptExchange, ConcurrentExchangesEachGetTheirOwnAnswer) {
  int results[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&results, i] {
      CString message;
      message.Format(u"answer:%d", 10 + i);
      results[i] = PromptMessage(message, u"", 0);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], 10 + i);
}

}  // namespace
