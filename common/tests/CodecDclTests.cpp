// The DCL codec against libstorm's implode and explode (an independent coder
// of the same format), a published stream, and crafted damaged streams.
#include "common/DclCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

// libstorm exports the library-style entry points without declaring them.
extern "C" {
unsigned int implode(unsigned int (*read)(char*, unsigned int*, void*), void (*write)(char*, unsigned int*, void*),
                     char* work, void* param, unsigned int* type, unsigned int* dsize);
unsigned int explode(unsigned int (*read)(char*, unsigned int*, void*), void (*write)(char*, unsigned int*, void*),
                     char* work, void* param);
}

namespace {

using Bytes = std::vector<unsigned char>;

// Hands out `data` in pieces: the first read up to `first` bytes, later ones
// up to `step` (0: as much as asked). Records every requested size.
struct Source {
  const Bytes* data = nullptr;
  size_t pos = 0;
  size_t first = 0;
  size_t step = 0;
  std::vector<unsigned> asked;
  unsigned reads = 0;
};

struct Context {
  Source in;
  Bytes out;
  std::vector<unsigned> pieces;  // the size of every write
};

Context MakeContext(const Bytes& data, size_t first = 0, size_t step = 0) {
  Context c;
  c.in.data = &data;
  c.in.first = first;
  c.in.step = step;
  return c;
}

unsigned ReadFn(char* buffer, unsigned* size, void* param) {
  auto* c = static_cast<Context*>(param);
  Source& s = c->in;
  s.asked.push_back(*size);
  size_t n = std::min<size_t>(*size, s.data->size() - s.pos);
  const size_t cap = s.reads == 0 ? s.first : s.step;
  if (cap != 0) n = std::min(n, cap);
  ++s.reads;
  if (n == 0) return 0;
  // Exact-size copy so that a read past what was handed over is caught.
  std::memcpy(buffer, s.data->data() + s.pos, n);
  s.pos += n;
  return static_cast<unsigned>(n);
}

void WriteFn(char* buffer, unsigned* size, void* param) {
  auto* c = static_cast<Context*>(param);
  c->out.insert(c->out.end(), buffer, buffer + *size);
  c->pieces.push_back(*size);
}

struct Result {
  unsigned code;
  Bytes out;
};

Result OurExplode(const Bytes& stream, size_t first = 0, size_t step = 0) {
  Context c = MakeContext(stream, first, step);
  auto work = std::make_unique<char[]>(dcl::kExplodeWorkSize);
  const unsigned code = dcl::explode(ReadFn, WriteFn, work.get(), &c);
  return {code, c.out};
}

Result TheirExplode(const Bytes& stream) {
  Context c = MakeContext(stream);
  auto work = std::make_unique<char[]>(65536);
  const unsigned code = ::explode(ReadFn, WriteFn, work.get(), &c);
  return {code, c.out};
}

// Also holds the coder to its callers' contract: reads of at most 4,096
// bytes, and output pieces of at most 2,048 (the segment writers cut
// between pieces and budget for that size).
Bytes OurImplode(const Bytes& data, unsigned type, unsigned dict, size_t step = 0) {
  Context c = MakeContext(data, step, step);
  EXPECT_EQ(dcl::implode(ReadFn, WriteFn, &c, &type, &dict), dcl::kOk);
  EXPECT_LE(*std::max_element(c.in.asked.begin(), c.in.asked.end()), 4096u);
  for (size_t i = 0; i < c.pieces.size(); ++i) {
    EXPECT_LE(c.pieces[i], 2048u);
    if (i + 1 < c.pieces.size()) {
      EXPECT_GE(c.pieces[i], 2044u) << "only the last piece is short";
    }
  }
  return c.out;
}

Bytes TheirImplode(const Bytes& data, unsigned type, unsigned dict) {
  Context c = MakeContext(data);
  auto work = std::make_unique<char[]>(65536);
  EXPECT_EQ(::implode(ReadFn, WriteFn, work.get(), &c, &type, &dict), 0u);
  return c.out;
}

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

Bytes Text(size_t n) {
  static const char* const kWords[] = {"backup ", "Volume ", "catalog ", "entry ", "the ", "of ", "set ",
                                       "restore ", "file ", "folder ", "\r\n", "2010-03-31 ", "KPL040; "};
  std::mt19937 rng(7);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

// Long runs and repeats far apart: copies of every length and distance.
Bytes Runs(size_t n) {
  std::mt19937 rng(3);
  Bytes b;
  while (b.size() < n) {
    switch (rng() % 3) {
      case 0: b.insert(b.end(), rng() % 700, static_cast<unsigned char>(rng())); break;
      case 1:
        if (b.size() > 10) {
          const size_t from = b.size() - 1 - rng() % std::min<size_t>(b.size() - 1, 5000);
          const size_t len = 2 + rng() % 600;
          for (size_t i = 0; i < len; ++i) b.push_back(b[from + i]);
        }
        break;
      default: {
        Bytes r = RandomBytes(rng() % 50, rng());
        b.insert(b.end(), r.begin(), r.end());
      }
    }
  }
  b.resize(n);
  return b;
}

struct Input {
  const char* name;
  Bytes data;
};

std::vector<Input> Inputs() {
  return {{"one byte", {'x'}},
          {"two bytes", {'a', 'a'}},
          {"2047", Text(2047)},
          {"2048", RandomBytes(2048, 1)},
          {"2049", Text(2049)},
          {"text", Text(150000)},
          {"random", RandomBytes(100000, 2)},
          {"runs", Runs(200000)},
          {"zeros", Bytes(70000, 0)},
          {"all bytes", [] {
             Bytes b;
             for (int k = 0; k < 40; ++k)
               for (int i = 0; i < 256; ++i) b.push_back(static_cast<unsigned char>(i * (k + 1)));
             return b;
           }()}};
}

constexpr unsigned kModes[] = {dcl::kBinary, dcl::kAscii};
constexpr unsigned kDicts[] = {1024, 2048, 4096};

TEST(DclCodec, PublishedStreamDecodes) {
  const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
  const Result r = OurExplode(stream);
  EXPECT_EQ(r.code, dcl::kOk);
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "AIAIAIAIAIAIA");
}

TEST(DclCodec, OursAndLibstormReadEachOther) {
  for (const Input& in : Inputs()) {
    for (unsigned mode : kModes) {
      for (unsigned dict : kDicts) {
        SCOPED_TRACE(std::string(in.name) + " mode " + std::to_string(mode) + " dict " + std::to_string(dict));
        const Bytes ours = OurImplode(in.data, mode, dict);
        ASSERT_GE(ours.size(), 2u);
        EXPECT_EQ(ours[0], mode);
        EXPECT_EQ(ours[1], dict == 1024 ? 4 : dict == 2048 ? 5 : 6);
        const Result theirRead = TheirExplode(ours);
        EXPECT_EQ(theirRead.code, 0u);
        EXPECT_TRUE(theirRead.out == in.data);
        const Result ourRead = OurExplode(ours);
        EXPECT_EQ(ourRead.code, dcl::kOk);
        EXPECT_TRUE(ourRead.out == in.data);

        const Bytes theirs = TheirImplode(in.data, mode, dict);
        const Result back = OurExplode(theirs);
        EXPECT_EQ(back.code, dcl::kOk);
        EXPECT_TRUE(back.out == in.data);
        // The coder keeps up with the reference on size.
        if (in.data.size() > 10000) {
          EXPECT_LE(ours.size(), theirs.size() * 102 / 100) << theirs.size();
        }
      }
    }
  }
}

TEST(DclCodec, EmptyInputAgreesWithLibstorm) {
  const Bytes empty;
  for (unsigned mode : kModes) {
    for (unsigned dict : kDicts) {
      const Bytes ours = OurImplode(empty, mode, dict);
      const Bytes theirs = TheirImplode(empty, mode, dict);
      EXPECT_EQ(ours, theirs);
      // Four bytes: too short for the reader, as for the reference reader.
      const Result r = OurExplode(ours);
      EXPECT_EQ(r.code, TheirExplode(ours).code);
      EXPECT_EQ(r.code, dcl::kBadData);
      EXPECT_TRUE(r.out.empty());
    }
  }
}

TEST(DclCodec, ImplodeTakesInputInAnyPieces) {
  const Bytes data = Runs(30000);
  const Bytes whole = OurImplode(data, dcl::kBinary, 4096);
  for (size_t step : {1, 7, 519, 4096}) {
    const Bytes pieces = OurImplode(data, dcl::kBinary, 4096, step);
    const Result r = OurExplode(pieces);
    EXPECT_EQ(r.code, dcl::kOk);
    EXPECT_TRUE(r.out == data) << step;
    EXPECT_LE(pieces.size(), whole.size() * 102 / 100);
  }
}

TEST(DclCodec, ImplodeRefusesBadParameters) {
  const Bytes data = Text(100);
  Context c = MakeContext(data);
  unsigned type = 0, dict = 3000;
  EXPECT_EQ(dcl::implode(ReadFn, WriteFn, &c, &type, &dict), dcl::kInvalidDictSize);
  type = 2;
  dict = 4096;
  EXPECT_EQ(dcl::implode(ReadFn, WriteFn, &c, &type, &dict), dcl::kInvalidMode);
  EXPECT_TRUE(c.out.empty());
}

// Reads: 2,048 bytes asked every time; no read once the end code is in hand,
// so a second stream behind the first is left for the next call.
TEST(DclCodec, ExplodeReadsOnlyWhatItNeeds) {
  const Bytes a = Text(20000);
  const Bytes b = RandomBytes(3000, 9);
  Bytes both = OurImplode(a, dcl::kAscii, 2048);
  const size_t firstLength = both.size();
  const Bytes second = OurImplode(b, dcl::kBinary, 1024);
  both.insert(both.end(), second.begin(), second.end());

  Context c = MakeContext(both, 16, 1);
  auto work = std::make_unique<char[]>(dcl::kExplodeWorkSize);
  EXPECT_EQ(dcl::explode(ReadFn, WriteFn, work.get(), &c), dcl::kOk);
  EXPECT_TRUE(c.out == a);
  EXPECT_EQ(c.in.pos, firstLength);
  for (unsigned asked : c.in.asked) EXPECT_EQ(asked, dcl::kExplodeReadSize);
  c.out.clear();
  c.in.reads = 0;
  c.in.first = 0;
  c.in.step = 0;
  EXPECT_EQ(dcl::explode(ReadFn, WriteFn, work.get(), &c), dcl::kOk);
  EXPECT_TRUE(c.out == b);
}

TEST(DclCodec, DamagedStreams) {
  const Bytes good = OurImplode(Text(5000), dcl::kBinary, 4096);
  struct Case {
    const char* name;
    Bytes stream;
    unsigned code;
  };
  Bytes badDict = good;
  badDict[1] = 7;
  Bytes smallDict = good;
  smallDict[1] = 3;
  Bytes badMode = good;
  badMode[0] = 2;
  Bytes truncated(good.begin(), good.end() - 3);
  const std::vector<Case> cases = {
      {"four bytes", {0, 6, 0xFF, 0xFF}, dcl::kBadData},
      {"empty", {}, dcl::kBadData},
      {"dictionary 7", badDict, dcl::kInvalidDictSize},
      {"dictionary 3", smallDict, dcl::kInvalidDictSize},
      {"mode 2", badMode, dcl::kInvalidMode},
      // A copy as the first token (flag 1, length 3 code, distance 1).
      {"copy before the start", {0, 4, 0x07, 0x00, 0x00, 0x00}, dcl::kBadData},
      // "A", then a copy of distance 2 while one byte is out.
      {"distance past the start", {0x00, 0x04, 0x82, 0x7e, 0x00}, dcl::kBadData},
      {"cut before the end code", truncated, dcl::kAbort},
      {"no end code", {0x00, 0x06, 0x82, 0x24, 0x25}, dcl::kAbort},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(OurExplode(k.stream).code, k.code);
  }
  // What was decoded before the damage still reaches the writer.
  const Result cut = OurExplode(truncated);
  EXPECT_GT(cut.out.size(), 4000u);
  // A short first read is bad data even when more would follow.
  EXPECT_EQ(OurExplode(good, 4).code, dcl::kBadData);
}

// The "distance past the start" case above, built bit by bit: literal 'A'
// (flag 0, 8 bits), copy (flag 1), length 3 ("11"), distance high 0 ("11"),
// low 4 bits 1 -> distance 2.
TEST(DclCodec, CraftedCopyDistanceIsChecked) {
  uint64_t bits = 0;
  unsigned n = 0;
  auto put = [&](unsigned v, unsigned k) {
    bits |= static_cast<uint64_t>(v) << n;
    n += k;
  };
  put(0, 1);
  put('A', 8);
  put(1, 1);
  put(0b11, 2);
  put(0b11, 2);
  put(1, 4);
  Bytes s = {0, 4};
  for (unsigned i = 0; i < (n + 7) / 8; ++i) s.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  EXPECT_EQ(s, (Bytes{0x00, 0x04, 0x82, 0x7e, 0x00}));
  const Result r = OurExplode(s);
  EXPECT_EQ(r.code, dcl::kBadData);
  EXPECT_EQ(r.out, Bytes{'A'});
  // Distance 1 instead: a valid copy of three 'A's, then the stream runs dry.
  s[3] = 0x3e;
  const Result ok = OurExplode(s);
  EXPECT_EQ(ok.code, dcl::kAbort);
  EXPECT_EQ(std::string(ok.out.begin(), ok.out.end()), "AAAA");
}

}  // namespace

// A stream read in parts at different times (cut across discs): every part
// ends where its input runs out, mid-code as well, and the next goes on; a
// copy of the decoder taken between parts goes on the same way. Damage in a
// later part is still found there.
TEST(DclCodec, ExploderGoesOnWithEachPartOfItsInput) {
  for (const Input& input : Inputs()) {
    for (unsigned mode : kModes) {
      SCOPED_TRACE(std::string(input.name) + (mode == dcl::kAscii ? " coded" : " plain"));
      const Bytes stream = OurImplode(input.data, mode, 4096);
      // Part ends: inside the header, after one byte, at odd places, and
      // one part after the end.
      std::vector<size_t> ends = {1, 2, 3, stream.size() / 3, stream.size() / 3 + 1, stream.size() - 1};
      ends.erase(std::remove_if(ends.begin(), ends.end(), [&](size_t e) { return e == 0 || e >= stream.size(); }),
                 ends.end());
      std::sort(ends.begin(), ends.end());
      ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
      ends.push_back(stream.size());
      dcl::Exploder decoder;
      Bytes out;
      size_t from = 0;
      std::optional<dcl::Exploder> copy;
      Bytes outAtCopy;
      for (size_t i = 0; i < ends.size(); ++i) {
        const Bytes part(stream.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.begin() + static_cast<std::ptrdiff_t>(ends[i]));
        Context c = MakeContext(part);
        const unsigned code = decoder.Decode(ReadFn, WriteFn, &c);
        out.insert(out.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(code, i + 1 == ends.size() ? dcl::kOk : dcl::kAbort) << "part " << i;
        if (i == 0) {
          copy = decoder;
          outAtCopy = out;
        }
        from = ends[i];
      }
      EXPECT_TRUE(out == input.data);
      // The copy taken after the first part, given the rest at once.
      const Bytes rest(stream.begin() + static_cast<std::ptrdiff_t>(ends[0]), stream.end());
      Context c = MakeContext(rest, 0, 7);
      EXPECT_EQ(copy->Decode(ReadFn, WriteFn, &c), dcl::kOk);
      outAtCopy.insert(outAtCopy.end(), c.out.begin(), c.out.end());
      EXPECT_TRUE(outAtCopy == input.data);
      // An ended stream answers the same without reading.
      Context none = MakeContext(rest);
      EXPECT_EQ(decoder.Decode(ReadFn, WriteFn, &none), dcl::kOk);
      EXPECT_EQ(none.in.reads, 0u);
    }
  }
  // A copy reaching before the start, in the second part.
  const Bytes bad = {0x00, 0x04, 0x82, 0x7e, 0x00};
  dcl::Exploder decoder;
  const Bytes head(bad.begin(), bad.begin() + 4), tail(bad.begin() + 4, bad.end());
  Context first = MakeContext(head);
  EXPECT_EQ(decoder.Decode(ReadFn, WriteFn, &first), dcl::kAbort);
  EXPECT_EQ(first.out, (Bytes{'A'}));
  Context second = MakeContext(tail);
  EXPECT_EQ(decoder.Decode(ReadFn, WriteFn, &second), dcl::kBadData);
  Bytes badDict = OurImplode(Text(100), dcl::kBinary, 1024);
  badDict[1] = 7;
  dcl::Exploder refusing;
  Context c = MakeContext(badDict);
  EXPECT_EQ(refusing.Decode(ReadFn, WriteFn, &c), dcl::kInvalidDictSize);
}
