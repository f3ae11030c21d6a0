/*
 * Tries one FTP login in active mode and turns the result into texts for the caller. An empty host
 * is answered without any connection; otherwise the outcome carries either the connection's own
 * failure reason or a success report.
 */
#include "vaultdesk/tools/FtpTest.h"

#include "platform/inet/FtpConnection.h"
#include "vaultdesk/tools/ToolStrings.h"

namespace vaultdesk::tools {

FtpTestOutcome RunFtpTest(const CString& host, unsigned port, const CString& user, const CString& password,
                          unsigned timeoutMs) {
  FtpTestOutcome outcome;
  outcome.buttonText = CString(u"Connect");
  CString trimmed = host;
  // Trimmed first, so a host of blanks alone counts as empty.
  trimmed.Trim();
  if (trimmed.IsEmpty()) {
    outcome.messageId = 51;
    outcome.message = ToolString(51);
    return outcome;
  }
  FtpConnectSettings settings;
  settings.server = trimmed;
  settings.user = user;
  settings.password = password;
  // Keeps the low 16 bits, so 65557 would become 21.
  settings.port = static_cast<int>(port & 0xFFFF);
  settings.passive = false;
  settings.connectTimeoutMs = timeoutMs;
  settings.responseTimeoutMs = timeoutMs;
  CString reason;
  std::unique_ptr<CFtpConnection> connection = CFtpConnection::Connect(settings, &reason);
  if (!connection) {
    outcome.message = reason.IsEmpty() ? CString(u"The connection cannot be made.") : reason;
    return outcome;
  }
  connection.reset();
  outcome.connected = true;
  outcome.message.Format(u"Connected to %s and logged in as %s.", trimmed.GetString(), user.GetString());
  return outcome;
}

}  // namespace vaultdesk::tools
