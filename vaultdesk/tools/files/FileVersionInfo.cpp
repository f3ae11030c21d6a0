/*
 * Pulls a version text out of an ELF file, or a number out of a data file's header, and puts such
 * texts in order. VersionNote holds the ELF walk and takes its bytes through a ReadAt callback, so
 * an image in memory and an open file follow one path: identification bytes, full header, section
 * table, then the note sections, which go to ScanNotes. The callbacks check each range against the
 * total size again, apart from the walk's own checks. CompareVersions needs no file; it splits
 * both texts with VersionParts.
 */
#include "vaultdesk/tools/files/FileVersionInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

namespace vaultdesk::tools {
namespace {

constexpr std::uint32_t kShtNote = 7;
// Note sections of a program are small; a larger one is not ours.
constexpr std::uint64_t kMaxNoteSection = 1u << 20;
constexpr std::uint64_t kMaxSections = 65535;

// Reads `size` bytes at `offset` into `out`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t size, std::string& out)>;

struct Endian {
  bool big = false;
  // Built byte by byte, so neither the host's byte order nor the alignment of `p` matters. The
  // bytes 01 02 give 0x0201 in little order and 0x0102 in big order. `bytes` may be at most 8.
  std::uint64_t Get(const unsigned char* p, int bytes) const {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const int shift = big ? (bytes - 1 - i) * 8 : i * 8;
      v |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    return v;
  }
};

// Rounds up to a multiple of 4: 9 becomes 12, 8 stays 8.
std::uint64_t Align4(std::uint64_t v) { return (v + 3) & ~std::uint64_t{3}; }

// The notes of one section: namesz, descsz, type, then the padded name and
// description.
std::optional<std::string> ScanNotes(const std::string& bytes, const Endian& e) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t size = bytes.size();
  std::uint64_t at = 0;
  // `at` never passes `size`, so the subtraction cannot wrap. A tail under 12 bytes cannot hold
  // the three leading words and ends the scan.
  while (size - at >= 12) {
    const std::uint64_t nameSize = e.Get(p + at, 4), descSize = e.Get(p + at + 4, 4), type = e.Get(p + at + 8, 4);
    at += 12;
    // Compared with what is left rather than added to `at` first; the name must be there with its
    // padding.
    if (Align4(nameSize) > size - at) return std::nullopt;
    const std::uint64_t nameAt = at;
    at += Align4(nameSize);
    if (descSize > size - at) return std::nullopt;
    const std::uint64_t descAt = at;
    // The last description may lack its padding bytes, so the step is cut to what is left and `at`
    // stays within `size`.
    at += std::min(Align4(descSize), size - at);
    const std::string_view name(bytes.data() + nameAt, nameSize);
    // sizeof counts the closing zero, so the stored name must be 9 bytes long, zero included.
    if (type == kVersionNoteType && name == std::string_view(kVersionNoteOwner, sizeof kVersionNoteOwner)) {
      std::string text(bytes.data() + descAt, descSize);
      if (const auto end = text.find('\0'); end != std::string::npos) text.resize(end);
      return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> VersionNote(std::uint64_t fileSize, const ReadAt& read) {
  std::string header;
  // The first 16 bytes come alone because bytes 4 and 5 decide the header's length and byte order.
  // The literal is split since \x would otherwise take the E as another hex digit.
  if (!read(0, 16, header) || std::memcmp(header.data(), "\x7f" "ELF", 4) != 0) return std::nullopt;
  const int elfClass = static_cast<unsigned char>(header[4]);
  const int data = static_cast<unsigned char>(header[5]);
  if ((elfClass != 1 && elfClass != 2) || (data != 1 && data != 2)) return std::nullopt;
  const bool wide = elfClass == 2;
  const Endian e{data == 2};
  if (!read(0, wide ? 64 : 52, header)) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  const std::uint64_t sectionTable = wide ? e.Get(h + 40, 8) : e.Get(h + 32, 4);
  const std::uint64_t entrySize = e.Get(h + (wide ? 58 : 46), 2);
  const std::uint64_t count = e.Get(h + (wide ? 60 : 48), 2);
  const std::uint64_t minEntry = wide ? 64 : 40;
  // An entry may be larger than the standard one but not smaller, or the fixed offsets read below
  // would run into the next entry or past the table.
  if (count == 0 || count > kMaxSections || entrySize < minEntry) return std::nullopt;
  // Both factors are 16-bit values, so the product fits 64 bits. The offset is tested first, which
  // keeps the subtraction from wrapping.
  if (sectionTable > fileSize || count * entrySize > fileSize - sectionTable) return std::nullopt;
  std::string table;
  if (!read(sectionTable, static_cast<std::size_t>(count * entrySize), table)) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto* s = reinterpret_cast<const unsigned char*>(table.data()) + i * entrySize;
    if (e.Get(s + 4, 4) != kShtNote) continue;
    const std::uint64_t offset = wide ? e.Get(s + 24, 8) : e.Get(s + 16, 4);
    const std::uint64_t size = wide ? e.Get(s + 32, 8) : e.Get(s + 20, 4);
    // A section that does not fit is passed over, not fatal: a later one may still hold the
    // version.
    if (size > kMaxNoteSection || offset > fileSize || size > fileSize - offset) continue;
    std::string bytes;
    if (!read(offset, static_cast<std::size_t>(size), bytes)) continue;
    if (auto text = ScanNotes(bytes, e)) return text;
  }
  return std::nullopt;
}

// Opens a regular file for reading without following a planted link to a
// device or a fifo that would block.
int OpenRegular(const std::string& path, std::uint64_t* size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the type and size belong to the very file that
  // is read afterwards.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

bool ReadFully(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    // pread may deliver less than asked, hence the loop. 0 means the file ended early, for
    // instance because it shrank after its size was taken.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> VersionNoteOfElfImage(std::string_view image) {
  return VersionNote(image.size(), [image](std::uint64_t offset, std::size_t size, std::string& out) {
    if (offset > image.size() || size > image.size() - offset) return false;
    out.assign(image.substr(static_cast<std::size_t>(offset), size));
    return true;
  });
}

std::optional<std::string> ReadProgramVersion(const std::string& path) {
  std::uint64_t size = 0;
  const int fd = OpenRegular(path, &size);
  if (fd < 0) return std::nullopt;
  auto text = VersionNote(size, [fd, size](std::uint64_t offset, std::size_t count, std::string& out) {
    if (offset > size || count > size - offset) return false;
    return ReadFully(fd, offset, count, out);
  });
  ::close(fd);
  return text;
}

std::optional<std::string> ReadDataFileVersion(const std::string& path) {
  std::uint64_t size = 0;
  const int fd = OpenRegular(path, &size);
  if (fd < 0) return std::nullopt;
  std::string header;
  // The size test comes first, so a short file is refused without a read.
  const bool whole = size >= kDataFileHeaderSize && ReadFully(fd, 0, kDataFileHeaderSize, header);
  ::close(fd);
  if (!whole) return std::nullopt;
  const Endian little{};
  // Goes through the unsigned type to a signed one, so four FF bytes print as "-1".
  const auto value = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(little.Get(reinterpret_cast<const unsigned char*>(header.data()) + kDataFileVersionOffset, 4)));
  return std::to_string(value);
}

std::array<std::uint32_t, 4> VersionParts(std::string_view text) {
  std::array<std::uint32_t, 4> parts{0, 0, 0, 0};
  std::size_t part = 0;
  std::uint64_t value = 0;
  bool digits = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // Sticks at the largest 32-bit value; since `value` never exceeds it, the multiplication by
      // 10 cannot overflow 64 bits.
      value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 0xFFFFFFFFu);
      digits = true;
    } else if (c == '.') {
      if (part < 4 && digits) parts[part] = static_cast<std::uint32_t>(value);
      // The fourth dot ends the work, so a fifth number is ignored. An empty part keeps its 0:
      // "1..2" gives 1, 0, 2, 0.
      if (++part >= 4) return parts;
      value = 0;
      digits = false;
    } else {
      break;  // what follows is no number
    }
  }
  // The last number has no dot after it and is stored here; "5.2b" gives 5, 2, 0, 0.
  if (part < 4 && digits) parts[part] = static_cast<std::uint32_t>(value);
  return parts;
}

// Missing parts are 0, so "1" equals "1.0", and an empty text equals "0".
int CompareVersions(std::string_view a, std::string_view b) {
  const auto x = VersionParts(a), y = VersionParts(b);
  for (std::size_t i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

}  // namespace vaultdesk::tools
