// libFuzzer target: the scheduler's reader of its persisted job table
// (Jobs.log) over an arbitrary file, and its line parser over each line.
#include "agendasvc/JobTableFile.h"
#define KEEPLINE_FUZZ_QUIET_SYSLOG
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool made = std::filesystem::create_directories(FuzzRoot().Under("c/data/Logs"));
  (void)made;
  WriteFuzzInput("c/data/Logs/Jobs.log", data, size);
  CSchedulerLog log(u"C:\\data\\");
  std::vector<JobLogRecord> records;
  if (!ReadJobTable(u"C:\\data\\Logs\\Jobs.log", records, log)) std::abort();
  // No more records than lines.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t lines = 1;
  for (char c : text) lines += c == '\n' || c == '\r';
  if (records.size() > lines) std::abort();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    JobLogRecord record;
    ParseJobTableLine(text.substr(start, end - start), record);
    start = end + 1;
  }
  return 0;
}
