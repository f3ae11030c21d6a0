#include "common/LzCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<BYTE>(rng());
  return b;
}

Bytes Text(size_t n) {
  static const char* const kWords[] = {"backup ", "volume ", "catalog ", "entry ", "the ", "of ", "set ",
                                       "restore ", "file ", "folder ", "\r\n", "2010-03-31 ", "KPL040; "};
  std::mt19937 rng(99);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes Mixed(size_t n) {
  Bytes b;
  unsigned seed = 1;
  while (b.size() < n) {
    Bytes part;
    switch (seed % 4) {
      case 0: part = Text(5000 + seed * 37 % 20000); break;
      case 1: part = RandomBytes(3000 + seed * 91 % 9000, seed); break;
      case 2: part.assign(1 + seed * 13 % 7000, static_cast<BYTE>(seed)); break;
      default: part = Text(300); part.insert(part.end(), part.begin(), part.end()); break;
    }
    b.insert(b.end(), part.begin(), part.end());
    ++seed;
  }
  b.resize(n);
  return b;
}

struct Chunk {
  BYTE flags;
  size_t header;
  size_t total;
  size_t plain;
};

Chunk ReadHeader(const Bytes& c) {
  Chunk h{c[0], LzChunkHeaderLength(c[0]), LzChunkLength(c.data()), 0};
  if (h.header == 9)
    h.plain = c[5] | c[6] << 8 | c[7] << 16 | static_cast<size_t>(c[8]) << 24;
  else
    h.plain = c[2];
  return h;
}

Bytes Compress(const Bytes& in) {
  Bytes work(kLzWorkMemorySize, 0xCD);  // the codec must not rely on a cleared work area
  Bytes out(in.size() + kLzWorstCaseOverhead);
  const size_t total = LzCompressBlock(in.data(), out.data(), in.size(), work.data());
  out.resize(total);
  return out;
}

// Decodes into a buffer of exactly the stated size, so that any write past
// it trips the address sanitizer.
size_t Decompress(const Bytes& chunk, Bytes& out, size_t capacity) {
  Bytes work(kLzDecompressWorkSize, 0xAB);
  out.assign(capacity, 0);
  return LzDecompressBlock(chunk.data(), chunk.size(), capacity ? out.data() : nullptr, capacity, work.data());
}

struct RoundTripCase {
  const char* name;
  Bytes data;
  bool compressible;
};

TEST(LzCodec, RoundTripsKeepHeaderRules) {
  const std::vector<RoundTripCase> cases = {
      {"one byte", Bytes{0x42}, false},
      {"215 text bytes", Text(215), true},
      {"216 text bytes", Text(216), true},
      {"215 zeros", Bytes(215, 0), true},
      {"216 random bytes", RandomBytes(216, 3), false},
      {"text 100k", Text(100000), true},
      {"zeros 64k", Bytes(65536, 0), true},
      {"random 64k", RandomBytes(65536, 5), false},
      {"mixed 1 MiB", Mixed(1 << 20), true},
      {"eleven bytes", Bytes{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2}, false},
      {"run then tail", [] { Bytes b(40, 7); b.push_back(8); return b; }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes chunk = Compress(c.data);
    ASSERT_GT(chunk.size(), 0u);
    const Chunk h = ReadHeader(chunk);
    EXPECT_EQ(h.header, c.data.size() < 216 ? 3u : 9u);
    EXPECT_EQ(h.flags & 0x04, 0x04);
    EXPECT_EQ(h.flags & 0xF8, 0);
    EXPECT_EQ(h.total, chunk.size());
    EXPECT_EQ(h.plain, c.data.size());
    EXPECT_EQ((h.flags & 0x01) != 0, c.compressible);
    if (c.compressible) {
      EXPECT_LT(chunk.size(), c.data.size());
    } else {
      EXPECT_EQ(chunk.size(), c.data.size() + h.header);
    }
    Bytes out;
    ASSERT_EQ(Decompress(chunk, out, c.data.size()), c.data.size());
    EXPECT_TRUE(out == c.data);
  }
}

// One work memory carried from block to block, and from compressing to
// decompressing and back, gives exactly the chunks and plain bytes that
// fresh memory gives: what an earlier block filed is never taken for this
// block's. The blocks share their text, so a stale entry would match.
TEST(LzCodec, AWorkMemoryCarriedAcrossBlocksChangesNothing) {
  const Bytes text = Mixed(300000);
  Bytes shared(kLzWorkMemorySize, 0xCD);
  const size_t sizes[] = {1, 3, 14, 215, 216, 1024, 4096, 5000, 65536, 70001};
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    const size_t n = sizes[round % (sizeof sizes / sizeof sizes[0])];
    const size_t at = rng() % (text.size() - n);
    const Bytes in(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + n));
    const Bytes fresh = Compress(in);
    Bytes chunk(n + kLzWorstCaseOverhead);
    chunk.resize(LzCompressBlock(in.data(), chunk.data(), n, shared.data()));
    ASSERT_EQ(chunk, fresh) << "round " << round << ", " << n << " bytes at " << at;
    // Two decodes in a row with the shared memory, then the next round's
    // compression takes it back.
    for (int again = 0; again < 2; ++again) {
      Bytes out(n);
      ASSERT_EQ(LzDecompressBlock(chunk.data(), chunk.size(), out.data(), n, shared.data()), n) << "round " << round;
      ASSERT_EQ(out, in) << "round " << round;
    }
  }
}

// A decode files its positions where compression keeps its own table; the
// next compression with the same memory must not take them for its own.
// The hand-made chunk below leaves, in the compressor's slot for the hash
// of 05 00 00, an entry that names position 20 and the bytes 05 00 00.
TEST(LzCodec, ADecodeBetweenCompressionsLeavesNoEntryBehind) {
  Bytes shared(kLzWorkMemorySize, 0xCD);
  const BYTE one = 1;
  Bytes first(kLzWorstCaseOverhead + 1);
  ASSERT_GT(LzCompressBlock(&one, first.data(), 1, shared.data()), 0u);

  Bytes plain(40, 'A');
  plain[4] = 0x0B, plain[5] = 0, plain[6] = 0;     // files position 4 (+1) under hash 11
  plain[20] = 0x0A, plain[21] = 0, plain[22] = 0;  // files position 20 (+1) under hash 10
  Bytes chunk = {0x05, 0, 40, 0, 0, 0, 0x80};     // short header, then a control word of literals
  chunk.insert(chunk.end(), plain.begin(), plain.begin() + 31);
  for (BYTE b : {0, 0, 0, 0x80}) chunk.push_back(b);
  chunk.insert(chunk.end(), plain.begin() + 31, plain.end());
  chunk[1] = static_cast<BYTE>(chunk.size());
  Bytes out(plain.size());
  ASSERT_EQ(LzDecompressBlock(chunk.data(), chunk.size(), out.data(), out.size(), shared.data()), plain.size());
  ASSERT_EQ(out, plain);

  Bytes in = {5, 0, 0};
  const Bytes tail = Text(300);
  in.insert(in.end(), tail.begin(), tail.end());
  Bytes packed(in.size() + kLzWorstCaseOverhead);
  packed.resize(LzCompressBlock(in.data(), packed.data(), in.size(), shared.data()));
  EXPECT_EQ(packed, Compress(in));
  Bytes back;
  ASSERT_EQ(Decompress(packed, back, in.size()), in.size());
  EXPECT_EQ(back, in);
}

TEST(LzCodec, EmptyInputGivesNoChunk) {
  Bytes work(kLzWorkMemorySize), out(kLzWorstCaseOverhead);
  const BYTE dummy = 0;
  EXPECT_EQ(LzCompressBlock(&dummy, out.data(), 0, work.data()), 0u);
}

TEST(LzCodec, IncompressibleInputBecomesTheRawChunk) {
  for (size_t n : {size_t{1}, size_t{100}, size_t{215}, size_t{216}, size_t{5000}}) {
    SCOPED_TRACE(n);
    const Bytes in = RandomBytes(n, static_cast<unsigned>(n));
    const Bytes chunk = Compress(in);
    const bool longForm = n >= 216;
    ASSERT_EQ(chunk.size(), n + (longForm ? 9 : 3));
    EXPECT_EQ(chunk[0], longForm ? 0x06 : 0x04);
    EXPECT_EQ(LzChunkLength(chunk.data()), chunk.size());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), chunk.begin() + (longForm ? 9 : 3)));
  }
}

TEST(LzCodec, ZerosShrinkThroughTheRunRule) {
  const Bytes chunk = Compress(Bytes(1 << 20, 0));
  EXPECT_EQ(chunk[0], 0x07);
  EXPECT_LT(chunk.size(), (1u << 20) / 60);
}

// Streams assembled by hand from the format: a control word, literals, and
// matches that name the hash of the three bytes they repeat.
DWORD Hash3(const BYTE* p) {
  const DWORD v = p[0] | p[1] << 8 | p[2] << 16;
  return ((v >> 12) ^ v) & 0xFFF;
}

TEST(LzCodec, DecodesHandMadeStreams) {
  const std::string plain = "0123456789" "0123456789" "ABCDEFGHIJK";
  const auto* p = reinterpret_cast<const BYTE*>(plain.data());
  for (int i = 1; i <= 7; ++i) ASSERT_NE(Hash3(p), Hash3(p + i));  // position 0 owns its entry
  Bytes chunk = {0x05, 0, static_cast<BYTE>(plain.size())};
  const DWORD control = 1u << 10 | 1u << 31;
  for (int k = 0; k < 4; ++k) chunk.push_back(static_cast<BYTE>(control >> (8 * k)));
  chunk.insert(chunk.end(), p, p + 10);
  const DWORD code = Hash3(p) << 4 | (10 - 2);
  chunk.push_back(static_cast<BYTE>(code));
  chunk.push_back(static_cast<BYTE>(code >> 8));
  chunk.insert(chunk.end(), p + 20, p + 31);
  chunk[1] = static_cast<BYTE>(chunk.size());
  Bytes out;
  ASSERT_EQ(Decompress(chunk, out, plain.size()), plain.size());
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);

  // A 19-byte match in the three-byte form; 31 items fill one control word.
  const std::string plain2 = "0123456789abcdefghi" "0123456789abcdefghi" "ABCDEFGHIJK";
  const auto* q = reinterpret_cast<const BYTE*>(plain2.data());
  for (int i = 1; i <= 16; ++i) ASSERT_NE(Hash3(q), Hash3(q + i));
  Bytes chunk2 = {0x05, 0, static_cast<BYTE>(plain2.size())};
  const DWORD control2 = 1u << 19 | 1u << 31;
  for (int k = 0; k < 4; ++k) chunk2.push_back(static_cast<BYTE>(control2 >> (8 * k)));
  chunk2.insert(chunk2.end(), q, q + 19);
  chunk2.push_back(static_cast<BYTE>(Hash3(q) << 4));
  chunk2.push_back(static_cast<BYTE>(Hash3(q) >> 4));
  chunk2.push_back(19);
  chunk2.insert(chunk2.end(), q + 38, q + 49);
  chunk2[1] = static_cast<BYTE>(chunk2.size());
  ASSERT_EQ(Decompress(chunk2, out, plain2.size()), plain2.size());
  EXPECT_EQ(std::string(out.begin(), out.end()), plain2);
}

TEST(LzCodec, HostileChunksAreRejected) {
  const Bytes text = Text(3000);
  const Bytes good = Compress(text);
  ASSERT_EQ(good[0], 0x07);
  Bytes out;

  struct Case {
    const char* name;
    Bytes chunk;
    size_t capacity;
  };
  auto with = [&](auto change) {
    Bytes c = good;
    change(c);
    return c;
  };
  auto setTotal = [](Bytes& c, DWORD total) {
    for (int k = 0; k < 4; ++k) c[1 + k] = static_cast<BYTE>(total >> (8 * k));
  };
  const Bytes raw = {0x04, 13, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<Case> cases = {
      {"total beyond the buffer", with([&](Bytes& c) { setTotal(c, static_cast<DWORD>(c.size() + 1)); }),
       text.size()},
      {"total below the header", with([&](Bytes& c) { setTotal(c, 5); }), text.size()},
      {"truncated body", with([&](Bytes& c) { setTotal(c, static_cast<DWORD>(c.size() - 40)); }), text.size()},
      {"plain length over the limit", good, text.size() - 1},
      {"header cut short", Bytes{0x07, 0x10, 0x00}, 100},
      {"raw chunk with inconsistent lengths", [&] { Bytes c = raw; c[1] = 12; c.pop_back(); c[2] = 10; return c; }(),
       100},
      {"raw chunk plain over the limit", raw, 9},
      {"first item a match", Bytes{0x05, 9, 20, 0x01, 0, 0, 0x80, 0x12, 0x34}, 20},
      {"match past the end",
       [] {
         // Literals "abcabc" then a 3-byte-form match of 200 bytes into a 20-byte output.
         Bytes c = {0x05, 0, 20, 0, 0, 0, 0};
         const DWORD control = 1u << 6 | 1u << 31;
         for (int k = 0; k < 4; ++k) c[3 + k] = static_cast<BYTE>(control >> (8 * k));
         const BYTE lit[] = {'a', 'b', 'c', 'a', 'b', 'c'};
         c.insert(c.end(), lit, lit + 6);
         const DWORD h = Hash3(lit);
         c.push_back(static_cast<BYTE>(h << 4));
         c.push_back(static_cast<BYTE>(h >> 4));
         c.push_back(200);
         c[1] = static_cast<BYTE>(c.size());
         return c;
       }(),
       20},
      {"long-form match shorter than three",
       [] {
         Bytes c = {0x05, 0, 20, 0, 0, 0, 0};
         const DWORD control = 1u << 6 | 1u << 31;
         for (int k = 0; k < 4; ++k) c[3 + k] = static_cast<BYTE>(control >> (8 * k));
         const BYTE lit[] = {'a', 'b', 'c', 'a', 'b', 'c'};
         c.insert(c.end(), lit, lit + 6);
         const DWORD h = Hash3(lit);
         c.push_back(static_cast<BYTE>(h << 4));
         c.push_back(static_cast<BYTE>(h >> 4));
         c.push_back(1);
         c[1] = static_cast<BYTE>(c.size());
         return c;
       }(),
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decompress(c.chunk, out, c.capacity), 0u);
  }
  EXPECT_EQ(LzDecompressBlock(nullptr, 10, out.data(), out.size(), nullptr), 0u);
  EXPECT_EQ(LzDecompressBlock(good.data(), 0, out.data(), out.size(), nullptr), 0u);
  EXPECT_EQ(LzDecompressBlock(good.data(), good.size(), out.data(), out.size(), nullptr), 0u);
}

TEST(LzCodec, DamagedChunksNeverReachOutsideTheBuffers) {
  std::mt19937 rng(4711);
  const std::vector<Bytes> sources = {Text(4000), Mixed(20000), Bytes(3000, 0), Text(200)};
  for (const Bytes& src : sources) {
    const Bytes good = Compress(src);
    for (int round = 0; round < 400; ++round) {
      Bytes bad = good;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<BYTE>(1 + rng() % 255);
      if (rng() % 4 == 0) bad.resize(rng() % bad.size() + 1);
      Bytes out;
      const size_t capacity = src.size() - (rng() % 2) * (rng() % 16);
      const size_t n = Decompress(bad, out, capacity);
      EXPECT_LE(n, capacity);
    }
  }
}

}  // namespace
