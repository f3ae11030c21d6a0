// libFuzzer target: the desktop application's reading of a job file into
// the job document: the load, the checks that keep hostile values out of
// the document, and the reading of what passes, over an arbitrary file of
// a private machine root.
#include "fuzz/FuzzSupport.h"
#include "jobdef/jobfiles/JobFileLimits.h"
#include "jobdef/jobfiles/JobFileReader.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullUiServices ui;
  static CTarvik32Doc* doc = [] {
    DocumentEnvironment env;
    env.ui = &ui;
    return new CTarvik32Doc(env);
  }();
  const std::string path = WriteFuzzInput("reader.bjf", data, size);
  const CString windowsPath(platform::FromUtf8(path));
  // The checks alone: a refusal always says why.
  CJobDefXml xml;
  if (xml.Load(windowsPath)) {
    CString reason;
    if (!CheckJobFileLimits(xml, reason) && reason.IsEmpty()) std::abort();
  }
  CJobFileReader reader(*doc, JobFileEnvironment{});
  const DWORD kind = doc->m_jobKind;
  if (reader.LoadJobFile(windowsPath) == 0 && doc->m_jobKind != kind) std::abort();
  return 0;
}
