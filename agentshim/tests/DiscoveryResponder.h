// A scripted answerer of the agents' network search for tests: a thread in
// a private network namespace of its own, linked to the test's private
// namespace by a veth pair, that records each probe and answers it with the
// scripted replies, each from its own address. No probe leaves the
// namespaces the test made.
#pragma once

#include "testing/PrivateNetwork.h"
#include "testing/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {

constexpr unsigned short kProbePort = 10001;

struct Probe {
  std::string bytes;
  std::string from;  // dotted sender
  std::string to;    // the datagram's destination address
};

// The far end: a thread in a namespace of its own that records each probe
// and answers it with the scripted replies, each from its own address.
class Responder {
 public:
  struct Reply {
    std::string from;
    std::string bytes;
  };

  explicit Responder(std::vector<Reply> replies) : m_replies(std::move(replies)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~Responder() {
    Step(State::Stopping);
    m_thread.join();
  }
  // The thread of the far namespace, or 0 when it could not be made.
  pid_t WaitForNamespace() {
    Await(State::Made);
    return m_tid;
  }
  void Linked() { Step(State::Linked); }
  // True once the far side is up and listening.
  bool WaitUntilListening() { return Await(State::Listening) && m_failure.empty(); }
  std::string Failure() {
    std::lock_guard lock(m_mutex);
    return m_failure;
  }
  std::vector<Probe> Probes() {
    std::lock_guard lock(m_mutex);
    return m_probes;
  }

 private:
  enum class State { Starting, Made, Linked, Listening, Stopping };

  void Step(State to) {
    std::lock_guard lock(m_mutex);
    if (m_state < to) m_state = to;
    m_changed.notify_all();
  }
  bool Await(State state) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_state >= state; });
  }
  void Fail(const std::string& why) {
    std::lock_guard lock(m_mutex);
    m_failure = why;
  }

  void Run() {
    keepline::testing::PrivateNetwork far;
    m_tid = far.Made() ? far.Tid() : 0;
    if (!far.Made()) Fail(far.Failure());
    Step(State::Made);
    if (!far.Made() || !Await(State::Linked)) return Step(State::Listening);
    {
      std::lock_guard lock(m_mutex);
      if (m_state == State::Stopping) return;
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"addr", "add", "192.0.2.2/24", "dev", "veth1"},
          {"addr", "add", "192.0.2.3/24", "dev", "veth1"}, {"link", "set", "veth1", "up"}}) {
      if (!far.Ip(words)) {
        Fail(far.Failure());
        return Step(State::Listening);
      }
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kProbePort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) Fail("cannot bind the probe port");
    Step(State::Listening);
    for (;;) {
      {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Stopping || !m_failure.empty()) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char data[2048];
      char control[256];
      sockaddr_in from{};
      iovec io{data, sizeof data};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &message, 0);
      if (n < 0) continue;
      Probe probe{std::string(data, static_cast<std::size_t>(n)), ::inet_ntoa(from.sin_addr), ""};
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          probe.to = ::inet_ntoa(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr);
      {
        std::lock_guard lock(m_mutex);
        m_probes.push_back(probe);
      }
      for (const Reply& reply : m_replies) {
        const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        ::inet_pton(AF_INET, reply.from.c_str(), &self.sin_addr);
        if (::bind(out, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
            ::sendto(out, reply.bytes.data(), reply.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from) !=
                static_cast<ssize_t>(reply.bytes.size()))
          Fail("cannot answer from " + reply.from);
        ::close(out);
      }
    }
    ::close(fd);
  }

  std::vector<Reply> m_replies;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  State m_state = State::Starting;
  pid_t m_tid = 0;
  std::string m_failure;
  std::vector<Probe> m_probes;
  std::thread m_thread;
};

// Links the responder's namespace to the caller's private one (veth0
// 192.0.2.1 here, veth1 192.0.2.2 and .3 there) and waits until the link is
// up; a machine where the namespaces cannot be made fails here.
inline void JoinResponder(keepline::testing::PrivateNetwork& near, Responder& far) {
  ASSERT_TRUE(near.Made()) << "discovery runs only in a private network namespace, which could not be made: "
                           << near.Failure();
  const pid_t farTid = far.WaitForNamespace();
  ASSERT_NE(farTid, 0) << "the responder's private network namespace could not be made: " << far.Failure();
  const bool linked = near.Ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
                               std::to_string(farTid)});
  far.Linked();
  ASSERT_TRUE(linked) << near.Failure();
  ASSERT_TRUE(near.Ip({"addr", "add", "192.0.2.1/24", "dev", "veth0"})) << near.Failure();
  ASSERT_TRUE(near.Ip({"link", "set", "veth0", "up"})) << near.Failure();
  ASSERT_TRUE(far.WaitUntilListening()) << far.Failure();
  ASSERT_TRUE(keepline::testing::WaitUntil(
      [&] {
        return near.Ip({"-o", "link", "show", "dev", "veth0"}) &&
               near.Output().find("LOWER_UP") != std::string::npos;
      },
      10))
      << "veth0 never came up: " << near.Output();
}

}  // namespace agenttest
