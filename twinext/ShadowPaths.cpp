/*
 * Joining, splitting and containment work on the characters alone, so no path has to exist for
 * them. The plain-path check leans on the service's own normaliser and root parser, so both sides
 * agree on what a path means. Folder creation is the one function that touches the file system,
 * after mapping its Windows path to a Linux one.
 */
#include "twinext/ShadowPaths.h"

#include "platform/files/Env.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/PathNormalize.h"

#include <cerrno>
#include <sys/stat.h>

namespace twinext {

namespace {

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

}  // namespace

std::u16string PathJoin(std::u16string_view folder, std::u16string_view part) {
  // Both sides are stripped first, so "C:\" and "\a" give "C:\a"; an empty part leaves the folder
  // with a trailing backslash.
  std::u16string out(folder);
  while (!out.empty() && out.back() == u'\\') out.pop_back();
  size_t start = 0;
  while (start < part.size() && part[start] == u'\\') ++start;
  out += u'\\';
  out.append(part.substr(start));
  return out;
}

std::u16string PathParent(std::u16string_view path) {
  const bool network = path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
  std::u16string folded;
  folded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // The second backslash of a network path's opening pair is spared; elsewhere a run shrinks to
    // one, so "C:\a\\b\" folds to "C:\a\b" and answers "C:\a".
    if (path[i] == u'\\' && !folded.empty() && folded.back() == u'\\' && !(network && i == 1)) continue;
    folded += path[i];
  }
  while (folded.size() > (network ? 2u : 0u) && folded.back() == u'\\') folded.pop_back();
  const size_t slash = folded.rfind(u'\\');
  // In a network path a backslash at 0 or 1 is the opening pair, so "\\srv" has no parent. A
  // drive's parent comes back bare: "C:\a" gives "C:", and PathJoin supplies the backslash again.
  if (slash == std::u16string::npos || (network && slash < 2)) return std::u16string();
  return folded.substr(0, slash);
}

std::u16string PathLastComponent(std::u16string_view path) {
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  const size_t slash = path.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

bool PathIsUnder(std::u16string_view path, std::u16string_view folder) {
  while (!folder.empty() && folder.back() == u'\\') folder.remove_suffix(1);
  if (folder.empty() || path.size() < folder.size()) return false;
  for (size_t i = 0; i < folder.size(); ++i)
    if (FoldAscii(path[i]) != FoldAscii(folder[i])) return false;
  // A match must end at a component's end: "C:\dst2\x" begins with "C:\dst" but has '2' at index
  // 6.
  return path.size() == folder.size() || path[folder.size()] == u'\\';
}

bool IsPlainRootedPath(std::u16string_view path, std::u16string* normalised) {
  // The NUL test has to precede c_str() below, which would silently cut the path there.
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos || path.find(u'/') != std::u16string_view::npos)
    return false;
  CString normal;
  if (!twinsvc::NormalizePath(CString(std::u16string(path).c_str()), normal)) return false;
  const std::optional<int> rootEnd = twinsvc::SkipPathRoot(normal);
  if (!rootEnd) return false;
  // A drive inside a path ("D:\x\C:\y") names no folder anyone made.
  if (normal.str().find(u':', static_cast<size_t>(*rootEnd)) != std::u16string::npos) return false;
  // Normalising must change nothing but a trailing backslash: a "." or
  // ".." or an empty segment would make the path mean another place.
  std::u16string given(path);
  while (given.size() > 3 && given.back() == u'\\') given.pop_back();
  if (given != normal.str() && given + u'\\' != normal.str()) return false;
  if (normalised) *normalised = normal.str();
  return true;
}

int PathCreateTree(std::u16string_view windowsFolder) {
  std::optional<std::string> linux = platform::ToLinuxPath(windowsFolder);
  if (!linux) return ENOENT;
  platform::Env& env = platform::CurrentEnv();
  std::string path = *linux;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  platform::FileStat st;
  if (env.Stat(path, &st) == 0) return S_ISDIR(st.mode) ? 0 : ENOTDIR;
  // Walk up to the first folder that exists, then make the rest downwards.
  std::vector<std::string> missing;
  std::string current = path;
  while (current.size() > 1) {
    // Any Stat failure counts as missing here; if the folder cannot be made either, MakeDir's
    // errno is what the caller gets.
    if (env.Stat(current, &st) == 0) {
      if (!S_ISDIR(st.mode)) return ENOTDIR;
      break;
    }
    missing.push_back(current);
    const size_t slash = current.rfind('/');
    if (slash == std::string::npos) break;
    current = slash == 0 ? std::string("/") : current.substr(0, slash);
  }
  // With only /a present, /a/b/c was gathered as /a/b/c, /a/b; reversed, each parent is made
  // before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const int e = env.MakeDir(*it, 0777);
    // EEXIST is accepted because another process may make the folder after the Stat above.
    if (e != 0 && e != EEXIST) return e;
    if (e == 0) platform::NotePathAdded(*it);
  }
  return 0;
}

}  // namespace twinext
