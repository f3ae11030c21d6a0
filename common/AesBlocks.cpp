#include "common/AesBlocks.h"

#include <cryptopp/misc.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KEEPLINE_AES_VECTOR 1
#endif

namespace {

// Arithmetic in the cipher's field GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr BYTE AesTimesX(BYTE a) { return static_cast<BYTE>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

constexpr BYTE AesFieldMultiply(BYTE a, BYTE b) {
  BYTE product = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & 1) product ^= a;
    a = AesTimesX(a);
    b = static_cast<BYTE>(b >> 1);
  }
  return product;
}

constexpr BYTE AesRotateLeft(BYTE b, int n) { return static_cast<BYTE>((b << n) | (b >> (8 - n))); }

// The substitution box from its definition: the multiplicative inverse
// (a^254, zero for zero) followed by the affine map with constant 0x63.
struct AesSubstitution {
  BYTE box[256] = {};
  constexpr AesSubstitution() {
    for (int a = 0; a < 256; ++a) {
      BYTE inverse = 1;
      BYTE power = static_cast<BYTE>(a);
      for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) inverse = AesFieldMultiply(inverse, power);
        power = AesFieldMultiply(power, power);
      }
      if (a == 0) inverse = 0;
      box[a] = static_cast<BYTE>(inverse ^ AesRotateLeft(inverse, 1) ^ AesRotateLeft(inverse, 2) ^
                                 AesRotateLeft(inverse, 3) ^ AesRotateLeft(inverse, 4) ^ 0x63);
    }
  }
};
constexpr AesSubstitution kAesSubstitution;

#ifdef KEEPLINE_AES_VECTOR
// The inverse column mix of the inner round keys, by the instruction made
// for it.
__attribute__((target("aes"))) void AesInverseMixKeys(AesRoundKeys& k) {
  for (unsigned r = 1; r < k.rounds; ++r)
    _mm_store_si128(reinterpret_cast<__m128i*>(k.dec[r]),
                    _mm_aesimc_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(k.enc[k.rounds - r]))));
}
#endif

}  // namespace

void AesRoundKeys::Wipe() {
  CryptoPP::SecureWipeArray(&enc[0][0], sizeof enc);
  CryptoPP::SecureWipeArray(&dec[0][0], sizeof dec);
  rounds = 0;
}

bool AesRoundKeys::Set(const BYTE* key, size_t length) {
  Wipe();
  if (key == nullptr || (length != 16 && length != 24 && length != 32)) return false;
  const size_t words = length / 4;
  const unsigned nr = static_cast<unsigned>(words) + 6;
  const size_t total = 4 * (nr + 1);
  // The schedule's words in key order, word i being bytes 4i..4i+3 (the
  // first byte in the low bits), worked on whole: byte by byte, each word
  // waited on the stores of the one before.
  std::uint32_t w[60];
  std::memcpy(w, key, length);
  if constexpr (std::endian::native == std::endian::big)
    for (size_t i = 0; i < words; ++i) w[i] = __builtin_bswap32(w[i]);
  const auto sub = [](std::uint32_t v) {
    return static_cast<std::uint32_t>(kAesSubstitution.box[v & 0xFF]) |
           static_cast<std::uint32_t>(kAesSubstitution.box[(v >> 8) & 0xFF]) << 8 |
           static_cast<std::uint32_t>(kAesSubstitution.box[(v >> 16) & 0xFF]) << 16 |
           static_cast<std::uint32_t>(kAesSubstitution.box[v >> 24]) << 24;
  };
  BYTE rcon = 1;
  size_t inKey = 0;  // i modulo the key's words, kept without a division
  for (size_t i = words; i < total; ++i) {
    std::uint32_t t = w[i - 1];
    if (inKey == 0) {
      // The word turned by one byte (its second byte first), substituted,
      // the round constant on its first byte.
      t = sub((t >> 8) | (t << 24)) ^ rcon;
      rcon = AesTimesX(rcon);
    } else if (words > 6 && inKey == 4) {
      t = sub(t);
    }
    w[i] = w[i - words] ^ t;
    if (++inKey == words) inKey = 0;
  }
  if constexpr (std::endian::native == std::endian::big)
    for (size_t i = 0; i < total; ++i) w[i] = __builtin_bswap32(w[i]);
  std::memcpy(&enc[0][0], w, 4 * total);
  CryptoPP::SecureWipeArray(w, 60);
  rounds = nr;
  // Only the vector loops read the inverse cipher's keys, and only where
  // the processor has them.
#ifdef KEEPLINE_AES_VECTOR
  if (AesBestBlockPath() != AesBlockPath::kLibrary) {
    std::memcpy(dec[0], enc[nr], 16);
    AesInverseMixKeys(*this);
    std::memcpy(dec[nr], enc[0], 16);
  }
#endif
  return true;
}

#ifdef KEEPLINE_AES_VECTOR

namespace {

#define KEEPLINE_AES_TARGET_1 __attribute__((target("aes,avx")))
#define KEEPLINE_AES_TARGET_2 __attribute__((target("aes,avx,avx2,vaes")))
#define KEEPLINE_AES_TARGET_4 __attribute__((target("aes,avx,avx2,vaes,avx512f")))

// Registers in flight per step: the rounds of one take several cycles, so
// independent registers keep the units busy meanwhile.
constexpr unsigned kAesLanes = 8;

// ---- one block on 16-byte registers (the tails) ----

template <unsigned Nr>
KEEPLINE_AES_TARGET_1 void AesEncryptOneBlock(const AesRoundKeys& k, const BYTE* in, BYTE* out, BYTE* chain) {
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(k.enc[0])));
  for (unsigned r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(k.enc[r])));
  x = _mm_aesenclast_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(k.enc[Nr])));
  x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), x);
}

template <unsigned Nr>
KEEPLINE_AES_TARGET_1 void AesDecryptOneBlock(const AesRoundKeys& k, const BYTE* in, BYTE* out, BYTE* chain) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  __m128i x = _mm_xor_si128(_mm_xor_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain))),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(k.dec[0])));
  for (unsigned r = 1; r < Nr; ++r) x = _mm_aesdec_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(k.dec[r])));
  x = _mm_aesdeclast_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(k.dec[Nr])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), c);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

// ---- two blocks per 32-byte register ----

KEEPLINE_AES_TARGET_2 inline __m256i AesLoad2(const BYTE* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KEEPLINE_AES_TARGET_2 inline __m256i AesKey2(const BYTE* key) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
}

// Steps of R registers (2R blocks) while they last; answers the blocks done.
// The chain value runs along in a register: the ciphertext of each register
// is its blocks' cipher outputs XORed from the front ([a, a^b]), then the
// chain in both halves; the register's second half is the next chain.
template <unsigned Nr, unsigned R>
KEEPLINE_AES_TARGET_2 size_t AesEncrypt2(const AesRoundKeys& k, const BYTE* in, size_t blocks, BYTE* out,
                                         BYTE* chain) {
  const size_t steps = blocks / (2 * R);
  if (steps == 0) return 0;
  __m256i rk[Nr + 1];
  for (unsigned r = 0; r <= Nr; ++r) rk[r] = AesKey2(k.enc[r]);
  __m256i c = AesKey2(chain);
  for (size_t s = 0; s < steps; ++s, in += 32 * R, out += 32 * R) {
    __m256i x[R];
    for (unsigned j = 0; j < R; ++j) x[j] = _mm256_xor_si256(AesLoad2(in + 32 * j), rk[0]);
    for (unsigned r = 1; r < Nr; ++r)
      for (unsigned j = 0; j < R; ++j) x[j] = _mm256_aesenc_epi128(x[j], rk[r]);
    for (unsigned j = 0; j < R; ++j) {
      x[j] = _mm256_aesenclast_epi128(x[j], rk[Nr]);
      x[j] = _mm256_xor_si256(x[j], _mm256_permute2x128_si256(x[j], x[j], 0x08));
    }
    for (unsigned j = 0; j < R; ++j) {
      x[j] = _mm256_xor_si256(x[j], c);
      c = _mm256_permute2x128_si256(x[j], x[j], 0x11);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), x[j]);
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm256_castsi256_si128(c));
  return steps * 2 * R;
}

// Each register's preceding ciphertexts are its own first block and the
// last block of the register before (the chain for the first), all held in
// registers, so the loop works in place too.
template <unsigned Nr, unsigned R>
KEEPLINE_AES_TARGET_2 size_t AesDecrypt2(const AesRoundKeys& k, const BYTE* in, size_t blocks, BYTE* out,
                                         BYTE* chain) {
  const size_t steps = blocks / (2 * R);
  if (steps == 0) return 0;
  __m256i rk[Nr + 1];
  for (unsigned r = 0; r <= Nr; ++r) rk[r] = AesKey2(k.dec[r]);
  __m256i carry = AesKey2(chain);
  for (size_t s = 0; s < steps; ++s, in += 32 * R, out += 32 * R) {
    __m256i c[R], x[R];
    for (unsigned j = 0; j < R; ++j) c[j] = AesLoad2(in + 32 * j);
    x[0] = _mm256_xor_si256(_mm256_xor_si256(c[0], _mm256_permute2x128_si256(carry, c[0], 0x21)), rk[0]);
    for (unsigned j = 1; j < R; ++j)
      x[j] = _mm256_xor_si256(_mm256_xor_si256(c[j], _mm256_permute2x128_si256(c[j - 1], c[j], 0x21)), rk[0]);
    for (unsigned r = 1; r < Nr; ++r)
      for (unsigned j = 0; j < R; ++j) x[j] = _mm256_aesdec_epi128(x[j], rk[r]);
    for (unsigned j = 0; j < R; ++j)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm256_aesdeclast_epi128(x[j], rk[Nr]));
    carry = c[R - 1];
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm256_extracti128_si256(carry, 1));
  return steps * 2 * R;
}

// ---- four blocks per 64-byte register ----

// The lane moves are written as their all-lanes masked forms: the same
// instructions, but with a zero register where GCC 12's plain forms start
// from an undefined one, which it then reports as maybe used uninitialized.
KEEPLINE_AES_TARGET_4 inline __m512i AesLoad4(const BYTE* p) { return _mm512_loadu_si512(p); }
KEEPLINE_AES_TARGET_4 inline __m512i AesKey4(const BYTE* key) {
  return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
}
// The register's block `I` (0 the lowest).
template <int I>
KEEPLINE_AES_TARGET_4 inline __m128i AesBlock4(__m512i x) {
  return _mm512_maskz_extracti32x4_epi32(0xF, x, I);
}
// The blocks of `a` above those of `b`, shifted down by `Q` 64-bit lanes.
template <int Q>
KEEPLINE_AES_TARGET_4 inline __m512i AesAlign4(__m512i a, __m512i b) {
  return _mm512_maskz_alignr_epi64(0xFF, a, b, Q);
}

// As AesEncrypt2: [a, a^b, b^c, c^d] then [a, a^b, a^b^c, a^b^c^d], each
// shifted copy moving the register up by one and by two blocks.
template <unsigned Nr, unsigned R>
KEEPLINE_AES_TARGET_4 size_t AesEncrypt4(const AesRoundKeys& k, const BYTE* in, size_t blocks, BYTE* out,
                                         BYTE* chain) {
  const size_t steps = blocks / (4 * R);
  if (steps == 0) return 0;
  __m512i rk[Nr + 1];
  for (unsigned r = 0; r <= Nr; ++r) rk[r] = AesKey4(k.enc[r]);
  const __m512i zero = _mm512_setzero_si512();
  __m512i c = AesKey4(chain);
  for (size_t s = 0; s < steps; ++s, in += 64 * R, out += 64 * R) {
    __m512i x[R];
    for (unsigned j = 0; j < R; ++j) x[j] = _mm512_xor_si512(AesLoad4(in + 64 * j), rk[0]);
    for (unsigned r = 1; r < Nr; ++r)
      for (unsigned j = 0; j < R; ++j) x[j] = _mm512_aesenc_epi128(x[j], rk[r]);
    for (unsigned j = 0; j < R; ++j) {
      x[j] = _mm512_aesenclast_epi128(x[j], rk[Nr]);
      x[j] = _mm512_xor_si512(x[j], AesAlign4<6>(x[j], zero));
      x[j] = _mm512_xor_si512(x[j], AesAlign4<4>(x[j], zero));
    }
    for (unsigned j = 0; j < R; ++j) {
      x[j] = _mm512_xor_si512(x[j], c);
      c = _mm512_maskz_shuffle_i64x2(0xFF, x[j], x[j], 0xFF);
      _mm512_storeu_si512(out + 64 * j, x[j]);
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), AesBlock4<0>(c));
  return steps * 4 * R;
}

template <unsigned Nr, unsigned R>
KEEPLINE_AES_TARGET_4 size_t AesDecrypt4(const AesRoundKeys& k, const BYTE* in, size_t blocks, BYTE* out,
                                         BYTE* chain) {
  const size_t steps = blocks / (4 * R);
  if (steps == 0) return 0;
  __m512i rk[Nr + 1];
  for (unsigned r = 0; r <= Nr; ++r) rk[r] = AesKey4(k.dec[r]);
  __m512i carry = AesKey4(chain);
  for (size_t s = 0; s < steps; ++s, in += 64 * R, out += 64 * R) {
    __m512i c[R], x[R];
    for (unsigned j = 0; j < R; ++j) c[j] = AesLoad4(in + 64 * j);
    // The register before's last block, then this one's first three.
    x[0] = _mm512_xor_si512(_mm512_xor_si512(c[0], AesAlign4<6>(c[0], carry)), rk[0]);
    for (unsigned j = 1; j < R; ++j)
      x[j] = _mm512_xor_si512(_mm512_xor_si512(c[j], AesAlign4<6>(c[j], c[j - 1])), rk[0]);
    for (unsigned r = 1; r < Nr; ++r)
      for (unsigned j = 0; j < R; ++j) x[j] = _mm512_aesdec_epi128(x[j], rk[r]);
    for (unsigned j = 0; j < R; ++j) _mm512_storeu_si512(out + 64 * j, _mm512_aesdeclast_epi128(x[j], rk[Nr]));
    carry = c[R - 1];
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), AesBlock4<3>(carry));
  return steps * 4 * R;
}

// ---- the whole run: wide steps, then narrower ones for what is left ----

template <unsigned Nr>
void AesEncryptRun(AesBlockPath path, const AesRoundKeys& k, const BYTE* in, size_t blocks, BYTE* out,
                   BYTE* chain) {
  size_t done = 0;
  if (path == AesBlockPath::kVector512) {
    done += AesEncrypt4<Nr, kAesLanes>(k, in, blocks, out, chain);
    done += AesEncrypt4<Nr, 1>(k, in + 16 * done, blocks - done, out + 16 * done, chain);
  } else {
    done += AesEncrypt2<Nr, kAesLanes>(k, in, blocks, out, chain);
  }
  done += AesEncrypt2<Nr, 1>(k, in + 16 * done, blocks - done, out + 16 * done, chain);
  for (; done < blocks; ++done) AesEncryptOneBlock<Nr>(k, in + 16 * done, out + 16 * done, chain);
}

template <unsigned Nr>
void AesDecryptRun(AesBlockPath path, const AesRoundKeys& k, const BYTE* in, size_t blocks, BYTE* out,
                   BYTE* chain) {
  size_t done = 0;
  if (path == AesBlockPath::kVector512) {
    done += AesDecrypt4<Nr, kAesLanes>(k, in, blocks, out, chain);
    done += AesDecrypt4<Nr, 1>(k, in + 16 * done, blocks - done, out + 16 * done, chain);
  } else {
    done += AesDecrypt2<Nr, kAesLanes>(k, in, blocks, out, chain);
  }
  done += AesDecrypt2<Nr, 1>(k, in + 16 * done, blocks - done, out + 16 * done, chain);
  for (; done < blocks; ++done) AesDecryptOneBlock<Nr>(k, in + 16 * done, out + 16 * done, chain);
}

// The compiler's feature test knows no vector AES: that bit is read from
// the processor; the register state's support by the system comes with the
// compiler's avx2 and avx512f answers.
bool AesProcessorHasVectorAes() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (c & (1u << 9)) != 0;
}

AesBlockPath AesProcessorPath() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("avx2") || !AesProcessorHasVectorAes())
    return AesBlockPath::kLibrary;
  if (__builtin_cpu_supports("avx512f")) return AesBlockPath::kVector512;
  return AesBlockPath::kVector256;
}

}  // namespace

#endif

AesBlockPath AesBestBlockPath() {
#ifdef KEEPLINE_AES_VECTOR
  static const AesBlockPath best = AesProcessorPath();
  return best;
#else
  return AesBlockPath::kLibrary;
#endif
}

bool AesBlockPathAvailable(AesBlockPath path) { return path <= AesBestBlockPath(); }

namespace {

// Runs `run` with the round count of `keys` as a constant, so each key size
// gets loops of its own; false for keys that were never set.
template <typename Run>
bool ForRoundsOf(AesBlockPath path, const AesRoundKeys& keys, Run run) {
  if (path == AesBlockPath::kLibrary || !AesBlockPathAvailable(path)) return false;
  switch (keys.rounds) {
    case 10:
      run(std::integral_constant<unsigned, 10>{});
      return true;
    case 12:
      run(std::integral_constant<unsigned, 12>{});
      return true;
    case 14:
      run(std::integral_constant<unsigned, 14>{});
      return true;
    default:
      return false;
  }
}

}  // namespace

bool AesChainEncrypt(AesBlockPath path, const AesRoundKeys& keys, const BYTE* in, size_t blocks, BYTE* out,
                     BYTE* chain) {
#ifdef KEEPLINE_AES_VECTOR
  return ForRoundsOf(path, keys, [&](auto nr) { AesEncryptRun<decltype(nr)::value>(path, keys, in, blocks, out, chain); });
#else
  (void)path, (void)keys, (void)in, (void)blocks, (void)out, (void)chain;
  return false;
#endif
}

bool AesChainDecrypt(AesBlockPath path, const AesRoundKeys& keys, const BYTE* in, size_t blocks, BYTE* out,
                     BYTE* chain) {
#ifdef KEEPLINE_AES_VECTOR
  return ForRoundsOf(path, keys, [&](auto nr) { AesDecryptRun<decltype(nr)::value>(path, keys, in, blocks, out, chain); });
#else
  (void)path, (void)keys, (void)in, (void)blocks, (void)out, (void)chain;
  return false;
#endif
}
