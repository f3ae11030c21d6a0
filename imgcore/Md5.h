// The MD5 message digest (RFC 1321) that a volume image keeps per used
// cluster. Plain functions over a caller's context; any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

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

// The MD5 of each of `count` equal pieces (`pieceBytes` at data + i *
// pieceBytes) into digests + 16 * i, the same digests as MD5Digest. On a
// processor with AVX2 eight pieces go through the steps side by side in
// one thread, several times the speed of one at a time: a restore checks
// every cluster it reads this way.
void MD5DigestPieces(const BYTE* data, std::size_t pieceBytes, std::size_t count, BYTE* digests);

// The digests of the equal pieces of one buffer (an image block's clusters),
// made by the calling thread and one helper thread of the digester's own, so
// that a block's digests take half the time on two cores (when no thread can
// be started, the caller digests alone). Each digest lands in its piece's
// place whoever made it. One caller at a time.
class CPieceDigester {
 public:
  CPieceDigester();
  ~CPieceDigester();
  CPieceDigester(const CPieceDigester&) = delete;
  CPieceDigester& operator=(const CPieceDigester&) = delete;

  // The MD5 of piece i (`pieceBytes` at data + i * pieceBytes, i below
  // `count`) into digests + 16 * i. `alongside`, when given, runs on the
  // calling thread first while the helper digests; the calling thread then
  // digests what is left. Returns with every digest in place.
  void Digest(const BYTE* data, std::size_t pieceBytes, std::size_t count, BYTE* digests,
              const std::function<void()>& alongside = {});

 private:
  void Help();
  // Takes pieces until none is left.
  void Work();

  std::mutex m_lock;
  std::condition_variable m_wake, m_done;
  const BYTE* m_data = nullptr;
  std::size_t m_pieceBytes = 0, m_count = 0;
  BYTE* m_digests = nullptr;
  std::atomic<std::size_t> m_next{0};
  unsigned m_round = 0;  // the calls so far
  bool m_open = false;   // the current call still takes a helper
  int m_inside = 0;      // helpers digesting in the current call
  bool m_stop = false;
  std::thread m_helper;
};
