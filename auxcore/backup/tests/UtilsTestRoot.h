// A private machine root for the engine utility tests: KEEPLINE_ROOT points
// at a temporary folder whose platform.ini maps D: to a plain folder, E:, F:
// and G: to folders backed by FAT32, FAT16 and NTFS volume images, and the
// share \\nas\backup to a folder. The images are made once per test program.
#pragma once

#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace utils_test {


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
  if (keepline::testing::RunProgram({"/usr/sbin/mkfs.fat", "-F", "32", "-C", fat32, "65536"}).exitCode == 0) made.fat32 = fat32;
  if (keepline::testing::RunProgram({"/usr/sbin/mkfs.fat", "-F", "16", "-C", fat16, "32768"}).exitCode == 0) made.fat16 = fat16;
  if (keepline::testing::RunProgram({"/usr/bin/truncate", "-s", "16M", ntfs}).exitCode == 0 &&
      keepline::testing::RunProgram({"/usr/sbin/mkntfs", "-F", "-Q", "-q", ntfs}).exitCode == 0) {
    made.ntfs = ntfs;
  }
}

inline const Images& VolumeImages() {
  static Images images;
  static const bool made = (MakeImages(images), true);
  (void)made;
  return images;
}

class MachineRoot : public keepline::testing::MachineRootTest {
 protected:
  MachineRoot() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    chmod(m_root.c_str(), 0755);
    const Images& images = VolumeImages();
    std::string ini = "[drives]\nD=drives/d\n";
    if (!images.fat32.empty()) ini += "E=drives/e;image=" + images.fat32 + "\n";
    if (!images.fat16.empty()) ini += "F=drives/f;image=" + images.fat16 + "\n";
    if (!images.ntfs.empty()) ini += "G=drives/g;image=" + images.ntfs + "\n";
    ini += "[unc]\n\\\\nas\\backup=shares/backup\n";
    for (const char* folder : {"drives/d", "drives/e", "drives/f", "drives/g", "shares/backup"}) {
      std::filesystem::create_directories(m_root + "/" + folder);
    }
    Root().WritePlatformIni(ini);
  }

  // The Linux path of a file on drive D:.
  std::string OnD(const std::string& relative) const { return m_root + "/drives/d/" + relative; }
  std::string OnShare(const std::string& relative) const { return m_root + "/shares/backup/" + relative; }

  std::string m_root;
};

}  // namespace utils_test
