// Shared by the fuzz targets that read through the file layer: one private
// machine root for the whole process (removed when it ends), and the input
// written to a file in it.
#pragma once

#include "testing/TestSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline keepline::testing::TempMachineRoot& FuzzRoot() {
  static keepline::testing::TempMachineRoot root;
  return root;
}

// Writes the bytes to "<root>/<relative>" and answers that Linux path.
inline std::string WriteFuzzInput(const std::string& relative, const uint8_t* data, size_t size) {
  const std::string path = FuzzRoot().Under(relative);
  keepline::testing::WriteWholeFile(path, std::string(reinterpret_cast<const char*>(data), size));
  return path;
}

// The scheduler's readers report damaged input to the event log, which also
// goes to syslog. A target that includes this with KEEPLINE_FUZZ_QUIET_SYSLOG
// defined takes the symbol first, so thousands of runs a second leave the
// host's log alone (the event-log file of the root still gets each entry).
#ifdef KEEPLINE_FUZZ_QUIET_SYSLOG
extern "C" void syslog(int, const char*, ...) {}
#endif
