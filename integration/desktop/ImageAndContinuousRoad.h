// What the desktop road's image and continuous flows share beside the
// console-user fixture: numbered step pictures, FAT disk images made with
// sfdisk, mkfs.fat and mtools and read back with them, and the report
// folder of a job wherever its kind puts it.
#pragma once

#include "integration/desktop/ConsoleDesktopTest.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace keepline::desktop_test {

// The screen after each step, saved as <flow>-<nn>-<step>.png in the
// desktop's artefact folder, numbered in the order taken.
class StepPictures {
 public:
  StepPictures(const keepline::testing::X11Session& desktop, std::string flow)
      : m_desktop(desktop), m_flow(std::move(flow)) {}
  std::string Take(const std::string& step) {
    char number[16];  // room for any int, as GCC checks
    std::snprintf(number, sizeof number, "%02d", ++m_taken);
    return m_desktop.Screenshot(m_flow + "-" + number + "-" + step);
  }

 private:
  const keepline::testing::X11Session& m_desktop;
  std::string m_flow;
  int m_taken = 0;
};

// The first partition of the disk images below: 1 MiB in, 20 MiB long.
inline constexpr std::uint64_t kPartitionStart = 2048, kPartitionSectors = 40960;
inline std::string PartitionAt(const std::string& image) {
  return image + "@@" + std::to_string(kPartitionStart * 512);
}

inline bool RunsClean(const std::vector<std::string>& argv, std::string* output = nullptr) {
  const auto r = keepline::testing::RunProgram(argv, 60);
  if (output) *output = r.output;
  EXPECT_EQ(r.exitCode, 0) << argv.front() << ": " << r.output;
  return r.exitCode == 0;
}

// A sparse disk image of `megabytes` with one DOS partition (type 6) and a
// FAT16 volume of `label` on it, holding `files` (FAT path -> bytes; the
// folders are made first).
inline void MakeFatDisk(const std::string& image, std::uint64_t megabytes, const std::string& label,
                        const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  { std::ofstream(image, std::ios::binary).close(); }
  fs::resize_file(image, megabytes << 20);
  const std::string table = image + ".table";
  keepline::testing::WriteWholeFile(table, "label: dos\nstart=" + std::to_string(kPartitionStart) +
                                               ", size=" + std::to_string(kPartitionSectors) + ", type=6\n");
  RunsClean({"/bin/sh", "-c", "/usr/sbin/sfdisk -q --no-reread --no-tell-kernel '" + image + "' < '" + table + "'"});
  fs::remove(table);
  RunsClean({"/usr/sbin/mkfs.fat", "-F", "16", "-n", label, "--offset", std::to_string(kPartitionStart), "-h",
             std::to_string(kPartitionStart), image, std::to_string(kPartitionSectors / 2)});
  for (const auto& [path, bytes] : files) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
      keepline::testing::RunProgram({"/usr/bin/mmd", "-D", "s", "-i", PartitionAt(image), "::" + path.substr(0, at)});
    const std::string staged = image + ".file";
    keepline::testing::WriteWholeFile(staged, bytes);
    RunsClean({"/usr/bin/mcopy", "-i", PartitionAt(image), staged, "::" + path});
    fs::remove(staged);
  }
}

// Every folder and file of the disk's volume, one path a line, sorted
// (`mdir -/ -b`).
inline std::string FatPaths(const std::string& image) {
  std::string output;
  RunsClean({"/usr/bin/mdir", "-/", "-b", "-i", PartitionAt(image), "::"}, &output);
  std::istringstream in(output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line + "\n";
  return sorted;
}

// The listing of the volume's every folder as `mdir -/` writes it, without
// the lines a new format changes (the serial number) and the free space.
inline std::string FatListing(const std::string& image) {
  std::string output;
  RunsClean({"/usr/bin/mdir", "-/", "-i", PartitionAt(image), "::"}, &output);
  std::istringstream in(output);
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.find("Serial Number") == std::string::npos && line.find("bytes free") == std::string::npos) kept += line + "\n";
  return kept;
}

// The bytes of a file of the disk's volume (`mcopy` out).
inline std::string FatFile(const std::string& image, const std::string& path) {
  const std::string out = image + ".out";
  std::filesystem::remove(out);
  if (!RunsClean({"/usr/bin/mcopy", "-n", "-i", PartitionAt(image), "::" + path, out})) return {};
  std::string bytes = keepline::testing::ReadWholeFile(out);
  std::filesystem::remove(out);
  return bytes;
}

// `fsck.fat -n` over the disk's volume, cut out into a file of its own
// (the checker takes no offset); its output, empty when it passed.
inline std::string FatCheck(const std::string& image) {
  const std::string volume = image + ".volume";
  {
    std::ifstream in(image, std::ios::binary);
    std::ofstream out(volume, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kPartitionStart * 512));
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t left = kPartitionSectors * 512; left > 0 && in;) {
      in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
      out.write(buffer.data(), in.gcount());
      left -= static_cast<std::uint64_t>(in.gcount());
    }
  }
  const auto r = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", volume}, 60);
  std::filesystem::remove(volume);
  return r.exitCode == 0 ? std::string() : "fsck.fat -n exit " + std::to_string(r.exitCode) + ": " + r.output;
}

// Deterministic bytes no compressor shrinks.
inline std::string Noise(size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = 88172645463325252ull ^ seed;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

// A job's report folder or file ("<name>_<id>_report…") anywhere under the
// data folder's reports, once one is there.
inline std::optional<std::string> ReportOfJob(const std::string& dataFolder, const std::string& name, int id) {
  const std::string prefix = name + "_" + std::to_string(id) + "_report";
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dataFolder + "/Reports", error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().filename().string().rfind(prefix, 0) == 0) return it->path().string();
  }
  return std::nullopt;
}

}  // namespace keepline::desktop_test
