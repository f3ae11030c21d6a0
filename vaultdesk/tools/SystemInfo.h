// The facts the system information window shows: the operating system
// (/etc/os-release), the kernel (uname), the processor (/proc/cpuinfo), the
// memory (/proc/meminfo), the drives and the network adapters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vaultdesk::tools {

struct InfoLine {
  std::string section;  // "System", "Processor", "Memory", "Drives", "Network"
  std::string name;
  std::string value;
};

std::vector<InfoLine> SystemInformation();

// A system information program the machine's registry names, which starts
// instead of our window: the machine key "Software\Microsoft\Shared
// Tools\MSInfo" value "Path" when that key and value can be read, else
// "MSInfo32.exe" in the folder of "Software\Microsoft\Shared Tools Location"
// value "MSInfo". A path in Windows form goes through the drive table. Empty
// when none is named or the named file is not an executable file.
std::string RegisteredSystemInfoProgram();

// The parts of the readers, for their tests.
std::string OsReleaseName(std::string_view osRelease);   // PRETTY_NAME, else NAME VERSION
struct CpuFacts {
  std::string model;
  int logical = 0;
};
CpuFacts CpuFromText(std::string_view cpuinfo);
// A /proc/meminfo field in bytes ("MemTotal"); 0 when it is missing.
unsigned long long MemInfoBytes(std::string_view meminfo, std::string_view field);
// The desktop's one size text (FormatSize).
std::string ByteText(unsigned long long bytes);

}  // namespace vaultdesk::tools
