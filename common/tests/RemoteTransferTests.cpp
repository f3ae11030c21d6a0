// The remote transfer messages and socket routines: the records' layouts
// byte for byte, the start record's cuts, and the receive and send routines
// on a real loopback TCP connection against a peer that trickles, stays
// silent, closes or resets.
#include "common/RemoteSocket.h"
#include "common/RemoteTransfer.h"
#include "platform/core/Errors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// A connected pair of loopback TCP sockets, the first non-blocking as the
// service's accepted connections are.
struct TcpPair {
  int engine = -1;
  int peer = -1;
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    ::listen(listener, 1);
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    engine = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::fcntl(engine, F_SETFL, ::fcntl(engine, F_GETFL) | O_NONBLOCK);
  }
  ~TcpPair() {
    if (engine >= 0) ::close(engine);
    if (peer >= 0) ::close(peer);
  }
};

struct RetryLimit {
  explicit RetryLimit(DWORD tries) { SetRemoteRetryLimit(tries); }
  ~RetryLimit() { SetRemoteRetryLimit(0); }
};

TEST(RemoteTransferTest, HeaderAndRecordsHaveTheirWireLayout) {
  CommandHeader h;
  h.code = 200;
  h.flags = 0x23;
  h.length = 7;
  h.checksum = 0xA1B2C3D4;
  h.sourceBytes = 0x01020304;
  BYTE raw[kCommandHeaderBytes];
  EncodeCommandHeader(h, raw);
  EXPECT_EQ(ReadLe32(raw + 16), 0xA1B2C3D4u);
  EXPECT_EQ(ReadLe32(raw + 20), 0x01020304u);
  EXPECT_EQ(ReadLe16(raw + 12), 0);
  const CommandHeader back = DecodeCommandHeader(raw);
  EXPECT_EQ(back.code, 200u);
  EXPECT_EQ(back.flags, 0x23u);
  EXPECT_EQ(back.length, 7u);
  EXPECT_EQ(back.checksum, h.checksum);

  RemoteEntryRecord e;
  e.attributes = 0x20;
  e.lastWriteTime = {1, 2};
  e.fileSize = 0x100000001ull;
  e.flags = 3;
  e.name = u"E:\\a\\b.txt";
  const std::vector<BYTE> bytes = EncodeRemoteEntry(e);
  ASSERT_EQ(bytes.size(), 44u + 22u);
  EXPECT_EQ(ReadLe32(&bytes[40]), 22u);
  EXPECT_EQ(ReadLe64(&bytes[28]), 0x100000001ull);
  RemoteEntryRecord read;
  ASSERT_TRUE(DecodeRemoteEntry(bytes.data(), bytes.size(), &read));
  EXPECT_EQ(read.name, e.name);
  EXPECT_EQ(read.lastWriteTime.dwHighDateTime, 2u);
  // A name without its terminator ends with the payload.
  EXPECT_TRUE(DecodeRemoteEntry(bytes.data(), bytes.size() - 4, &read));
  EXPECT_EQ(read.name, CString(u"E:\\a\\b.tx"));
  EXPECT_FALSE(DecodeRemoteEntry(bytes.data(), 43, &read));

  RemoteClientName c{u'E', u"PC7"};
  std::vector<BYTE> cb = EncodeRemoteClientName(c);
  cb.resize(cb.size() - 2);  // the terminator may be left out
  const RemoteClientName cr = DecodeRemoteClientName(cb.data(), cb.size());
  EXPECT_EQ(cr.letter, u'E');
  EXPECT_EQ(cr.name, CString(u"PC7"));
}

TEST(RemoteTransferTest, StartRecordTextsAreCutToWhatTheEngineKeeps) {
  RemoteStart s;
  s.majorType = 1;
  s.minorType = 2;
  s.compression = 0xC10A;
  s.encryptionKind = 257;
  s.jobId = 77;
  s.text1 = CString(u'p', 80);
  s.text2 = CString(u'd', 1500);
  s.text3 = u"Job";
  const std::vector<BYTE> payload = EncodeRemoteStart(s);
  EXPECT_EQ(ReadLe16(&payload[6]), 162u);
  EXPECT_EQ(ReadLe32(&payload[12]), 77u);
  RemoteStartRecord record;
  WriteLe32(record.bytes, 203);
  std::copy(payload.begin(), payload.begin() + std::min(payload.size(), kMaxRemoteStartPayload),
            record.bytes + kRemoteStartPayloadOffset);
  RemoteStart r;
  ASSERT_TRUE(DecodeRemoteStartRecord(record, &r));
  EXPECT_EQ(RemoteStartCode(record), 203u);
  EXPECT_EQ(r.text1.GetLength(), 49);
  EXPECT_EQ(r.text2.GetLength(), 1023);
  // Text 3 lies beyond the record's room: what is there is empty, never read past it.
  EXPECT_TRUE(r.text3.IsEmpty());
  EXPECT_EQ(r.compression, 0xC10A);
  EXPECT_EQ(r.encryptionKind, 257);
  EXPECT_EQ(r.minorType, 2);
}

TEST(RemoteSocketTest, ReceivesATrickleWholeAndGivesUpOnSilenceClosingAndReset) {
  RetryLimit limit(5);  // half a second of silence
  {
    TcpPair pair;
    EXPECT_EQ(ReceiveWithRetry(0, nullptr, pair.engine), 0);
    // One byte every 60 ms for far longer than the limit: every byte starts the count again.
    std::thread trickle([&] {
      for (char c : std::string("0123456789abcdef")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ::send(pair.peer, &c, 1, MSG_NOSIGNAL);
      }
    });
    char got[16];
    EXPECT_EQ(ReceiveWithRetry(sizeof got, got, pair.engine), 16);
    trickle.join();
    EXPECT_EQ(std::string(got, 16), "0123456789abcdef");

    // Silence: the limit ends the wait.
    EXPECT_EQ(ReceiveWithRetry(4, got, pair.engine), kRemoteSocketFailure);
    EXPECT_EQ(platform::GetLastError(), kRemoteTimedOut);

    ::send(pair.peer, "xy", 2, MSG_NOSIGNAL);
    ::shutdown(pair.peer, SHUT_WR);
    // A closed peer ends the receive at once: with a limit of hours, a
    // receive that waited for more would outlast the test's own time.
    SetRemoteRetryLimit(100000);
    EXPECT_EQ(ReceiveWithRetry(4, got, pair.engine), kRemoteSocketFailure);
    EXPECT_EQ(platform::GetLastError(), kRemoteConnectionReset);
    SetRemoteRetryLimit(5);
  }
  {
    TcpPair pair;
    linger l{1, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(pair.peer);
    pair.peer = -1;
    char got[4];
    EXPECT_EQ(ReceiveWithRetry(4, got, pair.engine), kRemoteSocketFailure);
    EXPECT_EQ(platform::GetLastError(), kRemoteConnectionReset);
    EXPECT_EQ(SendWithRetry("abcd", 4, pair.engine), kRemoteSocketFailure);
  }
}

TEST(RemoteSocketTest, SendGivesUpOnAPeerThatStopsReadingAndDrainsExactly) {
  RetryLimit limit(5);
  TcpPair pair;
  int small = 4096;
  ::setsockopt(pair.engine, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<BYTE> big(16 * 1048576, 0x5A);
  EXPECT_EQ(SendWithRetry(big.data(), big.size(), pair.engine), kRemoteSocketFailure);
  EXPECT_EQ(platform::GetLastError(), kRemoteTimedOut);

  TcpPair second;
  std::string bytes(200000, 'q');
  bytes += "TAIL";
  std::thread writer([&] { ::send(second.peer, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
  EXPECT_TRUE(DrainWithRetry(200000, second.engine, kRemoteDrainChunk));
  char tail[4];
  EXPECT_EQ(ReceiveWithRetry(4, tail, second.engine), 4);
  writer.join();
  EXPECT_EQ(std::string(tail, 4), "TAIL");
}

}  // namespace
