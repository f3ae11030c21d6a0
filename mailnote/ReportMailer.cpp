/*
 * Reads the mail settings from an ini file and sends one report mail over SMTP through libcurl.
 * ReadMailSettings has to succeed first, as Send puts the server, sender and login into the
 * transfer without checking them again. Send resolves the recipients, opens the attachments and
 * gives them to a CMailContent, which libcurl drains through ReadContent during curl_easy_perform.
 * Recipients and files that cannot be used become notes; the codes 2 to 6 each stand for one
 * reason why the whole mail failed.
 */
#include "mailnote/ReportMailer.h"

#include "mailnote/MailContent.h"
#include "mailnote/MailnoteStrings.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

std::string Setting(const MailSettings* s, const char16_t* key, const char16_t* fallback, const std::string& path) {
  CString value = platform::ReadProfileString(u"smtp", key, fallback, path);
  value.Trim();
  return platform::ToUtf8(value.str());
}

bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// An address that goes into the envelope and the To header as it is: ASCII,
// one "@" with text on both sides, and none of the characters that would
// end or widen a header field or an SMTP path.
bool IsPlainAddress(const std::string& a) {
  const std::size_t at = a.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= a.size() || a.find('@', at + 1) != std::string::npos) return false;
  for (unsigned char c : a) {
    // The first test catches the zero byte, which strchr would otherwise find as the end of its
    // own list.
    if (c <= 0x20 || c >= 0x7F || std::strchr("<>()[]\\,;:\"", c)) return false;
  }
  return true;
}

// "Name <address>" gives the address; anything else is taken whole.
std::string AddressPart(std::string item) {
  const std::size_t open = item.rfind('<');
  if (open != std::string::npos && !item.empty() && item.back() == '>') item = item.substr(open + 1, item.size() - open - 2);
  while (!item.empty() && item.front() == ' ') item.erase(0, 1);
  while (!item.empty() && item.back() == ' ') item.pop_back();
  return item;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Links libcurl's callback to the content; failed tells Send afterwards that the abort came from
// an attachment and not from the server.
struct Transfer {
  CMailContent* content;
  bool failed = false;
};

size_t ReadContent(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t produced = 0;
  if (!t->content->Read(buffer, size * count, &produced)) {
    t->failed = true;
    return CURL_READFUNC_ABORT;
  }
  // Read fills the buffer except at the end of the mail, and the 0 it gives after that is
  // libcurl's sign that the upload is complete.
  return produced;
}

std::string ServerName(const MailSettings& s) { return s.server + ":" + std::to_string(s.port); }

}  // namespace

std::string MailSettingsPath() { return platform::ConfigFolder() + "/mail.ini"; }
std::string MailSecretPath() { return platform::ConfigFolder() + "/mail.secret"; }

bool ReadMailSettings(const std::string& iniPath, MailSettings* s, std::string* problem) {
  *s = MailSettings();
  s->iniPath = iniPath;
  struct stat st {};
  if (::stat(iniPath.c_str(), &st) != 0) {
    *problem = "no mail settings in " + iniPath;
    return false;
  }
  s->server = Setting(s, u"server", u"", iniPath);
  s->from = Setting(s, u"from", u"", iniPath);
  s->user = Setting(s, u"user", u"", iniPath);
  s->caFile = Setting(s, u"ca_file", u"", iniPath);
  const std::string security = Setting(s, u"security", u"none", iniPath);
  const std::string port = Setting(s, u"port", u"25", iniPath);
  const std::string timeout = Setting(s, u"timeout", u"60", iniPath);
  // These characters would move the bounds of the host part in the URL that Send builds from this
  // setting.
  if (s->server.empty() || HasControl(s->server) || s->server.find_first_of("/@?#") != std::string::npos) {
    *problem = "the [smtp] server setting is missing or not a host name";
    return false;
  }
  if (!IsPlainAddress(s->from)) {
    *problem = "the [smtp] from setting is missing or not an address";
    return false;
  }
  if (security == "none") s->security = MailSecurity::None;
  else if (security == "starttls") s->security = MailSecurity::StartTls;
  else if (security == "tls") s->security = MailSecurity::Tls;
  else {
    *problem = "the [smtp] security setting is none of none, starttls, tls";
    return false;
  }
  char* end = nullptr;
  // The whole text has to be a number: "25x" leaves end at "x" and is refused. A value too large
  // for a long comes back as LONG_MAX and fails the range test.
  s->port = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || s->port < 1 || s->port > 65535) {
    *problem = "the [smtp] port setting is not a port";
    return false;
  }
  s->timeoutSeconds = std::strtol(timeout.c_str(), &end, 10);
  if (timeout.empty() || *end || s->timeoutSeconds < 1 || s->timeoutSeconds > 3600) {
    *problem = "the [smtp] timeout setting is not a number of seconds from 1 to 3600";
    return false;
  }
  if (HasControl(s->user) || HasControl(s->caFile)) {
    *problem = "the [smtp] user or ca_file setting holds control characters";
    return false;
  }
  return true;
}

std::vector<CString> SplitMailList(const CString& list) {
  std::vector<CString> items;
  CString rest = list;
  for (;;) {
    const int at = rest.Find(u';');
    // "a;b;" gives "a", "b" and an empty item; "a;;b" gives "a" and ";b", because a ";" in front
    // ends the splitting.
    if (at <= 0) break;
    items.push_back(rest.Left(at));
    rest = rest.Mid(at + 1);
  }
  items.push_back(rest);
  return items;
}

std::string ResolveRecipient(const CString& item, const MailSettings& settings) {
  const std::string text = platform::ToUtf8(item.str());
  if (text.empty() || HasControl(text)) return std::string();
  const std::string address = AddressPart(text);
  if (IsPlainAddress(address)) return address;
  // An item that is no address is tried as an alias, once: what the alias names has to be an
  // address itself.
  CString key = item;
  key.Trim();
  // Such text cannot be a key in an ini section, so it is not looked up.
  if (key.IsEmpty() || key.Find(u'=') >= 0 || key[0] == u'[' || key[0] == u';') return std::string();
  const CString alias = platform::ReadProfileString(u"aliases", key, u"", settings.iniPath);
  const std::string target = AddressPart(platform::ToUtf8(alias.str()));
  return IsPlainAddress(target) ? target : std::string();
}

CString AttachmentName(const CString& path) {
  const int slash = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
  return slash < 0 ? path : path.Mid(slash + 1);
}

int CReportMailer::Send(const MailSettings& settings, const std::string& password, std::string* failure,
                        std::vector<std::string>* notes) {
  // Host and port together, used both in the URL and in the failure texts.
  const std::string server = ServerName(settings);
  // A line break in a recipient could start header fields of its own.
  if (HasControl(platform::ToUtf8(m_recipients.str()))) {
    *failure = "mail to " + server + " not sent: the recipient list holds control characters";
    return 2;
  }
  std::vector<std::string> to;
  for (const CString& item : SplitMailList(m_recipients)) {
    const std::string address = ResolveRecipient(item, settings);
    if (address.empty()) {
      notes->push_back("recipient \"" + platform::ToUtf8(item.str()) + "\" left out: no address and no alias");
      continue;
    }
    to.push_back(address);
  }
  if (to.empty()) {
    *failure = "mail to " + server + " not sent: no recipient resolved";
    return 3;
  }

  std::vector<MailAttachment> attachments;
  bool named = false;
  for (const CString& item : SplitMailList(m_attachments)) {
    if (item.IsEmpty()) continue;
    named = true;
    const std::string shown = platform::ToUtf8(item.str());
    const auto linux = platform::ToLinuxPath(item.str());
    // O_NONBLOCK keeps open from waiting on a FIFO without a writer. The check below turns away
    // whatever is not a regular file, and the flag is cleared again before any reading.
    int fd = linux ? ::open(linux->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
      // A successful fstat leaves no useful errno, so one is set for the text of the note.
      errno = EINVAL;
    }
    if (fd < 0) {
      notes->push_back("attachment \"" + shown + "\" left out: " + (linux ? std::strerror(errno) : "no such path"));
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string name = platform::ToUtf8(AttachmentName(item).str());
    // A Linux file name may hold control characters; a tab between "a" and "b.txt" reaches the
    // recipient as "a_b.txt".
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    // The descriptors have no owner until CMailContent takes them, so a return added in between
    // would have to close them. The return below runs with the list empty.
    attachments.push_back({name, fd});
  }
  // The mail's body points at the attachment: a mail whose every named
  // report is missing would say "check the attachment" over nothing.
  if (named && attachments.empty()) {
    *failure = "mail to " + server + " not sent: no attachment could be read";
    return 6;
  }

  MailHeader header;
  header.fromName = platform::ToUtf8(MailnoteString(kIdsSenderName).str());
  header.fromAddress = settings.from;
  header.to = to;
  header.subject = platform::ToUtf8(MailnoteString(kIdsSubject).str());
  header.body = platform::ToUtf8(MailnoteString(kIdsBody).str());
  // From here on the destructor closes the files on each way out. libcurl reads from this object,
  // so it has to outlive the transfer.
  CMailContent content(header, std::move(attachments));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    *failure = "mail to " + server + " not sent: the mail transfer could not be set up";
    return 4;
  }
  CURL* c = curl.get();
  // smtps encrypts from the start. STARTTLS begins as plain smtp, and CURLUSESSL_ALL below makes
  // the transfer fail when the server does not offer the upgrade.
  const std::string url = std::string(settings.security == MailSecurity::Tls ? "smtps://" : "smtp://") + server;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USE_SSL, settings.security == MailSecurity::StartTls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  // Certificates are always checked: a mail with a login must not go to
  // whoever answers in the server's place.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.caFile.c_str());
  if (!settings.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  // Every wait is bounded: the connection, each reply, and a transfer that stalls.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, settings.timeoutSeconds);
  // Less than 1 byte per second over timeoutSeconds counts as stalled; a large mail may take
  // longer than that while it keeps moving.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.timeoutSeconds);
  const std::string from = "<" + settings.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_slist* list = nullptr;
  for (const std::string& a : to) list = curl_slist_append(list, ("<" + a + ">").c_str());
  std::unique_ptr<curl_slist, ListDeleter> rcpt(list);
  // libcurl keeps this pointer and does not copy the list, so rcpt holds it until the transfer is
  // over.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, list);
  Transfer transfer{&content};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadContent);
  curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return 0;
  long reply = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
  // The attachment's own reason goes first, since libcurl knows just that the callback aborted.
  // After that comes the detailed error text, and the general one for the code when the buffer is
  // empty.
  std::string why = transfer.failed ? content.Problem() : (error[0] ? std::string(error) : curl_easy_strerror(rc));
  if (reply != 0) why += " (server reply " + std::to_string(reply) + ")";
  *failure = "mail to " + server + " not sent: " + why;
  return 5;
}
