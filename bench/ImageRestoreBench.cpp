// The image restore partition page beside `sfdisk -J`, in one run with
// alternating rounds: 15 disk images of 24 partitions each (3 primaries and
// 21 logical drives, a FAT volume on the first, which a drive letter shows)
// in a machine root of its own under <folder>; and the image set panel over
// a chain of 50 partition images through a stand-in engine library (the
// panel's own cost: passwords, records, rows). Prints per round and the
// best and median of each side, in milliseconds:
//   page_refresh  the page refreshed to its first drawn frame: disks
//                 scanned, columns and rows made, every map laid out
//   sfdisk_json   `sfdisk -J` run on each of the 15 images
//   panel_chain   SetImage on the 50-image chain, then its map laid out
// Usage: image_restore_bench <folder> <stub library folder> [rounds]
#include "vaultdesk/restore/image/ImageSetPanel.h"
#include "vaultdesk/restore/image/ImageTargetPages.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kDisks = 15;
constexpr int kPartitions = 24;

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs argv with its standard output to `out` (a path), waits; its status.
int Spawn(const std::vector<std::string>& argv, const char* out, const char* in = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (in) posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeDisks(const fs::path& folder) {
  fs::create_directories(folder / "machine/etc/keepline");
  fs::create_directories(folder / "c");
  std::string ini = "[drives]\nC=" + (folder / "c").string() + "\n";
  std::string disks = "[disks]\n";
  std::string script = "label: dos\nstart=2048, size=40960, type=6\nsize=2048, type=83\nsize=2048, type=83\ntype=5\n";
  for (int i = 0; i < kPartitions - 3; ++i) script += "size=2048, type=83\n";
  const fs::path scriptFile = folder / "disk.sfdisk";
  std::ofstream(scriptFile) << script;
  for (int d = 0; d < kDisks; ++d) {
    const std::string image = (folder / ("disk" + std::to_string(d) + ".img")).string();
    {
      std::ofstream(image).close();
      fs::resize_file(image, 128ull << 20);
    }
    if (Spawn({"/usr/sbin/sfdisk", "-q", "--no-reread", "--no-tell-kernel", image}, "/dev/null", scriptFile.c_str()) != 0 ||
        Spawn({"/usr/sbin/mkfs.fat", "-F", "16", "--offset", "2048", "-h", "2048", image, "20480"}, "/dev/null") != 0)
      return false;
    disks += std::to_string(d) + "=" + image + "\n";
    ini += std::string(1, static_cast<char>('D' + d)) + "=;disk=" + std::to_string(d) + ";partition=1\n";
  }
  std::ofstream(folder / "machine/etc/keepline/platform.ini") << ini << disks;
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr int kChain = 50;

std::vector<CString> MakeChain(const fs::path& folder) {
  std::vector<CString> files;
  for (int i = 0; i < kChain; ++i) {
    const fs::path file = folder / ("chain_" + std::to_string(i) + ".QPF");
    unsigned char record[107] = {'D', 'I', 'M', 'G', 2, 3};
    record[94] = i == 0 ? 0 : 3;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(record), sizeof record);
    files.emplace_back(platform::FromUtf8(file.string()).c_str());
  }
  return files;
}

}  // namespace
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: image_restore_bench <folder> <stub library folder> [rounds]\n");
    return 2;
  }
  const fs::path folder = fs::absolute(argv[1]);
  const std::string stub = fs::absolute(argv[2]).string();
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  if (!MakeDisks(folder)) {
    std::fprintf(stderr, "the disk images could not be made (sfdisk, mkfs.fat)\n");
    return 1;
  }
  const std::vector<CString> chain = MakeChain(folder);
  ::setenv("KEEPLINE_ROOT", (folder / "machine").c_str(), 1);
  using namespace vaultdesk::restore;

  std::vector<double> page, sfdisk, panelTimes;
  std::size_t columns = 0, rows = 0, chainRows = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      auto disks = MakeSystemImageTargetDisks();
      CImageTargetPartitionPage view(RestoreStepContext{}, *disks);
      const auto start = std::chrono::steady_clock::now();
      view.OnSize(1000, 600);
      view.Refresh();
      rows = 0;
      for (const auto& map : view.Maps()) {
        rows += map->Layout(330).size();
      }
      page.push_back(Ms(std::chrono::steady_clock::now() - start));
      columns = view.Maps().size();
    }
    {
      const auto start = std::chrono::steady_clock::now();
      for (int d = 0; d < kDisks; ++d) {
        const std::string image = (folder / ("disk" + std::to_string(d) + ".img")).string();
        const std::string out = (folder / "sfdisk.json").string();
        if (Spawn({"/usr/sbin/sfdisk", "-J", image}, out.c_str()) != 0) {
          std::fprintf(stderr, "sfdisk -J failed\n");
          return 1;
        }
      }
      sfdisk.push_back(Ms(std::chrono::steady_clock::now() - start));
    }
    {
      ImageSetPanelEnvironment env;
      env.programFolder = stub;
      env.verifyPassword = [](const CString&) { return 1; };
      env.findImageFiles = [&](const CString&, std::vector<CString>& out) {
        out = chain;
        return 1;
      };
      CImageSetPanel panel(env);
      const auto start = std::chrono::steady_clock::now();
      panel.SetImage(chain.front(), kImageSetPartitions);
      for (const auto& map : panel.Maps()) map->Layout(760);
      panelTimes.push_back(Ms(std::chrono::steady_clock::now() - start));
      chainRows = panel.Maps().empty() ? 0 : panel.Maps().front()->Roots().front()->children.size();
    }
    std::printf("round %d page_refresh %.2f sfdisk_json %.2f panel_chain %.2f\n", r + 1, page.back(), sfdisk.back(),
                panelTimes.back());
  }
  std::printf("page_refresh best %.2f median %.2f ms (%zu columns, %zu pieces drawn)\n",
              *std::min_element(page.begin(), page.end()), Median(page), columns, rows);
  std::printf("sfdisk_json best %.2f median %.2f ms (%d images)\n", *std::min_element(sfdisk.begin(), sfdisk.end()),
              Median(sfdisk), kDisks);
  std::printf("ratio page/sfdisk (medians) %.2f\n", Median(page) / Median(sfdisk));
  std::printf("panel_chain best %.2f median %.2f ms (%zu rows of %d images; target 500)\n",
              *std::min_element(panelTimes.begin(), panelTimes.end()), Median(panelTimes), chainRows, kChain);
  return 0;
}
