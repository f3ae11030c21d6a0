/*
 * Thin adapters between the volume routines and the helpers that do the work: drive numbers 1 to
 * 26 become letters A to Z, and file-system names become codes. No state is kept.
 */
#include "imgcore/VolumeAccess.h"

#include "imgcore/disk/DiskTools.h"
#include "imgcore/disk/VolumeProbe.h"
#include "platform/paths/PathMap.h"
#include "platform/snapshot/VolumeSnapshot.h"

namespace imgcore {

std::optional<std::string> RawVolumePath(int drive) {
  if (drive < 1 || drive > 26) return std::nullopt;
  return platform::RawVolumeOfDrive(static_cast<char16_t>(u'A' + drive - 1));
}

DWORD FileSystemCodeOfBootSector(const BYTE* s) {
  return FileSystemCodeOfName(platform::FromUtf8(FileSystemNameOfBootSector(s)));
}

DWORD GetVolumeFileSystemCode(const CString& rootPath) { return static_cast<DWORD>(GetFileSystemCode(rootPath)); }

}  // namespace imgcore
