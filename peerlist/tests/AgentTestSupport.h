// What the agent tests share: a throw-away local account with a password
// (and a group of its own for the operator setting), a real Peerlisthost on
// 127.0.0.1 at a free port under the test's machine root, and a plain
// protocol client that reads replies with a bounded wait.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agenttest {

// Made with useradd and chpasswd, removed with userdel and groupdel.
class ThrowawayUser {
 public:
  // With a random password, or `password` when given.
  explicit ThrowawayUser(const std::string& password = "");
  ~ThrowawayUser();
  // Gives the account a new password.
  void SetPassword(const std::string& password);
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;
  const std::string& Name() const { return m_name; }
  const std::string& Password() const { return m_password; }
  const std::string& Group() const { return m_group; }  // a supplementary group of the user
  uid_t Uid() const { return m_uid; }

 private:
  std::string m_name, m_password, m_group;
  uid_t m_uid = 0;
};

// Writes "<root>/etc/pam.d/keepline-agent" checking local accounts with pam_unix.
void WriteAgentPamConfig(const std::string& root);

// A port on 127.0.0.1 nobody listened on a moment ago.
std::uint16_t FreeLoopbackPort();

class AgentHost {
 public:
  // Starts "Peerlisthost -foreground -a <address> -p <port> <options>" (the
  // build's, or `program`) and waits until it accepts; port 0 takes a free one.
  explicit AgentHost(const std::vector<std::string>& options, std::uint16_t port = 0,
                     const std::string& address = "127.0.0.1", const std::string& program = KEEPLINE_PEERLISTHOST);
  ~AgentHost();  // SIGTERM, then waits for the process
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;
  std::uint16_t Port() const { return m_port; }
  pid_t Pid() const { return m_pid; }
  bool Running() const;
  // Open file descriptors of the host process.
  std::size_t OpenDescriptors() const;
  void Stop();

 private:
  std::uint16_t m_port;
  pid_t m_pid = -1;
};

class Client {
 public:
  // From `source` (host byte order) when given, else from any address; its
  // socket owned by `owner` when given (as that local user's would be).
  explicit Client(std::uint16_t port, std::uint32_t address = 0x7F000001, std::uint32_t source = 0,
                  std::optional<uid_t> owner = std::nullopt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Connected() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  bool Send(const std::string& bytes);
  // Everything up to and with the line "." (or up to the close); the wait is
  // bounded by `seconds`.
  std::string Reply(int seconds = 20);
  // One request line and its reply.
  std::string Ask(const std::string& line, int seconds = 20);
  // True when the peer closed the connection within `seconds`.
  bool ClosedByPeer(int seconds = 20);
  void Close();

 private:
  int m_fd = -1;
  std::string m_pending;
};

}  // namespace agenttest
