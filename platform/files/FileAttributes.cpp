/*
 * Builds Windows attribute flags from a Linux file's mode and one extended attribute, and writes
 * them back. The readers end in AttributesFrom, which merges the mode with the decoded xattr; they
 * differ only in how they fetch that value. The setters end in SetAttributesOf, which keeps a
 * file's READONLY in its mode and passes the other bits to StoreAttributeBits. The write time
 * stored beside the bits must match the file's for a cleared ARCHIVE to hold, so code that changes
 * only the time has to call RestampAttributeBits.
 */
#include "platform/files/FileAttributes.h"

#include "platform/files/FileInternal.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace filedetail {

// The attribute xattr "user.keepline.attrib", 16 bytes, little-endian:
//   offset 0  u32  attribute bits Linux has no place for (HIDDEN, SYSTEM,
//                  ARCHIVE, TEMPORARY, OFFLINE, NOT_CONTENT_INDEXED, and
//                  READONLY for folders)
//   offset 4  u32  nanoseconds of the file's write time when the bits were stored
//   offset 8  i64  seconds of that write time
// The write time lets a cleared archive bit come back when anything changes
// the file later. A value of any other length is ignored.
namespace {

constexpr DWORD kFileBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// A folder's READONLY lives in the xattr, because its mode is not consulted for that flag.
constexpr DWORD kFolderBits = kFileBits | FILE_ATTRIBUTE_READONLY;
constexpr std::size_t kXattrSize = 16;

struct StoredBits {
  DWORD bits = 0;
  std::uint32_t nanoseconds = 0;
  std::int64_t seconds = 0;
};

// Shifting byte by byte makes the stored form independent of the machine's byte order: 0x0122 in 4
// bytes becomes 22 01 00 00.
void PutLe(unsigned char* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t GetLe(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

std::string Encode(const StoredBits& s) {
  unsigned char b[kXattrSize];
  PutLe(b, s.bits, 4);
  PutLe(b + 4, s.nanoseconds, 4);
  // The cast carries times before 1970 as two's complement, and Decode casts them back.
  PutLe(b + 8, static_cast<std::uint64_t>(s.seconds), 8);
  return std::string(reinterpret_cast<const char*>(b), kXattrSize);
}

// On a wrong length `*s` stays untouched and the caller goes on as if no bits were stored.
bool Decode(const std::string& raw, StoredBits* s) {
  if (raw.size() != kXattrSize) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  s->bits = static_cast<DWORD>(GetLe(b, 4));
  s->nanoseconds = static_cast<std::uint32_t>(GetLe(b + 4, 4));
  s->seconds = static_cast<std::int64_t>(GetLe(b + 8, 8));
  return true;
}

}  // namespace

DWORD AttributesOf(Env& env, const std::string& path, const FileStat& st) {
  std::string raw;
  return AttributesFrom(st, env.GetXattr(path, kAttribXattr, &raw) == 0 ? &raw : nullptr);
}

// `raw` is the xattr value, or null when there is none. Without a usable value a file reports
// ARCHIVE and a folder only DIRECTORY.
DWORD AttributesFrom(const FileStat& st, const std::string* raw) {
  const bool folder = S_ISDIR(st.mode);
  DWORD attributes = folder ? FILE_ATTRIBUTE_DIRECTORY : 0;
  // READONLY needs every write bit to be off: 0444 has it, 0464 does not, since the group may
  // write.
  if (!folder && (st.mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  StoredBits stored;
  if (raw && Decode(*raw, &stored)) {
    // Masked again on reading, so other bits found in the xattr do not reach the caller.
    DWORD bits = stored.bits & (folder ? kFolderBits : kFileBits);
    // If ARCHIVE was cleared with the write time at 100 s, it stays clear while the time is 100 s
    // and shows again once a write moves it to 105 s.
    if (!folder && !(bits & FILE_ATTRIBUTE_ARCHIVE) &&
        (stored.seconds != st.writeTime.tv_sec || stored.nanoseconds != static_cast<std::uint32_t>(st.writeTime.tv_nsec)))
      bits |= FILE_ATTRIBUTE_ARCHIVE;
    attributes |= bits;
  } else if (!folder) {
    attributes |= FILE_ATTRIBUTE_ARCHIVE;
  }
  // NORMAL stands only for the lack of all other flags, as with a writable file whose ARCHIVE was
  // cleared.
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Answers 0 or an errno. A file system without user xattrs counts as success, and `*stored` tells
// whether an xattr was really written.
int StoreAttributeBits(Env& env, const std::string& path, const FileStat& st, DWORD attributes, bool fresh,
                       bool* stored) {
  if (stored) *stored = false;
  const bool folder = S_ISDIR(st.mode);
  StoredBits s;
  s.bits = attributes & (folder ? kFolderBits : kFileBits);
  s.seconds = st.writeTime.tv_sec;
  s.nanoseconds = static_cast<std::uint32_t>(st.writeTime.tv_nsec);
  std::string raw;
  // A fresh file is taken to have no xattr yet, which saves the lookup.
  int e = fresh ? ENODATA : env.GetXattr(path, kAttribXattr, &raw);
  if (e == ENOTSUP) return 0;
  const DWORD defaults = folder ? 0 : FILE_ATTRIBUTE_ARCHIVE;
  // Only right when no xattr exists: an old one must be overwritten even with default bits, or its
  // former bits would stay in force.
  if (e == ENODATA && s.bits == defaults) return 0;  // nothing to remember
  e = env.SetXattr(path, kAttribXattr, Encode(s));
  if (e == 0 && stored) *stored = true;
  return e == ENOTSUP ? 0 : e;
}

// Carries the bits over a change of write time from `before` to `after`. If ARCHIVE was cleared at
// 100 s and the time is then set to 50 s, the new stamp of 50 s keeps it clear. Folders are
// skipped because AttributesFrom does not compare their stamp.
void RestampAttributeBits(Env& env, const std::string& path, const FileStat& before, const FileStat& after) {
  std::string raw;
  StoredBits stored;
  if (S_ISDIR(after.mode) || env.GetXattr(path, kAttribXattr, &raw) != 0 || !Decode(raw, &stored)) return;
  // This must be settled before the stamp moves, as the new stamp would hide the earlier change.
  if (stored.seconds != before.writeTime.tv_sec ||
      stored.nanoseconds != static_cast<std::uint32_t>(before.writeTime.tv_nsec))
    stored.bits |= FILE_ATTRIBUTE_ARCHIVE;  // changed since the bits were stored
  stored.seconds = after.writeTime.tv_sec;
  stored.nanoseconds = static_cast<std::uint32_t>(after.writeTime.tv_nsec);
  env.SetXattr(path, kAttribXattr, Encode(stored));
}

// A failed read and an empty value both answer an empty string.
std::string RawAttributeXattr(Env& env, const std::string& path) {
  std::string raw;
  return env.GetXattr(path, kAttribXattr, &raw) == 0 ? raw : std::string();
}

}  // namespace filedetail

using namespace filedetail;

DWORD GetFileAttributesLinux(const std::string& path) {
  Env& env = CurrentEnv();
  FileStat st;
  // Only a failed Stat is an error here; a missing xattr just means the defaults.
  if (int e = env.Stat(path, &st)) {
    SetLastError(ErrorFor(e, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(env, path, st);
}

DWORD GetFileAttributesLinux(const std::string& path, const FileStat& st) {
  return AttributesOf(CurrentEnv(), path, st);
}

DWORD GetFileAttributesLinux(int fd, const std::string& path, const FileStat& st) {
  std::string raw;
  return AttributesFrom(st, CurrentEnv().GetXattrFd(fd, path, kAttribXattr, &raw) == 0 ? &raw : nullptr);
}

// `names` is a list of names separated by NULs, as listxattr(2) gives it. The value is fetched
// only if the list has our name, which spares most plain files a call.
DWORD GetFileAttributesFromNames(int fd, const std::string& path, const FileStat& st, std::string_view names) {
  bool listed = false;
  for (std::size_t at = 0; at < names.size() && !listed;) {
    std::size_t end = names.find('\0', at);
    // The last name may lack its NUL and then runs to the end of the list.
    if (end == std::string_view::npos) end = names.size();
    listed = names.substr(at, end - at) == std::string_view(kAttribXattr);
    at = end + 1;
  }
  if (!listed || !CanHoldAttributeXattr(st.mode)) return AttributesFrom(st, nullptr);
  return GetFileAttributesLinux(fd, path, st);
}

// Without a folder descriptor (dirFd below 0) the value is read through the joined path instead.
DWORD GetFileAttributesAt(int dirFd, const std::string& folder, const std::string& name, const FileStat& st) {
  if (!CanHoldAttributeXattr(st.mode)) return AttributesFrom(st, nullptr);
  Env& env = CurrentEnv();
  std::string raw;
  const int e = dirFd >= 0 ? env.GetXattrAt(dirFd, folder, name, kAttribXattr, &raw)
                           : env.GetXattr(folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name,
                                          kAttribXattr, &raw);
  return AttributesFrom(st, e == 0 ? &raw : nullptr);
}

DWORD GetFileAttributesW(const char16_t* fileName) {
  auto path = Translate(fileName);
  if (!path) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesLinux(*path);
}

namespace {

// The order is: make writable, store the bits, set the final mode. A 0444 file given HIDDEN and
// READONLY goes to 0644, gets its xattr and returns to 0444; given HIDDEN alone it stays at 0644.
BOOL SetAttributesOf(Env& env, const std::string& path, const FileStat& st, DWORD attributes, bool fresh,
                     bool* stored) {
  const bool folder = S_ISDIR(st.mode);
  const mode_t original = st.mode & 07777;
  const bool isReadOnly = !folder && (original & 0222) == 0;
  const bool wantReadOnly = !folder && (attributes & FILE_ATTRIBUTE_READONLY);

  // A user xattr needs write access to the file, so a read-only file is
  // made writable for the change.
  mode_t current = original;
  if (isReadOnly) {
    if (int e = env.Chmod(path, original | S_IWUSR)) return Fail(ErrorFor(e, path));
    current = original | S_IWUSR;
  }
  // `st` is still good as the stamp after the chmod, since neither chmod nor setting an xattr
  // changes the write time.
  if (int e = StoreAttributeBits(env, path, st, attributes, fresh, stored)) {
    // Puts the old mode back, so a failed call does not leave a read-only file writable.
    if (current != original) env.Chmod(path, original);
    return Fail(ErrorFor(e, path));
  }
  // Clearing READONLY gives write access back to the owner only, so a file that was once 0664 ends
  // as 0644.
  mode_t wanted = wantReadOnly ? (current & ~static_cast<mode_t>(0222)) : current;
  if (wanted != current) {
    if (int e = env.Chmod(path, wanted)) return Fail(ErrorFor(e, path));
  }
  return TRUE;
}

}  // namespace

BOOL SetFileAttributesLinux(const std::string& path, DWORD attributes) {
  Env& env = CurrentEnv();
  FileStat st;
  if (int e = env.Stat(path, &st)) return Fail(ErrorFor(e, path));
  return SetAttributesOf(env, path, st, attributes, false, nullptr);
}

BOOL SetNewFileAttributesLinux(int fd, const std::string& path, DWORD attributes, bool* stored) {
  Env& env = CurrentEnv();
  FileStat st;
  // The descriptor serves only for this stat; the mode and the xattr are changed through `path`.
  if (int e = env.StatFd(fd, &st)) return Fail(ErrorFor(e, path));
  return SetAttributesOf(env, path, st, attributes, true, stored);
}

BOOL SetNewFileAttributesLinux(const std::string& path, const FileStat& st, DWORD attributes, bool* stored) {
  return SetAttributesOf(CurrentEnv(), path, st, attributes, true, stored);
}

BOOL SetFileAttributesW(const char16_t* fileName, DWORD attributes) {
  auto path = Translate(fileName);
  if (!path) return FALSE;
  return SetFileAttributesLinux(*path, attributes);
}

}  // namespace platform
