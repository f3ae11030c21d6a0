// The "user." extended attributes of an open file, read from and applied to
// its descriptor, and their EA record form (BackupStreamFormat.h). Other
// namespaces are left alone: the ACLs travel in the security record, and
// "trusted.", "security." and "system." are not a user's to carry. The
// file layer's attribute word ("user.keepline.attrib") travels in the
// catalog instead. Stateless; any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <string>
#include <utility>
#include <vector>

namespace platform {

using ExtendedAttributeList = std::vector<std::pair<std::string, std::string>>;

// 0 or a Win32 code; a file system without xattrs gives an empty list.
// kErrorEaTableFull when a value or the whole list is too large for the record.
// *noAccessAcl (when given): the file's names were listed and hold no access
// ACL, so that the ACL need not be looked for again.
// `listedNames` (when given): the file's names as ListExtendedAttributeNames
// gave them just now, so that they are not listed again.
DWORD ReadExtendedAttributes(int fd, ExtendedAttributeList* out, bool* noAccessAcl = nullptr,
                             const std::string* listedNames = nullptr);
// The names of the open file's xattrs, each ended by a NUL (as flistxattr
// gives them): 0, or the errno of the listing (ENOTSUP and the like where
// the file system has none).
int ListExtendedAttributeNames(int fd, std::string* names);
// Sets each attribute; 0 or a Win32 code.
DWORD ApplyExtendedAttributes(int fd, const ExtendedAttributeList& list);

std::vector<BYTE> EncodeEaRecord(const ExtendedAttributeList& list);
// False for a body that is not a well-formed chain of "user." entries.
bool DecodeEaRecord(const BYTE* data, std::size_t size, ExtendedAttributeList* out);

}  // namespace platform
