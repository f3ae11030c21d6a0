// The channel's command texts, its objects as the scheduler makes them, and
// the kernel's answer to who holds the clients' lock.
#include "agendasvc/CommandChannel.h"
#include "platform/core/Errors.h"
#include "testing/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using keepline::testing::MachineRootTest;

// Checks how a text is split at semicolons: empty fields are dropped, the first remaining field is
// the verb and the second supplies the id.
TEST(CommandTextTest, FieldsVerbAndId) {
  struct Case {
    const char16_t* text;
    bool executable;
    const char16_t* verb;
    DWORD id;
    size_t fields;
  };
  // A lone verb is not executable. In the fourth row the empty fields vanish and "12abc" gives 12
  // from its leading digits. "x" gives 0, and so does 99999999999, which is above the DWORD
  // maximum of 4294967295.
  const Case cases[] = {
      {u"send_jobid;7", true, u"send_jobid", 7, 2},
      {u"send_jobid", false, u"", 0, 1},
      {u"", false, u"", 0, 0},
      {u";;cancel_jobid;;12abc;", true, u"cancel_jobid", 12, 2},
      {u"move_jobfile;9;C:\\tmp\\;C:\\data\\jobs", true, u"move_jobfile", 9, 4},
      {u"changestate_jobid;x;1", true, u"changestate_jobid", 0, 3},
      {u"send_jobid;99999999999", true, u"send_jobid", 0, 2},
  };
  for (const Case& c : cases) {
    const SchedulerCommand command = ParseSchedulerCommand(c.text);
    EXPECT_EQ(command.executable, c.executable) << platform::ToUtf8(c.text);
    EXPECT_EQ(command.verb, c.verb) << platform::ToUtf8(c.text);
    EXPECT_EQ(command.jobId, c.id) << platform::ToUtf8(c.text);
    EXPECT_EQ(command.fields.size(), c.fields) << platform::ToUtf8(c.text);
  }
  // The text ends at the first zero byte, or at the end of the block.
  const char bytes[] = {'s', 'e', 'n', 'd', ';', '1', '\0', 'x'};
  EXPECT_EQ(DecodeCommandBlock(bytes, sizeof bytes), u"send;1");
  // The three bytes hold no zero, so the given size alone ends the text.
  EXPECT_EQ(DecodeCommandBlock(bytes, 3), u"sen");
  EXPECT_EQ(DecodeCommandBlock(nullptr, 0), u"");
}

class ChannelServerTest : public MachineRootTest {};

TEST_F(ChannelServerTest, TheSchedulerMakesItsObjectsAndReplacesItsOwn) {
  DWORD error = 0;
  ChannelSecurity security;
  security.mode = 0660;
  auto server = CSchedulerChannelServer::Create(security, error);
  ASSERT_TRUE(server) << error;
  const auto block = platform::KernelObjectPath(kCommandBlockName, platform::KernelObjectKind::kMapping);
  const auto request = platform::KernelObjectPath(kRequestEventName, platform::KernelObjectKind::kEvent);
  // The block, the event and the lock file must all carry the requested mode in full, whatever the
  // umask, and belong to the process's own user.
  for (const std::string& path : {*block, *request, CommandLockPath()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
  }
  // A second start replaces the objects of the first one's.
  auto again = CSchedulerChannelServer::Create(security, error);
  ASSERT_TRUE(again) << error;
  // Both servers refer to the same paths, so the files are checked only after both have withdrawn.
  again->Withdraw();
  server->Withdraw();
  EXPECT_FALSE(std::filesystem::exists(CommandLockPath()));
  EXPECT_FALSE(std::filesystem::exists(*block));
}

TEST_F(ChannelServerTest, AnObjectThatAnotherUserMadeIsNotTakenOver) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to give a file to another user";
  DWORD error = 0;
  ChannelSecurity security;
  security.mode = 0660;
  const auto request = platform::KernelObjectPath(kRequestEventName, platform::KernelObjectKind::kEvent);
  // The server has not run yet, so the folder for its objects must be made by hand before the
  // foreign file is put there.
  std::filesystem::create_directories(platform::KernelObjectFolder());
  { std::ofstream(*request) << "planted"; }
  ASSERT_EQ(::chown(request->c_str(), 65534, 65534), 0);
  EXPECT_FALSE(CSchedulerChannelServer::Create(security, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(ChannelServerTest, TheLockHoldersUidComesFromTheKernel) {
  DWORD error = 0;
  auto server = CSchedulerChannelServer::Create(ChannelSecurity{}, error);
  ASSERT_TRUE(server) << error;
  // Nobody holds the lock yet, so there is no uid to report.
  EXPECT_FALSE(server->RequesterUid());

  // As root the child becomes user 65534, so the answer can be told apart from the server's own
  // uid. Without root the two are the same.
  const uid_t expected = keepline::testing::RunningAsRoot() ? 65534 : ::geteuid();
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(CommandLockPath().c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kClientLockByte;
    lock.l_len = 1;
    // A record lock belongs to the process, so it has to be taken in the child after the fork and
    // stays held through the change of user below.
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(1);
    if (expected != ::geteuid() && ::setresuid(expected, expected, expected) != 0) ::_exit(2);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    // Keeps the child alive, and with it the lock, until the parent has asked for the uid.
    if (::read(done[0], &c, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child holds the lock and has changed its user; an earlier question could miss
  // either.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto uid = server->RequesterUid();
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, expected);
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Zero means that each step in the child worked. Exit code 2, for example, would show here as
  // 512, because the wait status keeps the code in its second byte.
  EXPECT_EQ(status, 0);
  // The kernel released the lock when the child ended, so the uid is gone again.
  EXPECT_FALSE(server->RequesterUid());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
