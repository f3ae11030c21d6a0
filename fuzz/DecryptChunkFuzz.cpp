// libFuzzer target: CAesStream::DecryptChunk over arbitrary chunks, with a
// fixed key, both final and not, then a valid chunk to show that a damaged
// one leaves the stream usable.
#include "common/AesStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const BYTE kPassword[] = "f\0u\0z\0z\0";

struct Streams {
  CAesStream writer;
  CAesStream reader;
  std::vector<BYTE> good;
  Streams() {
    writer.SetKey(kPassword, sizeof kPassword - 1, 128);
    writer.Init();
    reader.SetKey(kPassword, sizeof kPassword - 1, 128);
    const BYTE plain[40] = {1, 2, 3};
    good.resize(CAesStream::ChunkLengthBound(sizeof plain));
    size_t n = good.size();
    if (!writer.EncryptChunk(plain, sizeof plain, true, good.data(), n)) std::abort();
    good.resize(n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Streams s;
  if (size < 1) return 0;
  const bool final = data[0] & 1;
  const size_t capacity = (data[0] & 2) ? size : static_cast<size_t>(data[0] >> 2);
  std::vector<BYTE> chunk(data + 1, data + size);
  std::vector<BYTE> out(capacity);
  size_t n = out.size();
  if (s.reader.DecryptChunk(chunk.data(), chunk.size(), final, out.data(), n) && n > capacity) std::abort();

  if (final) {
    std::vector<BYTE> plain(64);
    size_t m = plain.size();
    if (!s.reader.DecryptChunk(s.good.data(), s.good.size(), true, plain.data(), m) || m != 40 || plain[2] != 3)
      std::abort();
  }
  return 0;
}
