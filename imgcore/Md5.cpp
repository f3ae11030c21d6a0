#include "imgcore/Md5.h"

#include <cstring>

namespace {

inline DWORD Rotate(DWORD x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr DWORD kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void MD5Transform(DWORD state[4], const BYTE block[64]) {
  DWORD x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<DWORD>(block[4 * i]) | (static_cast<DWORD>(block[4 * i + 1]) << 8) |
           (static_cast<DWORD>(block[4 * i + 2]) << 16) | (static_cast<DWORD>(block[4 * i + 3]) << 24);
  }
  DWORD a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    DWORD f;
    int k;
    switch (round) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      case 1: f = (d & b) | (~d & c); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
    }
    const DWORD next = b + Rotate(a + f + kSine[i] + x[k], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Init(MD5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bits = 0;
}

void MD5Update(MD5Context* context, const void* input, std::size_t length) {
  const BYTE* in = static_cast<const BYTE*>(input);
  std::size_t have = static_cast<std::size_t>((context->bits >> 3) & 63);
  context->bits += static_cast<ULONGLONG>(length) << 3;
  if (have > 0) {
    const std::size_t take = length < 64 - have ? length : 64 - have;
    std::memcpy(context->buffer + have, in, take);
    have += take;
    in += take;
    length -= take;
    if (have < 64) return;
    MD5Transform(context->state, context->buffer);
  }
  for (; length >= 64; in += 64, length -= 64) MD5Transform(context->state, in);
  std::memcpy(context->buffer, in, length);
}

void MD5Final(BYTE digest[16], MD5Context* context) {
  const ULONGLONG bits = context->bits;
  BYTE padding[72] = {0x80};
  const std::size_t have = static_cast<std::size_t>((bits >> 3) & 63);
  const std::size_t pad = have < 56 ? 56 - have : 120 - have;
  MD5Update(context, padding, pad);
  BYTE length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<BYTE>(bits >> (8 * i));
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<BYTE>(context->state[i] >> (8 * j));
  }
  volatile BYTE* wipe = reinterpret_cast<volatile BYTE*>(context);
  for (std::size_t i = 0; i < sizeof *context; ++i) wipe[i] = 0;
}

void MD5Digest(const void* input, std::size_t length, BYTE digest[16]) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, input, length);
  MD5Final(digest, &context);
}
