// libFuzzer target: the readers of a job definition file: the file engine's
// settings reader and the scheduler's job loader, over an arbitrary file in
// the jobs folder of a private machine root.
#include "agendasvc/JobDefinitionLoader.h"
#include "auxcore/backup/EngineJobSettings.h"
#define KEEPLINE_FUZZ_QUIET_SYSLOG
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool made = std::filesystem::create_directories(FuzzRoot().Under("c/data/Jobs"));
  (void)made;
  WriteFuzzInput("c/data/Jobs/7.bjf", data, size);
  {
    CJobDefXml job;
    EngineJobSettings settings;
    const int result = LoadEngineJobSettings(u"C:\\data\\Jobs\\7.bjf", job, settings);
    if (result != 0 && result != kResultJobFileNotLoaded) std::abort();
  }
  CSchedulerLog log(u"C:\\data\\");
  CJobDefinitionLoader loader(u"C:\\data\\", log, LocalHostIdentity{u"fuzzhost", {u"127.0.0.1"}});
  for (const bool restart : {false, true}) {
    std::shared_ptr<CScheduledJob> job;
    const int result = restart ? loader.LoadRestartJob(7, job) : loader.LoadJobDefinition(7, job);
    if ((result == 0) != (job != nullptr)) std::abort();
  }
  return 0;
}
