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
DWORD ReadExtendedAttributes(int fd, ExtendedAttributeList* out, bool* noAccessAcl = nullptr);
// Sets each attribute; 0 or a Win32 code.
DWORD ApplyExtendedAttributes(int fd, const ExtendedAttributeList& list);

std::vector<BYTE> EncodeEaRecord(const ExtendedAttributeList& list);
// False for a body that is not a well-formed chain of "user." entries.
bool DecodeEaRecord(const BYTE* data, std::size_t size, ExtendedAttributeList* out);

}  // namespace platform
