/*
 * Moves the calling thread into a new network namespace and back again. m_home, a descriptor of
 * the old namespace, carries the state: while it is negative, Ip refuses to run and the destructor
 * has nothing to restore. Since setns acts on the calling thread alone, the object must be
 * destroyed on the thread that made it.
 */
#include "testing/PrivateNetwork.h"

#include "testing/TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keepline::testing {

PrivateNetwork::PrivateNetwork() : m_tid(static_cast<pid_t>(::syscall(SYS_gettid))) {
  m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (m_home < 0) {
    m_failure = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    m_failure = std::string("cannot make a private network namespace (unshare needs root): ") + std::strerror(errno);
    ::close(m_home);
    m_home = -1;
    return;
  }
  m_made = true;
  // When this fails the thread is already inside, so m_home stays open for the destructor to take
  // it back.
  if (!Ip({"link", "set", "lo", "up"})) m_made = false;
}

PrivateNetwork::~PrivateNetwork() {
  if (m_home < 0) return;
  ::setns(m_home, CLONE_NEWNET);
  ::close(m_home);
}

bool PrivateNetwork::Ip(const std::vector<std::string>& words) {
  if (m_home < 0) return false;
  // Where iproute2 puts it, with or without the merged /usr.
  std::vector<std::string> argv = {"/sbin/ip"};
  argv.insert(argv.end(), words.begin(), words.end());
  const ProgramResult r = RunProgram(argv, 30);
  m_output = r.output;
  if (r.exitCode == 0) return true;
  m_failure = "ip";
  for (const std::string& w : words) m_failure += " " + w;
  m_failure += " failed (exit " + std::to_string(r.exitCode) + "): " + r.output;
  return false;
}

}  // namespace keepline::testing
