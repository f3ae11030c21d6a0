// libFuzzer target: the reader of an engine's report files (UTF-16 text,
// KPL-coded lines) that the road and the demo follow a job with, over an
// arbitrary report file. The end line it picks is one of the lines it kept.
#include "demo/Road.h"
#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool made = std::filesystem::create_directories(FuzzRoot().Under("reports"));
  (void)made;
  const std::string path = WriteFuzzInput("reports/job_7_report", data, size);
  ReadUtf16File(path);
  const RoadReport report = CKeeplineRoad::ReadReport(FuzzRoot().Under("reports"));
  if (!report.endLine.empty() &&
      std::none_of(report.kplLines.begin(), report.kplLines.end(), [&](const std::string& line) {
        return line.size() >= report.endLine.size() &&
               line.compare(line.size() - report.endLine.size(), std::string::npos, report.endLine) == 0;
      }))
    std::abort();
  for (const std::string& line : report.kplLines)
    if (line.find("KPL") == std::string::npos) std::abort();
  return 0;
}
