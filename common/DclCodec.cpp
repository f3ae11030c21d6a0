#include "common/DclCodec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

// Stream layout: byte 0 the literal mode (0 plain, 1 coded), byte 1 the
// dictionary size as the number of low distance bits (4, 5, 6 for 1, 2 and
// 4 KiB). Then a bit stream, least significant bit of each byte first. Each
// token starts with a flag bit: 0 a literal (8 plain bits, or its code in the
// coded mode), 1 a copy: a length code with its extra bits (lengths 2 to
// 518; 519 marks the end of the stream), then a code for the distance's high
// six bits followed by its low bits (two for a copy of length 2, else the
// dictionary's count). The distance is that value plus one. All codes are
// fixed prefix codes: canonical codes of the lengths below, each code's bits
// inverted and sent from its most significant bit on. Extra and low bits
// are plain numbers, least significant bit first.

namespace dcl {
namespace {

constexpr unsigned kEndLength = 519;
constexpr unsigned kMaxLength = 518;

// Length symbols: code length, base length, extra bits.
constexpr std::array<uint8_t, 16> kLenCodeBits = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
constexpr std::array<uint16_t, 16> kLenBase = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr std::array<uint8_t, 16> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

struct Run {
  uint16_t count;
  uint8_t bits;
};

template <size_t N, size_t R>
constexpr std::array<uint8_t, N> Expand(const Run (&runs)[R]) {
  std::array<uint8_t, N> out{};
  size_t k = 0;
  for (const Run& r : runs)
    for (unsigned i = 0; i < r.count; ++i) out[k++] = r.bits;
  if (k != N) throw "run lengths do not add up";
  return out;
}

// Distance high-bit symbols 0..63.
constexpr Run kDistRuns[] = {{1, 2}, {2, 4}, {4, 5}, {15, 6}, {26, 7}, {16, 8}};
constexpr auto kDistCodeBits = Expand<64>(kDistRuns);

// Literal codes of the coded mode, by byte value.
constexpr Run kLitRuns[] = {
    {1, 11}, {8, 12}, {1, 8},  {1, 7},  {2, 12}, {1, 7},  {12, 12}, {1, 13}, {5, 12}, {1, 4},
    {1, 10}, {1, 8},  {1, 12}, {1, 10}, {1, 12}, {1, 10}, {1, 8},   {2, 7},  {1, 8},  {1, 9},
    {1, 7},  {1, 6},  {1, 7},  {1, 8},  {1, 7},  {1, 6},  {4, 7},   {1, 8},  {2, 7},  {2, 8},
    {1, 12}, {1, 11}, {1, 7},  {1, 9},  {1, 11}, {1, 12}, {1, 6},   {1, 7},  {2, 6},  {1, 5},
    {1, 7},  {2, 8},  {1, 6},  {1, 11}, {1, 9},  {1, 6},  {1, 7},   {2, 6},  {1, 7},  {1, 11},
    {3, 6},  {1, 7},  {1, 9},  {1, 8},  {2, 9},  {1, 11}, {1, 8},   {1, 11}, {1, 9},  {1, 12},
    {1, 8},  {1, 12}, {1, 5},  {3, 6},  {1, 5},  {3, 6},  {1, 5},   {1, 11}, {1, 7},  {1, 5},
    {1, 6},  {2, 5},  {1, 6},  {1, 10}, {4, 5},  {1, 8},  {1, 7},   {2, 8},  {1, 10}, {2, 11},
    {3, 12}, {48, 13}, {48, 12}, {1, 13}, {1, 12}, {3, 13}, {1, 12}, {3, 13}, {1, 12}, {4, 13},
    {1, 12}, {3, 13}, {3, 12}, {11, 13}};
constexpr auto kLitCodeBits = Expand<256>(kLitRuns);

// A complete prefix code: the lengths fill the code space exactly.
template <size_t N>
constexpr bool Complete(const std::array<uint8_t, N>& bits) {
  unsigned long long sum = 0;
  for (uint8_t b : bits) sum += 1ull << (16 - b);
  return sum == 1ull << 16;
}
static_assert(Complete(kLenCodeBits) && Complete(kDistCodeBits) && Complete(kLitCodeBits));

// Each symbol's code as it appears in the stream: the first bit sent is bit 0.
template <size_t N>
constexpr std::array<uint16_t, N> StreamCodes(const std::array<uint8_t, N>& bits) {
  std::array<uint16_t, N> word{};
  unsigned code = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    for (size_t s = 0; s < N; ++s) {
      if (bits[s] != len) continue;
      const unsigned inverted = ~code & ((1u << len) - 1);
      unsigned w = 0;
      for (unsigned i = 0; i < len; ++i)
        if ((inverted >> (len - 1 - i)) & 1) w |= 1u << i;
      word[s] = static_cast<uint16_t>(w);
      ++code;
    }
    code <<= 1;
  }
  return word;
}

constexpr auto kLenCode = StreamCodes(kLenCodeBits);
constexpr auto kDistCode = StreamCodes(kDistCodeBits);
constexpr auto kLitCode = StreamCodes(kLitCodeBits);

// Decoding tables indexed by the next `Peek` stream bits: symbol in the low
// byte, code length above it.
template <unsigned Peek, size_t N>
constexpr std::array<uint16_t, 1u << Peek> DecodeTable(const std::array<uint8_t, N>& bits,
                                                      const std::array<uint16_t, N>& word) {
  std::array<uint16_t, 1u << Peek> t{};
  for (size_t s = 0; s < N; ++s)
    for (unsigned i = word[s]; i < (1u << Peek); i += 1u << bits[s])
      t[i] = static_cast<uint16_t>(s | bits[s] << 8);
  return t;
}

constexpr auto kLenDecode = DecodeTable<7>(kLenCodeBits, kLenCode);
constexpr auto kDistDecode = DecodeTable<8>(kDistCodeBits, kDistCode);
constexpr auto kLitDecode = DecodeTable<13>(kLitCodeBits, kLitCode);

// ---------------------------------------------------------------- explode

// Work area: the input block, then the output window (4 KiB of history, up
// to 4 KiB of new bytes, room for one more copy and the 8-byte copy steps).
constexpr unsigned kHistory = 4096;
constexpr unsigned kFlushAt = 2 * kHistory;
constexpr unsigned kOutSize = kFlushAt + kMaxLength + 16;
static_assert(kExplodeReadSize + kOutSize <= kExplodeWorkSize);

struct BitReader {
  ReadFunction read;
  void* context;
  unsigned char* buffer;
  unsigned pos = 0;
  unsigned len = 0;
  bool ended = false;
  uint64_t bits = 0;
  unsigned count = 0;

  // Makes at least `want` bits available when the input still has them and
  // answers how many are; asks for more input only when the block is used up.
  unsigned Fill(unsigned want) {
    if (count >= want) return count;
    if constexpr (std::endian::native == std::endian::little) {
      if (len - pos >= 8) {
        // Eight bytes at once; the bits above `count` are then the next
        // bytes of the block, which the next load places the same way.
        uint64_t v;
        std::memcpy(&v, buffer + pos, 8);
        bits |= v << count;
        pos += (63 - count) >> 3;
        count |= 56;
        return count;
      }
    }
    return SlowFill(want);
  }
  unsigned SlowFill(unsigned want) {
    while (count < want) {
      if (pos == len) {
        if (ended) break;
        unsigned size = kExplodeReadSize;
        unsigned n = read(reinterpret_cast<char*>(buffer), &size, context);
        if (n > kExplodeReadSize) n = kExplodeReadSize;
        if (n == 0) {
          ended = true;
          break;
        }
        pos = 0;
        len = n;
      }
      while (count <= 56 && pos < len) {
        bits |= static_cast<uint64_t>(buffer[pos++]) << count;
        count += 8;
      }
    }
    return count;
  }
  void Drop(unsigned n) {
    bits >>= n;
    count -= n;
  }
};

struct Window {
  WriteFunction write;
  void* context;
  unsigned char* out;
  unsigned pos = 0;
  unsigned flushed = 0;
  uint64_t total = 0;

  void Flush() {
    unsigned n = pos - flushed;
    if (n != 0) write(reinterpret_cast<char*>(out + flushed), &n, context);
    flushed = pos;
  }
  void Slide() {
    if (pos < kFlushAt) return;
    Flush();
    std::memmove(out, out + pos - kHistory, kHistory);
    pos = flushed = kHistory;
  }
};

// Decodes codes until the end code (kOk), a copy from before the output's
// start (kBadData) or input that ends inside a code (kAbort). A code is
// taken only whole: on kAbort the reader stands after the last whole code,
// so more input lets the decoding go on from there.
unsigned DecodeCodes(BitReader& reader, Window& window, unsigned mode, unsigned dictBits) {
  // Worked on as locals, which the window's byte stores cannot alias, and
  // handed back at the end.
  BitReader in = reader;
  Window win = window;
  const auto done = [&](unsigned result) {
    reader = in;
    window = win;
    return result;
  };
  for (;;) {
    // A literal or a length takes at most 16 bits, a distance 14 more; more
    // input is asked for only when those are not there yet.
    if (in.Fill(16) == 0) break;
    if ((in.bits & 1) == 0) {
      unsigned byte;
      if (mode == kBinary) {
        if (in.count < 9) break;
        byte = static_cast<unsigned>(in.bits >> 1) & 0xFF;
        in.Drop(9);
      } else {
        const unsigned e = kLitDecode[(in.bits >> 1) & 0x1FFF];
        if (in.count < 1 + (e >> 8)) break;
        byte = e & 0xFF;
        in.Drop(1 + (e >> 8));
      }
      win.out[win.pos++] = static_cast<unsigned char>(byte);
      ++win.total;
    } else {
      const unsigned e = kLenDecode[(in.bits >> 1) & 0x7F];
      const unsigned sym = e & 0xFF;
      const unsigned codeBits = e >> 8;
      const unsigned extra = kLenExtra[sym];
      const unsigned lengthBits = 1 + codeBits + extra;
      if (in.count < lengthBits) break;
      const unsigned length =
          kLenBase[sym] + (static_cast<unsigned>(in.bits >> (1 + codeBits)) & ((1u << extra) - 1));
      if (length == kEndLength) {
        in.Drop(lengthBits);
        win.Flush();
        return done(kOk);
      }
      in.Fill(lengthBits + 14);
      const uint64_t after = in.bits >> lengthBits;
      const unsigned d = kDistDecode[after & 0xFF];
      const unsigned distBits = d >> 8;
      const unsigned low = length == 2 ? 2 : dictBits;
      if (in.count < lengthBits + distBits + low) break;
      const unsigned dist =
          (((d & 0xFF) << low) | (static_cast<unsigned>(after >> distBits) & ((1u << low) - 1))) + 1;
      in.Drop(lengthBits + distBits + low);
      if (dist > win.total) {
        win.Flush();
        return done(kBadData);
      }
      unsigned char* dst = win.out + win.pos;
      const unsigned char* src = dst - dist;
      if (dist >= 8) {
        // Eight bytes at a time: each step reads only bytes already written.
        for (unsigned i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
      } else {
        for (unsigned i = 0; i < length; ++i) dst[i] = src[i];
      }
      win.pos += length;
      win.total += length;
    }
    win.Slide();
  }
  win.Flush();
  return done(kAbort);
}

}  // namespace

unsigned explode(ReadFunction read, WriteFunction write, char* workArea, void* context) {
  auto* work = reinterpret_cast<unsigned char*>(workArea);
  BitReader in{read, context, work};
  Window win{write, context, work + kExplodeReadSize};

  unsigned size = kExplodeReadSize;
  unsigned n = read(reinterpret_cast<char*>(in.buffer), &size, context);
  if (n > kExplodeReadSize) n = kExplodeReadSize;
  if (n < 5) return kBadData;
  in.len = n;
  in.pos = 2;
  const unsigned mode = in.buffer[0];
  const unsigned dictBits = in.buffer[1];
  if (dictBits < 4 || dictBits > 6) return kInvalidDictSize;
  if (mode != kBinary && mode != kAscii) return kInvalidMode;
  return DecodeCodes(in, win, mode, dictBits);
}

Exploder::Exploder() : m_work(kExplodeWorkSize) {}

unsigned Exploder::Decode(ReadFunction read, WriteFunction write, void* context) {
  if (m_ended != kAbort) return m_ended;
  BitReader in{read, context, m_work.data(), m_inPos, m_inLen, false, m_bits, m_bitCount};
  Window win{write, context, m_work.data() + kExplodeReadSize, m_outPos, m_flushed, m_total};
  unsigned result = kAbort;
  if (!m_headerRead) {
    // The header may arrive in pieces as well.
    if (in.Fill(16) >= 16) {
      m_mode = static_cast<unsigned>(in.bits) & 0xFF;
      m_dictBits = static_cast<unsigned>(in.bits >> 8) & 0xFF;
      in.Drop(16);
      m_headerRead = true;
      if (m_dictBits < 4 || m_dictBits > 6) result = kInvalidDictSize;
      else if (m_mode != kBinary && m_mode != kAscii) result = kInvalidMode;
    }
  }
  if (m_headerRead && result == kAbort) result = DecodeCodes(in, win, m_mode, m_dictBits);
  m_inPos = in.pos;
  m_inLen = in.len;
  m_bits = in.bits;
  m_bitCount = in.count;
  m_outPos = win.pos;
  m_flushed = win.flushed;
  m_total = win.total;
  if (result != kAbort) m_ended = result;
  return result;
}

// ---------------------------------------------------------------- implode

namespace {

constexpr unsigned kBlock = 65536;
constexpr unsigned kLookahead = 2 * kMaxLength + 2;
constexpr unsigned kCapacity = kHistory + kBlock + kLookahead;
constexpr unsigned kMaxChain = 256;
// Output goes out in pieces of exactly this size (the last one shorter),
// input is asked for in requests of at most kInRequest: what the callers of
// the library form rely on (a segment writer cuts between pieces).
constexpr unsigned kOutBlock = 2048;
constexpr unsigned kInRequest = 4096;

// Length symbol of each copy length 2..519.
constexpr std::array<uint8_t, kEndLength + 1> kLenSymbol = [] {
  std::array<uint8_t, kEndLength + 1> t{};
  for (unsigned s = 0; s < 16; ++s)
    for (unsigned l = kLenBase[s]; l < kLenBase[s] + (1u << kLenExtra[s]); ++l) t[l] = static_cast<uint8_t>(s);
  return t;
}();

class Imploder {
 public:
  Imploder(ReadFunction read, WriteFunction write, void* context, unsigned mode, unsigned dictBits)
      : m_read(read), m_write(write), m_context(context), m_mode(mode), m_dictBits(dictBits),
        m_dictSize(1u << (dictBits + 6)) {
    std::fill(std::begin(m_head), std::end(m_head), -1);
  }

  void Run() {
    Emit(static_cast<unsigned char>(m_mode));
    Emit(static_cast<unsigned char>(m_dictBits));
    Refill();
    unsigned pendLen = 0, pendDist = 0;
    bool pending = false;
    while (m_pos < m_end) {
      if (!m_ended && m_end - m_pos < kLookahead) {
        Refill();
        pending = false;  // the lookahead grew: a longer copy may now be found
      }
      unsigned len, dist;
      if (pending) {
        len = pendLen;
        dist = pendDist;
        pending = false;
      } else {
        InsertUpTo(m_pos);
        FindMatch(m_pos, len, dist);
      }
      if (!Worth(len, dist, m_pos)) {
        PutLiteral(m_win[m_pos]);
        ++m_pos;
        continue;
      }
      if (len < kMaxLength && m_pos + 1 < m_end) {
        InsertUpTo(m_pos + 1);
        unsigned len1, dist1;
        FindMatch(m_pos + 1, len1, dist1);
        if (Worth(len1, dist1, m_pos + 1) && LaterIsBetter(len, dist, len1, dist1)) {
          PutLiteral(m_win[m_pos]);
          ++m_pos;
          pendLen = len1;
          pendDist = dist1;
          pending = true;
          continue;
        }
      }
      PutCopy(len, dist);
      m_pos += len;
    }
    // End code, then the last partial byte.
    PutBits(1, 1);
    PutBits(kLenCode[15], kLenCodeBits[15]);
    PutBits(0xFF, 8);
    while (m_bitCount > 0) {
      Emit(static_cast<unsigned char>(m_bits));
      m_bits >>= 8;
      m_bitCount = m_bitCount > 8 ? m_bitCount - 8 : 0;
    }
    FlushOut();
  }

 private:
  unsigned LiteralCost(unsigned char b) const { return 1 + (m_mode == kBinary ? 8 : kLitCodeBits[b]); }

  unsigned CopyCost(unsigned len, unsigned dist) const {
    const unsigned sym = kLenSymbol[len];
    const unsigned low = len == 2 ? 2 : m_dictBits;
    return 1 + kLenCodeBits[sym] + kLenExtra[sym] + kDistCodeBits[(dist - 1) >> low] + low;
  }

  unsigned LiteralsCost(unsigned from, unsigned n) const {
    unsigned c = 0;
    for (unsigned i = 0; i < n; ++i) c += LiteralCost(m_win[from + i]);
    return c;
  }

  // A copy is taken only when it is shorter than its bytes as literals.
  bool Worth(unsigned len, unsigned dist, unsigned at) const {
    if (len < 2) return false;
    if (len == 2 && dist > 256) return false;
    if (len > 8) return true;
    return CopyCost(len, dist) < LiteralsCost(at, len);
  }

  // Compares a copy here with a literal followed by a copy from the next
  // byte, over the bytes both cover.
  bool LaterIsBetter(unsigned len, unsigned dist, unsigned len1, unsigned dist1) const {
    if (len1 + 1 <= len) return false;
    const unsigned span = len1 + 1 - len;  // bytes the first choice leaves as literals
    if (span > 8) return true;
    const unsigned here = CopyCost(len, dist) + LiteralsCost(m_pos + len, span);
    const unsigned later = LiteralCost(m_win[m_pos]) + CopyCost(len1, dist1);
    return later < here;
  }

  unsigned Key(unsigned p) const { return m_win[p] | static_cast<unsigned>(m_win[p + 1]) << 8; }

  void InsertUpTo(unsigned q) {
    while (m_inserted < q && m_inserted + 1 < m_end) {
      const unsigned k = Key(m_inserted);
      m_prev[m_inserted] = m_head[k];
      m_head[k] = static_cast<int32_t>(m_inserted);
      ++m_inserted;
    }
  }

  unsigned MatchLength(unsigned a, unsigned b, unsigned limit) const {
    unsigned i = 0;
    while (i + 8 <= limit) {
      uint64_t x, y;
      std::memcpy(&x, m_win + a + i, 8);
      std::memcpy(&y, m_win + b + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(x ^ y) / 8;
        while (m_win[a + i] == m_win[b + i]) ++i;
        return i;
      }
      i += 8;
    }
    while (i < limit && m_win[a + i] == m_win[b + i]) ++i;
    return i;
  }

  void FindMatch(unsigned p, unsigned& bestLen, unsigned& bestDist) const {
    bestLen = 0;
    bestDist = 0;
    const unsigned limit = std::min(kMaxLength, m_end - p);
    if (limit < 2) return;
    const int64_t minPos = static_cast<int64_t>(p) - m_dictSize;
    int32_t cand = m_head[Key(p)];
    unsigned best = 1;
    for (unsigned depth = 0; cand >= 0 && cand >= minPos && depth < kMaxChain; ++depth) {
      const unsigned c = static_cast<unsigned>(cand);
      if (m_win[c + best] == m_win[p + best]) {
        const unsigned l = MatchLength(c, p, limit);
        if (l > best) {
          best = l;
          bestDist = p - c;
          if (l == limit) break;
        }
      }
      cand = m_prev[c];
    }
    if (best >= 2) bestLen = best;
  }

  void Refill() {
    if (m_pos > kHistory + kBlock / 2) Slide();
    while (!m_ended && m_end < kCapacity) {
      unsigned size = std::min(kCapacity - m_end, kInRequest);
      unsigned n = m_read(reinterpret_cast<char*>(m_win + m_end), &size, m_context);
      if (n > kCapacity - m_end) n = kCapacity - m_end;
      if (n == 0) {
        m_ended = true;
        break;
      }
      m_end += n;
      if (m_end - m_pos >= kLookahead && m_end - m_pos >= kInRequest) break;
    }
  }

  // Keeps the last dictionary's worth of history before the position.
  void Slide() {
    const unsigned shift = m_pos - kHistory;
    std::memmove(m_win, m_win + shift, m_end - shift);
    for (int32_t& h : m_head) h = h >= static_cast<int32_t>(shift) ? h - static_cast<int32_t>(shift) : -1;
    for (unsigned i = shift; i < m_inserted; ++i) {
      const int32_t v = m_prev[i];
      m_prev[i - shift] = v >= static_cast<int32_t>(shift) ? v - static_cast<int32_t>(shift) : -1;
    }
    m_pos -= shift;
    m_end -= shift;
    m_inserted -= shift;
  }

  void PutBits(unsigned value, unsigned n) {
    m_bits |= static_cast<uint64_t>(value) << m_bitCount;
    m_bitCount += n;
    if (m_bitCount >= 32) {
      for (int i = 0; i < 4; ++i) Emit(static_cast<unsigned char>(m_bits >> (8 * i)));
      m_bits >>= 32;
      m_bitCount -= 32;
    }
  }

  void PutLiteral(unsigned char b) {
    if (m_mode == kBinary)
      PutBits(static_cast<unsigned>(b) << 1, 9);
    else
      PutBits(static_cast<unsigned>(kLitCode[b]) << 1, 1 + kLitCodeBits[b]);
  }

  void PutCopy(unsigned len, unsigned dist) {
    const unsigned sym = kLenSymbol[len];
    PutBits(1u | static_cast<unsigned>(kLenCode[sym]) << 1, 1 + kLenCodeBits[sym]);
    PutBits(len - kLenBase[sym], kLenExtra[sym]);
    const unsigned low = len == 2 ? 2 : m_dictBits;
    const unsigned d = dist - 1;
    PutBits(kDistCode[d >> low], kDistCodeBits[d >> low]);
    PutBits(d & ((1u << low) - 1), low);
  }

  void Emit(unsigned char b) {
    m_outBytes[m_outLen++] = b;
    if (m_outLen == kOutBlock) FlushOut();
  }

  void FlushOut() {
    unsigned n = m_outLen;
    if (n != 0) m_write(reinterpret_cast<char*>(m_outBytes), &n, m_context);
    m_outLen = 0;
  }

  ReadFunction m_read;
  WriteFunction m_write;
  void* m_context;
  unsigned m_mode;
  unsigned m_dictBits;
  unsigned m_dictSize;
  bool m_ended = false;
  unsigned m_pos = 0;
  unsigned m_end = 0;
  unsigned m_inserted = 0;
  uint64_t m_bits = 0;
  unsigned m_bitCount = 0;
  unsigned m_outLen = 0;
  unsigned char m_outBytes[kOutBlock + 16];
  unsigned char m_win[kCapacity + 8];
  int32_t m_prev[kCapacity];
  int32_t m_head[65536];
};

}  // namespace

unsigned implode(ReadFunction read, WriteFunction write, void* context, const unsigned* type,
                 const unsigned* dictSize) {
  unsigned dictBits;
  switch (*dictSize) {
    case 1024: dictBits = 4; break;
    case 2048: dictBits = 5; break;
    case 4096: dictBits = 6; break;
    default: return kInvalidDictSize;
  }
  if (*type != kBinary && *type != kAscii) return kInvalidMode;
  auto coder = std::make_unique<Imploder>(read, write, context, *type, dictBits);
  coder->Run();
  return kOk;
}

}  // namespace dcl
