// A backup set on an FTP server: the job's connection set-up, the rule by
// which a path on the server is reached (folders created and entered one by
// one, from the connection's current folder) and the file opens, the small
// path functions of the FTP and remote jobs, and the set descriptor's access
// through the connection. Stateless apart from the connection's current
// folder; one thread per connection at a time.
#pragma once

#include "auxcore/backup/FtpConnection.h"
#include "auxcore/backup/FtpFile.h"
#include "auxcore/backup/SetDescriptorWriter.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <memory>
#include <vector>

class CJobLog;
namespace platform {
class FileHandle;
}

inline constexpr int kFtpResultConnectionFailed = 1110;
inline constexpr int kFtpResultCreateError = 1131;
inline constexpr int kFtpResultError = 1140;

// The destination path with every "\" turned into "/" and doubled "/" made
// single.
CString ToFtpServerPath(const CString& path);
// Folder part (up to and including the last "/", empty without one) and name.
void SplitFtpServerPath(const CString& serverPath, CString& folder, CString& name);
// The first folder of a path and what follows it; "/a/b" gives "/a" and "b".
// Without "/" (or for "/" alone) head is left as it was and rest is the path.
void SplitFtpPathHead(const CString& path, CString& head, CString& rest);
// The text before the last "\" and after it (no "\": empty folder).
void SplitPathAtLastBackslash(const CString& path, CString& folder, CString& name);

// The job's connection: the stored password is decoded with the job-password
// key; port 0 is the standard port; active mode unless passive is asked.
// nullptr when the server cannot be reached or refuses the login; the reason
// (never the password) goes to *message.
std::unique_ptr<CFtpConnection> OpenJobFtpConnection(const CString& host, const CString& user,
                                                     const CString& storedPassword, int port,
                                                     CString* message = nullptr, bool passive = false);

// Non-zero when the name (of the current folder, or a path) is on the server;
// an empty name counts as found.
BOOL FtpEntryExists(CFtpConnection* connection, const CString& name);

// Reaches the folder of the path and opens the file (GENERIC_WRITE
// to write, else read): 1 with *file, 0 when the folder could not be reached
// or the server refused.
int OpenFtpFile(CFtpConnection* connection, const CString& path, std::unique_ptr<CFtpFile>* file, DWORD access);

// The first data volume of a group on the server: its folder reached and the
// file opened for binary writing. 0; 1131 when the current folder cannot be
// read; 1140 with the server's reason in *message when a folder cannot be
// entered or the file cannot be opened (nothing is opened then); 1121 when
// the job was cancelled while the server kept it waiting.
inline constexpr int kFtpResultCancelled = 1121;
int OpenFtpVolume(CFtpConnection* connection, const CString& volumePath, std::unique_ptr<CFtpFile>* file,
                  CString* message);

// Run numbers of a set on a server that other jobs of the same name may
// write to at the same time. The highest run number that a name of the set
// in `names` (the server folder's listing) carries: its descriptors, its
// volumes, uploads under their temporary names and runs' claims; -1 for none.
int HighestFtpRunNumber(const std::vector<CString>& names, const CString& destinationValue);
// Claims a run number of the set: the first at or above `from` and above
// every number the server's folder shows, held by a folder
// "<set>.<number>.claim" beside the set that the server makes for one job
// only (MKD of an existing name fails). The set's folder is reached (made
// when missing) on the way. *claim receives the claim's server path, empty
// when the server would not make one (the number is then only the
// listing's); `from` when the folder cannot be listed.
int ClaimFtpRunNumber(CFtpConnection* connection, const CString& destinationValue, int from, CString* claim);
void ReleaseFtpRunClaim(CFtpConnection* connection, const CString& claim);
// The same for a claim another connection of the run made: the claim folder
// of `run` beside the set is removed.
void ReleaseFtpRunClaim(CFtpConnection* connection, const CString& destinationValue, int run);

// The temporary name a volume is uploaded under; it takes its own name by
// PlaceFtpVolume once whole.
CString FtpUploadName(const CString& volumePath);
// Renames the closed upload onto the volume's name, only while that name is
// free on the server: 0 with the absolute name in *placed, or 1140 with the
// reason in *message (the upload keeps its temporary name for the caller to
// remove).
int PlaceFtpVolume(CFtpConnection* connection, const CString& uploadPath, const CString& volumePath, CString* message,
                   CString* placed = nullptr);
// Removes a file the run put in place (an absolute server path) over a
// login of its own, since the job's connection may still wait on a failed
// or cancelled transfer: 0, or 1140 with the reason in *message.
int RemoveFtpFileAgain(CFtpConnection* connection, const CString& serverPath, CString* message);

// The files that earlier runs of this job left in the set's server folder:
// first volumes ("<base>[.<N>]<tail>" for one of `volumeTails`, as
// "_PC1_C.QBF"), their uploads under temporary names, and the descriptors'
// temporary uploads, of runs for which `ownRun` answers true, that no
// descriptor of the set on the server names; and the run claims of those
// runs. Names of other sets, of other groups and of runs `ownRun` refuses
// are never among them. Absolute server paths; empty when the folder cannot
// be read.
struct FtpLeftovers {
  std::vector<CString> files;
  std::vector<CString> claims;
};
FtpLeftovers FindFtpLeftovers(CFtpConnection* connection, const CString& destinationValue,
                              const std::vector<CString>& volumeTails, const std::function<bool(int run)>& ownRun);

// The report of an FTP failure: "ERROR! <message>" in the job log and the
// line "KPL140; ftp error:" with the message in the status file (a failure
// without a message says that the server gave none). The job's result line
// of 1140 is not written again at its end: this line is it.
void ReportFtpFailure(CJobLog* log, platform::FileHandle* statusFile, const CString& message);
// The reason such a line gives: the message, or that the server gave none.
CString FtpReasonText(const CString& message);

// The set descriptor read and written through the job's connection; paths
// are destination paths (Windows or server form).
class CFtpSetStore : public ISetRemoteStore {
 public:
  explicit CFtpSetStore(CFtpConnection* connection) : m_connection(connection) {}
  bool ReadFile(const CString& path, size_t maxBytes, std::vector<BYTE>* out) override;
  bool WriteFile(const CString& path, const std::vector<BYTE>& bytes, bool* writeFailed) override;
  // The server's reason for the last failure.
  const CString& LastErrorMessage() const { return m_message; }

 private:
  CFtpConnection* m_connection;
  CString m_message;
};
