/*
 * Moves one file over an FTP connection in caller-sized pieces, on top of a libcurl transfer that
 * pauses between calls. Write and Read resume the transfer and drive it until the piece is sent or
 * some bytes have arrived. Close and Discard drive it to its end, then free the connection for
 * other work. After either, or after Detach, the object has no connection and further transfers
 * fail.
 */
#include "auxcore/backup/FtpFile.h"

#include "auxcore/backup/FtpConnection.h"
#include "auxcore/backup/FtpTransfer.h"
#include "platform/core/Errors.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kFtpError = 1140;

// The flag is cleared before the libcurl call because that call may run the data callbacks at
// once, and they may pause the stream again.
void Resume(CFtpConnection::Impl& impl, FtpStream& stream) {
  if (!stream.paused) return;
  stream.paused = false;
  curl_easy_pause(impl.easy, CURLPAUSE_CONT);
}

}  // namespace

CFtpFile::CFtpFile(CFtpConnection* connection, CString path, std::unique_ptr<FtpStream> stream)
    : m_connection(connection), m_path(std::move(path)), m_stream(std::move(stream)) {}

// An upload still open here was never confirmed by Close, so it is aborted and its partial file
// removed from the server.
CFtpFile::~CFtpFile() {
  if (!m_connection) return;
  if (m_stream->upload) {
    Discard();
  } else {
    Close();
  }
}

bool CFtpFile::IsUpload() const { return m_stream->upload; }

QWORD CFtpFile::BytesTransferred() const { return m_stream->bytes; }

void CFtpFile::Detach() {
  m_connection = nullptr;
  if (m_message.IsEmpty()) m_message = u"The FTP connection was closed";
}

BOOL CFtpFile::Fail() {
  if (m_connection) {
    CFtpConnection::Impl& impl = *m_connection->m_impl;
    // A transfer can end without a libcurl error and still be a failure for the caller, so
    // CURLE_OK is replaced by a send error.
    impl.Fail(m_stream->result == CURLE_OK ? CURLE_SEND_ERROR : m_stream->result);
    m_message = impl.message;
  } else {
    platform::SetLastError(kFtpErrorConnectionAborted);
    if (m_message.IsEmpty()) m_message = u"The FTP connection was closed";
  }
  return FALSE;
}

BOOL CFtpFile::Write(const void* data, size_t count) {
  FtpStream& s = *m_stream;
  if (!m_connection || !s.upload || s.eof) return Fail();
  if (s.done) return Fail();
  if (count == 0) return TRUE;
  CFtpConnection::Impl& impl = *m_connection->m_impl;
  s.source = static_cast<const BYTE*>(data);
  s.sourceLeft = count;
  Resume(impl, s);
  impl.Drive(s, [&s] { return s.sourceLeft == 0; });
  const bool sent = s.sourceLeft == 0;
  // The stream only borrows the caller's buffer, which may be gone after this call.
  s.source = nullptr;
  s.sourceLeft = 0;
  // A transfer that ended before taking the whole piece failed, whatever
  // libcurl says of it.
  if (!sent) return Fail();
  return TRUE;
}

BOOL CFtpFile::Read(void* data, size_t count, size_t* read) {
  if (!read) return FALSE;
  *read = 0;
  FtpStream& s = *m_stream;
  if (!m_connection || s.upload) return Fail();
  CFtpConnection::Impl& impl = *m_connection->m_impl;
  auto waiting = [&s] { return s.inbox.size() - s.inboxRead; };
  if (waiting() == 0 && !s.done) {
    Resume(impl, s);
    impl.Drive(s, [&] { return waiting() > 0; });
  }
  // Nothing waiting after a good end is end of file: TRUE with *read at 0.
  if (waiting() == 0) return s.result == CURLE_OK ? TRUE : Fail();
  const size_t taken = std::min(count, waiting());
  std::memcpy(data, s.inbox.data() + s.inboxRead, taken);
  s.inboxRead += taken;
  // With 10 bytes waiting and a count of 4, successive reads give 4, 4 and 2, and only then is the
  // buffer reset.
  if (s.inboxRead == s.inbox.size()) {
    s.inbox.clear();
    s.inboxRead = 0;
  }
  *read = taken;
  return TRUE;
}

int CFtpFile::Close() {
  if (!m_connection) return kFtpError;
  CFtpConnection::Impl& impl = *m_connection->m_impl;
  FtpStream& s = *m_stream;
  bool complete = true;
  if (s.upload) {
    s.eof = true;
  } else if (!s.done) {
    // The caller has what it wanted; the rest of the file is not fetched.
    s.abort = true;
    complete = false;
  }
  Resume(impl, s);
  impl.Drive(s, [] { return false; });
  impl.Finish();
  impl.openFile = nullptr;
  // A download stopped early ends with an error by design, so its result is ignored.
  const bool ok = !complete || s.result == CURLE_OK;
  if (!ok) Fail();
  // Cleared only after Fail(), which takes the reason from the connection.
  m_connection = nullptr;
  return ok ? 0 : kFtpError;
}

int CFtpFile::Discard() {
  if (!m_connection) return kFtpError;
  if (!m_stream->upload) return Close();
  CFtpConnection* connection = m_connection;
  CFtpConnection::Impl& impl = *connection->m_impl;
  FtpStream& s = *m_stream;
  s.abort = true;
  Resume(impl, s);
  impl.Drive(s, [] { return false; });
  impl.Finish();
  impl.openFile = nullptr;
  m_connection = nullptr;
  if (!connection->Remove(m_path)) {
    m_message = connection->LastErrorMessage();
    return kFtpError;
  }
  return 0;
}
