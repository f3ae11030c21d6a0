// A machine on loopback for tests of the agents' host search: a UDP socket
// that answers a probe of the search with a machine's name, from the address
// it is bound to. Either the test answers one probe when it lets it
// (AnswerOne), or a thread answers every probe until the answerer goes
// (AnswerEvery). Nothing leaves the loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace keepline::testing {

class SearchAnswer {
 public:
  // Bound to `address` (dotted; "0.0.0.0" hears the loopback's broadcast
  // too) at `port` (0: a free one).
  explicit SearchAnswer(const char* address = "0.0.0.0", unsigned short port = 0) {
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) return;
    const int one = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    socklen_t length = sizeof at;
    if (::inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      return;
    m_port = ntohs(at.sin_port);
  }
  ~SearchAnswer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_socket >= 0) ::close(m_socket);
  }
  SearchAnswer(const SearchAnswer&) = delete;
  SearchAnswer& operator=(const SearchAnswer&) = delete;

  bool Bound() const { return m_port != 0; }
  unsigned short Port() const { return m_port; }
  int Answers() const { return m_answers; }

  // Waits up to `milliseconds` for a probe and answers it with `name`.
  bool AnswerOne(const std::string& name, int milliseconds = 10000) {
    pollfd p{m_socket, POLLIN, 0};
    if (!Bound() || ::poll(&p, 1, milliseconds) != 1) return false;
    return Answer(name);
  }
  // From now on a thread answers every probe with `name`.
  void AnswerEvery(std::string name) {
    if (!Bound() || m_thread.joinable()) return;
    m_thread = std::thread([this, name = std::move(name)] {
      while (!m_stop) {
        pollfd p{m_socket, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) Answer(name);
      }
    });
  }

 private:
  // A probe is four bytes; the answer is the name with its terminating zero.
  bool Answer(const std::string& name) {
    char probe[16];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (::recvfrom(m_socket, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &length) != 4) return false;
    if (::sendto(m_socket, name.c_str(), name.size() + 1, 0, reinterpret_cast<sockaddr*>(&from), length) <= 0)
      return false;
    ++m_answers;
    return true;
  }

  int m_socket = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_answers{0};
  std::thread m_thread;
};

}  // namespace keepline::testing
