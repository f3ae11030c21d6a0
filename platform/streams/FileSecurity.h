// Owner, group, mode and POSIX ACLs of an open file, read from and applied
// to its descriptor, and their security record form (BackupStreamFormat.h).
// Plain values and stateless functions; any thread. The calls act with the
// calling thread's file-system identity and capabilities.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/streams/BackupStreamFormat.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

namespace platform {

struct FileSecurity {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;                              // 07777 bits
  std::vector<SecurityAclEntry> accessAcl;      // empty: the mode says it all
  std::vector<SecurityAclEntry> defaultAcl;     // folders; empty: none
};

// 0 or a Win32 code. `st` is the open file's own stat. A file system
// without ACLs gives the mode alone.
// noAccessAcl: the file's xattr names were just listed without an access
// ACL among them, so it is not looked for again.
DWORD ReadFileSecurity(int fd, const struct stat& st, FileSecurity* out, bool noAccessAcl = false);

// Owner and group first (ERROR_INVALID_OWNER 1307 / ERROR_INVALID_PRIMARY_GROUP
// 1308 when the thread may not give the file away), then the mode, then the
// ACLs (5 when refused; 50 when an extended ACL meets a file system without
// ACLs). An owner that is already right is not set again, so a user restores
// their own files without rights.
DWORD ApplyFileSecurity(int fd, bool directory, const FileSecurity& security);
// The same for a restore with the restoring user's own rights: an owner or
// group the thread may not give (another's uid, a group it is not in) is
// left as it is, and its set-id bit cleared; the part it may give is set,
// and the rest applied. *kept says whether anything was left.
DWORD ApplyFileSecurityKeepingOwner(int fd, bool directory, const FileSecurity& security, bool* kept);
// Either of the two (kept null: the first) for a file whose owner, group
// and mode the caller read just now (`known`): no look-up of its own;
// noAcl: the caller knows the file has no ACL beyond its mode.
DWORD ApplyFileSecurityKnown(int fd, bool directory, const FileSecurity& security, const struct stat& known,
                             bool noAcl, bool* kept);

std::vector<BYTE> EncodeSecurityRecord(const FileSecurity& security);
// False for a body that is not exactly one well-formed record.
bool DecodeSecurityRecord(const BYTE* data, std::size_t size, FileSecurity* out);

}  // namespace platform
