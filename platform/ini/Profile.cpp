/*
 * Answers each profile call from a document loaded for that call alone, so nothing is cached
 * between calls. Reads load without a lock, look up in IniFile and copy the result into the
 * caller's buffer as one text or as a NUL-separated list. A write checks its texts, takes the
 * folder lock, loads, edits and saves, and holds the lock until it returns.
 */
#include "platform/ini/Profile.h"

#include "platform/core/Errors.h"
#include "platform/ini/IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

// Exclusive flock on the folder of a file that is replaced by rename: a lock
// on the file itself would stay with the old inode.
class FolderLock {
 public:
  // Blocks until the lock is held. A failure is kept in error(), which the caller must test before
  // it relies on the lock.
  explicit FolderLock(const std::string& file) {
    size_t slash = file.rfind('/');
    // "x.ini" locks ".", "/x.ini" locks "/" and "/etc/x.ini" locks "/etc".
    std::string folder = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : file.substr(0, slash));
    // An flock belongs to the open file description, so opening the folder anew for each lock
    // makes threads of one process exclude each other as well.
    m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
      // The missing thing here is the folder, hence a path error and not the file-not-found code
      // that a write takes as an empty start.
      m_error = errno == ENOENT ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : Win32FromErrno(errno);
      return;
    }
    while (::flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        m_error = Win32FromErrno(errno);
        return;
      }
    }
  }
  ~FolderLock() {
    // Closing the descriptor also gives up the lock.
    if (m_fd >= 0) ::close(m_fd);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  DWORD error() const { return m_error; }

 private:
  int m_fd = -1;
  DWORD m_error = ERROR_SUCCESS;
};

bool HasLineBreak(const char16_t* s) {
  // Null passes as free of breaks, since a null key or value is a request to remove.
  if (!s) return false;
  for (; *s; ++s)
    if (*s == u'\r' || *s == u'\n') return true;
  return false;
}

DWORD CopyOut(std::u16string_view text, char16_t* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  // One cell is kept for the NUL: "1048576" into a buffer of 5 becomes "1048" and the answer is 4.
  size_t n = text.size() < size - 1u ? text.size() : size - 1u;
  text.copy(buffer, n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

// A NUL-separated list ended by a second NUL. When it does not fit, the list
// is cut, still ends in two NULs, and the answer is size - 2.
DWORD CopyList(const std::vector<CString>& items, char16_t* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  if (size == 1) {
    buffer[0] = 0;
    return 0;
  }
  size_t pos = 0;
  const size_t room = size - 1u;  // the final NUL always fits
  for (const auto& item : items) {
    const std::u16string& s = item.str();
    if (pos + s.size() + 1 > room) {
      size_t take = room > pos + 1 ? room - pos - 1 : 0;
      s.copy(buffer + pos, take);
      pos += take;
      buffer[pos] = 0;
      buffer[pos + 1] = 0;
      return size - 2;
    }
    s.copy(buffer + pos, s.size());
    pos += s.size();
    buffer[pos++] = 0;
  }
  buffer[pos] = 0;
  // Reached with pos 0 only for an empty list, which thus ends in two NULs too.
  if (pos == 0 && size >= 2) buffer[1] = 0;
  return static_cast<DWORD>(pos);
}

std::u16string TrimmedDefault(const char16_t* d) {
  std::u16string s = d ? d : u"";
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.pop_back();
  return s;
}

// Loads the document; a missing file is an empty document (last error 2).
IniFile LoadForRead(const std::string& file) {
  IniFile ini;
  DWORD e = ini.Load(file);
  // The last error is set on failure only; a good read leaves the earlier code standing. After a
  // failed load the document is empty, so the caller falls through to its default.
  if (e != ERROR_SUCCESS) SetLastError(e);
  return ini;
}

}  // namespace

DWORD GetPrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                               char16_t* buffer, DWORD size, const std::string& file) {
  IniFile ini = LoadForRead(file);
  // The section is tested first, so with a null section the key is ignored. Neither list makes use
  // of the default.
  if (!section) return CopyList(ini.SectionNames(), buffer, size);
  if (!key) return CopyList(ini.KeyNames(section), buffer, size);
  auto v = ini.GetValue(section, key);
  // A key that is present but empty answers "" and not the default.
  if (v) return CopyOut(v->str(), buffer, size);
  return CopyOut(TrimmedDefault(defaultValue), buffer, size);
}

CString ReadProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                          const std::string& file) {
  // Here a null name gives an empty text, not a list of names and not the default.
  if (!section || !key) return CString();
  IniFile ini = LoadForRead(file);
  auto v = ini.GetValue(section, key);
  return v ? *v : CString(TrimmedDefault(defaultValue));
}

UINT GetPrivateProfileIntW(const char16_t* section, const char16_t* key, INT defaultValue, const std::string& file) {
  if (!section || !key) return static_cast<UINT>(defaultValue);
  return LoadForRead(file).GetInt(section, key, defaultValue);
}

DWORD GetPrivateProfileSectionW(const char16_t* section, char16_t* buffer, DWORD size, const std::string& file) {
  if (!section) {
    if (buffer && size) buffer[0] = 0;
    return 0;
  }
  return CopyList(LoadForRead(file).SectionEntries(section), buffer, size);
}

DWORD GetPrivateProfileSectionNamesW(char16_t* buffer, DWORD size, const std::string& file) {
  return CopyList(LoadForRead(file).SectionNames(), buffer, size);
}

BOOL WritePrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* value,
                                const std::string& file) {
  if (!section) {
    // All three null is the cache flush request; there is no cache.
    if (!key && !value) return TRUE;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Checked before the lock and the load, so a refused text leaves the file untouched.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Held across both Load and Save. Otherwise two writers could start from the same old file, and
  // the later save would drop the key of the earlier one.
  FolderLock lock(file);
  if (lock.error() != ERROR_SUCCESS) {
    SetLastError(lock.error());
    return FALSE;
  }
  IniFile ini;
  DWORD e = ini.Load(file);
  bool missing = e == ERROR_FILE_NOT_FOUND;
  // Any other failure must stop the write: the document is empty now, and saving it would replace
  // contents that could not be read.
  if (e != ERROR_SUCCESS && !missing) {
    SetLastError(e);
    return FALSE;
  }
  if (!key || !value) {
    // There is nothing to remove, and saving would create the file.
    if (missing) return TRUE;
    if (!key) ini.DeleteSection(section);
    else ini.DeleteKey(section, key);
  } else {
    ini.SetValue(section, key, value);
  }
  e = ini.Save(file);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}

}  // namespace platform
