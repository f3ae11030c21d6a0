// The stored layout of backup streams, as BackupRead hands them out and
// BackupWrite takes them back. A file becomes a run of records; each is the
// 20-byte head of a WIN32_STREAM_ID, a UTF-16LE name of nameSize bytes (none
// of the streams written here has one) and `Size` bytes of body. All
// little-endian. Plain constants and value helpers; no state.
//
// How a Linux file maps onto the records, in the order they are written:
//   BACKUP_DATA (1)           the file's bytes; folders have none.
//   BACKUP_EA_DATA (2)        the file's "user." extended attributes as a chain
//                             of FILE_FULL_EA_INFORMATION entries (below);
//                             written only when the file has some.
//   BACKUP_SECURITY_DATA (3)  our own security record (below): owner, group,
//                             mode with its special bits, the access ACL and,
//                             for folders, the default ACL. Attribute
//                             STREAM_CONTAINS_SECURITY. Only when security is
//                             asked for.
//   BACKUP_LINK (5)           a later name of a file stored under another
//                             entry of the set: that entry's path, UTF-16LE
//                             without a terminator; the only record.
//   BACKUP_SPARSE_BLOCK (9)   instead of BACKUP_DATA for a file with holes:
//                             one record per data range, its body the
//                             range's 8-byte offset and then its bytes, in
//                             order and not overlapping; a last record of
//                             the offset alone gives the file's size.
//                             Attribute STREAM_SPARSE_ATTRIBUTE.
//   BACKUP_PROPERTY_DATA (6)  a FIFO or a device: our own special-file
//                             record (below), the only record.
//   BACKUP_REPARSE_DATA (8)   a symbolic link's text, its bytes as the link
//                             holds them (no NUL, at most PATH_MAX); the
//                             only record of a link, whose catalog entry
//                             has the reparse-point attribute.
// The attribute word (hidden, archive, ...) is not carried here: it travels
// in the catalog and the restore sets it.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Stream ids of the record head.
inline constexpr DWORD BACKUP_INVALID = 0;
inline constexpr DWORD BACKUP_DATA = 1;
inline constexpr DWORD BACKUP_EA_DATA = 2;
inline constexpr DWORD BACKUP_SECURITY_DATA = 3;
inline constexpr DWORD BACKUP_ALTERNATE_DATA = 4;
inline constexpr DWORD BACKUP_LINK = 5;
inline constexpr DWORD BACKUP_PROPERTY_DATA = 6;
inline constexpr DWORD BACKUP_OBJECT_ID = 7;
inline constexpr DWORD BACKUP_REPARSE_DATA = 8;
inline constexpr DWORD BACKUP_SPARSE_BLOCK = 9;
inline constexpr DWORD BACKUP_TXFS_DATA = 10;

// Stream attribute bits.
inline constexpr DWORD STREAM_NORMAL_ATTRIBUTE = 0;
inline constexpr DWORD STREAM_MODIFIED_WHEN_READ = 1;
inline constexpr DWORD STREAM_CONTAINS_SECURITY = 2;
inline constexpr DWORD STREAM_CONTAINS_PROPERTIES = 4;
inline constexpr DWORD STREAM_SPARSE_ATTRIBUTE = 8;

#pragma pack(push, 4)
struct WIN32_STREAM_ID {
  DWORD dwStreamId;
  DWORD dwStreamAttributes;
  LARGE_INTEGER Size;
  DWORD dwStreamNameSize;
  WCHAR cStreamName[1];
};
#pragma pack(pop)
static_assert(offsetof(WIN32_STREAM_ID, dwStreamId) == 0);
static_assert(offsetof(WIN32_STREAM_ID, dwStreamAttributes) == 4);
static_assert(offsetof(WIN32_STREAM_ID, Size) == 8);
static_assert(offsetof(WIN32_STREAM_ID, dwStreamNameSize) == 16);
static_assert(offsetof(WIN32_STREAM_ID, cStreamName) == 20);

namespace platform {

// Bytes of a record head before the name.
inline constexpr std::size_t kStreamHeaderSize = offsetof(WIN32_STREAM_ID, cStreamName);

// BACKUP_EA_DATA body: entries of this head, the name (nameLength bytes and
// a NUL), then the value; every entry but the last starts on a 4-byte
// boundary (nextEntryOffset counts from the entry's start; 0 ends the chain).
// Names are the full Linux names ("user.comment"), at most 255 bytes; a value
// holds at most 65,535 bytes.
struct EaEntryHeader {
  DWORD nextEntryOffset;
  BYTE flags;
  BYTE nameLength;
  WORD valueLength;
};
static_assert(sizeof(EaEntryHeader) == 8);
static_assert(offsetof(EaEntryHeader, flags) == 4);
static_assert(offsetof(EaEntryHeader, nameLength) == 5);
static_assert(offsetof(EaEntryHeader, valueLength) == 6);

// BACKUP_SECURITY_DATA body: this head, then accessCount and defaultCount
// ACL entries; the body is exactly that long. accessCount 0: the access ACL
// is the mode's own three entries. defaultCount 0: no default ACL.
struct SecurityRecordHeader {
  DWORD magic;         // kSecurityRecordMagic
  WORD version;        // kSecurityRecordVersion
  WORD headerSize;     // sizeof(SecurityRecordHeader)
  DWORD uid;
  DWORD gid;
  DWORD mode;          // permission and special bits (07777); no file type
  WORD accessCount;
  WORD defaultCount;
  DWORD reserved[2];   // zero
};
static_assert(sizeof(SecurityRecordHeader) == 32);
static_assert(offsetof(SecurityRecordHeader, version) == 4);
static_assert(offsetof(SecurityRecordHeader, headerSize) == 6);
static_assert(offsetof(SecurityRecordHeader, uid) == 8);
static_assert(offsetof(SecurityRecordHeader, gid) == 12);
static_assert(offsetof(SecurityRecordHeader, mode) == 16);
static_assert(offsetof(SecurityRecordHeader, accessCount) == 20);
static_assert(offsetof(SecurityRecordHeader, defaultCount) == 22);

// One POSIX ACL entry; tag and permission values are those of the kernel's
// stored ACLs. id is kAclUndefinedId for the tags that name nobody.
struct SecurityAclEntry {
  WORD tag;
  WORD perm;           // 4 read, 2 write, 1 execute
  DWORD id;
};
static_assert(sizeof(SecurityAclEntry) == 8);
static_assert(offsetof(SecurityAclEntry, perm) == 2);
static_assert(offsetof(SecurityAclEntry, id) == 4);

// BACKUP_PROPERTY_DATA body of a FIFO or a character or block device:
// exactly this head. kind is the file type bits (S_IFIFO, S_IFCHR, S_IFBLK).
struct SpecialFileRecord {
  DWORD magic;         // kSpecialRecordMagic
  WORD version;        // kSpecialRecordVersion
  WORD headerSize;     // sizeof(SpecialFileRecord)
  DWORD kind;
  DWORD mode;          // permission and special bits (07777)
  DWORD uid;
  DWORD gid;
  DWORD major;
  DWORD minor;
};
static_assert(sizeof(SpecialFileRecord) == 32);
inline constexpr DWORD kSpecialRecordMagic = 0x314E4C4B;  // "KLN1"
inline constexpr WORD kSpecialRecordVersion = 1;

inline constexpr DWORD kSecurityRecordMagic = 0x31534C4B;  // "KLS1"
inline constexpr WORD kSecurityRecordVersion = 1;
inline constexpr WORD kAclUserObj = 0x01;
inline constexpr WORD kAclUser = 0x02;
inline constexpr WORD kAclGroupObj = 0x04;
inline constexpr WORD kAclGroup = 0x08;
inline constexpr WORD kAclMask = 0x10;
inline constexpr WORD kAclOther = 0x20;
inline constexpr DWORD kAclUndefinedId = 0xFFFFFFFFu;

// Bounds the reader and the writer keep, so that a damaged head can never
// ask for a huge buffer.
inline constexpr std::uint64_t kMaxSecurityBody =
    sizeof(SecurityRecordHeader) + 2ull * 0xFFFF * sizeof(SecurityAclEntry);
inline constexpr std::uint64_t kMaxEaBody = 16ull << 20;
inline constexpr std::size_t kMaxReparseBody = 4096;  // PATH_MAX
inline constexpr std::size_t kSparseOffsetSize = 8;
inline constexpr std::size_t kMaxLinkNameBody = 2 * 32767;

// "The extended attribute table file is full.": attributes too large for the
// EA record (a value over 65,535 bytes, or more than kMaxEaBody in all).
inline constexpr DWORD kErrorEaTableFull = 277;

inline void PutLe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline void PutLe64(BYTE* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline WORD GetLe16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD GetLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
inline std::uint64_t GetLe64(const BYTE* p) {
  return static_cast<std::uint64_t>(GetLe32(p)) | (static_cast<std::uint64_t>(GetLe32(p + 4)) << 32);
}

// A record head in its stored form.
inline void PutStreamHeader(BYTE* out, DWORD id, DWORD attributes, std::uint64_t size, DWORD nameSize) {
  PutLe32(out + offsetof(WIN32_STREAM_ID, dwStreamId), id);
  PutLe32(out + offsetof(WIN32_STREAM_ID, dwStreamAttributes), attributes);
  PutLe64(out + offsetof(WIN32_STREAM_ID, Size), size);
  PutLe32(out + offsetof(WIN32_STREAM_ID, dwStreamNameSize), nameSize);
}

}  // namespace platform
