/*
 * Computes MD5 digests, for one message at a time or for many equal pieces of a buffer at once. A
 * single message runs through MD5Init, MD5Update and MD5Final in that order, with MD5Transform
 * folding each 64-byte block into the state. MD5DigestPieces sends groups of sixteen or eight
 * pieces to the AVX-512 or AVX2 code when the processor has it, and the remainder to the scalar
 * path; the three paths must give the same digests, so a change to one belongs in all.
 * CPieceDigester spreads such a job over the calling thread and one helper, which share a counter
 * of pieces taken and a mutex-guarded record of the current call.
 */
#include "imgcore/Md5.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The count must lie in 1..31, as a shift by 32 is undefined in C++; the steps here use 4 to 23.
inline DWORD Rotate(DWORD x, int n) { return (x << n) | (x >> (32 - n)); }

// Picks c where a bit of b is set and d where it is clear, with one operation fewer than (b & c) |
// (~b & d).
inline DWORD F(DWORD b, DWORD c, DWORD d) { return d ^ (b & (c ^ d)); }
// The two halves can never have the same bit set, so the addition carries nothing and equals an
// OR.
inline DWORD G(DWORD b, DWORD c, DWORD d) { return (b & d) + (c & ~d); }
inline DWORD H(DWORD b, DWORD c, DWORD d) { return b ^ c ^ d; }
inline DWORD I(DWORD b, DWORD c, DWORD d) { return c ^ (b | ~d); }

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s), with a + x + t
// summed first: only f waits for the step before.
template <DWORD (*Round)(DWORD, DWORD, DWORD)>
inline void Step(DWORD& a, DWORD b, DWORD c, DWORD d, DWORD x, DWORD t, int s) {
  // The argument b is what the step before has just written, so this sum, which leaves b out, can
  // be computed while that step is still finishing.
  const DWORD early = a + x + t;
  a = b + Rotate(early + Round(b, c, d), s);
}

}  // namespace

// Written out step by step: a loop over the 64 steps with the round chosen
// inside it ran at a third of this speed, and the digests of every used
// cluster are most of an image's work.
void MD5Transform(DWORD state[4], const BYTE block[64]) {
  // Words are put together byte by byte, lowest byte first, so the block needs no alignment and
  // the host's byte order does not matter: bytes 01 02 03 04 give 0x04030201.
  DWORD x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<DWORD>(block[4 * i]) | (static_cast<DWORD>(block[4 * i + 1]) << 8) |
           (static_cast<DWORD>(block[4 * i + 2]) << 16) | (static_cast<DWORD>(block[4 * i + 3]) << 24);
  }
  DWORD a = state[0], b = state[1], c = state[2], d = state[3];
  // Four steps of a round, rotating the roles of a, b, c and d.
#define KPL_MD5_FOUR(R, k0, k1, k2, k3, t0, t1, t2, t3, s0, s1, s2, s3) \
  Step<R>(a, b, c, d, x[k0], t0, s0);                                 \
  Step<R>(d, a, b, c, x[k1], t1, s1);                                 \
  Step<R>(c, d, a, b, x[k2], t2, s2);                                 \
  Step<R>(b, c, d, a, x[k3], t3, s3)
  // Round one takes the words in order. After four steps a, b, c and d are back in their own
  // roles, which is why each line can start again with a.
  KPL_MD5_FOUR(F, 0, 1, 2, 3, 0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 7, 12, 17, 22);
  KPL_MD5_FOUR(F, 4, 5, 6, 7, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501, 7, 12, 17, 22);
  KPL_MD5_FOUR(F, 8, 9, 10, 11, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 7, 12, 17, 22);
  KPL_MD5_FOUR(F, 12, 13, 14, 15, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 7, 12, 17, 22);
  // In round two the word index moves on by 5 modulo 16 from 1: 1, 6, 11, 0, 5 and so on.
  KPL_MD5_FOUR(G, 1, 6, 11, 0, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 5, 9, 14, 20);
  KPL_MD5_FOUR(G, 5, 10, 15, 4, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8, 5, 9, 14, 20);
  KPL_MD5_FOUR(G, 9, 14, 3, 8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 5, 9, 14, 20);
  KPL_MD5_FOUR(G, 13, 2, 7, 12, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 5, 9, 14, 20);
  // Here the index moves on by 3 modulo 16 from 5: 5, 8, 11, 14, 1.
  KPL_MD5_FOUR(H, 5, 8, 11, 14, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 4, 11, 16, 23);
  KPL_MD5_FOUR(H, 1, 4, 7, 10, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 4, 11, 16, 23);
  KPL_MD5_FOUR(H, 13, 0, 3, 6, 0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 4, 11, 16, 23);
  KPL_MD5_FOUR(H, 9, 12, 15, 2, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 4, 11, 16, 23);
  // Here it moves on by 7 modulo 16 from 0: 0, 7, 14, 5, 12.
  KPL_MD5_FOUR(I, 0, 7, 14, 5, 0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 6, 10, 15, 21);
  KPL_MD5_FOUR(I, 12, 3, 10, 1, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1, 6, 10, 15, 21);
  KPL_MD5_FOUR(I, 8, 15, 6, 13, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 6, 10, 15, 21);
  KPL_MD5_FOUR(I, 4, 11, 2, 9, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391, 6, 10, 15, 21);
#undef KPL_MD5_FOUR
  // The block's result is added to the state it started from, not stored over it; this chains the
  // blocks, so they must be transformed in message order.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// The buffer stays unset: a bit count of 0 tells MD5Update that it holds nothing yet.
void MD5Init(MD5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bits = 0;
}

void MD5Update(MD5Context* context, const void* input, std::size_t length) {
  const BYTE* in = static_cast<const BYTE*>(input);
  // The fill of the buffer is not stored but derived from the bit count, so it has to be read
  // before the count grows. After 70 bytes the count is 560, and 70 & 63 says that 6 bytes are
  // waiting.
  std::size_t have = static_cast<std::size_t>((context->bits >> 3) & 63);
  context->bits += static_cast<ULONGLONG>(length) << 3;
  if (have > 0) {
    // Tops up a partly filled buffer first. With 6 bytes waiting and 100 new ones, 58 complete the
    // block and 42 remain for the code below; input too short to complete it just stays in the
    // buffer.
    const std::size_t take = length < 64 - have ? length : 64 - have;
    std::memcpy(context->buffer + have, in, take);
    have += take;
    in += take;
    length -= take;
    if (have < 64) return;
    MD5Transform(context->state, context->buffer);
  }
  // Whole blocks are transformed straight from the input without passing through the buffer. What
  // is left is below 64 bytes and goes to the buffer's start, where the next call's derived fill
  // expects it.
  for (; length >= 64; in += 64, length -= 64) MD5Transform(context->state, in);
  std::memcpy(context->buffer, in, length);
}

void MD5Final(BYTE digest[16], MD5Context* context) {
  // Saved before padding, because the MD5Update calls below add the padding to the count, while
  // the trailer must hold the length of the message alone.
  const ULONGLONG bits = context->bits;
  BYTE padding[72] = {0x80};
  const std::size_t have = static_cast<std::size_t>((bits >> 3) & 63);
  // Pads to 56 bytes modulo 64, leaving 8 for the length, and by at least the one byte 0x80. With
  // 3 bytes waiting the pad is 53; with 60 it is 60, running into a second block. The largest pad
  // is 64, for 56 waiting, so the array suffices.
  const std::size_t pad = have < 56 ? 56 - have : 120 - have;
  MD5Update(context, padding, pad);
  BYTE length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<BYTE>(bits >> (8 * i));
  // These 8 bytes complete the last block exactly, so MD5Update transforms it at once and the
  // state is final when the digest is read.
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<BYTE>(context->state[i] >> (8 * j));
  }
  // Written through a volatile pointer, since the compiler could drop plain stores to a context
  // that is not read again. The context needs MD5Init before another use.
  volatile BYTE* wipe = reinterpret_cast<volatile BYTE*>(context);
  for (std::size_t i = 0; i < sizeof *context; ++i) wipe[i] = 0;
}

void MD5Digest(const void* input, std::size_t length, BYTE digest[16]) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, input, length);
  MD5Final(digest, &context);
}

namespace {

#if defined(__x86_64__)
// Eight MD5 computations in the eight 32-bit lanes of AVX2 registers.
// Every lane has a message of the same length, so the padding is the same
// for all of them.
#define KPL_AVX2 __attribute__((target("avx2")))

// AVX2 has no 32-bit rotate instruction, so two shifts and an OR stand in for it.
KPL_AVX2 inline __m256i Rotate8(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

// Rows r[0..7] of eight 32-bit words each become columns: out[i] holds
// word i of every row.
KPL_AVX2 inline void Transpose8(const __m256i r[8], __m256i* out) {
  // The unpacks work within each 128-bit half, so after the 32-bit and 64-bit stages u0 holds word
  // 0 of rows 0 to 3 in its low half and word 4 of them in its high half. The final permutes join
  // matching halves: 0x20 takes the low ones for words 0 to 3, 0x31 the high ones for words 4 to
  // 7.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The 64-byte blocks at base + lane * stride + 64 * k for k below `blocks`.
KPL_AVX2 void Transform8(__m256i state[4], const BYTE* base, std::size_t stride, std::size_t blocks) {
  // Used by KPL_I to invert d, as AVX2 has no NOT of its own.
  const __m256i ones = _mm256_set1_epi32(-1);
  for (std::size_t k = 0; k < blocks; ++k, base += 64) {
    __m256i x[16], rows[8];
    // Each lane's block is read as two runs of 32 bytes. Transposing gives x[0..7] and then
    // x[8..15], where x[j] holds word j of all eight messages. The loads are unaligned, so pieces
    // may start at any address.
    for (int half = 0; half < 2; ++half) {
      for (int lane = 0; lane < 8; ++lane)
        rows[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + lane * stride + 32 * half));
      Transpose8(rows, x + 8 * half);
    }
    __m256i a = state[0], b = state[1], c = state[2], d = state[3];
// The same sum as Step, on eight lanes. x and ones are taken from the enclosing function, and f is
// the name of one of the macros below, expanded where it is used.
#define KPL_STEP(f, a, b, c, d, k, t, s)                                                                        \
  a = _mm256_add_epi32(                                                                                      \
      b, Rotate8(_mm256_add_epi32(_mm256_add_epi32(a, _mm256_add_epi32(x[k], _mm256_set1_epi32(static_cast<int>(t)))), \
                                  f(b, c, d)),                                                               \
                 s))
#define KPL_F(b, c, d) _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)))
#define KPL_G(b, c, d) _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c))
#define KPL_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256(b, c), d)
#define KPL_I(b, c, d) _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)))
#define KPL_FOUR(f, k0, k1, k2, k3, t0, t1, t2, t3, s0, s1, s2, s3) \
  KPL_STEP(f, a, b, c, d, k0, t0, s0);                              \
  KPL_STEP(f, d, a, b, c, k1, t1, s1);                              \
  KPL_STEP(f, c, d, a, b, k2, t2, s2);                              \
  KPL_STEP(f, b, c, d, a, k3, t3, s3)
    KPL_FOUR(KPL_F, 0, 1, 2, 3, 0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 7, 12, 17, 22);
    KPL_FOUR(KPL_F, 4, 5, 6, 7, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501, 7, 12, 17, 22);
    KPL_FOUR(KPL_F, 8, 9, 10, 11, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 7, 12, 17, 22);
    KPL_FOUR(KPL_F, 12, 13, 14, 15, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 7, 12, 17, 22);
    KPL_FOUR(KPL_G, 1, 6, 11, 0, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 5, 9, 14, 20);
    KPL_FOUR(KPL_G, 5, 10, 15, 4, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8, 5, 9, 14, 20);
    KPL_FOUR(KPL_G, 9, 14, 3, 8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 5, 9, 14, 20);
    KPL_FOUR(KPL_G, 13, 2, 7, 12, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 5, 9, 14, 20);
    KPL_FOUR(KPL_H, 5, 8, 11, 14, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 4, 11, 16, 23);
    KPL_FOUR(KPL_H, 1, 4, 7, 10, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 4, 11, 16, 23);
    KPL_FOUR(KPL_H, 13, 0, 3, 6, 0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 4, 11, 16, 23);
    KPL_FOUR(KPL_H, 9, 12, 15, 2, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 4, 11, 16, 23);
    KPL_FOUR(KPL_I, 0, 7, 14, 5, 0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 6, 10, 15, 21);
    KPL_FOUR(KPL_I, 12, 3, 10, 1, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1, 6, 10, 15, 21);
    KPL_FOUR(KPL_I, 8, 15, 6, 13, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 6, 10, 15, 21);
    KPL_FOUR(KPL_I, 4, 11, 2, 9, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391, 6, 10, 15, 21);
#undef KPL_FOUR
#undef KPL_I
#undef KPL_H
#undef KPL_G
#undef KPL_F
#undef KPL_STEP
    state[0] = _mm256_add_epi32(state[0], a);
    state[1] = _mm256_add_epi32(state[1], b);
    state[2] = _mm256_add_epi32(state[2], c);
    state[3] = _mm256_add_epi32(state[3], d);
  }
}

// Eight pieces from `data` on, one after the other.
KPL_AVX2 void Digest8(const BYTE* data, std::size_t pieceBytes, BYTE* digests) {
  __m256i state[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(static_cast<int>(0xefcdab89)),
                      _mm256_set1_epi32(static_cast<int>(0x98badcfe)), _mm256_set1_epi32(0x10325476)};
  // `whole` blocks are read in place from the data; only the `rest` bytes are copied, into a
  // padded tail. A piece shorter than 64 bytes has no whole block, and the first Transform8 call
  // then leaves the state alone.
  const std::size_t whole = pieceBytes / 64, rest = pieceBytes % 64;
  Transform8(state, data, pieceBytes, whole);
  // The last bytes of each piece, the 0x80, zeros and the bit length: one
  // or two blocks per lane, 128 bytes apart.
  alignas(32) BYTE tail[8][128] = {};
  // The rest, the 0x80 and the 8 length bytes fit one block up to a rest of 55. A 4096-byte piece
  // has rest 0 and one tail block; a 125-byte piece has rest 61 and two, with its length at bytes
  // 120 to 127.
  const std::size_t tailBlocks = rest < 56 ? 1 : 2;
  const ULONGLONG bits = static_cast<ULONGLONG>(pieceBytes) << 3;
  for (int lane = 0; lane < 8; ++lane) {
    std::memcpy(tail[lane], data + lane * pieceBytes + whole * 64, rest);
    tail[lane][rest] = 0x80;
    for (int i = 0; i < 8; ++i) tail[lane][tailBlocks * 64 - 8 + i] = static_cast<BYTE>(bits >> (8 * i));
  }
  // The stride is 128 even when one block is used; the unused second half of each row is then not
  // read.
  Transform8(state, tail[0], 128, tailBlocks);
  alignas(32) DWORD words[4][8];
  for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), state[i]);
  // words[i] holds state word i of all lanes, so a lane's digest is collected across the four
  // rows, lowest byte first as in MD5Final.
  for (int lane = 0; lane < 8; ++lane) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) digests[16 * lane + 4 * i + j] = static_cast<BYTE>(words[i][lane] >> (8 * j));
    }
  }
}

// Sixteen lanes with AVX-512: a rotate and each round's function are one
// instruction each there. The message words are gathered by two eight-lane
// transposes.
#define KPL_AVX512 __attribute__((target("avx2,avx512f")))

// The masked form with every lane set: GCC's plain rotate warns of its own
// undefined operand.
template <int n>
KPL_AVX512 inline __m512i Rotate16(__m512i x) {
  // The instruction takes its count as an immediate, so n is a template argument and not a
  // parameter.
  return _mm512_mask_rol_epi32(x, 0xFFFF, x, n);
}

KPL_AVX512 void Transform16(__m512i state[4], const BYTE* base, std::size_t stride, std::size_t blocks) {
  for (std::size_t k = 0; k < blocks; ++k, base += 64) {
    __m512i x[16];
    // `low` receives the words of lanes 0 to 7 and `high` those of lanes 8 to 15; x[i] then joins
    // low[i] in its lower 256 bits with high[i] in its upper ones.
    __m256i rows[8], low[16], high[16];
    for (int half = 0; half < 2; ++half) {
      for (int lane = 0; lane < 8; ++lane)
        rows[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + lane * stride + 32 * half));
      Transpose8(rows, low + 8 * half);
      for (int lane = 0; lane < 8; ++lane)
        rows[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + (lane + 8) * stride + 32 * half));
      Transpose8(rows, high + 8 * half);
    }
    // Masked broadcasts with a defined source: GCC's plain insert warns of
    // its own undefined operand.
    for (int i = 0; i < 16; ++i)
      x[i] = _mm512_mask_broadcast_i64x4(_mm512_mask_broadcast_i64x4(_mm512_setzero_si512(), 0x0F, low[i]), 0xF0, high[i]);
    __m512i a = state[0], b = state[1], c = state[2], d = state[3];
    // The truth tables of F, G, H and I over (b, c, d) as (0xF0, 0xCC, 0xAA).
#define KPL_STEP(f, a, b, c, d, k, t, s)                                                                        \
  a = _mm512_add_epi32(                                                                                      \
      b, Rotate16<s>(_mm512_add_epi32(                                                                       \
             _mm512_add_epi32(a, _mm512_add_epi32(x[k], _mm512_set1_epi32(static_cast<int>(t)))),            \
             _mm512_ternarylogic_epi32(b, c, d, f))))
#define KPL_FOUR(f, k0, k1, k2, k3, t0, t1, t2, t3, s0, s1, s2, s3) \
  KPL_STEP(f, a, b, c, d, k0, t0, s0);                              \
  KPL_STEP(f, d, a, b, c, k1, t1, s1);                              \
  KPL_STEP(f, c, d, a, b, k2, t2, s2);                              \
  KPL_STEP(f, b, c, d, a, k3, t3, s3)
    // 0xCA is F worked out on those constants: 0xCC ^ 0xAA is 0x66, & 0xF0 gives 0x60, ^ 0xAA
    // gives 0xCA.
    KPL_FOUR(0xCA, 0, 1, 2, 3, 0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 7, 12, 17, 22);
    KPL_FOUR(0xCA, 4, 5, 6, 7, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501, 7, 12, 17, 22);
    KPL_FOUR(0xCA, 8, 9, 10, 11, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 7, 12, 17, 22);
    KPL_FOUR(0xCA, 12, 13, 14, 15, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 7, 12, 17, 22);
    // G: (0xF0 & 0xAA) | (0xCC & 0x55) is 0xA0 | 0x44, so 0xE4.
    KPL_FOUR(0xE4, 1, 6, 11, 0, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 5, 9, 14, 20);
    KPL_FOUR(0xE4, 5, 10, 15, 4, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8, 5, 9, 14, 20);
    KPL_FOUR(0xE4, 9, 14, 3, 8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 5, 9, 14, 20);
    KPL_FOUR(0xE4, 13, 2, 7, 12, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 5, 9, 14, 20);
    // H: 0xF0 ^ 0xCC ^ 0xAA is 0x96.
    KPL_FOUR(0x96, 5, 8, 11, 14, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 4, 11, 16, 23);
    KPL_FOUR(0x96, 1, 4, 7, 10, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 4, 11, 16, 23);
    KPL_FOUR(0x96, 13, 0, 3, 6, 0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 4, 11, 16, 23);
    KPL_FOUR(0x96, 9, 12, 15, 2, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 4, 11, 16, 23);
    // I: 0xCC ^ (0xF0 | 0x55) is 0xCC ^ 0xF5, so 0x39.
    KPL_FOUR(0x39, 0, 7, 14, 5, 0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 6, 10, 15, 21);
    KPL_FOUR(0x39, 12, 3, 10, 1, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1, 6, 10, 15, 21);
    KPL_FOUR(0x39, 8, 15, 6, 13, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 6, 10, 15, 21);
    KPL_FOUR(0x39, 4, 11, 2, 9, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391, 6, 10, 15, 21);
#undef KPL_FOUR
#undef KPL_STEP
    state[0] = _mm512_add_epi32(state[0], a);
    state[1] = _mm512_add_epi32(state[1], b);
    state[2] = _mm512_add_epi32(state[2], c);
    state[3] = _mm512_add_epi32(state[3], d);
  }
}

// Sixteen pieces from `data` on, one after the other.
KPL_AVX512 void Digest16(const BYTE* data, std::size_t pieceBytes, BYTE* digests) {
  __m512i state[4] = {_mm512_set1_epi32(0x67452301), _mm512_set1_epi32(static_cast<int>(0xefcdab89)),
                      _mm512_set1_epi32(static_cast<int>(0x98badcfe)), _mm512_set1_epi32(0x10325476)};
  const std::size_t whole = pieceBytes / 64, rest = pieceBytes % 64;
  Transform16(state, data, pieceBytes, whole);
  // Built by the same rules as the tail in Digest8, and to be kept in step with it.
  alignas(64) BYTE tail[16][128] = {};
  const std::size_t tailBlocks = rest < 56 ? 1 : 2;
  const ULONGLONG bits = static_cast<ULONGLONG>(pieceBytes) << 3;
  for (int lane = 0; lane < 16; ++lane) {
    std::memcpy(tail[lane], data + lane * pieceBytes + whole * 64, rest);
    tail[lane][rest] = 0x80;
    for (int i = 0; i < 8; ++i) tail[lane][tailBlocks * 64 - 8 + i] = static_cast<BYTE>(bits >> (8 * i));
  }
  Transform16(state, tail[0], 128, tailBlocks);
  // The aligned store below faults on an address that is not a multiple of 64, hence the alignas.
  alignas(64) DWORD words[4][16];
  for (int i = 0; i < 4; ++i) _mm512_store_si512(words[i], state[i]);
  for (int lane = 0; lane < 16; ++lane) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) digests[16 * lane + 4 * i + j] = static_cast<BYTE>(words[i][lane] >> (8 * j));
    }
  }
}
#undef KPL_AVX512
#undef KPL_AVX2

// The processor is asked once; the initialisation of a local static is thread-safe, so several
// threads may arrive here first.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool HasAvx512() {
  // AVX2 is required as well, because Transform16 gathers its words with the 256-bit Transpose8.
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void MD5DigestPieces(const BYTE* data, std::size_t pieceBytes, std::size_t count, BYTE* digests) {
  // i carries on from loop to loop, so each narrower path takes what the wider one left. For 29
  // pieces with AVX-512, sixteen go to Digest16, eight to Digest8 and five to MD5Digest.
  std::size_t i = 0;
#if defined(__x86_64__)
  if (HasAvx512()) {
    for (; i + 16 <= count; i += 16) Digest16(data + i * pieceBytes, pieceBytes, digests + 16 * i);
  }
  if (HasAvx2()) {
    for (; i + 8 <= count; i += 8) Digest8(data + i * pieceBytes, pieceBytes, digests + 16 * i);
  }
#endif
  for (; i < count; ++i) MD5Digest(data + i * pieceBytes, pieceBytes, digests + 16 * i);
}

CPieceDigester::CPieceDigester() {
  // Without a helper thread the calling thread digests every piece.
  try {
    // Started in the constructor's body, when the members that Help uses are already initialised.
    // If the start fails, m_helper stays unjoinable, which the destructor tests.
    m_helper = std::thread([this] { Help(); });
  } catch (const std::system_error&) {
  }
}

CPieceDigester::~CPieceDigester() {
  {
    // Set under the lock so that the helper cannot check its condition, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  // Must finish before the members go, as the helper still uses the mutex and the condition
  // variables. A helper in the middle of Work completes it before it sees m_stop.
  if (m_helper.joinable()) m_helper.join();
}

void CPieceDigester::Work() {
  // Sixteen pieces a take, side by side in the vector lanes.
  constexpr std::size_t kTake = 16;
  for (;;) {
    // Each fetch_add hands out a different range, so no piece is digested twice. Relaxed order is
    // enough: the call's fields were published through m_lock. With 40 pieces the takes start at
    // 0, 16 and 32, the last one of 8 pieces, and a thread that draws 48 leaves.
    const std::size_t i = m_next.fetch_add(kTake, std::memory_order_relaxed);
    if (i >= m_count) return;
    MD5DigestPieces(m_data + i * m_pieceBytes, m_pieceBytes, std::min(kTake, m_count - i), m_digests + 16 * i);
  }
}

void CPieceDigester::Help() {
  unsigned seen = 0;
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    // The round number keeps the helper from entering a call it has already served, and m_open
    // from entering one that is closing. Both tests are needed, since wakeups can also be
    // spurious.
    m_wake.wait(lock, [&] { return m_stop || (m_open && m_round != seen); });
    if (m_stop) return;
    seen = m_round;
    // Counted before the lock is released, so that Digest, once it holds the lock, cannot overlook
    // a helper that is using the call's fields.
    ++m_inside;
    lock.unlock();
    Work();
    lock.lock();
    --m_inside;
    m_done.notify_all();
  }
}

void CPieceDigester::Digest(const BYTE* data, std::size_t pieceBytes, std::size_t count, BYTE* digests,
                            const std::function<void()>& alongside) {
  {
    // The fields can be replaced here because the previous call returned only with m_open false
    // and no helper inside.
    std::lock_guard<std::mutex> lock(m_lock);
    m_data = data;
    m_pieceBytes = pieceBytes;
    m_count = count;
    m_digests = digests;
    m_next.store(0, std::memory_order_relaxed);
    ++m_round;
    m_open = true;
  }
  m_wake.notify_all();
  if (alongside) alongside();
  Work();
  // A helper that has not started by now finds nothing left: it is not
  // waited for.
  std::unique_lock<std::mutex> lock(m_lock);
  // Closed before the wait, so no helper can enter late. Work returning means that every piece is
  // taken, not that it is done: the helper may still be on its last take, and m_inside reaches 0
  // only when its digests are written.
  m_open = false;
  m_done.wait(lock, [&] { return m_inside == 0; });
}
