// libFuzzer target: the set descriptor (.QBS) parser. A descriptor that
// parses encodes back to one that parses to the same names.
#include "auxcore/backup/SetDescriptor.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<BYTE> bytes(data, data + size);  // exact size: reads past it are caught
  SetDescriptor parsed;
  if (ParseSetDescriptor(bytes.data(), bytes.size(), &parsed) != 0) return 0;
  const std::vector<BYTE> again = EncodeSetDescriptor(parsed);
  SetDescriptor reparsed;
  if (ParseSetDescriptor(again.data(), again.size(), &reparsed) != 0) std::abort();
  if (!reparsed.signatureValid || reparsed.majorType != parsed.majorType || reparsed.minorType != parsed.minorType ||
      reparsed.ownNames != parsed.ownNames || reparsed.chainNames != parsed.chainNames)
    std::abort();
  ChainKeptNames(parsed);
  return 0;
}
