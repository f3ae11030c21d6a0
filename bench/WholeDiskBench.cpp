// One whole-disk backup job of the machine root's jobs folder, run as the
// backup service runs it (bench/wholedisk_vs_peers.sh).
//   wholedisk_bench JOB_ID
// Prints "<seconds> <result>"; exit 1 when the job does not end with 0.
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wholedisk_bench JOB_ID\n");
    return 2;
  }
  RegisterImgcoreStrings();
  const auto start = std::chrono::steady_clock::now();
  CFerrow32Doc doc;
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl context;
  context.commandWord = &word;
  context.logLock = &lock;
  int result = -1;
  imgcore::RunDiskBackupJob(doc, &context, static_cast<DWORD>(std::atoi(argv[1])), &result);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %d\n", seconds, result);
  return result == 0 ? 0 : 1;
}
