// Disk images for the image source page's tests, window test and benchmark:
// sparse files partitioned by sfdisk, FAT volumes written by mkfs.fat at
// their partition's offset, raw table sectors written by hand for the
// hostile cases, and what `sfdisk -J` reads back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagetest {

// A sparse file of `bytes` bytes (an existing one is cut to it).
void MakeSparseFile(const std::string& path, std::uint64_t bytes);
// sfdisk over the image with `script` on its standard input; throws on failure.
void Sfdisk(const std::string& image, const std::string& script);
// mkfs.fat over `sectors` sectors at `start` of the image.
void MakeFat(const std::string& image, std::uint64_t start, std::uint64_t sectors, const std::string& label);
// The bytes [offset, offset + count) of a file into a file of their own.
void CopyRange(const std::string& from, std::uint64_t offset, std::uint64_t count, const std::string& to);
// Writes `bytes` at `offset` of an existing file.
void WriteAt(const std::string& path, std::uint64_t offset, const std::string& bytes);

// A 512-byte table sector with up to four entries and the signature.
struct TableEntry {
  std::uint8_t type = 0;
  std::uint32_t start = 0, count = 0;
};
std::string TableSector(const std::vector<TableEntry>& entries);

// One partition as `sfdisk -J` lists it.
struct SfdiskPartition {
  int number = 0;
  std::uint64_t start = 0, size = 0;
  int type = 0;
  bool operator==(const SfdiskPartition&) const = default;
};
std::vector<SfdiskPartition> SfdiskJson(const std::string& image);
// The output of `sfdisk -J image` as it is (for the benchmark).
std::string SfdiskJsonText(const std::string& image);

}  // namespace imagetest
