/*
 * Turns a Windows object name into the path of the file that stands for it. KernelObjectPath
 * strips the session prefix, percent-encodes what is left, appends an extension chosen by kind and
 * puts the result under KernelObjectFolder. Failures leave through the last error and an empty
 * optional, and no file is touched here.
 */
#include "platform/ipc/KernelObject.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"

#include <cstdlib>

namespace platform {

namespace {

// Leaves room under NAME_MAX for the temporary-name decoration.
constexpr std::size_t kMaxFileName = 200;

// Folds ASCII letters only, which is enough because both prefixes it is called with are plain
// ASCII.
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = s[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

bool KeptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '{' || c == '}';
}

const char* Extension(KernelObjectKind kind) {
  switch (kind) {
    case KernelObjectKind::kMapping: return ".map";
    case KernelObjectKind::kMutex: return ".mutex";
    case KernelObjectKind::kEvent: return ".event";
  }
  return ".obj";
}

}  // namespace

// The machine root is read here rather than through the path map so that the
// ipc layer stays free of the path tables.
std::string KernelObjectFolder() {
  const char* env = std::getenv("KEEPLINE_ROOT");
  std::string root = env && *env ? env : "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return "/run/keepline/ipc";
  return root + "/run/keepline/ipc";
}

std::optional<std::string> KernelObjectPath(std::u16string_view windowsName, KernelObjectKind kind) {
  std::u16string_view rest = windowsName;
  if (StartsWithNoCase(rest, u"Global\\")) {
    rest.remove_prefix(7);
  } else if (StartsWithNoCase(rest, u"Local\\")) {
    rest.remove_prefix(6);
  }
  if (rest.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string file;
  // The bytes are taken as unsigned char so that c >> 4 stays within 0 to 15 for UTF-8 bytes above
  // 127. A slash becomes %2F, so a name cannot leave the folder, and a percent sign becomes %25,
  // so two different names never encode alike.
  for (unsigned char c : ToUtf8(rest)) {
    if (KeptAsIs(c)) {
      file += static_cast<char>(c);
    } else {
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
  }
  file += Extension(kind);
  // Measured after encoding, since one byte can grow to three: 70 slashes already make 210
  // characters and are refused.
  if (file.size() > kMaxFileName) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  return KernelObjectFolder() + "/" + file;
}

}  // namespace platform
