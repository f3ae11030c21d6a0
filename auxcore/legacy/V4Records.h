// The records of version-4 backup sets (the previous product generation),
// read-only: the stored layout, the checks that make a hostile volume safe to
// walk, and one walker that the listing, the restore and the compare share.
// Pure functions over an open CSetFile; one thread per file.
//
// Volume layout: file data | SSET (158) | strings | DIRB records | FILE
// records | ESET (142, the last bytes of the file). Each DIRB and FILE record
// is its fixed part followed by its NUL-terminated ANSI name; a FILE record's
// header names the position of the next record. The SSET and ESET share the
// version-5 block structs (SetBlocks.h) with these meanings:
//   SSET 80 key length code (0 128, 1 192, 2 256 bits), 82 encrypted,
//        92 string 2 bytes, 94 string 1 bytes, 96 password bytes,
//        118 stream kind (2 plain contents, 3 backup stream), 127 list bytes
//   ESET 78 compression (1 stored, 3 component, else DCL implode),
//        92 SSET position, 100 volume number, 102 1 in the last volume,
//        117 password present, 119 volume-name list present, 120 chunk mode
// Strings follow the SSET in the order string 1, string 2, password (when
// ESET 117), volume-name list (when ESET 119: NUL-terminated names, volume
// 1 first, and one more NUL).
#pragma once

#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetFile.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <string>
#include <vector>

#pragma pack(push, 1)

struct V4FolderRecord {
  SetBlockHeader header;  // "DIRB"
  DWORD attributes;
  BYTE lastWriteTime[6];  // local time
  BYTE creationTime[6];
  BYTE unused90[6];
  BYTE lastAccessTime[6];
  DWORD unused102;
  WORD nameBytes;         // NUL included
  WORD unused108;
};

struct V4FileRecord {
  SetBlockHeader header;  // "FILE": 8 next record, 18 file size, 26 data position,
                          // 34 stored size, 42 data offset, 50 volume, 51 span count,
                          // 58 carried value, 62 raw encrypted-stream length
  DWORD attributes;
  BYTE lastWriteTime[6];
  BYTE creationTime[6];
  BYTE unused90[6];
  BYTE lastAccessTime[6];
  DWORD carried102;
  DWORD partCount;
  WORD nameBytes;         // NUL included
  WORD unused112;
};

#pragma pack(pop)

inline constexpr size_t kV4FolderRecordSize = 110;
inline constexpr size_t kV4FileRecordSize = 114;
static_assert(sizeof(V4FolderRecord) == kV4FolderRecordSize);
static_assert(sizeof(V4FileRecord) == kV4FileRecordSize);
static_assert(offsetof(V4FolderRecord, nameBytes) == 106);
static_assert(offsetof(V4FileRecord, partCount) == 106);
static_assert(offsetof(V4FileRecord, nameBytes) == 110);

// Names are read into 260-byte buffers: a stored name (NUL included) has at
// most 259 bytes, a folder's 258 so that the appended backslash fits.
inline constexpr size_t kV4MaxFileName = 259;
inline constexpr size_t kV4MaxFolderName = 258;
inline constexpr size_t kV4MaxString = 259;

inline constexpr int kV4Ok = 0;
inline constexpr int kV4ReadFailed = 1132;
inline constexpr int kV4NotVolume = 8106;

// Reads the ESET (last 142 bytes) and the SSET it points to, checking that
// the SSET lies inside the file before the ESET. `needSsetTag` also requires
// the SSET's type. 0, 8106 (no "ESET" at the end, or too short), 1132.
int ReadV4Blocks(CSetFile& file, EsetBlock* eset, SsetBlock* sset, bool needSsetTag = false);

// The strings behind the SSET as read: the password (ANSI, up to its first
// NUL) and the volume names; `recordsStart` is where the first record stands.
struct V4Strings {
  std::string password;
  std::vector<std::string> volumeNames;
  QWORD recordsStart = 0;
};
// 0 or 1132 (a length that leaves the area before the ESET, a password or a
// name over 259 bytes, a list that does not end in its NUL).
int ReadV4Strings(CSetFile& file, const EsetBlock& eset, const SsetBlock& sset, V4Strings* out);

// Walks the records from `start`: every DIRB, then every FILE record, until
// the first header of another kind. A callback answering false stops the
// walk (result 0). The name given is the stored name up to its NUL (a
// folder's without the backslash). 0, or 1132 on a short read, a name length
// of 0 or over the bound, a record that reaches past the ESET, or a FILE
// record whose next position is not beyond its own name.
struct V4Walker {
  std::function<bool(const V4FolderRecord&, const std::string& name)> onFolder;
  std::function<bool(const V4FileRecord&, const std::string& name, QWORD recordPosition)> onFile;
};
int WalkV4Records(CSetFile& file, const EsetBlock& eset, QWORD start, const V4Walker& walker);

// The 6-byte local time of a record as UTC (zero when it is no date).
FILETIME V4Time(const BYTE stored[6]);
// ANSI text of the set to UTF-16 and back.
CString V4Text(const std::string& ansi);
std::string V4Ansi(const CString& text);
