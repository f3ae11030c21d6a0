/*
 * Enciphers and deciphers a salted AES stream that arrives in pieces of any length. The key is
 * hashed from the caller's bytes, the salt yields the first chain value, and bytes that cannot be
 * processed yet wait in m_pending for the next call. Encrypt and Decrypt pass whole blocks to the
 * vector loops or the library and share m_chain, m_pending and m_atStart, so one object serves one
 * direction of one stream at a time. The chunk calls put a length header around one such piece. A
 * key must be set first; a successful final call leaves the object ready for another stream.
 */
#include "common/AesStream.h"

#include "common/LzCodec.h"

#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>

// Stream layout: the 8-byte salt, then blocks C[i] = AES(P[i]) XOR C[i-1],
// C[-1] being the chain value derived from the salt, and as the last block
// the r bytes left over, 15 - r random bytes and the byte (16 - r) mod 16,
// so a stream of a multiple of 16 bytes ends with a whole block of padding.
// A final call ends the stream; the next one starts again with the same salt.

namespace {

constexpr size_t kBlock = CAesStream::kBlockLength;
// Below this the 3-byte header is used, whose lengths are single bytes. The worst case still fits:
// 215 bytes plus 15 pending make 14 whole blocks and the padded one, 240 bytes, and with 8 of salt
// and 3 of header 251.
constexpr size_t kShortHeaderLimit = 216;
// Bulk work goes through the cipher in slices that stay in the first-level
// cache while the chaining pass runs over them.
constexpr size_t kSliceBlocks = 256;

// Both inputs are loaded before anything is stored, so dst may be a or b; memcpy keeps unaligned
// pointers valid.
inline void XorBlock(BYTE* dst, const BYTE* a, const BYTE* b) {
  QWORD x[2], y[2];
  std::memcpy(x, a, kBlock);
  std::memcpy(y, b, kBlock);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(dst, x, kBlock);
}

// Low byte first whatever the machine's byte order; Load32 is the counterpart, and the chunk
// header depends on the two agreeing.
inline void Store32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

// Shared by all streams of the process: while set, it supplies both the salts of Init and the
// padding bytes of RandomBytes.
std::atomic<CAesStream::RandomSource> g_testRandom{nullptr};

inline DWORD Load32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

}  // namespace

// The held-back bytes followed by the caller's data, read front to back
// without joining them in a buffer.
class CAesStream::CJoined {
 public:
  CJoined(const BYTE* head, size_t headLength, const BYTE* tail, size_t tailLength)
      : m_head(head), m_headLength(headLength), m_tail(tail), m_tailLength(tailLength) {}

  size_t Size() const { return m_headLength + m_tailLength; }
  size_t HeadLeft() const { return m_headLength; }
  const BYTE* Tail() const { return m_tail; }

  // Copies the next n bytes, crossing from head to tail where needed: with 5 head bytes left, a
  // block takes those 5 and 11 of the tail. The caller keeps n within Size(); nothing is checked
  // here.
  void Take(BYTE* dst, size_t n) {
    const size_t fromHead = std::min(n, m_headLength);
    std::memcpy(dst, m_head, fromHead);
    m_head += fromHead;
    m_headLength -= fromHead;
    const size_t fromTail = n - fromHead;
    if (fromTail) std::memcpy(dst + fromHead, m_tail, fromTail);
    Skip(fromTail);
  }
  // Drops n bytes of the tail (the head is empty).
  void Skip(size_t n) {
    m_tail += n;
    m_tailLength -= n;
  }

 private:
  const BYTE* m_head;
  size_t m_headLength;
  const BYTE* m_tail;
  size_t m_tailLength;
};

CAesStream::CAesStream() { Reset(); }

CAesStream::~CAesStream() {
  CryptoPP::SecureWipeArray(m_key, sizeof m_key);
  m_roundKeys.Wipe();
  CryptoPP::SecureWipeArray(m_randomStock, sizeof m_randomStock);
  CryptoPP::SecureWipeArray(m_pending, sizeof m_pending);
}

// Starts a new stream under a fresh salt and drops pending input; the key stays as it was.
void CAesStream::Init() {
  CryptoPP::SecureWipeArray(m_pending, sizeof m_pending);
  m_pendingCount = 0;
  m_padCount = 0;
  m_atStart = 1;
  if (RandomSource test = g_testRandom.load(std::memory_order_relaxed))
    test(m_salt, sizeof m_salt);
  else
    m_random.GenerateBlock(m_salt, sizeof m_salt);
  DeriveIv();
}

// Takes over key and salt but not the other stream's position or pending bytes, so this one begins
// at the start of a stream. The ciphers are keyed anew from the copied bytes, and DeriveIv sets
// the chain from the copied salt.
void CAesStream::StartLike(const CAesStream& other) {
  CryptoPP::SecureWipeArray(m_pending, sizeof m_pending);
  m_pendingCount = 0;
  m_padCount = 0;
  m_atStart = 1;
  std::memcpy(m_key, other.m_key, sizeof m_key);
  m_keyLength = other.m_keyLength;
  if (m_keyLength != 0) {
    m_encryptor.SetKey(m_key, m_keyLength);
    m_decryptor.SetKey(m_key, m_keyLength);
    m_roundKeys.Set(m_key, m_keyLength);
  } else {
    // Without a key the old round keys must go too, or the vector loops could still run on them.
    m_roundKeys.Wipe();
  }
  std::memcpy(m_salt, other.m_salt, sizeof m_salt);
  DeriveIv();
}

void CAesStream::SetRandomSourceForTests(RandomSource source) { g_testRandom.store(source); }

void CAesStream::UseBlockPathForTests(AesBlockPath path) {
  m_blockPath = AesBlockPathAvailable(path) ? path : AesBlockPath::kLibrary;
}

// Also forgets the key: with m_keyLength zero, Encrypt and Decrypt refuse until SetKey or a keyed
// StartLike.
void CAesStream::Reset() {
  std::memset(m_salt, 0, sizeof m_salt);
  std::memset(m_chain, 0, sizeof m_chain);
  CryptoPP::SecureWipeArray(m_pending, sizeof m_pending);
  CryptoPP::SecureWipeArray(m_key, sizeof m_key);
  m_roundKeys.Wipe();
  m_pendingCount = 0;
  m_padCount = 0;
  m_keyLength = 0;
  m_atStart = 1;
  m_ivValid = false;
}

// The key is the front of a digest of the data: 16 of SHA-1's 20 bytes for 128 bits, 24 or all 32
// of SHA-256's for the larger sizes. Changing the choice of hash makes existing streams
// unreadable. Empty data is accepted, and stream position and pending bytes are left alone.
bool CAesStream::SetKey(const void* data, size_t length, int bits) {
  if (bits != 128 && bits != 192 && bits != 256) return false;
  if (data == nullptr && length != 0) return false;
  BYTE digest[CryptoPP::SHA256::DIGESTSIZE];
  const auto* bytes = static_cast<const CryptoPP::byte*>(data);
  if (bits == 128)
    CryptoPP::SHA1().CalculateDigest(digest, bytes, length);
  else
    CryptoPP::SHA256().CalculateDigest(digest, bytes, length);
  const size_t keyLength = static_cast<size_t>(bits) / 8;
  // Clears the whole buffer first, so that a shorter key leaves no bytes of a longer one behind
  // it.
  std::memset(m_key, 0, sizeof m_key);
  std::memcpy(m_key, digest, keyLength);
  CryptoPP::SecureWipeArray(digest, sizeof digest);
  m_keyLength = static_cast<WORD>(keyLength);
  m_encryptor.SetKey(m_key, keyLength);
  m_decryptor.SetKey(m_key, keyLength);
  // The vector loops read m_roundKeys while the library reads its own two ciphers, so all three
  // must be keyed together or the result would depend on the path.
  m_roundKeys.Set(m_key, keyLength);
  return true;
}

bool CAesStream::SetKeyFromString(const char* text, int bits) {
  if (text == nullptr) return false;
  return SetKey(text, std::strlen(text), bits);
}

// Rewinds m_chain to the value belonging to m_salt: the salt's SHA-256 with its two halves XORed
// together. The digest is remembered with its salt, so further streams with the same salt skip the
// hash, but the copy into m_chain must happen each time because the previous stream has moved it.
void CAesStream::DeriveIv() {
  if (!m_ivValid || std::memcmp(m_ivSalt, m_salt, sizeof m_salt) != 0) {
    BYTE digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, m_salt, sizeof m_salt);
    for (size_t i = 0; i < kBlock; ++i) m_iv[i] = digest[i] ^ digest[i + 16];
    std::memcpy(m_ivSalt, m_salt, sizeof m_salt);
    m_ivValid = true;
  }
  std::memcpy(m_chain, m_iv, kBlock);
}

// Serves bytes from a stock filled in bulk, front to back. n must not exceed the stock's size; the
// padding asks for 15 at most.
void CAesStream::RandomBytes(BYTE* out, size_t n) {
  if (RandomSource test = g_testRandom.load(std::memory_order_relaxed)) {
    test(out, n);
    return;
  }
  // A remainder too small for the request is overwritten by the refill, not joined with new bytes.
  if (n > m_randomLeft) {
    m_random.GenerateBlock(m_randomStock, sizeof m_randomStock);
    m_randomLeft = sizeof m_randomStock;
  }
  BYTE* from = m_randomStock + sizeof m_randomStock - m_randomLeft;
  std::memcpy(out, from, n);
  // Bytes handed out are wiped at once, so the stock holds no copy of padding already used.
  CryptoPP::SecureWipeArray(from, n);
  m_randomLeft -= n;
}

void CAesStream::EncryptOne(const BYTE* in, BYTE* out) {
  m_encryptor.ProcessAndXorBlock(in, m_chain, out);
  std::memcpy(m_chain, out, kBlock);
}

void CAesStream::DecryptOne(const BYTE* in, BYTE* out) {
  BYTE x[kBlock];
  XorBlock(x, in, m_chain);
  // The ciphertext is saved as the next chain value before out is written, so in and out may be
  // the same block.
  std::memcpy(m_chain, in, kBlock);
  m_decryptor.ProcessBlock(x, out);
}

// Each block is enciphered on its own and then folded with the previous
// ciphertext, so the cipher runs over a whole slice at once and the chaining
// is a cheap pass behind it.
void CAesStream::EncryptBlocks(const BYTE* in, size_t blocks, BYTE* out) {
  // A false answer means the vector loop touched nothing, so the library can take the whole run
  // from the same chain value.
  if (m_blockPath != AesBlockPath::kLibrary && AesChainEncrypt(m_blockPath, m_roundKeys, in, blocks, out, m_chain))
    return;
  while (blocks) {
    const size_t n = std::min(blocks, kSliceBlocks);
    // With no XOR blocks given this is plain block-by-block AES into out; the pass below then
    // turns it into the chained form. 600 blocks go as slices of 256, 256 and 88.
    m_encryptor.AdvancedProcessBlocks(in, nullptr, out, n * kBlock, CryptoPP::BlockTransformation::BT_AllowParallel);
    // The running value stays in registers: read back from the block just
    // stored, each step would wait for that store.
    QWORD chain[2];
    std::memcpy(chain, m_chain, kBlock);
    for (size_t i = 0; i < n; ++i) {
      QWORD x[2];
      std::memcpy(x, out + i * kBlock, kBlock);
      chain[0] ^= x[0];
      chain[1] ^= x[1];
      std::memcpy(out + i * kBlock, chain, kBlock);
    }
    std::memcpy(m_chain, chain, kBlock);
    in += n * kBlock;
    out += n * kBlock;
    blocks -= n;
  }
}

// P[i] = AES-1(C[i] XOR C[i-1]): every input is known up front, so all
// blocks after the first go through the cipher together.
void CAesStream::DecryptBlocks(const BYTE* in, size_t blocks, BYTE* out) {
  if (blocks == 0) return;
  if (m_blockPath != AesBlockPath::kLibrary && AesChainDecrypt(m_blockPath, m_roundKeys, in, blocks, out, m_chain))
    return;
  // The first block needs m_chain, which lies outside the input. The others find their predecessor
  // in the input itself, hence in + kBlock as data and in as the XOR blocks.
  DecryptOne(in, out);
  if (blocks > 1)
    m_decryptor.AdvancedProcessBlocks(in + kBlock, in, out + kBlock, (blocks - 1) * kBlock,
                                      CryptoPP::BlockTransformation::BT_XorInput |
                                          CryptoPP::BlockTransformation::BT_AllowParallel);
  // The ciphertext is read again after plaintext has been written, here and as XOR input above, so
  // on the library path out must not overlap in.
  std::memcpy(m_chain, in + (blocks - 1) * kBlock, kBlock);
}

// Abandons the current stream but keeps key and salt. m_chain may stay stale, since a call that
// finds m_atStart set derives it again before using it.
void CAesStream::DropStream() {
  CryptoPP::SecureWipeArray(m_pending, sizeof m_pending);
  m_pendingCount = 0;
  m_atStart = 1;
}

// outLength is the room in out on entry and the bytes written on return, zero on failure. The
// refusals all come before any state changes, so a call that failed for lack of room can be
// repeated with a larger buffer.
bool CAesStream::Encrypt(const void* data, size_t length, bool final, BYTE* out, size_t& outLength) {
  const size_t capacity = outLength;
  outLength = 0;
  if (data == nullptr && length != 0) return false;
  if (m_keyLength == 0) return false;
  const size_t total = m_pendingCount + length;
  // Less than a block is only stored: the call succeeds with no output, and even the salt waits
  // for the first block.
  if (!final && total < kBlock) {
    if (length) std::memcpy(m_pending + m_pendingCount, data, length);
    m_pendingCount = static_cast<WORD>(total);
    return true;
  }
  const size_t blocks = total / kBlock;
  // At the start, a final call with 20 bytes needs 8 + (1 + 1) * 16 = 40; a final call with
  // nothing at all still needs 24.
  const size_t needed = (m_atStart ? kSaltLength : 0) + (blocks + (final ? 1 : 0)) * kBlock;
  if (out == nullptr || capacity < needed) return false;

  BYTE* o = out;
  if (m_atStart) {
    std::memcpy(o, m_salt, kSaltLength);
    o += kSaltLength;
    DeriveIv();
  }
  CJoined in(m_pending, m_pendingCount, static_cast<const BYTE*>(data), length);
  size_t left = blocks;
  BYTE block[kBlock];
  // The pending bytes are completed to a block from the caller's data; once the head is empty, the
  // rest can be enciphered straight from the caller's memory.
  while (in.HeadLeft() && left) {
    in.Take(block, kBlock);
    EncryptOne(block, o);
    o += kBlock;
    --left;
  }
  EncryptBlocks(in.Tail(), left, o);
  o += left * kBlock;
  in.Skip(left * kBlock);

  const size_t rest = in.Size();
  in.Take(block, rest);
  if (final) {
    RandomBytes(block + rest, kBlock - 1 - rest);
    // With 4 bytes left over, 11 random ones follow and the last byte is 12; with none left over,
    // 15 random ones and a zero.
    block[kBlock - 1] = static_cast<BYTE>((kBlock - rest) % kBlock);
    EncryptOne(block, o);
    o += kBlock;
    CryptoPP::SecureWipeArray(m_pending, sizeof m_pending);
    m_pendingCount = 0;
  } else {
    std::memcpy(m_pending, block, rest);
    m_pendingCount = static_cast<WORD>(rest);
  }
  CryptoPP::SecureWipeArray(block, sizeof block);
  m_atStart = final ? 1 : 0;
  outLength = static_cast<size_t>(o - out);
  return true;
}

// Uses outLength as Encrypt does, but most failures drop the stream: the next call then expects a
// salt again. Only null data with a length leaves the state untouched.
bool CAesStream::Decrypt(const void* data, size_t length, bool final, BYTE* out, size_t& outLength) {
  const size_t capacity = outLength;
  outLength = 0;
  if (data == nullptr && length != 0) return false;
  if (m_keyLength == 0) {
    DropStream();
    return false;
  }
  const size_t total = m_pendingCount + length;
  // At the start the salt and one block must be there before anything is done, so up to 23 bytes
  // can be pending.
  const size_t wanted = m_atStart ? kSaltLength + kBlock : kBlock;
  if (!final && total < wanted) {
    if (length) std::memcpy(m_pending + m_pendingCount, data, length);
    m_pendingCount = static_cast<WORD>(total);
    return true;
  }
  if (final && total == 0 && m_atStart) return true;  // nothing was ever sent

  CJoined in(m_pending, m_pendingCount, static_cast<const BYTE*>(data), length);
  BYTE salt[kSaltLength];
  const bool takesSalt = m_atStart != 0;
  if (takesSalt && total < kSaltLength) {
    DropStream();
    return false;
  }
  const size_t cipherBytes = total - (takesSalt ? kSaltLength : 0);
  size_t blocks = cipherBytes / kBlock;
  size_t rest = cipherBytes % kBlock;
  if (final) {
    // A whole number of blocks, the last one carrying the padding.
    if (rest != 0 || blocks == 0) {
      DropStream();
      return false;
    }
  } else if (rest == 0 && blocks > 0) {
    // Keep the last block back: if the stream ends with the next call, the
    // padding must still be ours to strip.
    --blocks;
    // Salt and 32 bytes in a first call give one block of output, and 16 bytes stay pending.
    rest = kBlock;
  }
  const size_t lastBlocks = final ? 1 : 0;
  const size_t bulkBlocks = blocks - lastBlocks;
  // The padded block is not counted yet, because how much of it is text is known only after
  // deciphering.
  if (bulkBlocks * kBlock > capacity || (bulkBlocks && out == nullptr)) {
    DropStream();
    return false;
  }

  // The state changes only from here on, once the call is known to succeed
  // or to fail for the padding alone.
  if (takesSalt) {
    in.Take(salt, kSaltLength);
    std::memcpy(m_salt, salt, kSaltLength);
    DeriveIv();
    m_atStart = 0;
  }
  BYTE block[kBlock];
  BYTE* o = out;
  size_t left = bulkBlocks;
  while (in.HeadLeft() && left) {
    in.Take(block, kBlock);
    DecryptOne(block, o);
    o += kBlock;
    --left;
  }
  DecryptBlocks(in.Tail(), left, o);
  o += left * kBlock;
  in.Skip(left * kBlock);

  if (final) {
    BYTE plain[kBlock];
    in.Take(block, kBlock);
    DecryptOne(block, plain);
    // Only the low four bits of the last byte count, and zero stands for 16: a 12 there keeps 4
    // bytes, a 0 keeps none. The filler bytes are not examined.
    const size_t pad = (plain[kBlock - 1] & 0x0F) ? (plain[kBlock - 1] & 0x0F) : kBlock;
    const size_t keep = kBlock - pad;
    const size_t produced = static_cast<size_t>(o - out);
    // The last block was deciphered into a local buffer, so out needs room for the text alone,
    // without the padding. On failure here the bulk plaintext is already in out although outLength
    // is zero.
    if (produced + keep > capacity || (keep && out == nullptr)) {
      CryptoPP::SecureWipeArray(plain, sizeof plain);
      DropStream();
      return false;
    }
    if (keep) std::memcpy(o, plain, keep);
    o += keep;
    CryptoPP::SecureWipeArray(plain, sizeof plain);
    m_padCount = static_cast<WORD>(pad);
    // Success ends the stream the same way, so the next call begins with a salt.
    DropStream();
  } else {
    in.Take(block, rest);
    std::memcpy(m_pending, block, rest);
    m_pendingCount = static_cast<WORD>(rest);
  }
  outLength = static_cast<size_t>(o - out);
  return true;
}

// Wraps one Encrypt call as type byte, total length including the header, and length of the data
// passed in. The header size follows from the input length alone, since the body's place must be
// known before it is written.
bool CAesStream::EncryptChunk(const void* data, size_t length, bool final, BYTE* out, size_t& outLength) {
  const size_t capacity = outLength;
  outLength = 0;
  const size_t header = length < kShortHeaderLimit ? 3 : 9;
  // The long header stores 32-bit lengths, so a chunk that might exceed them is refused before the
  // stream moves.
  if (out == nullptr || capacity < header || ChunkLengthBound(length) > 0xFFFFFFFFu) return false;
  size_t body = capacity - header;
  if (!Encrypt(data, length, final, out + header, body)) return false;
  const size_t total = header + body;
  if (header == 3) {
    out[0] = 0x01;
    out[1] = static_cast<BYTE>(total);
    out[2] = static_cast<BYTE>(length);
  } else {
    out[0] = 0x03;
    Store32(out + 1, static_cast<DWORD>(total));
    Store32(out + 5, static_cast<DWORD>(length));
  }
  outLength = total;
  return true;
}

// Reads the header, then passes just the body to Decrypt. Bytes beyond the chunk's stated length
// are ignored, while a stated length larger than the input drops the stream.
bool CAesStream::DecryptChunk(const void* chunk, size_t length, bool final, BYTE* out, size_t& outLength) {
  const size_t capacity = outLength;
  outLength = 0;
  const BYTE* c = static_cast<const BYTE*>(chunk);
  const size_t header = (c != nullptr && length != 0) ? LzChunkHeaderLength(c[0]) : 0;
  if (header == 0 || length < header) {
    DropStream();
    return false;
  }
  const size_t total = LzChunkLength(c);
  const size_t plain = header == 9 ? Load32(c + 5) : c[2];
  if (total < header || total > length) {
    DropStream();
    return false;
  }
  size_t produced = capacity;
  if (!Decrypt(c + header, total - header, final, out, produced)) return false;
  // A non-final call may hold bytes back, so its output can fall short of the header's length; the
  // two are compared on a final call only.
  if (final && produced != plain) return false;
  outLength = produced;
  return true;
}
