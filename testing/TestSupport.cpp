/*
 * Gives tests a temporary machine root, changes of environment that undo themselves, and work done
 * in child processes. TempMachineRoot points KEEPLINE_ROOT at a new folder and reloads the path
 * tables, which must follow each change of that variable or of platform.ini; MachineRootTest does
 * so around a case. RunProgram and AnswerInChild both read their child's pipe to its end before
 * reaping it, so that a long output cannot leave the child blocked on a full pipe.
 */
#include "testing/TestSupport.h"

#include "platform/core/FileTime.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace keepline::testing {

// The old value is copied, since setenv may invalidate what getenv returned. m_old stays unset
// when the variable did not exist, which lets the destructor tell that from an empty value.
ScopedEnvVar::ScopedEnvVar(const char* name, const char* value) : m_name(name) {
  if (const char* old = std::getenv(name)) m_old = old;
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

ScopedEnvVar::~ScopedEnvVar() {
  if (m_old) setenv(m_name.c_str(), m_old->c_str(), 1);
  else unsetenv(m_name.c_str());
}

ScopedTz::ScopedTz(const char* tz) : m_var(std::make_unique<ScopedEnvVar>("TZ", tz)) { tzset(); }

// The variable is restored by hand because members are destroyed only after this body, too late
// for tzset to read the old zone.
ScopedTz::~ScopedTz() {
  m_var.reset();
  tzset();
}

namespace {
std::string MakeTempFolder() {
  // mkdtemp writes the chosen name over the six X's in place, so `pattern` is the result too.
  std::string pattern = (fs::temp_directory_path() / "kpl-root-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
}  // namespace

// m_var reads m_path while being built, so m_path must be declared before it.
TempMachineRoot::TempMachineRoot(Layout layout) : m_path(MakeTempFolder()), m_var("KEEPLINE_ROOT", m_path.c_str()) {
  // An empty root gets no platform.ini and so reloads here; the other layout reloads through
  // WritePlatformIni.
  if (layout == Layout::Empty) {
    platform::ReloadPathTables();
    return;
  }
  for (const char* sub : {"etc/keepline", "var/lib", "run/keepline", "tmp", "c"}) fs::create_directories(m_path + "/" + sub);
  fs::permissions(m_path + "/tmp", fs::perms::all | fs::perms::sticky_bit);
  WritePlatformIni("[drives]\nC=c\n");
}

TempMachineRoot::~TempMachineRoot() {
  // A daemon the test stopped may still be removing its socket while the
  // folder goes: then one pass fails, and the next one finishes it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    fs::remove_all(m_path, ec);
    // At most 50 passes 20 ms apart, about a second of waiting; after that the folder is left
    // behind without failing the test.
    if (!ec && !fs::exists(m_path, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // KEEPLINE_ROOT is restored by m_var; tables follow on the next reload.
}

void RemoveFolderAtExit(const std::string& folder) {
  struct Pending {
    pid_t owner = getpid();
    std::vector<std::string> folders;
  };
  // Allocated once and never freed, so the list is still there when the exit handler runs.
  static Pending* pending = nullptr;
  if (!pending) {
    pending = new Pending;
    std::atexit([] {
      // A forked child inherits the handler, and its ordinary exit would otherwise remove folders
      // the parent still uses.
      if (getpid() != pending->owner) return;
      for (const auto& f : pending->folders) {
        std::error_code ec;
        fs::remove_all(f, ec);
      }
    });
  }
  pending->folders.push_back(folder);
}

std::string TempMachineRoot::Under(const std::string& relative) const { return m_path + "/" + relative; }

// "a/b.txt" gives <root>/c/a/b.txt; an empty argument gives the drive's folder without a trailing
// slash.
std::string TempMachineRoot::OnC(const std::string& relative) const {
  return relative.empty() ? m_path + "/c" : m_path + "/c/" + relative;
}

void TempMachineRoot::WritePlatformIni(const std::string& text) const {
  // Nobody sits at this machine's screen unless the test says so: a window
  // test running beside it as another user is not its console user.
  const bool ownIdentity = text.find("[identity]") != std::string::npos;
  WriteWholeFile(m_path + "/etc/keepline/platform.ini",
                 WithLoopbackAgentSearch(ownIdentity ? text
                                                     : text + "\n[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n"));
  platform::ReloadPathTables();
}

void MachineRootTest::SetUp() { m_root = std::make_unique<TempMachineRoot>(m_layout); }

void MachineRootTest::TearDown() {
  // The root goes first, which restores KEEPLINE_ROOT; a reload before that would read the tables
  // of the folder about to vanish.
  m_root.reset();
  platform::ReloadPathTables();
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadWholeFile(const std::string& linuxPath) {
  std::ifstream in(linuxPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteWholeFile(const std::string& linuxPath, const std::string& bytes) {
  fs::create_directories(fs::path(linuxPath).parent_path());
  std::ofstream out(linuxPath, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The folders of PATH win in their order; the fixed ones follow because an ordinary user's PATH
// often lacks the sbin folders. Empty when no folder has an executable of that name.
std::string FindProgram(const std::string& name) {
  const char* list = std::getenv("PATH");
  std::stringstream folders(list ? list : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  for (const char* f : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string candidate = f + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

ProgramResult RunProgram(const std::vector<std::string>& argv, int timeoutSeconds) {
  ProgramResult result;
  if (argv.empty()) return result;
  int pipeFds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 as its
  // output and errors do not carry the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  // posix_spawnp, not fork: a fork copies the page tables of the whole test
  // process, which under AddressSanitizer spans its shadow memory, and the
  // exec then tears the copy down again, which cost more than the programs
  // the window tests run.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself.
  if (spawned != 0) {
    // As a shell answers a program it cannot run.
    close(pipeFds[0]);
    close(pipeFds[1]);
    result.exitCode = 127;
    return result;
  }
  // As long as this process held a write end, the read loop below would never see the end of the
  // output.
  close(pipeFds[1]);
  // Read on this thread; a watchdog ends the child at the time limit.
  bool done = false;
  // Looks every 20 ms, so a quick program is not held up until the limit. `done` is a plain bool
  // shared by two threads, hence the atomic built-ins.
  std::thread watchdog([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!__atomic_load_n(&done, __ATOMIC_SEQ_CST) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!__atomic_load_n(&done, __ATOMIC_SEQ_CST)) kill(pid, SIGKILL);
  });
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  __atomic_store_n(&done, true, __ATOMIC_SEQ_CST);
  watchdog.join();
  // A child ended by a signal, the watchdog's SIGKILL included, gives -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A text with its own [agent] section comes back unchanged. Otherwise a missing last line end is
// added first, so "C=c" does not run into the new section's header.
std::string WithLoopbackAgentSearch(const std::string& ini) {
  if (ini.find("[agent]") != std::string::npos) return ini;
  return ini + (ini.empty() || ini.back() == '\n' ? "" : "\n") + "[agent]\nBroadcastAddress=127.255.255.255\n";
}

// Holds for ASCII alone, where the high byte is zero: "Hi" becomes 48 00 69 00.
std::string Utf16LeFromAscii(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

FILETIME UtcFileTime(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  FILETIME ft{};
  // A failed conversion marks the test as failed but lets it go on.
  EXPECT_TRUE(platform::SystemTimeToFileTime(&st, &ft));
  return ft;
}

bool RunningAsRoot() { return geteuid() == 0; }

void OpenToOthersButDevices(const std::string& root, const std::string& devices) {
  namespace fs = std::filesystem;
  constexpr fs::perms listable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
  constexpr fs::perms readable =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  constexpr fs::perms owners = fs::perms::owner_read | fs::perms::owner_write;
  // Folders become 0755, files directly in `devices` 0600 and other files 0644. The parent is
  // compared as a path, so `devices` must be spelled the way it appears under `root`.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    fs::permissions(entry.path(), entry.is_directory()                        ? listable
                                  : entry.path().parent_path() == devices ? owners
                                                                              : readable);
  // The iterator does not visit the folder it starts from.
  fs::permissions(root, listable);
}

// What `work` changes in its process, such as its user, stays in the child. The child leaves by
// _exit, so the exit handlers and the rest of the test run do not happen twice.
std::string AnswerInChild(const std::function<std::string()>& work) {
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(channel[0]);
    const std::string answer = work();
    (void)!::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

std::string AnswerAsNobody(const std::function<std::string()>& work) {
  return AnswerInChild([&] {
    // The group goes first: once the user is no longer root, the process may not change its group.
    // Without root the answer is "no user" and `work` does not run.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("no user");
    return work();
  });
}

ScopedProcMount::ScopedProcMount(std::string where) : at(std::move(where)) {
  std::filesystem::create_directories(at);
  // Without root only the folder is made, and the destructor then has nothing to unmount.
  if (RunningAsRoot()) mounted = RunProgram({"mount", "-t", "proc", "kpltestproc", at}).exitCode == 0;
}

ScopedProcMount::~ScopedProcMount() {
  // The lazy unmount detaches the tree even while something still has a file open in it.
  if (mounted) RunProgram({"umount", "-l", at});
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches what came true during the final sleep, and gives a limit of 0 seconds
  // its single check.
  return done();
}

}  // namespace keepline::testing
