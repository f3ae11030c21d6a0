/*
 * Turns Windows paths into Linux paths and errno values into Win32 codes for the file layer.
 */
#include "platform/files/FileInternal.h"

#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform::filedetail {

std::optional<std::string> Translate(const char16_t* path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  if (!*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  return ToLinuxPath(path);
}

// "/a/b/" gives "/a" and "x" gives "."; "/" gives itself, which ends a climb up the tree.
std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

DWORD ErrorFor(int err, const std::string& path) {
  const DWORD code = Win32FromErrno(err);
  if (err == ENOENT) {
    FileStat st;
    std::string parent = ParentOf(path);
    // For "/a/b/x", code 3 when "/a/b" is missing or no folder, else 2.
    if (CurrentEnv().Stat(parent, &st) != 0 || !S_ISDIR(st.mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return code;
}

}  // namespace platform::filedetail
