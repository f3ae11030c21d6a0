// libFuzzer target: explode over arbitrary streams. The first input byte
// picks how many bytes each read hands over (1 to 2,048), so refills fall at
// every bit position; the stream itself is an exact-size copy so that a read
// past what a read answered is caught. Whatever decodes must re-encode and
// decode to the same bytes.
#include "common/DclCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Feed {
  explicit Feed(const std::vector<uint8_t>* d, size_t s = 0) : data(d), step(s) {}
  const std::vector<uint8_t>* data;
  size_t pos = 0;
  size_t step;
  std::vector<uint8_t> out;
};

unsigned Read(char* buffer, unsigned* size, void* param) {
  auto* f = static_cast<Feed*>(param);
  if (*size != dcl::kExplodeReadSize && f->step != 0) std::abort();
  size_t n = std::min<size_t>({*size, f->data->size() - f->pos, f->step ? f->step : *size});
  if (f->pos == 0) n = std::min<size_t>(*size, f->data->size());  // the header arrives whole
  if (n != 0) std::memcpy(buffer, f->data->data() + f->pos, n);
  f->pos += n;
  return static_cast<unsigned>(n);
}

void Write(char* buffer, unsigned* size, void* param) {
  auto* f = static_cast<Feed*>(param);
  f->out.insert(f->out.end(), buffer, buffer + *size);
  if (f->out.size() > (64u << 20)) std::abort();  // no stream of this size decodes to that much
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t steps[] = {1, 2, 3, 7, 64, 511, 2048, 0};
  std::vector<uint8_t> stream(data + 1, data + size);
  Feed f(&stream, steps[data[0] % 8]);
  auto work = std::make_unique<char[]>(dcl::kExplodeWorkSize);
  const unsigned code = dcl::explode(Read, Write, work.get(), &f);
  if (code > dcl::kAbort) std::abort();
  if (code == dcl::kOk && !f.out.empty()) {
    std::vector<uint8_t> plain = f.out;
    const unsigned mode = stream[0], dict = 1024u << (stream[1] - 4);
    Feed coded(&plain);
    if (dcl::implode(Read, Write, &coded, &mode, &dict) != dcl::kOk) std::abort();
    Feed back(&coded.out);
    if (dcl::explode(Read, Write, work.get(), &back) != dcl::kOk || back.out != plain) std::abort();
  }
  return 0;
}
