// A stand-in of the image engine library for the panel's tests, answering
// from the test's own files so that each case can hand the panel hostile
// records:
// - GetInfo: the first 107 bytes of the image file; a file named "*.bad"
//   fails;
// - GetFilePassword: the text of "<image>.pw" (none: no password);
// - GetQpsInfo: lines of the set file, "count <n> <letter>" for n present
//   partitions, or "<present> <letter> <total> <used> <fs> <path>" where
//   the path "FULL260" fills all 260 units with no terminator; a line
//   "fail" fails after the records were made.
#include "imgcore/SetLocation.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Narrow(const char16_t* path) {
  std::string out;
  for (; path && *path; ++path) out.push_back(static_cast<char>(*path));
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetInfo(const char16_t* imagePath, BYTE* buffer) {
  if (!buffer) return -1;
  std::memset(buffer, 0, 107);
  const std::string path = Narrow(imagePath);
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bad") == 0) return -1;
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(buffer), 107);
  return in.gcount() == 107 ? 0 : -1;
}

#ifndef STUB_WITHOUT_PASSWORD_AND_SET
__attribute__((visibility("default"))) int GetFilePassword(const char16_t* imagePath, char16_t* buffer, DWORD* size) {
  if (!buffer || !size || *size < 50) return -1;
  std::ifstream in(Narrow(imagePath) + ".pw");
  std::string text;
  std::getline(in, text);
  DWORD n = 0;
  for (; n < text.size() && n < *size; ++n) buffer[n] = static_cast<char16_t>(text[n]);
  if (n < *size) buffer[n] = 0;
  return static_cast<int>(n);
}

__attribute__((visibility("default"))) int GetQpsInfo(const char16_t* path, DiskSetInfo** record) {
  if (!record) return -1;
  auto* info = new DiskSetInfo;
  *record = info;
  std::ifstream in(Narrow(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "fail") return -1;
    if (first == "count") {
      unsigned long n = 0;
      char letter = 'C';
      words >> n >> letter;
      for (unsigned long i = 0; i < n; ++i) {
        auto* p = new PartitionImageInfo;
        p->imaged = 1;
        p->driveLetter = static_cast<char16_t>(letter);
        p->usedBytes = 1;
        p->totalBytes = 2;
        p->fileSystem = 2;
        info->partitions.push_back(p);
      }
      continue;
    }
    auto* p = new PartitionImageInfo;
    p->imaged = static_cast<DWORD>(std::stoul(first));
    std::string letter, imagePath;
    words >> letter >> p->totalBytes >> p->usedBytes >> p->fileSystem >> imagePath;
    p->driveLetter = letter.empty() ? 0 : static_cast<char16_t>(letter[0]);
    if (imagePath == "FULL260") {
      for (auto& c : p->path) c = u'x';
    } else {
      for (std::size_t i = 0; i < imagePath.size() && i < 259; ++i) p->path[i] = static_cast<char16_t>(imagePath[i]);
    }
    info->partitions.push_back(p);
  }
  info->partitionCount = static_cast<DWORD>(info->partitions.size());
  info->diskBytes = 1ULL << 30;
  return 0;
}
#endif

}  // extern "C"
