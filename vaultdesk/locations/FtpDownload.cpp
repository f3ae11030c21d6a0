/*
 * Fetches files from an FTP site into local temporary files that are renamed to their targets at
 * the end. DownloadBackupSet runs DownloadFile for the catalogue, hands the local copy to a volume
 * lister, then runs DownloadFile again for each usable name. Each DownloadFile call opens a
 * connection of its own and resets m_downloaded, so the set method writes that flag once more
 * after its last volume.
 */
#include "vaultdesk/locations/FtpDownload.h"

#include "platform/files/FileHandle.h"
#include "platform/inet/FtpFile.h"
#include "platform/paths/PathMap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

namespace {

// readlink adds no terminating zero, so the string is built from the returned length.
// "/opt/desk/app" gives "/opt/desk"; a failed read gives an empty string.
std::string ProgramFolder() {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The part of a path up to and with its last separator (`seps`).
CString FolderOf(const CString& path, const char16_t* seps) {
  const std::u16string& s = path.str();
  const std::size_t at = s.find_last_of(seps);
  return at == std::u16string::npos ? CString() : CString(s.substr(0, at + 1));
}

// Writes into a temporary file beside the target; Keep renames it into
// place, the destructor removes it otherwise.
class PartFile {
 public:
  // mkostemp writes the chosen name over the X's in m_temp. Staying in the target's folder lets
  // the later rename work within one file system. On failure m_temp is emptied, so the destructor
  // has nothing to unlink.
  explicit PartFile(const std::string& target) : m_target(target) {
    m_temp = target + ".part-XXXXXX";
    m_fd = ::mkostemp(m_temp.data(), O_CLOEXEC);
    if (m_fd < 0) m_temp.clear();
  }
  ~PartFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_temp.empty()) ::unlink(m_temp.c_str());
  }
  bool Open() const { return m_fd >= 0; }
  // write may take fewer bytes than asked, so the loop moves on by what was taken; a call
  // interrupted by a signal is repeated.
  bool Write(const BYTE* data, std::size_t count) {
    while (count > 0) {
      const ssize_t n = ::write(m_fd, data, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Keep() {
    if (::fsync(m_fd) != 0 || ::close(m_fd) != 0) {
      m_fd = -1;
      return false;
    }
    m_fd = -1;
    // The data is flushed and the file closed before it takes the target's name. If the rename
    // fails, m_temp is still set and the destructor removes the file.
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) return false;
    m_temp.clear();
    return true;
  }

 private:
  std::string m_target;
  std::string m_temp;
  int m_fd = -1;
};

}  // namespace

// The returned function keeps the bare window pointer, so the window must outlive the download.
DownloadProgress ProgressOf(IUiServices::IProgress* window) {
  if (!window) return {};
  return [window](QWORD done, QWORD total) { return window->SetProgress(done, total); };
}

// "D:\sets\v1.QBF" gives "v1.QBF", while "sets/.." gives an empty string. Callers append the
// result to a folder, so it must never lead out of that folder.
CString VolumeBaseName(const CString& entry) {
  const std::u16string& s = entry.str();
  const std::size_t at = s.find_last_of(u"\\/");
  const std::u16string name = at == std::u16string::npos ? s : s.substr(at + 1);
  if (name.empty() || name == u"." || name == u"..") return CString();
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u':') return CString();
  return CString(name);
}

VolumeLister AuxcoreVolumeLister(ILocationMessages* messages, std::string libraryPath) {
  if (libraryPath.empty()) libraryPath = ProgramFolder() + "/libAuxcore.so";
  return [messages, libraryPath](std::list<CString>* names, const char16_t* catalogue) -> int {
    // Anything but an absolute path is refused, because dlopen searches the library path for a
    // bare name. The library is loaded again on each call and stays mapped.
    void* handle = libraryPath[0] == '/' ? ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) : nullptr;
    if (!handle) {
      CString text;
      text.Format(u"Unable to load '%S'.\n\n%S\n", libraryPath.c_str(), ::dlerror() ? ::dlerror() : "");
      if (messages) messages->ShowMessage(text);
      return -1;
    }
    using Fn = int (*)(std::list<CString>*, const char16_t*);
    auto fn = reinterpret_cast<Fn>(::dlsym(handle, "ExportGetCatalogEx"));
    if (!fn) {
      CString text;
      text.Format(u"%S does not offer ExportGetCatalogEx.", libraryPath.c_str());
      if (messages) messages->ShowMessage(text);
      return -1;
    }
    return fn(names, catalogue);
  };
}

CFtpDownloader::CFtpDownloader(FtpConnectSettings site, ILocationMessages* messages)
    : m_site(std::move(site)), m_messages(messages) {}

CFtpDownloader::~CFtpDownloader() { std::fill(m_site.password.str().begin(), m_site.password.str().end(), u'\0'); }

std::unique_ptr<CFtpConnection> CFtpDownloader::Connect() {
  CString why;
  std::unique_ptr<CFtpConnection> connection = CFtpConnection::Connect(m_site, &why);
  if (!connection && m_messages) m_messages->ShowMessage(why.Left(1024));
  return connection;
}

// 0 stands for an empty file as well as for a failed connection or a missing size.
QWORD CFtpDownloader::GetRemoteFileSize(const CString& remotePath) {
  std::unique_ptr<CFtpConnection> connection = Connect();
  QWORD size = 0;
  if (connection && !connection->GetFileSize(remotePath, &size)) size = 0;
  return size;
}

int CFtpDownloader::DownloadFile(const CString& remotePath, const CString& localPath, const DownloadProgress& progress) {
  // Cleared first, so each early return below leaves the flag false.
  m_downloaded = false;
  const std::optional<std::string> target = platform::ToLinuxPath(localPath.str());
  if (!target) return kDownloadFailed;
  std::unique_ptr<CFtpConnection> connection = Connect();
  if (!connection) return kDownloadFailed;
  QWORD size = 0;
  const bool sized = connection->GetFileSize(remotePath, &size) != FALSE;
  // Locals go in reverse order: the remote file, then this temporary file, then the connection.
  // The remote file therefore never outlives its connection.
  PartFile part(*target);
  if (!part.Open()) return kDownloadFailed;
  std::unique_ptr<CFtpFile> file = connection->OpenFile(remotePath, GENERIC_READ);
  if (!file) {
    if (m_messages) m_messages->ShowMessage(connection->LastErrorMessage());
    return kDownloadFailed;
  }
  std::vector<BYTE> buffer(64 * 1024);
  QWORD total = 0;
  for (;;) {
    // Asked before every piece, whether or not the size is known.
    if (progress && !progress(total, size)) return kDownloadCancelled;
    std::size_t got = 0;
    if (!file->Read(buffer.data(), buffer.size(), &got)) {
      if (m_messages) m_messages->ShowMessage(file->LastErrorMessage());
      return kDownloadFailed;
    }
    if (got == 0) break;  // the end of the file, not a short read
    if (!part.Write(buffer.data(), got)) return kDownloadFailed;
    total += got;
  }
  // Reading to the end is not enough: a non-zero Close still fails the download while the target
  // is untouched.
  if (file->Close() != 0) {
    if (m_messages) m_messages->ShowMessage(file->LastErrorMessage());
    return kDownloadFailed;
  }
  file.reset();
  connection.reset();  // always closed
  // Without a size from the server there is nothing to compare, and the end of the data alone
  // decides.
  if (sized && total != size) {
    if (m_messages) m_messages->ShowMessage(CString(u"The file arrived incomplete: ") + remotePath);
    return kDownloadFailed;
  }
  if (!part.Keep()) return kDownloadFailed;
  // The answer is ignored here, since the file is already in place and can no longer be cancelled.
  if (progress) progress(total, total);
  m_downloaded = true;
  return kDownloadDone;
}

// For "/sets/a.QBS" and "C:\in\x.QBS" the catalogue lands in "C:\in\a.QBS"; a volume "v1.QBF" then
// goes from "/sets/v1.QBF" to "C:\in\v1.QBF".
int CFtpDownloader::DownloadBackupSet(const CString& remotePath, const CString& localPath, const VolumeLister& volumes,
                                      const DownloadProgress& progress) {
  m_downloaded = false;
  const CString remoteFolder = FolderOf(remotePath, u"/");
  const CString remoteName = VolumeBaseName(remotePath);
  const CString localFolder = FolderOf(localPath, u"\\");
  if (remoteName.IsEmpty()) return kDownloadFailed;
  // The catalogue keeps its remote name in the chosen folder.
  const CString catalogue = localFolder + remoteName;
  // The catalogue must come first, because the lister reads the volume names from its local copy.
  int rc = DownloadFile(remotePath, catalogue, progress);
  if (rc != kDownloadDone) return rc;
  std::list<CString> names;
  if (!volumes || volumes(&names, catalogue) != 0) {
    // The catalogue is here, but which volumes belong to it is not known.
    m_downloaded = false;
    return kDownloadFailed;
  }
  bool all = true;
  int last = kDownloadDone;
  for (const CString& entry : names) {
    const CString name = VolumeBaseName(entry);
    if (name.IsEmpty()) {
      if (m_messages) m_messages->ShowMessage(CString(u"The catalogue names a volume that is no file name: ") + entry);
      all = false;
      last = kDownloadFailed;
      continue;
    }
    // A failed or cancelled volume does not stop the next one; the set is
    // only downloaded when all of them arrived.
    const int one = DownloadFile(remoteFolder + name, localFolder + name, progress);
    if (one != kDownloadDone) {
      all = false;
      last = one;
    }
  }
  // DownloadFile left the flag of the last volume here, so the result for the set replaces it.
  // With the second volume cancelled and the third failed, the return value is the later one,
  // kDownloadFailed. A catalogue naming no volumes counts as done.
  m_downloaded = all;
  return all ? kDownloadDone : last;
}
