// A program of ours on the shared test desktop, over a private machine: a
// folder of its own with a home, a runtime folder (0700) and a machine root
// whose drive table the test gives, the desktop (X11Session) started on it,
// and the program launched with the desktop's environment and that
// machine's. The program is ended by its own pid and the folder removed
// when the object goes. Window tests of the desktop application and of its
// test frames share it; a test program that keeps one desktop for all its
// cases gives it to each case's PrivateApp.
#pragma once

#include "testing/X11Session.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace keepline::testing {

class PrivateApp {
 public:
  // `name` names the folder (under the temporary folder, with the pid) and
  // the screenshots' folder; `drives` is the drive table's body, each line
  // "<letter>=<path>" ("C=/" when empty).
  explicit PrivateApp(const std::string& name, const std::string& drives = {});
  // The same on `desktop`, started already and outliving this object.
  PrivateApp(const std::string& name, X11Session& desktop, const std::string& drives = {});
  ~PrivateApp();
  PrivateApp(const PrivateApp&) = delete;
  PrivateApp& operator=(const PrivateApp&) = delete;

  // The desktop, up; false (the reason in Failure()) when it did not start.
  bool StartDesktop();
  const std::string& Failure() const;
  X11Session& Desktop() { return *m_desktop; }
  const X11Session& Desktop() const { return *m_desktop; }

  const std::filesystem::path& Root() const { return m_root; }
  std::filesystem::path Home() const { return m_root / "home"; }
  std::filesystem::path Runtime() const { return m_root / "runtime"; }
  std::filesystem::path Machine() const { return m_root / "machine"; }

  // The program's environment: this process's, less what names another
  // home, runtime folder, machine or system bus, plus the desktop's and
  // this machine's (no system bus unless `extra` names one), the leak check
  // off (the toolkit's own allocations outlive the program), then `extra`
  // (NAME=value; a later entry of a name wins).
  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;
  // Entries of this process's environment whose names start with `prefix`
  // ("LC_", "LANG=") are left out of the program's too.
  void LeaveOut(const std::string& prefix) { m_leftOut.push_back(prefix); }
  // Starts `program` (with `args` after its name) with Environment(extra),
  // its output in `log` under the screenshots' folder, after ending the one
  // started before; false when it could not be started.
  bool Launch(const std::string& program, const std::vector<std::string>& extra = {},
              const std::string& log = "program.log", const std::vector<std::string>& args = {});
  pid_t Pid() const { return m_pid; }
  std::string LogPath() const { return m_log; }
  // Waits for the program to end by itself and reaps it: its status as
  // waitpid gives it in `status`; false when it still runs after `seconds`.
  bool WaitExit(int seconds, int* status = nullptr);
  // Ends the program (SIGTERM, then SIGKILL after 10 s) and reaps it.
  void Stop();

 private:
  std::filesystem::path m_root;
  // Its own desktop, or none when it is given one.
  std::unique_ptr<X11Session> m_ownDesktop;
  X11Session* m_desktop = nullptr;
  pid_t m_pid = -1;
  std::string m_log;
  std::vector<std::string> m_leftOut;
};

}  // namespace keepline::testing
