/*
 * Turns the kernel's running processor counters into a percent of use between two samples.
 * CProcStatSource reads the text and ParseProcStat reduces it to CpuTimes; CCpuUsageProbe keeps
 * the last reading and works on the differences.
 */
#include "agendasvc/CpuUsageProbe.h"

#include <fstream>
#include <sstream>

namespace {

// /proc/stat is a few KiB even on large machines; more is not read.
constexpr std::streamsize kMaxStatBytes = 1 << 20;

}  // namespace

std::optional<CpuTimes> ParseProcStat(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool total = false;
  CpuTimes times;
  std::uint64_t sum = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("cpu", 0) != 0) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "cpu") {
      std::uint64_t value = 0;
      int index = 0;
      while (fields >> value) {
        // user nice system idle iowait irq softirq steal; guest times are
        // already inside user and nice.
        if (index < 8) sum += value;
        if (index == 3 || index == 4) times.idle += value;
        ++index;
      }
      // Fewer than four values means the idle column is missing.
      if (index < 4) return std::nullopt;
      total = true;
    } else if (name.size() > 3 && name.find_first_not_of("0123456789", 3) == std::string::npos) {
      ++times.processors;
    }
  }
  if (!total || times.processors == 0) return std::nullopt;
  times.elapsed = sum / times.processors;
  return times;
}

std::optional<CpuTimes> CProcStatSource::Read() {
  std::ifstream in(m_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(kMaxStatBytes), '\0');
  in.read(text.data(), kMaxStatBytes);
  text.resize(static_cast<size_t>(in.gcount()));
  return ParseProcStat(text);
}

DWORD CCpuUsageProbe::Sample() {
  const std::optional<CpuTimes> now = m_source.Read();
  // Answering 100 makes CIdleCounter see a busy second and restart its count; the stored reading
  // stays.
  if (!now || now->processors == 0) return 100;
  DWORD usage = m_lastUsage;
  // Elapsed must grow, or the division below has a zero divisor; idle must not shrink, or the
  // unsigned subtraction wraps. Otherwise the last usage stands.
  if (m_previous && now->elapsed > m_previous->elapsed && now->idle >= m_previous->idle) {
    const double idle = static_cast<double>(now->idle - m_previous->idle);
    const double elapsed = static_cast<double>(now->elapsed - m_previous->elapsed);
    // With 4 processors, 300 idle ticks in 100 elapsed give 100 - 75 + 0.5, cut to 25.
    double value = 100.0 - (idle / elapsed) * 100.0 / now->processors + 0.5;
    if (value < 0) value = 0;
    if (value > 100) value = 100;
    usage = static_cast<DWORD>(value);
    m_lastUsage = usage;
  }
  m_previous = now;
  return usage;
}
