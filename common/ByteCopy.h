// A copy of a large block whose destination may lie just past the source's
// place in a page, as a chunk's body behind its 9-byte header does. From
// a few KiB glibc's memcpy uses `rep movsb`, which on some processors (AMD
// Zen with glibc 2.36) runs at a tenth of its speed when the destination
// lies 1 to 31 bytes past the source modulo 4096: 1.6 GB/s against 21 GB/s
// for a loop of 16-byte moves, measured on 256 KiB (at any other distance
// both run at 25-30 GB/s). Every other copy still goes to memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline void CopyBytes(void* destination, const void* source, std::size_t n) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
#if defined(__SSE2__)
  constexpr std::size_t kFrom = 2048;
  const auto apart = (reinterpret_cast<std::uintptr_t>(d) - reinterpret_cast<std::uintptr_t>(s)) & 4095;
  if (n >= kFrom && apart != 0 && apart < 64) {
    std::size_t k = 0;
    for (; k + 64 <= n; k += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 32));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 48));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k + 32), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k + 48), e);
    }
    if (k < n) std::memcpy(d + k, s + k, n - k);
    return;
  }
#endif
  std::memcpy(d, s, n);
}
