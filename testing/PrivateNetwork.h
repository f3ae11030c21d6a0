// A network namespace of the calling thread's own, for tests whose traffic
// must stay inside what the test made: a fresh namespace (unshare) holding
// only its loopback, brought up. Whatever the thread starts afterwards,
// threads and programs alike, is inside too. The destructor takes the thread
// back to the namespace it came from; the new one ends with its last user.
// Needs root (CAP_SYS_ADMIN); without it Made() is false and nothing is inside.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace keepline::testing {

class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool Made() const { return m_made; }
  // Why it could not be made, or why the last Ip() failed.
  const std::string& Failure() const { return m_failure; }
  // Runs "ip <words>" inside (from the calling thread, which must be the
  // one that made it or a thread started by it); false with Failure() set.
  bool Ip(const std::vector<std::string>& words);
  // What the last Ip() printed.
  const std::string& Output() const { return m_output; }
  // The thread whose namespace it is: "ip link ... netns <Tid()>" moves a
  // link in from another namespace.
  pid_t Tid() const { return m_tid; }

 private:
  int m_home = -1;
  pid_t m_tid = 0;
  bool m_made = false;
  std::string m_failure;
  std::string m_output;
};

}  // namespace keepline::testing
