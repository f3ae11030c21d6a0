// An ISO 9660 image file (Rock Ridge or Joliet names through libisofs)
// whose folders and files are copied onto a drive of the drive table, as
// bootable media are made. Owns the loaded image until closed or
// destroyed. One thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <memory>

namespace platform {

// Called after every file with the bytes copied so far and the image's total.
using IsoCopyProgress = void (*)(void* data, ULONGLONG done, ULONGLONG total);

class CISOImageFile {
 public:
  CISOImageFile();
  ~CISOImageFile();
  CISOImageFile(const CISOImageFile&) = delete;
  CISOImageFile& operator=(const CISOImageFile&) = delete;

  // Windows-form path ("C:\Boot\x.iso") or Linux path. 0, or 15 when the
  // file is missing, 411 when it is no ISO image.
  DWORD OpenIsoImageFile(const char16_t* path);
  // Creates the image's folders under the drive's root ("D:" or "D:\").
  DWORD CopyIsoToDir(const char16_t* drive);
  // Copies the image's files there (folders made as needed). Names that
  // could leave the drive's root are refused (200) and nothing of them is written.
  DWORD CopyIsoToFile(const char16_t* drive, IsoCopyProgress progress, void* data);
  DWORD CloseIsoImageFile(int flag);

 private:
  struct Image;
  std::unique_ptr<Image> m_image;
};

}  // namespace platform
