// The report mail: one message, from the configured sender to the
// recipients of argument 1, with the files of argument 2 attached, handed to
// the SMTP server that "etc/keepline/mail.ini" names. The password of the
// server's login comes from the caller (the engine reads the root-only
// "mail.secret" and hands it on standard input) and is never written
// anywhere. One object per run; one thread.
#pragma once

#include "platform/core/String.h"

#include <string>
#include <vector>

enum class MailSecurity { None, StartTls, Tls };

// [smtp] and [aliases] of mail.ini.
struct MailSettings {
  std::string server;
  long port = 25;
  MailSecurity security = MailSecurity::None;
  std::string from;
  std::string user;
  std::string caFile;
  long timeoutSeconds = 60;
  std::string iniPath;  // for the address book
};

// "<root>/etc/keepline/mail.ini" and the root-only "mail.secret" beside it.
std::string MailSettingsPath();
std::string MailSecretPath();

// False with the reason in `problem` when a setting is missing or unusable.
bool ReadMailSettings(const std::string& iniPath, MailSettings* settings, std::string* problem);

// A list of argument 1 or 2 split at ";": while the rest holds a ";" that is
// not its first character, the text before it is an item; whatever rest
// remains is the last item, also when empty or starting with ";".
std::vector<CString> SplitMailList(const CString& list);

// The address an item of the recipient list stands for: the item itself
// when it is an address (also "Name <address>"), else the address its alias
// in [aliases] names; empty when neither.
std::string ResolveRecipient(const CString& item, const MailSettings& settings);

// The part of a path after its last backslash or slash.
CString AttachmentName(const CString& path);

class CReportMailer {
 public:
  CReportMailer(CString recipients, CString attachments) : m_recipients(std::move(recipients)), m_attachments(std::move(attachments)) {}

  // 0 when the server took the message. Otherwise a non-zero code with the
  // reason (the server and its error or reply, never the password) in
  // `failure`. Items left out (an unresolved recipient, an attachment that
  // cannot be read) are added to `notes` and do not stop the mail, unless
  // the attachment list names files and none of them can be read (code 6).
  int Send(const MailSettings& settings, const std::string& password, std::string* failure,
           std::vector<std::string>* notes);

 private:
  CString m_recipients;
  CString m_attachments;
};
