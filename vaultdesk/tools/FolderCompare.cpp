/*
 * Checks a pair of folders and writes a text report of how they differ. The opening and closing
 * lines come from here, while the part between them is left to CompareFunc, which gets the same
 * open descriptor, so the order of the writes is the order of the text. RunFolderCompare does not
 * itself call CheckCompareFolders.
 */
#include "vaultdesk/tools/FolderCompare.h"

#include "vaultdesk/tools/dirdiff/Dirdiff.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vaultdesk::tools {
namespace {

// write may take only part of the bytes, so the loop goes on from done; an interrupted call is
// repeated, and empty input succeeds at once.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Low byte first whatever the machine's own order: u"A" becomes 41 00.
std::string Utf16(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

std::string Utf16Name(const std::string& name) { return Utf16(platform::FileNameFromBytes(name)); }

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

UINT CheckCompareFolders(const std::string& first, const std::string& second, std::string* badFolder) {
  if (first.empty() || second.empty()) return 323;
  for (const std::string* folder : {&first, &second}) {
    if (!IsFolder(*folder)) {
      if (badFolder) *badFolder = *folder;
      return 324;
    }
  }
  return 0;
}

FolderCompareResult RunFolderCompare(const std::string& first, const std::string& second,
                                     const std::string& profileFolder, const std::string& libraryPath) {
  FolderCompareResult result;
  if (profileFolder.empty() || profileFolder[0] != '/') return result;  // no folder to write in
  result.resultFile = profileFolder + (profileFolder.empty() || profileFolder.back() != '/' ? "/" : "") +
                      kCompareResultName;
  // O_NOFOLLOW: a link planted at the name fails the open instead of
  // sending the result elsewhere; O_NONBLOCK: a fifo there cannot hold us.
  const int fd = ::open(result.resultFile.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return result;
  struct stat st {};
  // The file is emptied only once it is known to be a regular one. The mode given to open counts
  // just for a new file, so fchmod sets it on an old one too; F_SETFL 0 turns O_NONBLOCK off again
  // before the writing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0 ||
      ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return result;
  }
  std::string head = "\xFF\xFE";
  head += Utf16(u"\r\n==== Begin of Comparison ====\r\n");
  head += Utf16(u"File comparison in two folders:\r\n");
  head += Utf16Name(first) + Utf16(u"\r\n") + Utf16Name(second);
  head += Utf16(u"\r\n\r\nResult: (only differences are listed)\r\n");
  bool ok = WriteAll(fd, head);
  if (ok && !libraryPath.empty() && libraryPath[0] == '/') {
    if (void* library = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      if (auto compare = reinterpret_cast<DirdiffCompareFunc>(::dlsym(library, "CompareFunc")))
        result.compareResult = compare(first.c_str(), second.c_str(), fd);
      ::dlclose(library);
    }
  }
  ok = ok && WriteAll(fd, Utf16(u"\r\n==== End of Comparison ====\r\n"));
  // close stands first so that the descriptor is closed even after a failed write, and its own
  // error counts too.
  ok = ::close(fd) == 0 && ok;
  result.written = ok;
  return result;
}

}  // namespace vaultdesk::tools
