// A stand-in for the prompt program in the mail shut-down tests. It answers
// the count-down notice (request 3) with the number in
// "$KEEPLINE_ROOT/fixture/countdown" (1 when missing) and notes every request
// type it was asked in "$KEEPLINE_ROOT/shared/asked". Reads the block at its
// raw offsets, not through the client's record.
#include "platform/ipc/SharedMapping.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr size_t kBlockSize = 2096;

uint32_t U32(const unsigned char* b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void PutU32(unsigned char* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int main() {
  const char* root = std::getenv("KEEPLINE_ROOT");
  if (!root) return 2;
  auto mapping = platform::SharedMapping::Open(u"Global\\VEVIDAD5UDIRODUDIDOVIZ", platform::ObjectAccess::kReadWrite,
                                               {}, kBlockSize);
  if (!mapping) return 3;
  auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
  if (!view) return 4;
  unsigned char copy[kBlockSize];
  std::memcpy(copy, view->Data(), kBlockSize);

  const uint32_t type = U32(copy, 0);
  std::ofstream(std::string(root) + "/shared/asked", std::ios::app) << type << "\n";
  uint32_t answer = 0;
  if (type == 3) {
    answer = 1;
    std::ifstream(std::string(root) + "/fixture/countdown") >> answer;
  }
  PutU32(copy, 12, answer);
  PutU32(copy, 4, 1);
  std::memcpy(view->Data(), copy, kBlockSize);
  return 0;
}
