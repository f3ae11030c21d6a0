// Stands in for libAuxcore.so: appends "<job id> <code>" to the file named by
// AGENDASVC_FAKE_LOG and answers AGENDASVC_FAKE_RESULT (0 by default).
#include <cstdio>
#include <cstdlib>

extern "C" int SendMessageDLL(unsigned jobId, unsigned code) {
  if (const char* path = std::getenv("AGENDASVC_FAKE_LOG")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%u %u\n", jobId, code);
      std::fclose(f);
    }
  }
  const char* result = std::getenv("AGENDASVC_FAKE_RESULT");
  return result ? std::atoi(result) : 0;
}
