// A private machine root for the engine utility tests: KEEPLINE_ROOT points
// at a temporary folder whose platform.ini maps D: to a plain folder, E:, F:
// and G: to folders backed by FAT32, FAT16 and NTFS volume images, and the
// share \\nas\backup to a folder. The images are made once per test program.
#pragma once

#include "platform/paths/PathMap.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace utils_test {

inline int RunTool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Volume images shared by every test of the program; empty names when the
// tool to make one is missing.
struct Images {
  std::string folder;
  std::string fat32;
  std::string fat16;
  std::string ntfs;
  ~Images() {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
};

inline void MakeImages(Images& made) {
  char pattern[] = "/tmp/klutilimg-XXXXXX";
  if (!mkdtemp(pattern)) return;
  made.folder = pattern;
  const std::string fat32 = made.folder + "/fat32.img";
  const std::string fat16 = made.folder + "/fat16.img";
  const std::string ntfs = made.folder + "/ntfs.img";
  if (RunTool({"/usr/sbin/mkfs.fat", "-F", "32", "-C", fat32, "65536"}) == 0) made.fat32 = fat32;
  if (RunTool({"/usr/sbin/mkfs.fat", "-F", "16", "-C", fat16, "32768"}) == 0) made.fat16 = fat16;
  if (RunTool({"/usr/bin/truncate", "-s", "16M", ntfs}) == 0 &&
      RunTool({"/usr/sbin/mkntfs", "-F", "-Q", "-q", ntfs}) == 0) {
    made.ntfs = ntfs;
  }
}

inline const Images& VolumeImages() {
  static Images images;
  static const bool made = (MakeImages(images), true);
  (void)made;
  return images;
}

class MachineRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/klutils-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    chmod(m_root.c_str(), 0755);
    setenv("KEEPLINE_ROOT", m_root.c_str(), 1);
    const Images& images = VolumeImages();
    std::string ini = "[drives]\nD=drives/d\n";
    if (!images.fat32.empty()) ini += "E=drives/e;image=" + images.fat32 + "\n";
    if (!images.fat16.empty()) ini += "F=drives/f;image=" + images.fat16 + "\n";
    if (!images.ntfs.empty()) ini += "G=drives/g;image=" + images.ntfs + "\n";
    ini += "[unc]\n\\\\nas\\backup=shares/backup\n";
    WriteFile(m_root + "/etc/keepline/platform.ini", ini);
    for (const char* folder : {"drives/d", "drives/e", "drives/f", "drives/g", "shares/backup"}) {
      std::filesystem::create_directories(m_root + "/" + folder);
    }
    platform::ReloadPathTables();
  }

  void TearDown() override {
    unsetenv("KEEPLINE_ROOT");
    platform::ReloadPathTables();
    if (!m_root.empty()) std::filesystem::remove_all(m_root);
  }

  // The Linux path of a file on drive D:.
  std::string OnD(const std::string& relative) const { return m_root + "/drives/d/" + relative; }
  std::string OnShare(const std::string& relative) const { return m_root + "/shares/backup/" + relative; }

  std::string m_root;
};

}  // namespace utils_test
