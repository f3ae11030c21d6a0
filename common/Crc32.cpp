#include "common/Crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr DWORD kPolynomial = 0xEDB88320u;  // reflected 0x04C11DB7

using Table = std::array<DWORD, 256>;

// kSlices[0] is the classic byte table; kSlices[k][b] is the register after
// byte b followed by k zero bytes, which lets one round fold eight bytes.
constexpr std::array<Table, 8> MakeSlices() {
  std::array<Table, 8> t{};
  for (DWORD b = 0; b < 256; ++b) {
    DWORD c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1u) ? kPolynomial : 0u);
    t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (DWORD b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  return t;
}

constexpr std::array<Table, 8> kSlices = MakeSlices();

inline DWORD Load32(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline DWORD Round8(DWORD c, const BYTE* p) {
  const DWORD lo = Load32(p) ^ c;
  const DWORD hi = Load32(p + 4);
  return kSlices[7][lo & 0xFF] ^ kSlices[6][(lo >> 8) & 0xFF] ^ kSlices[5][(lo >> 16) & 0xFF] ^
         kSlices[4][lo >> 24] ^ kSlices[3][hi & 0xFF] ^ kSlices[2][(hi >> 8) & 0xFF] ^
         kSlices[1][(hi >> 16) & 0xFF] ^ kSlices[0][hi >> 24];
}

// Product of two residues modulo the polynomial, in the register's reflected
// bit order (bit 31 is x^0).
constexpr DWORD MulModP(DWORD a, DWORD b) {
  DWORD p = 0;
  for (int i = 0; i < 32; ++i) {
    if (a & (0x80000000u >> i)) p ^= b;
    b = (b & 1u) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return p;
}

// x^(8n) modulo the polynomial: multiplying a register by it carries the
// register over n zero bytes.
constexpr DWORD ZeroBytesOperator(size_t n) {
  DWORD result = 0x80000000u;  // x^0
  DWORD power = 0x00800000u;   // x^8
  for (; n; n >>= 1) {
    if (n & 1) result = MulModP(result, power);
    power = MulModP(power, power);
  }
  return result;
}

// The carry over n zero bytes is linear in the register, so it is a
// table lookup per register byte.
using Carry = std::array<Table, 4>;
constexpr Carry MakeCarry(size_t n) {
  Carry t{};
  const DWORD op = ZeroBytesOperator(n);
  for (int k = 0; k < 4; ++k)
    for (DWORD b = 0; b < 256; ++b) t[k][b] = MulModP(b << (8 * k), op);
  return t;
}

inline DWORD ApplyCarry(const Carry& t, DWORD c) {
  return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

// Four lanes side by side: one slicing chain is bound by load latency, four
// independent chains keep the load ports busy. Lanes 2 to 4 start from 0 and
// are joined by linearity: R(c, A B) = carry(R(c, A), |B|) ^ R(0, B).
constexpr size_t kLane = 128;
constexpr Carry kCarry1 = MakeCarry(kLane);
constexpr Carry kCarry2 = MakeCarry(2 * kLane);
constexpr Carry kCarry3 = MakeCarry(3 * kLane);

}  // namespace

DWORD Crc32Update(DWORD crc, const void* data, size_t length) {
  if (data == nullptr) return 0;
  const BYTE* p = static_cast<const BYTE*>(data);
  DWORD c = ~crc;

  while (length >= 4 * kLane) {
    DWORD a = c, b = 0, d = 0, e = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < kLane; i += 8) {
      a = Round8(a, p + i);
      b = Round8(b, p + kLane + i);
      d = Round8(d, p + 2 * kLane + i);
      e = Round8(e, p + 3 * kLane + i);
    }
    c = ApplyCarry(kCarry3, a) ^ ApplyCarry(kCarry2, b) ^ ApplyCarry(kCarry1, d) ^ e;
    p += 4 * kLane;
    length -= 4 * kLane;
  }
  for (; length >= 8; length -= 8, p += 8) c = Round8(c, p);
  while (length--) c = (c >> 8) ^ kSlices[0][(c ^ *p++) & 0xFF];
  return ~c;
}

namespace {

// a times b modulo the polynomial, in the register's reflected order (bit 31
// holds x^0).
DWORD Crc32MultiplyModP(DWORD a, DWORD b) {
  if (a == 0) return 0;
  DWORD m = 1u << 31;
  DWORD product = 0;
  for (;;) {
    if (a & m) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial for k = 0..31 (x^(2^32) is x again).
struct Crc32PowerTable {
  DWORD x2n[32];
  Crc32PowerTable() {
    DWORD p = 1u << 30;  // x^1
    for (DWORD& value : x2n) {
      value = p;
      p = Crc32MultiplyModP(p, p);
    }
  }
};

}  // namespace

DWORD Crc32Combine(DWORD first, DWORD second, std::uint64_t secondLength) {
  static const Crc32PowerTable table;
  // The first CRC carried through the second piece's length in zero bytes:
  // times x^(8 * length), by the powers x^(2^k) of the length's bits.
  DWORD power = 1u << 31;  // x^0
  for (unsigned k = 3; secondLength != 0; secondLength >>= 1, ++k) {
    if (secondLength & 1) power = Crc32MultiplyModP(table.x2n[k & 31], power);
  }
  return Crc32MultiplyModP(power, first) ^ second;
}
