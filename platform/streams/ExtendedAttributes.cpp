/*
 * Lists, reads and sets the "user." attributes of an open descriptor, and packs them into an EA
 * record body or unpacks them. For a backup the names are listed and filtered by Carried, their
 * values fetched through ReadSized, and the list encoded; for a restore the body is checked entry
 * by entry, decoded and set. EncodeEaRecord checks no sizes itself and relies on the limits that
 * ReadExtendedAttributes enforces.
 */
#include "platform/streams/ExtendedAttributes.h"

#include "platform/core/Errors.h"
#include "platform/streams/BackupStreamFormat.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string_view>

namespace platform {
namespace {

constexpr std::string_view kUserPrefix = "user.";
constexpr std::string_view kAttributeWord = "user.keepline.attrib";

// 255 is the kernel's limit for a name and also the most the one-byte nameLength can hold. The
// bare prefix is refused.
bool Carried(std::string_view name) {
  return name.size() > kUserPrefix.size() && name.size() <= 255 && name.substr(0, kUserPrefix.size()) == kUserPrefix &&
         name != kAttributeWord;
}

bool IsUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// Adds 3 and clears the low two bits: 21 gives 24, and 24 stays 24.
std::size_t Align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

std::size_t EntrySize(const std::string& name, const std::string& value) {
  return sizeof(EaEntryHeader) + name.size() + 1 + value.size();
}

// Reads into a growing buffer; the attribute may change size between calls.
template <typename Call>
int ReadSized(Call call, std::string* out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t need = call(nullptr, 0);
    if (need < 0) return errno;
    out->resize(static_cast<std::size_t>(need));
    // With a length of 0 the second call would be another size query, which could report bytes it
    // never wrote.
    ssize_t got = need == 0 ? 0 : call(out->data(), out->size());
    if (got >= 0) {
      out->resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

}  // namespace

int ListExtendedAttributeNames(int fd, std::string* names) {
  return ReadSized([fd](char* b, std::size_t n) { return flistxattr(fd, b, n); }, names);
}

DWORD ReadExtendedAttributes(int fd, ExtendedAttributeList* out, bool* noAccessAcl, const std::string* listedNames) {
  out->clear();
  if (noAccessAcl) *noAccessAcl = false;
  std::string listed;
  if (!listedNames) {
    // Where attributes are unsupported this is success with an empty list, and *noAccessAcl stays
    // false because nothing was listed.
    if (int e = ListExtendedAttributeNames(fd, &listed)) return IsUnsupported(e) ? ERROR_SUCCESS : Win32FromErrno(e);
  }
  const std::string& names = listedNames ? *listedNames : listed;
  bool accessAcl = false;
  std::size_t total = 0;
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(at, end - at);
    at = end + 1;
    // Must come before the Carried test, which drops names outside "user.".
    if (name == "system.posix_acl_access") accessAcl = true;
    if (!Carried(name)) continue;
    std::string value;
    if (int e = ReadSized([fd, &name](char* b, std::size_t n) { return fgetxattr(fd, name.c_str(), b, n); }, &value)) {
      if (e == ENODATA) continue;  // removed while we looked
      return Win32FromErrno(e);
    }
    if (value.size() > 0xFFFF) return kErrorEaTableFull;
    // Counts the last entry as padded, which the encoder leaves unpadded, so the total can exceed
    // the real body by up to 3 bytes.
    total += Align4(EntrySize(name, value));
    if (total > kMaxEaBody) return kErrorEaTableFull;
    out->emplace_back(std::move(name), std::move(value));
  }
  if (noAccessAcl) *noAccessAcl = !accessAcl;
  return ERROR_SUCCESS;
}

DWORD ApplyExtendedAttributes(int fd, const ExtendedAttributeList& list) {
  for (const auto& [name, value] : list) {
    if (!Carried(name)) return ERROR_INVALID_DATA;
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      if (IsUnsupported(errno)) return ERROR_NOT_SUPPORTED;
      return Win32FromErrno(errno);
    }
  }
  return ERROR_SUCCESS;
}

std::vector<BYTE> EncodeEaRecord(const ExtendedAttributeList& list) {
  std::vector<BYTE> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& [name, value] = list[i];
    const std::size_t start = out.size();
    const std::size_t size = EntrySize(name, value);
    const bool last = i + 1 == list.size();
    // The last entry has offset 0 and no padding. Of two entries of 21 and 18 bytes, the first
    // stores 24, the second 0, and the body is 42 bytes.
    const std::size_t next = last ? 0 : Align4(size);
    out.resize(start + (last ? size : next), 0);
    BYTE* p = out.data() + start;
    PutLe32(p + offsetof(EaEntryHeader, nextEntryOffset), static_cast<DWORD>(next));
    p[offsetof(EaEntryHeader, flags)] = 0;
    p[offsetof(EaEntryHeader, nameLength)] = static_cast<BYTE>(name.size());
    PutLe16(p + offsetof(EaEntryHeader, valueLength), static_cast<WORD>(value.size()));
    std::memcpy(p + sizeof(EaEntryHeader), name.data(), name.size());
    // The NUL between name and value is the zero that resize put there.
    std::memcpy(p + sizeof(EaEntryHeader) + name.size() + 1, value.data(), value.size());
  }
  return out;
}

bool DecodeEaRecord(const BYTE* data, std::size_t size, ExtendedAttributeList* out) {
  ExtendedAttributeList list;
  std::size_t at = 0;
  // size never changes, so the condition only lets an empty body through as an empty list;
  // otherwise the loop ends by break or return.
  while (size > 0) {
    if (size - at < sizeof(EaEntryHeader)) return false;
    const BYTE* p = data + at;
    const std::size_t next = GetLe32(p + offsetof(EaEntryHeader, nextEntryOffset));
    const std::size_t nameLength = p[offsetof(EaEntryHeader, nameLength)];
    const std::size_t valueLength = GetLe16(p + offsetof(EaEntryHeader, valueLength));
    const std::size_t entry = sizeof(EaEntryHeader) + nameLength + 1 + valueLength;
    // Must precede any look at the name: it keeps the read of name[nameLength] inside the body.
    if (entry > size - at) return false;
    const char* name = reinterpret_cast<const char*>(p + sizeof(EaEntryHeader));
    std::string_view nameView(name, nameLength);
    if (name[nameLength] != '\0' || nameView.find('\0') != std::string_view::npos) return false;
    if (nameView.substr(0, kUserPrefix.size()) != kUserPrefix || nameView.size() == kUserPrefix.size()) return false;
    if (nameView != kAttributeWord)
      list.emplace_back(std::string(nameView), std::string(name + nameLength + 1, valueLength));
    if (next == 0) {
      if (at + entry != size) return false;
      break;
    }
    // Each step passes the present entry and stays inside the body, so the walk moves forward and
    // size - at cannot wrap.
    if (next < entry || next % 4 != 0 || next >= size - at) return false;
    at += next;
  }
  *out = std::move(list);
  return true;
}

}  // namespace platform
