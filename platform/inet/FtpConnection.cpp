/*
 * Runs an FTP session over one libcurl easy handle inside one multi handle, which keeps the login
 * alive between operations. Each operation resolves its path, calls Prepare to reset and refill
 * the handle, adds its own options and then either runs to the end with Run or, for an open file,
 * is started and driven piece by piece. An FtpStream carries the state that the callbacks and the
 * Drive loop share: bytes, pause, cancel and stall flags, and the result. Failures end in Fail or
 * FailStream, which turn libcurl's code and the server's last reply into a message, a kind and an
 * error number. One transfer runs at a time, guarded by openFile.
 */
#include "platform/inet/FtpConnection.h"

#include "platform/inet/CurlLibrary.h"
#include "platform/inet/FtpFile.h"
#include "platform/inet/FtpTransfer.h"
#include "platform/core/Errors.h"
#include "platform/files/FileHandle.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <mutex>

using platform::inet::Curl;

namespace {

// Bounds a stored reply line and any text that goes into a message.
constexpr size_t kMaxResponseChars = 512;
// 16777216 bytes; a listing that would grow past this fails as a whole instead of being cut short.
constexpr size_t kMaxListingBytes = 16 * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

// libcurl's sockets of this connection, so that the control connection
// can be found.
int OnSocketOption(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<CFtpConnection::Impl*>(user)->liveSockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// libcurl leaves the closing to this callback once it is set. The descriptor leaves the list
// before close, because the system may hand the same number to a new socket straight afterwards.
int OnCloseSocket(void* user, curl_socket_t fd) {
  std::vector<int>& live = static_cast<CFtpConnection::Impl*>(user)->liveSockets;
  live.erase(std::remove(live.begin(), live.end(), fd), live.end());
  return ::close(fd);
}

// Receives the server's reply lines one at a time. The last line that is not blank stays in
// lastResponse, from which Fail reads the reply code. The full length is returned even when the
// copy was cut, since any other count makes libcurl fail the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* impl = static_cast<CFtpConnection::Impl*>(user);
  const size_t length = size * count;
  std::string line(data, std::min(length, kMaxResponseChars));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) impl->lastResponse = line;
  return length;
}

// FTP commands end at a line break, so a CR or LF inside a name would split one command into two.
// Tabs, NUL and DEL are refused along with them.
bool HasControlCharacter(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

}  // namespace

// Feeds an upload from the stream's source pointer, which refers to the caller's memory and is not
// owned here. With room for 65536 bytes and sourceLeft at 100000, the first call takes 65536 and
// the next 34464. Once the source is used up, eof decides between ending the upload and pausing
// it.
size_t FtpReadCallback(char* buffer, size_t size, size_t count, void* user) {
  FtpStream& stream = *static_cast<FtpStream*>(user);
  stream.started = true;
  if (stream.abort) return CURL_READFUNC_ABORT;
  if (stream.sourceLeft > 0) {
    const size_t taken = std::min(size * count, stream.sourceLeft);
    std::memcpy(buffer, stream.source, taken);
    stream.source += taken;
    stream.sourceLeft -= taken;
    stream.bytes += taken;
    return taken;
  }
  // Tested after sourceLeft, so bytes handed over before eof was set still go out. Returning 0
  // tells libcurl that the upload is complete.
  if (stream.eof) return 0;
  // The flag records that libcurl will not call again by itself: someone has to resume the handle
  // with easy_pause, as Abandon does.
  stream.paused = true;
  return CURL_READFUNC_PAUSE;
}

// libcurl calls this regularly during a transfer, also while no data moves, which lets a cancel or
// a deadline take effect between data callbacks. A nonzero return ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int FtpProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  FtpStream& stream = *static_cast<FtpStream*>(user);
  // Once abandoned, every later wait of the transfer (its answer, the QUIT
  // on the way out) ends at the next call too.
  if (stream.abort || stream.AskCancel()) return 1;
  // The final deadline counts only while finalWait is set. Setting abort as well makes the data
  // callbacks and later calls of this one refuse to go on.
  if (stream.finalWait && std::chrono::steady_clock::now() > stream.finalDeadline) {
    stream.finalDeadlinePassed = true;
    stream.abort = true;
    return 1;
  }
  return 0;
}

// Appends received bytes to the inbox. If they do not fit, a collecting stream fails and any other
// stream pauses until its reader has made room. A paused block is not counted in bytes, because
// libcurl delivers the same block again after the resume.
size_t FtpWriteCallback(char* data, size_t size, size_t count, void* user) {
  FtpStream& stream = *static_cast<FtpStream*>(user);
  stream.started = true;
  const size_t length = size * count;
  if (stream.abort) return 0;
  const size_t waiting = stream.inbox.size() - stream.inboxRead;
  if (waiting + length > stream.inboxLimit) {
    // Returning a count other than length gives CURLE_WRITE_ERROR, which the listing methods
    // report as a listing that is too large. With 16777000 bytes waiting, a block of 1000 makes
    // 16778000, above the limit of 16777216.
    if (stream.collect) return 0;  // more than the caller will take: fail the transfer
    // With nothing waiting, a block larger than inboxLimit is accepted all the same. Pausing then
    // would wait for a reader to drain an inbox that is already empty.
    if (waiting > 0) {
      stream.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  // Everything has been read, so the buffer restarts at the front and its capacity is used again.
  if (stream.inboxRead == stream.inbox.size()) {
    stream.inbox.clear();
    stream.inboxRead = 0;
  }
  stream.inbox.insert(stream.inbox.end(), data, data + length);
  stream.bytes += length;
  return length;
}

FtpStream::~FtpStream() {
  // The copy is a descriptor of its own, so closing it leaves libcurl's socket open. LateAnswer
  // sets it to -1 after its own close, which prevents a second close here.
  if (controlCopy >= 0) ::close(controlCopy);
}

// ---------------------------------------------------------------------------

DWORD FtpFinalAnswerBoundMs(const FtpConnectSettings& settings, QWORD bytes) {
  // The wait grows with the size of the file. With a floor of 30000 ms, 100 ms per MiB and a cap
  // of 120000 ms, 1 GiB gives 30000 + 1024 * 100 = 132400, cut to 120000.
  const double mebibytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double bound = settings.finalAnswerFloorMs + mebibytes * settings.finalAnswerPerMebibyteMs;
  // A cap set below the floor is ignored: the larger of the two is the upper limit.
  return static_cast<DWORD>(std::min<double>(bound, std::max(settings.finalAnswerCapMs, settings.finalAnswerFloorMs)));
}

// The order matters: the easy handle leaves the multi handle before either is freed. The multi
// handle goes while this object still exists, because closing its cached connection calls
// OnCloseSocket with this as its data.
CFtpConnection::Impl::~Impl() {
  Finish();
  if (easy) Curl().easy_cleanup(easy);
  if (multi) Curl().multi_cleanup(multi);  // sends QUIT on the cached connection
  std::fill(password.begin(), password.end(), '\0');
}

// Gives each operation a known starting state. The reset drops the options of the one before,
// including pointers to a stream that may be gone, so options particular to an operation have to
// be set after this call. Clearing lastResponse keeps an old refusal from being blamed for a new
// failure.
void CFtpConnection::Impl::Prepare(const std::string& url) {
  Curl().easy_reset(easy);  // keeps the live connection
  errorBuffer[0] = '\0';
  lastResponse.clear();
  Curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
  Curl().easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOption);
  Curl().easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  Curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  Curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  // Without a user name libcurl applies its own anonymous login.
  if (!user.empty()) {
    Curl().easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
    Curl().easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
  }
  Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeoutMs));
  // This option takes whole seconds and 0 would not mean a short wait, so the value is at least 1:
  // 2500 ms becomes 2, and 400 ms becomes 1 rather than 0.
  Curl().easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   std::max(1L, static_cast<long>(settings.responseTimeoutMs / 1000)));
  Curl().easy_setopt(easy, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(settings.responseTimeoutMs));
  // Whole paths in every command: the connection's own folder never matters.
  Curl().easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  // Null leaves libcurl in passive mode; "-" asks for active mode with the machine's default
  // address.
  Curl().easy_setopt(easy, CURLOPT_FTPPORT, settings.passive ? nullptr : "-");
  // A passive answer may name any address: the data connection goes to the
  // server the control connection reached, never elsewhere.
  Curl().easy_setopt(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L);
  Curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
}

// Attaches the prepared handle; nothing is sent until Step runs. inMulti records the attachment so
// that Finish detaches it exactly once.
bool CFtpConnection::Impl::Start() {
  if (Curl().multi_add_handle(multi, easy) != CURLM_OK) return false;
  inMulti = true;
  return true;
}

// One turn of the transfer: let libcurl do what it can now, collect a completion if there is one,
// and otherwise wait up to waitMs for socket activity. The callbacks run inside multi_perform, on
// the calling thread.
void CFtpConnection::Impl::Step(FtpStream& stream, int waitMs) {
  int running = 0;
  if (Curl().multi_perform(multi, &running) != CURLM_OK) {
    // A failing multi handle would deliver no completion message, so the stream is marked done
    // here to end the loops that wait for it.
    stream.done = true;
    stream.result = CURLE_FAILED_INIT;
    return;
  }
  int queued = 0;
  while (CURLMsg* m = Curl().multi_info_read(multi, &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
      stream.done = true;
      stream.result = m->data.result;
    }
  }
  // The wait is skipped after completion, so a finished transfer returns at once.
  if (!stream.done && waitMs > 0) Curl().multi_poll(multi, nullptr, 0, waitMs, nullptr);
}

// Turns the transfer until it is done or the caller's condition holds. True means neither
// cancelled nor stalled; it does not mean success, which callers read from stream.result. Each
// turn waits at most 100 ms, which bounds how late a cancel is noticed between steps.
bool CFtpConnection::Impl::Drive(FtpStream& stream, const std::function<bool()>& until) {
  using Clock = std::chrono::steady_clock;
  // The stall clock starts afresh with every call, so time the caller spends between two calls is
  // not counted.
  auto last = Clock::now();
  QWORD lastBytes = stream.bytes;
  bool lastStarted = stream.started;
  while (!stream.done && !until()) {
    if (stream.AskCancel()) {
      Abandon(stream);
      return false;
    }
    Step(stream, 100);
    // Any progress restarts the clock. With a limit of 30000 ms, a server sending one byte every
    // 20 seconds does not stall, while 30 seconds without a byte ends the transfer.
    if (stream.bytes != lastBytes || stream.started != lastStarted) {
      lastBytes = stream.bytes;
      lastStarted = stream.started;
      last = Clock::now();
    } else if (!stream.done && Clock::now() - last > std::chrono::milliseconds(settings.stallTimeoutMs)) {
      stream.stalled = true;
      Abandon(stream);
      return false;
    }
  }
  return !stream.cancelled && !stream.stalled;
}

// Ends a transfer early and leaves the stream done with an error result. It sets abort, gives
// libcurl up to about two seconds to finish by way of the callbacks, then detaches the handle
// whether or not that worked. Without an attached handle it just settles the result.
void CFtpConnection::Impl::Abandon(FtpStream& stream) {
  if (inMulti) {
    stream.abort = true;
    // A QUIT on the way out waits no longer than the callbacks let it.
    Curl().easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, 1L);
    // A paused transfer gets no data callbacks, so it has to be resumed before the read or write
    // callback can see abort.
    if (stream.paused) {
      stream.paused = false;
      Curl().easy_pause(easy, CURLPAUSE_CONT);
    }
    // The callbacks end the transfer at their next call; a transfer that
    // gives them none is cut off.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stream.done && std::chrono::steady_clock::now() < until) Step(stream, 100);
    Finish();
  }
  stream.done = true;
  // A transfer cut off before it completed may still hold CURLE_OK, which must not pass for
  // success. A stall becomes a timeout and anything else an abort; another error that libcurl
  // reported is kept.
  if (stream.result == CURLE_OK || stream.result == CURLE_ABORTED_BY_CALLBACK) {
    stream.result = stream.stalled ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK;
  }
}

// May be called repeatedly: Abandon often detaches first, and then the calls from Run and the
// destructor do nothing. The connection itself stays cached in the multi handle for the next
// operation.
void CFtpConnection::Impl::Finish() {
  if (!inMulti) return;
  Curl().multi_remove_handle(multi, easy);
  inMulti = false;
}

// Runs a prepared operation to its end. The condition is constantly false, so Drive returns on
// completion, cancel or stall; in the last two cases Abandon has already put an error into
// stream.result.
CURLcode CFtpConnection::Impl::Run(FtpStream& stream) {
  if (!Start()) return CURLE_FAILED_INIT;
  Drive(stream, [] { return false; });
  Finish();
  return stream.result;
}

// Makes text from the server or libcurl fit for a message: at most 512 bytes, control characters
// turned into blanks, the password masked.
std::string CFtpConnection::Impl::Clean(const std::string& text) const {
  std::string out = text.substr(0, kMaxResponseChars);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  // A server may echo what it was sent; the password never leaves this object.
  if (!password.empty()) {
    // The search goes on behind the four stars just written. For a password of "*", searching from
    // the same place would match the mask itself and never end.
    for (size_t at = out.find(password); at != std::string::npos; at = out.find(password, at + 4)) {
      out.replace(at, password.size(), "****");
    }
  }
  return out;
}

// Records message, kind and error number together. It returns FALSE so that a caller can fail in a
// single return statement.
BOOL CFtpConnection::Impl::FailWith(const std::string& reason, DWORD error, FtpFailure kind) {
  message = CString(platform::FromUtf8(Clean(reason)));
  failure = kind;
  platform::SetLastError(error);
  return FALSE;
}

BOOL CFtpConnection::Impl::FailWithText(UINT textId, const std::string& detail, DWORD error, FtpFailure kind) {
  message = LoadAuxcoreString(textId);
  if (!detail.empty()) message += CString(platform::FromUtf8(" (" + Clean(detail) + ")"));
  failure = kind;
  platform::SetLastError(error);
  return FALSE;
}

// Picks the most telling explanation for a failed operation, in this order: a reply that is not
// FTP, a refusal by the server, a timeout, then libcurl's own text. It relies on lastResponse and
// errorBuffer still belonging to the operation that failed, so it must run before the next
// Prepare.
BOOL CFtpConnection::Impl::Fail(CURLcode code) {
  // A reply code no FTP server gives: libcurl's own words then name some
  // later step that never ran; the server's answer says what happened.
  const bool oddCode = lastResponse.size() >= 3 && std::isdigit(static_cast<unsigned char>(lastResponse[0])) &&
                       std::isdigit(static_cast<unsigned char>(lastResponse[1])) &&
                       std::isdigit(static_cast<unsigned char>(lastResponse[2])) &&
                       (lastResponse[0] < '1' || lastResponse[0] > '5');
  // A reply of "999 hello" lands here because 9 lies outside 1 to 5, while "220 ready" and "550 no
  // such file" do not.
  if (oddCode) {
    return FailWith("The server does not answer as an FTP server does (" + lastResponse +
                        "). Check the server's name and port.",
                    kFtpErrorExtended, FtpFailure::kRefused);
  }
  // FTP replies beginning with 4 are temporary refusals and those with 5 permanent ones. 452 and
  // 552 are singled out because they mean that storage has run out.
  const bool serverRefused = lastResponse.size() >= 3 && (lastResponse[0] == '4' || lastResponse[0] == '5');
  if (serverRefused) {
    if (lastResponse.rfind("452", 0) == 0 || lastResponse.rfind("552", 0) == 0) {
      return FailWithText(kIdsFtpStorageFull, lastResponse, kFtpErrorExtended, FtpFailure::kStorageFull);
    }
    return FailWith(lastResponse, kFtpErrorExtended, FtpFailure::kRefused);
  }
  // libcurl's own words for a silent server say nothing to a user.
  if (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_FTP_ACCEPT_TIMEOUT) {
    return FailWithText(kIdsFtpNoAnswer, "", kFtpErrorTimeout, FtpFailure::kNoAnswer);
  }
  // The error buffer is preferred since it names details; it is empty when libcurl noted none, and
  // then the general text for the code is used.
  std::string reason = errorBuffer[0] != '\0' ? errorBuffer : Curl().easy_strerror(code);
  DWORD error = kFtpErrorConnectionAborted;
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) error = kFtpErrorCannotConnect;
  return FailWith(reason, error);
}

// Duplicates the control socket so that the server's reply can still be read after libcurl has
// closed its own descriptor. It must run while the transfer is live, when the socket is still in
// liveSockets; a second call keeps the first copy.
void CFtpConnection::Impl::CopyControl(FtpStream& stream) {
  if (stream.controlCopy >= 0) return;
  // Of libcurl's live sockets, the control connection is the one connected
  // to the server's FTP port (a passive data connection goes to another
  // port, an active one is accepted from the server's).
  const int port = settings.port == 0 ? kDefaultFtpPort : settings.port;
  for (const int fd : liveSockets) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Fails for sockets without a peer, such as the listening socket of an active transfer, which
    // are passed over.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    int peerPort = -1;
    if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    if (peerPort != port) continue;
    stream.controlCopy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return;
  }
}

// Reads the server's reply straight from the duplicated control socket, waiting at most waitMs in
// total. Bytes taken here are lost to libcurl, so the transfer must be over. The copy is closed
// before returning, so a second call gives an empty string.
std::string CFtpConnection::Impl::LateAnswer(FtpStream& stream, int waitMs) {
  if (stream.controlCopy < 0) return std::string();
  std::string received;
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The size is checked before each read of up to 1024 bytes, which ends the loop on a server that
  // keeps talking without completing a reply.
  while (received.size() < 4096) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{stream.controlCopy, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[1024];
    const ssize_t got = ::recv(stream.controlCopy, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
    // The last line of the answer: three digits and a blank.
    size_t start = 0;
    // Whole lines are examined again from the start after each read, so a line split over two
    // reads is recognised once its end arrives. "426-Closing" is passed over for its hyphen; "426
    // Aborted" counts. If several lines qualify, the last one wins.
    for (size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = received.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
          std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
          line[3] == ' ')
        answer = line.substr(0, kMaxResponseChars);
    }
    if (!answer.empty()) break;
  }
  ::close(stream.controlCopy);
  stream.controlCopy = -1;
  return answer;
}

// Explains a failed file transfer. The stream's own flags come first, because after a cancel or
// stall libcurl's code merely reflects how the transfer was broken off. Only then do the server's
// reply and libcurl's code decide, by way of Fail.
BOOL CFtpConnection::Impl::FailStream(FtpStream& stream) {
  if (stream.cancelled) return FailWith("The transfer was cancelled", ERROR_CANCELLED, FtpFailure::kCancelled);
  // Silence before any data means that the server did not answer; silence after data has flowed is
  // reported as a stall below.
  if (stream.finalDeadlinePassed || (stream.stalled && !stream.started)) {
    return FailWithText(kIdsFtpNoAnswer, "", kFtpErrorTimeout, FtpFailure::kNoAnswer);
  }
  if (stream.stalled) return FailWithText(kIdsFtpStalled, "", kFtpErrorTimeout, FtpFailure::kStalled);
  // A caller may report failure although libcurl ended well; Fail still needs an error code to
  // explain.
  const CURLcode code = stream.result == CURLE_OK ? CURLE_SEND_ERROR : stream.result;
  // A data connection that broke leaves libcurl's buffer with whatever it
  // noted first; its plain reason for the code says more.
  if (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
      code == CURLE_UPLOAD_FAILED) {
    errorBuffer[0] = '\0';
    // The server's own answer to the broken upload says why (a full disk).
    const std::string answer = stream.upload && stream.done ? LateAnswer(stream, 2000) : "";
    // Puts the late reply where Fail looks. "552 Disk full" then becomes the storage-full failure
    // instead of a general send error.
    if (answer.size() >= 3 && (answer[0] == '4' || answer[0] == '5')) lastResponse = answer;
  }
  return Fail(code);
}

// Converts a resolved path to UTF-8 for use in a command or URL. On failure the message is already
// set and wire is untouched.
bool CFtpConnection::Impl::WirePath(const CString& absolutePath, std::string* wire) {
  if (HasControlCharacter(absolutePath.str())) {
    FailWith("The path holds a control character", ERROR_INVALID_NAME);
    return false;
  }
  *wire = platform::ToUtf8(absolutePath.str());
  return true;
}

std::string CFtpConnection::Impl::UrlOf(const std::string& wirePath, bool folder) const {
  // "%2F" keeps the path absolute whatever folder the login starts in.
  std::string url = base + "%2F";
  // Skips the leading slash, which "%2F" already stands for; the path must therefore begin with
  // one, as ResolvePath ensures.
  size_t start = 1;
  bool first = true;
  while (start <= wirePath.size()) {
    size_t slash = wirePath.find('/', start);
    if (slash == std::string::npos) slash = wirePath.size();
    std::string segment = wirePath.substr(start, slash - start);
    if (!segment.empty()) {
      char* escaped = Curl().easy_escape(easy, segment.c_str(), static_cast<int>(segment.size()));
      if (!first) url += '/';
      url += escaped ? escaped : "";
      Curl().free(escaped);
      first = false;
    }
    start = slash + 1;
  }
  // The closing slash tells libcurl to list a folder rather than fetch a file.
  if (folder) url += '/';
  return url;
}

// Sends raw commands in order, without a data transfer. libcurl stops at the first one the server
// refuses, so a rename whose RNFR fails sends no RNTO.
BOOL CFtpConnection::Impl::RunCommands(const std::vector<std::string>& commands) {
  if (openFile) return FailWith("A file transfer is open on the connection", ERROR_BUSY);
  curl_slist* list = nullptr;
  for (const std::string& command : commands) list = Curl().slist_append(list, command.c_str());
  Prepare(base);
  Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  Curl().easy_setopt(easy, CURLOPT_QUOTE, list);
  FtpStream stream;
  // A command the server leaves unanswered still sees a cancel.
  stream.cancel = &settings.cancelled;
  const CURLcode code = Run(stream);
  // libcurl keeps the pointer to the list and does not copy it, so the list must live through Run
  // and the option is cleared before the list is freed.
  Curl().easy_setopt(easy, CURLOPT_QUOTE, nullptr);
  Curl().slist_free_all(list);
  if (code == CURLE_OK && !stream.cancelled) return TRUE;
  return stream.cancelled ? FailStream(stream) : Fail(code);
}

// ---------------------------------------------------------------------------

CFtpConnection::CFtpConnection() : m_impl(std::make_unique<Impl>()) {}

// Files may outlive their connection, so they are detached while the Impl still exists. Looping
// over a copy keeps the loop valid if Detach changes the original list.
CFtpConnection::~CFtpConnection() {
  const std::vector<CFtpFile*> files = m_impl->files;
  for (CFtpFile* file : files) file->Detach();
}

// Loads libcurl, checks the input, builds the base URL and logs in. Any failure returns null, and
// the half-built connection is destroyed on the way out. message, if given, gets the reason.
std::unique_ptr<CFtpConnection> CFtpConnection::Connect(const FtpConnectSettings& settings, CString* message) {
  std::unique_ptr<CFtpConnection> connection(new CFtpConnection());
  Impl& impl = *connection->m_impl;
  impl.settings = settings;
  // The password is kept in impl.password alone, the one that Clean masks and the destructor
  // overwrites; ConnectAgain puts it back into its own copy of the settings.
  impl.settings.password.Empty();
  auto fail = [&](const std::string& reason) -> std::unique_ptr<CFtpConnection> {
    // A message set by Impl::Fail is more exact than the reason passed in, so it wins; that is why
    // the failed login below passes an empty one.
    if (message) *message = impl.message.IsEmpty() ? CString(platform::FromUtf8(reason)) : impl.message;
    return nullptr;
  };
  // libcurl comes with the first connection.
  if (std::string why; !platform::inet::LoadCurl(&why)) {
    platform::SetLastError(kFtpErrorCannotConnect);
    return fail(why);
  }
  if (HasControlCharacter(settings.user.str()) || HasControlCharacter(settings.password.str())) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return fail("The user name or password holds a control character");
  }
  impl.user = platform::ToUtf8(settings.user.str());
  impl.password = platform::ToUtf8(settings.password.str());
  const int port = settings.port == 0 ? kDefaultFtpPort : settings.port;
  if (port < 1 || port > 65535) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return fail("The port is out of range");
  }

  // libcurl's URL builder checks and assembles the parts, so the server name is not pasted into a
  // string unchecked. The && chain leaves text null if any part is refused.
  CURLU* url = Curl().url();
  char* text = nullptr;
  const std::string host = platform::ToUtf8(settings.server.str());
  const std::string portText = std::to_string(port);
  const bool built = url && Curl().url_set(url, CURLUPART_SCHEME, "ftp", 0) == CURLUE_OK &&
                     !host.empty() && Curl().url_set(url, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK &&
                     Curl().url_set(url, CURLUPART_PORT, portText.c_str(), 0) == CURLUE_OK &&
                     Curl().url_set(url, CURLUPART_PATH, "/", 0) == CURLUE_OK &&
                     Curl().url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK;
  // Copied before text is freed. Both clean-up calls accept null, so they serve the failed case as
  // well.
  if (built) impl.base = text;
  Curl().free(text);
  Curl().url_cleanup(url);
  if (!built) {
    platform::SetLastError(kFtpErrorCannotConnect);
    return fail("The server name is not valid");
  }

  impl.easy = Curl().easy_init();
  impl.multi = Curl().multi_init();
  if (!impl.easy || !impl.multi) {
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return fail("No memory for the FTP session");
  }
  impl.Prepare(impl.base);
  // With no body and just the base URL, the request does little more than connect and log in, so
  // its result tells whether the session is usable.
  Curl().easy_setopt(impl.easy, CURLOPT_NOBODY, 1L);
  FtpStream stream;
  const CURLcode code = impl.Run(stream);
  if (code != CURLE_OK) {
    impl.Fail(code);
    return fail("");
  }
  char* entry = nullptr;
  // The entry path is the folder the server reported at login. The string belongs to libcurl and
  // is copied; one that is not absolute is ignored.
  if (Curl().easy_getinfo(impl.easy, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry && entry[0] == '/') {
    impl.current = CString(platform::FromUtf8(entry));
    impl.current = connection->ResolvePath(impl.current);
  }
  return connection;
}

// Makes a path absolute and tidy without asking the server. From "/home/u", "../x//./y" becomes
// "/home/x/y". Surplus ".." stops at the root, and an empty path gives the current folder.
CString CFtpConnection::ResolvePath(const CString& path) const {
  std::u16string full = path.str();
  if (full.empty() || full[0] != u'/') full = m_impl->current.str() + u"/" + full;
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t slash = full.find(u'/', start);
    if (slash == std::u16string::npos) slash = full.size();
    std::u16string part = full.substr(start, slash - start);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::u16string out;
  for (const auto& part : parts) out += u"/" + part;
  return out.empty() ? CString(u"/") : CString(out);
}

BOOL CFtpConnection::GetCurrentDirectory(CString* folder) const {
  if (!folder) return FALSE;
  *folder = m_impl->current;
  return TRUE;
}

// The current folder is kept on this side, since commands carry whole paths. CWD is sent so that
// the server can refuse a folder that does not exist or may not be entered; current changes only
// after it agreed.
BOOL CFtpConnection::SetCurrentDirectory(const CString& folder) {
  const CString target = ResolvePath(folder);
  std::string wire;
  if (!m_impl->WirePath(target, &wire) || !m_impl->RunCommands({"CWD " + wire})) return FALSE;
  m_impl->current = target;
  return TRUE;
}

BOOL CFtpConnection::CreateDirectory(const CString& folder) {
  std::string wire;
  return m_impl->WirePath(ResolvePath(folder), &wire) && m_impl->RunCommands({"MKD " + wire});
}

BOOL CFtpConnection::RemoveDirectory(const CString& folder) {
  std::string wire;
  return m_impl->WirePath(ResolvePath(folder), &wire) && m_impl->RunCommands({"RMD " + wire});
}

BOOL CFtpConnection::Rename(const CString& from, const CString& to) {
  std::string wireFrom, wireTo;
  return m_impl->WirePath(ResolvePath(from), &wireFrom) && m_impl->WirePath(ResolvePath(to), &wireTo) &&
         m_impl->RunCommands({"RNFR " + wireFrom, "RNTO " + wireTo});
}

BOOL CFtpConnection::Remove(const CString& file) {
  std::string wire;
  return m_impl->WirePath(ResolvePath(file), &wire) && m_impl->RunCommands({"DELE " + wire});
}

// Fetches the bare names in a folder. The whole listing is collected in memory first and split
// afterwards, so a failed transfer leaves names empty.
BOOL CFtpConnection::ListFolder(const CString& folder, std::vector<CString>* names) {
  Impl& impl = *m_impl;
  if (!names) return FALSE;
  names->clear();
  if (impl.openFile) return impl.FailWith("A file transfer is open on the connection", ERROR_BUSY);
  std::string wire;
  if (!impl.WirePath(ResolvePath(folder), &wire)) return FALSE;
  impl.Prepare(impl.UrlOf(wire, true));
  FtpStream stream;
  stream.collect = true;
  stream.inboxLimit = kMaxListingBytes;
  stream.cancel = &impl.settings.cancelled;
  // Asks for names only, which libcurl does with NLST instead of LIST.
  Curl().easy_setopt(impl.easy, CURLOPT_DIRLISTONLY, 1L);
  Curl().easy_setopt(impl.easy, CURLOPT_WRITEFUNCTION, FtpWriteCallback);
  Curl().easy_setopt(impl.easy, CURLOPT_WRITEDATA, &stream);
  const CURLcode code = impl.Run(stream);
  if (stream.cancelled) return impl.FailStream(stream);
  // The write callback's refusal arrives as this code, and the server's last reply would not
  // explain it, so it is handled before Fail.
  if (code == CURLE_WRITE_ERROR) {
    return impl.FailWith("The server's listing is too large", ERROR_INVALID_DATA);
  }
  if (code != CURLE_OK) return impl.Fail(code);

  // One name a line; some servers give whole paths, some end lines with CR.
  const std::string listing(stream.inbox.begin(), stream.inbox.end());
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t slash = line.rfind('/');
    // Keeps what follows the last slash: "/pub/a.txt" becomes "a.txt".
    if (slash != std::string::npos) line.erase(0, slash + 1);
    if (line.empty() || line == "." || line == "..") continue;
    names->push_back(CString(platform::FromUtf8(line)));
  }
  return TRUE;
}

// Lists a folder with details, trying MLSD and then the plain LIST. Each pass has its own stream
// and a fresh Prepare, so nothing of a refused first listing reaches the second.
BOOL CFtpConnection::ListFolderEntries(const CString& folder, std::vector<FtpEntry>* entries) {
  Impl& impl = *m_impl;
  if (!entries) return FALSE;
  entries->clear();
  if (impl.openFile) return impl.FailWith("A file transfer is open on the connection", ERROR_BUSY);
  std::string wire;
  if (!impl.WirePath(ResolvePath(folder), &wire)) return FALSE;
  // The machine listing first; a server that does not know it is asked for
  // its plain listing.
  for (const bool machine : {true, false}) {
    impl.Prepare(impl.UrlOf(wire, true));
    FtpStream stream;
    stream.collect = true;
    stream.inboxLimit = kMaxListingBytes;
    stream.cancel = &impl.settings.cancelled;
    if (machine) Curl().easy_setopt(impl.easy, CURLOPT_CUSTOMREQUEST, "MLSD");
    Curl().easy_setopt(impl.easy, CURLOPT_WRITEFUNCTION, FtpWriteCallback);
    Curl().easy_setopt(impl.easy, CURLOPT_WRITEDATA, &stream);
    const CURLcode code = impl.Run(stream);
    Curl().easy_setopt(impl.easy, CURLOPT_CUSTOMREQUEST, nullptr);
    if (stream.cancelled) return impl.FailStream(stream);
    if (code == CURLE_WRITE_ERROR) return impl.FailWith("The server's listing is too large", ERROR_INVALID_DATA);
    if (code != CURLE_OK) {
      // 500, 502 and 504 say that the command is unknown or not implemented. Other refusals, such
      // as 550 for a missing folder, would meet the plain listing too and are reported at once.
      const bool unknown = impl.lastResponse.rfind("500", 0) == 0 || impl.lastResponse.rfind("502", 0) == 0 ||
                           impl.lastResponse.rfind("504", 0) == 0;
      if (machine && unknown) continue;
      return impl.Fail(code);
    }
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const std::string_view listing(reinterpret_cast<const char*>(stream.inbox.data()), stream.inbox.size());
    std::size_t start = 0;
    while (start < listing.size()) {
      std::size_t end = listing.find('\n', start);
      if (end == std::string_view::npos) end = listing.size();
      const std::string_view line = listing.substr(start, end - start);
      start = end + 1;
      // tm_year counts from 1900, so 124 stands for 2024. The plain-listing parser is given the
      // current UTC year along with the line.
      std::optional<FtpEntry> entry = machine ? ParseMlsdLine(line) : ParseListLine(line, utc.tm_year + 1900);
      if (!entry) continue;
      if (entries->size() >= kMaxFtpListingEntries) {
        // A listing over the limit yields nothing rather than a part that could be taken for the
        // whole.
        entries->clear();
        return impl.FailWith("The server's listing has too many entries", ERROR_INVALID_DATA);
      }
      entries->push_back(std::move(*entry));
    }
    return TRUE;
  }
  return FALSE;
}

// Asks for the size without fetching the file. The size is 0 on every failure, so the return value
// has to tell an empty file from an error.
BOOL CFtpConnection::GetFileSize(const CString& path, QWORD* size) {
  Impl& impl = *m_impl;
  if (!size) return FALSE;
  *size = 0;
  if (impl.openFile) return impl.FailWith("A file transfer is open on the connection", ERROR_BUSY);
  std::string wire;
  if (!impl.WirePath(ResolvePath(path), &wire)) return FALSE;
  impl.Prepare(impl.UrlOf(wire, false));
  Curl().easy_setopt(impl.easy, CURLOPT_NOBODY, 1L);
  // libcurl hands the size over as a made-up header line through the data
  // callback: taken and dropped here.
  Curl().easy_setopt(impl.easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  FtpStream stream;
  stream.cancel = &impl.settings.cancelled;
  const CURLcode code = impl.Run(stream);
  if (stream.cancelled) return impl.FailStream(stream);
  if (code != CURLE_OK) return impl.Fail(code);
  // libcurl reports -1 when the size is unknown, hence the test for a negative length.
  curl_off_t length = -1;
  if (Curl().easy_getinfo(impl.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
    return impl.FailWith("The server gives no size for the file", ERROR_INVALID_DATA);
  *size = static_cast<QWORD>(length);
  return TRUE;
}

// Reads a file into memory through OpenFile. After a failed read or close, bytes may hold a part
// of the file, so callers must go by the return value.
BOOL CFtpConnection::ReadWholeFile(const CString& path, size_t maxBytes, std::vector<BYTE>* bytes) {
  if (!bytes) return FALSE;
  bytes->clear();
  std::unique_ptr<CFtpFile> file = OpenFile(path, GENERIC_READ);
  if (!file) return FALSE;
  std::vector<BYTE> chunk(kReadChunk);
  for (;;) {
    size_t got = 0;
    if (!file->Read(chunk.data(), chunk.size(), &got)) {
      m_impl->message = file->LastErrorMessage();
      return FALSE;
    }
    if (got == 0) break;
    // Checked before the chunk is added: with maxBytes at 100000, two reads of 65536 make 131072
    // and are refused. A file of exactly maxBytes passes.
    if (bytes->size() + got > maxBytes) {
      // Closed first so that the size message, set afterwards, is the one that remains.
      file->Close();
      bytes->clear();
      return m_impl->FailWith("The file is larger than expected", ERROR_INVALID_DATA);
    }
    bytes->insert(bytes->end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  // The transfer counts as good only if closing it succeeds too, even after the last byte was
  // read.
  if (file->Close() != 0) {
    m_impl->message = file->LastErrorMessage();
    return FALSE;
  }
  return TRUE;
}

// Starts a transfer and returns once data flows or it has ended, with the handle still attached
// for the file to drive. GENERIC_WRITE makes it an upload, even when combined with read access.
std::unique_ptr<CFtpFile> CFtpConnection::OpenFile(const CString& path, DWORD access) {
  Impl& impl = *m_impl;
  if (impl.openFile) {
    impl.FailWith("A file transfer is open on the connection", ERROR_BUSY);
    return nullptr;
  }
  const CString target = ResolvePath(path);
  std::string wire;
  if (!impl.WirePath(target, &wire)) return nullptr;
  // On the heap because libcurl holds its address: ownership moves into the file below while the
  // address stays the same.
  auto stream = std::make_unique<FtpStream>();
  stream->upload = (access & GENERIC_WRITE) != 0;
  stream->cancel = &impl.settings.cancelled;
  impl.Prepare(impl.UrlOf(wire, false));
  // libcurl calls the progress function only when this option is off; without it a transfer
  // lacking data would not see a cancel or deadline.
  Curl().easy_setopt(impl.easy, CURLOPT_NOPROGRESS, 0L);
  Curl().easy_setopt(impl.easy, CURLOPT_XFERINFOFUNCTION, FtpProgressCallback);
  Curl().easy_setopt(impl.easy, CURLOPT_XFERINFODATA, stream.get());
  if (stream->upload) {
    Curl().easy_setopt(impl.easy, CURLOPT_UPLOAD, 1L);
    Curl().easy_setopt(impl.easy, CURLOPT_READFUNCTION, FtpReadCallback);
    Curl().easy_setopt(impl.easy, CURLOPT_READDATA, stream.get());
  } else {
    Curl().easy_setopt(impl.easy, CURLOPT_WRITEFUNCTION, FtpWriteCallback);
    Curl().easy_setopt(impl.easy, CURLOPT_WRITEDATA, stream.get());
  }
  if (!impl.Start()) {
    impl.FailWith("The transfer could not be started", ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The server has accepted the transfer once data flows; a refusal ends it.
  FtpStream& s = *stream;
  impl.Drive(s, [&s] { return s.started; });
  // Done with CURLE_OK is no failure: an empty file ends without data ever arriving, and started
  // then stays false.
  if (s.done && (s.result != CURLE_OK || s.cancelled || s.stalled)) {
    impl.Finish();
    impl.FailStream(s);
    return nullptr;
  }
  // Taken now, while the control socket is open; after a broken upload it may already be closed.
  if (s.upload) impl.CopyControl(s);
  std::unique_ptr<CFtpFile> file(new CFtpFile(this, target, std::move(stream)));
  impl.openFile = file.get();
  return file;
}

// Meaningful after a failure: the methods here set it when they fail and do not clear it when they
// succeed.
const CString& CFtpConnection::LastErrorMessage() const { return m_impl->message; }

FtpFailure CFtpConnection::LastFailure() const { return m_impl->failure; }

// Opens a second, independent session with the same settings and login. It returns null if that
// fails, and the reason is not passed on.
std::unique_ptr<CFtpConnection> CFtpConnection::ConnectAgain() const {
  FtpConnectSettings settings = m_impl->settings;
  // The second login cleans up after a failed or cancelled transfer: a
  // cancel must not stop it.
  settings.cancelled = nullptr;
  settings.password = CString(platform::FromUtf8(m_impl->password));
  std::unique_ptr<CFtpConnection> connection = Connect(settings);
  std::fill(settings.password.str().begin(), settings.password.str().end(), u'\0');
  return connection;
}
