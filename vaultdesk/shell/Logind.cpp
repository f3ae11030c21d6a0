/*
 * Talks to the login manager over the system bus: holds a lock against sleep, and runs the power
 * action that follows a job. Each operation opens its own connection and turns a bus error into
 * false plus a text, so no sdbus::Error leaves these functions. What lasts between calls is the
 * inhibitor's descriptor and the last error of a CPowerAction.
 */
#include "vaultdesk/shell/Logind.h"

#include <sdbus-c++/sdbus-c++.h>

#include <unistd.h>

#include <cstdlib>

namespace vaultdesk {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// A manager that answers at all answers within this.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

void Say(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

// False stands both for a name without an owner and for a failed query; only the failure writes to
// `error`, so a caller that must tell them apart passes an empty string and looks at it
// afterwards.
bool SystemBusHasOwner(const std::string& name, std::string* error) {
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool has = false;
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withTimeout(kCallTimeoutUs).withArguments(name).storeResultsTo(has);
    return has;
  } catch (const sdbus::Error& e) {
    Say(error, "the system bus: " + e.getMessage());
    return false;
  }
}

bool SleepInhibitor::Take(std::string* error) {
  // Dropping an earlier lock first keeps its descriptor from being overwritten and leaked. If the
  // new request then fails, no lock is held.
  Release();
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto login = sdbus::createProxy(*connection, kLogin, kLoginPath);
    sdbus::UnixFd fd;
    login->callMethod("Inhibit")
        .onInterface(kManager)
        .withTimeout(kCallTimeoutUs)
        .withArguments(std::string("sleep"), std::string("Vaultdesk"),
                       std::string("The backup program refuses suspend requests while it runs"), std::string("block"))
        .storeResultsTo(fd);
    // The lock lasts as long as this descriptor is open, not as long as the connection. Taking it
    // out of the UnixFd stops that object from closing it at the end of the block.
    m_fd = fd.release();
    return m_fd >= 0;
  } catch (const sdbus::Error& e) {
    Say(error, "no sleep inhibitor (login manager: " + e.getMessage() + ")");
    return false;
  }
}

void SleepInhibitor::Release() {
  if (m_fd >= 0) ::close(m_fd);
  // The reset makes a second Release harmless, such as the destructor's after an explicit one;
  // otherwise a reused descriptor number could be closed.
  m_fd = -1;
}

bool CPowerAction::Call(const char* method, bool interactive) {
  m_error.clear();
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto login = sdbus::createProxy(*connection, kLogin, kLoginPath);
    login->callMethod(method).onInterface(kManager).withTimeout(kCallTimeoutUs).withArguments(interactive);
    return true;
  } catch (const sdbus::Error& e) {
    m_error = std::string(method) + ": " + e.getMessage();
    return false;
  }
}

bool CPowerAction::Suspend(bool interactive) { return Call("Suspend", interactive); }
bool CPowerAction::Hibernate(bool interactive) { return Call("Hibernate", interactive); }
// With `doIt` 0 the bus is not touched, and Error() keeps the text of an earlier call.
bool CPowerAction::ShutDown(int doIt, bool interactive) { return doIt == 0 ? true : Call("PowerOff", interactive); }

bool CPowerAction::LogOff(bool) {
  m_error.clear();
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto login = sdbus::createProxy(*connection, kLogin, kLoginPath);
    std::string session;
    // An unset or empty variable leads to the lookup by process id, which yields an object path;
    // TerminateSession wants the session's id, so that is read from the object's "Id" property.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
      session = id;
    } else {
      sdbus::ObjectPath path;
      login->callMethod("GetSessionByPID").onInterface(kManager).withTimeout(kCallTimeoutUs)
          .withArguments(static_cast<std::uint32_t>(::getpid())).storeResultsTo(path);
      auto object = sdbus::createProxy(*connection, kLogin, path);
      session = object->getProperty("Id").onInterface("org.freedesktop.login1.Session").get<std::string>();
    }
    login->callMethod("TerminateSession").onInterface(kManager).withTimeout(kCallTimeoutUs).withArguments(session);
    return true;
  } catch (const sdbus::Error& e) {
    // The prefix is the same when the session lookup was the call that failed.
    m_error = "TerminateSession: " + e.getMessage();
    return false;
  }
}

bool RunAfterBackupPower(int action, std::string* error) {
  CPowerAction power;
  // Starts true so that a value without an action counts as success and leaves `error` alone.
  bool done = true;
  switch (action) {
    case 2: done = power.ShutDown(1, true); break;
    case 3: done = power.LogOff(false); break;
    case 4: done = power.Hibernate(true); break;
    case 5: done = power.Suspend(true); break;
    default: break;
  }
  if (!done && error) *error = power.Error();
  return done;
}

}  // namespace vaultdesk
