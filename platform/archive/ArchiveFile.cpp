/*
 * Moves an archive between memory and disk as raw bytes, without parsing them. The wide-path
 * functions map their path and hand over to the Linux-path ones. Storing creates, writes, flushes,
 * closes and renames, in that order: after the create, the first error skips what remains except
 * the close and the removal of the temporary file. Failure exits go through Failed, which builds
 * the reason.
 */
#include "platform/archive/ArchiveFile.h"

#include "platform/core/Errors.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"

#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// An error of 0 becomes ERROR_GEN_FAILURE, so that a failure cannot read as success. The system's
// text loses its trailing line breaks and full stops to keep the reason on one line; if nothing is
// left, the number is used, as in "error 5".
DWORD Failed(std::string* reason, const std::string& what, DWORD error) {
  if (reason) {
    *reason = what;
    std::u16string text = Win32ErrorText(error);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u'.')) text.pop_back();
    *reason += ": " + (text.empty() ? "error " + std::to_string(error) : ToUtf8(text));
  }
  return error ? error : ERROR_GEN_FAILURE;
}

// Stays in the target's folder because a rename cannot cross file systems. "/a/set.arc" in process
// 41 first gives "/a/.set.arc.41.0.tmp"; the process id separates processes, the atomic counter
// threads.
std::string TempNameBeside(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return folder + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

}  // namespace

DWORD StoreArchiveFile(const std::string& linuxPath, const CArchive& ar, std::string* reason) {
  const std::string temp = TempNameBeside(linuxPath);
  // CREATE_NEW refuses a name that exists, so a failure here leaves nothing of ours to delete.
  FileHandle file = CreateFileLinux(temp, GENERIC_WRITE, CREATE_NEW);
  if (!file) return Failed(reason, "cannot create " + temp, GetLastError());
  DWORD error = ERROR_SUCCESS;
  std::string what;
  for (std::string_view block : ar.StoredBlocks()) {
    size_t done = 0;
    while (done < block.size() && !error) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(block.size() - done, 1u << 30));
      DWORD written = 0;
      // A short write counts as a failure even when the call succeeds; ERROR_WRITE_FAULT stands in
      // if no last error is set.
      if (!WriteFile(file, block.data() + done, chunk, &written) || written != chunk) {
        error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        what = "cannot write " + linuxPath;
      }
      done += written;
    }
    if (error) break;
  }
  if (!error && !FlushFileBuffers(file)) {
    error = GetLastError();
    what = "cannot flush " + linuxPath;
  }
  // Close comes first in the condition so that it runs after an earlier error too, whose code and
  // text are then kept.
  if (!file.Close() && !error) {
    error = GetLastError();
    what = "cannot close " + linuxPath;
  }
  if (!error && !MoveFileLinux(temp, linuxPath, MOVEFILE_REPLACE_EXISTING)) {
    error = GetLastError();
    what = "cannot rename the archive into " + linuxPath;
  }
  if (error) {
    DeleteFileLinux(temp);
    return Failed(reason, what, error);
  }
  return ERROR_SUCCESS;
}

DWORD StoreArchiveFileW(const char16_t* path, const CArchive& ar, std::string* reason) {
  auto mapped = ToLinuxPath(path ? path : u"");
  if (!mapped) return Failed(reason, "cannot map " + ToUtf8(path ? path : u""), GetLastError());
  return StoreArchiveFile(*mapped, ar, reason);
}

DWORD LoadArchiveFile(const std::string& linuxPath, std::string* bytes, std::string* reason) {
  // Emptied first and filled after the last read, so a failed load leaves no partial data.
  bytes->clear();
  FileHandle file = CreateFileLinux(linuxPath, GENERIC_READ, OPEN_EXISTING);
  if (!file) return Failed(reason, "cannot open " + linuxPath, GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return Failed(reason, "cannot read the size of " + linuxPath, GetLastError());
  // Read to the end rather than trusting the size: short reads continue.
  std::string data;
  data.reserve(static_cast<size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got)) return Failed(reason, "cannot read " + linuxPath, GetLastError());
    if (got == 0) break;
    data.append(buffer, got);
  }
  *bytes = std::move(data);
  return ERROR_SUCCESS;
}

DWORD LoadArchiveFileW(const char16_t* path, std::string* bytes, std::string* reason) {
  auto mapped = ToLinuxPath(path ? path : u"");
  if (!mapped) return Failed(reason, "cannot map " + ToUtf8(path ? path : u""), GetLastError());
  return LoadArchiveFile(*mapped, bytes, reason);
}

}  // namespace platform
