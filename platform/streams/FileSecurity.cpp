#include "platform/streams/FileSecurity.h"

#include "platform/core/Errors.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace platform {
namespace {

// The tags of the record are the kernel's stored values; libacl uses them too.
static_assert(ACL_USER_OBJ == kAclUserObj && ACL_USER == kAclUser && ACL_GROUP_OBJ == kAclGroupObj &&
              ACL_GROUP == kAclGroup && ACL_MASK == kAclMask && ACL_OTHER == kAclOther);

inline constexpr std::uint32_t kPermBits = 07777;

struct AclFree {
  void operator()(void* p) const { if (p) acl_free(p); }
};

// The descriptor's own name, for the calls that take only a path (the
// default ACL); it reaches the open file whatever its name is now.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool IsUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

DWORD ErrorOfChange(int err) {
  if (err == EPERM || err == EACCES) return ERROR_ACCESS_DENIED;
  if (IsUnsupported(err)) return ERROR_NOT_SUPPORTED;
  return Win32FromErrno(err);
}

bool EntriesOf(acl_t acl, std::vector<SecurityAclEntry>* out) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) return false;
    SecurityAclEntry e{};
    e.tag = static_cast<WORD>(tag);
    e.perm = static_cast<WORD>((acl_get_perm(perms, ACL_READ) == 1 ? 4 : 0) |
                               (acl_get_perm(perms, ACL_WRITE) == 1 ? 2 : 0) |
                               (acl_get_perm(perms, ACL_EXECUTE) == 1 ? 1 : 0));
    e.id = kAclUndefinedId;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = acl_get_qualifier(entry);
      if (!q) return false;
      e.id = tag == ACL_USER ? static_cast<DWORD>(*static_cast<uid_t*>(q)) : static_cast<DWORD>(*static_cast<gid_t*>(q));
      acl_free(q);
    }
    out->push_back(e);
  }
  return true;
}

// nullptr when the entries do not make a valid ACL.
acl_t AclOf(const std::vector<SecurityAclEntry>& entries) {
  acl_t acl = acl_init(static_cast<int>(entries.size()));
  if (!acl) return nullptr;
  for (const SecurityAclEntry& e : entries) {
    acl_entry_t entry;
    acl_permset_t perms;
    if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, e.tag) != 0 ||
        acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0) {
      acl_free(acl);
      return nullptr;
    }
    if (e.perm & 4) acl_add_perm(perms, ACL_READ);
    if (e.perm & 2) acl_add_perm(perms, ACL_WRITE);
    if (e.perm & 1) acl_add_perm(perms, ACL_EXECUTE);
    if (acl_set_permset(entry, perms) != 0) {
      acl_free(acl);
      return nullptr;
    }
    if (e.tag == kAclUser || e.tag == kAclGroup) {
      id_t id = e.id;
      if (acl_set_qualifier(entry, &id) != 0) {
        acl_free(acl);
        return nullptr;
      }
    }
  }
  if (acl_valid(acl) != 0) {
    acl_free(acl);
    return nullptr;
  }
  return acl;
}

bool EntryWellFormed(const SecurityAclEntry& e) {
  switch (e.tag) {
    case kAclUserObj: case kAclGroupObj: case kAclMask: case kAclOther:
      return e.perm <= 7 && e.id == kAclUndefinedId;
    case kAclUser: case kAclGroup:
      return e.perm <= 7 && e.id != kAclUndefinedId;
    default:
      return false;
  }
}

}  // namespace

DWORD ReadFileSecurity(int fd, const struct stat& st, FileSecurity* out, bool noAccessAcl) {
  const bool directory = S_ISDIR(st.st_mode);
  *out = FileSecurity{};
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  out->mode = st.st_mode & kPermBits;

  // Without the access ACL's xattr the mode says it all: one call, where
  // reading the ACL would look for the xattr and then stat the file again.
  const bool accessXattr =
      !noAccessAcl && (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0 || errno != ENODATA);
  if (accessXattr) {
    std::unique_ptr<void, AclFree> access(acl_get_fd(fd));
    if (!access) {
      if (!IsUnsupported(errno)) return Win32FromErrno(errno);
      return ERROR_SUCCESS;
    }
    // A minimal ACL is the mode itself and is not stored twice.
    if (acl_equiv_mode(static_cast<acl_t>(access.get()), nullptr) == 1 &&
        !EntriesOf(static_cast<acl_t>(access.get()), &out->accessAcl))
      return ERROR_INVALID_DATA;
  }
  if (directory) {
    std::unique_ptr<void, AclFree> def(acl_get_file(FdPath(fd).c_str(), ACL_TYPE_DEFAULT));
    if (!def) {
      if (!IsUnsupported(errno)) return Win32FromErrno(errno);
    } else if (!EntriesOf(static_cast<acl_t>(def.get()), &out->defaultAcl)) {
      return ERROR_INVALID_DATA;
    }
  }
  return ERROR_SUCCESS;
}

namespace {

// Whether the file has an ACL beyond its mode. A file has no default ACL
// and keeps no access ACL that says only what its mode says, so a file
// without the access ACL's xattr has none: one call instead of two.
bool HasExtendedAcl(int fd, bool directory) {
  if (!directory && fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 && errno == ENODATA) return false;
  return acl_extended_fd(fd) == 1;
}

}  // namespace

namespace {

DWORD ApplySecurity(int fd, bool directory, const FileSecurity& security, bool* kept, const struct stat* known = nullptr,
                    bool knownNoAcl = false) {
  struct stat st;
  if (known) st = *known;
  else if (fstat(fd, &st) != 0) return Win32FromErrno(errno);
  const bool owned = st.st_uid == security.uid && st.st_gid == security.gid;
  mode_t mode = security.mode & kPermBits;
  if (!owned) {
    if (fchown(fd, security.uid, security.gid) != 0) {
      if (errno != EPERM) return Win32FromErrno(errno);
      if (!kept) return st.st_uid != security.uid ? ERROR_INVALID_OWNER : static_cast<DWORD>(1308);
      // Each part the thread may give on its own (a group it is in, on a
      // file it owns); a part left as it is takes its set-id bit with it,
      // so that nothing runs with the restoring user's rights unasked.
      const bool uidKept = st.st_uid != security.uid;
      const bool gidKept = st.st_gid != security.gid && fchown(fd, static_cast<uid_t>(-1), security.gid) != 0;
      if (gidKept && errno != EPERM) return Win32FromErrno(errno);
      if (uidKept) mode &= ~static_cast<mode_t>(S_ISUID);
      if (gidKept) mode &= ~static_cast<mode_t>(S_ISGID);
      *kept = uidKept || gidKept;
    }
  }
  // The same mode again changes nothing, an ACL's mask entry included; a
  // change of owner may have cleared the set-id bits, so it is set then.
  if ((!owned || (st.st_mode & kPermBits) != mode) && fchmod(fd, mode) != 0)
    return ErrorOfChange(errno);

  if (!security.accessAcl.empty()) {
    std::unique_ptr<void, AclFree> acl(AclOf(security.accessAcl));
    if (!acl) return ERROR_INVALID_DATA;
    if (acl_set_fd(fd, static_cast<acl_t>(acl.get())) != 0) return ErrorOfChange(errno);
  } else if (!knownNoAcl && HasExtendedAcl(fd, directory)) {
    // An ACL the file had before the restore goes; the mode is all there was.
    std::unique_ptr<void, AclFree> acl(acl_from_mode(security.mode));
    if (!acl || acl_set_fd(fd, static_cast<acl_t>(acl.get())) != 0) return ErrorOfChange(errno);
  }

  if (directory) {
    const std::string self = FdPath(fd);
    if (!security.defaultAcl.empty()) {
      std::unique_ptr<void, AclFree> acl(AclOf(security.defaultAcl));
      if (!acl) return ERROR_INVALID_DATA;
      if (acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, static_cast<acl_t>(acl.get())) != 0)
        return ErrorOfChange(errno);
    } else if (acl_delete_def_file(self.c_str()) != 0 && !IsUnsupported(errno) && errno != ENODATA) {
      return ErrorOfChange(errno);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ApplyFileSecurity(int fd, bool directory, const FileSecurity& security) {
  return ApplySecurity(fd, directory, security, nullptr);
}

DWORD ApplyFileSecurityKeepingOwner(int fd, bool directory, const FileSecurity& security, bool* kept) {
  *kept = false;
  return ApplySecurity(fd, directory, security, kept);
}

DWORD ApplyFileSecurityKnown(int fd, bool directory, const FileSecurity& security, const struct stat& known,
                             bool noAcl, bool* kept) {
  if (kept) *kept = false;
  return ApplySecurity(fd, directory, security, kept, &known, noAcl);
}

std::vector<BYTE> EncodeSecurityRecord(const FileSecurity& security) {
  const std::size_t count = security.accessAcl.size() + security.defaultAcl.size();
  std::vector<BYTE> out(sizeof(SecurityRecordHeader) + count * sizeof(SecurityAclEntry), 0);
  BYTE* p = out.data();
  PutLe32(p + offsetof(SecurityRecordHeader, magic), kSecurityRecordMagic);
  PutLe16(p + offsetof(SecurityRecordHeader, version), kSecurityRecordVersion);
  PutLe16(p + offsetof(SecurityRecordHeader, headerSize), sizeof(SecurityRecordHeader));
  PutLe32(p + offsetof(SecurityRecordHeader, uid), security.uid);
  PutLe32(p + offsetof(SecurityRecordHeader, gid), security.gid);
  PutLe32(p + offsetof(SecurityRecordHeader, mode), security.mode & kPermBits);
  PutLe16(p + offsetof(SecurityRecordHeader, accessCount), static_cast<WORD>(security.accessAcl.size()));
  PutLe16(p + offsetof(SecurityRecordHeader, defaultCount), static_cast<WORD>(security.defaultAcl.size()));
  p += sizeof(SecurityRecordHeader);
  for (const auto* list : {&security.accessAcl, &security.defaultAcl}) {
    for (const SecurityAclEntry& e : *list) {
      PutLe16(p + offsetof(SecurityAclEntry, tag), e.tag);
      PutLe16(p + offsetof(SecurityAclEntry, perm), e.perm);
      PutLe32(p + offsetof(SecurityAclEntry, id), e.id);
      p += sizeof(SecurityAclEntry);
    }
  }
  return out;
}

bool DecodeSecurityRecord(const BYTE* data, std::size_t size, FileSecurity* out) {
  if (size < sizeof(SecurityRecordHeader)) return false;
  if (GetLe32(data + offsetof(SecurityRecordHeader, magic)) != kSecurityRecordMagic ||
      GetLe16(data + offsetof(SecurityRecordHeader, version)) != kSecurityRecordVersion ||
      GetLe16(data + offsetof(SecurityRecordHeader, headerSize)) != sizeof(SecurityRecordHeader))
    return false;
  const DWORD mode = GetLe32(data + offsetof(SecurityRecordHeader, mode));
  const std::size_t accessCount = GetLe16(data + offsetof(SecurityRecordHeader, accessCount));
  const std::size_t defaultCount = GetLe16(data + offsetof(SecurityRecordHeader, defaultCount));
  if (mode & ~kPermBits) return false;
  if (size != sizeof(SecurityRecordHeader) + (accessCount + defaultCount) * sizeof(SecurityAclEntry)) return false;

  FileSecurity s;
  s.uid = GetLe32(data + offsetof(SecurityRecordHeader, uid));
  s.gid = GetLe32(data + offsetof(SecurityRecordHeader, gid));
  s.mode = mode;
  const BYTE* p = data + sizeof(SecurityRecordHeader);
  for (std::size_t i = 0; i < accessCount + defaultCount; ++i, p += sizeof(SecurityAclEntry)) {
    SecurityAclEntry e{GetLe16(p + offsetof(SecurityAclEntry, tag)), GetLe16(p + offsetof(SecurityAclEntry, perm)),
                       GetLe32(p + offsetof(SecurityAclEntry, id))};
    if (!EntryWellFormed(e)) return false;
    (i < accessCount ? s.accessAcl : s.defaultAcl).push_back(e);
  }
  *out = std::move(s);
  return true;
}

}  // namespace platform
