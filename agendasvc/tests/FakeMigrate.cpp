// Stands in for libMigrate.so: appends the job file path (UTF-16 units as
// ASCII) to AGENDASVC_FAKE_LOG. A path that names job 40 to 49 waits for its
// stop word (at most ten seconds) and answers 1; others answer 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern "C" int Migrate(const char16_t* jobFile, int* stop) {
  std::string path;
  for (const char16_t* p = jobFile; *p; ++p) path += static_cast<char>(*p);
  if (const char* log = std::getenv("AGENDASVC_FAKE_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "migrate %s\n", path.c_str());
      std::fclose(f);
    }
  }
  const int id = std::atoi(path.substr(path.rfind('\\') + 1).c_str());
  if (id >= 40 && id <= 49) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::atomic_ref<int>(*stop).load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 1;
  }
  return 0;
}
