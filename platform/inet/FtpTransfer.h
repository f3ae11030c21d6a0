// Inside the FTP client only: the libcurl state that CFtpConnection and the
// CFtpFile open on it share. One easy handle stays in a multi handle of its
// own for each transfer, so the multi's connection cache keeps the one
// control connection between transfers and a file's transfer can be driven
// piece by piece.
#pragma once

#include "platform/inet/FtpConnection.h"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The state of one streamed transfer, shared with libcurl's callbacks.
struct FtpStream {
  bool upload = false;
  bool started = false;  // libcurl asked for (or gave) the first data
  bool paused = false;
  bool done = false;
  bool abort = false;
  CURLcode result = CURLE_OK;
  QWORD bytes = 0;
  // Upload: the caller's piece not yet taken; eof once Close was called.
  const BYTE* source = nullptr;
  size_t sourceLeft = 0;
  bool eof = false;
  // Download: data received and not yet read.
  std::vector<BYTE> inbox;
  size_t inboxRead = 0;
  size_t inboxLimit = 1024 * 1024;  // beyond it the download pauses ...
  bool collect = false;             // ... or, when collecting a whole reply, fails
  // Asked while the transfer waits (the connection's settings own it).
  const std::function<bool()>* cancel = nullptr;
  bool cancelled = false;
  bool stalled = false;  // no progress for the idle bound
  // Set while the last answer of an upload is awaited.
  bool finalWait = false;
  std::chrono::steady_clock::time_point finalDeadline{};
  bool finalDeadlinePassed = false;
  // Upload: a second descriptor of the control connection, taken when the
  // data began. libcurl gives up on a transfer whose data connection broke
  // without reading the server's answer (a 452 or 552 in mid-transfer);
  // that answer is read from here once libcurl is done with it.
  int controlCopy = -1;
  FtpStream() = default;
  FtpStream(const FtpStream&) = delete;
  FtpStream& operator=(const FtpStream&) = delete;
  ~FtpStream();
  bool AskCancel() {
    if (!cancelled && cancel && *cancel && (*cancel)()) cancelled = true;
    return cancelled;
  }
};

size_t FtpReadCallback(char* buffer, size_t size, size_t count, void* user);
size_t FtpWriteCallback(char* data, size_t size, size_t count, void* user);
// libcurl calls it about once a second even while it blocks on an answer.
int FtpProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

struct CFtpConnection::Impl {
  ~Impl();

  // Puts the handle back to the session's options for a transfer of url.
  void Prepare(const std::string& url);
  // Runs a prepared transfer to its end.
  CURLcode Run(FtpStream& stream);
  // Starts a prepared transfer without waiting for it.
  bool Start();
  // One round of the multi handle, waiting up to waitMs for the sockets;
  // marks the stream done when the transfer ended.
  void Step(FtpStream& stream, int waitMs);
  // Steps until `until` holds or the transfer ended; a transfer that makes
  // no progress for the stall time is cut off (false).
  bool Drive(FtpStream& stream, const std::function<bool()>& until);
  void Finish();
  // Ends a live transfer early without waiting on the server.
  void Abandon(FtpStream& stream);

  // Keeps a copy of the transfer's control connection in the stream.
  void CopyControl(FtpStream& stream);
  // The answer the server gave on the control connection after a broken
  // upload, read from the stream's copy (waiting up to waitMs); empty when
  // none came.
  std::string LateAnswer(FtpStream& stream, int waitMs);

  // Sets the message and last error for a failed transfer; FALSE.
  BOOL Fail(CURLcode code);
  // The failure of a file transfer, from what its stream saw.
  BOOL FailStream(FtpStream& stream);
  BOOL FailWith(const std::string& reason, DWORD error, FtpFailure kind = FtpFailure::kTransport);
  BOOL FailWithText(UINT textId, const std::string& detail, DWORD error, FtpFailure kind);
  BOOL RunCommands(const std::vector<std::string>& commands);
  // The wire form of a path, or false (with the failure set) when it holds
  // characters that could end an FTP command.
  bool WirePath(const CString& absolutePath, std::string* wire);
  std::string UrlOf(const std::string& wirePath, bool folder) const;
  std::string Clean(const std::string& text) const;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool inMulti = false;
  FtpConnectSettings settings;
  std::string base;  // "ftp://host:port/"
  std::string user;
  std::string password;
  CString current = u"/";
  CString message;
  FtpFailure failure = FtpFailure::kNone;
  std::string lastResponse;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::vector<int> liveSockets;  // libcurl's open sockets of this session
  CFtpFile* openFile = nullptr;   // the file whose transfer is live
  std::vector<CFtpFile*> files;  // every file object that points here
};
