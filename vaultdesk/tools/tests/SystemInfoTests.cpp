/*
 * Tests the system information readers from the bottom up. Fixed texts go through the parsers
 * first, so their results do not depend on the machine. The fixture tests then plant files and
 * registry values under a test root and call the functions that read from there, comparing kernel
 * and processor facts with what the running system reports. The last test changes its registry
 * keys and file modes step by step, so its order matters.
 */
#include "vaultdesk/tools/SystemInfo.h"

#include "platform/paths/ShownPaths.h"

#include "platform/registry/Registry.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>

using namespace vaultdesk::tools;

namespace {

TEST(SystemInformation, TheReadersTakeTheirFieldsFromTheKernelsTexts) {
  struct Os {
    const char* text;
    // PRETTY_NAME wins when present; without it NAME and VERSION are joined, so Fedora and '39'
    // give "Fedora 39" with the quotes gone. An empty text still yields a name.
    const char* name;
  } releases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION='39'\n", "Fedora 39"},
      {"", "Linux"},
  };
  for (const Os& os : releases) EXPECT_EQ(OsReleaseName(os.text), os.name);

  const CpuFacts cpu = CpuFromText(
      "processor\t: 0\nmodel name\t: Example CPU @ 2.0GHz\n\nprocessor\t: 1\nmodel name\t: Example CPU @ 2.0GHz\n");
  EXPECT_EQ(cpu.model, "Example CPU @ 2.0GHz");
  // Two "processor" entries make two logical processors, while the model they repeat is reported
  // once.
  EXPECT_EQ(cpu.logical, 2);

  const char* meminfo = "MemTotal:        2048 kB\nMemFree:  10 kB\nMemAvailable:    1024 kB\n";
  EXPECT_EQ(MemInfoBytes(meminfo, "MemTotal"), 2048u * 1024);
  EXPECT_EQ(MemInfoBytes(meminfo, "MemAvailable"), 1024u * 1024);
  // "Mem" begins all three keys but equals none, so a prefix must not match; an unknown key gives
  // 0.
  EXPECT_EQ(MemInfoBytes(meminfo, "Mem"), 0u);
  EXPECT_EQ(ByteText(1ull << 30), "1.0 GB");
}

class SystemInformationTest : public keepline::testing::MachineRootTest {};

TEST_F(SystemInformationTest, TheWindowsLinesNameThisMachine) {
  keepline::testing::WriteWholeFile(Root().Under("etc/os-release"), "PRETTY_NAME=\"Test OS 1\"\n");
  const auto lines = SystemInformation();
  auto value = [&](const std::string& name) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const InfoLine& l) { return l.name == name; });
    return it == lines.end() ? std::string("<none>") : it->value;
  };
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(value("Operating system"), "Test OS 1");
  EXPECT_EQ(value("Kernel"), std::string(names.sysname) + " " + names.release);
  // This counts the configured processors, which can be more than those online at the moment.
  EXPECT_EQ(value("Logical processors"), std::to_string(::sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_NE(value("Installed"), "<none>");
  // The drive by the Linux folder it is.
  EXPECT_NE(value(platform::ToUtf8(platform::ShownPath(u"C:\\").str())), "<none>");
  EXPECT_EQ(value("C:\\"), "<none>");
  EXPECT_NE(value("lo"), "<none>");
}

TEST_F(SystemInformationTest, AProgramTheRegistryNamesStartsInsteadWhenItIsThere) {
  using platform::Hive;
  using platform::RegistryKey;
  const std::string program = Root().OnC("tools/msinfo");
  const std::string folderProgram = Root().OnC("shared/MSInfo32.exe");
  for (const std::string& p : {program, folderProgram}) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    keepline::testing::WriteWholeFile(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
  EXPECT_EQ(RegisteredSystemInfoProgram(), "");  // no key: our own window

  RegistryKey location;
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, CString(u"Software\\Microsoft\\Shared Tools Location"), location), 0u);
  // This value holds a folder, not a program: the lookup adds MSInfo32.exe, so C:\shared leads to
  // shared/MSInfo32.exe.
  ASSERT_EQ(location.SetString(CString(u"MSInfo"), CString(u"C:\\shared")), 0u);
  EXPECT_EQ(RegisteredSystemInfoProgram(), folderProgram);

  struct Case {
    const char16_t* path;
    std::string expected;
  } cases[] = {
      {u"C:\\tools\\msinfo", program},
      {u"C:\\tools\\missing", ""},  // the first key's value is read: the second is not asked
      {u"Z:\\unmapped", ""},
  };
  RegistryKey first;
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, CString(u"Software\\Microsoft\\Shared Tools\\MSInfo"), first), 0u);
  // The location key set above stays valid throughout the loop. An empty answer for a missing or
  // unmapped path therefore shows that a present Path value ends the search.
  for (const Case& c : cases) {
    ASSERT_EQ(first.SetString(CString(u"Path"), CString(c.path)), 0u);
    EXPECT_EQ(RegisteredSystemInfoProgram(), c.expected) << platform::ToUtf8(c.path);
  }
  ::chmod(program.c_str(), 0644);
  // The same path gave the program in the first case above; now the mode 0644 alone makes the
  // answer empty.
  ASSERT_EQ(first.SetString(CString(u"Path"), CString(u"C:\\tools\\msinfo")), 0u);
  EXPECT_EQ(RegisteredSystemInfoProgram(), "");  // not executable
}

}  // namespace
