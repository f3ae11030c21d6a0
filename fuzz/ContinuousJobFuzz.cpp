// libFuzzer target: the continuous protection service's reading of a job
// file (its XML, bytes from the jobs folder): the reader keeps to its
// bounds, and whatever it accepts is written back and read again to the
// same definition, so a stored job never changes by being stored.
#include "twinsvc/jobdefinition/JobDefinitionReader.h"
#include "twinsvc/jobdefinition/JobDefinitionWriter.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using twinsvc::Job_Definition_Reader;
  using twinsvc::Job_Definition_Writer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  twinsvc::JobDefinition definition;
  const bool accepted = Job_Definition_Reader().Parse(bytes, &definition);
  if (definition.directories.size() > Job_Definition_Reader::kMaxDirectories) std::abort();
  size_t names = 0;
  for (const twinsvc::DirectoryEntry& entry : definition.directories) names += entry.files.size();
  if (names > Job_Definition_Reader::kMaxFileNames) std::abort();
  if (!accepted) return 0;
  const std::string written = Job_Definition_Writer::Serialize(definition);
  twinsvc::JobDefinition again;
  if (!Job_Definition_Reader().Parse(written, &again)) std::abort();
  if (Job_Definition_Writer::Serialize(again) != written) std::abort();
  return 0;
}
