// The client library on its own: the command text it writes, and its
// answers when no scheduler serves.
#include "jobkick/SchedulerClient.h"
#include "jobkick/tests/ServiceTestSupport.h"

#include "agendasvc/CommandChannel.h"

#include <dlfcn.h>
#include <fcntl.h>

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

}  // namespace
}  // namespace jobkick_test
