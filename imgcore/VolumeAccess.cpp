#include "imgcore/VolumeAccess.h"

#include "imgcore/disk/DiskTools.h"
#include "imgcore/disk/VolumeProbe.h"
#include "platform/paths/PathMap.h"

namespace imgcore {

std::optional<std::string> RawVolumePath(int drive) {
  if (drive < 1 || drive > 26) return std::nullopt;
  auto entry = platform::FindDrive(static_cast<char16_t>(u'A' + drive - 1));
  if (!entry) return std::nullopt;
  const std::string& raw = !entry->image.empty() ? entry->image : entry->device;
  if (raw.empty()) return std::nullopt;
  return raw.front() == '/' ? raw : platform::UnderMachineRoot(raw);
}

DWORD FileSystemCodeOfBootSector(const BYTE* s) {
  return FileSystemCodeOfName(platform::FromUtf8(FileSystemNameOfBootSector(s)));
}

DWORD GetVolumeFileSystemCode(const CString& rootPath) { return static_cast<DWORD>(GetFileSystemCode(rootPath)); }

}  // namespace imgcore
