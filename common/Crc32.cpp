#include "common/Crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr DWORD kPolynomial = 0xEDB88320u;  // reflected 0x04C11DB7

// kTables[0] is the classic byte table; kTables[k][b] is the register after
// byte b followed by k zero bytes, which lets one round fold eight bytes.
using Tables = std::array<std::array<DWORD, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (DWORD b = 0; b < 256; ++b) {
    DWORD c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1u) ? kPolynomial : 0u);
    t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (DWORD b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  return t;
}

constexpr Tables kTables = MakeTables();

inline QWORD LoadLe64(const BYTE* p) {
  QWORD v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline DWORD Round8(DWORD c, QWORD word) {
  const QWORD x = word ^ c;
  return kTables[7][x & 0xFF] ^ kTables[6][(x >> 8) & 0xFF] ^ kTables[5][(x >> 16) & 0xFF] ^
         kTables[4][(x >> 24) & 0xFF] ^ kTables[3][(x >> 32) & 0xFF] ^ kTables[2][(x >> 40) & 0xFF] ^
         kTables[1][(x >> 48) & 0xFF] ^ kTables[0][x >> 56];
}

inline DWORD Bytewise(DWORD c, const BYTE* p, size_t n) {
  while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return c;
}

// Multiplication of two residues modulo the polynomial, in the reflected bit
// order the register uses (bit 31 is x^0).
constexpr DWORD MulModP(DWORD a, DWORD b) {
  DWORD m = 1u << 31;
  DWORD p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1u) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return p;
}

// x^(8n) modulo the polynomial: multiplying a register by it advances the
// register over n zero bytes.
constexpr DWORD ZeroBytesOperator(size_t n) {
  DWORD result = 1u << 31;  // x^0
  DWORD power = 1u << 23;   // x^8
  while (n) {
    if (n & 1) result = MulModP(result, power);
    power = MulModP(power, power);
    n >>= 1;
  }
  return result;
}

// Long inputs run three lanes side by side: a single slicing chain is bound
// by load latency, three independent chains keep the load ports busy. The
// lanes are joined by the linearity of the register over GF(2).
constexpr size_t kLane = 512;
constexpr DWORD kShiftLane = ZeroBytesOperator(kLane);
constexpr DWORD kShiftTwoLanes = ZeroBytesOperator(2 * kLane);

}  // namespace

DWORD Crc32Update(DWORD crc, const void* data, size_t length) {
  if (data == nullptr) return 0;
  const BYTE* p = static_cast<const BYTE*>(data);
  DWORD c = ~crc;

  while (length >= 3 * kLane) {
    DWORD a = c, b = 0, d = 0;
    const BYTE* pa = p;
    const BYTE* pb = p + kLane;
    const BYTE* pd = p + 2 * kLane;
    for (size_t i = 0; i < kLane; i += 8) {
      a = Round8(a, LoadLe64(pa + i));
      b = Round8(b, LoadLe64(pb + i));
      d = Round8(d, LoadLe64(pd + i));
    }
    c = MulModP(a, kShiftTwoLanes) ^ MulModP(b, kShiftLane) ^ d;
    p += 3 * kLane;
    length -= 3 * kLane;
  }

  while (length >= 8) {
    c = Round8(c, LoadLe64(p));
    p += 8;
    length -= 8;
  }
  c = Bytewise(c, p, length);
  return ~c;
}
