// A file open on the FTP server for one streamed binary transfer: pieces are
// sent (or taken) as the caller hands them over, over the data connection of
// its CFtpConnection (a file outliving it is detached and fails). An upload
// that did not close successfully and was not discarded is discarded on
// destruction, so no half-written file stays behind. One thread at a time.
#pragma once

#include "platform/inet/FtpConnection.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <memory>

class CFtpConnection;
struct FtpStream;

class CFtpFile {
 public:
  ~CFtpFile();
  CFtpFile(const CFtpFile&) = delete;
  CFtpFile& operator=(const CFtpFile&) = delete;

  // Sends the whole buffer; FALSE when the transfer failed (it stays failed).
  BOOL Write(const void* data, size_t count);
  // Takes up to count bytes; *read is 0 at the end of the file.
  BOOL Read(void* data, size_t count, size_t* read);

  // Ends the transfer: 0 when the server took (or gave) the whole file,
  // else 1140 with the reason in LastErrorMessage() and LastFailure(). The
  // wait for the server's last answer grows with the size sent.
  int Close();
  // Abandons an upload (also one whose Close failed) and deletes what the
  // server holds of it, over a login of its own: 0, or 1140 with the reason
  // when it could not be deleted.
  int Discard();

  bool IsUpload() const;
  // The file's absolute path on the server.
  const CString& Path() const { return m_path; }
  QWORD BytesTransferred() const;
  const CString& LastErrorMessage() const { return m_message; }
  FtpFailure LastFailure() const { return m_failure; }

 private:
  friend class CFtpConnection;
  CFtpFile(CFtpConnection* connection, CString path, std::unique_ptr<FtpStream> stream);
  void Detach();
  void EndTransfer();
  BOOL Fail();

  CFtpConnection* m_connection;
  CString m_path;
  std::unique_ptr<FtpStream> m_stream;
  CString m_message;
  FtpFailure m_failure = FtpFailure::kNone;
  bool m_live = true;       // the transfer is still open on the connection
  bool m_kept = false;      // an upload closed successfully or discarded
  bool m_closedOk = false;
};
