// The system's description as a person reads it, from os-release and the
// kernel's name.
#include "platform/host/SystemName.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace {

TEST(SystemNameTest, TheDescriptionJoinsTheDistributionAndTheKernel) {
  const struct {
    const char* osRelease;
    const char* kernel;
    const char* release;
    const char16_t* expected;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Linux", "6.1.0-18-amd64",
       u"Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"},
      {"PRETTY_NAME='Fedora Linux 39'\n", "Linux", "6.5", u"Fedora Linux 39, Linux 6.5"},
      {"NAME=Alpine\nVERSION=3.19\n", "Linux", "6.6", u"Alpine 3.19, Linux 6.6"},
      {"  PRETTY_NAME=Arch Linux  \r\n", "", "", u"Arch Linux"},
      {"", "Linux", "6.1", u"Linux 6.1"},
      {"PRETTY_NAMES=wrong\n", "", "", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::DescribeSystem(c.osRelease, c.kernel, c.release), CString(c.expected)) << c.osRelease;
  }
}

TEST(SystemNameTest, ThisMachinesDescriptionNamesItsKernel) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  const CString text = platform::SystemDescription();
  EXPECT_NE(text.Find(CString(platform::FromUtf8(std::string(names.sysname) + " " + names.release))), -1)
      << platform::ToUtf8(text.str());
  EXPECT_EQ(text.Find(u"Windows"), -1);
}

}  // namespace
