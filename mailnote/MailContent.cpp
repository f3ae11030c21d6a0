/*
 * Builds a multipart/mixed mail and hands it out in pieces of whatever size the reader asks for.
 * The constructor puts the header and the text part into m_pending; Read copies from there and
 * calls Refill when it runs dry. Refill is a small state machine: m_inData tells an attachment's
 * part header from its data, m_next picks the attachment, and m_done is set together with the
 * closing boundary. The destructor closes the descriptors that reading has not closed yet.
 */
#include "mailnote/MailContent.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

namespace {

// 57 bytes make one base64 line of 76 characters.
constexpr std::size_t kLineBytes = 57;
// 64 lines of 57 bytes make a chunk of 3648 bytes, or 4992 bytes of mail once encoded with line
// ends.
constexpr std::size_t kChunkLines = 64;

// Control characters count as not plain too, so a true answer means text without line breaks;
// empty text passes.
bool IsAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) return false;
  }
  return true;
}

std::string Base64(const unsigned char* data, std::size_t n) {
  // 57 bytes give 4 * 19 = 76 characters, 1 byte gives 4 with padding. EVP_EncodeBlock also writes
  // a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string RandomToken() {
  std::random_device device;
  std::string token;
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 24; ++i) token += kDigits[device() % 36];
  return token;
}

std::string DateHeader() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
  return text;
}

std::string DomainOf(const std::string& address) {
  const std::size_t at = address.rfind('@');
  return at == std::string::npos ? std::string("localhost") : address.substr(at + 1);
}

// A quoted string of RFC 5322 for ASCII text.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The body of a text part in base64 lines when it is not plain ASCII.
std::string TextPart(const std::string& body) {
  std::string part = "Content-Type: text/plain; charset=UTF-8\r\n";
  if (IsAscii(body)) return part + "Content-Transfer-Encoding: 7bit\r\n\r\n" + body + "\r\n";
  part += "Content-Transfer-Encoding: base64\r\n\r\n";
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  for (std::size_t at = 0; at < body.size(); at += kLineBytes)
    part += Base64(p + at, std::min(kLineBytes, body.size() - at)) + "\r\n";
  return part;
}

}  // namespace

std::string CMailContent::EncodedWord(const std::string& utf8) {
  if (IsAscii(utf8)) return utf8;
  // RFC 2047 words of at most 45 bytes of text each, cut between characters.
  std::string out;
  std::size_t at = 0;
  while (at < utf8.size()) {
    // 45 bytes become 60 base64 characters, 72 with the 12 around them, within the 75 that RFC
    // 2047 allows. With 25 two-byte characters, byte 45 is a continuation byte, so the first word
    // ends at 44 and the second takes the last 6 bytes.
    std::size_t end = std::min(utf8.size(), at + 45);
    while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(reinterpret_cast<const unsigned char*>(utf8.data()) + at, end - at) + "?=";
    at = end;
  }
  return out;
}

// A name like "report 1.txt" stays in quotes, while "Ü.txt" becomes UTF-8''%C3%9C.txt. Names with
// quotes or backslashes are encoded too, so the quoted form needs no escapes.
std::string CMailContent::DispositionOf(const std::string& utf8Name) {
  bool plain = IsAscii(utf8Name);
  for (char c : utf8Name) plain = plain && c != '"' && c != '\\';
  if (plain) return "attachment; filename=\"" + utf8Name + "\"";
  // RFC 2231: the name in UTF-8, percent-encoded outside the safe characters.
  std::string value = "UTF-8''";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : utf8Name) {
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      value += static_cast<char>(c);
    } else {
      value += '%';
      value += kHex[c >> 4];
      value += kHex[c & 15];
    }
  }
  return "attachment; filename*=" + value;
}

// The boundary holds "_", which is not in the base64 alphabet, so no encoded line can be mistaken
// for it.
CMailContent::CMailContent(const MailHeader& header, std::vector<MailAttachment> attachments)
    : m_boundary("=_keepline_" + RandomToken()), m_attachments(std::move(attachments)) {
  std::string h;
  // Encoded words are not recognised inside a quoted string, so the name takes one form or the
  // other.
  const std::string name = IsAscii(header.fromName) ? Quoted(header.fromName) : EncodedWord(header.fromName);
  h += "From: " + name + " <" + header.fromAddress + ">\r\n";
  h += "To: ";
  for (std::size_t i = 0; i < header.to.size(); ++i) h += (i ? ",\r\n " : "") + std::string("<") + header.to[i] + ">";
  h += "\r\n";
  h += "Subject: " + EncodedWord(header.subject) + "\r\n";
  h += "Date: " + DateHeader() + "\r\n";
  h += "Message-ID: <" + RandomToken() + "@" + DomainOf(header.fromAddress) + ">\r\n";
  h += "Importance: low\r\n";
  h += "MIME-Version: 1.0\r\n";
  h += "Content-Type: multipart/mixed; boundary=\"" + m_boundary + "\"\r\n\r\n";
  h += "--" + m_boundary + "\r\n" + TextPart(header.body);
  m_pending = std::move(h);
}

CMailContent::~CMailContent() {
  for (MailAttachment& a : m_attachments) {
    if (a.fd >= 0) ::close(a.fd);
  }
}

bool CMailContent::Refill() {
  m_pending.clear();
  m_offset = 0;
  if (m_done) return true;
  if (m_next >= m_attachments.size()) {
    m_pending = "--" + m_boundary + "--\r\n";
    m_done = true;
    return true;
  }
  MailAttachment& a = m_attachments[m_next];
  if (!m_inData) {
    m_pending = "--" + m_boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n";
    m_pending += "Content-Disposition: " + DispositionOf(a.name) + "\r\n\r\n";
    m_inData = true;
    return true;
  }
  // A chunk of whole lines; a short read before the end is read on, so only
  // the file's last line can be shorter.
  unsigned char chunk[kLineBytes * kChunkLines];
  std::size_t got = 0;
  while (got < sizeof chunk) {
    const ssize_t n = ::read(a.fd, chunk + got, sizeof chunk - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      m_problem = "the attachment \"" + a.name + "\" could not be read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  for (std::size_t at = 0; at < got; at += kLineBytes) m_pending += Base64(chunk + at, std::min(kLineBytes, got - at)) + "\r\n";
  // A chunk that is not full means the end of the file, since errors have returned above. Setting
  // fd to -1 keeps the destructor from closing it again.
  if (got < sizeof chunk) {
    ::close(a.fd);
    a.fd = -1;
    m_inData = false;
    ++m_next;
    // A file whose size is a multiple of 3648, zero included, ends on an empty chunk. The call
    // goes one level deep: m_inData is now false, so the next part header or the closing boundary
    // fills m_pending.
    if (m_pending.empty()) return Refill();
  }
  return true;
}

bool CMailContent::Read(char* out, std::size_t n, std::size_t* produced) {
  *produced = 0;
  while (*produced < n) {
    if (m_offset >= m_pending.size()) {
      // Refill sets m_done while the closing boundary still waits in m_pending, so the mail ends
      // once that text is used up too.
      if (m_done) break;
      if (!Refill()) return false;
      continue;
    }
    const std::size_t take = std::min(n - *produced, m_pending.size() - m_offset);
    std::memcpy(out + *produced, m_pending.data() + m_offset, take);
    m_offset += take;
    *produced += take;
  }
  return true;
}
