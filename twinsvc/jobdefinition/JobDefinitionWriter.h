// Writes a job definition as its XML job file. The document:
//
//   <?xml version="1.0" encoding="utf-8" standalone="yes"?>
//   <shadow version="4.0">
//     <job name= active= id= revision= compression= retain_full_path=
//          synch_deletion= description= pre_job_script= post_job_script=>
//       <filter include= pattern=/>              (when the job has a filter)
//       <directory path= uuid=>                  (one per directory, in order)
//         <file path=/>                          (one per file name, in order)
//       </directory>
//       <destination path= uuid=/>
//       <schedule category= .../>                (attributes by category)
//     </job>
//   </shadow>
//
// Booleans are "true"/"false", ids "%d", revisions "%lu", 8- and 16-bit
// schedule values "%u"/"%hu", uuids the 36-character lower-case form. The
// file is replaced whole (temporary name, sync, rename), so a failure at
// any step leaves the previous version. Stateless; any thread.
#pragma once

#include "platform/core/Win32Types.h"
#include "twinsvc/JobDefinition.h"

#include <string>

namespace twinsvc {

class Job_Definition_Writer {
 public:
  // The document's bytes.
  static std::string Serialize(const JobDefinition& definition);
  // true, or false with the last error: ERROR_INVALID_PARAMETER for an
  // empty path or no definition, else the error of the file write. A
  // missing folder is created (0700, as the job folder is) and the write
  // tried once more. The file gets mode 0600.
  bool Write(const char16_t* path, const JobDefinition* definition);
};

// The category word of the job file; any value without one is "continuous".
const char16_t* CategoryWord(INT category);

// Writes the job's file "<data>\shadow_data\job\<id>.xml": S_OK, or E_FAIL
// after logging "Unable to save job (id=%u). err=%u, %m".
HRESULT SaveJobDefinition(const JobDefinition& definition);

}  // namespace twinsvc
