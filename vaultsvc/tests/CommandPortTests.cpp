// The receive and send primitives of the command port on socket pairs.
#include "vaultsvc/CommandPort.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Exercises ReceiveExact, SendAll and DecodeCommandHeader over local stream sockets, without a
// running service. SocketPair holds both ends: the service end is handed to the functions under
// test, while the test plays the peer with plain reads and writes. Closing the peer end early
// stands for a client that goes away.
class SocketPair {
 public:
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
    ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
  }
  ~SocketPair() {
    CloseSocket(m_fds[0]);
    ClosePeer();
  }
  int Service() const { return m_fds[0]; }
  int Peer() const { return m_fds[1]; }
  // Storing -1 keeps the destructor's second ClosePeer from closing a descriptor number that may
  // since belong to something else.
  void ClosePeer() {
    CloseSocket(m_fds[1]);
    m_fds[1] = -1;
  }

 private:
  int m_fds[2] = {-1, -1};
};

TEST(CommandPortTest, DecodesTheLittleEndianHeader) {
  // Each field has a distinct pattern, so a wrong offset or byte order shows: 0x65, 0x02 reads as
  // 0x0265, which is 613, and the lone 1 in the last byte becomes 0x01000000.
  const BYTE raw[24] = {0x65, 0x02, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0, 0, 0, 0, 1};
  const CommandHeader header = DecodeCommandHeader(raw);
  EXPECT_EQ(header.code, 613u);
  EXPECT_EQ(header.flags, 1u);
  EXPECT_EQ(header.length, 4u);
  EXPECT_EQ(header.reserved[0], 0xBEEFu);
  EXPECT_EQ(header.reserved[1], 0xDEADu);
  EXPECT_EQ(header.checksum, 0u);
  EXPECT_EQ(header.sourceBytes, 0x01000000u);
}

TEST(CommandPortTest, AHeaderInTwoPiecesWithinTheWindowIsKeptWhole) {
  SocketPair pair;
  BYTE sent[24];
  for (int i = 0; i < 24; ++i) sent[i] = static_cast<BYTE>(i + 1);
  ASSERT_EQ(::write(pair.Peer(), sent, 10), 10);
  std::thread rest([&] {
    // The pause lets the receive start with 10 of its 24 bytes, so it has to wait for the other 14
    // and append them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(pair.Peer(), sent + 10, 14), 14);
  });
  BYTE got[24] = {};
  EXPECT_EQ(ReceiveExact(pair.Service(), got, sizeof got, 2000), 24);
  rest.join();
  EXPECT_EQ(std::memcmp(got, sent, sizeof sent), 0);
}

TEST(CommandPortTest, FailsWhenThePeerClosesEarlyOrSendsTooLittle) {
  {
    SocketPair pair;
    ASSERT_EQ(::write(pair.Peer(), "0123456789", 10), 10);
    pair.ClosePeer();
    BYTE got[24];
    // A closed peer ends the receive at once, long before the wait is over.
    EXPECT_EQ(ReceiveExact(pair.Service(), got, sizeof got, 60000), -1);
  }
  {
    SocketPair pair;
    ASSERT_EQ(::write(pair.Peer(), "0123", 4), 4);
    BYTE got[24];
    EXPECT_EQ(ReceiveExact(pair.Service(), got, sizeof got, 30), -1);
    // The short receive above consumed its four bytes although it failed, so a caller cannot retry
    // for them.
    EXPECT_EQ(ReceiveExact(pair.Service(), got, 1, 0), -1);  // nothing is waiting any more
  }
}

TEST(CommandPortTest, WithoutAWaitOnlyWhatHasArrivedCounts) {
  SocketPair pair;
  ASSERT_EQ(::write(pair.Peer(), "abcd", 4), 4);
  BYTE got[4];
  EXPECT_EQ(ReceiveExact(pair.Service(), got, 4, 0), 4);
  EXPECT_EQ(ReceiveExact(pair.Service(), got, 4, 0), -1);
}

TEST(CommandPortTest, SendAllAnswersTheCountZeroOrMinusTwoForAGonePeer) {
  SocketPair pair;
  const BYTE word[4] = {1, 0, 0, 0};
  EXPECT_EQ(SendAll(pair.Service(), word, 0), 0);
  EXPECT_EQ(SendAll(pair.Service(), word, 4), 4);
  BYTE got[4] = {};
  ASSERT_EQ(::read(pair.Peer(), got, 4), 4);
  EXPECT_EQ(got[0], 1);
  pair.ClosePeer();
  EXPECT_EQ(SendAll(pair.Service(), word, 4), -2);
}

}  // namespace
