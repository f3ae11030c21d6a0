/*
 * Gives service tests a message bus of their own, a running Twinsvc process and throwaway accounts
 * to call it from. SetUp writes the platform settings and bus configuration, starts dbus-daemon
 * and publishes its address in the environment, which clients and the service process then pick
 * up. StartService registers and forks the program and waits for its bus name; StopService ends it
 * and checks its exit. AsUser runs a caller in a child process under another account and brings
 * back only a string. Creating accounts and switching to them needs root.
 */
#include "twinsvc/tests/ServiceBusSupport.h"

#include "platform/core/String.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace service_test {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;

// The system bus address is read from DBUS_SYSTEM_BUS_ADDRESS at this point, so a client must be
// made after SetUp has set it.
Client::Client() : m_connection(sdbus::createSystemBusConnection()) {}

sdbus::IProxy& Client::proxy(const std::string& path) {
  // The first use of a path creates an empty entry, which is then filled; later calls reuse that
  // proxy. The reference returned stays owned by the map.
  auto& p = m_proxies[path];
  if (!p) p = sdbus::createProxy(*m_connection, kName, path);
  return *p;
}

std::string Client::NewSource(const std::string& path) {
  // The factory answers with the object path of the new source, and later calls address the source
  // by that path.
  const std::string source =
      Get<sdbus::ObjectPath>("/Twinsvc", "ClassFactory", "CreateObject", std::string("Twinsvc.DirectorySource"));
  Do(source, "IDirectorySource", "put_Path", path);
  return source;
}

// Handles bus messages until done() holds or the time is up. The 50 ms poll limit means done() is
// also asked again when no message arrives, so it may watch things other than the bus.
bool Client::Pump(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    // Messages already read into the connection's queue no longer wake poll, so the queue is
    // emptied before waiting.
    while (m_connection->processPendingRequest()) {
    }
    // Asked before the clock, so a condition met in the last round still counts as success.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    const auto data = m_connection->getEventLoopPollData();
    struct pollfd fd = {data.fd, data.events, 0};
    ::poll(&fd, 1, 50);
  }
  return true;
}

void ServiceBusTest::SetUp() {
  MachineRootTest::SetUp();
  ::umask(022);
  // Other accounts must be able to pass through this folder to reach the bus socket, hence the
  // 0755 below.
  const std::string root = Root().Path();
  ::chmod(root.c_str(), 0755);
  fs::create_directories(root + "/c");
  fs::create_directories(root + "/fixture/logind/sessions");
  fs::create_directories(root + "/fixture/proc");
  // Nobody at the console; the data folder on a drive of its own.
  Root().WritePlatformIni(
      "[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\nproc=fixture/proc\nconsole_programs=no-such-program\n"
      "[eventlog]\nfile=eventlog.txt\n[drives]\nC=c\nV=var/lib\n");
  const std::string config = root + "/bus.conf";
  std::string policy;
  if (StrictBus()) {
    // Registration has to come before the daemon starts, so that policy files in the included
    // system.d folder are there when it reads its configuration.
    ASSERT_EQ(RunTwinsvc({"-RegServer"}).exitCode, 0);
    // Denies owning names and sending method calls except to the bus itself. What the service and
    // its callers need beyond that must come from the included folder.
    policy =
        "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <deny own=\"*\"/>\n"
        "    <deny send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
        "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"method_return\"/>\n"
        "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n"
        "    <allow send_destination=\"org.freedesktop.DBus\"/>\n  </policy>\n"
        "  <includedir>" + root + "/etc/dbus-1/system.d</includedir>\n";
  } else {
    // Lets everyone own names and call methods, so a refusal seen by a test comes from the service
    // and not from the bus.
    policy =
        "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
        "    <allow send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
        "    <allow send_type=\"method_return\"/>\n    <allow send_type=\"error\"/>\n"
        "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"method_return\"/>\n"
        "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n  </policy>\n";
  }
  keepline::testing::WriteWholeFile(
      config,
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" + root + "/bus</listen>\n"
      "  <auth>EXTERNAL</auth>\n" + policy + "</busconfig>\n");
  // With --fork the command returns once the daemon runs in the background. Its output is the
  // address on the first line and the process id on the second.
  auto started = RunProgram({"/usr/bin/dbus-daemon", "--config-file=" + config, "--fork", "--print-address=1",
                             "--print-pid=1", "--nosyslog"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  std::istringstream lines(started.output);
  std::string pid;
  std::getline(lines, m_address);
  std::getline(lines, pid);
  // The daemon has detached and is not a child of the test, so TearDown can signal it by this id
  // but not wait for it.
  m_bus = static_cast<pid_t>(std::stol(pid));
  // Every user connects: the service alone decides what they may do.
  ::chmod((root + "/bus").c_str(), 0777);
  m_busVar = std::make_unique<keepline::testing::ScopedEnvVar>("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str());
}

void ServiceBusTest::TearDown() {
  // The service goes first, while its bus is still up, so that it can shut down normally and its
  // exit status can be checked.
  StopService();
  if (m_bus > 0) ::kill(m_bus, SIGTERM);
  for (const std::string& u : m_users) RunProgram({"/usr/sbin/userdel", u});
  for (const std::string& g : m_groups) RunProgram({"/usr/sbin/groupdel", g});
  m_busVar.reset();
  MachineRootTest::TearDown();
}

// Waits for the program to end, so it suits switches such as -RegServer; the service itself is
// started by StartService.
keepline::testing::ProgramResult ServiceBusTest::RunTwinsvc(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KEEPLINE_TWINSVC};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

keepline::testing::ProgramResult ServiceBusTest::Busctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/busctl", "--address=" + m_address};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

bool ServiceBusTest::ServiceRunning() {
  try {
    Client c;
    bool has = false;
    c.connection();
    // NameHasOwner only asks and does not start a service. A bus error counts as not running,
    // which lets StartService poll with this method.
    auto bus = sdbus::createProxy(c.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kName)).storeResultsTo(has);
    return has;
  } catch (const sdbus::Error&) {
    return false;
  }
}

void ServiceBusTest::StartService() {
  ASSERT_EQ(RunTwinsvc({"-RegServer"}).exitCode, 0);
  const std::string out = Root().Under("twinsvc.out");
  m_service = ::fork();
  ASSERT_GE(m_service, 0);
  // The child sends its output to a file, which is shown if the name does not appear in time. When
  // the program cannot be run, _exit(127) ends the child without running the test process's exit
  // handlers.
  if (m_service == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(KEEPLINE_TWINSVC, KEEPLINE_TWINSVC, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ServiceRunning(); }, 20))
      << keepline::testing::ReadWholeFile(out);
}

void ServiceBusTest::StopService() {
  // Makes a second call harmless, as when a test stops the service itself and TearDown does so
  // again.
  if (m_service <= 0) return;
  ::kill(m_service, SIGTERM);
  int status = 0;
  // Waits up to 1000 times 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && ::waitpid(m_service, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the loop has already collected the child, this call returns -1, not 0, and status keeps the
  // value from the loop. Only a child still running is killed.
  if (::waitpid(m_service, &status, WNOHANG) == 0) {
    ::kill(m_service, SIGKILL);
    ::waitpid(m_service, &status, 0);
    ADD_FAILURE() << "Twinsvc did not stop on SIGTERM";
  } else {
    // The service must handle SIGTERM and exit with 0; being ended by the signal itself counts as
    // a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Twinsvc ended with " << status;
  }
  m_service = -1;
}

std::string ServiceBusTest::MakeGroup(const std::string& suffix) {
  // The process id keeps names apart between test runs going on at the same time.
  const std::string name = "ktg" + std::to_string(::getpid()) + suffix;
  EXPECT_EQ(RunProgram({"/usr/sbin/groupadd", name}).exitCode, 0);
  m_groups.push_back(name);
  return name;
}

platform::UserAccount ServiceBusTest::MakeUser(const std::string& suffix, const std::string& group) {
  const std::string name = "kts" + std::to_string(::getpid()) + suffix;
  std::vector<std::string> argv{"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh"};
  if (!group.empty()) argv.insert(argv.end(), {"-G", group});
  argv.push_back(name);
  EXPECT_EQ(RunProgram(argv).exitCode, 0);
  // Recorded even when useradd failed, so TearDown also tries to remove an account that was only
  // partly made.
  m_users.push_back(name);
  auto account = platform::LookUpUser(name);
  EXPECT_TRUE(account.has_value());
  return account ? *account : platform::UserAccount{};
}

// The body runs in a forked child, because a process that gives up root cannot take it back. Test
// assertions made in the body are lost with the child, so whatever matters must be in the returned
// string.
std::string ServiceBusTest::AsUser(const platform::UserAccount& user, const std::function<std::string(Client&)>& body) {
  int pipes[2];
  if (::pipe(pipes) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipes[0]);
    std::string answer;
    const std::vector<gid_t> groups = platform::LoginGroups(user);
    // Groups, then group id, then user id: once the user id is dropped, the process may no longer
    // change the other two.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
      answer = "cannot become the user";
    } else {
      // The user's own home and settings, as a login gives them: not the
      // test's (root's), which the user may not read.
      ::setenv("HOME", user.home.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      try {
        // Connects after the switch, so the bus sees the user's id and not root's.
        Client client;
        answer = body(client);
      } catch (const sdbus::Error& e) {
        // sdbus::Error is also a std::exception, so it is caught first to keep the D-Bus error
        // name.
        answer = "exception: " + e.getName() + " " + e.getMessage();
      } catch (const std::exception& e) {
        answer = std::string("exception: ") + e.what();
      }
    }
    if (::write(pipes[1], answer.data(), answer.size()) < 0) {
    }
    ::_exit(0);
  }
  ::close(pipes[1]);
  std::string out;
  char buffer[4096];
  // Reading ends when the last write end is closed, which is why the parent closed its own above.
  // It comes before waitpid because a child with an answer larger than the pipe's buffer would
  // otherwise block forever.
  for (ssize_t n; (n = ::read(pipes[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(pipes[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// Takes a path with forward slashes and returns its Windows form: "a/b" gives "C:\a\b". Only the
// last folder is handed to the user, closed to others; parents made on the way keep the test's
// owner.
std::string ServiceBusTest::UserFolder(const platform::UserAccount& user, const std::string& onC) {
  const std::string path = Root().OnC(onC);
  fs::create_directories(path);
  ::chown(path.c_str(), user.uid, user.gid);
  ::chmod(path.c_str(), 0700);
  std::string windows = "C:\\" + onC;
  for (char& c : windows)
    if (c == '/') c = '\\';
  return windows;
}

std::string ServiceBusTest::JobFolder() {
  return Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/shadow_data/job");
}

std::map<std::string, std::string> ServiceBusTest::JobFiles() {
  std::map<std::string, std::string> files;
  // With an error code a missing folder does not throw but gives an empty map, the same as a
  // folder without jobs.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(JobFolder(), ec))
    files[e.path().filename().string()] = keepline::testing::ReadWholeFile(e.path().string());
  return files;
}

std::string ServiceBusTest::ServiceLog() {
  const std::string bytes =
      keepline::testing::ReadWholeFile(Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Twinsvc.log"));
  std::string text;
  // Starts after the two-byte mark and keeps the low byte of each unit, with '?' where the high
  // byte is set: 41 00 gives 'A'. CR LF stays, and an odd last byte is ignored.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i + 1] ? '?' : bytes[i];
  return text;
}

}  // namespace service_test
