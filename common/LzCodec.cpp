#include "common/LzCodec.h"

#include "common/ByteCopy.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

// Chunk layout (all integers little-endian):
//   flags  bit 0 compressed, bit 1 long header, bit 2 always (level 1)
//   short header (plain < 216): u8 total, u8 plain; long header: u32 total, u32 plain
//   body   raw: the plain bytes; compressed: groups of a u32 control word and
//          up to 31 items, item k of the group described by bit k (1 match,
//          0 literal), bit 31 a sentinel.
// A literal is one byte. A match is u16 (hash << 4 | length - 2) for lengths
// 3 to 17, or u16 (hash << 4) and a u8 length. It names no offset: both sides
// keep a 4096-entry table of the last position seen for each 12-bit hash of
// three bytes. The decoder files every literal position once the two bytes
// after it are known and a match's first position after the match, and skips
// the inside of matches; the encoder only refers to entries the decoder will
// hold at that point. The last 11 positions are always literals.

namespace {

constexpr size_t kHashEntries = 4096;
constexpr size_t kShortHeaderLimit = 216;
constexpr size_t kTailLiterals = 11;   // positions at the end never started by a match
constexpr size_t kMatchEndMargin = 4;  // a match ends at least this far before the end
constexpr size_t kMaxMatch = 255;
constexpr unsigned kGroupItems = 31;
// Room the decoder's fast loop keeps before the plain tail and before the
// chunk's end: a literal run copies 32 bytes, and one item reads at most a
// control word and the 32 bytes after it.
constexpr size_t kFastOutMargin = 32;
constexpr size_t kFastInMargin = 48;

inline DWORD Load32(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline QWORD Load16(const BYTE* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}

inline QWORD Load64(const BYTE* p) {
  QWORD v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void Store32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

inline DWORD Hash3(DWORD v) { return ((v >> 12) ^ v) & (kHashEntries - 1); }

// The hashes of the positions of the bytes in `w`: that of byte k's
// position in bits 8k to 8k + 11, for each k whose three bytes it holds.
inline QWORD HashWord(QWORD w) { return w ^ (w >> 12); }

// Three bytes at p; the caller guarantees a fourth readable byte.
inline DWORD Read24(const BYTE* p) { return Load32(p) & 0xFFFFFFu; }

struct EncoderSlot {
  DWORD position1;  // position + 1; 0 while the hash was never seen
  DWORD bytes;      // the three bytes at that position
};
// Clearing the whole table for every block costs more than a small block's
// decoding: instead each block files its positions above a base that grows
// from block to block, and an entry at or below the base was filed by an
// earlier block and counts as never seen. The base and a mark that the table
// was cleared once sit at the start of the work memory, at the same place
// for both directions, so that memory that lacks this direction's mark
// (fresh, or last used by the other direction, whose entries would pass for
// this one's) is cleared first.
struct TableState {
  DWORD mark;
  DWORD base;
};
constexpr DWORD kDecoderMark = 0x4C5A4431;  // "1DZL"
constexpr DWORD kEncoderMark = 0x4C5A4531;  // "1EZL"
static_assert(alignof(EncoderSlot) == alignof(TableState) && alignof(DWORD) == alignof(TableState));
static_assert(alignof(TableState) - 1 + sizeof(TableState) + sizeof(EncoderSlot) * kHashEntries <= kLzWorkMemorySize);
static_assert(alignof(TableState) - 1 + sizeof(TableState) + sizeof(DWORD) * kHashEntries <= kLzDecompressWorkSize);

// The table of the work memory, behind its state.
template <typename Entry>
Entry* TableOf(void* workMemory) {
  auto address = reinterpret_cast<std::uintptr_t>(workMemory);
  address = (address + alignof(TableState) - 1) & ~static_cast<std::uintptr_t>(alignof(TableState) - 1);
  return reinterpret_cast<Entry*>(reinterpret_cast<TableState*>(address) + 1);
}

// The base for a block of `length` positions, clearing the table when it is
// not yet this direction's or the base would pass 32 bits.
template <typename Entry>
DWORD NextBase(Entry* table, DWORD mark, size_t length) {
  TableState* state = reinterpret_cast<TableState*>(table) - 1;
  if (state->mark != mark || state->base > 0xFFFFFFFFu - 1 - length) {
    std::memset(table, 0, sizeof(Entry) * kHashEntries);
    state->mark = mark;
    state->base = 0;
  }
  const DWORD base = state->base;
  // What this block files lies within base + 1 .. base + length.
  state->base = static_cast<DWORD>(base + length);
  return base;
}

// Length of the common run of a and b, at least `known` and at most `limit`;
// both may be read up to `limit` bytes.
inline size_t MatchLength(const BYTE* a, const BYTE* b, size_t known, size_t limit) {
  size_t n = known;
  while (n + 8 <= limit) {
    const QWORD x = Load64(a + n) ^ Load64(b + n);
    if (x != 0) {
      if constexpr (std::endian::native == std::endian::little)
        return n + static_cast<size_t>(std::countr_zero(x) / 8);
      break;
    }
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Compresses into `out`; answers the body length, or 0 when compression does
// not pay. `out` holds at least length + kLzWorstCaseOverhead - 9 bytes.
size_t CompressBody(const BYTE* in, size_t length, BYTE* out, EncoderSlot* table) {
  const DWORD base = NextBase(table, kEncoderMark, length);

  BYTE* o = out + 4;
  BYTE* control = out;
  DWORD bits = 0;
  unsigned items = 0;
  size_t literalsInRow = 0;
  size_t i = 0;

  const size_t matchArea = length >= kTailLiterals ? length - kTailLiterals + 1 : 0;
  const size_t probe = std::clamp<size_t>(length / 64, 256, 65536);
  // The next position's three bytes and their hash, carried over from a
  // match's last look at the data when they are in it.
  DWORD v = matchArea != 0 ? Read24(in) : 0;
  DWORD h = Hash3(v);
  while (i < matchArea) {
    if (items == kGroupItems) {
      // Gives up past three quarters of the input when the output is not
      // at least 1/32 smaller than what it stands for.
      const size_t produced = static_cast<size_t>(o - out);
      if (i > 3 * (length >> 2) && produced > i - (i >> 5)) return 0;
      // Data that has not shrunk at all over its first stretch (already
      // compressed or enciphered) is stored raw at once instead of being
      // hashed through three quarters of its length.
      if (i >= probe && produced >= i) return 0;
      Store32(control, bits | 0x80000000u);
      control = o;
      o += 4;
      bits = 0;
      items = 0;
    }
    const EncoderSlot slot = table[h];
    table[h] = {static_cast<DWORD>(base + i + 1), v};
    // The entry's position in this block. An empty entry, or one an earlier
    // block filed (at or below the base), wraps to a value past every
    // position, so one compare leaves it out.
    const DWORD at = slot.position1 - base - 1;

    bool match = false;
    if (slot.bytes == v && at < i) {
      const size_t distance = i - at;
      // The decoder has filed positions up to i - 3 only. A run of one byte
      // value is the exception: the entry it holds lies in the same run.
      match = distance >= 3 ||
              (distance == 1 && literalsInRow >= 3 && i > 3 && in[i - 3] == in[i] && in[i - 2] == in[i] &&
               in[i - 1] == in[i] && in[i + 1] == in[i] && in[i + 2] == in[i]);
    }
    if (match) {
      const size_t limit = std::min(kMaxMatch, length - kMatchEndMargin - i);
      const QWORD w = Load64(in + i + 3);
      const QWORD x = Load64(in + at + 3) ^ w;
      size_t n = x != 0 ? 3 + static_cast<size_t>(std::countr_zero(x) / 8) : 11;
      if (n == 11 && limit > 11) n = MatchLength(in + at, in + i, 11, limit);
      n = std::min(n, limit);
      if (n < 18) {
        const DWORD code = h << 4 | static_cast<DWORD>(n - 2);
        o[0] = static_cast<BYTE>(code);
        o[1] = static_cast<BYTE>(code >> 8);
        o += 2;
      } else {
        const DWORD code = h << 4;
        o[0] = static_cast<BYTE>(code);
        o[1] = static_cast<BYTE>(code >> 8);
        o[2] = static_cast<BYTE>(n);
        o += 3;
      }
      bits |= 1u << items;
      ++items;
      i += n;
      literalsInRow = 0;
      // The bytes after a match of up to eight are in the word just read:
      // the next look-up need not wait for a load of its own.
      if (n <= 8) {
        const unsigned shift = static_cast<unsigned>(8 * (n - 3));
        v = static_cast<DWORD>(w >> shift) & 0xFFFFFFu;
        h = static_cast<DWORD>(HashWord(w) >> shift) & (kHashEntries - 1);
      } else {
        v = Read24(in + i);
        h = Hash3(v);
      }
    } else {
      *o++ = in[i++];
      ++items;
      ++literalsInRow;
      v = Read24(in + i);
      h = Hash3(v);
    }
  }

  while (i < length) {
    if (items == kGroupItems) {
      Store32(control, bits | 0x80000000u);
      control = o;
      o += 4;
      bits = 0;
      items = 0;
    }
    *o++ = in[i++];
    ++items;
  }
  Store32(control, bits | 0x80000000u);
  return static_cast<size_t>(o - out);
}

void WriteHeader(BYTE* chunk, BYTE flags, size_t total, size_t plain) {
  if (plain < kShortHeaderLimit) {
    chunk[0] = flags;
    chunk[1] = static_cast<BYTE>(total);
    chunk[2] = static_cast<BYTE>(plain);
  } else {
    chunk[0] = static_cast<BYTE>(flags | 0x02);
    Store32(chunk + 1, static_cast<DWORD>(total));
    Store32(chunk + 5, static_cast<DWORD>(plain));
  }
}

inline void FileHash(DWORD bytes, size_t position, DWORD* table, DWORD base) {
  table[Hash3(bytes)] = static_cast<DWORD>(base + position + 1);
}

// Copies a match of `n` bytes from `distance` (>= 3) back; overlapping copies
// repeat the pattern, as the format means them to. Whole-word copies may run
// past the match (never past `end`); what they leave there is overwritten
// before anything reads it.
inline void CopyMatch(BYTE* out, size_t pos, size_t distance, size_t n, size_t end) {
  BYTE* d = out + pos;
  const BYTE* s = d - distance;
  if (distance >= 16 && end - pos >= n + 16) {
    for (size_t k = 0; k < n; k += 16) std::memcpy(d + k, s + k, 16);
    return;
  }
  if (distance >= 8 && end - pos >= n + 8) {
    for (size_t k = 0; k < n; k += 8) std::memcpy(d + k, s + k, 8);
    return;
  }
  for (size_t k = 0; k < n; ++k) d[k] = s[k];
}

inline void Copy16(BYTE* d, const BYTE* s) { std::memcpy(d, s, 16); }

// Files the positions 0 .. run - 3 of a run of literals whose bytes are at
// s (readable to s + run + 1, and at least 8 bytes), position i under the
// value v + i.
inline void FileRun(const BYTE* s, size_t run, DWORD v, DWORD* table) {
  // Four positions per step from one eight-byte read, then two, then one.
  // Kept scalar: hashing sixteen positions at once in vector registers and
  // storing them from a buffer measured slower.
  const ptrdiff_t count = static_cast<ptrdiff_t>(run) - 2;
  {
    // Most runs file at most four positions: one step without a branch, its
    // stores past the run going to a sink (a branch on the run's length
    // is mispredicted about as often as not).
    DWORD sink[1];
    const QWORD y = HashWord(Load64(s));
    *(0 < count ? table + (y & 0xFFF) : sink) = v;
    *(1 < count ? table + ((y >> 8) & 0xFFF) : sink) = v + 1;
    *(2 < count ? table + ((y >> 16) & 0xFFF) : sink) = v + 2;
    *(3 < count ? table + ((y >> 24) & 0xFFF) : sink) = v + 3;
  }
  if (count <= 4) [[likely]] return;
  ptrdiff_t i = 4;
#if defined(__clang__)
#pragma clang loop vectorize(disable) unroll(disable)
#endif
  for (; i + 4 <= count; i += 4) {
    const QWORD y = HashWord(Load64(s + i));
    const DWORD w = v + static_cast<DWORD>(i);
    table[y & 0xFFF] = w;
    table[(y >> 8) & 0xFFF] = w + 1;
    table[(y >> 16) & 0xFFF] = w + 2;
    table[(y >> 24) & 0xFFF] = w + 3;
  }
  if (i + 2 <= count) {
    const QWORD y = HashWord(Load32(s + i));
    table[y & 0xFFF] = v + static_cast<DWORD>(i);
    table[(y >> 8) & 0xFFF] = v + static_cast<DWORD>(i) + 1;
    i += 2;
  }
  if (i < count) table[Hash3(Load32(s + i))] = v + static_cast<DWORD>(i);
}

// A match of the fast loop, whose code at s names the entry `ref` (below
// pos): copies it and moves s past it; answers its length, 0 when the
// chunk is damaged. The caller keeps 32 bytes of output room past the
// short form's longest match.
inline size_t FastMatch(const BYTE*& s, DWORD code, BYTE* out, size_t pos, size_t ref, size_t n) {
  BYTE* const d = out + pos;
  const BYTE* const m = out + ref;
  size_t length = code & 0xF;
  if (length != 0 && pos - ref >= 16) [[likely]] {
    // The common item: the short form from 16 or more back, copied in
    // one step of 16 (two for its longest, 17 bytes); the bytes past the
    // match are overwritten later.
    Copy16(d, m);
    if (length > 14) [[unlikely]] Copy16(d + 16, m + 16);
    s += 2;
    return length + 2;
  }
  if (length != 0) {
    length += 2;
    s += 2;
  } else {
    length = s[2];
    s += 3;
    if (length < 3) return 0;
  }
  if (length > n - pos) return 0;
  if (pos - ref >= 16 && n - pos >= length + 32) {
    // Each step reads what the one before wrote when the match overlaps
    // itself.
    Copy16(d, m);
    Copy16(d + 16, m + 16);
    for (size_t k = 32; k < length; k += 16) Copy16(d + k, m + k);
  } else {
    CopyMatch(out, pos, pos - ref, length, n);
  }
  return length;
}

// The match of the fast loop that ends a run of literals, with its code at
// s: files position pos - 2 (when `fileBoth`) and pos - 1, whose bytes are
// the run's last two (`lastTwo`, the lower one at bits 0-7) and the match's
// first two, taken from the match's source rather than read back from the
// bytes just stored; then position pos under the code's hash (an entry is
// only ever filed under the hash of its three bytes, which the match
// repeats). Moves s past the code; answers the match's length, 0 when the
// chunk is damaged.
inline size_t MatchAfterRun(const BYTE*& s, BYTE* out, size_t pos, QWORD lastTwo, bool fileBoth, DWORD* table,
                            DWORD base, size_t n) {
  const DWORD code = static_cast<DWORD>(s[0]) | static_cast<DWORD>(s[1]) << 8;
  // One compare for both ends: an entry at or below the base wraps to a
  // value above any position of this block.
  const DWORD ref = table[code >> 4] - base - 1;
  if (ref >= pos) return 0;
  const QWORD around = lastTwo | static_cast<QWORD>(Load32(out + ref)) << 16;
  const size_t length = FastMatch(s, code, out, pos, ref, n);
  if (length == 0) return 0;
  const QWORD x = around ^ (around >> 12);
  const DWORD v = static_cast<DWORD>(base + pos + 1);
  DWORD sink;  // takes a store that is not to be made, in place of a branch
  *(fileBoth ? table + (x & 0xFFF) : &sink) = v - 2;
  table[(x >> 8) & 0xFFF] = v - 1;
  table[code >> 4] = v;
  return length;
}

size_t DecompressBody(const BYTE* s, const BYTE* se, BYTE* out, size_t n, DWORD* table) {
  const DWORD base = NextBase(table, kDecoderMark, n);

  // A literal met at or past this position starts the plain tail: every
  // item left is a literal, whatever its control bit says.
  const size_t tailStart = n > kTailLiterals ? n - kTailLiterals : 0;
  size_t pos = 0;
  size_t filed = 0;  // next position to enter into the table
  DWORD control = 1;
  // The two bytes that end the last run of literals (the lower one is
  // stale after a run of one, which is then never filed).
  QWORD lastTwo = 0;

  // The fast loop takes the items whose reads and writes lie well inside
  // both buffers, and checks per item only what a damaged chunk can fail.
  // Each item does what the careful loop below would do with it, which
  // takes over between any two items: the last 40-odd positions, the end of
  // the chunk, a word without a sentinel or of the sentinel alone.
  if (tailStart >= kFastOutMargin && static_cast<size_t>(se - s) > kFastInMargin) {
    const size_t posEnd = tailStart - kFastOutMargin;
    const BYTE* const sEnd = se - kFastInMargin;
    DWORD sink[1];  // takes a store that is not to be made, in place of a branch
    // Set while positions before pos wait for the bytes of the next item:
    // after a run the control word or the fast loop's room cut short.
    // Without it nothing waits (filed == pos), which `filed` is then only
    // told when the loop ends.
    bool waiting = false;
    while (pos <= posEnd && s < sEnd) {
      if (control == 1) {
        // A word without the sentinel, or of the sentinel alone (whose one
        // item, a match, leaves nothing to shift), the careful loop reads
        // and takes. Any other word keeps a set bit in `control` to its
        // last item, so a run here always ends before the sentinel.
        const DWORD word = Load32(s);
        if (word <= 1) break;
        control = word;
        s += 4;
      }
      if (control & 1) {
        // A match after a match, or first in a word or the block.
        control >>= 1;
        const DWORD code = static_cast<DWORD>(s[0]) | static_cast<DWORD>(s[1]) << 8;
        // One compare for both ends: an entry at or below the base wraps to
        // a value above any position of this block.
        const DWORD ref = table[code >> 4] - base - 1;
        if (ref >= pos) return 0;
        const size_t length = FastMatch(s, code, out, pos, ref, n);
        if (length == 0) return 0;
        table[code >> 4] = static_cast<DWORD>(base + pos + 1);
        pos += length;
        continue;
      }

      // A run of literals up to the next set bit, at most 31 (the sentinel
      // stops it), copied as one fixed 32-byte block. Its positions pos ..
      // pos + run - 3 take their bytes from the chunk, never from the output
      // just stored.
      const size_t run = static_cast<size_t>(std::countr_zero(control));
      std::memcpy(out + pos, s, 32);
      FileRun(s, run, static_cast<DWORD>(base + pos + 1), table);
      s += run;
      pos += run;
      control >>= run;
      if (control == 1 || pos > posEnd || s >= sEnd) [[unlikely]] {
        // The run's last two positions (one after a run of one) wait for
        // the bytes of the next item, which may be a run the word goes on
        // with, itself cut short again.
        filed = pos - std::min<size_t>(run, 2);
        lastTwo = Load16(s - 2);
        waiting = true;
        while (waiting && control == 1 && pos <= posEnd && s < sEnd) {
          const DWORD word = Load32(s);
          if (word <= 1) break;
          control = word;
          s += 4;
          if ((control & 1) == 0) {
            // Positions filed .. pos - 1 take their bytes from lastTwo and
            // from the run's first bytes.
            const size_t runOn = static_cast<size_t>(std::countr_zero(control));
            std::memcpy(out + pos, s, 32);
            const QWORD w = lastTwo | static_cast<QWORD>(Load32(s)) << 16;
            const QWORD x = w ^ (w >> 12);
            const DWORD v = static_cast<DWORD>(base + pos + 1);
            *(filed + 2 <= pos ? table + (x & 0xFFF) : sink) = v - 2;
            *(runOn >= 2 ? table + ((x >> 8) & 0xFFF) : sink) = v - 1;
            FileRun(s, runOn, v, table);
            s += runOn;
            pos += runOn;
            if (filed + 2 < pos) filed = pos - 2;
            lastTwo = runOn >= 2 ? Load16(s - 2) : (lastTwo >> 8 | static_cast<QWORD>(s[-1]) << 8);
            control >>= runOn;
            if (control == 1 || pos > posEnd || s >= sEnd) continue;
          }
          // The match that ends the wait, filing positions filed .. pos - 1.
          control >>= 1;
          const size_t length = MatchAfterRun(s, out, pos, lastTwo, filed + 2 <= pos, table, base, n);
          if (length == 0) return 0;
          pos += length;
          waiting = false;
        }
        // Still waiting: the careful loop goes on from here.
        if (waiting) break;
        continue;
      }
      // The match that ends the run, filing pos - 2 (after a run of two or
      // more) and pos - 1 with the run's last two bytes read from the chunk.
      control >>= 1;
      const size_t length = MatchAfterRun(s, out, pos, Load16(s - 2), run >= 2, table, base, n);
      if (length == 0) return 0;
      pos += length;
    }
    if (!waiting) filed = pos;
  }

  while (pos < n) {
    if (control == 1) {
      if (se - s < 4) return 0;
      control = Load32(s);
      s += 4;
    }
    if (control & 1) {
      control >>= 1;
      if (se - s < 2) return 0;
      const DWORD code = static_cast<DWORD>(s[0]) | static_cast<DWORD>(s[1]) << 8;
      size_t length = code & 0xF;
      if (length != 0) {
        length += 2;
        s += 2;
      } else {
        if (se - s < 3) return 0;
        length = s[2];
        s += 3;
        if (length < 3) return 0;
      }
      const DWORD entry = table[code >> 4];
      // An entry of an earlier block, or one not below the match, refers to
      // a position before any data of this block.
      if (entry <= base || entry - base > pos) return 0;
      const DWORD ref1 = entry - base;
      if (length > n - pos) return 0;
      // The positions still to file lie at pos - 2 to pos: their bytes are
      // the last two literals and the match's first three, taken from
      // registers and the match's source rather than read back from the
      // bytes just stored, which would stall the load.
      const QWORD around = lastTwo | static_cast<QWORD>(Read24(out + (ref1 - 1))) << 16;
      CopyMatch(out, pos, pos - (ref1 - 1), length, n);
      for (; filed <= pos; ++filed) {
        table[Hash3(static_cast<DWORD>(around >> ((filed + 2 - pos) * 8)))] = static_cast<DWORD>(base + filed + 1);
      }
      pos += length;
      filed = pos;
      continue;
    }

    if (pos >= tailStart) {
      while (pos < n) {
        if (control == 1) {
          if (se - s < 4) return 0;
          s += 4;
          control = 0x80000000u;
        }
        if (s >= se) return 0;
        out[pos++] = *s++;
        control >>= 1;
      }
      break;
    }

    // A run of literals: up to the next match bit or the sentinel. A word
    // without a sentinel makes everything after it a literal.
    size_t run = control == 0 ? n - pos : static_cast<size_t>(std::countr_zero(control));
    // Only steps of four that start before the tail run here.
    const size_t fastRoom = ((tailStart - pos) + 3) & ~size_t{3};
    const size_t take = std::min(run, fastRoom);
    if (static_cast<size_t>(se - s) < take) return 0;
    if (take <= 32 && se - s >= 32 && n - pos >= 32)
      std::memcpy(out + pos, s, 32);  // a fixed-size copy is far cheaper than one of `take` bytes
    else
      std::memcpy(out + pos, s, take);
    s += take;
    pos += take;
    lastTwo = take >= 2 ? static_cast<QWORD>(s[-2] | s[-1] << 8) : (lastTwo >> 8 | static_cast<QWORD>(s[-1]) << 8);
    if (control != 0) control >>= take;
    // The fast steps end at least eight bytes before the end, so a four-byte
    // read at a filed position stays inside the output. Positions inside the
    // run take their bytes from the chunk, not from the bytes just stored
    // (a load from a store still under way stalls); the chunk holds a byte
    // past the run unless it was cut short.
    const size_t runStart = pos - take;
    for (; filed + 3 <= pos && filed < runStart; ++filed) FileHash(Read24(out + filed), filed, table, base);
    if (s < se) {
      const BYTE* run0 = s - take;
      for (; filed + 3 <= pos; ++filed) FileHash(Read24(run0 + (filed - runStart)), filed, table, base);
    }
    for (; filed + 3 <= pos; ++filed) FileHash(Read24(out + filed), filed, table, base);
  }
  return n;
}

}  // namespace

size_t LzCompressBlock(const void* source, void* destination, size_t length, void* workMemory) {
  if (source == nullptr || destination == nullptr || workMemory == nullptr) return 0;
  if (length == 0 || length > kLzMaxBlockLength) return 0;
  const BYTE* in = static_cast<const BYTE*>(source);
  BYTE* chunk = static_cast<BYTE*>(destination);
  const size_t header = length < kShortHeaderLimit ? 3 : 9;

  size_t body = CompressBody(in, length, chunk + header, TableOf<EncoderSlot>(workMemory));
  BYTE flags = 0x05;
  if (body == 0 || body >= length) {
    CopyBytes(chunk + header, in, length);
    body = length;
    flags = 0x04;
  }
  const size_t total = header + body;
  WriteHeader(chunk, flags, total, length);
  return total;
}

size_t LzDecompressBlock(const void* chunk, size_t chunkLength, void* destination,
                         size_t destinationCapacity, void* workMemory) {
  if (chunk == nullptr || chunkLength == 0) return 0;
  const BYTE* c = static_cast<const BYTE*>(chunk);
  const size_t header = LzChunkHeaderLength(c[0]);
  if (chunkLength < header) return 0;
  const size_t total = LzChunkLength(c);
  const size_t plain = header == 9 ? Load32(c + 5) : c[2];
  if (total < header || total > chunkLength) return 0;
  if (plain == 0 || plain > destinationCapacity || destination == nullptr) return 0;
  BYTE* out = static_cast<BYTE*>(destination);

  if ((c[0] & 0x01) == 0) {
    if (total - header != plain) return 0;
    CopyBytes(out, c + header, plain);
    return plain;
  }
  if (workMemory == nullptr) return 0;
  return DecompressBody(c + header, c + total, out, plain, TableOf<DWORD>(workMemory));
}

size_t LzChunkLength(const void* chunk) {
  const BYTE* c = static_cast<const BYTE*>(chunk);
  return (c[0] & 0x02) ? Load32(c + 1) : c[1];
}
