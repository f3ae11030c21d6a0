// Fixtures that the tests of several modules share: a private machine root
// per test (KEEPLINE_ROOT set, path tables reloaded, the tree removed after),
// scoped environment variables and time zones, whole-file helpers and the
// running of a helper program with an argument vector.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FILETIME;  // platform/core/Win32Types.h

namespace keepline::testing {

// Sets an environment variable for the object's lifetime and puts the old
// value (or its absence) back afterwards.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// TZ for the object's lifetime, with tzset() on both ends.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::unique_ptr<ScopedEnvVar> m_var;
};

// A fresh machine root under the temporary folder with etc/keepline/,
// var/lib/ and run/keepline/; C: maps to "<root>/c" unless the drive table is
// rewritten with WritePlatformIni. An Empty root is only the folder, with no
// platform.ini (C: is "/"), for tests of what the routines create themselves.
class TempMachineRoot {
 public:
  enum class Layout { Standard, Empty };
  explicit TempMachineRoot(Layout layout = Layout::Standard);
  ~TempMachineRoot();
  TempMachineRoot(const TempMachineRoot&) = delete;
  TempMachineRoot& operator=(const TempMachineRoot&) = delete;

  const std::string& Path() const { return m_path; }
  // "<root>/<relative>".
  std::string Under(const std::string& relative) const;
  // "<root>/c/<relative>", the Linux folder behind C:.
  std::string OnC(const std::string& relative = "") const;
  // Replaces etc/keepline/platform.ini and reloads the path tables.
  void WritePlatformIni(const std::string& text) const;

 private:
  std::string m_path;
  ScopedEnvVar m_var;
};

// Removes `folder` when this process exits (not in a forked child), for a
// fixture that is deliberately never destroyed, such as a loaded engine
// shared by a whole test program.
void RemoveFolderAtExit(const std::string& folder);

// gtest fixture owning a TempMachineRoot.
class MachineRootTest : public ::testing::Test {
 protected:
  explicit MachineRootTest(TempMachineRoot::Layout layout = TempMachineRoot::Layout::Standard) : m_layout(layout) {}
  void SetUp() override;
  void TearDown() override;
  TempMachineRoot& Root() { return *m_root; }

 private:
  TempMachineRoot::Layout m_layout;
  std::unique_ptr<TempMachineRoot> m_root;
};

std::string ReadWholeFile(const std::string& linuxPath);
void WriteWholeFile(const std::string& linuxPath, const std::string& bytes);

// The full path of a program on PATH, or empty.
std::string FindProgram(const std::string& name);

struct ProgramResult {
  int exitCode = -1;      // -1 when it could not run or was killed
  std::string output;     // stdout and stderr together
};
// Runs a program with an argument vector (no shell) and waits for it, ending
// it after timeoutSeconds.
ProgramResult RunProgram(const std::vector<std::string>& argv, int timeoutSeconds = 60);

// `ini` (a platform.ini text) with the agents' host search sent to loopback
// when it names no [agent] section: a program under test would otherwise
// broadcast the search to every network the machine is on.
std::string WithLoopbackAgentSearch(const std::string& ini);

// UTF-16LE bytes of ASCII text, each character followed by a zero byte, for
// spelling out expected files by hand.
std::string Utf16LeFromAscii(std::string_view ascii);

// A UTC date and time as a FILETIME (the conversion is expected to succeed).
FILETIME UtcFileTime(int year, int month, int day, int hour, int minute, int second);

// True when the tests run as root (CI does); tests that need root skip otherwise.
bool RunningAsRoot();

// Opens a private machine root the way an ordinary user meets a machine:
// every folder listable and every file readable by all, writable by its
// owner alone, and the files directly in `devices` (a `dev` folder) only
// their owner's, as the disks are root's.
void OpenToOthersButDevices(const std::string& root, const std::string& devices);
// What `work` answers when run in a child process (forked, so that it
// loads what a process reads once afresh, and its writes stay its own).
std::string AnswerInChild(const std::function<std::string()>& work);
// What `work` answers when run in a child process as the unprivileged user
// nobody (uid and gid 65534), so that a test reads what an ordinary user's
// process sees; "no user" when the child could not become that user.
std::string AnswerAsNobody(const std::function<std::string()>& work);

// A proc file system of the test's own at `at` (the folder made if need
// be), mounted when the tests run as root and taken away lazily at the
// end: a pseudo file system inside a tree. `mounted` says whether it is.
struct ScopedProcMount {
  explicit ScopedProcMount(std::string where);
  ~ScopedProcMount();
  ScopedProcMount(const ScopedProcMount&) = delete;
  ScopedProcMount& operator=(const ScopedProcMount&) = delete;
  std::string at;
  bool mounted = false;
};

// Polls `done` every 20 ms until it holds or `seconds` have passed; after the
// time is up, one last look decides.
bool WaitUntil(const std::function<bool()>& done, int seconds);

}  // namespace keepline::testing
