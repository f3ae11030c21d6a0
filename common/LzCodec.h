// The LZ block codec of the backup sets: QuickLZ 1.4 level 1 without a
// streaming buffer, one self-contained chunk per block (3-byte header below
// 216 plain bytes, 9-byte header from 216 on, raw copy when compression does
// not pay). The work memory belongs to the caller; one call per work memory
// at a time, no other state. It is zeroed before its first use and then left
// as the calls leave it (either direction): it need not be cleared between
// blocks, and a block's chunk does not depend on the blocks before it.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstddef>

// Work memory of a compression (4096-entry hash table plus alignment slack).
inline constexpr size_t kLzWorkMemorySize = 32784;
// Work memory of a decompression; the compression size serves as well.
inline constexpr size_t kLzDecompressWorkSize = 16400;
// A chunk is at most this much larger than its input.
inline constexpr size_t kLzWorstCaseOverhead = 400;
// Longest input one chunk carries (the header's fields are 32 bits).
inline constexpr size_t kLzMaxBlockLength = 0xFFFFFFFFu - kLzWorstCaseOverhead;

// Compresses `length` bytes into one chunk at `destination`, which holds at
// least length + kLzWorstCaseOverhead bytes; answers the chunk's total
// length, 0 for an empty (or over-long) input.
size_t LzCompressBlock(const void* source, void* destination, size_t length, void* workMemory);

// Decodes the chunk at the start of `chunk` (of which `chunkLength` bytes are
// readable) into `destination`; answers the plain length, or 0 when the chunk
// is damaged, does not fit in `chunkLength`, or its plain length exceeds
// `destinationCapacity`. Never reads or writes outside the two buffers.
size_t LzDecompressBlock(const void* chunk, size_t chunkLength, void* destination,
                         size_t destinationCapacity, void* workMemory);

// Header length (3 or 9) of a chunk that starts with `flags`.
inline size_t LzChunkHeaderLength(BYTE flags) { return (flags & 0x02) ? 9 : 3; }

// Total length, header included, of the LZ or cipher chunk whose whole 3- or
// 9-byte header is at `chunk`.
size_t LzChunkLength(const void* chunk);
