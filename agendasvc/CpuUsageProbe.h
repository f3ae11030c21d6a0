// The idle monitor's view of the processor: CCpuUsageProbe turns two
// readings of the processors' idle time and the elapsed time into a percent
// of use, as the scheduler samples it once a second. The readings come
// through ICpuTimesSource (the kernel's /proc/stat by default, a fixture in
// tests). One probe per monitor thread; not shared.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstdint>
#include <optional>
#include <string>

struct CpuTimes {
  std::uint64_t idle = 0;     // idle time summed over all processors
  std::uint64_t elapsed = 0;  // time that passed on one processor's clock
  unsigned processors = 0;
};

class ICpuTimesSource {
 public:
  virtual ~ICpuTimesSource() = default;
  virtual std::optional<CpuTimes> Read() = 0;
};

// Reads the "cpu" lines of a /proc/stat text: idle is the idle and iowait
// time of all processors, elapsed the sum of every field divided by the
// number of "cpuN" lines, in clock ticks.
class CProcStatSource : public ICpuTimesSource {
 public:
  explicit CProcStatSource(std::string path = "/proc/stat") : m_path(std::move(path)) {}
  std::optional<CpuTimes> Read() override;

 private:
  std::string m_path;
};

std::optional<CpuTimes> ParseProcStat(const std::string& text);

class CCpuUsageProbe {
 public:
  explicit CCpuUsageProbe(ICpuTimesSource& source) : m_source(source) {}
  // 0 to 100; 100 when no reading can be had. The first reading only
  // stores its values and answers the last usage (0).
  DWORD Sample();

 private:
  ICpuTimesSource& m_source;
  DWORD m_lastUsage = 0;
  std::optional<CpuTimes> m_previous;
};
