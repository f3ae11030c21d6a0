// libFuzzer target: the volume probe over a made-up volume. The input's
// first 512 bytes are the boot sector, the rest the sectors after it (those
// past the input read as failures): the file-system name, the parameter
// checks, the directory label or NTFS volume name, and the free-space count
// of the FAT or the $Bitmap must never read outside the volume or loop.
#include "imgcore/disk/VolumeProbe.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  std::vector<BYTE> volume(data, data + size);
  const BYTE* boot = volume.data();
  imgcore::VolumeSectorReader read = [&](ULONGLONG sector, DWORD count, BYTE* out) {
    if (count == 0 || count > 65536 || sector > volume.size() / 512 || (sector + count) * 512 > volume.size())
      return false;
    std::memcpy(out, volume.data() + sector * 512, static_cast<std::size_t>(count) * 512);
    return true;
  };
  const char* name = imgcore::FileSystemNameOfBootSector(boot);
  for (DWORD code = 0; code <= 4; ++code) imgcore::CheckBootParameters(boot, code);
  BYTE label[11];
  imgcore::FindFatDirectoryLabel(boot, read, label);
  std::u16string text = imgcore::VolumeLabelOf(boot, read);
  if (text.size() > 65536) std::abort();
  ULONGLONG total = 0, free = 0;
  if (imgcore::VolumeSpaceOf(boot, read, &total, &free) && free > total) std::abort();
  (void)name;
  return 0;
}
