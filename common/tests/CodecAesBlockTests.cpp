/*
 * Checks the vector AES loops and the stream above them against results reached another way:
 * published examples, a chain built from Crypto++'s ECB, and the stream's own library path. The
 * tests go through the paths that VectorPaths finds available; with none, the two tests against
 * the ECB chain are skipped and the stream test keeps only the library path. Data, keys and cuts
 * come from fixed seeds, so a failure repeats with the same bytes.
 */
#include "common/AesBlocks.h"
#include "common/AesStream.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes BlockRandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<BYTE>(rng());
  return b;
}

Bytes FromHex(const char* hex) {
  Bytes b;
  // Takes two digits at a time, so "69c4" gives 0x69 and 0xC4; a lone last digit is dropped.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) b.push_back(static_cast<BYTE>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return b;
}

// The library path is left out because the loops under test decline it; the result is empty when
// neither width is available.
std::vector<AesBlockPath> VectorPaths() {
  std::vector<AesBlockPath> paths;
  for (AesBlockPath p : {AesBlockPath::kVector256, AesBlockPath::kVector512})
    if (AesBlockPathAvailable(p)) paths.push_back(p);
  return paths;
}

const char* PathName(AesBlockPath p) {
  return p == AesBlockPath::kVector512 ? "512" : p == AesBlockPath::kVector256 ? "256" : "library";
}

// The chained stream built from the library's single-block ECB:
// C[i] = AES(P[i]) XOR C[i-1].
Bytes ReferenceChain(const Bytes& key, const Bytes& plain, const BYTE* iv) {
  // ECB fits because the cipher runs on the plaintext before the chain is mixed in, so all blocks
  // can be enciphered at once and XORed afterwards. The plaintext must be whole blocks.
  CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption enc(key.data(), key.size());
  Bytes out(plain.size());
  enc.ProcessData(out.data(), plain.data(), plain.size());
  BYTE chain[16];
  std::memcpy(chain, iv, 16);
  // The inner assignment finishes the cipher block first, and chain then holds it for the block
  // after.
  for (size_t at = 0; at < out.size(); at += 16)
    for (int i = 0; i < 16; ++i) chain[i] = out[at + i] ^= chain[i];
  return out;
}

TEST(AesBlocks, KeyScheduleGivesThePublishedExamples) {
  struct Case {
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    const Bytes key = FromHex(c.key);
    AesRoundKeys keys;
    ASSERT_TRUE(keys.Set(key.data(), key.size()));
    // 10, 12 and 14 rounds for keys of 16, 24 and 32 bytes.
    EXPECT_EQ(keys.rounds, key.size() / 4 + 6);
    for (AesBlockPath path : VectorPaths()) {
      // With a zero chain, one block of the stream is the bare cipher, so the published value can
      // be compared directly.
      BYTE chain[16] = {};
      BYTE out[16];
      ASSERT_TRUE(AesChainEncrypt(path, keys, plain.data(), 1, out, chain));
      EXPECT_EQ(Bytes(out, out + 16), FromHex(c.cipher)) << PathName(path) << " key " << c.key;
      // Encryption has left its cipher block in chain, so decryption needs its own zero start.
      BYTE zero[16] = {};
      BYTE back[16];
      ASSERT_TRUE(AesChainDecrypt(path, keys, out, 1, back, zero));
      EXPECT_EQ(Bytes(back, back + 16), plain) << PathName(path) << " key " << c.key;
    }
  }
  // A refused key leaves nothing of the one before.
  AesRoundKeys keys;
  const Bytes key = FromHex(cases[2].key);
  const auto wiped = [&keys] {
    for (const auto* table : {&keys.enc, &keys.dec})
      for (const auto& round : *table)
        for (BYTE b : round)
          if (b != 0) return false;
    return keys.rounds == 0;
  };
  for (size_t bad : {0u, 15u, 17u, 20u, 31u, 33u}) {
    // Fills the schedule again before each bad length, or there would be nothing left to clear.
    ASSERT_TRUE(keys.Set(key.data(), key.size()));
    EXPECT_FALSE(keys.Set(key.data(), bad)) << bad;
    EXPECT_TRUE(wiped()) << bad;
  }
  ASSERT_TRUE(keys.Set(key.data(), key.size()));
  keys.Wipe();
  EXPECT_TRUE(wiped());
  EXPECT_FALSE(keys.Set(nullptr, 16));
  // No keys, or the library's path: the loops decline and touch nothing.
  BYTE chain[16] = {7};
  BYTE out[32] = {9};
  EXPECT_FALSE(AesChainEncrypt(AesBlockPath::kVector256, keys, out, 2, out, chain));
  EXPECT_FALSE(AesChainDecrypt(AesBlockPath::kLibrary, keys, out, 2, out, chain));
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(chain[0], 7);
}

// Every path against the library for each key size, every short count (so
// each step width and tail is met), the counts about a wide step multiple,
// and 1 MiB; with buffers off alignment and in place.
TEST(AesBlocks, EveryPathMatchesTheLibrary) {
  const std::vector<AesBlockPath> paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "the processor has no vector AES";
  constexpr size_t kMost = (1u << 20) / 16;
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 40; ++n) counts.push_back(n);
  for (size_t n : {63u, 64u, 65u, 255u, 256u, 257u}) counts.push_back(n);
  counts.push_back(kMost);
  // A block depends only on itself and the blocks before it, so the reference for the longest run
  // also serves each shorter count as its prefix.
  const Bytes plain = BlockRandomBytes(16 * kMost, 1);
  const Bytes iv = BlockRandomBytes(16, 2);

  for (size_t keyLength : {16u, 24u, 32u}) {
    const Bytes key = BlockRandomBytes(keyLength, static_cast<unsigned>(keyLength));
    const Bytes reference = ReferenceChain(key, plain, iv.data());
    AesRoundKeys keys;
    ASSERT_TRUE(keys.Set(key.data(), key.size()));
    for (AesBlockPath path : paths)
      for (size_t n : counts)
        for (int layout = 0; layout < 3; ++layout) {
          // 0: aligned, apart; 1: in and out off alignment by different
          // amounts; 2: in place, off alignment.
          const size_t bytes = 16 * n;
          const size_t inAt = layout == 0 ? 0 : 3, outAt = layout == 0 ? 0 : layout == 1 ? 9 : 3;
          // The 16 spare bytes take the offsets of up to 9 and leave room behind the output for
          // the 0xA5 mark checked below.
          Bytes in(bytes + 16), separate(bytes + 16, 0xA5);
          std::memcpy(in.data() + inAt, plain.data(), bytes);
          BYTE* out = layout == 2 ? in.data() + inAt : separate.data() + outAt;
          SCOPED_TRACE(std::string(PathName(path)) + " key " + std::to_string(8 * keyLength) + " blocks " +
                       std::to_string(n) + " layout " + std::to_string(layout));

          BYTE chain[16];
          std::memcpy(chain, iv.data(), 16);
          ASSERT_TRUE(AesChainEncrypt(path, keys, in.data() + inAt, n, out, chain));
          ASSERT_EQ(std::memcmp(out, reference.data(), bytes), 0);
          // After no blocks the chain must still be the iv; otherwise it is the last cipher block.
          const BYTE* last = n ? reference.data() + bytes - 16 : iv.data();
          ASSERT_EQ(std::memcmp(chain, last, 16), 0);
          if (layout == 1) {
            ASSERT_EQ(separate[outAt + bytes], 0xA5) << "wrote past the end";
          }

          std::memcpy(chain, iv.data(), 16);
          BYTE* back = layout == 2 ? out : in.data() + inAt;
          // Clears the old plaintext, which would otherwise pass for a decrypted result. In place,
          // the buffer holds the ciphertext and must be left alone.
          if (layout != 2) std::memset(back, 0, bytes);
          ASSERT_TRUE(AesChainDecrypt(path, keys, out, n, back, chain));
          ASSERT_EQ(std::memcmp(back, plain.data(), bytes), 0);
          // Decryption too must leave the last cipher block in chain, though in place the
          // plaintext has by now overwritten it.
          ASSERT_EQ(std::memcmp(chain, last, 16), 0);
        }
  }
}

// A run cut anywhere gives the bytes of the whole run, the chain carried
// from one call to the next.
TEST(AesBlocks, ChainCarriesAcrossCalls) {
  const std::vector<AesBlockPath> paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "the processor has no vector AES";
  const size_t blocks = 300;
  const Bytes plain = BlockRandomBytes(16 * blocks, 4);
  const Bytes iv = BlockRandomBytes(16, 5);
  const Bytes key = BlockRandomBytes(32, 6);
  const Bytes reference = ReferenceChain(key, plain, iv.data());
  AesRoundKeys keys;
  ASSERT_TRUE(keys.Set(key.data(), key.size()));
  std::mt19937 rng(7);
  for (AesBlockPath path : paths)
    for (int round = 0; round < 20; ++round) {
      Bytes sealed(plain.size()), back(plain.size());
      BYTE encChain[16], decChain[16];
      std::memcpy(encChain, iv.data(), 16);
      std::memcpy(decChain, iv.data(), 16);
      for (size_t at = 0; at < blocks;) {
        // Draws 0 to 44 blocks, so a call with nothing to do can fall in the middle of a run.
        const size_t n = std::min<size_t>(rng() % 45, blocks - at);
        ASSERT_TRUE(AesChainEncrypt(path, keys, plain.data() + 16 * at, n, sealed.data() + 16 * at, encChain));
        // Reads the reference rather than sealed, so an encryption error cannot hide a decryption
        // error.
        ASSERT_TRUE(AesChainDecrypt(path, keys, reference.data() + 16 * at, n, back.data() + 16 * at, decChain));
        at += n;
      }
      ASSERT_TRUE(sealed == reference) << PathName(path) << " round " << round;
      ASSERT_TRUE(back == plain) << PathName(path) << " round " << round;
    }
}

// Kept outside the function so that the test can start it at 0 for each stream; it wraps from 255
// to 0.
BYTE g_countingNext = 0;
void CountingBytes(BYTE* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = g_countingNext++;
}

// The stream writes the same bytes by every path, in pieces of any size,
// and each path reads what any other wrote.
TEST(AesBlocks, StreamIsTheSameByEveryPath) {
  std::vector<AesBlockPath> paths = VectorPaths();
  // First in the list, so sealed[0] is the library's output, which the others are compared with
  // and the second half reads.
  paths.insert(paths.begin(), AesBlockPath::kLibrary);
  const Bytes data = BlockRandomBytes(70000, 8);
  const BYTE password[] = "a password";
  for (int bits : {128, 192, 256}) {
    std::vector<Bytes> sealed;
    for (AesBlockPath path : paths) {
      // The same counted bytes and, with the seed below, the same cuts for each path; the outputs
      // can then be compared byte for byte.
      g_countingNext = 0;
      CAesStream::SetRandomSourceForTests(CountingBytes);
      CAesStream s;
      s.UseBlockPathForTests(path);
      ASSERT_EQ(s.GetBlockPath(), path);
      ASSERT_TRUE(s.SetKey(password, sizeof password - 1, bits));
      s.Init();
      std::mt19937 rng(9);
      Bytes out;
      for (size_t at = 0; at < data.size();) {
        // About one draw in three is a whole number of blocks, 0 to 4784 bytes, and the others are
        // any size up to 4999, so pieces end both on and off a block boundary.
        const size_t n = std::min<size_t>(rng() % 3 ? rng() % 5000 : 16 * (rng() % 300), data.size() - at);
        const bool last = at + n == data.size();
        Bytes piece(CAesStream::EncryptedLengthBound(n));
        // Goes in as the room of piece and comes back as the bytes written.
        size_t m = piece.size();
        ASSERT_TRUE(s.Encrypt(data.data() + at, n, last, piece.data(), m));
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(m));
        at += n;
      }
      CAesStream::SetRandomSourceForTests(nullptr);
      sealed.push_back(out);
    }
    for (size_t i = 1; i < sealed.size(); ++i)
      EXPECT_TRUE(sealed[i] == sealed[0]) << PathName(paths[i]) << " bits " << bits;

    for (AesBlockPath path : paths) {
      CAesStream s;
      s.UseBlockPathForTests(path);
      ASSERT_TRUE(s.SetKey(password, sizeof password - 1, bits));
      // Another seed than in the writing half, so the pieces read do not follow the cuts of the
      // pieces written.
      std::mt19937 rng(10);
      Bytes plain;
      const Bytes& in = sealed[0];
      for (size_t at = 0; at < in.size();) {
        const size_t n = std::min<size_t>(rng() % 3 ? rng() % 5000 : 16 * (rng() % 300), in.size() - at);
        const bool last = at + n == in.size();
        Bytes piece(n + 32);
        size_t m = piece.size();
        ASSERT_TRUE(s.Decrypt(in.data() + at, n, last, piece.data(), m)) << PathName(path);
        plain.insert(plain.end(), piece.begin(), piece.begin() + static_cast<long>(m));
        at += n;
      }
      EXPECT_TRUE(plain == data) << PathName(path) << " bits " << bits;
    }
  }
}

}  // namespace
