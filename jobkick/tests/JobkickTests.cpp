// The client library on its own: the command text it writes, and its
// answers when no scheduler serves.
#include "jobkick/SchedulerClient.h"
#include "jobkick/tests/ServiceTestSupport.h"

#include "agendasvc/CommandChannel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace jobkick_test {
namespace {

TEST(JobkickTextTest, TheBlockCarriesTheTextAndItsZeroByteOrNothing) {
  std::string bytes;
  ASSERT_TRUE(EncodeCommandText(u"send_jobid;7", bytes));
  EXPECT_EQ(bytes, "send_jobid;7");
  EXPECT_TRUE(EncodeCommandText(CString(u'x', 1023), bytes));
  EXPECT_FALSE(EncodeCommandText(CString(u'x', 1024), bytes));
  // One unit that takes two bytes would not fit, and is refused whole.
  EXPECT_TRUE(EncodeCommandText(u"move_jobfile;1;C:\\Temp\\Caf\u00e9", bytes));
  EXPECT_EQ(bytes, "move_jobfile;1;C:\\Temp\\Caf\xe9");
}

class JobkickWithoutSchedulerTest : public SchedulerMachineTest {
 protected:
  void* Library() {
    void* library = ::dlopen((m_bin + "/libJobkick.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << ::dlerror();
    return library;
  }
};

TEST_F(JobkickWithoutSchedulerTest, EveryExportAnswersMinusOneAtOnce) {
  void* library = Library();
  ASSERT_NE(library, nullptr);
  using IdFn = std::int32_t (*)(const std::int32_t*);
  using MoveFn = std::int32_t (*)(const std::int32_t*, const char16_t*, const char16_t*);
  using StateFn = std::int32_t (*)(const std::int32_t*, const std::int32_t*);
  const std::int32_t id = 7;
  const std::int32_t state = 1;
  auto check = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (const char* name : {"sendJobId", "restartJobId", "cancelJobId", "deleteJobId"}) {
      auto fn = reinterpret_cast<IdFn>(::dlsym(library, name));
      ASSERT_NE(fn, nullptr) << name;
      EXPECT_EQ(fn(&id), -1) << name;
    }
    for (const char* name : {"moveJobFileTo", "moveJobFileToW"}) {
      auto fn = reinterpret_cast<MoveFn>(::dlsym(library, name));
      ASSERT_NE(fn, nullptr) << name;
      EXPECT_EQ(fn(&id, u"C:\\tmp", u"C:\\jobs"), -1) << name;
    }
    auto change = reinterpret_cast<StateFn>(::dlsym(library, "changeState"));
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change(&id, &state), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  };
  check();

  // Objects a scheduler left behind when it died: nobody holds the server
  // byte of the lock file, so nobody is waited for.
  DWORD error = 0;
  auto server = CSchedulerChannelServer::Create(ChannelSecurity{}, error);
  ASSERT_TRUE(server) << error;
  const int fd = ::open(CommandLockPath().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // This process's own record lock is invisible to itself; drop it the way
  // a dead process's goes.
  struct flock unlock {};
  unlock.l_type = F_UNLCK;
  unlock.l_whence = SEEK_SET;
  unlock.l_start = kServerLockByte;
  unlock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &unlock), 0);
  ::close(fd);
  std::string bytes;
  const std::int32_t* none = nullptr;
  EXPECT_EQ(reinterpret_cast<IdFn>(::dlsym(library, "sendJobId"))(none), -1);
  EXPECT_EQ(RunProgram({JOBKICK_SEND, m_bin + "/libJobkick.so", "sendJobId", "7"}, 20).exitCode, 10);
  ::dlclose(library);
}

// A client in a process of its own (record locks are per process, and the
// scheduler side lives in this one): the exit code is 0 when the command was
// answered, 1 when not.
pid_t SpawnClient(const char16_t* text, DWORD replyMs) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    SchedulerClientTimeouts timeouts;
    timeouts.lockMs = 10000;
    timeouts.replyMs = replyMs;
    ::_exit(SendSchedulerCommand(CString(text), timeouts) == 0 ? 0 : 1);
  }
  return pid;
}

int JoinClient(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(JobkickWithoutSchedulerTest, AReplyThatCameTooLateForOneCommandDoesNotAnswerTheNext) {
  DWORD error = 0;
  auto server = CSchedulerChannelServer::Create(ChannelSecurity{}, error);
  ASSERT_TRUE(server) << error;

  // The first client gives up before the scheduler has served its command.
  const pid_t first = SpawnClient(u"send_jobid;1", 300);
  ASSERT_EQ(server->RequestEvent().Wait(10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(server->ReadCommand(), u"send_jobid;1");
  const std::uint64_t firstNumber = server->RequestNumber();
  EXPECT_EQ(JoinClient(first), 1);

  // The next client posts, and only then does the first command's reply come.
  const pid_t second = SpawnClient(u"send_jobid;2", 1500);
  ASSERT_EQ(server->RequestEvent().Wait(10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(server->ReadCommand(), u"send_jobid;2");
  EXPECT_NE(server->RequestNumber(), firstNumber);
  server->Answer(firstNumber);
  // That reply was not the second command's: it is still unanswered.
  EXPECT_EQ(JoinClient(second), 1);

  // A command answered in time is taken.
  const pid_t third = SpawnClient(u"send_jobid;3", 10000);
  ASSERT_EQ(server->RequestEvent().Wait(10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(server->ReadCommand(), u"send_jobid;3");
  server->Answer(server->RequestNumber());
  EXPECT_EQ(JoinClient(third), 0);
}

}  // namespace
}  // namespace jobkick_test
