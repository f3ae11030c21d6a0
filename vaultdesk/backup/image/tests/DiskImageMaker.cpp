/*
 * Makes and reads disk images by running sfdisk, mkfs.fat and dd, and writes raw bytes directly
 * where a test needs a sector of its own. MakeSparseFile comes first, since the partitioning,
 * formatting and WriteAt work on an existing image. A program that exits with a non-zero code
 * throws std::runtime_error with its output, so a test stops at the step that failed.
 */
#include "vaultdesk/backup/image/tests/DiskImageMaker.h"

#include "testing/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>

namespace imagetest {
namespace {

std::string Run(const std::vector<std::string>& argv) {
  auto result = keepline::testing::RunProgram(argv, 60);
  if (result.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + result.output);
  return result.output;
}

}  // namespace

void MakeSparseFile(const std::string& path, std::uint64_t bytes) {
  // O_TRUNC drops old contents before ftruncate sets the size, so the whole file reads as zeros,
  // even where a longer file stood before.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot make " + path);
  }
  ::close(fd);
}

void Sfdisk(const std::string& image, const std::string& script) {
  const std::string scriptFile = image + ".sfdisk";
  std::ofstream(scriptFile) << script;
  // A shell is needed only to redirect the script to standard input. The two options keep sfdisk
  // from treating the image like a disk the kernel has in use.
  const std::string command =
      "/usr/sbin/sfdisk -q --no-reread --no-tell-kernel '" + image + "' < '" + scriptFile + "'";
  auto result = keepline::testing::RunProgram({"/bin/sh", "-c", command}, 60);
  ::unlink(scriptFile.c_str());
  if (result.exitCode != 0) throw std::runtime_error("sfdisk failed: " + result.output);
}

void MakeFat(const std::string& image, std::uint64_t start, std::uint64_t sectors, const std::string& label) {
  // The offset and the hidden sector count (-h) are both the partition's start, so two otherwise
  // equal volumes at different starts have different boot sectors.
  std::vector<std::string> argv = {"/usr/sbin/mkfs.fat", "-F", "16", "--offset", std::to_string(start), "-h",
                                   std::to_string(start), "-i", "12345678"};
  if (!label.empty()) argv.insert(argv.end(), {"-n", label});
  argv.push_back(image);
  // mkfs.fat counts in blocks of 1024 bytes: 20480 sectors become 10240.
  argv.push_back(std::to_string(sectors / 2));
  Run(argv);
}

void CopyRange(const std::string& from, std::uint64_t offset, std::uint64_t count, const std::string& to) {
  // The flags make skip and count bytes, not 64K blocks, so any offset works.
  Run({"/usr/bin/dd", "if=" + from, "of=" + to, "bs=64K", "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(offset),
       "count=" + std::to_string(count), "conv=sparse", "status=none"});
}

void WriteAt(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // A short write counts as a failure too.
  const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                                 static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

std::string TableSector(const std::vector<TableEntry>& entries) {
  std::string s(512, '\0');
  for (std::size_t i = 0; i < entries.size() && i < 4; ++i) {
    // Entries are 16 bytes each from offset 446, numbers little-endian: start 2048 is stored as 00
    // 08 00 00. Entries after the fourth are ignored, and the fields not set here stay zero.
    char* e = s.data() + 446 + 16 * i;
    e[4] = static_cast<char>(entries[i].type);
    for (int b = 0; b < 4; ++b) {
      e[8 + b] = static_cast<char>(entries[i].start >> (8 * b));
      e[12 + b] = static_cast<char>(entries[i].count >> (8 * b));
    }
  }
  s[510] = '\x55';
  s[511] = '\xAA';
  return s;
}

std::string SfdiskJsonText(const std::string& image) { return Run({"/usr/sbin/sfdisk", "-J", image}); }

std::vector<SfdiskPartition> SfdiskJson(const std::string& image) {
  const std::string text = SfdiskJsonText(image);
  // The partition number is the run of digits that ends the node name, so "d2.img12" gives 12.
  // Types are read as hexadecimal: "83" becomes 131.
  static const std::regex kPartition(
      "\"node\":\\s*\"[^\"]*?(\\d+)\",\\s*\"start\":\\s*(\\d+),\\s*\"size\":\\s*(\\d+),\\s*\"type\":\\s*\"([0-9a-fA-F]+)\"");
  std::vector<SfdiskPartition> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPartition); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.push_back({std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoi(m[4], nullptr, 16)});
  }
  return out;
}

}  // namespace imagetest
