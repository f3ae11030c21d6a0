// libFuzzer target: LzDecompressBlock over arbitrary chunks. The first input
// byte picks the output capacity, so short and exact buffers are both tried;
// the output buffer is a separate allocation of exactly that size.
#include "common/LzCodec.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t capacities[] = {0, 1, 16, 215, 216, 4096, 65536, 200000};
  const size_t capacity = capacities[data[0] % 8] + (data[0] >> 3);
  std::vector<BYTE> chunk(data + 1, data + size);  // exact-size copy: reads past it are caught
  std::unique_ptr<BYTE[]> out(new BYTE[capacity]);  // left uninitialised: cheap for large sizes
  std::vector<BYTE> work(kLzDecompressWorkSize);
  const size_t n = LzDecompressBlock(chunk.data(), chunk.size(), out.get(), capacity, work.data());
  if (n > capacity) std::abort();
  if (n != 0 && !chunk.empty() && LzChunkLength(chunk.data()) > chunk.size()) std::abort();
  return 0;
}
