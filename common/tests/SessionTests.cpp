// The console-user routines, and the prompt client where no prompt program
// sits beside the running program.
#include "common/ConsoleUser.h"
#include "common/PromptClient.h"
#include "platform/core/Errors.h"
#include "platform/identity/Impersonation.h"
#include "platform/ini/Profile.h"
#include "platform/ipc/KernelObject.h"
#include "platform/paths/PathMap.h"
#include "platform/files/FileSystem.h"
#include "common/tests/SessionTestSupport.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace {

using session_test::SessionMachine;

// Adds nothing to SessionMachine; it gives these tests a suite name apart from JobUserSetting's,
// which needs a helper for its settings file.
class ConsoleSession : public SessionMachine {};

TEST_F(ConsoleSession, ImpersonatesTheConsoleUserOnTheCallingThread) {
  if (!AsRoot()) GTEST_SKIP() << "taking on another user needs root";
  LogUserOn();
  // The identity is taken on in a thread of its own, so the test runner's thread stays root
  // whatever fails inside. An ASSERT in the lambda leaves only the lambda, and the join still
  // follows.
  std::thread([&] {
    ASSERT_EQ(ImpersonateConsoleUser(), 0);
    EXPECT_EQ(platform::CurrentThreadIdentity().fsuid, m_user.uid);
    EXPECT_EQ(platform::CurrentThreadIdentity().fsgid, m_user.gid);
    EXPECT_TRUE(platform::RevertToSelf());
    EXPECT_EQ(platform::CurrentThreadIdentity().fsuid, 0u);
  }).join();
}

TEST_F(ConsoleSession, NotRootMeansNothingToDo) {
  // Without root the early branch is the whole test: the call gives 0 and takes on nobody. The
  // rest needs root to start from, because it switches to the user's ids.
  if (!AsRoot()) {
    EXPECT_EQ(ImpersonateConsoleUser(), 0);
    EXPECT_FALSE(platform::IsImpersonating());
    return;
  }
  LogUserOn();
  // A child that has given up root calls it: 0, identity unchanged.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code alone: 2 when it could not give up root, 1 when a
  // check failed, 0 when all held. _exit keeps the copied test runner from running its own
  // teardown.
  if (pid == 0) {
    // The group goes first; once the user id is given up, the process may no longer change its
    // group.
    if (setresgid(m_user.gid, m_user.gid, m_user.gid) != 0 || setresuid(m_user.uid, m_user.uid, m_user.uid) != 0) _exit(2);
    bool ok = ImpersonateConsoleUser() == 0 && !platform::IsImpersonating() &&
              platform::CurrentThreadIdentity().fsuid == m_user.uid;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFEXITED comes first because the exit status means something only for a child that ended by
  // itself and not by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ConsoleSession, JobScriptRunsAsTheConsoleUser) {
  if (AsRoot()) LogUserOn();
  std::string folder = m_root + "/scripts";
  std::filesystem::create_directories(folder);
  // As root the folder belongs to root, so it is opened to everyone; otherwise the script's shell,
  // running as the user, could not create its output file there.
  chmod(folder.c_str(), 01777);
  std::string out = folder + "/out";
  // Script text is shell text: quoting, redirection and a failing exit code.
  CString script(("echo \"$(id -u) $HOME\" > '" + out + "'; exit 5").c_str());
  // The script ends with exit 5 and the call still gives 0: the return value tells whether the
  // script was run, not how it ended.
  ASSERT_EQ(RunJobScript(script), 0);
  std::ifstream in(out);
  std::string uid, home;
  in >> uid >> home;
  EXPECT_EQ(uid, std::to_string(m_user.uid));
  EXPECT_EQ(home, m_user.home);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The redirection is part of the script, so the file's owner shows that the shell itself ran as
  // the user, beyond what the script printed about itself.
  EXPECT_EQ(st.st_uid, m_user.uid);
}

TEST_F(ConsoleSession, NobodyAtTheConsoleNothingRunsAsRoot) {
  if (!AsRoot()) GTEST_SKIP() << "without root the routines act as oneself";
  std::string marker = m_root + "/ran";
  // Nobody is logged on here, so root must not stand in for the missing user. The marker file
  // would show a script that ran in spite of the -1.
  EXPECT_EQ(RunJobScript(CString(("touch '" + marker + "'").c_str())), -1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(ImpersonateConsoleUser(), -1);
  EXPECT_FALSE(platform::IsImpersonating());
  EXPECT_EQ(PromptMessage(u"Insert the next disc", u"Keepline 5", 0x40041), -1);
  EXPECT_EQ(StartAsConsoleUser({"/usr/bin/true"}), -1);
}

TEST_F(ConsoleSession, NoStoredCredentials) {
  // The string starts with text in it, so the empty check shows that the failing call cleared it
  // and did not just leave it alone.
  CString user(u"unchanged");
  EXPECT_EQ(GetStoredCredentials(user), -1);
  EXPECT_TRUE(user.IsEmpty());
}

// The setting of the users that jobs take when nobody is at the console.
class JobUserSetting : public SessionMachine {
 protected:
  void WriteSetting(const std::string& text, mode_t mode = 0644) {
    const std::string path = JobUserSettingsPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    keepline::testing::WriteWholeFile(path, text);
    // The mode is set after the write, so the umask has no say in it; the 0666 case depends on
    // that.
    chmod(path.c_str(), mode);
  }
};

TEST_F(JobUserSetting, TheConsoleUserFirstThenTheJobsUserThenTheDefault) {
  if (!AsRoot()) GTEST_SKIP() << "the setting is the service's: only root's file counts";
  const std::string user = m_user.name;
  struct Case {
    const char* what;
    bool loggedOn;
    std::string setting;  // empty: no file
    mode_t mode;
    DWORD jobId;
    std::string expected;  // empty: no user
  };
  const Case cases[] = {
      {"nobody, no setting", false, "", 0644, 7, ""},
      {"nobody, a default user", false, "[job_user]\ndefault=" + user + "\n", 0644, 7, user},
      {"nobody, the job's own user", false, "[job_user]\n7=" + user + "\ndefault=root\n", 0644, 7, user},
      {"nobody, another job's user", false, "[job_user]\n8=root\ndefault=" + user + "\n", 0644, 7, user},
      {"nobody, a user that does not exist", false, "[job_user]\ndefault=no-such-user-kl\n", 0644, 7, ""},
      {"nobody, a setting others may write", false, "[job_user]\ndefault=" + user + "\n", 0666, 7, ""},
      {"the console user wins", true, "[job_user]\n7=root\ndefault=root\n", 0644, 7, user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one machine, so the setting and the logon files of the row before are removed
    // first. Removing a file that is not there is no error.
    std::filesystem::remove(JobUserSettingsPath());
    std::filesystem::remove(Root().Under("fixture/logind/seats/seat0"));
    std::filesystem::remove(Root().Under("fixture/logind/sessions/c1"));
    if (c.loggedOn) LogUserOn();
    if (!c.setting.empty()) WriteSetting(c.setting, c.mode);
    const auto found = FindJobUser(c.jobId);
    if (c.expected.empty()) {
      EXPECT_FALSE(found.has_value());
      // No setting, an unknown name and a file with too wide a mode all end in the same error
      // code.
      EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
    } else {
      // The value is dereferenced next, so a missing one ends the test here, and the rows after it
      // are not tried.
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->account.name, c.expected);
    }
  }
}

TEST_F(JobUserSetting, AJobTakesTheStoredUserForFilesAndScripts) {
  if (!AsRoot()) GTEST_SKIP() << "taking on another user needs root";
  // Nobody is logged on in this test, so the user can come only from the line for job 12.
  WriteSetting("[job_user]\n12=" + m_user.name + "\n");
  const std::string folder = m_root + "/scripts";
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 01777);
  std::thread([&] {
    {
      CJobUserScope job(12);
      CString stored;
      // Outside a job the same call gives -1 and an empty name; inside the scope it gives the
      // job's user.
      EXPECT_EQ(GetStoredCredentials(stored), 0);
      EXPECT_EQ(stored, CString(m_user.name.c_str()));
      ASSERT_EQ(ImpersonateConsoleUser(), 0);
      EXPECT_EQ(platform::CurrentThreadIdentity().fsuid, m_user.uid);
      ASSERT_TRUE(CurrentJobUser().has_value());
      EXPECT_EQ(CurrentJobUser()->uid, m_user.uid);
      // Still the job's user while the thread acts as the service.
      platform::RevertToSelf();
      ASSERT_TRUE(CurrentJobUser().has_value());
      EXPECT_EQ(CurrentJobUser()->uid, m_user.uid);
      // Neither script ends with 99, so a 0 afterwards shows that RunJobScript wrote the exit
      // code.
      DWORD code = 99;
      // The thread has just gone back to being the service, yet the script must still run as the
      // job's user. The uid file read after the join proves it.
      ASSERT_EQ(RunJobScript(CString(("id -u > '" + folder + "/uid'").c_str()), &code), 0);
      EXPECT_EQ(code, 0u);
      EXPECT_TRUE(JobScriptFailureText(u"Pre-job", 0, code).IsEmpty());
      // The shell starts and then finds no such command, which it reports as 127. The call
      // therefore gives 0, and the failure text has to come from the exit code.
      ASSERT_EQ(RunJobScript(u"no-such-command-of-keepline", &code), 0);
      EXPECT_EQ(code, 127u);
      EXPECT_FALSE(JobScriptFailureText(u"Pre-job", 0, code).IsEmpty());
      // The thread is left acting as the user, so the check after the block shows that the scope's
      // destructor takes the identity off again.
      ImpersonateConsoleUser();
    }
    // The scope's end leaves the thread the service's, with no job user.
    EXPECT_FALSE(platform::IsImpersonating());
    EXPECT_FALSE(CurrentJobUser().has_value());
  }).join();
  std::ifstream in(folder + "/uid");
  std::string uid;
  in >> uid;
  EXPECT_EQ(uid, std::to_string(m_user.uid));
}

// What the scheduler records as it takes a job file in.
TEST_F(JobUserSetting, TheUserWhoHandedAJobOverIsItsUser) {
  if (!AsRoot()) GTEST_SKIP() << "the setting is the service's: only root's file counts";
  // Two jobs are recorded, so that taking job 21's user away can be seen to leave job 22's in
  // place.
  ASSERT_TRUE(RecordJobUser(21, m_user.uid));
  ASSERT_TRUE(RecordJobUser(22, m_user.uid));
  struct stat st {};
  ASSERT_EQ(stat(JobUserSettingsPath().c_str(), &st), 0);
  // The mode matters to the lookup as well: a setting that others may write is not used by
  // FindJobUser.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto found = FindJobUser(21);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->account.uid, m_user.uid);
  // Handed over again by root: the earlier user no longer counts, and root
  // is never recorded.
  ASSERT_TRUE(RecordJobUser(21, 0));
  EXPECT_FALSE(FindJobUser(21).has_value());
  EXPECT_TRUE(FindJobUser(22).has_value());
  ASSERT_TRUE(RecordJobUser(23, 0));
  EXPECT_FALSE(FindJobUser(23).has_value());
}

TEST_F(JobUserSetting, NoUserMeansNoScriptAndAReport) {
  if (!AsRoot()) GTEST_SKIP() << "without root the routines act as oneself";
  std::thread([&] {
    // Job 12 has no line here and nobody is logged on, so this is a scope without a user.
    CJobUserScope job(12);
    const std::string marker = m_root + "/ran";
    DWORD code = 0;
    const int rc = RunJobScript(CString(("touch '" + marker + "'").c_str()), &code);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
    // The script was never started, so a result of -1 must give a failure text by itself, without
    // an exit code from any shell.
    EXPECT_FALSE(JobScriptFailureText(u"Post-job", rc, code).IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(ImpersonateConsoleUser(), -1);
  }).join();
}

TEST_F(ConsoleSession, MissingPromptProgramAnswersNoAnswer) {
  // Under root a user is logged on, so the -1 answers below cannot come from an empty console.
  if (AsRoot()) LogUserOn();
  // The test holds only while no prompt program lies beside the test program; with one there, the
  // requests would reach it.
  ASSERT_FALSE(std::filesystem::exists(
      std::filesystem::path(platform::ModuleLinuxPath(nullptr)).parent_path() / kPromptProgramName));
  CString inOut(u"D:\\images\\set_001.QPF");
  EXPECT_EQ(SendPromptRequest(u"D:\\images\\set_001.QPF", 0, kPromptRequestFileName, &inOut), -1);
  EXPECT_EQ(PromptOverwriteChoice(), -1);
  EXPECT_EQ(PromptMediumCheck(u'E'), -1);
  // The block is gone again; nothing is left for a later exchange to trip on.
  auto block = platform::KernelObjectPath(kPromptBlockName, platform::KernelObjectKind::kMapping);
  ASSERT_TRUE(block.has_value());
  EXPECT_FALSE(std::filesystem::exists(*block));
}

TEST_F(ConsoleSession, CoverSettingsFile) {
  if (AsRoot()) LogUserOn();
  CString path;
  ASSERT_EQ(WriteCoverIni(u"Weekly", u"Second label", 3, u"Full set", path), 0);
  // A folder of its own in the temporary folder, the console user's alone.
  char16_t temp[MAX_PATH + 1] = {};
  platform::GetTempPathW(MAX_PATH + 1, temp);
  // The folder's name has a varying part, so the path is checked from both ends: this prefix, the
  // fixed file name, and at least one character between them.
  const std::u16string prefix = std::u16string(temp) + u"QvrCover.";
  ASSERT_EQ(path.str().substr(0, prefix.size()), prefix);
  const std::u16string leaf = u"\\QvrCoverforge.ini";
  ASSERT_GT(path.str().size(), prefix.size() + leaf.size());
  EXPECT_EQ(path.str().substr(path.str().size() - leaf.size()), leaf);
  const std::string file = *platform::ToLinuxPath(path.str());
  const std::string folder = file.substr(0, file.rfind('/'));
  struct stat folderStat {}, fileStat {};
  // lstat looks at the entry itself, so a link in place of the folder or the file fails the type
  // checks below.
  ASSERT_EQ(::lstat(folder.c_str(), &folderStat), 0);
  ASSERT_EQ(::lstat(file.c_str(), &fileStat), 0);
  EXPECT_TRUE(S_ISDIR(folderStat.st_mode));
  EXPECT_EQ(folderStat.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(fileStat.st_mode));
  // For the file only the group's and the others' bits must be off, while the folder must have
  // exactly 0700.
  EXPECT_EQ(fileStat.st_mode & 077, 0u);
  const uid_t owner = AsRoot() ? m_user.uid : ::geteuid();
  EXPECT_EQ(folderStat.st_uid, owner);
  EXPECT_EQ(fileStat.st_uid, owner);
  // A second cover gets a folder of its own.
  CString second;
  ASSERT_EQ(WriteCoverIni(u"Weekly", u"Second label", 4, u"Full set", second), 0);
  EXPECT_NE(second, path);
  // The second cover goes before the first is read, so the values below also show that removing
  // one leaves the other alone.
  RemoveCoverIni(second);
  // The default text tells a missing key from an empty one: description2 must be there and empty,
  // while date must be there with whatever value it has.
  auto value = [&](const char16_t* section, const char16_t* key) {
    return platform::ReadProfileString(section, key, u"<missing>", file);
  };
  EXPECT_EQ(value(u"DISC", u"type"), CString(u"Backup"));
  EXPECT_EQ(value(u"DISC", u"title"), CString(u"Weekly"));
  EXPECT_EQ(value(u"DISC", u"author"), CString(u"Second label"));
  EXPECT_EQ(value(u"DISC", u"disknumber"), CString(u"Disk 3"));
  EXPECT_EQ(value(u"DISC", u"description1"), CString(u"Full set"));
  EXPECT_EQ(value(u"DISC", u"description2"), CString(u""));
  EXPECT_NE(value(u"DISC", u"date"), CString(u"<missing>"));
  CString module = platform::GetModuleFolder();
  // The last part of the module folder is replaced: from C:\Keepline\Bin the expected value is
  // C:\Keepline\Covr\.
  EXPECT_EQ(value(u"APPLICATION", u"path"), module.Left(module.ReverseFind(u'\\')) + u"\\Covr\\");
  RemoveCoverIni(path);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
