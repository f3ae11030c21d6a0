// Stands in for libAuxcore.so beside a copy of the scheduler program, where
// the service manager's clean environment leaves only KEEPLINE_ROOT: appends
// "<job id> <code>" to "<machine root>/auxcore-calls.log" and answers 0.
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int SendMessageDLL(unsigned jobId, unsigned code) {
  const char* root = std::getenv("KEEPLINE_ROOT");
  const std::string path = std::string(root ? root : "/tmp") + "/auxcore-calls.log";
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%u %u\n", jobId, code);
    std::fclose(f);
  }
  return 0;
}
