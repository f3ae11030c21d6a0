// The agent's client socket: one IPv4 stream connection to the backup
// service, found through getaddrinfo, and exact sends and receives on it
// with a bounded idle time (the shared remote socket routines: a peer that
// stays silent for the retry limit's 100 ms steps is given up on). The
// socket is not bound before it connects, so the system picks the address
// that reaches the service. One object per connection; one thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>

class CAgentSocket {
 public:
  CAgentSocket() = default;
  ~CAgentSocket() { Close(); }
  CAgentSocket(const CAgentSocket&) = delete;
  CAgentSocket& operator=(const CAgentSocket&) = delete;

  // Refused when the socket is open already or the host text is empty. A
  // dotted address is used as it is, "255.255.255.255" is the broadcast
  // address, any other text is resolved and its first IPv4 address taken.
  bool Connect(const CString& host, const CString& port);
  // The whole length, or -1 (the last error says why: 10054 a reset or a
  // closed peer, 10060 a peer that stayed silent).
  int Send(const void* data, size_t length);
  int Receive(void* buffer, size_t length);
  // Reads and drops `length` bytes: false when a receive failed.
  bool Drain(QWORD length);
  // Shuts both directions down and closes.
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
};
