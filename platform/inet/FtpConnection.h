// One FTP control connection for a whole backup run: login, folders, listings,
// renames, deletes and streamed file transfers all go over the connection
// made at Connect (libcurl reconnects only when the server dropped it). The
// connection keeps the current folder itself and sends absolute paths only.
// Owned by the job's runner; one thread at a time, one open file at a time.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include "platform/inet/FtpListing.h"

#include <functional>
#include <memory>
#include <vector>

class CFtpFile;

inline constexpr int kDefaultFtpPort = 21;

// Last-error values the connection sets on failure, as the platform's
// internet layer names them.
inline constexpr DWORD kFtpErrorTimeout = 12002;
inline constexpr DWORD kFtpErrorExtended = 12003;   // the server answered with an error
inline constexpr DWORD kFtpErrorCannotConnect = 12029;
inline constexpr DWORD kFtpErrorConnectionAborted = 12030;

struct FtpConnectSettings {
  CString server;
  CString user;
  CString password;  // clear text; kept in memory only, never in a message
  int port = 0;      // 0: the standard FTP port
  bool passive = false;
  // Bounds on every step, so that a silent server cannot hold a job.
  DWORD connectTimeoutMs = 30000;
  DWORD responseTimeoutMs = 60000;
  // An open transfer that makes no progress this long fails: an idle bound,
  // never a total one, so a slow but working server is waited for.
  DWORD stallTimeoutMs = 120000;
  // After the last byte of an upload the server still has to take what the
  // network holds before it answers; a slow server needs the longer, the
  // more was sent. The wait is the floor plus this much per MiB sent, at
  // most the cap.
  DWORD finalAnswerFloorMs = 60000;
  DWORD finalAnswerPerMebibyteMs = 120000;
  DWORD finalAnswerCapMs = 3600000;
  // Asked at least once a second while a transfer waits; true ends the
  // transfer as cancelled.
  std::function<bool()> cancelled;
};

// Why the last transfer or command failed, for the caller's report.
enum class FtpFailure {
  kNone,
  kRefused,      // the server answered with an error
  kStorageFull,  // the server has no room (452, 552)
  kNoAnswer,     // the server did not answer within its bound
  kStalled,      // the server stopped taking data
  kCancelled,    // the job was cancelled while the transfer waited
  kTransport,    // the connection broke
};

// The bound on the wait for the server's answer after `bytes` were sent.
DWORD FtpFinalAnswerBoundMs(const FtpConnectSettings& settings, QWORD bytes);

class CFtpConnection {
 public:
  // Logs in; nullptr with the reason in *message when it cannot.
  static std::unique_ptr<CFtpConnection> Connect(const FtpConnectSettings& settings, CString* message = nullptr);
  ~CFtpConnection();
  CFtpConnection(const CFtpConnection&) = delete;
  CFtpConnection& operator=(const CFtpConnection&) = delete;

  // Paths are absolute ("/a/b") or relative to the current folder. Every
  // call answers FALSE with LastErrorMessage() and the last error set.
  BOOL GetCurrentDirectory(CString* folder) const;
  // Enters a folder the server confirms.
  BOOL SetCurrentDirectory(const CString& folder);
  BOOL CreateDirectory(const CString& folder);
  BOOL RemoveDirectory(const CString& folder);
  BOOL Rename(const CString& from, const CString& to);
  BOOL Remove(const CString& file);
  // The names in a folder (no "." or ".."), as the server lists them.
  BOOL ListFolder(const CString& folder, std::vector<CString>* names);
  // The entries of a folder as a find over it gives them: name, folder flag,
  // size and time, from the machine listing (MLSD) or, when the server has
  // none, from its LIST lines parsed strictly. Lines that are no entry are
  // left out; past kMaxFtpListingEntries the listing fails.
  BOOL ListFolderEntries(const CString& folder, std::vector<FtpEntry>* entries);
  // The size the server gives for a file (SIZE).
  BOOL GetFileSize(const CString& path, QWORD* size);
  // A whole file of at most maxBytes.
  BOOL ReadWholeFile(const CString& path, size_t maxBytes, std::vector<BYTE>* bytes);

  // Opens a file for a binary transfer: GENERIC_WRITE creates or
  // replaces it, otherwise it is read. nullptr when the server refused.
  std::unique_ptr<CFtpFile> OpenFile(const CString& path, DWORD access);

  // The absolute, normalised form of a path.
  CString ResolvePath(const CString& path) const;

  // The server's answer or the transport's reason for the last failure;
  // never holds the password.
  const CString& LastErrorMessage() const;
  FtpFailure LastFailure() const;

  // A second login with the same settings but no cancel, for work that
  // must not wait on this connection's state (removing a failed upload).
  // nullptr when the server cannot be reached.
  std::unique_ptr<CFtpConnection> ConnectAgain() const;

  struct Impl;

 private:
  friend class CFtpFile;
  CFtpConnection();
  std::unique_ptr<Impl> m_impl;
};
