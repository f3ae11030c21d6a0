#include "common/LzCodec.h"

#include "common/Crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The little-endian 32-bit word at `at`.
DWORD Le32At(const Bytes& b, size_t at) {
  return static_cast<DWORD>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<DWORD>(b[at + 3]) << 24;
}

// The format decoded item by item, one byte at a time, with the bytes of
// every filed position read back from the output and a fresh table: what
// the codec's decoder must agree with, verdict and bytes, for any chunk.
size_t PlainDecode(const Bytes& chunk, Bytes& out, size_t capacity) {
  if (chunk.empty()) return 0;
  const size_t header = LzChunkHeaderLength(chunk[0]);
  if (chunk.size() < header) return 0;
  auto u32 = [&](size_t at) { return static_cast<size_t>(Le32At(chunk, at)); };
  const size_t total = header == 9 ? u32(1) : chunk[1];
  const size_t n = header == 9 ? u32(5) : chunk[2];
  if (total < header || total > chunk.size() || n == 0 || n > capacity) return 0;
  out.assign(n, 0);
  size_t s = header;
  if ((chunk[0] & 0x01) == 0) {
    if (total - header != n) return 0;
    std::copy(chunk.begin() + static_cast<std::ptrdiff_t>(s), chunk.begin() + static_cast<std::ptrdiff_t>(total),
              out.begin());
    return n;
  }
  auto hashAt = [&](size_t f) {
    const DWORD v = out[f] | out[f + 1] << 8 | out[f + 2] << 16;
    return ((v >> 12) ^ v) & 0xFFF;
  };
  std::vector<size_t> table(4096, 0);  // position + 1
  const size_t tailStart = n > 11 ? n - 11 : 0;
  size_t pos = 0, filed = 0;
  DWORD control = 1;
  // A run of literals that starts before the tail may go on past its start,
  // to the next multiple of four literals; any other literal at or past it
  // begins the plain tail.
  bool inRun = false;
  size_t runLimit = 0;
  while (pos < n) {
    if (control == 1) {
      if (total - s < 4) return 0;
      control = static_cast<DWORD>(u32(s));
      s += 4;
      inRun = false;
    }
    if (control & 1) {
      control >>= 1;
      if (total - s < 2) return 0;
      const DWORD code = chunk[s] | chunk[s + 1] << 8;
      size_t length = code & 0xF;
      if (length != 0) {
        length += 2;
        s += 2;
      } else {
        if (total - s < 3) return 0;
        length = chunk[s + 2];
        s += 3;
        if (length < 3) return 0;
      }
      const size_t entry = table[code >> 4];
      if (entry == 0 || entry > pos || length > n - pos) return 0;
      for (size_t k = 0; k < length; ++k) out[pos + k] = out[entry - 1 + k];
      for (; filed <= pos; ++filed) table[hashAt(filed)] = filed + 1;
      pos += length;
      filed = pos;
      inRun = false;
      continue;
    }
    if (!inRun) {
      inRun = true;
      runLimit = pos < tailStart ? pos + ((tailStart - pos + 3) & ~size_t{3}) : pos;
    }
    if (pos >= runLimit) {
      while (pos < n) {
        if (control == 1) {
          if (total - s < 4) return 0;
          s += 4;
          control = 0x80000000u;
        }
        if (s >= total) return 0;
        out[pos++] = chunk[s++];
        control >>= 1;
      }
      return n;
    }
    if (s >= total) return 0;
    out[pos++] = chunk[s++];
    control >>= 1;
    for (; filed + 3 <= pos; ++filed) table[hashAt(filed)] = filed + 1;
  }
  return n;
}

// Valid and damaged chunks of many shapes (long and short, literal-heavy
// and match-heavy, cut anywhere, control words and codes overwritten):
// the decoder, whose inner loop checks less when the ends are far, gives
// the plain decoder's verdict and bytes on each.
TEST(LzCodec, DecodesEveryChunkAsThePlainDecoderDoes) {
  std::mt19937 rng(8086);
  const Bytes text = Text(300000);
  const Bytes mixed = Mixed(400000);
  size_t compared = 0, accepted = 0;
  for (int round = 0; round < 400; ++round) {
    const size_t sizes[] = {1, 12, 44, 45, 100, 215, 216, 1024, 4096, 65536};
    const size_t n = round % 3 == 0 ? sizes[rng() % std::size(sizes)] : 1 + rng() % 20000;
    const Bytes& from = round % 2 ? text : mixed;
    const size_t at = rng() % (from.size() - n);
    Bytes in(from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (round % 7 == 0)
      for (size_t k = 0; k < n; ++k) in[k] = static_cast<BYTE>(k % (1 + round % 5));  // short periods
    if (round % 4 == 1)  // few letters: few slots, each taken again and again, so a wrong entry shows
      for (BYTE& b : in) b = static_cast<BYTE>('a' + rng() % (3 + round % 6));
    const Bytes good = Compress(in);
    for (int d = 0; d < 12; ++d) {
      Bytes bad = good;
      const size_t header = LzChunkHeaderLength(bad[0]);
      switch (d % 4) {
        case 0: break;
        case 1:
          for (int f = 1 + static_cast<int>(rng() % 3); f; --f) bad[rng() % bad.size()] ^= static_cast<BYTE>(1 + rng() % 255);
          break;
        case 2: bad.resize(1 + rng() % bad.size()); break;
        default:
          if (bad.size() > header + 4) {
            const size_t k = header + rng() % (bad.size() - header - 3);
            for (size_t b = 0; b < 4; ++b) bad[k + b] = static_cast<BYTE>(rng());
          }
      }
      const size_t capacity = d % 5 == 4 ? n - std::min<size_t>(n, rng() % 8) : n + rng() % 40;
      Bytes mine, plain;
      const size_t got = Decompress(bad, mine, capacity);
      const size_t want = PlainDecode(bad, plain, capacity);
      ASSERT_EQ(got, want) << "round " << round << ", damage " << d << ", " << n << " bytes";
      if (want != 0) {
        ASSERT_TRUE(std::equal(plain.begin(), plain.end(), mine.begin())) << "round " << round << ", damage " << d;
        ++accepted;
      }
      ++compared;
    }
  }
  // Enough of both verdicts to mean something.
  EXPECT_GT(accepted, compared / 4);
  EXPECT_LT(accepted, compared);
}

// Every block length from 1 to 100 (where the decoder's fast loop starts
// and stops) and the lengths around 1 KiB, 64 KiB and 1 MiB, of random,
// text, short-period and single-byte data: each chunk decodes to its input,
// and cut short or with bytes overwritten it gets the plain decoder's
// verdict and bytes, and never more than the stated capacity.
TEST(LzCodec, EveryBlockLengthRoundTripsAndFailsCleanlyWhenDamaged) {
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 100; ++n) lengths.push_back(n);
  for (size_t n : {size_t{215}, size_t{216}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{65535},
                   size_t{65536}, size_t{65537}, size_t{1} << 20})
    lengths.push_back(n);
  const Bytes text = Text(1 << 20);
  const Bytes noise = RandomBytes(1 << 20, 77);
  const Bytes mixed = Mixed(1 << 20);
  std::mt19937 rng(1234);
  for (size_t n : lengths) {
    for (int kind = 0; kind < 6; ++kind) {
      SCOPED_TRACE(testing::Message() << n << " bytes, kind " << kind);
      Bytes in;
      switch (kind) {
        case 0: in.assign(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(n)); break;
        case 1: in.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n)); break;
        case 2:
          in.resize(n);
          for (size_t k = 0; k < n; ++k) in[k] = static_cast<BYTE>("abcab"[k % 5]);
          break;
        case 3: in.assign(n, 0x5A); break;
        case 4:  // few letters: few slots, each taken again and again, so a wrong entry shows
          in.resize(n);
          for (BYTE& b : in) b = static_cast<BYTE>('a' + rng() % 6);
          break;
        default: in.assign(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(n));
      }
      const Bytes good = Compress(in);
      ASSERT_GT(good.size(), 0u);
      Bytes out;
      ASSERT_EQ(Decompress(good, out, n), n);
      ASSERT_TRUE(out == in);
      // Large blocks take few damaged copies: the plain decoder is slow.
      const int damaged = n > 70000 ? 2 : 6;
      for (int d = 0; d < damaged; ++d) {
        Bytes bad = good;
        if (d % 2 == 0) {
          bad.resize(1 + rng() % bad.size());
        } else {
          for (int f = 1 + static_cast<int>(rng() % 3); f; --f) bad[rng() % bad.size()] ^= static_cast<BYTE>(1 + rng() % 255);
        }
        const size_t capacity = d == 3 ? n - std::min<size_t>(n, 1 + rng() % 8) : n;
        Bytes mine, plain;
        const size_t got = Decompress(bad, mine, capacity);
        ASSERT_LE(got, capacity);
        ASSERT_EQ(got, PlainDecode(bad, plain, capacity)) << "damage " << d;
        if (got != 0) {
          ASSERT_TRUE(std::equal(plain.begin(), plain.end(), mine.begin())) << "damage " << d;
        }
      }
    }
  }
}

// A chunk's last bytes, where the decoder's fast loop, which reads ahead of
// each item, hands over to checks per byte: a chunk cut anywhere in them
// (its header saying so), overwritten there, or with bytes after its last
// item gets the plain decoder's verdict and bytes, and is read only inside
// its buffer.
TEST(LzCodec, TheLastBytesOfAChunkCutOrOverwrittenGetThePlainVerdict) {
  const Bytes text = Text(4096);
  const Bytes mixed = Mixed(4096);
  std::mt19937 rng(2718);
  size_t accepted = 0, refused = 0, compressed = 0;
  for (size_t n : {size_t{44}, size_t{45}, size_t{60}, size_t{100}, size_t{215}, size_t{216}, size_t{300},
                   size_t{1024}, size_t{4096}}) {
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(testing::Message() << n << " bytes, kind " << kind);
      Bytes in;
      switch (kind) {
        case 0: in.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n)); break;
        case 1: in.assign(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(n)); break;
        case 2:  // few letters: few slots, each taken again and again
          in.resize(n);
          for (BYTE& b : in) b = static_cast<BYTE>('a' + rng() % 5);
          break;
        default:
          in.resize(n);
          for (size_t k = 0; k < n; ++k) in[k] = static_cast<BYTE>("abcab"[k % 5]);
      }
      const Bytes good = Compress(in);
      const Chunk h = ReadHeader(good);
      if ((h.flags & 0x01) == 0) continue;  // stored raw: nothing to decode
      ++compressed;
      // A copy of exactly its length, the header's total set to it.
      auto withTotal = [&](Bytes c) {
        const size_t total = c.size();
        if (h.header == 9)
          for (int k = 0; k < 4; ++k) c[1 + k] = static_cast<BYTE>(total >> (8 * k));
        else
          c[1] = static_cast<BYTE>(total);
        return Bytes(c.begin(), c.end());
      };
      auto check = [&](const Bytes& chunk, const char* what, size_t at) {
        Bytes mine, plain;
        const size_t want = PlainDecode(chunk, plain, n);
        ASSERT_EQ(Decompress(chunk, mine, n), want) << what << " at " << at;
        if (want != 0) {
          ASSERT_TRUE(mine == plain) << what << " at " << at;
          ++accepted;
        } else {
          ++refused;
        }
      };
      const size_t from = std::max(h.header, h.total - std::min<size_t>(h.total, 90));
      for (size_t cut = from; cut < h.total; ++cut)
        check(withTotal(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))), "cut", cut);
      for (size_t k = from; k < h.total; ++k)
        for (BYTE x : {BYTE{0x01}, BYTE{0x80}, static_cast<BYTE>(1 + rng() % 255)}) {
          Bytes bad = good;
          bad[k] ^= x;
          check(bad, "overwritten", k);
        }
      for (size_t extra : {size_t{1}, size_t{7}, size_t{40}, size_t{70}}) {
        Bytes longer = good;
        for (size_t k = 0; k < extra; ++k) longer.push_back(static_cast<BYTE>(rng()));
        if (h.header == 3 && longer.size() > 255) continue;
        check(withTotal(longer), "bytes after the last item", extra);
      }
    }
  }
  EXPECT_GE(compressed, 20u);
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 1000u);
}

// Where the control words of a chunk the encoder wrote stand, read item by
// item as the format lays them out.
std::vector<size_t> ControlWordsOf(const Bytes& chunk) {
  const Chunk h = ReadHeader(chunk);
  std::vector<size_t> words;
  size_t s = h.header, pos = 0;
  DWORD control = 1;
  while (pos < h.plain && s < h.total) {
    if (control == 1) {
      words.push_back(s);
      control = Le32At(chunk, s);
      s += 4;
    }
    if (control & 1) {
      const bool shortForm = (chunk[s] & 0xF) != 0;
      pos += shortForm ? (chunk[s] & 0xF) + 2 : chunk[s + 2];
      s += shortForm ? 2 : 3;
    } else {
      ++pos;
      ++s;
    }
    control >>= 1;
  }
  return words;
}

// A control word that a damaged chunk holds in place of the encoder's,
// wherever it stands: the sentinel alone (a word of one item, which is then
// a match, and everything after it literals), no sentinel (everything after
// it literals), the sentinel lower than the 32nd bit, literals only, and
// the first item turned into a match. Each gets the plain decoder's verdict
// and bytes.
TEST(LzCodec, AnyControlWordInPlaceOfTheEncodersGetsThePlainVerdict) {
  const Bytes text = Text(70000);
  const Bytes mixed = Mixed(70000);
  size_t words = 0, accepted = 0;
  for (size_t n : {size_t{100}, size_t{1024}, size_t{4096}, size_t{65536}}) {
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(testing::Message() << n << " bytes, kind " << kind);
      const Bytes& from = kind == 0 ? text : mixed;
      const Bytes good = Compress(Bytes(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n)));
      if ((ReadHeader(good).flags & 0x01) == 0) continue;  // stored raw: no control words
      for (size_t at : ControlWordsOf(good)) {
        const DWORD was = Le32At(good, at);
        for (DWORD word : {DWORD{1}, DWORD{0}, DWORD{0x80000000u}, DWORD{0x20u} | (was & 0x1F), was | 1,
                           was & 0x7FFFFFFFu}) {
          Bytes bad = good;
          for (int k = 0; k < 4; ++k) bad[at + k] = static_cast<BYTE>(word >> (8 * k));
          Bytes mine, plain;
          const size_t want = PlainDecode(bad, plain, n);
          ASSERT_EQ(Decompress(bad, mine, n), want) << "word " << word << " at " << at;
          if (want != 0) {
            ASSERT_TRUE(mine == plain) << "word " << word << " at " << at;
            ++accepted;
          }
        }
        ++words;
      }
    }
  }
  EXPECT_GT(words, 300u);
  EXPECT_GT(accepted, 300u);
}

// The chunks of fixed inputs, by CRC: stored sets hold them, so a faster
// encoder must give exactly these bytes.
TEST(LzCodec, ChunksOfFixedInputsKeepTheirBytes) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Bytes text = Text(300000);
  const Bytes mixed = Mixed(1 << 20);
  auto slice = [](const Bytes& b, size_t at, size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
  };
  std::vector<Case> cases = {
      {"text 1 KiB", slice(text, 0, 1024)},
      {"text 64 KiB", slice(text, 5000, 65536)},
      {"text 256 KiB", slice(text, 20000, 262144)},
      {"mixed 1 MiB", mixed},
      {"text 215", slice(text, 77, 215)},
      {"zeros 64 KiB", Bytes(65536, 0)},
      {"random 64 KiB", RandomBytes(65536, 11)},
  };
  const std::pair<size_t, DWORD> expected[] = {  // length, CRC-32
      {407, 0x332745EF}, {19949, 0x503673AF}, {79194, 0x962DB027}, {618513, 0x459FC1A6},
      {136, 0xA0218409},  {824, 0x079AA4BA},   {65545, 0x117E0896},
  };
  ASSERT_EQ(cases.size(), std::size(expected));
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const Bytes chunk = Compress(cases[k].data);
    EXPECT_EQ(chunk.size(), expected[k].first);
    EXPECT_EQ(Crc32Update(0, chunk.data(), chunk.size()), expected[k].second);
  }
}

}  // namespace
