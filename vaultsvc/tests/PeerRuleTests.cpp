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
  bool allowed;
};

TEST(PeerRuleTest, JobCodesOnlyFromLoopbackRemoteCodesOnlyFromListedAgents) {
  const std::vector<std::uint32_t> agents = {Ip("10.0.0.5"), Ip("192.168.7.20")};
  const PeerCase cases[] = {
      {613, "127.0.0.1", true},     {612, "127.0.0.1", true},      {621, "127.9.8.7", true},
      {620, "127.0.0.1", true},     {613, "10.0.0.5", false},      {621, "192.168.7.20", false},
      {612, "10.0.0.6", false},     {203, "10.0.0.5", true},       {204, "192.168.7.20", true},
      {203, "127.0.0.1", false},    {204, "10.0.0.6", false},      {203, "0.0.0.0", false},
      {999, "127.0.0.1", false},    {611, "127.0.0.1", false},     {622, "127.0.0.1", false},
      {0, "10.0.0.5", false},
  };
  for (const PeerCase& c : cases)
    EXPECT_EQ(IsPeerAllowed(c.code, Ip(c.peer), agents), c.allowed) << c.code << " from " << c.peer;
}

TEST(PeerRuleTest, NoAgentsConfiguredMeansNoRemoteCodes) {
  for (const char* peer : {"127.0.0.1", "10.0.0.5"}) {
    EXPECT_FALSE(IsPeerAllowed(203, Ip(peer), {})) << peer;
    EXPECT_FALSE(IsPeerAllowed(204, Ip(peer), {})) << peer;
  }
}

TEST(PeerRuleTest, AddressListSkipsWhatIsNotAnAddress) {
  EXPECT_EQ(ParseAddressList(u" 10.0.0.5, 192.168.7.20;bogus 127.1 ;;300.1.1.1 127.0.0.1 "),
            (std::vector<std::uint32_t>{Ip("10.0.0.5"), Ip("192.168.7.20"), Ip("127.0.0.1")}));
  EXPECT_TRUE(ParseAddressList(u"").empty());
}

TEST(PeerRuleTest, ListensOnLoopbackUnlessAnAgentIsElsewhere) {
  EXPECT_EQ(ListenAddressFor({}), static_cast<std::uint32_t>(INADDR_LOOPBACK));
  EXPECT_EQ(ListenAddressFor({Ip("127.0.0.1")}), static_cast<std::uint32_t>(INADDR_LOOPBACK));
  EXPECT_EQ(ListenAddressFor({Ip("127.0.0.1"), Ip("10.0.0.5")}), static_cast<std::uint32_t>(INADDR_ANY));
}

}  // namespace
