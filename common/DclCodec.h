// The PKWARE DCL "implode" stream: older backup sets and whole-disk images
// store file data in it. `explode` decodes one stream and `implode` writes
// one, both through read and write callbacks in the library's own calling
// style. Neither keeps state between calls; `explode` works only in the
// caller's work area, `implode` in memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dcl {

// Literal modes (first header byte): plain 8-bit literals, or literals coded
// with the fixed table tuned for text.
inline constexpr unsigned kBinary = 0;
inline constexpr unsigned kAscii = 1;

// Results of explode and implode.
inline constexpr unsigned kOk = 0;
inline constexpr unsigned kInvalidDictSize = 1;
inline constexpr unsigned kInvalidMode = 2;
inline constexpr unsigned kBadData = 3;
inline constexpr unsigned kAbort = 4;

// Size of the work area explode is given.
inline constexpr size_t kExplodeWorkSize = 12596;
// explode asks for this many bytes per read, the first read included.
inline constexpr unsigned kExplodeReadSize = 2048;

// read(buffer, size, context): fills at most *size bytes of buffer and
// answers how many it placed; 0 means no more input.
using ReadFunction = unsigned (*)(char* buffer, unsigned* size, void* context);
// write(buffer, size, context): takes *size decoded (or coded) bytes.
using WriteFunction = void (*)(char* buffer, unsigned* size, void* context);

// Decodes one stream. Answers kOk when the stream's end code was read,
// kInvalidDictSize or kInvalidMode for a bad header, kBadData when the first
// read yields fewer than 5 bytes or a copy reaches before the start of the
// output, kAbort when the input ends before the end code. Reads only when it
// needs more bits, and never past what each read answered; the write function
// sees every decoded byte, also those before a failure.
unsigned explode(ReadFunction read, WriteFunction write, char* workArea, void* context);

// One stream decoded piece by piece, its input arriving in parts that are
// read at different times (a stream cut across discs). Each Decode goes on
// where the last one stopped: kAbort when its input ended before the end
// code (every whole code taken, a code cut by the end of the part kept for
// the next), kOk once the end code is read, kInvalidDictSize, kInvalidMode
// or kBadData as explode; a stream that ended answers the same again. The
// state is plain data: a copy goes on from the same place.
class Exploder {
 public:
  Exploder();
  unsigned Decode(ReadFunction read, WriteFunction write, void* context);

 private:
  std::vector<unsigned char> m_work;  // kExplodeWorkSize: input block and window
  bool m_headerRead = false;
  unsigned m_mode = 0;
  unsigned m_dictBits = 0;
  unsigned m_inPos = 0;
  unsigned m_inLen = 0;
  uint64_t m_bits = 0;
  unsigned m_bitCount = 0;
  unsigned m_outPos = 0;
  unsigned m_flushed = 0;
  uint64_t m_total = 0;
  unsigned m_ended = kAbort;
};

// Codes all of the input (until read answers 0) as one stream in literal mode
// *type (kBinary or kAscii) with a dictionary of *dictSize bytes (1024, 2048
// or 4096). Answers kOk, kInvalidMode or kInvalidDictSize (nothing written).
unsigned implode(ReadFunction read, WriteFunction write, void* context, const unsigned* type,
                 const unsigned* dictSize);

}  // namespace dcl
