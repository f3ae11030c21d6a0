/*
 * Gathers the machine's facts as rows of section, name and value, and finds the registered program
 * that can take the window's place. SystemInformation reads each text source whole and hands it to
 * a parser that opens no file itself, so the parsers also run on fixed text. Lines feeds those
 * parsers one line at a time, and Trim and Unquoted clean the pieces. A source that cannot be read
 * becomes an empty text, which the parsers turn into fallback values, not an error.
 */
#include "vaultdesk/tools/SystemInfo.h"

#include "platform/paths/ShownPaths.h"

#include "platform/core/String.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "vaultdesk/tools/DriveInfo.h"
#include "vaultdesk/tools/NetworkInfo.h"
#include "vaultdesk/shell/DisplayFormat.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vaultdesk::tools {
namespace {

// Reads to the end of the stream without asking for a size, since files under /proc report size 0.
// A file that cannot be opened gives an empty string.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Removes one pair of matching quotes. The size check keeps a lone quote character from counting
// as both ends; backslash escapes inside are left as they are.
std::string Unquoted(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

// The views passed to f point into text, so f must copy what it keeps. Empty lines are passed on
// too, but a final '\n' adds no empty last line: "a\n" gives just "a".
template <typename F>
void Lines(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A ':' in second place marks a drive path; when ToLinuxPath has no result for it, the answer is
// empty. Other text is converted to UTF-8 and otherwise left alone.
std::string LinuxPathOf(const CString& path) {
  if (path.GetLength() >= 2 && path[1] == u':') {
    if (auto linux = platform::ToLinuxPath(path.str())) return *linux;
    return {};
  }
  return platform::ToUtf8(path.str());
}

// The regular file test is needed because folders normally carry the execute bit too. stat follows
// symbolic links, so a link to a program passes.
bool IsProgramFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string RegisteredSystemInfoProgram() {
  using platform::Hive;
  using platform::RegistryKey;
  CString path;
  RegistryKey key;
  if (RegistryKey::Open(Hive::LocalMachine, CString(u"Software\\Microsoft\\Shared Tools\\MSInfo"), key) == 0 &&
      key.QueryString(CString(u"Path"), path) == 0) {
    // Once "Path" has been read it decides alone: if it names no executable file, the result is
    // empty and the shared folder below is not tried.
    const std::string program = LinuxPathOf(path);
    return IsProgramFile(program) ? program : std::string();
  }
  CString folder;
  if (RegistryKey::Open(Hive::LocalMachine, CString(u"Software\\Microsoft\\Shared Tools Location"), key) != 0 ||
      key.QueryString(CString(u"MSInfo"), folder) != 0)
    return {};
  std::string program = LinuxPathOf(folder);
  if (program.empty()) return {};
  if (program.back() != '/') program += '/';
  program += "MSInfo32.exe";
  return IsProgramFile(program) ? program : std::string();
}

// Keys are compared whole, so a commented-out "#NAME=" line does not match, and the last of
// several equal keys wins. Without PRETTY_NAME, NAME=Sample and VERSION="4 (Test)" give "Sample 4
// (Test)".
std::string OsReleaseName(std::string_view osRelease) {
  std::string pretty, name, version;
  Lines(osRelease, [&](std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string key(line.substr(0, eq));
    const std::string value = Unquoted(Trim(line.substr(eq + 1)));
    if (key == "PRETTY_NAME") pretty = value;
    else if (key == "NAME") name = value;
    else if (key == "VERSION") version = value;
  });
  if (!pretty.empty()) return pretty;
  if (!version.empty()) return name + " " + version;
  return name.empty() ? std::string("Linux") : name;
}

// /proc/cpuinfo has one block per logical processor, so the "processor" lines are counted while
// the model comes from the first block that names one. Without a "model name" line the model stays
// empty.
CpuFacts CpuFromText(std::string_view cpuinfo) {
  CpuFacts facts;
  Lines(cpuinfo, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string key = Trim(line.substr(0, colon));
    if (key == "processor") ++facts.logical;
    else if (key == "model name" && facts.model.empty()) facts.model = Trim(line.substr(colon + 1));
  });
  return facts;
}

// The ':' must follow the field at once, so "Swap" does not match "SwapTotal:". "MemTotal:  2048
// kB" gives 2048 * 1024 = 2097152; strtoull stops at the blank before the unit.
unsigned long long MemInfoBytes(std::string_view meminfo, std::string_view field) {
  unsigned long long bytes = 0;
  Lines(meminfo, [&](std::string_view line) {
    if (line.size() > field.size() && line.substr(0, field.size()) == field && line[field.size()] == ':') {
      const std::string rest = Trim(line.substr(field.size() + 1));
      const unsigned long long value = std::strtoull(rest.c_str(), nullptr, 10);
      bytes = rest.find("kB") != std::string::npos ? value * 1024 : value;
    }
  });
  return bytes;
}

std::string ByteText(unsigned long long bytes) { return platform::ToUtf8(vaultdesk::FormatSize(bytes).str()); }

std::vector<InfoLine> SystemInformation() {
  std::vector<InfoLine> lines;
  std::string osRelease = FileText(platform::UnderMachineRoot("etc/os-release"));
  // The standard second place for this file, tried when the first is missing or empty.
  if (osRelease.empty()) osRelease = FileText(platform::UnderMachineRoot("usr/lib/os-release"));
  lines.push_back({"System", "Operating system", OsReleaseName(osRelease)});
  utsname names{};
  // When uname fails, these four rows are left out and the rest still follow.
  if (::uname(&names) == 0) {
    lines.push_back({"System", "Kernel", std::string(names.sysname) + " " + names.release});
    lines.push_back({"System", "Kernel build", names.version});
    lines.push_back({"System", "Architecture", names.machine});
    lines.push_back({"System", "Computer name", names.nodename});
  }
  const CpuFacts cpu = CpuFromText(FileText("/proc/cpuinfo"));
  lines.push_back({"Processor", "Model", cpu.model.empty() ? std::string("unknown") : cpu.model});
  lines.push_back({"Processor", "Logical processors", std::to_string(cpu.logical)});
  const std::string meminfo = FileText("/proc/meminfo");
  lines.push_back({"Memory", "Installed", ByteText(MemInfoBytes(meminfo, "MemTotal"))});
  lines.push_back({"Memory", "Available", ByteText(MemInfoBytes(meminfo, "MemAvailable"))});
  lines.push_back({"Memory", "Swap", ByteText(MemInfoBytes(meminfo, "SwapTotal"))});
  for (const DriveItem& drive : ListDrives()) {
    std::string value = platform::ToUtf8(drive.text.str()) + ", " + drive.folder;
    // A drive whose sizes cannot be read keeps its row, with just its text and folder.
    if (auto sizes = ReadDriveSizes(drive.folder))
      value += ", " + ByteText(sizes->total) + " (" + ByteText(sizes->free) + " free)";
    lines.push_back({"Drives", platform::ToUtf8(platform::ShownPath(drive.root.str()).str()), value});
  }
  for (const Adapter& adapter : Adapters()) {
    std::string value = adapter.description;
    if (!adapter.address.empty()) value += ", " + adapter.address + "/" + adapter.mask;
    if (!adapter.hardware.empty()) value += ", " + adapter.hardware;
    lines.push_back({"Network", adapter.name, value});
  }
  return lines;
}

}  // namespace vaultdesk::tools
