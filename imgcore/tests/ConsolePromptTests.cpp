// The image engine's prompts and job scripts against the stand-in prompt
// program of the session tests (common/tests/SessionFakePromptbox.cpp),
// which sits beside this test program.
#include "common/tests/SessionTestSupport.h"
#include "imgcore/ConsolePrompts.h"
#include "common/ConsoleUser.h"
#include "common/JobLog.h"
#include "common/LogLock.h"
#include "common/PromptClient.h"
#include "platform/identity/Impersonation.h"
#include "platform/ipc/KernelObject.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using session_test::SessionMachine;

class ImagePrompts : public SessionMachine {
 protected:
  void SetUp() override {
    SessionMachine::SetUp();
    if (AsRoot()) LogUserOn();
  }
};

TEST_F(ImagePrompts, EachRequestGoesOutWithTheEnginesNumber) {
  struct Case {
    const char* what;
    int (*ask)();
    int expected;
  } cases[] = {
      {"message", [] { return imgcore::PromptMessage(u"answer:1", 0x40041, u"Keepline 5"); }, 1},
      {"overwrite choice (4)", [] { return imgcore::PromptOverwriteChoice(); }, 102},
      {"overwrite warning (6)", [] { return imgcore::PromptOverwriteWarning(); }, 600},
      {"erase disc (5)", [] { return imgcore::PromptEraseDisc(u'#'); }, 5},
      {"disc finish (8)", [] { return imgcore::PromptDiscFinish(u'#'); }, 8},
      {"check medium (10)", [] { return imgcore::PromptCheckMedium(u'#'); }, 10},
      {"check medium letter in both texts", [] { return imgcore::PromptCheckMedium(u'E'); }, 'E' + 1000},
      {"insert disc (9)", [] { return imgcore::PromptInsertDisc(0x40041, u"Insert the disc"); }, 900},
      {"self-closing (3)", [] { return imgcore::PromptUser(nullptr, 0, imgcore::kImagePromptSelfClosing, nullptr, u""); }, 300},
      {"cover is never answered (7)", [] { return imgcore::PromptPrintCover(u"Weekly", u"me", 2, u"set"); }, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ask(), c.expected) << c.what;

  CString chosen;
  EXPECT_EQ(imgcore::PromptFileName(u"set_001.QPF", chosen), 1);
  EXPECT_EQ(chosen.str(), u"/chosen/set_001.QPF");
}

// Two programs prompting at once each get their own answer: the exchange
// is one machine-wide request and answer at a time.
TEST_F(ImagePrompts, TwoProcessesAtOnceGetTheirOwnAnswers) {
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = fork();
    if (children[i] == 0) {
      CString message;
      message.Format(u"answer:%d", 40 + i);
      _exit(imgcore::PromptMessage(message, 0, u"") == 40 + i ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(ImagePrompts, AJobScriptRunsAsTheConsoleUser) {
  const std::string out = m_root + "/uid.txt";
  chmod(m_root.c_str(), 0777);
  ASSERT_EQ(imgcore::RunJobScript(CString(("id -u > '" + out + "'").c_str())), 0);
  EXPECT_EQ(keepline::testing::ReadWholeFile(out), std::to_string(m_user.uid) + "\n");
  // Nobody at the console: nothing runs, never as root in the user's place.
  if (AsRoot()) {
    Write("fixture/logind/seats/seat0", "");
    std::filesystem::remove(m_root + "/fixture/logind/sessions/c1");
    EXPECT_EQ(imgcore::RunJobScript(CString(("id -u > '" + out + ".2'").c_str())), -1);
    EXPECT_FALSE(std::filesystem::exists(out + ".2"));
  }
}

TEST_F(ImagePrompts, NoStoredCredentialsAndNoSharesToReconnect) {
  char16_t user[260] = {}, password[260] = {};
  EXPECT_EQ(imgcore::GetStoredCredentials(user, password), -1);
  imgcore::ReconnectNetworkDrives();
  EXPECT_EQ(imgcore::ImpersonateConsoleUser(), 0);
  platform::RevertToSelf();
}

// Drives whose roots lie in a share of the UNC table: one whose share is
// out of reach is told in the job log (after the attempt to bring it back),
// one whose share is there and a drive of no share are not.
TEST_F(ImagePrompts, DrivesOnSharesOutOfReachAreToldInTheJobLog) {
  Root().WritePlatformIni(
      "[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n"
      "[drives]\nC=c\nE=mnt/gone/sub\nF=mnt/here\nG=local\n"
      "[unc]\n\\\\files\\gone=mnt/gone\n\\\\files\\here=mnt/here\n");
  std::filesystem::create_directories(m_root + "/mnt/here");
  std::filesystem::create_directories(m_root + "/local");
  const std::string logPath = m_root + "/job.log";
  const int fd = open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  CLogLock lock;
  CJobLog log;
  log.Open(&lock, platform::FileHandle::Adopt(fd, logPath, true, true, false), 7);
  imgcore::ReconnectNetworkDrives(&log);
  log.Close();
  const std::string bytes = keepline::testing::ReadWholeFile(logPath);
  ASSERT_GE(bytes.size(), 2u);
  const std::string text =
      platform::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2));
  EXPECT_NE(text.find("The share \\\\files\\gone of drive E: is not mounted at " + m_root + "/mnt/gone "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("drive F:"), std::string::npos) << text;
  EXPECT_EQ(text.find("drive G:"), std::string::npos) << text;
  // Once the share is there, nothing is told.
  std::filesystem::create_directories(m_root + "/mnt/gone/sub");
  platform::UncEntry share;
  EXPECT_TRUE(ReconnectNetworkDrive(u'E', &share));
}

// A block that another user made under the block's name before the
// exchange (to read the request or slip in an answer) is never used: the
// request and the answer go through a block of the engine's own, and the
// planted one stays as its maker left it.
TEST_F(ImagePrompts, ABlockPlantedByAnotherUserIsNotUsed) {
  if (!AsRoot()) GTEST_SKIP() << "planting a block as another user needs root";
  const auto path = platform::KernelObjectPath(kPromptBlockName, platform::KernelObjectKind::kMapping);
  ASSERT_TRUE(path.has_value());
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
  PromptRequestBlock forged{};
  forged.answered = 1;
  forged.result = 4242;
  const int fd = open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, &forged, sizeof forged), static_cast<ssize_t>(sizeof forged));
  ASSERT_EQ(fchown(fd, m_user.uid, m_user.gid), 0);
  EXPECT_EQ(imgcore::PromptMessage(u"answer:7", 0x40041, u"Keepline 5"), 7);
  PromptRequestBlock after{};
  ASSERT_EQ(pread(fd, &after, sizeof after, 0), static_cast<ssize_t>(sizeof after));
  close(fd);
  EXPECT_EQ(std::memcmp(&after, &forged, sizeof forged), 0);
  EXPECT_FALSE(std::filesystem::exists(*path));
}

}  // namespace
