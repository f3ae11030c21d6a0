#include "platform/host/SystemName.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

std::string ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The value of KEY=value on its own line, its quotes taken off.
std::string Field(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = Trim(line);
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = Trim(line.substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

CString PrettyNameOfOsRelease(const std::string& osRelease) {
  std::string name = Field(osRelease, "PRETTY_NAME");
  if (name.empty()) {
    name = Field(osRelease, "NAME");
    const std::string version = Field(osRelease, "VERSION");
    if (!name.empty() && !version.empty()) name += " " + version;
  }
  return CString(FromUtf8(name));
}

CString DescribeSystem(const std::string& osRelease, const std::string& kernel, const std::string& release) {
  CString text = PrettyNameOfOsRelease(osRelease);
  const std::string k = Trim(Trim(kernel) + " " + Trim(release));
  if (k.empty()) return text;
  if (!text.IsEmpty()) text += u", ";
  text += CString(FromUtf8(k));
  return text;
}

CString SystemDescription() {
  std::string osRelease = ReadText("/etc/os-release");
  if (osRelease.empty()) osRelease = ReadText("/usr/lib/os-release");
  struct utsname names {};
  if (::uname(&names) != 0) return DescribeSystem(osRelease, {}, {});
  return DescribeSystem(osRelease, names.sysname, names.release);
}

}  // namespace platform
