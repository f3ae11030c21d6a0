// Bringing a backup file, or a whole set (its catalogue and every data
// volume the catalogue names), from an FTP site to the local disk. Each
// file arrives under a temporary name beside its target and takes the
// target's name only once all of it is there (read to the end, and as long
// as the server said it is); a failed or cancelled download removes what it
// wrote and leaves a file already at the target as it was. A set counts as
// downloaded only when every one of its files arrived. Volume names read
// from the catalogue, and the remote names built from them, are single
// names inside the chosen folders. Each operation uses a connection of its
// own, closed when it ends; messages never hold the password.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/inet/FtpConnection.h"
#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/FtpBrowse.h"

#include <functional>
#include <list>
#include <string>

inline constexpr int kDownloadDone = 0;
inline constexpr int kDownloadCancelled = 201;
inline constexpr int kDownloadFailed = 9;

// Told the bytes so far and the size (0 when the server gave none); false
// cancels the download.
using DownloadProgress = std::function<bool(QWORD done, QWORD total)>;
// The application's progress window as a download's progress (text 469
// with the block number); a null window reports nothing and never cancels.
DownloadProgress ProgressOf(IUiServices::IProgress* window);
// The data volumes a catalogue names: 0 with `names` filled, else an error.
using VolumeLister = std::function<int(std::list<CString>* names, const char16_t* catalogue)>;

// ExportGetCatalogEx of "<program folder>/libAuxcore.so", loaded by its
// absolute path; a lister that fails (with the loader's message shown) when
// the library or its export is missing.
VolumeLister AuxcoreVolumeLister(ILocationMessages* messages, std::string libraryPath = std::string());

// The file name a catalogue's volume entry stands for: the part after its
// last "\" or "/"; empty when that is no plain name ("", ".", "..", or one
// holding ":", NUL or a control character).
CString VolumeBaseName(const CString& entry);

// What the download dialog starts from and gives back: the site, the file
// on it ("/"-joined), the local file ("C:\...") and the kind of file.
struct FtpDownloadRequest {
  FtpConnectSettings site;
  CString remotePath;
  CString localPath;
  int kind = kFtpKindCatalogue;
};

class CFtpDownloader {
 public:
  CFtpDownloader(FtpConnectSettings site, ILocationMessages* messages);
  ~CFtpDownloader();

  // The size the server gives, 0 when it gives none.
  QWORD GetRemoteFileSize(const CString& remotePath);
  // remotePath on the site to localPath (a path of this computer, "C:\..."):
  // kDownloadDone, kDownloadCancelled or kDownloadFailed.
  int DownloadFile(const CString& remotePath, const CString& localPath, const DownloadProgress& progress = {});
  // The catalogue at remotePath into the folder of localPath, then every
  // volume it names from the same remote folder into the same local folder.
  int DownloadBackupSet(const CString& remotePath, const CString& localPath, const VolumeLister& volumes,
                        const DownloadProgress& progress = {});
  bool IsDownloaded() const { return m_downloaded; }

 private:
  std::unique_ptr<CFtpConnection> Connect();

  FtpConnectSettings m_site;
  ILocationMessages* m_messages;
  bool m_downloaded = false;
};
