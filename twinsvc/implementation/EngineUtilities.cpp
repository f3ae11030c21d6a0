/*
 * Helpers for the engine that work on Windows-style paths: joining and splitting them as text,
 * deleting and creating files and folders, reading and comparing file data, and converting times
 * and text. The file operations translate the path to its Linux form where they must see links,
 * and hand back a Win32 code that is also set as the last error. delete_tree empties a folder
 * through descriptors and leaves the folder itself to remove_directory. The one piece of shared
 * state is the replaceable attribute reader, guarded by its own mutex and used by same_file.
 */
#include "twinsvc/implementation/EngineUtilities.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace twinsvc {

namespace {

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Lets the path functions treat null like an empty string.
std::u16string_view ViewOf(const char16_t* s) { return s ? std::u16string_view(s) : std::u16string_view(); }

// Sets the last error on success as well, so an old error does not outlive a call that worked.
DWORD Result(DWORD e) {
  platform::SetLastError(e);
  return e;
}

std::unique_ptr<char16_t[]> HeapText(std::u16string_view text) {
  std::unique_ptr<char16_t[]> out(new char16_t[text.size() + 1]);
  std::memcpy(out.get(), text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = u'\0';
  return out;
}

std::mutex g_readerLock;
ConsoleUserAttributeReader g_consoleReader;

bool IsUnc(const char16_t* path) { return path && path[0] == u'\\' && path[1] == u'\\'; }

// Removes what `dirFd` holds, never through a link: entries are looked at
// with lstat semantics and folders are opened with O_NOFOLLOW relative to
// their parent, so a link swapped in during the walk is not followed either.
DWORD DeleteContents(int dirFd, const std::string& linuxPath) {
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate; dirFd
  // stays open for the calls relative to it and remains the caller's to close.
  int listFd = ::dup(dirFd);
  if (listFd < 0) return platform::Win32FromErrno(errno);
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    DWORD e = platform::Win32FromErrno(errno);
    ::close(listFd);
    return e;
  }
  // Closes the listing on each of the returns below.
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    // readdir returns null both at the end and on an error; errno tells them apart only if it was
    // cleared before.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return platform::Win32FromErrno(errno);
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished meanwhile
      return platform::Win32FromErrno(errno);
    }
    std::string child = linuxPath + (linuxPath.back() == '/' ? "" : "/") + name;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return platform::Win32FromErrno(errno);
      // Each level keeps its folder and its listing open until it returns, so a deep tree needs
      // two descriptors per level. The first error ends the whole walk, and what was removed by
      // then stays removed.
      DWORD e = DeleteContents(sub, child);
      ::close(sub);
      if (e != ERROR_SUCCESS) return e;
      if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0) return platform::Win32FromErrno(errno);
    } else if (::unlinkat(dirFd, name, 0) != 0) {
      return platform::Win32FromErrno(errno);
    }
    // Reported after the removal has succeeded, never for an entry that is still there.
    platform::NoteNameRemoved(linuxPath, name);
  }
  return ERROR_SUCCESS;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day at the end. For 1899-12-30: era 4, year of
  // era 299, day of year 304, day of era 109511; 4 * 146097 + 109511 - 719468 = -25569, the
  // distance from the automation date's epoch to 1970.
  y -= m <= 2;
  // Division truncates toward zero; the 399 makes it round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

CString join_path(const char16_t* a, const char16_t* b) {
  CString out(a ? a : u"");
  append_component(out, b);
  return out;
}

// Puts one backslash between the parts whatever they bring: "d:\" and "\kpl5" give "d:\kpl5". An
// empty or null b adds nothing, not even a separator. With an empty text, b still loses its
// leading backslashes, so a share path does not survive as b.
void append_component(CString& text, const char16_t* b) {
  if (!b || !*b) return;
  if (!text.IsEmpty() && text.str().back() != u'\\') text += u'\\';
  while (*b == u'\\') ++b;
  text += b;
}

// Unlike join_path, an empty first part returns the second unchanged, leading backslashes
// included. The result is never null: two null parts give an empty string.
std::unique_ptr<char16_t[]> heap_join(const char16_t* a, const char16_t* b) {
  if (!a || !*a) return HeapText(ViewOf(b));
  if (!b || !*b) return HeapText(ViewOf(a));
  return HeapText(join_path(a, b).str());
}

// Null stays null, while an empty text gives an allocated empty string, so a caller can tell them
// apart.
std::unique_ptr<char16_t[]> heap_copy(const char16_t* text) {
  if (!text) return nullptr;
  return HeapText(text);
}

// Leading backslashes shrink as well: "\\srv\\a" becomes "\srv\a". Share paths therefore need
// their prefix put back by the caller, as parent_folder does.
CString collapse_backslashes(std::u16string_view range) {
  std::u16string out;
  out.reserve(range.size());
  for (char16_t c : range) {
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out += c;
  }
  return CString(std::move(out));
}

// Ignores trailing backslashes: "c:\a\\b\" gives "c:\a", and "c:\a" gives "c:" without a
// backslash. The result is empty when no parent is left, as for "c:" or "\\srv".
CString parent_folder(const char16_t* path) {
  std::u16string_view p = ViewOf(path);
  while (!p.empty() && p.back() == u'\\') p.remove_suffix(1);
  size_t last = p.rfind(u'\\');
  if (last == std::u16string_view::npos) return CString();
  size_t cut = last;
  while (cut > 0 && p[cut - 1] == u'\\') --cut;
  std::u16string_view prefix = p.substr(0, cut);
  // A share keeps its two leading backslashes, which collapsing would reduce to one: "\\srv\share"
  // gives "\\srv".
  if (prefix.size() >= 2 && prefix[0] == u'\\' && prefix[1] == u'\\') {
    size_t start = 2;
    while (start < prefix.size() && prefix[start] == u'\\') ++start;
    return CString(u"\\\\") + collapse_backslashes(prefix.substr(start));
  }
  return collapse_backslashes(prefix);
}

CString real_copy_path(bool compressed, const CString& copy) { return compressed ? copy + u".gz" : copy; }

// "c:\a\b\" gives "b", and a drive root gives the drive, "c:".
CString last_component(const char16_t* path) {
  std::u16string_view p = ViewOf(path);
  while (!p.empty() && p.back() == u'\\') p.remove_suffix(1);
  size_t last = p.rfind(u'\\');
  return collapse_backslashes(last == std::u16string_view::npos ? p : p.substr(last + 1));
}

// True for "c:" and "c:\" alone. Each test runs only if the character before it was not the
// terminator, so short strings are not read past their end.
bool is_drive_root(const char16_t* path) {
  if (!path || !IsLetter(path[0]) || path[1] != u':') return false;
  return path[2] == u'\0' || (path[2] == u'\\' && path[3] == u'\0');
}

// Looks right behind the drive letter, ignoring case; a folder of that name deeper in the tree
// does not count, nor does one on a share.
bool in_system_volume_information(const char16_t* path) {
  if (!path || !IsLetter(path[0]) || path[1] != u':') return false;
  static constexpr std::u16string_view kFolder = u"\\System Volume Information";
  std::u16string_view rest(path + 2);
  return rest.size() >= kFolder.size() && platform::EqualsNoCase(rest.substr(0, kFolder.size()), kFolder);
}

bool is_directory(const char16_t* path) {
  if (!path || !*path) return false;
  DWORD attributes = platform::GetFileAttributesW(path);
  // The invalid value has all bits set, the directory bit among them, so it must be excluded first
  // or a missing path would pass for a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A caller that already knows the attributes passes them and saves a lookup;
// INVALID_FILE_ATTRIBUTES asks for one here. Read-only, hidden and system are cleared before the
// delete and put back if it fails.
DWORD remove_file(const char16_t* path, DWORD attributes) {
  if (!path || !*path) return Result(ERROR_INVALID_PARAMETER);
  auto linux = platform::ToLinuxPath(path);
  if (!linux) return Result(platform::GetLastError());
  struct stat st {};
  // ENOTDIR means that a parent in the path is no folder, which counts as a missing path.
  if (::lstat(linux->c_str(), &st) != 0) return Result(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(errno));
  if (S_ISLNK(st.st_mode)) {
    // The link goes; whatever it names is not ours to touch.
    if (::unlink(linux->c_str()) != 0) return Result(platform::Win32FromErrno(errno));
    platform::NotePathRemoved(*linux);
    return Result(ERROR_SUCCESS);
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    attributes = platform::GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return Result(platform::GetLastError());
  }
  constexpr DWORD kGuard = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (attributes & kGuard) platform::SetFileAttributesW(path, (attributes & ~kGuard & ~FILE_ATTRIBUTE_DIRECTORY) | FILE_ATTRIBUTE_NORMAL);
  if (!platform::DeleteFileW(path)) {
    // Saved before the attributes are restored, since that call may set another last error.
    DWORD e = platform::GetLastError();
    if (attributes & kGuard) platform::SetFileAttributesW(path, attributes);
    return Result(e);
  }
  return Result(ERROR_SUCCESS);
}

// Follows the same steps as remove_file for one folder; contents have to be gone already, which
// delete_tree sees to. A link to a folder is unlinked and its target stays.
DWORD remove_directory(const char16_t* path) {
  if (!path || !*path) return Result(ERROR_INVALID_PARAMETER);
  auto linux = platform::ToLinuxPath(path);
  if (!linux) return Result(platform::GetLastError());
  struct stat st {};
  if (::lstat(linux->c_str(), &st) != 0) return Result(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(errno));
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(linux->c_str()) != 0) return Result(platform::Win32FromErrno(errno));
    platform::NotePathRemoved(*linux);
    return Result(ERROR_SUCCESS);
  }
  DWORD attributes = platform::GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Result(platform::GetLastError());
  constexpr DWORD kGuard = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (attributes & kGuard) platform::SetFileAttributesW(path, (attributes & ~kGuard & ~FILE_ATTRIBUTE_DIRECTORY) | FILE_ATTRIBUTE_NORMAL);
  if (!platform::RemoveDirectoryW(path)) {
    DWORD e = platform::GetLastError();
    if (attributes & kGuard) platform::SetFileAttributesW(path, attributes);
    return Result(e);
  }
  return Result(ERROR_SUCCESS);
}

// Deletes a folder with its contents; a link is just unlinked and a plain file is refused with
// ERROR_DIRECTORY. Attributes of the entries inside are not looked at, as unlinking depends on the
// rights on the parent folder; those of the top folder are handled by remove_directory.
DWORD delete_tree(const char16_t* path) {
  if (!path || !*path) return Result(ERROR_PATH_NOT_FOUND);
  auto linux = platform::ToLinuxPath(path);
  if (!linux) return Result(platform::GetLastError());
  // With a trailing slash lstat would follow a link to its folder, and the link test below would
  // miss it.
  std::string top = *linux;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0)
    return Result(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(errno));
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(top.c_str()) != 0) return Result(platform::Win32FromErrno(errno));
    platform::NotePathRemoved(top);
    return Result(ERROR_SUCCESS);
  }
  if (!S_ISDIR(st.st_mode)) return Result(ERROR_DIRECTORY);
  // If a link took the folder's place after lstat, the open fails instead of following it.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Result(platform::Win32FromErrno(errno));
  DWORD e = DeleteContents(fd, top);
  ::close(fd);
  if (e != ERROR_SUCCESS) return Result(e);
  return remove_directory(path);
}

// Creates what is missing from the top down: "d:\a\b" tries "d:\a", then "d:\a\b". Existing
// folders are fine, a file in the way gives ERROR_FILE_EXISTS, and folders made before a failure
// stay.
DWORD make_directory_chain(const char16_t* path) {
  if (!path || !*path) return Result(ERROR_INVALID_PARAMETER);
  std::u16string copy(path);
  size_t pos = 0;
  if (copy[0] == u'\\' || (copy.size() > 1 && copy[1] == u'\\')) {
    while (pos < copy.size() && copy[pos] == u'\\') ++pos;
    pos = copy.find(u'\\', pos);  // past the server
    // A server name alone leaves nothing to create. Otherwise the first part checked is the share:
    // "\\srv\share\x" starts with "\\srv\share".
    if (pos == std::u16string::npos) return Result(ERROR_SUCCESS);
  } else if (copy.size() >= 2 && IsLetter(copy[0]) && copy[1] == u':') {
    pos = 2;  // the drive's root is there whenever the drive is
  }
  while (pos < copy.size()) {
    while (pos < copy.size() && copy[pos] == u'\\') ++pos;
    if (pos >= copy.size()) break;
    size_t end = copy.find(u'\\', pos);
    if (end == std::u16string::npos) end = copy.size();
    std::u16string prefix = copy.substr(0, end);
    DWORD attributes = platform::GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Result(ERROR_FILE_EXISTS);
    } else if (!platform::CreateDirectoryW(prefix.c_str())) {
      DWORD e = platform::GetLastError();
      // Someone else may have created the folder since the attribute check; that counts as
      // success.
      if (e != ERROR_ALREADY_EXISTS) return Result(e);
    }
    pos = end;
  }
  return Result(ERROR_SUCCESS);
}

// Replaces the reader for later same_file calls; an empty one brings back the direct read.
void set_console_user_attribute_reader(ConsoleUserAttributeReader reader) {
  std::lock_guard<std::mutex> lock(g_readerLock);
  g_consoleReader = std::move(reader);
}

bool read_attribute_data(const char16_t* path, FileAttributeData& out) {
  if (!path || !*path) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto linux = platform::ToLinuxPath(path);
  return linux && read_attribute_data_linux(*linux, out);
}

// On failure out is left untouched. Stat returns the errno value itself, with 0 for success.
bool read_attribute_data_linux(const std::string& linux, FileAttributeData& out) {
  platform::FileStat st;
  if (int e = platform::CurrentEnv().Stat(linux, &st)) {
    platform::SetLastError(e == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(e));
    return false;
  }
  out.attributes = S_ISDIR(st.mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  // Read-only means that nobody has a write bit, whatever the caller's own rights: mode 0444 is
  // read-only, 0644 is not.
  if ((st.mode & 0222) == 0) out.attributes |= FILE_ATTRIBUTE_READONLY;
  out.size = S_ISDIR(st.mode) ? 0 : st.size;
  out.lastWrite = platform::TimespecToFileTime(st.writeTime);
  return true;
}

// Compares size and write time, not contents. If either side cannot be read the answer is false,
// the same as for different files.
bool same_file(const char16_t* destination, const char16_t* source) {
  ConsoleUserAttributeReader reader;
  // One share path is enough to send both reads through the installed reader, and only when the
  // process runs as root. It is copied under the lock and called outside it, so a slow read does
  // not block the setter.
  if ((IsUnc(destination) || IsUnc(source)) && ::geteuid() == 0) {
    std::lock_guard<std::mutex> lock(g_readerLock);
    reader = g_consoleReader;
  }
  auto read = [&](const char16_t* path, FileAttributeData& data) {
    return reader ? reader(path, data) : read_attribute_data(path, data);
  };
  FileAttributeData d, s;
  if (!read(destination, d) || !read(source, s)) return false;
  return d.size == s.size && times_match(d.lastWrite, s.lastWrite);
}

bool times_match(const FILETIME& x, const FILETIME& y) {
  std::uint64_t a = platform::FileTimeToU64(x);
  std::uint64_t b = platform::FileTimeToU64(y);
  // Counts in units of 100 ns, so the limit is two seconds, inclusive: 20000000 apart matches,
  // 20000001 does not. Subtracting the smaller value keeps the unsigned difference from wrapping.
  return (a > b ? a - b : b - a) <= 20000000ULL;
}

// Holds local wall-clock time, not UTC, so it should be compared with values made the same way; it
// jumps when the clock changes for summer time.
FILETIME local_now_filetime() {
  SYSTEMTIME st;
  platform::GetLocalTime(&st);
  FILETIME ft{};
  platform::SystemTimeToFileTime(&st, &ft);
  return ft;
}

ULONGLONG local_now_u64() { return platform::FileTimeToU64(local_now_filetime()); }

// Days since 1899-12-30 with the time of day as fraction, milliseconds dropped: noon on 1970-01-01
// is 25569.5, and 06:00 on 1899-12-29 is -1.25. A time that cannot be converted gives 0, which is
// also the value of the epoch itself.
double filetime_to_variant_time(const FILETIME& time) {
  SYSTEMTIME st;
  if (!platform::FileTimeToSystemTime(&time, &st)) return 0;
  std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - DaysFromCivil(1899, 12, 30);
  double fraction = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
  // Before the epoch the day counts down while the time of day still counts
  // up, as the automation date has it.
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

// A negative length converts up to and including the terminator, so the result ends in a zero
// byte; with a given length no terminator is added. Returns the byte count. 0 means an error, with
// out left null, but also a length of 0, where no error is set.
int utf16_to_utf8(const char16_t* text, int length, std::unique_ptr<char[]>& out) {
  out.reset();
  if (!text) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = length < 0 ? platform::StrLen16(text) + 1 : static_cast<size_t>(length);
  std::string bytes;
  // Three bytes per unit are enough: a surrogate pair takes four bytes for its two units.
  bytes.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be followed by a low one within the length; a text cut inside a pair
      // fails as a whole.
      if (i + 1 >= n || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        platform::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      // Joins the pair and steps over its second unit: D83D DE00 becomes 0x1F600, written below as
      // F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      platform::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    // The shortest form is chosen by value: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC.
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (c < 0x800) {
      bytes += static_cast<char>(0xC0 | (c >> 6));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes += static_cast<char>(0xE0 | (c >> 12));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (c >> 18));
      bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (bytes.empty()) return 0;
  // The non-throwing form lets a failed allocation be reported as an error code.
  out.reset(new (std::nothrow) char[bytes.size()]);
  if (!out) {
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::memcpy(out.get(), bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

}  // namespace twinsvc
