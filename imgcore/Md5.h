// The MD5 message digest (RFC 1321) that a volume image keeps per used
// cluster. Plain functions over a caller's context; any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstddef>

struct MD5Context {
  DWORD state[4];
  ULONGLONG bits;    // message length in bits, modulo 2^64
  BYTE buffer[64];   // input not yet transformed
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* input, std::size_t length);
// The digest into `digest`; the context is wiped.
void MD5Final(BYTE digest[16], MD5Context* context);
// One 64-byte block into the state.
void MD5Transform(DWORD state[4], const BYTE block[64]);

// MD5Init, one MD5Update over the bytes, MD5Final.
void MD5Digest(const void* input, std::size_t length, BYTE digest[16]);
