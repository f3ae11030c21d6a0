/*
 * Works on backslash paths purely as text; nothing here touches the file system. One routine
 * rebuilds a path from its segments, two find where its root ends, and the last checks a relative
 * name segment by segment, refusing what the first would repair. Results are handed out only on
 * success, so a caller's variable keeps its old value after a refusal.
 */
#include "twinsvc/PathNormalize.h"

#include <string>
#include <vector>

namespace twinsvc {

namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A first segment that starts with "X:": the drive a local path lies on.
bool IsDriveSegment(const std::u16string& s) { return s.size() >= 2 && IsAsciiLetter(s[0]) && s[1] == u':'; }

}  // namespace

bool NormalizePath(const CString& path, CString& out) {
  const std::u16string& p = path.str();
  if (p.empty()) return false;
  const bool network = p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\';
  std::vector<std::u16string> kept;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == u'\\') ++i;
    if (i >= p.size()) break;
    size_t end = p.find(u'\\', i);
    if (end == std::u16string::npos) end = p.size();
    std::u16string segment = p.substr(i, end - i);
    i = end;
    if (segment == u".") continue;
    if (segment == u"..") {
      // Neither the drive nor the server name may be climbed over.
      if (kept.size() < 2) return false;
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(segment));
  }
  if (kept.empty()) return false;
  // A path with neither a drive nor a network root would be taken relative
  // to whatever folder the service runs in.
  if (!network && !IsDriveSegment(kept.front())) return false;
  std::u16string joined = network ? u"\\\\" : u"";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k) joined += u'\\';
    joined += kept[k];
  }
  out = CString(std::move(joined));
  return true;
}

std::optional<int> SkipPathRoot(const CString& path) {
  const std::u16string& p = path.str();
  if (p.size() < 2) return std::nullopt;
  // In \\srv\share\x the backslash behind the server is at 5 and the one behind the share at 11,
  // so the answer is 12. A share name without a closing backslash yields no root.
  if (p[0] == u'\\' && p[1] == u'\\') {
    size_t server = p.find(u'\\', 2);
    if (server == std::u16string::npos || server == 2) return std::nullopt;
    size_t share = p.find(u'\\', server + 1);
    if (share == std::u16string::npos || share == server + 1) return std::nullopt;
    return static_cast<int>(share + 1);
  }
  if (p.size() >= 3 && IsAsciiLetter(p[0]) && p[1] == u':' && p[2] == u'\\') return 3;
  return std::nullopt;
}

bool GetPathRoot(const CString& path, CString& out) {
  if (path.IsEmpty()) return false;
  std::optional<int> at = SkipPathRoot(path);
  if (!at) {
    out = path;
    return true;
  }
  int length = *at;
  if (length < path.GetLength() && path[length] == u'\\') --length;
  out = path.Left(length);
  return true;
}

bool IsEntryFileName(const CString& name) {
  const std::u16string& text = name.str();
  if (text.empty()) return false;
  const auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (text.size() >= 2 && letter(text[0]) && text[1] == u':') return false;  // a drive
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u'\\', start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string_view part(text.data() + start, end - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    for (char16_t c : part)
      if (c == 0 || c == u'/') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace twinsvc
