/*
 * Builds and clears the folders the file layer's tests run in. SetUp makes the folders behind C:
 * and D: and then writes the drive table, and TearDown deletes D:'s folder before the base class
 * ends its part. The path helpers only join strings onto the two stored roots.
 */
#include "platform/files/tests/FileTestRoot.h"

#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace platform::testing {

void FileTestRoot::SetUp() {
  MachineRootTest::SetUp();
  m_root = Root().Path();
  char shm[] = "/dev/shm/kpl-files-XXXXXX";
  // mkdtemp writes the final name into the array, so it must be writable. If it fails, D: becomes
  // "<root>/d" on C:'s own file system.
  m_shm = mkdtemp(shm) ? shm : m_root + "/d";
  fs::create_directories(m_root + "/c");
  fs::create_directories(m_shm);
  Root().WritePlatformIni("[drives]\nC=c\nD=" + m_shm + "\nE=/\n");
}

void FileTestRoot::TearDown() {
  std::error_code ec;
  // Read-only files inside are no obstacle to remove_all as their folders stay writable.
  fs::remove_all(m_shm, ec);
  MachineRootTest::TearDown();
}

std::string FileTestRoot::COnLinux(const std::string& relative) const {
  return relative.empty() ? m_root + "/c" : m_root + "/c/" + relative;
}

std::string FileTestRoot::DOnLinux(const std::string& relative) const {
  return relative.empty() ? m_shm : m_shm + "/" + relative;
}

void FileTestRoot::WriteText(const std::string& linuxPath, const std::string& text) {
  std::ofstream(linuxPath, std::ios::binary | std::ios::trunc) << text;
}

std::string FileTestRoot::ReadText(const std::string& linuxPath) { return keepline::testing::ReadWholeFile(linuxPath); }

bool FileTestRoot::XattrsWork(const std::string& linuxFolder) {
  std::string probe = linuxFolder + "/.xattr-probe";
  WriteText(probe, "");
  // Flags of 0 accept an attribute that exists or not.
  bool ok = ::setxattr(probe.c_str(), "user.keepline.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return ok;
}

}  // namespace platform::testing
