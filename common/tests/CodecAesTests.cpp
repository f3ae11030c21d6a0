#include "common/AesStream.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include "testing/TestSupport.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes Utf16Bytes(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<BYTE>(c));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
  return b;
}

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<BYTE>(rng());
  return b;
}

// The stream as an outside reader rebuilds it from the documented layout with
// Crypto++'s ECB objects: key from the digest, chain from the salt's digest,
// C[i] = AES(P[i]) XOR C[i-1].
struct Reference {
  Bytes key;

  static Reference For(const Bytes& password, int bits) {
    BYTE digest[32];
    if (bits == 128)
      CryptoPP::SHA1().CalculateDigest(digest, password.data(), password.size());
    else
      CryptoPP::SHA256().CalculateDigest(digest, password.data(), password.size());
    return Reference{Bytes(digest, digest + bits / 8)};
  }

  static Bytes Chain(const BYTE* salt) {
    BYTE d[32];
    CryptoPP::SHA256().CalculateDigest(d, salt, 8);
    Bytes chain(16);
    for (int i = 0; i < 16; ++i) chain[i] = d[i] ^ d[i + 16];
    return chain;
  }

  // The plaintext blocks of one stream (salt, blocks), padding included;
  // also checks each block against an independent ECB encryption.
  Bytes PlainBlocks(const Bytes& stream) const {
    EXPECT_EQ((stream.size() - 8) % 16, 0u);
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption dec(key.data(), key.size());
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption enc(key.data(), key.size());
    Bytes chain = Chain(stream.data());
    Bytes plain;
    for (size_t at = 8; at + 16 <= stream.size(); at += 16) {
      BYTE x[16], p[16], back[16];
      for (int i = 0; i < 16; ++i) x[i] = stream[at + i] ^ chain[i];
      dec.ProcessData(p, x, 16);
      enc.ProcessData(back, p, 16);
      EXPECT_EQ(std::memcmp(back, x, 16), 0);
      plain.insert(plain.end(), p, p + 16);
      chain.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + 16));
    }
    return plain;
  }
};

const Bytes kPassword = Utf16Bytes(u"Zm9vYmFyYmF6cXV4Cg==stored-form");

struct Keyed {
  CAesStream stream;
  explicit Keyed(int bits = 128) {
    EXPECT_TRUE(stream.SetKey(kPassword.data(), kPassword.size(), bits));
    stream.Init();
  }
};

Bytes EncryptAll(CAesStream& s, const Bytes& in, bool final = true) {
  Bytes out(CAesStream::EncryptedLengthBound(in.size()));
  size_t n = out.size();
  EXPECT_TRUE(s.Encrypt(in.data(), in.size(), final, out.data(), n));
  out.resize(n);
  return out;
}

bool DecryptAll(CAesStream& s, const Bytes& in, Bytes& out, bool final = true) {
  out.assign(in.size() + 32, 0);
  size_t n = out.size();
  const bool ok = s.Decrypt(in.data(), in.size(), final, out.data(), n);
  out.resize(n);
  return ok;
}

TEST(AesStream, ThirtyTwoBytesGiveSaltTwoBlocksAndAWholePaddingBlock) {
  Keyed k;
  const Bytes data = RandomBytes(32, 1);
  const Bytes out = EncryptAll(k.stream, data);
  ASSERT_EQ(out.size(), 8u + 48u);
  EXPECT_EQ(std::memcmp(out.data(), k.stream.GetSalt(), 8), 0);
  const Bytes plain = Reference::For(kPassword, 128).PlainBlocks(out);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));
  EXPECT_EQ(plain.back(), 0);

  CAesStream reader;
  reader.Reset();
  ASSERT_TRUE(reader.SetKey(kPassword.data(), kPassword.size(), 128));
  Bytes back;
  ASSERT_TRUE(DecryptAll(reader, out, back));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(reader.GetPadCount(), 16u);
}

TEST(AesStream, FiveBytesGiveOneBlockEndingInEleven) {
  Keyed k;
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  const Bytes out = EncryptAll(k.stream, data);
  ASSERT_EQ(out.size(), 8u + 16u);
  const Bytes plain = Reference::For(kPassword, 128).PlainBlocks(out);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));
  EXPECT_EQ(plain[15], 11);
  Bytes back;
  CAesStream reader;
  ASSERT_TRUE(reader.SetKey(kPassword.data(), kPassword.size(), 128));
  ASSERT_TRUE(DecryptAll(reader, out, back));
  EXPECT_TRUE(back == data);
}

TEST(AesStream, EveryLengthAndKeySizeMatchesTheReference) {
  for (int bits : {128, 192, 256}) {
    Keyed k(bits);
    const Reference ref = Reference::For(kPassword, bits);
    CAesStream reader;
    ASSERT_TRUE(reader.SetKey(kPassword.data(), kPassword.size(), bits));
    EXPECT_EQ(reader.GetKeyLength(), static_cast<size_t>(bits / 8));
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{100}, size_t{4096},
                     size_t{70001}}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << n << " bytes");
      const Bytes data = RandomBytes(n, static_cast<unsigned>(n + bits));
      const Bytes out = EncryptAll(k.stream, data);
      ASSERT_EQ(out.size(), 8 + (n / 16 + 1) * 16);
      const Bytes plain = ref.PlainBlocks(out);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));
      EXPECT_EQ(plain.back(), (16 - n % 16) % 16);
      Bytes back;
      ASSERT_TRUE(DecryptAll(reader, out, back));
      EXPECT_TRUE(back == data);
    }
  }
}

TEST(AesStream, KeyDerivationAndItsLimits) {
  CAesStream s;
  EXPECT_FALSE(s.SetKey(kPassword.data(), kPassword.size(), 100));
  EXPECT_EQ(s.GetKeyLength(), 0u);
  s.Init();
  Bytes out(64);
  size_t n = out.size();
  const BYTE byte = 1;
  EXPECT_FALSE(s.Encrypt(&byte, 1, true, out.data(), n));  // never enciphers without a key
  EXPECT_EQ(n, 0u);

  ASSERT_TRUE(s.SetKey(kPassword.data(), kPassword.size(), 192));
  EXPECT_FALSE(s.SetKey(kPassword.data(), kPassword.size(), 512));
  EXPECT_EQ(s.GetKeyLength(), 24u);
  const Bytes enc = EncryptAll(s, Bytes{1, 2, 3});
  const Bytes plain = Reference::For(kPassword, 192).PlainBlocks(enc);  // the 192-bit key survived
  EXPECT_EQ(plain[0], 1);
  EXPECT_EQ(plain[2], 3);

  // The narrow-string form stops at the first zero byte.
  CAesStream a, b;
  ASSERT_TRUE(a.SetKeyFromString("pass\0word", 256));
  ASSERT_TRUE(b.SetKey("pass", 4, 256));
  a.Init();
  const Bytes sealed = EncryptAll(a, Bytes{9, 8, 7});
  Bytes back;
  ASSERT_TRUE(DecryptAll(b, sealed, back));
  EXPECT_EQ(back, (Bytes{9, 8, 7}));
}

TEST(AesStream, OneSaltPerJobAndEveryFinalCallStartsAgain) {
  Keyed k;
  Bytes salt(k.stream.GetSalt(), k.stream.GetSalt() + 8);
  const Bytes data = RandomBytes(48, 5);
  const Bytes first = EncryptAll(k.stream, data);
  const Bytes second = EncryptAll(k.stream, data);
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), first.begin()));
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), second.begin()));
  // Same salt, same chain value: the data blocks repeat; only the padding differs.
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 8 + 48, second.begin()));

  CAesStream other;
  ASSERT_TRUE(other.SetKey(kPassword.data(), kPassword.size(), 128));
  other.Init();
  EXPECT_NE(std::memcmp(other.GetSalt(), salt.data(), 8), 0);
  k.stream.Init();
  EXPECT_NE(std::memcmp(k.stream.GetSalt(), salt.data(), 8), 0);
}

TEST(AesStream, PiecewiseStreamsMatchOneShot) {
  const Bytes data = RandomBytes(10000, 8);
  std::mt19937 rng(3);
  for (int round = 0; round < 30; ++round) {
    Keyed k;
    Bytes sealed;
    size_t at = 0;
    while (at < data.size()) {
      // Whole blocks now and then, so a piece may end exactly at a block edge.
      const size_t n = std::min<size_t>(round % 3 == 0 ? 16 * (1 + rng() % 40) : rng() % 700, data.size() - at);
      const bool last = at + n == data.size();
      Bytes piece(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
      const Bytes out = EncryptAll(k.stream, piece, last);
      sealed.insert(sealed.end(), out.begin(), out.end());
      at += n;
    }
    ASSERT_EQ(sealed.size(), 8 + (data.size() / 16 + 1) * 16);

    CAesStream reader;
    ASSERT_TRUE(reader.SetKey(kPassword.data(), kPassword.size(), 128));
    Bytes plain;
    at = 0;
    while (at < sealed.size()) {
      const size_t n = std::min<size_t>(round % 2 == 0 ? 16 * (1 + rng() % 40) : rng() % 900, sealed.size() - at);
      const bool last = at + n == sealed.size();
      Bytes piece(sealed.begin() + static_cast<long>(at), sealed.begin() + static_cast<long>(at + n));
      Bytes out;
      ASSERT_TRUE(DecryptAll(reader, piece, out, last));
      plain.insert(plain.end(), out.begin(), out.end());
      at += n;
    }
    ASSERT_TRUE(plain == data) << "round " << round;
  }
}

TEST(AesStream, EmptyFinalInputIsSaltAndOnePaddingBlock) {
  Keyed k;
  const Bytes out = EncryptAll(k.stream, Bytes{});
  ASSERT_EQ(out.size(), 24u);
  CAesStream reader;
  ASSERT_TRUE(reader.SetKey(kPassword.data(), kPassword.size(), 128));
  Bytes back;
  ASSERT_TRUE(DecryptAll(reader, out, back));
  EXPECT_TRUE(back.empty());
}

Bytes SealChunk(CAesStream& s, const Bytes& data) {
  Bytes out(CAesStream::ChunkLengthBound(data.size()));
  size_t n = out.size();
  EXPECT_TRUE(s.EncryptChunk(data.data(), data.size(), true, out.data(), n));
  out.resize(n);
  return out;
}

TEST(AesStream, ChunksUseTheShortHeaderBelow216Bytes) {
  Keyed k;
  CAesStream reader;
  ASSERT_TRUE(reader.SetKey(kPassword.data(), kPassword.size(), 128));
  struct Case {
    size_t plain;
    size_t header;
    BYTE flags;
    size_t total;
  };
  for (const Case& c : {Case{215, 3, 0x01, 3 + 8 + 14 * 16}, Case{216, 9, 0x03, 9 + 8 + 14 * 16},
                        Case{1, 3, 0x01, 3 + 8 + 16}, Case{100000, 9, 0x03, 9 + 8 + 6251 * 16}}) {
    SCOPED_TRACE(c.plain);
    const Bytes data = RandomBytes(c.plain, static_cast<unsigned>(c.plain));
    const Bytes chunk = SealChunk(k.stream, data);
    ASSERT_EQ(chunk.size(), c.total);
    EXPECT_EQ(chunk[0], c.flags);
    if (c.header == 3) {
      EXPECT_EQ(chunk[1], c.total);
      EXPECT_EQ(chunk[2], c.plain);
    } else {
      EXPECT_EQ(chunk[1] | chunk[2] << 8 | chunk[3] << 16 | chunk[4] << 24, static_cast<int>(c.total));
      EXPECT_EQ(chunk[5] | chunk[6] << 8 | chunk[7] << 16 | chunk[8] << 24, static_cast<int>(c.plain));
    }
    const Bytes stream(chunk.begin() + static_cast<long>(c.header), chunk.end());
    EXPECT_EQ(std::memcmp(stream.data(), k.stream.GetSalt(), 8), 0);
    const Bytes plain = Reference::For(kPassword, 128).PlainBlocks(stream);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));

    Bytes out(c.plain);
    size_t n = out.size();
    ASSERT_TRUE(reader.DecryptChunk(chunk.data(), chunk.size(), true, out.data(), n));
    EXPECT_EQ(n, c.plain);
    EXPECT_TRUE(out == data);
  }
}

TEST(AesStream, HostileChunksAreRejectedAndTheStreamRecovers) {
  Keyed k;
  CAesStream reader;
  ASSERT_TRUE(reader.SetKey(kPassword.data(), kPassword.size(), 128));
  const Bytes data = RandomBytes(300, 11);
  const Bytes good = SealChunk(k.stream, data);

  auto tryChunk = [&](const Bytes& chunk, size_t capacity) {
    Bytes out(capacity + 1, 0xEE);
    size_t n = capacity;
    const bool ok = reader.DecryptChunk(chunk.data(), chunk.size(), true, capacity ? out.data() : nullptr, n);
    EXPECT_EQ(out[capacity], 0xEE);  // nothing written past the capacity
    return ok && n <= capacity;
  };
  auto setTotal = [](Bytes& c, DWORD total) {
    for (int i = 0; i < 4; ++i) c[1 + i] = static_cast<BYTE>(total >> (8 * i));
  };

  Bytes beyond = good;
  setTotal(beyond, static_cast<DWORD>(good.size() + 16));
  EXPECT_FALSE(tryChunk(beyond, 1000));

  Bytes ragged = good;
  setTotal(ragged, static_cast<DWORD>(good.size() - 5));  // ciphertext not a multiple of 16
  EXPECT_FALSE(tryChunk(ragged, 1000));

  Bytes saltOnly = good;
  setTotal(saltOnly, 9 + 8);
  EXPECT_FALSE(tryChunk(saltOnly, 1000));

  Bytes belowHeader = good;
  setTotal(belowHeader, 4);
  EXPECT_FALSE(tryChunk(belowHeader, 1000));

  Bytes wrongPlain = good;
  wrongPlain[5] ^= 1;  // the stated plain length disagrees with the padding
  EXPECT_FALSE(tryChunk(wrongPlain, 1000));

  // A garbled padding block decrypts to random bytes. The format carries no
  // MAC and keeps the pad count in the low four bits of the last byte, so
  // now and then the garbage names the count the stated length asks for and
  // the chunk passes (the entry's CRC over the stored bytes catches the damage); over many salts most
  // must be refused, and none may write past the output.
  int refused = 0;
  constexpr int kSeals = 32;
  for (int i = 0; i < kSeals; ++i) {
    Bytes damagedPad = SealChunk(k.stream, data);
    damagedPad.back() ^= 0x5A;
    if (!tryChunk(damagedPad, 1000)) ++refused;
  }
  EXPECT_GE(refused, kSeals / 2);

  EXPECT_FALSE(tryChunk(good, data.size() - 1));  // does not fit the output
  EXPECT_FALSE(tryChunk(Bytes{0x03, 0x20}, 1000));

  // A non-final call that leaves bytes behind, then a good chunk: the
  // failure or the rest of a stream never poisons the next chunk.
  Bytes half(good.begin() + 9, good.begin() + 9 + 40);
  Bytes scratch(64);
  size_t n = scratch.size();
  ASSERT_TRUE(reader.Decrypt(half.data(), half.size(), false, scratch.data(), n));
  EXPECT_FALSE(tryChunk(ragged, 1000));
  EXPECT_TRUE(tryChunk(good, 1000));

  // Random damage never reads or writes outside the buffers.
  std::mt19937 rng(17);
  for (int round = 0; round < 500; ++round) {
    Bytes bad = good;
    bad[rng() % bad.size()] ^= static_cast<BYTE>(1 + rng() % 255);
    if (rng() % 3 == 0) bad.resize(rng() % bad.size() + 1);
    tryChunk(bad, rng() % 2 ? 300 : 1000);
  }
}

// The key and the blocks as openssl makes them from the same bytes: the key
// is the digest that `openssl dgst` gives (SHA-1 cut to 16 bytes for 128
// bits, SHA-256 cut to 24 for 192, whole for 256), and every block, folded
// back with the chain value, decrypts with `openssl enc -d -aes-*-ecb
// -nopad` under that key. The table holds the stream's edge lengths.
TEST(AesStream, KeysAndBlocksAgreeWithOpenssl) {
  using keepline::testing::ReadWholeFile;
  using keepline::testing::RunProgram;
  using keepline::testing::WriteWholeFile;
  const std::string work = (std::filesystem::temp_directory_path() / ("aes-openssl-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(work);
  WriteWholeFile(work + "/password", std::string(kPassword.begin(), kPassword.end()));
  auto digest = [&](const char* algorithm) {
    const auto run = RunProgram({"/usr/bin/openssl", "dgst", algorithm, "-r", work + "/password"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output.substr(0, run.output.find(' '));
  };
  const std::string sha1 = digest("-sha1"), sha256 = digest("-sha256");
  ASSERT_EQ(sha256.size(), 64u);
  auto hex = [](const Bytes& b) {
    std::string out;
    char two[3];
    for (BYTE x : b) {
      std::snprintf(two, sizeof two, "%02x", x);
      out += two;
    }
    return out;
  };
  struct Key {
    int bits;
    std::string opensslKey;
    const char* cipher;
  };
  const Key keys[] = {{128, sha1.substr(0, 32), "-aes-128-ecb"},
                      {192, sha256.substr(0, 48), "-aes-192-ecb"},
                      {256, sha256, "-aes-256-ecb"}};
  // The 192-bit key is the front of the 256-bit key; the 128-bit key is not.
  EXPECT_EQ(keys[2].opensslKey.substr(0, 48), keys[1].opensslKey);
  EXPECT_NE(keys[2].opensslKey.substr(0, 32), keys[0].opensslKey);
  struct Edge {
    size_t plain;
    size_t sealed;
    BYTE lastPlainByte;  // the padding count in the last block
  };
  const Edge edges[] = {{0, 24, 0}, {15, 24, 1}, {16, 40, 0}, {17, 40, 15}};
  for (const Key& key : keys) {
    EXPECT_EQ(hex(Reference::For(kPassword, key.bits).key), key.opensslKey) << key.bits;
    for (const Edge& edge : edges) {
      SCOPED_TRACE(testing::Message() << key.bits << " bits, " << edge.plain << " bytes");
      Keyed k(key.bits);
      const Bytes data = RandomBytes(edge.plain, static_cast<unsigned>(edge.plain * 7 + 1));
      const Bytes out = EncryptAll(k.stream, data);
      ASSERT_EQ(out.size(), edge.sealed);
      // Each block C[i] XOR C[i-1] (the chain value first) is AES of the plain block.
      Bytes chain = Reference::Chain(out.data());
      Bytes folded;
      for (size_t at = 8; at < out.size(); at += 16) {
        for (size_t i = 0; i < 16; ++i) folded.push_back(out[at + i] ^ chain[i]);
        chain.assign(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + 16));
      }
      WriteWholeFile(work + "/blocks", std::string(folded.begin(), folded.end()));
      const auto dec = RunProgram({"/usr/bin/openssl", "enc", "-d", key.cipher, "-nopad", "-K", key.opensslKey, "-in",
                                   work + "/blocks", "-out", work + "/plain"});
      ASSERT_EQ(dec.exitCode, 0) << dec.output;
      const std::string plain = ReadWholeFile(work + "/plain");
      ASSERT_EQ(plain.size(), edge.sealed - 8);
      EXPECT_EQ(plain.substr(0, data.size()), std::string(data.begin(), data.end()));
      EXPECT_EQ(static_cast<BYTE>(plain.back()), edge.lastPlainByte);
      CAesStream reader;
      ASSERT_TRUE(reader.SetKey(kPassword.data(), kPassword.size(), key.bits));
      Bytes back;
      ASSERT_TRUE(DecryptAll(reader, out, back));
      EXPECT_TRUE(back == data);
    }
  }
  std::filesystem::remove_all(work);
}

}  // namespace
