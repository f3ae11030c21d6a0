// CAesStream: the AES cipher stream of the backup sets and of the remote
// backup connection, keyed from the job password, with an 8-byte salt per
// job and a 3- or 9-byte chunk header around each enciphered piece. One
// object per job and direction; not for concurrent use.
#pragma once

#include "common/AesBlocks.h"
#include "platform/core/Win32Types.h"

#include <cryptopp/osrng.h>
#include <cryptopp/rijndael.h>

#include <cstddef>

class CAesStream {
 public:
  static constexpr size_t kSaltLength = 8;
  static constexpr size_t kBlockLength = 16;

  CAesStream();
  ~CAesStream();
  CAesStream(const CAesStream&) = delete;
  CAesStream& operator=(const CAesStream&) = delete;

  // Starts a stream for encryption: clears the pending bytes and counts
  // (the key stays), draws a new salt and derives the chain value from it.
  void Init();
  // Clears everything, the key included, for a stream whose salt is read
  // from its data.
  void Reset();
  // Key from SHA-1 (128 bits) or SHA-256 (192, 256 bits) of the bytes; any
  // other size answers false and leaves the key as it was.
  bool SetKey(const void* data, size_t length, int bits);
  // The same over the bytes of `text` up to its first zero byte.
  bool SetKeyFromString(const char* text, int bits);
  // Chain value from the current salt.
  void DeriveIv();
  // Starts an encryption stream with the key and the salt of `other`, for a
  // second thread that enciphers other items of the same set: every item
  // of a set starts again from the set's one salt.
  void StartLike(const CAesStream& other);

  // Tests only: the salt and the padding bytes come from `source` instead of
  // the system's random pool (nullptr: the pool again), so that two runs
  // over the same data write the same bytes. Process-wide.
  using RandomSource = void (*)(BYTE* out, size_t n);
  static void SetRandomSourceForTests(RandomSource source);
  // Tests and benchmarks: the bulk loops go by `path` (the general library
  // when the processor lacks it) instead of the quickest one it has.
  void UseBlockPathForTests(AesBlockPath path);
  AesBlockPath GetBlockPath() const { return m_blockPath; }

  // Stream operations. `outLength` holds the capacity of `out` on entry and
  // the bytes written on return; `out` must not overlap `data`. False (with
  // nothing written) when no key is set, the output does not fit or, for
  // decryption, the data is not a well-formed stream; a failed decryption
  // drops the bytes held back and expects a salt next.
  bool Encrypt(const void* data, size_t length, bool final, BYTE* out, size_t& outLength);
  bool Decrypt(const void* data, size_t length, bool final, BYTE* out, size_t& outLength);

  // One framed cipher chunk: header, salt, blocks. DecryptChunk reads only
  // the first `length` bytes of `chunk` and, on a final call, checks the
  // plain length that the header states.
  bool EncryptChunk(const void* data, size_t length, bool final, BYTE* out, size_t& outLength);
  bool DecryptChunk(const void* chunk, size_t length, bool final, BYTE* out, size_t& outLength);

  // Output room that Encrypt (and EncryptChunk) need for `length` bytes at most.
  static size_t EncryptedLengthBound(size_t length) {
    return kSaltLength + (length / kBlockLength + 2) * kBlockLength;
  }
  static size_t ChunkLengthBound(size_t length) { return 9 + EncryptedLengthBound(length); }

  const BYTE* GetSalt() const { return m_salt; }
  size_t GetKeyLength() const { return m_keyLength; }
  size_t GetPadCount() const { return m_padCount; }

 private:
  class CJoined;

  void EncryptBlocks(const BYTE* in, size_t blocks, BYTE* out);
  void DecryptBlocks(const BYTE* in, size_t blocks, BYTE* out);
  void EncryptOne(const BYTE* in, BYTE* out);
  void DecryptOne(const BYTE* in, BYTE* out);
  void DropStream();
  void RandomBytes(BYTE* out, size_t n);

  BYTE m_salt[kSaltLength];
  BYTE m_chain[kBlockLength];
  // Decryption holds back up to a salt and a block (a whole block, so that a
  // final call always sees the padding), hence more than one block of room.
  BYTE m_pending[2 * kBlockLength];
  WORD m_pendingCount = 0;
  WORD m_padCount = 0;
  BYTE m_key[32];
  WORD m_keyLength = 0;
  DWORD m_atStart = 1;

  // The chain value of the salt it was derived from, as every chunk starts
  // again from the same salt.
  BYTE m_ivSalt[kSaltLength];
  BYTE m_iv[kBlockLength];
  bool m_ivValid = false;
  // Padding bytes drawn ahead in one go; the pool is slow for 15 bytes.
  BYTE m_randomStock[1024];
  size_t m_randomLeft = 0;

  // The bulk loops' own round keys, set and wiped with m_key; the library's
  // objects serve single blocks and processors without vector AES.
  AesRoundKeys m_roundKeys;
  AesBlockPath m_blockPath = AesBestBlockPath();
  CryptoPP::Rijndael::Encryption m_encryptor;
  CryptoPP::Rijndael::Decryption m_decryptor;
  CryptoPP::AutoSeededRandomPool m_random;
};
