// The bulk loops of the cipher stream on the processor's vector AES
// instructions: the round keys of one key, and the two chained loops
//   encryption  C[i] = AES(P[i]) XOR C[i-1]
//   decryption  P[i] = AES-1(C[i] XOR C[i-1])
// with C[-1] the chain value passed in. Pure functions on caller memory;
// safe from any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstddef>

// The ways the bulk loops can go: through the general library (any
// processor; CAesStream runs it itself), or the vector AES instructions on
// 32-byte (two blocks) or 64-byte (four blocks) registers.
enum class AesBlockPath { kLibrary, kVector256, kVector512 };
bool AesBlockPathAvailable(AesBlockPath path);
// The last path the processor has, found once.
AesBlockPath AesBestBlockPath();

// The expanded key of AES-128, -192 or -256: the cipher's round keys and,
// where the processor has the vector loops, those of the equivalent inverse
// cipher (each inner one through the inverse column mix), as the
// decryption instructions take them.
struct AesRoundKeys {
  alignas(16) BYTE enc[15][16];
  alignas(16) BYTE dec[15][16];
  unsigned rounds = 0;

  // 16, 24 or 32 bytes of key; any other length answers false and leaves
  // the keys wiped.
  bool Set(const BYTE* key, size_t length);
  void Wipe();
};

// `chain` holds C[-1] on entry and the last ciphertext block on return.
// `out` may be `in` itself (in place) but must not overlap it otherwise.
// A path the processor lacks, or kLibrary, does nothing and answers false.
bool AesChainEncrypt(AesBlockPath path, const AesRoundKeys& keys, const BYTE* in, size_t blocks, BYTE* out,
                     BYTE* chain);
bool AesChainDecrypt(AesBlockPath path, const AesRoundKeys& keys, const BYTE* in, size_t blocks, BYTE* out,
                     BYTE* chain);
