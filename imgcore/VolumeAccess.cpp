#include "imgcore/VolumeAccess.h"

#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

namespace imgcore {

namespace {

constexpr long kMsdosMagic = 0x4d44;
constexpr long kNtfsMagic = 0x5346544e;

WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

}  // namespace

std::optional<std::string> RawVolumePath(int drive) {
  if (drive < 1 || drive > 26) return std::nullopt;
  auto entry = platform::FindDrive(static_cast<char16_t>(u'A' + drive - 1));
  if (!entry) return std::nullopt;
  const std::string& raw = !entry->image.empty() ? entry->image : entry->device;
  if (raw.empty()) return std::nullopt;
  return raw.front() == '/' ? raw : platform::UnderMachineRoot(raw);
}

DWORD FileSystemCodeOfBootSector(const BYTE* s) {
  if (s[510] != 0x55 || s[511] != 0xAA) return kFileSystemOther;
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return kFileSystemNtfs;
  if (Le16(s + 11) == 0 || s[13] == 0) return kFileSystemOther;
  if (Le16(s + 22) == 0 && std::memcmp(s + 82, "FAT32", 5) == 0) return kFileSystemFat32;
  if (Le16(s + 22) != 0 && (std::memcmp(s + 54, "FAT", 3) == 0)) return kFileSystemFat16;
  return kFileSystemOther;
}

DWORD GetVolumeFileSystemCode(const CString& rootPath) {
  if (rootPath.GetLength() < 2 || rootPath[1] != u':') return kFileSystemOther;
  char16_t letter = rootPath[0];
  int drive = (letter | 0x20) - u'a' + 1;
  if (auto raw = RawVolumePath(drive)) {
    int fd = ::open(raw->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kFileSystemOther;
    BYTE sector[512];
    ssize_t got = ::pread(fd, sector, sizeof sector, 0);
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof sector) ? FileSystemCodeOfBootSector(sector) : kFileSystemOther;
  }
  auto folder = platform::ToLinuxPath(rootPath.str());
  struct statfs fs {};
  if (!folder || ::statfs(folder->c_str(), &fs) != 0) return kFileSystemOther;
  if (fs.f_type == kMsdosMagic) return kFileSystemFat32;
  if (fs.f_type == kNtfsMagic) return kFileSystemNtfs;
  return kFileSystemOther;
}

}  // namespace imgcore
