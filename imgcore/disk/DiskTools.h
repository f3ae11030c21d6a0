// The image engine's questions about a volume and the system tools it runs
// on one: the file-system code and the label of a drive, a file-system check
// (fsck.fat or ntfsfix on the drive's raw volume, started with an argument
// vector, the answer through a pipe on its standard input; no batch or
// answer files anywhere), and automatic mounting, which has nothing to do on
// Linux. The check programs come from settings under the engine's machine key
// ("FatCheckProgram", "NtfsCheckProgram"). Each call blocks until its tool
// has ended; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>
#include <vector>

namespace imgcore {

// "SOFTWARE\Morvane Holdwerks\Qvr Ferrowell! 4\Disk tools" (machine).
extern const char16_t kDiskToolsKey[];

// The code of the volume whose root is "X:\": 3 NTFS, 2 FAT32, 1 FAT12 and
// FAT16, 0 for anything else or a volume that cannot be read. A drive with
// a raw volume answers from its boot sector, one with only a mounted folder
// from the folder's file system.
int GetFileSystemCode(const CString& rootPath);

// The label of drive `drive` (1 = A) as UTF-16 units into `buffer` (at least
// 260 units, zeroed by the caller), without the NUL; TRUE when the volume
// could be read, also when it has no label (the buffer then stays as it was).
BOOL GetVolumeLabel(int drive, char16_t* buffer);

// The check program and its arguments for drive `drive`; empty when the
// drive has no raw volume of its own that the program can take, or the
// file system is neither FAT nor NTFS.
std::vector<std::string> CheckCommand(int drive);
// Runs the check on the drive's raw volume, standard input from /dev/null;
// answers its exit status (also logged), -1 when it could not run.
int RunChkdsk(int drive);
// The same with the answer "Y" fed through a pipe on its standard input.
int RunChkdskScript(int drive);
// New volumes need no mounting step here: TRUE.
BOOL RunDiskpartAutomount();

}  // namespace imgcore
