// The ISO 9660 file system of a simulated disc session, written and read by
// the drive layer itself. Free functions over an open image file; no state.
//
// Layout of a session starting at block S (S a multiple of 32):
//   S .. S+15    system area, zero
//   S+16         primary volume descriptor (volume space size = the
//                session's own blocks, E - S)
//   S+17         volume descriptor set terminator
//   S+18, S+19   type L and type M path tables (the root alone)
//   S+20 .. S+31 zero
//   S+32 ..      file data in writing order, each file contiguous and
//                starting on a block of its own
//   D .. E-1     the root directory, after the data: records of every file
//                of the disc (earlier sessions' files too) with Rock Ridge
//                names (SP and ER in the root's "." record; PX, TF, NM)
// Blocks 0..31 hold a copy of the newest session's blocks S..S+31 with the
// volume space size E, the superblock a reader of an image file looks at
// first; the sessions follow one another at 32-block boundaries, each found
// from the one before by its size. Extents are absolute block numbers.
// Files lie in the root only.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr DWORD kIsoBlock = 2048;
constexpr DWORD kIsoHeaderBlocks = 32;          // S .. S+31
constexpr size_t kIsoMaxNameBytes = 120;        // UTF-8 bytes of one file name
constexpr uint64_t kIsoMaxFileBytes = 0xFFFFF800u;  // one extent

struct IsoFile {
  std::u16string name;
  DWORD start = 0;         // first block
  uint64_t size = 0;       // bytes
  int64_t mtime = 0;       // seconds since 1970, UTC
};

// Whether the name can be a file of the disc: 1..kIsoMaxNameBytes of UTF-8,
// no separators, no control characters, not "." or "..".
bool IsValidIsoName(std::u16string_view name);

// Whole positioned transfers on a disc image: false on an error or a short
// transfer at the end of the file.
bool WriteImageAt(int fd, const void* data, size_t n, uint64_t offset);
bool ReadImageAt(int fd, void* data, size_t n, uint64_t offset);

// Blocks of the root directory that lists these files.
DWORD IsoDirectoryBlocks(const std::vector<IsoFile>& files);

// The files of the session whose descriptors lie at sessionStart + 16.
// kOptDeviceIoError for anything that is not a sound session of this layout
// (never reads outside the image, never allocates more than the image holds).
// bootCatalog, when given, receives the block of the session's El Torito
// boot catalog (0 when the session has no boot record).
DWORD ReadIsoSession(int fd, DWORD sessionStart, std::vector<IsoFile>& files, DWORD* bootCatalog = nullptr);
// The same over any medium of imageBytes: `read` answers whole transfers
// (false on an error or past the end), as ReadImageAt.
using IsoReader = std::function<bool(void* data, size_t n, uint64_t offset)>;
DWORD ReadIsoSession(const IsoReader& read, uint64_t imageBytes, DWORD sessionStart, std::vector<IsoFile>& files,
                     DWORD* bootCatalog = nullptr);

// Writes the root directory at dirStart, the session's header blocks and
// the superblock copy at 0..31; sessionEnd = dirStart + directory blocks.
// With a boot catalog block, an El Torito boot record pointing at it
// follows the primary descriptor (S+17; the terminator and the path tables
// move one block on).
DWORD WriteIsoSession(int fd, DWORD sessionStart, DWORD dirStart, const std::vector<IsoFile>& files,
                      std::string_view volumeId, DWORD& sessionEnd, DWORD bootCatalog = 0);

// The El Torito boot catalog block at `catalogBlock`: an x86 validation
// entry and a bootable no-emulation default entry loading four 512-byte
// sectors from `imageBlock`.
DWORD WriteBootCatalog(int fd, DWORD catalogBlock, DWORD imageBlock);

}  // namespace platform
