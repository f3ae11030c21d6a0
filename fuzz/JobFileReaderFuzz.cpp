// libFuzzer target: the desktop application's reading of a job file: the
// load, the checks that keep hostile values out of the job document, and
// the reading of what passes, over an arbitrary file of a private machine
// root.
#include "fuzz/FuzzSupport.h"
#include "jobdef/jobfiles/JobFileLimits.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = WriteFuzzInput("reader.bjf", data, size);
  CJobDefXml xml;
  if (!xml.Load(CString(platform::FromUtf8(path)))) return 0;
  CString reason;
  if (!CheckJobFileLimits(xml, reason) && reason.IsEmpty()) std::abort();
  return 0;
}
