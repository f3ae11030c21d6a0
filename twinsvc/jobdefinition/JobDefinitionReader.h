// Reads a job file (the format is described in JobDefinitionWriter.h) into
// a job definition. The document is parsed whole, then walked with a stack
// of element states: only the known elements in their known places are
// read, anything else is skipped with everything inside it. A missing
// required attribute ends the reading of its element, not of the file.
// Hostile files are bounded: at most kMaxFileBytes, kMaxDirectories
// directory entries and kMaxFileNames file names; numbers wrap into their
// field's width. Stateless; any thread.
#pragma once

#include "platform/core/Win32Types.h"
#include "twinsvc/JobDefinition.h"

#include <string_view>

namespace twinsvc {

class Job_Definition_Reader {
 public:
  static constexpr std::size_t kMaxFileBytes = 1u << 20;
  static constexpr std::size_t kMaxDirectories = 10000;
  static constexpr std::size_t kMaxFileNames = 100000;

  // true when the whole document was accepted; false with the last error:
  // ERROR_INVALID_PARAMETER for an empty path or no definition, the open
  // error, ERROR_ACCESS_DENIED for a file that someone other than root may
  // change (when the service runs as root), or the parser's result after
  // logging "Unable to parse job. hr=%u, %s". The definition may be partly
  // filled after a failure.
  bool Read(const char16_t* path, JobDefinition* definition);
  // The same on bytes already read.
  bool Parse(std::string_view bytes, JobDefinition* definition);
};

// The parser's result for a document that is not well-formed or too large.
inline constexpr HRESULT kJobFileParseError = static_cast<HRESULT>(0xC00CE500u);

}  // namespace twinsvc
