// Stands in for the backup service: loads the image engine by absolute path,
// runs one job entry point with a job context of its own (command word and
// log lock) and prints the entry point's answer.
//
//   imgcore_test_host <library> <entry> <job id> <command word>
#include "common/JobContext.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s library entry job-id command-word\n", argv[0]);
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 3;
  }
  using Entry = int (*)(JobRunControl*, DWORD);
  auto entry = reinterpret_cast<Entry>(::dlsym(library, argv[2]));
  if (entry == nullptr) {
    std::fprintf(stderr, "no export %s\n", argv[2]);
    return 4;
  }
  CLogLock lock;
  JobCommandWord command{static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10))};
  JobRunControl context;
  context.commandWord = &command;
  context.logLock = &lock;
  int result = entry(&context, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
  std::printf("%d\n", result);
  return 0;
}
