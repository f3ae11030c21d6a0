// Aligned 1 MiB reads of a whole volume window through CVolumeAccess, for
// bench/disk_layout.sh: prints the bytes read and the seconds taken.
//   disk_read_bench DRIVE-NUMBER     (KEEPLINE_ROOT names the machine)
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/VolumeAccess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] < '0' || argv[1][0] > '9') {
    std::fprintf(stderr, "usage: disk_read_bench DRIVE-NUMBER   (1 for A, 3 for C ...)\n");
    return 2;
  }
  imgcore::CVolumeAccess volume(static_cast<UINT>(std::atoi(argv[1])));
  if (!volume.m_valid) {
    std::fprintf(stderr, "the volume does not open\n");
    return 1;
  }
  constexpr DWORD kChunk = 1 << 20;
  imgcore::AlignedBuffer buffer(kChunk);
  const auto begin = std::chrono::steady_clock::now();
  ULONGLONG total = 0;
  for (;;) {
    DWORD done = 0;
    if (volume.Read(buffer.data(), kChunk, &done) != 0) return 1;
    if (done == 0) break;
    total += done;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(total), seconds);
  return 0;
}
