#include "platform/inet/FtpFile.h"

#include "platform/inet/CurlLibrary.h"
#include "platform/inet/FtpConnection.h"
#include "platform/inet/FtpTransfer.h"
#include "platform/core/Errors.h"

#include <algorithm>
#include <chrono>
#include <cstring>

using platform::inet::Curl;

namespace {

constexpr int kFtpError = 1140;

void Resume(CFtpConnection::Impl& impl, FtpStream& stream) {
  if (!stream.paused) return;
  stream.paused = false;
  Curl().easy_pause(impl.easy, CURLPAUSE_CONT);
}

}  // namespace

CFtpFile::CFtpFile(CFtpConnection* connection, CString path, std::unique_ptr<FtpStream> stream)
    : m_connection(connection), m_path(std::move(path)), m_stream(std::move(stream)) {
  m_connection->m_impl->files.push_back(this);
}

CFtpFile::~CFtpFile() {
  if (!m_connection) return;
  if (m_stream->upload && !m_kept) {
    Discard();
  } else if (m_live) {
    Close();
  }
  Detach();
}

bool CFtpFile::IsUpload() const { return m_stream->upload; }

QWORD CFtpFile::BytesTransferred() const { return m_stream->bytes; }

void CFtpFile::Detach() {
  if (!m_connection) return;
  CFtpConnection::Impl& impl = *m_connection->m_impl;
  if (impl.openFile == this) {
    impl.Finish();
    impl.openFile = nullptr;
  }
  impl.files.erase(std::remove(impl.files.begin(), impl.files.end(), this), impl.files.end());
  m_connection = nullptr;
  m_live = false;
  if (m_message.IsEmpty() && m_failure == FtpFailure::kNone) m_message = u"The FTP connection was closed";
}

void CFtpFile::EndTransfer() {
  if (!m_live) return;
  CFtpConnection::Impl& impl = *m_connection->m_impl;
  impl.Finish();
  impl.openFile = nullptr;
  m_live = false;
}

BOOL CFtpFile::Fail() {
  if (m_connection) {
    CFtpConnection::Impl& impl = *m_connection->m_impl;
    impl.FailStream(*m_stream);
    m_message = impl.message;
    m_failure = impl.failure;
  } else {
    platform::SetLastError(kFtpErrorConnectionAborted);
    if (m_message.IsEmpty()) m_message = u"The FTP connection was closed";
    if (m_failure == FtpFailure::kNone) m_failure = FtpFailure::kTransport;
  }
  return FALSE;
}

BOOL CFtpFile::Write(const void* data, size_t count) {
  FtpStream& s = *m_stream;
  if (!m_connection || !m_live || !s.upload || s.eof) return Fail();
  if (s.done) return Fail();
  if (count == 0) return TRUE;
  CFtpConnection::Impl& impl = *m_connection->m_impl;
  s.source = static_cast<const BYTE*>(data);
  s.sourceLeft = count;
  Resume(impl, s);
  impl.Drive(s, [&s] { return s.sourceLeft == 0; });
  const bool sent = s.sourceLeft == 0 && !s.cancelled && !s.stalled;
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
  if (!m_live && s.inbox.size() == s.inboxRead) return s.result == CURLE_OK && !s.abort ? TRUE : Fail();
  CFtpConnection::Impl& impl = *m_connection->m_impl;
  auto waiting = [&s] { return s.inbox.size() - s.inboxRead; };
  if (waiting() == 0 && !s.done) {
    Resume(impl, s);
    impl.Drive(s, [&] { return waiting() > 0; });
  }
  if (waiting() == 0) return s.result == CURLE_OK && !s.cancelled && !s.stalled ? TRUE : Fail();
  const size_t taken = std::min(count, waiting());
  std::memcpy(data, s.inbox.data() + s.inboxRead, taken);
  s.inboxRead += taken;
  if (s.inboxRead == s.inbox.size()) {
    s.inbox.clear();
    s.inboxRead = 0;
  }
  *read = taken;
  return TRUE;
}

int CFtpFile::Close() {
  if (!m_connection) return kFtpError;
  if (!m_live) return m_closedOk ? 0 : kFtpError;
  CFtpConnection::Impl& impl = *m_connection->m_impl;
  FtpStream& s = *m_stream;
  bool complete = true;
  if (s.upload) {
    s.eof = true;
    // The server answers only once it has taken what the network still
    // holds: the wait grows with what was sent, and is checked by the
    // progress callback, which libcurl calls while it blocks on the answer.
    const DWORD boundMs = FtpFinalAnswerBoundMs(impl.settings, s.bytes);
    s.finalWait = true;
    s.finalDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    Curl().easy_setopt(impl.easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(boundMs / 1000 + 2));
  } else if (!s.done) {
    // The caller has what it wanted; the rest of the file is not fetched.
    s.abort = true;
    complete = false;
  }
  Resume(impl, s);
  impl.Drive(s, [] { return false; });
  EndTransfer();
  const bool ok = !complete || (s.result == CURLE_OK && !s.cancelled && !s.stalled && !s.finalDeadlinePassed);
  if (!ok) Fail();
  m_closedOk = ok;
  // A failed upload may still be discarded: the connection stays known.
  if (ok && s.upload) m_kept = true;
  return ok ? 0 : kFtpError;
}

int CFtpFile::Discard() {
  if (!m_connection) return kFtpError;
  if (!m_stream->upload) return Close();
  CFtpConnection* connection = m_connection;
  FtpStream& s = *m_stream;
  if (m_live) {
    connection->m_impl->Abandon(s);
    EndTransfer();
  }
  m_kept = true;  // nothing more to do for this file, whatever follows
  // The job's connection may still wait on the server for the failed
  // transfer, so the partial file is removed over a login of its own.
  std::unique_ptr<CFtpConnection> other = connection->ConnectAgain();
  if (!other) {
    m_message = u"The partial file could not be removed: the server could not be reached again";
    platform::SetLastError(kFtpErrorCannotConnect);
    return kFtpError;
  }
  if (!other->Remove(m_path)) {
    m_message = other->LastErrorMessage();
    return kFtpError;
  }
  return 0;
}
