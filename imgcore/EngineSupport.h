// The image engine's small shared routines: folders, dates and the packed
// time stamp of image headers, the image password scrambler, file
// positions, platform checks, keep-awake, the job-in-progress flag, the list
// of already-compressed file types, free space and the update-sequence
// fix-up of NTFS records. Paths are Windows form. Stateless apart from the
// keep-awake flag; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <string>

namespace platform {
class FileHandle;
}

namespace imgcore {

// The data folder, created when missing (common/DataFolder.h).
CString GetAppDataFolder();
// The folder of the running program, without the trailing backslash, into
// `buffer` (cut to fit, terminated); the buffer is left as it is when the
// program's path cannot be named.
void GetModuleFolder(char16_t* buffer, DWORD size);

// 0 when the folder exists afterwards; -1 with the last error otherwise.
// Missing parents are created only when the folder's own create answers
// path-not-found.
int CreateDirectoryTree(const CString& path);
// Creates the folder, its parents first when needed; no result.
void CreateDirectoryRecursive(const CString& path);
// Removes the folder with everything in it; errors are ignored. Symbolic
// links are removed, never followed.
void DeleteDirectoryTree(const CString& path);

// "mm/dd/yy" and "h:mm:ss AM|PM" of a UTC FILETIME in local time; empty
// when the time is not valid.
void FormatDateText(CString& text, const FILETIME& time);
void FormatTimeText(CString& text, const FILETIME& time);
bool IsValidDate(int year, int month, int day, int hour, int minute, int second);
// False when the time cannot be converted to a calendar time, else
// IsValidDate of it.
bool IsValidFileTime(const FILETIME& time);

// The 6-byte time stamp of image headers: byte 0 is 0, bytes 1..5 one
// big-endian 40-bit number of year & 0xFF (8 bits), month (4), weekday (3),
// day (5), hour (5), minute (6), second (6).
void PackSystemTime(const SYSTEMTIME& time, BYTE out[6]);

// False when the name holds one of \ / : * ? " < > |.
bool IsValidFileName(const CString& name);

// The scrambler key: the system's one 18-character key, read from the machine
// setting that the job-password scrambler uses (jobdef/JobPassword.h).
CString ScramblerKey();
// Image header password: key units times 4, whole blocks of 18 units, at
// least one block. A text shorter than 18 units is first padded with zero
// units to 18, so the block never runs past the text.
void ScramblePassword(std::u16string& units);
// The inverse over length / 18 whole blocks (none for fewer than 18 units).
void UnscramblePassword(char16_t* units, std::size_t length);
// Stored credentials: unit i with key character i mod 18 over the whole text.
void UnscrambleStoredCredential(char16_t* units, std::size_t length);

// 64-bit positioning: the new or current position, -1 on failure.
LONGLONG SeekFile64(platform::FileHandle& handle, LONGLONG distance, DWORD method);
LONGLONG GetFilePosition64(platform::FileHandle& handle);

// The platform checks of the engine. This system is no Windows 9x; the
// other three are settings (DWORD values "WindowsServer2003", "Windows7" and
// "Wow64" under kPlatformChecksKey, 0 when missing), as the boot records of
// disks depend on them.
inline constexpr char16_t kPlatformChecksKey[] = u"SOFTWARE\\Morvane Holdwerks\\Qvr Ferrowell! 4\\Platform";
bool IsWin9x();
bool IsWindowsServer2003();
bool IsWindows7();
bool IsWow64();

// Records the flag; the platform has no execution-state call, so the answer
// is always 0x80000000.
DWORD KeepAwake(bool on);
bool IsKeepAwake();

// Writes the 1-byte binary value "InProgress" under the machine key
// "SOFTWARE\Morvane Holdwerks\Qvr Ferrowell! 4"; the registry status, which
// is ERROR_FILE_NOT_FOUND when the key does not exist (it is not created).
DWORD SetInProgressFlag(BYTE value);
inline constexpr char16_t kInProgressKey[] = u"SOFTWARE\\Morvane Holdwerks\\Qvr Ferrowell! 4";

// The text after the last "." is one of the 16 already-compressed types.
bool IsCompressedFileType(const CString& path);

// Reads a block and writes what was read until a read answers 0; the read
// callback may change *size for the next calls. Answers the last read (0).
using BlockReader = DWORD (*)(BYTE* buffer, DWORD* size, void* context);
using BlockWriter = void (*)(const BYTE* buffer, DWORD count, void* context);
DWORD CopyStoredBlocks(BlockReader read, BlockWriter write, BYTE* buffer, void* context, DWORD size);

// Free bytes for a file written at `path`: below 4 GiB the volume's free
// bytes; else 0xFFFBFFFF on FAT32, the caller's available bytes otherwise.
// 0 on failure. The query is retried as the console user.
ULONGLONG GetFreeSpaceForPath(const CString& path);

// Syncs the folder that holds `path` through the file layer, so that the
// names that renames gave the set's files are on the disk as their data
// is. False with the last error when the disk refused it.
bool SyncFolderOf(const CString& path);
// How much a set file's writer writes between two hints that start the
// written data on its way to the disk (sync_file_range), so that the sync
// at the file's close waits for little.
inline constexpr ULONGLONG kWriteBehindBytes = 8ull << 20;

// An NTFS record's update sequence: `recordSize` 1024, 2048 or 4096, the
// sequence array at `sequenceOffset` (sequence number, then one replacement
// value per sector). 1 when every sector's check word matched and was
// replaced, 0 when one differs (the record is left unchanged), 1 without a
// change for other record sizes.
int FixUpdateSequence(DWORD recordSize, DWORD sequenceOffset, BYTE* record);

}  // namespace imgcore
