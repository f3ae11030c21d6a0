/*
 * Keeps typed values under backslash-separated keys, with one text file per hive. A query parses
 * the whole file into a Store of keys and values, searches it linearly and drops it, so a handle
 * holds just a hive and a path and sees other processes' changes on its next call. A change goes
 * through UpdateHive, which takes the lock, reads, applies a callback to the Store and writes the
 * file back if the callback marked it dirty. FormatValue and ParseValue must stay exact inverses,
 * since every rewrite passes all parsed values through both. Paths are normalized on entry, and
 * the lookups rely on that form.
 */
#include "platform/registry/Registry.h"

#include "platform/core/Errors.h"
#include "platform/core/FileReplace.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace platform {
namespace {

// 64 MiB, that is 67108864 bytes. ReadStore checks it before appending each block, so the buffer
// does not grow past it.
constexpr size_t kMaxStoreBytes = 64u << 20;
constexpr const char* kStoreName = "hive.reg";
// A separate file carries the lock because the store file is replaced by rename; a lock on the
// store itself would stay with the replaced file while the next writer locked the new one.
constexpr const char* kLockName = ".hive.lock";

// The name keeps its spelling; lookups compare it without regard to case, and the empty name is an
// ordinary entry here.
struct NamedValue {
  std::u16string name;
  RegistryValue value;
};

// The path is in NormalizeKeyPath form: no leading, trailing or doubled backslash. The empty path
// is the root and is written as "[]".
struct Key {
  std::u16string path;
  std::vector<NamedValue> values;
  std::vector<std::string> unparsed;  // kept verbatim on rewrite
};

// Keys lie in file order as a flat list, not a tree; parent and child are told from the paths
// alone by IsBelow.
struct Store {
  std::vector<Key> keys;
};

// ---- text forms ----------------------------------------------------------

void AppendQuoted(std::string& out, std::u16string_view s) {
  // Ordinary characters gather in `plain` and are converted as a run. Each escape flushes the run
  // first, or the escape would land before the text that precedes it.
  out += '"';
  std::u16string plain;
  auto flush = [&] {
    out += ToUtf8(plain);
    plain.clear();
  };
  for (char16_t c : s) {
    // The backslash and the quote are the two characters that ParseQuoted gives a meaning, so they
    // get a backslash in front.
    if (c == u'\\' || c == u'"') {
      plain += u'\\';
      plain += c;
    } else if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF)) {
      // Surrogates go as units so that unpaired ones survive the round trip.
      flush();
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      plain += c;
    }
  }
  flush();
  out += '"';
}

// Answers 0 to 15, or -1 for a character that is no hex digit; callers must test for the negative
// before using it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at `pos`; advances past the closing quote.
bool ParseQuoted(std::string_view s, size_t& pos, std::u16string& out) {
  // On failure `pos` may have moved and `out` may hold part of the text, so callers give up the
  // whole line on false.
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  std::string raw;
  auto flush = [&] {
    out += FromUtf8(raw);
    raw.clear();
  };
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') {
      flush();
      return true;
    }
    if (c != '\\') {
      raw += c;
      continue;
    }
    if (pos >= s.size()) return false;
    char e = s[pos++];
    if (e == '\\' || e == '"') {
      raw += e;
    } else if (e == 'u') {
      if (pos + 4 > s.size()) return false;
      unsigned v = 0;
      for (int i = 0; i < 4; ++i) {
        int d = HexDigit(s[pos + i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
      }
      pos += 4;
      // The bytes before the escape go out first to keep the order. The escaped unit is then
      // appended as it is, without passing through UTF-8, which is how a lone surrogate comes
      // back.
      flush();
      out += static_cast<char16_t>(v);
    } else {
      return false;
    }
  }
  // The text ended before a closing quote.
  return false;
}

// Callers pass 8 digits for a DWORD and 16 for a QWORD, which is what keeps the sum from
// overflowing. "2a" gives 2 * 16 + 10 = 42. Fewer digits than the limit are accepted, none at all
// is not.
bool ParseHexNumber(std::string_view s, size_t maxDigits, QWORD& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  out = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = out * 16 + static_cast<QWORD>(d);
  }
  return true;
}

// Takes pairs of digits parted by single commas: "01,02" gives {1, 2}. A lone digit as in "0"
// fails, and so does a trailing comma, because after it two more digits must follow.
bool ParseHexBytes(std::string_view s, std::vector<BYTE>& out) {
  out.clear();
  // Empty text is a valid empty value, the form in which FormatValue writes a value with no bytes.
  if (s.empty()) return true;
  size_t pos = 0;
  for (;;) {
    if (pos + 2 > s.size()) return false;
    int hi = HexDigit(s[pos]), lo = HexDigit(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<BYTE>(hi * 16 + lo));
    pos += 2;
    if (pos == s.size()) return true;
    if (s[pos] != ',') return false;
    ++pos;
  }
}

// Builds one line without its line feed. A new form here needs its counterpart in ParseValue, or
// the value turns into an unparsed line at the next read.
std::string FormatValue(const NamedValue& nv) {
  std::string line;
  AppendQuoted(line, nv.name);
  line += '=';
  const RegistryValue& v = nv.value;
  // The longest text put here is "qword:" with 16 digits, 22 characters and the terminator.
  char buf[32];
  switch (v.type) {
    case REG_SZ:
      line += "sz:";
      AppendQuoted(line, v.text.str());
      break;
    case REG_EXPAND_SZ:
      line += "expand_sz:";
      AppendQuoted(line, v.text.str());
      break;
    case REG_DWORD:
      std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(v.number));
      line += buf;
      break;
    case REG_QWORD:
      std::snprintf(buf, sizeof buf, "qword:%016llx", static_cast<unsigned long long>(v.number64));
      line += buf;
      break;
    case REG_MULTI_SZ:
      line += "multi_sz:";
      for (size_t i = 0; i < v.strings.size(); ++i) {
        if (i) line += ',';
        AppendQuoted(line, v.strings[i].str());
      }
      break;
    // Any other type is written as raw bytes with its number in hex, so type 0x55 with bytes 9 and
    // 8 becomes hex(55):09,08.
    default:
      if (v.type == REG_BINARY) {
        line += "hex:";
      } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        line += buf;
      }
      for (size_t i = 0; i < v.bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.bytes[i]);
        line += buf;
      }
      break;
  }
  return line;
}

// On false `out` may be half filled; ReadStore then drops it and keeps the line's text instead.
bool ParseValue(std::string_view line, NamedValue& out) {
  size_t pos = 0;
  if (!ParseQuoted(line, pos, out.name)) return false;
  if (pos >= line.size() || line[pos] != '=') return false;
  std::string_view rest = line.substr(pos + 1);
  // Strips the prefix from `rest` only when it matches, so a failed attempt leaves `rest` ready
  // for the next one.
  auto take = [&](std::string_view prefix) {
    if (rest.substr(0, prefix.size()) != prefix) return false;
    rest.remove_prefix(prefix.size());
    return true;
  };
  RegistryValue& v = out.value;
  v = RegistryValue{};
  if (take("sz:") || take("expand_sz:")) {
    // `take` has already cut the prefix off `rest`, so the type is told from the original line:
    // three characters after the '=' are "sz:" for one form and "exp" for the other.
    v.type = line.substr(pos + 1, 3) == "sz:" ? REG_SZ : REG_EXPAND_SZ;
    size_t p = 0;
    std::u16string text;
    // Nothing may follow the closing quote. Otherwise trailing text would be lost silently at the
    // next rewrite.
    if (!ParseQuoted(rest, p, text) || p != rest.size()) return false;
    v.text = CString(std::move(text));
    return true;
  }
  if (take("dword:")) {
    QWORD n;
    if (!ParseHexNumber(rest, 8, n)) return false;
    v.type = REG_DWORD;
    v.number = static_cast<DWORD>(n);
    return true;
  }
  if (take("qword:")) {
    v.type = REG_QWORD;
    return ParseHexNumber(rest, 16, v.number64);
  }
  if (take("multi_sz:")) {
    v.type = REG_MULTI_SZ;
    size_t p = 0;
    // No text at all means a list of zero strings, while a pair of quotes means one empty string;
    // the two stay distinct through a round trip.
    while (p < rest.size()) {
      // Parsed in place: a moved-in string is what GCC 12 takes as maybe
      // uninitialized.
      if (!ParseQuoted(rest, p, v.strings.emplace_back().str())) {
        v.strings.pop_back();
        return false;
      }
      if (p == rest.size()) break;
      if (rest[p] != ',') return false;
      ++p;
      // A comma promises another string, so one at the end makes the line invalid.
      if (p == rest.size()) return false;
    }
    return true;
  }
  if (take("hex:")) {
    v.type = REG_BINARY;
    return ParseHexBytes(rest, v.bytes);
  }
  if (take("hex(")) {
    // The type number stands before "):" and is hex, as FormatValue writes it; the bytes start two
    // characters further on.
    size_t close = rest.find("):");
    QWORD t;
    if (close == std::string_view::npos || !ParseHexNumber(rest.substr(0, close), 8, t)) return false;
    v.type = static_cast<DWORD>(t);
    // A type with a text form of its own must use it, so reads see one shape.
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_DWORD || v.type == REG_QWORD ||
        v.type == REG_MULTI_SZ || v.type == REG_BINARY)
      return false;
    return ParseHexBytes(rest.substr(close + 2), v.bytes);
  }
  return false;
}

// ---- paths -----------------------------------------------------------------

// "\\A\\\\B\\" -> "A\\B"; false for a name with a control character.
bool NormalizeKeyPath(std::u16string_view path, std::u16string& out) {
  // Cuts the path at backslashes and joins the non-empty parts again with single ones. A path of
  // nothing but backslashes becomes the empty path, the root. `out` may be partly filled on false.
  out.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t p = path.find(u'\\', start);
    std::u16string_view c = path.substr(start, p == std::u16string_view::npos ? std::u16string_view::npos : p - start);
    // A line feed in a name would split the "[path]" line in the store file.
    for (char16_t ch : c)
      if (ch < 0x20 || ch == 0x7F) return false;
    if (!c.empty()) {
      if (!out.empty()) out += u'\\';
      out += c;
    }
    if (p == std::u16string_view::npos) break;
    start = p + 1;
  }
  return true;
}

// True for a strict descendant at any depth, not for the parent itself. The backslash test keeps
// "AB" from counting as below "A", and the length test demands at least one character after the
// separator. Each normalized key but the root is below the root.
bool IsBelow(std::u16string_view child, std::u16string_view parent) {
  if (parent.empty()) return !child.empty();
  return child.size() > parent.size() + 1 && child[parent.size()] == u'\\' &&
         EqualsNoCase(child.substr(0, parent.size()), parent);
}

// Finds keys with an entry of their own; null does not mean that the key is missing, which is for
// KeyExists to say. The pointer is good until the key list grows or shrinks.
Key* FindKey(Store& s, std::u16string_view path) {
  for (auto& k : s.keys)
    if (EqualsNoCase(k.path, path)) return &k;
  return nullptr;
}

// A key also exists when just a subkey is listed: a file with only "[A\B]" has a key "A" too. The
// root exists even in an empty store.
bool KeyExists(const Store& s, std::u16string_view path) {
  if (path.empty()) return true;
  for (const auto& k : s.keys)
    if (EqualsNoCase(k.path, path) || IsBelow(k.path, path)) return true;
  return false;
}

// ---- files -----------------------------------------------------------------

std::string HomeFolder() {
  // HOME wins when set and not empty; otherwise the home folder comes from the user database. An
  // empty result means that neither is known.
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
  return std::string();
}

// Creates each missing folder from the top down; "/a/b" makes "/a", then "/a/b". The mode applies
// to folders made here, not to those already present.
DWORD MakeFolders(const std::string& path, mode_t mode) {
  std::string partial;
  size_t start = 0;
  while (start < path.size()) {
    size_t p = path.find('/', start);
    if (p == std::string::npos) p = path.size();
    partial = path.substr(0, p);
    start = p + 1;
    // The part before a leading slash is empty and is no folder to create.
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return Win32FromErrno(errno);
  }
  // mkdir answers EEXIST for a plain file as well, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Win32FromErrno(errno);
  return S_ISDIR(st.st_mode) ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
}

// A store or lock file that an older version left readable by others is
// narrowed by its owner at the next use.
void NarrowToOwner(int fd) {
  struct stat st {};
  // Group and other bits are cleared and the owner's kept, so 0644 becomes 0600. Only the owner
  // tries it, and a failure is ignored because the read or lock that follows does not depend on
  // it.
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
}

// Loads and parses the whole store file, replacing what `store` held. Damaged lines do not make it
// fail; I/O errors and an oversized file do.
DWORD ReadStore(const std::string& folder, Store& store) {
  store.keys.clear();
  std::string file = folder + "/" + kStoreName;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A hive that was never written has no file and reads as an empty store, not as an error.
  if (fd < 0) return errno == ENOENT ? static_cast<DWORD>(ERROR_SUCCESS) : Win32FromErrno(errno);
  NarrowToOwner(fd);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is taken before close, which may change errno.
      DWORD e = Win32FromErrno(errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxStoreBytes) {
      ::close(fd);
      return ERROR_INVALID_DATA;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  Key* current = nullptr;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t lf = bytes.find('\n', start);
    // The last line may lack its line feed and then runs to the end of the text.
    size_t end = lf == std::string::npos ? bytes.size() : lf;
    std::string_view line(bytes.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::u16string path;
      if (NormalizeKeyPath(FromUtf8(line.substr(1, line.size() - 2)), path)) {
        // A key that appears twice in the file, in whatever case, is merged into its first entry.
        current = FindKey(store, path);
        if (!current) {
          store.keys.push_back(Key{path, {}, {}});
          // push_back may move the entries, so `current` is set anew from the vector after it.
          current = &store.keys.back();
        }
        continue;
      }
    }
    if (!current) continue;
    NamedValue nv;
    if (ParseValue(line, nv)) {
      bool replaced = false;
      // A repeated name takes the place of the earlier value, so the last one wins. `replaced`
      // also stops further matches, since `nv` has been moved from.
      for (auto& existing : current->values)
        if (!replaced && EqualsNoCase(existing.name, nv.name)) {
          existing = std::move(nv);
          replaced = true;
        }
      if (!replaced) current->values.push_back(std::move(nv));
    } else {
      current->unparsed.emplace_back(line);
    }
  }
  return ERROR_SUCCESS;
}

DWORD WriteStore(const std::string& folder, const Store& store, mode_t mode) {
  // The leading ';' makes ReadStore skip this line, so it does not pile up over rewrites.
  std::string text = "; keepline registry store\n";
  for (const auto& k : store.keys) {
    text += '[';
    text += ToUtf8(k.path);
    text += "]\n";
    for (const auto& v : k.values) {
      text += FormatValue(v);
      text += '\n';
    }
    // Unparsed lines follow the key's values, so they stay with their key but may change their
    // place within it.
    for (const auto& u : k.unparsed) {
      text += u;
      text += '\n';
    }
  }
  return ReplaceFileContents(folder + "/" + kStoreName, text, mode);
}

// Both stores hold secrets (the machine one the key of the job passwords), so
// only their owner reads them; values other processes need reach them
// through the service.
mode_t FileMode(Hive) { return 0600; }
// Others may enter the machine hive's folder, though the files in it remain the owner's.
mode_t FolderMode(Hive hive) { return hive == Hive::CurrentUser ? 0700 : 0755; }

// Reads the hive without a lock: writers replace the file by rename, so a
// reader sees one whole version or the other.
DWORD ReadHive(Hive hive, Store& store) {
  std::string folder = RegistryStoreFolder(hive);
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  return ReadStore(folder, store);
}

// Read-modify-write of a hive under its lock. `change` answers the result;
// the store is written only when it answers ERROR_SUCCESS and sets `dirty`.
DWORD UpdateHive(Hive hive, const std::function<DWORD(Store&, bool& dirty)>& change) {
  // `change` runs with the lock held and must not call UpdateHive for the same hive: flock treats
  // a second open of the lock file as a rival, even in one process, and would wait forever. The
  // folder and the lock file are created even if nothing gets written.
  std::string folder = RegistryStoreFolder(hive);
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  DWORD e = MakeFolders(folder, FolderMode(hive));
  if (e != ERROR_SUCCESS) return e;
  std::string lockPath = folder + "/" + kLockName;
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, FileMode(hive));
  if (lockFd < 0) return Win32FromErrno(errno);
  NarrowToOwner(lockFd);
  // Closing the descriptor releases the lock. The guard stands before the flock call so that each
  // return below closes it, and it outlives the write at the end.
  struct LockGuard {
    int fd;
    ~LockGuard() { ::close(fd); }
  } lockGuard{lockFd};
  // A signal can interrupt the wait, which then starts over.
  while (::flock(lockFd, LOCK_EX) != 0)
    if (errno != EINTR) return Win32FromErrno(errno);

  // The read must come after the lock. A store read earlier could lack another process's latest
  // values, and writing it back would erase them.
  Store store;
  e = ReadStore(folder, store);
  if (e != ERROR_SUCCESS) return e;
  bool dirty = false;
  e = change(store, dirty);
  if (e != ERROR_SUCCESS || !dirty) return e;
  return WriteStore(folder, store, FileMode(hive));
}

// Expects a path that Open or Create has normalized.
DWORD SetNamed(Hive hive, const CString& keyPath, const CString& name, const RegistryValue& value) {
  return UpdateHive(hive, [&](Store& s, bool& dirty) -> DWORD {
    Key* k = FindKey(s, keyPath.str());
    if (!k) {
      // A handle may outlive its key. A key that exists only through its subkeys gets an entry of
      // its own here, while a deleted one is refused and not recreated.
      if (!KeyExists(s, keyPath.str())) return kErrorKeyDeleted;
      s.keys.push_back(Key{keyPath.str(), {}, {}});
      k = &s.keys.back();
    }
    for (auto& v : k->values)
      if (EqualsNoCase(v.name, name.str())) {
        // Only the value is replaced, so the name keeps the spelling it was first stored with.
        v.value = value;
        dirty = true;
        return ERROR_SUCCESS;
      }
    k->values.push_back(NamedValue{name.str(), value});
    dirty = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

std::string UserConfigFolder() {
  std::string home = HomeFolder();
  if (home.empty()) return std::string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Trailing slashes are gone by now, except when the home is "/" itself; that becomes empty so
  // that the result does not start with two slashes.
  return (home == "/" ? std::string() : home) + "/.config/keepline";
}

std::string RegistryStoreFolder(Hive hive) {
  if (hive == Hive::LocalMachine) return UnderMachineRoot("etc/keepline/registry");
  const std::string config = UserConfigFolder();
  // An empty folder travels on as "unknown"; ReadHive and UpdateHive turn it into
  // ERROR_PATH_NOT_FOUND.
  return config.empty() ? std::string() : config + "/registry";
}

// Checks that the key exists and notes its hive and path; nothing stays open. `out` is changed on
// success only.
DWORD RegistryKey::Open(Hive hive, const CString& path, RegistryKey& out) {
  std::u16string normal;
  if (!NormalizeKeyPath(path.str(), normal)) return ERROR_FILE_NOT_FOUND;
  Store s;
  DWORD e = ReadHive(hive, s);
  if (e != ERROR_SUCCESS) return e;
  if (!KeyExists(s, normal)) return ERROR_FILE_NOT_FOUND;
  out.m_hive = hive;
  out.m_path = CString(normal);
  return ERROR_SUCCESS;
}

DWORD RegistryKey::Create(Hive hive, const CString& path, RegistryKey& out, bool* createdNew) {
  std::u16string normal;
  if (!NormalizeKeyPath(path.str(), normal)) return ERROR_INVALID_PARAMETER;
  bool created = false;
  DWORD e = UpdateHive(hive, [&](Store& s, bool& dirty) -> DWORD {
    // An existing key leaves `dirty` unset, so the file is not rewritten. The root always takes
    // this way.
    if (KeyExists(s, normal)) return ERROR_SUCCESS;
    // Each missing parent gets a line of its own, so the file reads as a tree.
    size_t p = 0;
    for (;;) {
      // Walks the prefixes from the top: "A\B\C" gives "A", "A\B" and, when no backslash is left,
      // the whole path. Prefixes already listed keep their entry and spelling.
      p = normal.find(u'\\', p);
      std::u16string prefix = normal.substr(0, p);
      if (!FindKey(s, prefix)) s.keys.push_back(Key{prefix, {}, {}});
      if (p == std::u16string::npos) break;
      ++p;
    }
    created = true;
    dirty = true;
    return ERROR_SUCCESS;
  });
  if (e != ERROR_SUCCESS) return e;
  if (createdNew) *createdNew = created;
  out.m_hive = hive;
  out.m_path = CString(normal);
  return ERROR_SUCCESS;
}

DWORD RegistryKey::DeleteKey(Hive hive, const CString& path) {
  std::u16string normal;
  if (!NormalizeKeyPath(path.str(), normal)) return ERROR_FILE_NOT_FOUND;
  // Every key lies below the root, so deleting it would empty the hive.
  if (normal.empty()) return ERROR_ACCESS_DENIED;
  return UpdateHive(hive, [&](Store& s, bool& dirty) -> DWORD {
    if (!KeyExists(s, normal)) return ERROR_FILE_NOT_FOUND;
    // IsBelow catches subkeys at every depth, which would otherwise keep the key in existence
    // through KeyExists.
    std::erase_if(s.keys, [&](const Key& k) { return EqualsNoCase(k.path, normal) || IsBelow(k.path, normal); });
    dirty = true;
    return ERROR_SUCCESS;
  });
}

DWORD RegistryKey::QueryValue(const CString& name, RegistryValue& out) const {
  Store s;
  DWORD e = ReadHive(m_hive, s);
  if (e != ERROR_SUCCESS) return e;
  const Key* k = FindKey(s, m_path.str());
  // Without an entry the key may still exist through its subkeys and simply have no values; only
  // when those are gone too was it deleted.
  if (!k) return KeyExists(s, m_path.str()) ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : kErrorKeyDeleted;
  for (const auto& v : k->values)
    if (EqualsNoCase(v.name, name.str())) {
      out = v.value;
      return ERROR_SUCCESS;
    }
  return ERROR_FILE_NOT_FOUND;
}

DWORD RegistryKey::QueryString(const CString& name, CString& out) const {
  RegistryValue v;
  DWORD e = QueryValue(name, v);
  if (e != ERROR_SUCCESS) return e;
  // Expandable text is returned as stored, with its variables unexpanded.
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return kErrorUnsupportedType;
  out = v.text;
  return ERROR_SUCCESS;
}

DWORD RegistryKey::QueryDword(const CString& name, DWORD& out) const {
  RegistryValue v;
  DWORD e = QueryValue(name, v);
  if (e != ERROR_SUCCESS) return e;
  if (v.type != REG_DWORD) return kErrorUnsupportedType;
  out = v.number;
  return ERROR_SUCCESS;
}

// Copies only the field that belongs to the type, so leftovers in the caller's other fields do not
// reach the store. Types without a form of their own, REG_NONE among them, go by their bytes.
DWORD RegistryKey::SetValue(const CString& name, const RegistryValue& value) {
  RegistryValue v;
  v.type = value.type;
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: v.text = value.text; break;
    case REG_DWORD: v.number = value.number; break;
    case REG_QWORD: v.number64 = value.number64; break;
    case REG_MULTI_SZ: v.strings = value.strings; break;
    default: v.bytes = value.bytes; break;
  }
  return SetNamed(m_hive, m_path, name, v);
}

DWORD RegistryKey::SetString(const CString& name, const CString& value, DWORD type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  RegistryValue v;
  v.type = type;
  v.text = value;
  return SetValue(name, v);
}

DWORD RegistryKey::SetDword(const CString& name, DWORD value) {
  RegistryValue v;
  v.type = REG_DWORD;
  v.number = value;
  return SetValue(name, v);
}

DWORD RegistryKey::SetQword(const CString& name, QWORD value) {
  RegistryValue v;
  v.type = REG_QWORD;
  v.number64 = value;
  return SetValue(name, v);
}

DWORD RegistryKey::SetBinary(const CString& name, const std::vector<BYTE>& value) {
  RegistryValue v;
  v.type = REG_BINARY;
  v.bytes = value;
  return SetValue(name, v);
}

DWORD RegistryKey::SetMultiString(const CString& name, const std::vector<CString>& value) {
  RegistryValue v;
  v.type = REG_MULTI_SZ;
  v.strings = value;
  return SetValue(name, v);
}

DWORD RegistryKey::DeleteValue(const CString& name) {
  return UpdateHive(m_hive, [&](Store& s, bool& dirty) -> DWORD {
    Key* k = FindKey(s, m_path.str());
    if (!k) return KeyExists(s, m_path.str()) ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : kErrorKeyDeleted;
    size_t before = k->values.size();
    std::erase_if(k->values, [&](const NamedValue& v) { return EqualsNoCase(v.name, name.str()); });
    // An unchanged count means no name matched, and the file is left alone.
    if (k->values.size() == before) return ERROR_FILE_NOT_FOUND;
    dirty = true;
    return ERROR_SUCCESS;
  });
}

// A read error and a deleted key both give an empty list, the same as a key without values.
std::vector<CString> RegistryKey::ValueNames() const {
  std::vector<CString> out;
  Store s;
  if (ReadHive(m_hive, s) != ERROR_SUCCESS) return out;
  if (const Key* k = FindKey(s, m_path.str()))
    for (const auto& v : k->values) out.emplace_back(v.name);
  return out;
}

std::vector<CString> RegistryKey::SubKeyNames() const {
  std::vector<CString> out;
  Store s;
  if (ReadHive(m_hive, s) != ERROR_SUCCESS) return out;
  const std::u16string& parent = m_path.str();
  for (const auto& k : s.keys) {
    if (!IsBelow(k.path, parent)) continue;
    // Drops the parent and its separator: under "Classes", the key "Classes\CLSID\{1}" leaves
    // "CLSID\{1}", whose first part "CLSID" is the child.
    std::u16string_view rest = std::u16string_view(k.path).substr(parent.empty() ? 0 : parent.size() + 1);
    std::u16string_view child = rest.substr(0, rest.find(u'\\'));
    bool seen = false;
    // Several deeper keys lead to the same child, so each name is listed once, in the first
    // spelling met.
    for (const auto& n : out) seen = seen || EqualsNoCase(n.str(), child);
    if (!seen) out.emplace_back(child);
  }
  return out;
}

CString ReadRegistryString(Hive hive, const CString& path, const CString& name, const CString& fallback) {
  RegistryKey key;
  CString out;
  // Every failure leads to the fallback, read errors included, so callers cannot tell why they got
  // it. The file is read twice, once by each call.
  if (RegistryKey::Open(hive, path, key) != ERROR_SUCCESS || key.QueryString(name, out) != ERROR_SUCCESS) return fallback;
  return out;
}

DWORD ReadRegistryDword(Hive hive, const CString& path, const CString& name, DWORD fallback) {
  RegistryKey key;
  DWORD out = 0;
  if (RegistryKey::Open(hive, path, key) != ERROR_SUCCESS || key.QueryDword(name, out) != ERROR_SUCCESS) return fallback;
  return out;
}

}  // namespace platform
