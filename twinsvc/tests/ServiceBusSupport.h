// The world the service tests run in: a private machine root (C: is
// "<root>/c", the data folder on V:), a private dbus-daemon whose policy
// admits every uid (so every refusal comes from the service), the real
// Twinsvc program on that root, and clients: sdbus-c++ connections of this
// process, connections of a child process that runs as a throw-away user,
// and busctl.
#pragma once

#include "platform/identity/UserAccount.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace service_test {

inline constexpr char kName[] = "Keepline.Twinsvc";
inline constexpr char kController[] = "/Twinsvc/JobController";

// One connection to the service's bus and the proxies it made.
class Client {
 public:
  Client();
  sdbus::IConnection& connection() { return *m_connection; }
  sdbus::IProxy& proxy(const std::string& path);

  template <typename R, typename... A>
  R Get(const std::string& path, const std::string& iface, const std::string& method, const A&... args) {
    R result{};
    proxy(path).callMethod(method).onInterface("Keepline.Twinsvc." + iface).withArguments(args...).storeResultsTo(result);
    return result;
  }
  template <typename... A>
  void Do(const std::string& path, const std::string& iface, const std::string& method, const A&... args) {
    proxy(path).callMethod(method).onInterface("Keepline.Twinsvc." + iface).withArguments(args...);
  }
  // "" when the call succeeds, else the error's name and message.
  template <typename... A>
  std::string Error(const std::string& path, const std::string& iface, const std::string& method, const A&... args) {
    try {
      sdbus::MethodCall call = proxy(path).createMethodCall("Keepline.Twinsvc." + iface, method);
      if constexpr (sizeof...(A) > 0) (call << ... << args);
      proxy(path).callMethod(call);
      return "";
    } catch (const sdbus::Error& e) {
      return e.getName() + " " + e.getMessage();
    }
  }

  std::string NewJob() { return Get<sdbus::ObjectPath>("/Twinsvc", "ClassFactory", "CreateObject", std::string("Twinsvc.Job")); }
  std::string NewSource(const std::string& path);
  // Runs the connection until `done` holds or `seconds` pass.
  bool Pump(const std::function<bool()>& done, int seconds);

 private:
  std::unique_ptr<sdbus::IConnection> m_connection;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> m_proxies;
};

class ServiceBusTest : public keepline::testing::MachineRootTest {
 protected:
  // A bus as a system bus is: nothing may be owned or called but what the
  // policy files of the machine root's "etc/dbus-1/system.d" allow (the
  // service is registered first, so that its file is there).
  virtual bool StrictBus() const { return false; }
  void SetUp() override;
  void TearDown() override;

  // Registration and the service in the foreground as a local server.
  void StartService();
  void StopService();
  bool ServiceRunning();
  keepline::testing::ProgramResult RunTwinsvc(const std::vector<std::string>& args);
  keepline::testing::ProgramResult Busctl(const std::vector<std::string>& args);

  // A throw-away user (and with `group` a member of it), removed at the end.
  platform::UserAccount MakeUser(const std::string& suffix, const std::string& group = "");
  std::string MakeGroup(const std::string& suffix);
  // Runs `body` in a child process as `user`, with a connection of its own;
  // answers what it returned, or "exception: ..." for an error it let out.
  std::string AsUser(const platform::UserAccount& user, const std::function<std::string(Client&)>& body);

  // A folder under C: owned by `user` (mode 0700), as a Windows path.
  std::string UserFolder(const platform::UserAccount& user, const std::string& onC);
  std::string JobFolder();
  std::map<std::string, std::string> JobFiles();
  std::string ServiceLog();
  std::string Address() const { return m_address; }

  std::string m_address;

 private:
  pid_t m_bus = -1;
  pid_t m_service = -1;
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_busVar;
  std::vector<std::string> m_users;
  std::vector<std::string> m_groups;
};

}  // namespace service_test
