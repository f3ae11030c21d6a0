#include "auxcore/restore/RestoreTargetPath.h"

#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace {

bool IsPlainComponent(const std::u16string_view part) {
  if (part.empty() || part == u"." || part == u"..") return false;
  for (const char16_t ch : part) {
    if (ch == u'/' || ch < 0x20 || ch == 0x7F) return false;
  }
  return true;
}

// The components after the path's root, or nullopt when the root is not of
// the backup's form. `rootLength` is the length of "X:" or "\\host\share".
std::optional<std::vector<std::u16string_view>> SplitStoredPath(const CString& path, int* rootLength) {
  const std::u16string_view s(path.GetString(), static_cast<size_t>(path.GetLength()));
  size_t pos = 0;
  if (s.size() >= 2 && s[1] == u':' && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'))) {
    pos = 2;
  } else if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
    const size_t hostEnd = s.find(u'\\', 2);
    if (hostEnd == std::u16string_view::npos) return std::nullopt;
    const size_t shareEnd = std::min(s.find(u'\\', hostEnd + 1), s.size());
    const std::u16string_view host = s.substr(2, hostEnd - 2);
    const std::u16string_view share = s.substr(hostEnd + 1, shareEnd - hostEnd - 1);
    // "\\?\" and "\\.\" name devices and raw prefixes, never a stored share.
    if (!IsPlainComponent(host) || !IsPlainComponent(share) || host == u"?" || host == u".") return std::nullopt;
    pos = shareEnd;
  } else {
    return std::nullopt;
  }
  *rootLength = static_cast<int>(pos);
  std::vector<std::u16string_view> parts;
  if (pos < s.size() && s[pos] != u'\\') return std::nullopt;  // "C:x" is relative to a drive's folder
  while (pos < s.size()) {
    ++pos;  // the backslash
    const size_t end = std::min(s.find(u'\\', pos), s.size());
    const std::u16string_view part = s.substr(pos, end - pos);
    // A closing backslash is allowed; an empty part inside is a damaged path.
    if (part.empty() && end == s.size()) break;
    if (!IsPlainComponent(part)) return std::nullopt;
    parts.push_back(part);
    pos = end;
  }
  return parts;
}


bool IsLink(const std::string& linuxPath, bool* exists) {
  struct stat st {};
  if (lstat(linuxPath.c_str(), &st) != 0) {
    *exists = false;
    return false;
  }
  *exists = true;
  return S_ISLNK(st.st_mode);
}

CString WithBackslash(const CString& folder) {
  return !folder.IsEmpty() && folder[folder.GetLength() - 1] == u'\\' ? folder : folder + u'\\';
}

}  // namespace

bool IsPlainStoredPath(const CString& path) {
  int root = 0;
  return SplitStoredPath(path, &root).has_value();
}

RestorePathResult MakeRestoreTarget(const CString& targetFolder, const CString& entryPath, CString* target) {
  int root = 0;
  if (!SplitStoredPath(entryPath, &root)) return RestorePathResult::kRefused;
  if (targetFolder.IsEmpty()) {
    *target = entryPath;
  } else {
    // Only the stored part is made single: a target folder on a share keeps
    // its leading "\\".
    CString rest = entryPath.Mid(entryPath.Find(u'\\') + 1);
    rest.Replace(u"\\\\", u"\\");
    rest.TrimLeft(u'\\');
    *target = WithBackslash(targetFolder) + rest;
  }
  if (!FitsRestoreLimits(*target)) return RestorePathResult::kTooLong;
  return RestorePathResult::kOk;
}

bool FitsRestoreLimits(const CString& target) {
  const std::u16string_view s(target.GetString(), static_cast<size_t>(target.GetLength()));
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = std::min(s.find(u'\\', start), s.size());
    if (platform::FileNameToBytes(s.substr(start, end - start)).size() > kMaxRestoreNameBytes) return false;
    start = end + 1;
  }
  // Each name as the set spells it, as the restore makes it.
  const auto linux = platform::ToLinuxPathExact(target.str());
  return !linux || linux->size() <= kMaxRestorePathBytes;
}

bool LiesInsideTarget(const CString& targetFolder, const CString& path) {
  if (targetFolder.IsEmpty()) return false;
  const auto folder = platform::ToLinuxPath(targetFolder.str());
  const auto linux = platform::ToLinuxPath(path.str());
  if (!folder || !linux) return false;
  const std::string base = folder->size() > 1 && folder->back() == '/' ? folder->substr(0, folder->size() - 1) : *folder;
  return *linux == base || (linux->size() > base.size() && linux->compare(0, base.size(), base) == 0 &&
                            ((*linux)[base.size()] == '/' || base == "/"));
}

DWORD CheckRestoreTargetOnDisk(const CString& targetFolder, const CString& target) {
  const auto linux = platform::ToLinuxPath(target.str());
  if (!linux) return ERROR_PATH_NOT_FOUND;
  bool exists = false;
  if (targetFolder.IsEmpty()) return IsLink(*linux, &exists) ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : 0;

  if (!LiesInsideTarget(targetFolder, target)) return ERROR_ACCESS_DENIED;
  const auto folder = platform::ToLinuxPath(targetFolder.str());
  std::string base = *folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Every component below the folder, from the top down: a link placed by an
  // earlier entry or by anyone else would carry the write elsewhere.
  size_t pos = base == "/" ? 0 : base.size();
  while (pos < linux->size()) {
    const size_t next = linux->find('/', pos + 1);
    const std::string prefix = linux->substr(0, next == std::string::npos ? linux->size() : next);
    if (IsLink(prefix, &exists)) return ERROR_ACCESS_DENIED;
    if (!exists) break;  // nothing below a missing component exists yet
    if (next == std::string::npos) break;
    pos = next;
  }
  return 0;
}
