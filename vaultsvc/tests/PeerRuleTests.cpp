// Which peer may send which code to the command port.
#include "vaultsvc/PeerRule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

std::uint32_t Ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return ntohl(a.s_addr);
}

struct PeerCase {
  DWORD code;
  const char* peer;
  PeerVerdict verdict;
};

TEST(PeerRuleTest, JobCodesOnlyFromListedPeersRemoteCodesOnlyFromListedAgents) {
  PeerLists lists;
  lists.remoteAgents = {Ip("10.0.0.5"), Ip("192.168.7.20")};
  lists.jobPeers = {Ip("127.0.0.1"), Ip("10.0.0.9")};
  constexpr PeerVerdict kRefuse = PeerVerdict::kRefuse;
  constexpr PeerVerdict kServe = PeerVerdict::kServe;
  constexpr PeerVerdict kAdmin = PeerVerdict::kServeAdministrator;
  const PeerCase cases[] = {
      // A listed loopback address still has to show an administrator's socket.
      {613, "127.0.0.1", kAdmin},   {612, "127.0.0.1", kAdmin},    {621, "127.0.0.1", kAdmin},
      {620, "127.0.0.1", kAdmin},   {621, "127.9.8.7", kRefuse},   {613, "127.0.0.2", kRefuse},
      {614, "10.0.0.9", kServe},    {613, "10.0.0.5", kRefuse},    {621, "192.168.7.20", kRefuse},
      {612, "10.0.0.6", kRefuse},   {203, "10.0.0.5", kServe},     {204, "192.168.7.20", kServe},
      {203, "127.0.0.1", kRefuse},  {204, "10.0.0.9", kRefuse},    {203, "0.0.0.0", kRefuse},
      {999, "127.0.0.1", kRefuse},  {611, "127.0.0.1", kRefuse},   {622, "127.0.0.1", kRefuse},
      {0, "10.0.0.5", kRefuse},
  };
  for (const PeerCase& c : cases)
    EXPECT_EQ(JudgePeer(c.code, Ip(c.peer), lists), c.verdict) << c.code << " from " << c.peer;
}

TEST(PeerRuleTest, NothingConfiguredServesNoCodeOverTcp) {
  for (const char* peer : {"127.0.0.1", "10.0.0.5"})
    for (DWORD code : {203u, 204u, 612u, 613u, 614u, 621u})
      EXPECT_EQ(JudgePeer(code, Ip(peer), PeerLists{}), PeerVerdict::kRefuse) << code << " from " << peer;
}

TEST(PeerRuleTest, AddressListSkipsWhatIsNotAnAddress) {
  EXPECT_EQ(ParseAddressList(u" 10.0.0.5, 192.168.7.20;bogus 127.1 ;;300.1.1.1 127.0.0.1 "),
            (std::vector<std::uint32_t>{Ip("10.0.0.5"), Ip("192.168.7.20"), Ip("127.0.0.1")}));
  EXPECT_TRUE(ParseAddressList(u"").empty());
}

TEST(PeerRuleTest, ListensOnLoopbackUnlessAnAgentIsElsewhere) {
  EXPECT_EQ(ListenAddressFor({}), static_cast<std::uint32_t>(INADDR_LOOPBACK));
  EXPECT_EQ(ListenAddressFor({{Ip("127.0.0.1")}, {Ip("127.0.0.1")}}), static_cast<std::uint32_t>(INADDR_LOOPBACK));
  EXPECT_EQ(ListenAddressFor({{Ip("127.0.0.1"), Ip("10.0.0.5")}, {}}), static_cast<std::uint32_t>(INADDR_ANY));
  EXPECT_EQ(ListenAddressFor({{}, {Ip("10.0.0.9")}}), static_cast<std::uint32_t>(INADDR_ANY));
}

}  // namespace
