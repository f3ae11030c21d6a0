// libFuzzer target: the scheduler's reading of its command block: the text
// up to the first zero byte of the 1024-byte block, split into fields.
#include "agendasvc/CommandChannel.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> bytes(data, data + std::min(size, sizeof(SchedulerCommandBlock)));
  const CString text = DecodeCommandBlock(bytes.data(), bytes.size());
  if (static_cast<size_t>(text.GetLength()) > bytes.size()) std::abort();
  const SchedulerCommand command = ParseSchedulerCommand(text);
  if (command.executable != (command.fields.size() >= 2)) std::abort();
  for (const CString& field : command.fields)
    if (field.IsEmpty() || field.Find(u';') >= 0) std::abort();
  return 0;
}
