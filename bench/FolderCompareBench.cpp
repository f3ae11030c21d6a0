// One folder compare as the utilities page runs it: the result file in the
// given folder, filled by libDirdiff.so from beside this program.
//   folder_compare_bench <first> <second> <result folder>
#include "vaultdesk/tools/FolderCompare.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: folder_compare_bench <first> <second> <result folder>\n");
    return 2;
  }
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  std::string folder(self, static_cast<size_t>(n));
  folder = folder.substr(0, folder.rfind('/'));
  const auto result = vaultdesk::tools::RunFolderCompare(argv[1], argv[2], argv[3], folder + "/libDirdiff.so");
  if (!result.written || result.compareResult != 1) {
    std::fprintf(stderr, "folder_compare_bench: the compare did not run\n");
    return 1;
  }
  return 0;
}
