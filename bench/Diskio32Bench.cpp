// A whole volume read through libDiskio32's ReadNT with a 1 MiB sector
// buffer and 1 MiB reads, for bench/diskio32_vs_dd.sh: prints the bytes
// read and the seconds taken.
//   diskio32_bench DRIVE-NUMBER     (KEEPLINE_ROOT names the machine)
#include "diskio32/Diskio32.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] < '0' || argv[1][0] > '9') {
    std::fprintf(stderr, "usage: diskio32_bench DRIVE-NUMBER   (1 for A, 3 for C ...)\n");
    return 2;
  }
  CDiskio32 disk(static_cast<unsigned>(std::atoi(argv[1])));
  if (!disk.m_open) {
    std::fprintf(stderr, "the volume does not open\n");
    return 1;
  }
  constexpr unsigned long kChunk = 1 << 20;
  disk.Initial(kChunk);
  std::vector<char> buffer(kChunk);
  const auto begin = std::chrono::steady_clock::now();
  unsigned long long total = 0;
  for (;;) {
    unsigned long done = 0;
    if (disk.ReadNT(buffer.data(), kChunk, &done) != 0) return 1;
    if (done == 0) break;
    total += done;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%llu %.3f\n", total, seconds);
  return 0;
}
