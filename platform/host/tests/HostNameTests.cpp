// This computer's name and the first IPv4 address of a name.
#include "platform/host/HostName.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(HostNameTest, TheComputerNameIsTheKernelsHostName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  CString name;
  ASSERT_TRUE(platform::GetComputerNameString(name));
  EXPECT_EQ(name, CString(host));
  EXPECT_EQ(platform::GetLocalComputerName(), CString(host));
}

TEST(HostNameTest, TheFirstIpv4AddressOfANameIsDottedText) {
  EXPECT_EQ(platform::ResolveFirstIpv4(CString(u"localhost")), CString(u"127.0.0.1"));
  EXPECT_EQ(platform::ResolveFirstIpv4(CString(u"127.0.0.5")), CString(u"127.0.0.5"));
  EXPECT_TRUE(platform::ResolveFirstIpv4(CString()).IsEmpty());
  const CString local = platform::GetLocalIpAddresses();
  // The machine's own name resolves (through /etc/hosts at least) to an
  // IPv4 address, or to none at all: never to anything else.
  if (!local.IsEmpty()) {
    EXPECT_EQ(local.Find(u':'), -1);
  }
}

}  // namespace
