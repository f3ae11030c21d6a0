// The disc-image library's session builder: opens a write session on a
// drive's disc, creates and writes files in it one at a time (or one
// random-write virtual file), and burns the session as an ISO 9660 file
// system whose directory lists the disc's earlier files too.
//
// Ownership: one object per job; the session it opens lives in the drive
// object and is dropped without burning when this object goes, when the
// drive library ends, or on CloseSession(1, ...). Threading: one thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/optical/OpticalTypes.h"

namespace platform {

class CDrive;
class CDriveEx;

class CNodetree32 {
 public:
  CNodetree32() = default;
  ~CNodetree32();
  CNodetree32(const CNodetree32&) = delete;
  CNodetree32& operator=(const CNodetree32&) = delete;

  // Opens a session on the writer's disc. discName becomes the volume
  // identifier; the other values choose nothing in this library. 1015
  // without a disc, 14 on a closed disc, 2 when no file would fit, 1002
  // while another session is open on the drive. With a boot image (a path
  // in Windows or Linux form) a disc that does not boot yet gets it: an El
  // Torito catalog "BOOT.CAT" and the image under its own name, the
  // session's first files (15 when it cannot be opened, 2 when it does not
  // fit). A disc that boots keeps its boot record in every later session.
  DWORD OpenSession(CDrive* writer, int a, const char16_t* discName, int b, BYTE speed, BYTE writeMethod, int c, int d,
                    int e, int f, const char16_t* tempFolder, int g, const char16_t* bootImage, int h, void* callback,
                    void* context, BYTE* out);

  // Creates the session's next file. 3 when this session holds a file of
  // that name; a name that an earlier session holds is handed back changed
  // ("NAME~1.EXT"), so the earlier file stays on the disc.
  DWORD VP_CreateFile(CString& name, int a, int b, int c, int sameSession);
  // Appends to the open file; a zero-length write answers 0. 2 when the
  // data would not fit on the disc, 1014 when the disc write fails.
  DWORD VP_WriteFile(const void* data, DWORD size, DWORD* written);
  ULONGLONG VP_GetCurrentFileSize();
  // Closes the open file; with a name the file takes that name.
  DWORD VP_CloseFile(const char16_t* finalName);

  // The random-write virtual file: raw blocks of the session from the
  // start address, outside the directory. With the drive's random_data and
  // random_link setting its data skip a run of link blocks after every
  // random_data blocks; each write fills the slots (valid 1, first, last
  // block of a run) with the runs it crossed, in disc order; runs beyond
  // the slots come with the next write or the close (200 when even the
  // close cannot hand them all out).
  DWORD VP_Open(DWORD* startAddress);
  DWORD VP_Write(const void* data, DWORD size, DWORD* written, LINK_BLOCK_INFO* links, int count);
  DWORD VP_Close(LINK_BLOCK_INFO* links, int count);
  // Bytes of the session's data so far.
  ULONGLONG VP_GetCurrentSize();

  // abandon 0: burn the session (an open file is closed under its name);
  // keepOpen 1 leaves the disc appendable, 0 closes it. abandon 1: drop the
  // session without burning. 0 when no session is open.
  DWORD CloseSession(int abandon, int b, int keepOpen);

  // Where a file of the disc's last session (or of the session open on
  // that drive) lies: start block, size, and the data and link blocks per
  // packet of that session's packet-written files (0 and 0 for contiguous
  // files). 15 when there is no such file.
  DWORD GetFileCDInfo(CDrive* writer, int blocksPerRead, const char16_t* name, DWORD* startBlock, ULONGLONG* size,
                      BYTE* packetBlocks, BYTE* linkBlocks);

  // The medium-type code of the disc in the drive of the session this object
  // opened last, open or closed since; kMediumNone before any session, when
  // that drive holds no disc or the drive library has ended.
  BYTE GetCurrentMediumType();

 private:
  CDriveEx* m_drive = nullptr;      // the drive of the open session
  CDriveEx* m_lastDrive = nullptr;  // the drive of the last session opened
};

}  // namespace platform
