// The login manager (org.freedesktop.login1 on the system bus) for what the
// shell asks of the machine: a "sleep" inhibitor held while the program
// runs, so a suspend that asks first is refused; the power actions after a
// job (power off, suspend, hibernate, ending the session); and whether a
// bus name has an owner. Every call answers false with a reason when the
// bus or the manager is missing; none blocks for long.
#pragma once

#include <string>

namespace vaultdesk {

// True when `name` has an owner on the system bus.
bool SystemBusHasOwner(const std::string& name, std::string* error = nullptr);

class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  ~SleepInhibitor() { Release(); }
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  // Takes a blocking "sleep" inhibitor for "Vaultdesk"; false and the
  // reason when there is no login manager.
  bool Take(std::string* error = nullptr);
  void Release();
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// The power actions that may follow a job. The login manager has no forced
// form of these; `interactive` lets it ask the user for authorisation.
class CPowerAction {
 public:
  bool Suspend(bool interactive);
  bool Hibernate(bool interactive);
  // Ends the caller's own session (XDG_SESSION_ID, else the session of
  // this process).
  bool LogOff(bool force);
  // 0 does nothing and answers true; anything else powers off.
  bool ShutDown(int doIt, bool interactive = false);
  const std::string& Error() const { return m_error; }

 private:
  bool Call(const char* method, bool interactive);
  std::string m_error;
};

// The action a backup's options ask for when it has finished, as they
// number it: 2 power off, 3 end the session, 4 hibernate, 5 suspend, any
// other value nothing (true). Each is asked for interactively, never
// forced, so the user's programs may save their work; false and the
// reason when the manager refused or is missing.
bool RunAfterBackupPower(int action, std::string* error = nullptr);

}  // namespace vaultdesk
