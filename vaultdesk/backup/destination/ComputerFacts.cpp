/*
 * Gathers facts about the computer for display, from system calls, the user database and text
 * files under /etc and /proc. The functions that take file text or a folder do no fixed-path
 * reading themselves; ReadComputerFacts fetches the inputs and passes them in. A source that
 * cannot be read leaves its fact empty rather than stopping the rest.
 */
#include "vaultdesk/backup/destination/ComputerFacts.h"

#include "platform/host/HostName.h"
#include "platform/host/SystemName.h"
#include "platform/paths/UserFolders.h"

#include <pwd.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vaultdesk::backup {
namespace {

// Streams to the end instead of asking for the size first, since /proc files report a size of 0. A
// file that cannot be opened gives an empty string.
std::string ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The value after "key" and the separator on the first line that starts
// with the key.
std::string ValueOf(const std::string& text, const std::string& key, char separator) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    const auto at = line.find(separator, key.size());
    if (at == std::string::npos) continue;
    // Only blanks may stand between key and separator, so "model name\t: X" matches "model name"
    // but not "model".
    if (Trim(line.substr(key.size(), at - key.size())).size() != 0) continue;
    return Trim(line.substr(at + 1));
  }
  return {};
}

CString Text(const std::string& utf8) { return CString(platform::FromUtf8(utf8)); }

}  // namespace

CString ProcessorOfCpuInfo(const std::string& cpuinfo) { return Text(ValueOf(cpuinfo, "model name", ':')); }

CString MemoryOfMemInfo(const std::string& meminfo) {
  const std::string value = ValueOf(meminfo, "MemTotal", ':');
  if (value.empty()) return {};
  // Parsing stops at the unit: "16316412 kB" gives 16316412, and the division rounds down to
  // "15933 MB".
  const unsigned long long kb = std::strtoull(value.c_str(), nullptr, 10);
  return Text(std::to_string(kb / 1024) + " MB");
}

CString PrettyNameOfOsRelease(const std::string& osRelease) { return platform::PrettyNameOfOsRelease(osRelease); }

CString OwnerOfFolder(const std::string& folder) {
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0) return {};
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A user id without an entry also returns 0, but with found null; the number is then shown
  // instead. The name points into buffer, so it must be converted before returning.
  if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return Text(found->pw_name);
  return Text(std::to_string(st.st_uid));
}

ComputerFacts ReadComputerFacts() {
  ComputerFacts facts;
  platform::GetComputerNameString(facts.name);
  char domain[256] = {};
  // The zeroed array and the size less one keep the text terminated. Linux reports an unset domain
  // as "(none)".
  if (::getdomainname(domain, sizeof domain - 1) == 0 && std::string(domain) != "(none)") facts.workgroup = Text(domain);
  facts.owner = OwnerOfFolder(platform::UserHomeFolder());
  facts.system = PrettyNameOfOsRelease(ReadText("/etc/os-release"));
  facts.processor = ProcessorOfCpuInfo(ReadText("/proc/cpuinfo"));
  facts.memory = MemoryOfMemInfo(ReadText("/proc/meminfo"));
  return facts;
}

}  // namespace vaultdesk::backup
